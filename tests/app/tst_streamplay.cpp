// Web streams played by the real talven-player binary from a loopback server
// in every shape a server sends them (byte ranges honoured, ignored, refused,
// or a stream without a length, also one sent as it is encoded), heard on
// the null sink's monitor.
//
// Each stream is a tone of a frequency of its own, so one recording of the
// whole queue tells how long each stream was heard.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QtTest>

#include <cmath>

#include <sys/statvfs.h>

#include "tests/app/playerrun.h"
#include "tests/support/httpserver.h"
#include "tests/support/testsupport.h"

using testsupport::HttpRequest;
using testsupport::HttpResponse;

namespace {

enum class Shape { Ranges, RangeIgnored, RangesNone, Chunked, Live };

struct Stream
{
    QString name;
    QString suffix;
    QByteArray contentType;
    Shape shape;
    double hz = 0;
    QByteArray bytes;
};

constexpr double streamSeconds = 2.5;
constexpr int rate = 48000;
constexpr int windowFrames = rate / 50; // 20 ms

bool makeTone(const QString& path, double hz, const QStringList& codec, double seconds = streamSeconds)
{
    QByteArray err;
    QStringList args{QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                     QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                     QStringLiteral("-i"),
                     QStringLiteral("sine=frequency=%1:sample_rate=44100:duration=%2").arg(hz).arg(seconds)};
    args << codec << path;
    const int rc = testsupport::run(QStringLiteral("ffmpeg"), args, nullptr, &err, 60000);
    if (rc != 0)
        qWarning("%s", err.constData());
    return rc == 0;
}

// A file system of its own of that size at path (a tmpfs), for as long as
// it lives; mounted is false where that cannot be done (not root).
struct SmallFolder
{
    SmallFolder(const QString& at, const QString& size)
        : path(at)
    {
        int rc = -1;
        if (QDir().mkpath(path))
            runTool(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                              QStringLiteral("size=") + size, QStringLiteral("tmpfs"), path},
                    &rc);
        mounted = rc == 0;
    }
    ~SmallFolder()
    {
        if (mounted)
            runTool(QStringLiteral("umount"), {QStringLiteral("-l"), path});
    }
    SmallFolder(const SmallFolder&) = delete;
    SmallFolder& operator=(const SmallFolder&) = delete;

    QString path;
    bool mounted = false;
};

// Records the null sink's monitor with a low latency, so the sink never runs
// ahead between two tracks and the end of each is heard.
class Recording
{
public:
    Recording()
    {
        proc.setProgram(QStringLiteral("parecord"));
        proc.setArguments({QStringLiteral("--device=null.monitor"), QStringLiteral("--raw"),
                           QStringLiteral("--format=s16le"), QStringLiteral("--rate=%1").arg(rate),
                           QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=20")});
        QObject::connect(&proc, &QProcess::readyReadStandardOutput, &proc,
                         [this] { samples += proc.readAllStandardOutput(); });
        proc.start();
    }
    ~Recording()
    {
        proc.kill();
        proc.waitForFinished(5000);
    }
    bool started() { return proc.waitForStarted(5000) && QTest::qWaitFor([this] { return !samples.isEmpty(); }, 10000); }
    // Seconds recorded so far: a mark to measure from.
    double seconds() const { return double(samples.size() / 2) / rate; }

    // Seconds in which each tone was the one heard, by its frequency.
    // With firstHeard, also when each was first heard (seconds into the
    // recording, from `from` on; -1: never).
    QMap<double, double> heard(const QList<double>& tones, QMap<double, double>* firstHeard = nullptr,
                               double from = 0) const
    {
        QMap<double, double> out;
        for (double hz : tones) {
            out.insert(hz, 0.0);
            if (firstHeard)
                firstHeard->insert(hz, -1);
        }
        const auto* s = reinterpret_cast<const qint16*>(samples.constData());
        const qsizetype frames = samples.size() / 2;
        for (qsizetype at = qsizetype(from * rate); at + windowFrames <= frames; at += windowFrames) {
            double squares = 0;
            int crossings = 0;
            for (int i = 0; i < windowFrames; ++i) {
                const double v = s[at + i] / 32768.0;
                squares += v * v;
                if (i > 0 && (s[at + i - 1] < 0) != (s[at + i] < 0))
                    ++crossings;
            }
            if (std::sqrt(squares / windowFrames) < 0.01)
                continue;
            const double hz = crossings / 2.0 * (double(rate) / windowFrames);
            for (double tone : tones) {
                if (std::abs(hz - tone) < 50) {
                    out[tone] += double(windowFrames) / rate;
                    if (firstHeard && firstHeard->value(tone) < 0)
                        firstHeard->insert(tone, double(at) / rate);
                }
            }
        }
        return out;
    }

private:
    QProcess proc;
    QByteArray samples;
};

} // namespace

class StreamPlayTest : public QObject
{
    Q_OBJECT

private slots:
    void everyServerShapeIsHeardWhole();
    void seekingWorksWithoutByteRanges_data();
    void seekingWorksWithoutByteRanges();
    void failuresAreToldInWordsAndOggTagsArrive();
    void aSlowStreamIsHeardOnceItCanPlay_data();
    void aSlowStreamIsHeardOnceItCanPlay();
    void aFullTemporaryFolderFailsOnlyTheStreamThatFilledIt();
    void aStreamWithoutALengthPlaysOnABoundedWindow();
    void aStreamCutEveryTimeIsNeverHeardTwice_data();
    void aStreamCutEveryTimeIsNeverHeardTwice();
};

namespace {

// Writes the queue cache so that the program starts with these pages queued.
bool queuePages(PlayerRun& run, const QStringList& urls)
{
    QDir().mkpath(QFileInfo(run.queueCachePath()).absolutePath());
    QFile cache(run.queueCachePath());
    if (!cache.open(QIODevice::WriteOnly))
        return false;
    cache.write(urls.join(QLatin1Char('\n')).toUtf8() + '\n');
    return true;
}

// A file whose every second is a tone of its own (500, 650, 800, … Hz), so
// the recording tells which part of it was heard and how often.
QByteArray steppedTone(const QString& path, int seconds, const QStringList& codec)
{
    QByteArray err;
    const int rc = testsupport::run(
        QStringLiteral("ffmpeg"),
        QStringList{QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                    QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                    QStringLiteral("aevalsrc=0.5*sin(2*PI*(500+150*floor(t))*t):s=44100:d=%1").arg(seconds)}
            + codec + QStringList{path},
        nullptr, &err, 60000);
    if (rc != 0)
        qWarning("%s", err.constData());
    return rc == 0 ? testsupport::readRaw(path) : QByteArray();
}

} // namespace

void StreamPlayTest::aStreamCutEveryTimeIsNeverHeardTwice_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QStringList>("codec");
    QTest::addColumn<bool>("ranges");
    const QStringList flac{QStringLiteral("-c:a"), QStringLiteral("flac")};
    const QStringList wav{QStringLiteral("-c:a"), QStringLiteral("pcm_s16le")};
    QTest::newRow("flac, ranges honoured") << QStringLiteral("flac") << flac << true;
    QTest::newRow("flac, range ignored") << QStringLiteral("flac") << flac << false;
    QTest::newRow("wav, range ignored") << QStringLiteral("wav") << wav << false;
}

void StreamPlayTest::aStreamCutEveryTimeIsNeverHeardTwice()
{
    // Every stream of the page is cut and closed at 60 % of its bytes: each
    // fresh stream resumes where playback got to, so no second of it is
    // heard for longer than a second, and in the end the track is given up.
    QFETCH(QString, suffix);
    QFETCH(QStringList, codec);
    QFETCH(bool, ranges);
    constexpr int seconds = 12;
    PlayerRun run(QStringLiteral("cut"));
    const QByteArray bytes = steppedTone(run.dir() + QStringLiteral("/steps.") + suffix, seconds, codec);
    QVERIFY(!bytes.isEmpty());
    const QString after = run.dir() + QStringLiteral("/after.wav");
    QVERIFY(makeTone(after, 350, {QStringLiteral("-c:a"), QStringLiteral("pcm_s16le")}));
    testsupport::HttpServer server;
    QVERIFY(server.listen());
    HttpResponse r;
    r.contentType = "application/octet-stream";
    r.body = bytes;
    r.ranges = ranges;
    r.cutAfter = bytes.size() * 6 / 10;
    server.route("/cut", r);
    HttpResponse whole;
    whole.contentType = "audio/wav";
    whole.body = testsupport::readRaw(after);
    server.route("/after", whole);
    const QString ytdlp = testsupport::writeScript(run.dir() + QStringLiteral("/yt-dlp"), "echo \"${@: -1}\"");
    run.setSetting(QStringLiteral("ytdlp/path"), ytdlp);
    QVERIFY(queuePages(run, {server.url(QStringLiteral("/cut")).toString(), server.url(QStringLiteral("/after")).toString()}));

    Recording recording;
    QVERIFY(recording.started());
    QTest::qWait(2000);
    QVERIFY(run.start());
    QVERIFY2(playerbus::waitForName(30000), run.output().constData());
    QTRY_COMPARE_WITH_TIMEOUT(playerbus::property(QStringLiteral("CanPlay")), QStringLiteral("(<true>,)"), 20000);
    playerbus::playerctl({QStringLiteral("play")});
    // The cut track is given up in the end and the next one plays out.
    QTRY_VERIFY_WITH_TIMEOUT(recording.heard({350}).value(350) >= streamSeconds - 0.6, 90000);
    QTRY_COMPARE_WITH_TIMEOUT(playerbus::playerctl({QStringLiteral("status")}), QStringLiteral("Stopped"), 20000);

    QList<double> steps;
    for (int i = 0; i < seconds; ++i)
        steps << 500 + 150 * i;
    const QMap<double, double> heard = recording.heard(steps);
    QStringList figures;
    double most = 0;
    for (double hz : steps) {
        figures << QStringLiteral("%1").arg(heard.value(hz), 0, 'f', 2);
        most = std::max(most, heard.value(hz));
    }
    const QString why = QStringLiteral("heard of each second: %1").arg(figures.join(QStringLiteral(", ")));
    qInfo().noquote() << why;
    QVERIFY2(heard.value(steps.first()) > 0.85, qPrintable(why));
    QVERIFY2(most < 1.07, qPrintable(why + QLatin1Char('\n') + run.log()));
    QVERIFY(run.log().contains(QStringLiteral("skipping")));
    QVERIFY(playerbus::quit());
    QVERIFY2(run.waitForExit(30000), run.output().constData());
}

void StreamPlayTest::aSlowStreamIsHeardOnceItCanPlay_data()
{
    // hold: the server sends 40 % of an 8 s WAV and then nothing; else it
    // sends the whole at the rate it plays (a live or throttled stream).
    QTest::addColumn<bool>("hold");
    QTest::newRow("sent at its playing rate") << false;
    QTest::newRow("held after 40 %") << true;
}

void StreamPlayTest::aSlowStreamIsHeardOnceItCanPlay()
{
    QFETCH(bool, hold);
    PlayerRun run(QStringLiteral("slow"));
    const QString path = run.dir() + QStringLiteral("/slow.wav");
    QVERIFY(makeTone(path, 700, {QStringLiteral("-c:a"), QStringLiteral("pcm_s16le")}, 8));
    const QByteArray bytes = testsupport::readRaw(path);
    QVERIFY(!bytes.isEmpty());
    testsupport::HttpServer server;
    QVERIFY(server.listen());
    HttpResponse r;
    r.contentType = "audio/wav";
    r.body = bytes;
    if (hold)
        r.stallAfter = bytes.size() * 2 / 5;
    else
        r.bytesPerSecond = bytes.size() / 8;
    server.route("/slow", r);
    const QString ytdlp = testsupport::writeScript(run.dir() + QStringLiteral("/yt-dlp"), "echo \"${@: -1}\"");
    run.setSetting(QStringLiteral("ytdlp/path"), ytdlp);
    QVERIFY(queuePages(run, {server.url(QStringLiteral("/slow")).toString()}));

    Recording recording;
    QVERIFY(recording.started());
    QTest::qWait(2000);
    QVERIFY(run.start());
    QVERIFY2(playerbus::waitForName(30000), run.output().constData());
    QTRY_COMPARE_WITH_TIMEOUT(playerbus::property(QStringLiteral("CanPlay")), QStringLiteral("(<true>,)"), 20000);
    const double asked = recording.seconds();
    playerbus::playerctl({QStringLiteral("play")});
    // What arrived is heard: all 8 s at the playing rate, the 3.2 s before the hold.
    const double expected = hold ? 3.2 : 8.0;
    QTRY_VERIFY_WITH_TIMEOUT(recording.heard({700}).value(700) >= expected - 0.6, 30000);
    QMap<double, double> first;
    const double heard = recording.heard({700}, &first, asked).value(700);
    const double startS = first.value(700) - asked;
    qInfo("heard %.2f s, the first %.2f s after Play", heard, startS);
    QVERIFY2(startS >= 0 && startS < 2.5, qPrintable(QString::number(startS)));
    QVERIFY(playerbus::quit());
    QVERIFY2(run.waitForExit(30000), run.output().constData());
}

void StreamPlayTest::aFullTemporaryFolderFailsOnlyTheStreamThatFilledIt()
{
    // The program's temporary folder on a 1 MB file system: a 20 s stream
    // cannot be kept whole there, the 2.5 s one after it can.
    PlayerRun run(QStringLiteral("fulltmp"));
    const SmallFolder tmp(run.dir() + QStringLiteral("/tmp"), QStringLiteral("1m"));
    if (!tmp.mounted)
        QSKIP("cannot mount a small file system here");
    run.setEnv(QStringLiteral("TMPDIR"), tmp.path);

    const QString longPath = run.dir() + QStringLiteral("/long.wav");
    QVERIFY(makeTone(longPath, 700, {QStringLiteral("-ac"), QStringLiteral("2"), QStringLiteral("-c:a"),
                                      QStringLiteral("pcm_s16le")},
                     20));
    const QString shortPath = run.dir() + QStringLiteral("/short.wav");
    QVERIFY(makeTone(shortPath, 1300, {QStringLiteral("-ac"), QStringLiteral("2"), QStringLiteral("-c:a"),
                                       QStringLiteral("pcm_s16le")}));
    testsupport::HttpServer server;
    QVERIFY(server.listen());
    HttpResponse longer;
    longer.contentType = "audio/wav";
    longer.body = testsupport::readRaw(longPath);
    server.route("/long", longer);
    HttpResponse shorter;
    shorter.contentType = "audio/wav";
    shorter.body = testsupport::readRaw(shortPath);
    QVERIFY(shorter.body.size() > 400 * 1024 && shorter.body.size() < 500 * 1024);
    server.route("/short", shorter);
    const QString ytdlp = testsupport::writeScript(run.dir() + QStringLiteral("/yt-dlp"), "echo \"${@: -1}\"");
    run.setSetting(QStringLiteral("ytdlp/path"), ytdlp);
    QVERIFY(queuePages(run, {server.url(QStringLiteral("/long")).toString(), server.url(QStringLiteral("/short")).toString()}));

    Recording recording;
    QVERIFY(recording.started());
    QTest::qWait(2000);
    QVERIFY(run.start());
    QVERIFY2(playerbus::waitForName(30000), run.output().constData());
    QTRY_COMPARE_WITH_TIMEOUT(playerbus::property(QStringLiteral("CanPlay")), QStringLiteral("(<true>,)"), 20000);
    playerbus::playerctl({QStringLiteral("play")});
    // The short stream is reached and heard whole: the long one's room was
    // given back when the player let it go.
    const QString shortUrl = server.url(QStringLiteral("/short")).toString();
    // Between two tracks the status may read Stopped for a moment: the short
    // one is seen playing first.
    QTRY_VERIFY_WITH_TIMEOUT(playerbus::playerctl({QStringLiteral("metadata"), QStringLiteral("xesam:url")}) == shortUrl
                                 && playerbus::playerctl({QStringLiteral("status")}) == QStringLiteral("Playing"),
                             90000);
    QTRY_COMPARE_WITH_TIMEOUT(playerbus::playerctl({QStringLiteral("status")}), QStringLiteral("Stopped"), 30000);
    QTest::qWait(500);
    const QMap<double, double> heard = recording.heard({700, 1300});
    const QString why = QStringLiteral("heard %1 s of the long stream, %2 s of the short one\n%3")
                            .arg(heard.value(700), 0, 'f', 2)
                            .arg(heard.value(1300), 0, 'f', 2)
                            .arg(run.log());
    qInfo().noquote() << why.section(QLatin1Char('\n'), 0, 0);
    QVERIFY2(heard.value(1300) > streamSeconds - 0.6, qPrintable(why));
    QVERIFY2(heard.value(700) > 2.0, qPrintable(why));
    // The user is told why the long one stopped.
    QVERIFY2(run.log().contains(QStringLiteral("No space left for the stream")), qPrintable(why));
    QVERIFY(playerbus::quit());
    QVERIFY2(run.waitForExit(30000), run.output().constData());
}

void StreamPlayTest::aStreamWithoutALengthPlaysOnABoundedWindow()
{
    // A WAV whose header claims 4 GiB of audio, sent without a length at
    // 8 MB/s, into a temporary folder of 40 MB: the decoder's look at the
    // claimed end must not hold the start, and the stream must not fill
    // the folder as it plays.
    PlayerRun run(QStringLiteral("endless"));
    const SmallFolder tmp(run.dir() + QStringLiteral("/tmp"), QStringLiteral("40m"));
    if (!tmp.mounted)
        QSKIP("cannot mount a small file system here");
    run.setEnv(QStringLiteral("TMPDIR"), tmp.path);

    // One second of a 700 Hz tone repeats seamlessly.
    const QString second = run.dir() + QStringLiteral("/second.raw");
    QVERIFY(makeTone(second, 700, {QStringLiteral("-ac"), QStringLiteral("2"), QStringLiteral("-f"),
                                    QStringLiteral("s16le")},
                     1));
    const QByteArray pcm = testsupport::readRaw(second);
    QCOMPARE(pcm.size(), 176400);
    auto le32 = [](quint32 v) {
        QByteArray b(4, Qt::Uninitialized);
        for (int i = 0; i < 4; ++i)
            b[i] = char((v >> (8 * i)) & 0xff);
        return b;
    };
    QByteArray wav = "RIFF" + le32(0xFFFFFFF0u) + "WAVEfmt " + le32(16);
    wav += QByteArray::fromHex("01000200") + le32(44100) + le32(176400) + QByteArray::fromHex("04001000");
    wav += "data" + le32(0xFFFFFFC0u);
    const QByteArray head = wav;
    wav.reserve(head.size() + 400 * pcm.size());
    for (int i = 0; i < 400; ++i)
        wav += pcm;

    testsupport::HttpServer server;
    QVERIFY(server.listen());
    HttpResponse r;
    r.contentType = "audio/wav";
    r.body = wav;
    r.chunked = true;
    r.bytesPerSecond = 8 * 1000 * 1000;
    server.route("/endless", r);
    const QString ytdlp = testsupport::writeScript(run.dir() + QStringLiteral("/yt-dlp"), "echo \"${@: -1}\"");
    run.setSetting(QStringLiteral("ytdlp/path"), ytdlp);
    QVERIFY(queuePages(run, {server.url(QStringLiteral("/endless")).toString()}));

    Recording recording;
    QVERIFY(recording.started());
    QTest::qWait(2000);
    QVERIFY(run.start());
    QVERIFY2(playerbus::waitForName(30000), run.output().constData());
    QTRY_COMPARE_WITH_TIMEOUT(playerbus::property(QStringLiteral("CanPlay")), QStringLiteral("(<true>,)"), 20000);
    const double asked = recording.seconds();
    playerbus::playerctl({QStringLiteral("play")});
    // Twelve seconds heard: at 8 MB/s the whole stream would have filled the
    // folder three times over by then.
    QTRY_VERIFY_WITH_TIMEOUT(recording.heard({700}).value(700) >= 12.0 || run.log().contains(QStringLiteral("skipping")),
                             40000);
    QMap<double, double> first;
    const double heard = recording.heard({700}, &first, asked).value(700);
    struct statvfs fs{};
    QCOMPARE(statvfs(QFile::encodeName(tmp.path).constData(), &fs), 0);
    const qint64 usedMb = qint64(fs.f_blocks - fs.f_bfree) * qint64(fs.f_frsize) / (1000 * 1000);
    const double startS = first.value(700) - asked;
    qInfo("heard %.2f s, the first %.2f s after Play; %lld MB of the folder in use", heard, startS, usedMb);
    QVERIFY2(heard >= 12.0, qPrintable(run.log()));
    // The look at the claimed end does not hold the start.
    QVERIFY2(startS >= 0 && startS < 2.5, qPrintable(QString::number(startS)));
    // A window behind and ahead of where it plays, not all that came.
    QVERIFY2(usedMb < 36, qPrintable(QString::number(usedMb)));
    QVERIFY2(!run.log().contains(QStringLiteral("skipping")), qPrintable(run.log()));
    QCOMPARE(playerbus::playerctl({QStringLiteral("status")}), QStringLiteral("Playing"));
    QVERIFY(playerbus::quit());
    QVERIFY2(run.waitForExit(30000), run.output().constData());
}

void StreamPlayTest::everyServerShapeIsHeardWhole()
{
    PlayerRun run(QStringLiteral("streams"));
    const QStringList wav{QStringLiteral("-c:a"), QStringLiteral("pcm_s16le"), QStringLiteral("-f"), QStringLiteral("wav")};
    const QStringList ogg{QStringLiteral("-c:a"), QStringLiteral("libvorbis"), QStringLiteral("-f"), QStringLiteral("ogg")};
    const QStringList flac{QStringLiteral("-c:a"), QStringLiteral("flac"), QStringLiteral("-f"), QStringLiteral("flac")};
    const QStringList mp3{QStringLiteral("-c:a"), QStringLiteral("libmp3lame"), QStringLiteral("-b:a"),
                          QStringLiteral("128k"), QStringLiteral("-f"), QStringLiteral("mp3")};
    const QStringList opus{QStringLiteral("-c:a"), QStringLiteral("libopus"), QStringLiteral("-f"), QStringLiteral("opus")};
    struct Format
    {
        const char* name;
        QStringList codec;
        QByteArray type;
    };
    const QList<Format> files{{"wav", wav, "audio/wav"},
                              {"ogg", ogg, "audio/ogg"},
                              {"flac", flac, "audio/flac"},
                              {"mp3", mp3, "audio/mpeg"}};
    const QList<QPair<Shape, const char*>> shapes{{Shape::Ranges, "ranges honoured"},
                                                  {Shape::RangeIgnored, "range ignored"},
                                                  {Shape::RangesNone, "Accept-Ranges none"},
                                                  {Shape::Chunked, "chunked, no length"}};
    QList<Stream> streams;
    for (const Format& f : files) {
        for (const auto& [shape, shapeName] : shapes)
            streams.append({QStringLiteral("%1, %2").arg(QLatin1String(f.name), QLatin1String(shapeName)),
                            QLatin1String(f.name), f.type, shape, 0, {}});
    }
    // A transcoding server sends Ogg live, as it encodes: a little faster
    // than it plays, with no length.
    streams.append({QStringLiteral("opus, chunked, no length"), QStringLiteral("opus"), "audio/ogg", Shape::Chunked, 0, {}});
    streams.append({QStringLiteral("opus, live"), QStringLiteral("opus"), "audio/ogg", Shape::Live, 0, {}});
    streams.append({QStringLiteral("ogg, live"), QStringLiteral("ogg"), "audio/ogg", Shape::Live, 0, {}});
    streams.append({QStringLiteral("mp3, live"), QStringLiteral("mp3"), "audio/mpeg", Shape::Live, 0, {}});

    QList<double> tones;
    for (qsizetype i = 0; i < streams.size(); ++i) {
        Stream& s = streams[i];
        s.hz = 500 + 150 * double(i);
        tones << s.hz;
        const QString path = run.dir() + QStringLiteral("/s%1.%2").arg(i).arg(s.suffix);
        const QStringList codec = s.suffix == QLatin1String("wav")  ? wav
                                  : s.suffix == QLatin1String("ogg") ? ogg
                                  : s.suffix == QLatin1String("flac") ? flac
                                  : s.suffix == QLatin1String("mp3") ? mp3
                                                                     : opus;
        QVERIFY(makeTone(path, s.hz, codec));
        s.bytes = testsupport::readRaw(path);
    }

    testsupport::HttpServer server;
    QVERIFY(server.listen());
    server.setFallback([&streams](const HttpRequest& request) {
        HttpResponse r;
        const int i = request.url.path().section(QLatin1Char('/'), -1).toInt();
        if (!request.url.path().startsWith(QStringLiteral("/s/")) || i < 0 || i >= streams.size()) {
            r.status = 404;
            return r;
        }
        const Stream& s = streams.at(i);
        r.contentType = s.contentType;
        r.body = s.bytes;
        switch (s.shape) {
        case Shape::Ranges:
            r.ranges = true;
            break;
        case Shape::RangeIgnored:
            break;
        case Shape::RangesNone:
            r.headers.append({QByteArray("Accept-Ranges"), QByteArray("none")});
            break;
        case Shape::Chunked:
            r.chunked = true;
            break;
        case Shape::Live:
            r.chunked = true;
            r.bytesPerSecond = qint64(s.bytes.size() / streamSeconds * 1.5);
            break;
        }
        return r;
    });

    // Each page is its own stream: the stand-in for yt-dlp prints it back.
    const QString ytdlp = testsupport::writeScript(run.dir() + QStringLiteral("/yt-dlp"), "echo \"${@: -1}\"");
    QVERIFY(!ytdlp.isEmpty());
    run.setSetting(QStringLiteral("ytdlp/path"), ytdlp);
    QStringList queue;
    for (qsizetype i = 0; i < streams.size(); ++i)
        queue << server.url(QStringLiteral("/s/%1").arg(i)).toString();
    QDir().mkpath(QFileInfo(run.queueCachePath()).absolutePath());
    QFile cache(run.queueCachePath());
    QVERIFY(cache.open(QIODevice::WriteOnly));
    cache.write(queue.join(QLatin1Char('\n')).toUtf8() + '\n');
    cache.close();

    Recording recording;
    QVERIFY(recording.started());
    QTest::qWait(2000); // the sink's own run-ahead is spent before the player connects
    QVERIFY(run.start());
    QVERIFY2(playerbus::waitForName(30000), run.output().constData());
    QTRY_COMPARE_WITH_TIMEOUT(playerbus::property(QStringLiteral("CanGoNext")), QStringLiteral("(<true>,)"), 20000);
    playerbus::playerctl({QStringLiteral("play")});
    QTRY_COMPARE_WITH_TIMEOUT(playerbus::playerctl({QStringLiteral("status")}), QStringLiteral("Playing"), 20000);
    // The queue ends on the last stream, which stays current, stopped.
    // Between two tracks the status may read Stopped for a moment, so the
    // last one is seen playing first.
    const QString last = queue.last();
    QTRY_VERIFY_WITH_TIMEOUT(playerbus::playerctl({QStringLiteral("metadata"), QStringLiteral("xesam:url")}) == last
                                 && playerbus::playerctl({QStringLiteral("status")}) == QStringLiteral("Playing"),
                             streams.size() * 10000);
    QTRY_COMPARE_WITH_TIMEOUT(playerbus::playerctl({QStringLiteral("status")}), QStringLiteral("Stopped"), 20000);
    QTest::qWait(500);

    const QMap<double, double> heard = recording.heard(tones);
    QStringList figures;
    QStringList short_;
    for (const Stream& s : std::as_const(streams)) {
        const double seconds = heard.value(s.hz);
        figures << QStringLiteral("%1: %2 s").arg(s.name).arg(seconds, 0, 'f', 2);
        // Loose enough for a loaded machine's underruns; a lost start or a
        // replayed stretch is far outside it.
        if (seconds < streamSeconds - 0.6 || seconds > streamSeconds + 0.4)
            short_ << figures.last();
    }
    qInfo().noquote() << "heard of" << streamSeconds << "s each:" << figures.join(QStringLiteral("; "));
    QVERIFY2(short_.isEmpty(), qPrintable(short_.join(QStringLiteral("; ")) + QLatin1Char('\n') + run.log()));
    QVERIFY2(!run.log().contains(QStringLiteral("skipping")), qPrintable(run.log()));

    QVERIFY(playerbus::quit());
    QVERIFY2(run.waitForExit(30000), run.output().constData());
    QVERIFY(!run.crashed());
}

void StreamPlayTest::seekingWorksWithoutByteRanges_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<int>("shape");
    QTest::newRow("wav, ranges honoured") << QStringLiteral("wav") << int(Shape::Ranges);
    QTest::newRow("wav, range ignored") << QStringLiteral("wav") << int(Shape::RangeIgnored);
    QTest::newRow("ogg, range ignored") << QStringLiteral("ogg") << int(Shape::RangeIgnored);
    QTest::newRow("mp3, chunked, no length") << QStringLiteral("mp3") << int(Shape::Chunked);
}

void StreamPlayTest::seekingWorksWithoutByteRanges()
{
    // Four seconds of a low tone, then four of a high one: a seek from the
    // first second to the sixth is heard as one second low, two high.
    QFETCH(QString, suffix);
    QFETCH(int, shape);
    PlayerRun run(QStringLiteral("seek"));
    const QString path = run.dir() + QStringLiteral("/two.") + suffix;
    const QStringList codec = suffix == QLatin1String("wav")
                                  ? QStringList{QStringLiteral("-c:a"), QStringLiteral("pcm_s16le")}
                              : suffix == QLatin1String("ogg")
                                  ? QStringList{QStringLiteral("-c:a"), QStringLiteral("libvorbis")}
                                  : QStringList{QStringLiteral("-c:a"), QStringLiteral("libmp3lame")};
    QByteArray err;
    QCOMPARE(testsupport::run(QStringLiteral("ffmpeg"),
                              QStringList{QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                                          QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                                          QStringLiteral("-i"), QStringLiteral("sine=frequency=600:sample_rate=44100:duration=4"),
                                          QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                          QStringLiteral("sine=frequency=1200:sample_rate=44100:duration=4"),
                                          QStringLiteral("-filter_complex"), QStringLiteral("[0][1]concat=n=2:v=0:a=1")}
                                  + codec + QStringList{path},
                              nullptr, &err, 60000),
             0);
    const QByteArray bytes = testsupport::readRaw(path);
    testsupport::HttpServer server;
    QVERIFY(server.listen());
    server.setFallback([&](const HttpRequest&) {
        HttpResponse r;
        r.contentType = "application/octet-stream";
        r.body = bytes;
        r.ranges = Shape(shape) == Shape::Ranges;
        r.chunked = Shape(shape) == Shape::Chunked;
        return r;
    });
    const QString ytdlp = testsupport::writeScript(run.dir() + QStringLiteral("/yt-dlp"), "echo \"${@: -1}\"");
    run.setSetting(QStringLiteral("ytdlp/path"), ytdlp);
    QDir().mkpath(QFileInfo(run.queueCachePath()).absolutePath());
    QFile cache(run.queueCachePath());
    QVERIFY(cache.open(QIODevice::WriteOnly));
    cache.write(server.url(QStringLiteral("/two")).toString().toUtf8() + '\n');
    cache.close();

    Recording recording;
    QVERIFY(recording.started());
    QTest::qWait(2000);
    QVERIFY(run.start());
    QVERIFY2(playerbus::waitForName(30000), run.output().constData());
    QTRY_COMPARE_WITH_TIMEOUT(playerbus::property(QStringLiteral("CanPlay")), QStringLiteral("(<true>,)"), 20000);
    playerbus::playerctl({QStringLiteral("play")});
    QTRY_VERIFY_WITH_TIMEOUT(playerbus::playerctl({QStringLiteral("position")}).toDouble() >= 1.0, 20000);
    playerbus::playerctl({QStringLiteral("position"), QStringLiteral("6")});
    QTRY_COMPARE_WITH_TIMEOUT(playerbus::playerctl({QStringLiteral("status")}), QStringLiteral("Stopped"), 20000);
    QTest::qWait(500);

    const QMap<double, double> heard = recording.heard({600, 1200});
    const QString figures = QStringLiteral("low %1 s, high %2 s").arg(heard.value(600), 0, 'f', 2).arg(heard.value(1200), 0, 'f', 2);
    qInfo().noquote() << "heard after a seek from 1 s to 6 s:" << figures;
    QVERIFY2(heard.value(600) > 0.7 && heard.value(600) < 1.8, qPrintable(figures));
    QVERIFY2(heard.value(1200) > 1.6 && heard.value(1200) < 2.5, qPrintable(figures + QLatin1Char('\n') + run.log()));
    QVERIFY(playerbus::quit());
    QVERIFY2(run.waitForExit(30000), run.output().constData());
}

// The real yt-dlp: a page on a port where nothing listens and one the server
// does not have are skipped with what went wrong in words, yt-dlp's own text
// going to the log only; an Ogg stream, whose tags sit on its audio stream
// rather than its container, is then shown with its title.
void StreamPlayTest::failuresAreToldInWordsAndOggTagsArrive()
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("yt-dlp"));
    QVERIFY2(!program.isEmpty(), "yt-dlp is not installed");
    PlayerRun run(QStringLiteral("webwords"));
    const QString ogg = run.dir() + QStringLiteral("/song.ogg");
    QByteArray err;
    QCOMPARE(testsupport::run(QStringLiteral("ffmpeg"),
                              {QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                               QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                               QStringLiteral("sine=frequency=700:sample_rate=44100:duration=2.5"), QStringLiteral("-c:a"),
                               QStringLiteral("libvorbis"), QStringLiteral("-metadata"), QStringLiteral("title=Ogg Tune"),
                               QStringLiteral("-metadata"), QStringLiteral("artist=Web Band"), ogg},
                              nullptr, &err, 60000),
             0);
    testsupport::HttpServer server;
    QVERIFY(server.listen());
    HttpResponse song;
    song.contentType = "audio/ogg";
    song.body = testsupport::readRaw(ogg);
    song.ranges = true;
    server.route("/song.ogg", song);
    quint16 closedPort = 0;
    {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        closedPort = closed.serverPort();
    }
    const QString refused = QStringLiteral("http://127.0.0.1:%1/gone.mp3").arg(closedPort);
    const QString missing = server.url(QStringLiteral("/missing.mp3")).toString();
    const QString tune = server.url(QStringLiteral("/song.ogg")).toString();
    run.setSetting(QStringLiteral("ytdlp/path"), program);
    QDir().mkpath(QFileInfo(run.queueCachePath()).absolutePath());
    QFile cache(run.queueCachePath());
    QVERIFY(cache.open(QIODevice::WriteOnly));
    cache.write(QStringList{refused, missing, tune}.join(QLatin1Char('\n')).toUtf8() + '\n');
    cache.close();

    QVERIFY(run.start());
    QVERIFY2(playerbus::waitForName(30000), run.output().constData());
    QTRY_COMPARE_WITH_TIMEOUT(playerbus::property(QStringLiteral("CanPlay")), QStringLiteral("(<true>,)"), 20000);
    playerbus::playerctl({QStringLiteral("play")});
    QTRY_COMPARE_WITH_TIMEOUT(playerbus::playerctl({QStringLiteral("metadata"), QStringLiteral("xesam:url")}), tune,
                              90000);
    QTRY_COMPARE_WITH_TIMEOUT(playerbus::playerctl({QStringLiteral("metadata"), QStringLiteral("xesam:title")}),
                              QStringLiteral("Ogg Tune"), 20000);
    QCOMPARE(playerbus::playerctl({QStringLiteral("metadata"), QStringLiteral("xesam:artist")}),
             QStringLiteral("Web Band"));
    QVERIFY(playerbus::quit());
    QVERIFY2(run.waitForExit(30000), run.output().constData());

    const QString log = run.log();
    QVERIFY2(log.contains(QStringLiteral("skipping '%1' — could not be reached\n").arg(refused)), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("skipping '%1' — not found\n").arg(missing)), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("[resolve] failed %1 — ERROR:").arg(refused)), qPrintable(log));
    QVERIFY(log.contains(QStringLiteral("Connection refused")));
}

QTEST_GUILESS_MAIN(StreamPlayTest)
#include "tst_streamplay.moc"
