// The in-memory stream device the engine plays http(s) sources from, read
// from a thread of its own as the decoder does, against a loopback server
// in each shape servers send streams.

#include <QElapsedTimer>
#include <QTest>

#include <atomic>
#include <thread>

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
