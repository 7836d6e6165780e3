#include "playback/streambuffer.h"

#include <QMutex>
#include <QTemporaryFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QWaitCondition>

#include <algorithm>
#include <cerrno>

#include <unistd.h>

namespace {

// A server that sends nothing for this long ends the download as failed, so
// a read waiting on it is released.
constexpr int stallTimeoutMs = 30000;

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
    qint64 written = 0;
    qint64 total = -1; // the announced length; -1: none
    bool finished = false;
    bool failed = false;
    bool aborted = false;

    ~Shared()
    {
        if (fd >= 0)
            ::close(fd);
    }

    void append(const QByteArray& data)
    {
        qint64 at;
        {
            QMutexLocker lock(&mutex);
            if (finished)
                return;
            at = written;
        }
        qint64 done = 0;
        while (done < data.size()) {
            const ssize_t n = ::pwrite(fd, data.constData() + done, size_t(data.size() - done), off_t(at + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                finish(true); // no room left: what is there still plays
                return;
            }
            done += n;
        }
        QMutexLocker lock(&mutex);
        written = at + done;
        changed.wakeAll();
    }
    void finish(bool failure)
    {
        QMutexLocker lock(&mutex);
        if (finished)
            return;
        finished = true;
        failed = failure || (total >= 0 && written < total);
        changed.wakeAll();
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
        auto* manager = new QNetworkAccessManager(this);
        QNetworkRequest request(url);
        // The announced length must be the length of what arrives.
        request.setRawHeader("Accept-Encoding", "identity");
        request.setTransferTimeout(stallTimeoutMs);
        QNetworkReply* reply = manager->get(request);
        connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
            status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if (status >= 200 && status < 300 && length.isValid()) {
                QMutexLocker lock(&shared->mutex);
                shared->total = length.toLongLong();
            }
        });
        connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
            const QByteArray data = reply->readAll();
            // An error page is not part of the stream.
            if (status >= 200 && status < 300)
                shared->append(data);
        });
        connect(reply, &QNetworkReply::finished, this, [this, reply] {
            const QByteArray rest = reply->readAll();
            const bool ok = reply->error() == QNetworkReply::NoError && status >= 200 && status < 300;
            if (ok && !rest.isEmpty())
                shared->append(rest);
            shared->finish(!ok);
            reply->deleteLater();
        });
    }

private:
    std::shared_ptr<StreamBuffer::Shared> shared;
    QUrl url;
    int status = 0;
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
        shared->finished = true;
        shared->failed = true;
    }
    auto* fetcher = new Fetcher(shared, url);
    fetcher->moveToThread(thread);
    connect(thread, &QThread::started, fetcher, [fetcher] { fetcher->start(); });
    connect(thread, &QThread::finished, fetcher, &QObject::deleteLater);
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

qint64 StreamBuffer::received() const
{
    QMutexLocker lock(&shared->mutex);
    return shared->written;
}

qint64 StreamBuffer::size() const
{
    QMutexLocker lock(&shared->mutex);
    if (shared->total >= 0)
        return shared->total;
    return shared->finished ? shared->written : -1;
}

bool StreamBuffer::seek(qint64 pos)
{
    if (pos < 0)
        return false;
    {
        QMutexLocker lock(&shared->mutex);
        const qint64 end = shared->total >= 0 ? shared->total : (shared->finished ? shared->written : -1);
        if (end >= 0 && pos > end)
            return false;
    }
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
    return shared->aborted || (shared->finished && !shared->failed && readPos >= shared->written);
}

qint64 StreamBuffer::bytesAvailable() const
{
    QMutexLocker lock(&shared->mutex);
    return std::max<qint64>(0, shared->written - readPos);
}

qint64 StreamBuffer::readData(char* data, qint64 maxSize)
{
    qint64 n;
    {
        QMutexLocker lock(&shared->mutex);
        while (!shared->aborted && !shared->finished && readPos >= shared->written)
            shared->changed.wait(&shared->mutex);
        if (shared->aborted)
            return -1;
        const qint64 have = shared->written - readPos;
        if (have <= 0)
            return shared->failed ? -1 : 0;
        n = std::min(have, maxSize);
    }
    // Bytes below written are never rewritten, so they are read unlocked.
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
