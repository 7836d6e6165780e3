#include "playback/streambuffer.h"

#include <QList>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTemporaryFile>
#include <QThread>
#include <QWaitCondition>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <unistd.h>

namespace {

// A server that sends nothing for this long ends the download as failed, so
// a read waiting on it is released.
constexpr int stallTimeoutMs = 30000;

// A read this far ahead of the download, on a server that answers byte
// ranges, starts the download anew from there rather than waiting for it
// (a seek far into the track, a tag at its end).
constexpr qint64 jumpBytes = 512 * 1024;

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
    bool aborted = false;
    qint64 wanted = -1; // a read asks for a download from here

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

    // Writes bytes at offset; false when the file takes no more.
    bool append(qint64 offset, const QByteArray& data)
    {
        qint64 done = 0;
        while (done < data.size()) {
            const ssize_t n = ::pwrite(fd, data.constData() + done, size_t(data.size() - done), off_t(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += n;
        }
        QMutexLocker lock(&mutex);
        if (done > 0)
            addSpan(offset, offset + done);
        at = offset + done;
        changed.wakeAll();
        return done == data.size();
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
        get(0);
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
        request.setTransferTimeout(stallTimeoutMs);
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
        connect(r, &QNetworkReply::metaDataChanged, this, [this, r] { onHeaders(r); });
        connect(r, &QNetworkReply::readyRead, this, [this, r] { store(r->readAll()); });
        connect(r, &QNetworkReply::finished, this, [this, r] {
            const bool ok = r->error() == QNetworkReply::NoError && status >= 200 && status < 300;
            if (ok)
                store(r->readAll());
            QMutexLocker lock(&shared->mutex);
            shared->running = false;
            if (!ok || (shared->total >= 0 && offset < shared->total))
                shared->failed = true;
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
        const bool kept = shared->append(offset, data);
        offset += data.size();
        if (!kept) {
            // No room left: what is there still plays.
            reply->disconnect(this);
            reply->abort();
            QMutexLocker lock(&shared->mutex);
            shared->running = false;
            shared->failed = true;
            shared->changed.wakeAll();
        }
    }

    std::shared_ptr<StreamBuffer::Shared> shared;
    QUrl url;
    QNetworkAccessManager* manager = nullptr;
    QPointer<QNetworkReply> reply;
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
        shared->failed = true;
    }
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
        for (;;) {
            if (s.aborted)
                return -1;
            const qint64 until = s.haveUntil(readPos);
            if (until > readPos) {
                n = std::min(until - readPos, maxSize);
                break;
            }
            if (s.total >= 0 && readPos >= s.total)
                return 0;
            const bool coming = s.running && readPos >= s.from && readPos < s.at + jumpBytes;
            if (!coming && s.ranges && s.total >= 0 && !s.failed) {
                if (s.wanted != readPos) {
                    s.wanted = readPos;
                    QMetaObject::invokeMethod(fetcher, [f = static_cast<Fetcher*>(fetcher)] { f->jump(); },
                                              Qt::QueuedConnection);
                }
            } else if (!s.running && s.wanted < 0) {
                // Nothing more will come: the end of a stream without a
                // length, or the cut of one that failed.
                return s.failed ? -1 : 0;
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
