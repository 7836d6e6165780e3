#pragma once

#include <QIODevice>
#include <QUrl>

#include <memory>

class QThread;

// An HTTP(S) stream kept in a temporary file as it arrives, offered to the
// player as a random-access device. The decoder seeks back to the start after
// probing, and a user's seek may go anywhere: both work whether or not the
// server honours byte ranges, because every byte received stays here (of a
// stream without a length, which may never end, a window around the read
// position). A read waits for the bytes it needs; far ahead of the download
// on a server that answers byte ranges, the download starts anew from there,
// and on one that does not, the read waits no longer than for a stalled server. Reads come from
// the player's own threads; the download runs on a thread of its own, so a
// read never waits on the thread that tears the player down.
//
// The URL may carry credentials in its query: it is never logged or passed on.
class StreamBuffer : public QIODevice
{
    Q_OBJECT

public:
    explicit StreamBuffer(const QUrl& url, QObject* parent = nullptr);
    ~StreamBuffer() override;

    // Ends every waiting and later read at once. Called before the player
    // lets go of the device, since its teardown waits for a read in progress.
    void abort();

    // Why a stream did not come whole.
    enum class Failure { None, Cut, NoSpace, Unreachable };
    // True once the download ended short of the whole stream: an error, a
    // refusal, or a connection closed before the announced length.
    bool failed() const;
    Failure failure() const;
    // True while bytes are still coming: only then can a read wait.
    bool downloading() const;
    // While the player opens the stream, a read that finds no bytes (past
    // the stream's head, after a short grace) ends there instead of
    // waiting: the backend's analysis reads seconds of audio before it
    // reports the media loaded, which on a stream sent at its playing rate
    // or held part-way is seconds of silence, or forever. Off once loaded.
    void setOpening(bool on);
    // Whether a read was ended that way: a backend that then could not make
    // out the stream may need to open it again, waiting for every byte.
    bool openingWasCut() const;

    bool isSequential() const override { return false; }
    // The announced length; -1 while a stream without one is still arriving.
    qint64 size() const override;
    bool seek(qint64 pos) override;
    bool atEnd() const override;
    qint64 bytesAvailable() const override;

    struct Shared;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

private:
    std::shared_ptr<Shared> shared;
    QThread* thread;
    QObject* fetcher; // lives on thread
    qint64 readPos = 0;
};
