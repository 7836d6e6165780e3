#include "playback/streambuffer.h"

#include <QList>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QElapsedTimer>
#include <QPointer>
#include <QTemporaryFile>
#include <QThread>
#include <QTimer>
#include <QWaitCondition>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A server that sends nothing for this long ends the download as failed, so
// a read waiting on it is released.
constexpr int stallTimeoutMs = 30000;

// A read this far ahead of the download, on a server that answers byte
// ranges, starts the download anew from there rather than waiting for it
// (a seek far into the track, a tag at its end).
constexpr qint64 jumpBytes = 512 * 1024;

// While the stream opens, reads within its head always wait for their bytes
// (the container's header is there); past it, and once the stream has had
// this long to arrive, a read that finds nothing ends the backend's analysis.
constexpr qint64 openingHeadBytes = 32 * 1024;
constexpr qint64 openingGraceMs = 500;

// A stream without a length is kept on disk only this far behind the read
// position, and is fetched only this far ahead of it: an endless stream must
// not fill the temporary folder (often in memory).
constexpr qint64 keptBehindBytes = 16 * 1024 * 1024;
constexpr qint64 aheadBytes = 16 * 1024 * 1024;
// Space behind is given back in steps of at least this much.
constexpr qint64 releaseStepBytes = 1024 * 1024;

} // namespace

struct StreamBuffer::Shared
{
    mutable QMutex mutex;
    QWaitCondition changed;
    // What has arrived, in a temporary file already removed from its
    // folder: a long stream costs no memory and never needs one block as
    // large as itself. Written only by the download thread, read with pread
    // by the decoder's.
    int fd = -1;
    // The stretches of the stream in the file, sorted and apart: [from, to).
    QList<std::pair<qint64, qint64>> spans;
    qint64 total = -1;   // the stream's length; -1: not announced
    bool ranges = false; // the server answers byte ranges
    // The running download: from where, and where it writes next.
    qint64 from = 0;
    qint64 at = 0;
    bool running = true;
    // A download ended short (an error, a refusal, a connection closed
    // early): what is missing will not come, and a fresh stream is needed.
    bool failed = false;
    StreamBuffer::Failure failure = StreamBuffer::Failure::None;
    bool aborted = false;
    qint64 wanted = -1; // a read asks for a download from here
    // The player is opening the stream (see setOpening); since when.
    bool opening = false;
    QElapsedTimer openedAt;
    mutable bool openingCut = false;
    // Where the decoder reads now; bytes before keptFrom were given back.
    qint64 readAt = 0;
    qint64 keptFrom = 0;
    // The download stopped taking bytes: it is far enough ahead of the reader.
    bool held = false;

    // While the player opens the stream: a read at pos that finds nothing
    // ends the backend's analysis there (see setOpening). Called locked;
    // *waitMs: how long until it does, when that is still to come.
    bool openingEndsAt(qint64 pos, qint64* waitMs = nullptr) const
    {
        if (!opening || !running || pos < openingHeadBytes || haveUntil(pos) > pos)
            return false;
        // A part fetched from there (asked for, or just started): it comes
        // at the network's pace, not the stream's.
        if (ranges && total >= 0 && (pos < from || pos >= at + jumpBytes || (pos == from && at == from)))
            return false;
        const qint64 left = openingGraceMs - openedAt.elapsed();
        if (waitMs)
            *waitMs = left;
        if (left > 0)
            return false;
        openingCut = true;
        return true;
    }

    void fail(StreamBuffer::Failure why)
    {
        if (!failed)
            failure = why;
        failed = true;
    }

    ~Shared()
    {
        if (fd >= 0)
            ::close(fd);
    }

    // The end of the stretch holding pos, or -1.
    qint64 haveUntil(qint64 pos) const
    {
        for (const auto& [a, b] : spans) {
            if (pos < a)
                return -1;
            if (pos < b)
                return b;
        }
        return -1;
    }

    void addSpan(qint64 a, qint64 b)
    {
        QList<std::pair<qint64, qint64>> out;
        for (const auto& s : std::as_const(spans)) {
            if (s.second < a || s.first > b) {
                out.append(s);
            } else {
                a = std::min(a, s.first);
                b = std::max(b, s.second);
            }
        }
        out.append({a, b});
        std::sort(out.begin(), out.end());
        spans = out;
    }

    // Writes bytes at offset; false when the file takes no more (*full:
    // because the disk or the folder has no room left).
    bool append(qint64 offset, const QByteArray& data, bool* full)
    {
        qint64 done = 0;
        int error = 0;
        while (done < data.size()) {
            const ssize_t n = ::pwrite(fd, data.constData() + done, size_t(data.size() - done), off_t(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                error = n < 0 ? errno : ENOSPC;
                break;
            }
            done += n;
        }
        *full = error == ENOSPC || error == EDQUOT || error == EFBIG;
        QMutexLocker lock(&mutex);
        if (done > 0)
            addSpan(offset, offset + done);
        at = offset + done;
        if (total < 0)
            releaseBehind();
        changed.wakeAll();
        return done == data.size();
    }

    // Gives back the space of a stream without a length far behind the
    // reader. Called locked; the read in progress is at or after readAt.
    void releaseBehind()
    {
        // Not while the player opens it: its analysis reads far and comes back.
        if (opening)
            return;
        const qint64 upTo = (std::min(readAt, at) - keptBehindBytes) & ~qint64(4095);
        if (upTo - keptFrom < releaseStepBytes)
            return;
        if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(keptFrom), off_t(upTo - keptFrom)) != 0)
            return; // a file system without holes keeps it all, as before
        QList<std::pair<qint64, qint64>> out;
        for (auto [a, b] : std::as_const(spans)) {
            if (b <= upTo)
                continue;
            out.append({std::max(a, upTo), b});
        }
        spans = out;
        keptFrom = upTo;
    }
};

namespace {

// Lives on the download thread; made and deleted there.
class Fetcher : public QObject
{
public:
    Fetcher(std::shared_ptr<StreamBuffer::Shared> s, const QUrl& u)
        : shared(std::move(s))
        , url(u)
    {
    }

    void start()
    {
        manager = new QNetworkAccessManager(this);
        // A server that sends nothing for a while gives the download up; a
        // download held back on purpose is not stalled.
        stall = new QTimer(this);
        stall->setSingleShot(true);
        stall->setInterval(stallTimeoutMs);
        connect(stall, &QTimer::timeout, this, [this] {
            if (reply)
                reply->abort();
        });
        get(0);
    }

    // Takes what has arrived, as far as the reader lets it run ahead.
    void drain()
    {
        if (!reply || status < 200 || status >= 300)
            return;
        qint64 allowed = reply->bytesAvailable();
        {
            QMutexLocker lock(&shared->mutex);
            if (shared->total < 0) {
                allowed = std::min(allowed, aheadBytes - (offset - shared->readAt));
                shared->held = allowed <= 0 && reply->bytesAvailable() > 0;
            }
        }
        if (allowed <= 0) {
            stall->stop();
            return;
        }
        stall->start();
        store(reply->read(allowed));
    }

    // Asked by a read that is far ahead of the download.
    void jump()
    {
        qint64 to;
        {
            QMutexLocker lock(&shared->mutex);
            to = std::exchange(shared->wanted, -1);
            if (to < 0 || shared->failed || shared->aborted) {
                shared->changed.wakeAll(); // the read decides again
                return;
            }
            // Marked as coming before the lock is let go: a read waking in
            // between must not take the finished earlier download for the end.
            shared->from = to;
            shared->at = to;
            shared->running = true;
        }
        get(to);
    }

private:
    void get(qint64 from)
    {
        if (reply) {
            reply->disconnect(this);
            reply->abort();
            reply->deleteLater();
        }
        QNetworkRequest request(url);
        // The announced length must be the length of what arrives.
        request.setRawHeader("Accept-Encoding", "identity");
        if (from > 0)
            request.setRawHeader("Range", "bytes=" + QByteArray::number(from) + '-');
        offset = from;
        status = 0;
        headersSeen = false;
        {
            QMutexLocker lock(&shared->mutex);
            shared->from = from;
            shared->at = from;
            shared->running = true;
        }
        QNetworkReply* r = manager->get(request);
        reply = r;
        // Bounded, so that a download held back stops the server too.
        r->setReadBufferSize(4 * 1024 * 1024);
        stall->start();
        connect(r, &QNetworkReply::metaDataChanged, this, [this, r] { onHeaders(r); });
        connect(r, &QNetworkReply::readyRead, this, [this] { drain(); });
        connect(r, &QNetworkReply::finished, this, [this, r] {
            stall->stop();
            const bool ok = r->error() == QNetworkReply::NoError && status >= 200 && status < 300;
            if (ok)
                store(r->readAll());
            QMutexLocker lock(&shared->mutex);
            shared->running = false;
            shared->held = false;
            if (!ok || (shared->total >= 0 && offset < shared->total))
                shared->fail(StreamBuffer::Failure::Cut);
            shared->changed.wakeAll();
        });
    }

    void onHeaders(QNetworkReply* r)
    {
        status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Once per answer: bytes may already have been stored at its offset.
        if (status < 200 || status >= 300 || std::exchange(headersSeen, true))
            return;
        QMutexLocker lock(&shared->mutex);
        if (status == 206) {
            // "bytes FROM-TO/TOTAL"
            const QByteArray range = r->rawHeader("Content-Range");
            const qsizetype dash = range.indexOf('-');
            const qsizetype slash = range.indexOf('/');
            bool okFrom = false;
            bool okTotal = false;
            const qint64 start = range.mid(6, dash - 6).trimmed().toLongLong(&okFrom);
            const qint64 length = range.mid(slash + 1).trimmed().toLongLong(&okTotal);
            if (!range.startsWith("bytes ") || !okFrom || start != offset) {
                status = 0; // not the part asked for: nothing of it is kept
                return;
            }
            if (okTotal)
                shared->total = length;
            shared->ranges = true;
        } else if (status >= 200 && status < 300) {
            // The whole stream. When a part was asked for, the server does
            // not answer ranges, whatever it says: no part is asked again.
            shared->ranges = offset == 0 && r->rawHeader("Accept-Ranges").toLower().contains("bytes");
            offset = 0;
            shared->from = 0;
            shared->at = 0;
            const QVariant length = r->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid())
                shared->total = length.toLongLong();
        }
    }

    // An error page is not part of the stream.
    void store(const QByteArray& data)
    {
        if (data.isEmpty() || status < 200 || status >= 300)
            return;
        bool full = false;
        const bool kept = shared->append(offset, data, &full);
        offset += data.size();
        if (!kept) {
            // No room left: what is there still plays.
            stall->stop();
            reply->disconnect(this);
            reply->abort();
            QMutexLocker lock(&shared->mutex);
            shared->running = false;
            shared->fail(full ? StreamBuffer::Failure::NoSpace : StreamBuffer::Failure::Cut);
            shared->changed.wakeAll();
        }
    }

    std::shared_ptr<StreamBuffer::Shared> shared;
    QUrl url;
    QNetworkAccessManager* manager = nullptr;
    QPointer<QNetworkReply> reply;
    QTimer* stall = nullptr;
    qint64 offset = 0; // where the running download's next byte goes
    int status = 0;
    bool headersSeen = false;
};

} // namespace

StreamBuffer::StreamBuffer(const QUrl& url, QObject* parent)
    : QIODevice(parent)
    , shared(std::make_shared<Shared>())
    , thread(new QThread)
{
    thread->setObjectName(QStringLiteral("stream"));
    {
        QTemporaryFile file;
        if (file.open())
            shared->fd = ::dup(file.handle());
    }
    if (shared->fd < 0) {
        // Nothing can be kept: the source fails at its first read.
        shared->running = false;
        shared->fail(Failure::NoSpace);
    }
    shared->openedAt.start();
    auto* f = new Fetcher(shared, url);
    fetcher = f;
    f->moveToThread(thread);
    connect(thread, &QThread::started, f, [f] { f->start(); });
    connect(thread, &QThread::finished, f, &QObject::deleteLater);
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    thread->start();
}

StreamBuffer::~StreamBuffer()
{
    abort();
    thread->quit();
    thread->wait();
    delete thread;
}

void StreamBuffer::abort()
{
    QMutexLocker lock(&shared->mutex);
    shared->aborted = true;
    shared->changed.wakeAll();
}

bool StreamBuffer::failed() const
{
    QMutexLocker lock(&shared->mutex);
    return shared->failed;
}

StreamBuffer::Failure StreamBuffer::failure() const
{
    QMutexLocker lock(&shared->mutex);
    return shared->failure;
}

bool StreamBuffer::openingWasCut() const
{
    QMutexLocker lock(&shared->mutex);
    return shared->openingCut;
}

void StreamBuffer::setOpening(bool on)
{
    QMutexLocker lock(&shared->mutex);
    shared->opening = on;
    shared->changed.wakeAll();
}

bool StreamBuffer::downloading() const
{
    QMutexLocker lock(&shared->mutex);
    return !shared->aborted && (shared->running || shared->wanted >= 0);
}

qint64 StreamBuffer::size() const
{
    QMutexLocker lock(&shared->mutex);
    if (shared->total >= 0)
        return shared->total;
    // Without an announced length, the stream is as long as what came.
    return shared->running ? -1 : shared->at;
}

bool StreamBuffer::seek(qint64 pos)
{
    if (pos < 0 || (size() >= 0 && pos > size()))
        return false;
    if (!QIODevice::seek(pos))
        return false;
    readPos = pos;
    return true;
}

bool StreamBuffer::atEnd() const
{
    QMutexLocker lock(&shared->mutex);
    // A download that failed is not at its end: the read that reaches the
    // cut reports an error, so the decoder fails instead of ending quietly.
    if (shared->aborted)
        return true;
    if (shared->failed)
        return false;
    // The backend asks this before each read, and takes only this for the end.
    if (shared->openingEndsAt(readPos))
        return true;
    const qint64 end = shared->total >= 0 ? shared->total : (shared->running ? -1 : shared->at);
    return end >= 0 && readPos >= end;
}

qint64 StreamBuffer::bytesAvailable() const
{
    QMutexLocker lock(&shared->mutex);
    return std::max<qint64>(0, shared->haveUntil(readPos) - readPos);
}

qint64 StreamBuffer::readData(char* data, qint64 maxSize)
{
    qint64 n = 0;
    {
        QMutexLocker lock(&shared->mutex);
        Shared& s = *shared;
        QElapsedTimer waitingFar;
        for (;;) {
            if (s.aborted)
                return -1;
            s.readAt = readPos;
            if (s.held && s.at - readPos < aheadBytes / 2) {
                s.held = false;
                QMetaObject::invokeMethod(fetcher, [f = static_cast<Fetcher*>(fetcher)] { f->drain(); },
                                          Qt::QueuedConnection);
            }
            const qint64 until = s.haveUntil(readPos);
            if (until > readPos) {
                n = std::min(until - readPos, maxSize);
                break;
            }
            if (s.total >= 0 && readPos >= s.total)
                return 0;
            if (readPos < s.keptFrom) {
                // Given back, and a stream without a length cannot be asked for a part.
                s.fail(Failure::Unreachable);
                return -1;
            }
            const bool coming = s.running && readPos >= s.from && readPos < s.at + jumpBytes;
            if (!coming && s.ranges && s.total >= 0 && !s.failed) {
                if (s.wanted != readPos) {
                    s.wanted = readPos;
                    QMetaObject::invokeMethod(fetcher, [f = static_cast<Fetcher*>(fetcher)] { f->jump(); },
                                              Qt::QueuedConnection);
                }
                s.changed.wait(&s.mutex);
                continue;
            }
            if (!s.running && s.wanted < 0) {
                // Nothing more will come: the end of a stream without a
                // length, or the cut of one that failed.
                return s.failed ? -1 : 0;
            }
            qint64 graceLeft = -1;
            if (s.openingEndsAt(readPos, &graceLeft))
                return 0; // the backend is still analysing: it has what it needs to start
            if (graceLeft > 0) {
                s.changed.wait(&s.mutex, QDeadlineTimer(graceLeft));
                continue;
            }
            if (!coming && s.running && s.wanted < 0) {
                // Far beyond the download on a server that cannot skip
                // there: waited for as long as a stalled server is.
                if (!waitingFar.isValid())
                    waitingFar.start();
                const qint64 left = stallTimeoutMs - waitingFar.elapsed();
                if (left <= 0) {
                    s.fail(Failure::Unreachable);
                    return -1;
                }
                s.changed.wait(&s.mutex, QDeadlineTimer(left));
                continue;
            }
            s.changed.wait(&s.mutex);
        }
    }
    // Bytes in a stretch are never rewritten with others, so they are read unlocked.
    qint64 done = 0;
    while (done < n) {
        const ssize_t got = ::pread(shared->fd, data + done, size_t(n - done), off_t(readPos + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += got;
    }
    if (done == 0)
        return -1;
    readPos += done;
    return done;
}

qint64 StreamBuffer::writeData(const char*, qint64)
{
    return -1;
}
