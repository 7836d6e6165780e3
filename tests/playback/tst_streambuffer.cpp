// The in-memory stream device the engine plays http(s) sources from, read
// from a thread of its own as the decoder does, against a loopback server
// in each shape servers send streams.

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "playback/streambuffer.h"
#include "tests/support/httpserver.h"

using testsupport::HttpResponse;

namespace {

enum class Shape { Ranges, RangeIgnored, RangesNone, Chunked };

QByteArray pattern(qsizetype size)
{
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char((i * 7 + i / 251) & 0xff);
    return out;
}

// Runs reads on another thread while the test's event loop serves the server.
// A test that fails while a read still waits ends it through the device, so
// the failure is reported instead of hanging on the join.
class Reader
{
public:
    Reader(StreamBuffer& device, std::function<void()> work)
        : device(device)
        , thread([this, work = std::move(work)] {
            work();
            done = true;
        })
    {
    }
    ~Reader()
    {
        if (!done)
            device.abort();
        thread.join();
    }
    bool finish(int timeoutMs) { return QTest::qWaitFor([this] { return done.load(); }, timeoutMs); }

private:
    StreamBuffer& device;
    std::atomic<bool> done{false};
    std::thread thread;
};

// Reads until the device says it has no more; the last read's result in *last.
QByteArray readAll(StreamBuffer& device, qint64* last = nullptr)
{
    QByteArray out;
    char chunk[3000];
    for (;;) {
        const qint64 n = device.read(chunk, sizeof chunk);
        if (n <= 0) {
            if (last)
                *last = n;
            return out;
        }
        out.append(chunk, n);
    }
}

// Reads exactly n bytes unless the device ends or fails first.
QByteArray readExactly(StreamBuffer& device, qint64 n)
{
    QByteArray out;
    while (out.size() < n) {
        const QByteArray piece = device.read(n - out.size());
        if (piece.isEmpty())
            break;
        out += piece;
    }
    return out;
}

// The disk space held now by this process's removed temporary files: where
// a stream device keeps what arrived.
qint64 removedFilesOnDisk()
{
    qint64 bytes = 0;
    const QStringList fds =
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& fd : fds) {
        char target[4096];
        const QByteArray link = QFile::encodeName(QStringLiteral("/proc/self/fd/") + fd);
        const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
        if (n <= 0 || !QByteArrayView(target, n).endsWith(" (deleted)"))
            continue;
        struct stat st{};
        if (::fstat(fd.toInt(), &st) == 0 && S_ISREG(st.st_mode))
            bytes += qint64(st.st_blocks) * 512;
    }
    return bytes;
}

} // namespace

Q_DECLARE_METATYPE(Shape)

class TestStreamBuffer : public QObject
{
    Q_OBJECT

private slots:
    void everyShapeReadsAndSeeksWhole_data()
    {
        QTest::addColumn<Shape>("shape");
        QTest::newRow("byte ranges honoured") << Shape::Ranges;
        QTest::newRow("Range ignored") << Shape::RangeIgnored;
        QTest::newRow("Accept-Ranges none") << Shape::RangesNone;
        QTest::newRow("chunked, no length") << Shape::Chunked;
    }
    void everyShapeReadsAndSeeksWhole()
    {
        QFETCH(Shape, shape);
        const QByteArray body = pattern(700 * 1024);
        HttpResponse r;
        r.contentType = "audio/wav";
        r.body = body;
        r.ranges = shape == Shape::Ranges;
        r.chunked = shape == Shape::Chunked;
        if (shape == Shape::RangesNone)
            r.headers.append({QByteArray("Accept-Ranges"), QByteArray("none")});
        testsupport::HttpServer server;
        QVERIFY(server.listen());
        server.route("/s", r);

        StreamBuffer device(server.url(QStringLiteral("/s?u=me&t=token")));
        QByteArray head, whole, again, middle, tail;
        qint64 last = 1, sizeAtEnd = 0;
        bool seeks = false;
        {
            Reader reader(device, [&] {
                // As the decoder does: probe the start, go back, read it all,
                // then jump around in what has been read.
                head = readExactly(device, 4096);
                seeks = device.seek(0);
                whole = readAll(device, &last);
                sizeAtEnd = device.size();
                seeks = seeks && device.seek(0);
                again = readExactly(device, 100);
                seeks = seeks && device.seek(body.size() / 2);
                middle = readExactly(device, 5000);
                seeks = seeks && device.seek(body.size() - 10);
                tail = readAll(device);
            });
            QVERIFY(reader.finish(20000));
        }
        QCOMPARE(head, body.left(4096));
        QVERIFY(seeks);
        QCOMPARE(whole.size(), body.size());
        QVERIFY(whole == body);
        QCOMPARE(last, 0);
        QCOMPARE(sizeAtEnd, body.size());
        QVERIFY(again == body.left(100));
        QVERIFY(middle == body.mid(body.size() / 2, 5000));
        QVERIFY(tail == body.right(10));
        QVERIFY(!device.failed());
        // Every byte came from the one download: nothing was asked twice.
        QCOMPARE(server.requestCount("/s"), 1);
    }

    void aFarSeekDoesNotWaitForTheDownload_data()
    {
        QTest::addColumn<bool>("ranges");
        QTest::addColumn<bool>("claimsRanges");
        QTest::newRow("byte ranges: fetched from there") << true << true;
        QTest::newRow("no byte ranges: waits for the download") << false << false;
        QTest::newRow("claims byte ranges, sends the whole stream") << false << true;
    }
    void aFarSeekDoesNotWaitForTheDownload()
    {
        // A slow server: the whole stream takes 8 s to arrive.
        QFETCH(bool, ranges);
        QFETCH(bool, claimsRanges);
        const QByteArray body = pattern(1600 * 1024);
        HttpResponse r;
        r.body = body;
        r.ranges = ranges;
        if (claimsRanges && !ranges)
            r.headers.append({QByteArray("Accept-Ranges"), QByteArray("bytes")});
        r.bytesPerSecond = body.size() / 8;
        testsupport::HttpServer server;
        QVERIFY(server.listen());
        server.route("/s", r);

        StreamBuffer device(server.url(QStringLiteral("/s")));
        QByteArray head, tail, again;
        qint64 tailMs = 0;
        {
            Reader reader(device, [&] {
                head = readExactly(device, 4096);
                QElapsedTimer t;
                t.start();
                device.seek(body.size() - 5000);
                tail = readExactly(device, 5000);
                tailMs = t.elapsed();
                // Back to what came first, and on past it.
                device.seek(1000);
                again = readExactly(device, 600 * 1024);
            });
            QVERIFY(reader.finish(30000));
        }
        QVERIFY(head == body.left(4096));
        QVERIFY(tail == body.right(5000));
        QVERIFY(again == body.mid(1000, 600 * 1024));
        QVERIFY(!device.failed());
        if (ranges) {
            QVERIFY2(tailMs < 3000, qPrintable(QString::number(tailMs)));
            const QList<testsupport::HttpRequest> seen = server.requests();
            QVERIFY(seen.size() >= 2);
            QCOMPARE(seen.at(1).headers.value("range"), "bytes=" + QByteArray::number(body.size() - 5000) + '-');
        } else {
            // One attempt at a part at most; then the download runs its course.
            QCOMPARE(server.requestCount("/s"), claimsRanges ? 2 : 1);
        }
    }

    void aDownloadCutShortIsAnErrorNotAnEnd_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("cutAfter");
        QTest::addColumn<qint64>("readable");
        QTest::newRow("closed at 60 % of its announced length") << 200 << qint64(60000) << qint64(60000);
        QTest::newRow("closed before the first byte") << 200 << qint64(0) << qint64(0);
        QTest::newRow("refused: the error page is not the stream") << 403 << qint64(-1) << qint64(0);
        QTest::newRow("not found") << 404 << qint64(-1) << qint64(0);
    }
    void aDownloadCutShortIsAnErrorNotAnEnd()
    {
        QFETCH(int, status);
        QFETCH(qint64, cutAfter);
        QFETCH(qint64, readable);
        const QByteArray body = pattern(100000);
        HttpResponse r;
        r.status = status;
        r.body = status == 200 ? body : QByteArray("expired");
        r.cutAfter = cutAfter;
        testsupport::HttpServer server;
        QVERIFY(server.listen());
        server.route("/s", r);

        StreamBuffer device(server.url(QStringLiteral("/s")));
        QByteArray got;
        qint64 last = 0;
        bool atEnd = true;
        {
            Reader reader(device, [&] {
                got = readAll(device, &last);
                atEnd = device.atEnd();
            });
            QVERIFY(reader.finish(20000));
        }
        QCOMPARE(got.size(), readable);
        QVERIFY(got == body.left(readable));
        // An end here would make the decoder finish the track quietly.
        QCOMPARE(last, -1);
        QVERIFY(!atEnd);
        QVERIFY(device.failed());
    }

    void aReadBeforeTheRunningDownloadStartsAnewThere()
    {
        // A slow server that answers byte ranges: the whole takes 8 s.
        const QByteArray body = pattern(6400 * 1024);
        HttpResponse r;
        r.body = body;
        r.ranges = true;
        r.bytesPerSecond = body.size() / 8;
        testsupport::HttpServer server;
        QVERIFY(server.listen());
        server.route("/s", r);

        StreamBuffer device(server.url(QStringLiteral("/s")));
        QByteArray head, far, back;
        qint64 backMs = 0;
        {
            Reader reader(device, [&] {
                head = readExactly(device, 4096);
                // Far ahead: fetched from there, and that download has 6 s to go.
                device.seek(1600 * 1024);
                far = readExactly(device, 4096);
                // Back between what came first and where that one started:
                // fetched anew from here, not waited for until the far one ends.
                QElapsedTimer t;
                t.start();
                device.seek(200 * 1024);
                back = readExactly(device, 4096);
                backMs = t.elapsed();
            });
            QVERIFY(reader.finish(30000));
        }
        QVERIFY(head == body.left(4096));
        QVERIFY(far == body.mid(1600 * 1024, 4096));
        QVERIFY(back == body.mid(200 * 1024, 4096));
        QVERIFY2(backMs < 3000, qPrintable(QString::number(backMs)));
    }

    void aPartAnsweredFromElsewhereIsNotTakenForTheOneAsked_data()
    {
        // Where the server's 206 answer starts, against the offset asked for.
        QTest::addColumn<qint64>("shift");
        QTest::newRow("starts 1000 bytes before") << qint64(-1000);
        QTest::newRow("starts 1000 bytes after") << qint64(1000);
    }
    void aPartAnsweredFromElsewhereIsNotTakenForTheOneAsked()
    {
        QFETCH(qint64, shift);
        const QByteArray body = pattern(1600 * 1024);
        testsupport::HttpServer server;
        QVERIFY(server.listen());
        server.route("/s", [&](const testsupport::HttpRequest& request) {
            HttpResponse r;
            r.body = body;
            const QByteArray range = request.headers.value("range");
            if (range.startsWith("bytes=")) {
                const qint64 from = range.mid(6, range.indexOf('-') - 6).toLongLong() + shift;
                r.status = 206;
                r.headers.append({QByteArray("Content-Range"), "bytes " + QByteArray::number(from) + '-'
                                                                   + QByteArray::number(body.size() - 1) + '/'
                                                                   + QByteArray::number(body.size())});
                r.body = body.mid(from);
            } else {
                r.headers.append({QByteArray("Accept-Ranges"), QByteArray("bytes")});
                r.bytesPerSecond = body.size() / 8;
            }
            return r;
        });

        StreamBuffer device(server.url(QStringLiteral("/s")));
        QByteArray tail;
        {
            Reader reader(device, [&] {
                readExactly(device, 4096);
                device.seek(body.size() - 5000);
                tail = readExactly(device, 5000);
            });
            QVERIFY(reader.finish(30000));
        }
        QVERIFY(server.requestCount("/s") >= 2);
        // Whatever could be read there is the stream's own bytes at that spot.
        QVERIFY2(tail == body.right(5000).left(tail.size()), qPrintable(QString::number(tail.size())));
    }

    void aStreamWithoutALengthKeepsAWindowOnDisk()
    {
        // 40 MiB without a length, sent as fast as the reader takes it.
        const QByteArray body = pattern(40 * 1024 * 1024);
        HttpResponse r;
        r.body = body;
        r.chunked = true;
        testsupport::HttpServer server;
        QVERIFY(server.listen());
        server.route("/s", r);

        const qint64 before = removedFilesOnDisk();
        qint64 most = 0;
        QTimer sample;
        connect(&sample, &QTimer::timeout, &sample, [&] { most = std::max(most, removedFilesOnDisk() - before); });
        sample.start(20);
        StreamBuffer device(server.url(QStringLiteral("/s")));
        qint64 read = 0;
        bool same = true;
        qint64 last = 1;
        {
            Reader reader(device, [&] {
                // Slower than the server sends, as a decoder reads.
                QByteArray chunk(256 * 1024, Qt::Uninitialized);
                for (;;) {
                    const qint64 n = device.read(chunk.data(), chunk.size());
                    if (n <= 0) {
                        last = n;
                        break;
                    }
                    same = same && QByteArrayView(chunk.constData(), n) == QByteArrayView(body).mid(read, n);
                    read += n;
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
            QVERIFY(reader.finish(120000));
        }
        QCOMPARE(read, body.size());
        QVERIFY(same);
        QCOMPARE(last, 0);
        qInfo("at most %lld MiB on disk", most / (1024 * 1024));
        QVERIFY2(most < 30 * 1024 * 1024, qPrintable(QString::number(most)));
    }

    void aReadFarBeyondAStreamThatCannotSkipFails()
    {
        // No length, no byte ranges, and slow: a read 1 GiB ahead would wait
        // for the whole stream; it fails within the stall bound instead.
        const QByteArray body = pattern(8 * 1024 * 1024);
        HttpResponse r;
        r.body = body;
        r.chunked = true;
        r.bytesPerSecond = 100 * 1024;
        testsupport::HttpServer server;
        QVERIFY(server.listen());
        server.route("/s", r);

        StreamBuffer device(server.url(QStringLiteral("/s")));
        qint64 result = 0;
        qint64 waited = 0;
        QByteArray head;
        {
            Reader reader(device, [&] {
                head = readExactly(device, 4096);
                QElapsedTimer t;
                t.start();
                char c;
                result = device.seek(qint64(1) << 30) ? device.read(&c, 1) : -2;
                waited = t.elapsed();
            });
            QVERIFY(reader.finish(60000));
        }
        QVERIFY(head == body.left(4096));
        QCOMPARE(result, -1);
        QVERIFY2(waited < 35000, qPrintable(QString::number(waited)));
        QVERIFY(device.failed());
        QCOMPARE(device.failure(), StreamBuffer::Failure::Unreachable);
    }

    void abortReleasesAWaitingRead()
    {
        HttpResponse r;
        r.hang = true;
        testsupport::HttpServer server;
        QVERIFY(server.listen());
        server.route("/s", r);

        StreamBuffer device(server.url(QStringLiteral("/s")));
        qint64 result = 0;
        std::atomic<bool> reading{false};
        QElapsedTimer waited;
        {
            Reader reader(device, [&] {
                char c;
                reading = true;
                result = device.read(&c, 1);
            });
            QTRY_VERIFY(reading.load());
            QTest::qWait(200);
            waited.start();
            device.abort();
            QVERIFY(reader.finish(5000));
        }
        QVERIFY2(waited.elapsed() < 1000, qPrintable(QString::number(waited.elapsed())));
        QCOMPARE(result, -1);
    }
};

QTEST_GUILESS_MAIN(TestStreamBuffer)
#include "tst_streambuffer.moc"
