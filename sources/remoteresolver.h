#pragma once

#include <QTimer>
#include <QUrl>

#include "remote/ytdlp.h"
#include "sources/streamresolver.h"

// Resolves a page to the stream of its best audio format with yt-dlp, one
// page at a time: a new request kills the running one, which is never
// answered.
class RemoteResolver : public StreamResolver
{
    Q_OBJECT

public:
    explicit RemoteResolver(QObject* parent = nullptr);

    void resolve(const QUrl& pageUrl) override;

    // A run that has not answered after this long is ended and reported as
    // failed, so a hung yt-dlp never leaves a track waiting.
    static constexpr int defaultTimeoutMs = 60000;
    void setTimeout(int ms) { timer.setInterval(ms); }

private:
    void onFinished(int exitCode, const QByteArray& out, const QByteArray& err);
    void onStartFailed(const QString& error);
    void onTimeout();

    YtDlp runner;
    QUrl currentPage;
    QTimer timer;
};
