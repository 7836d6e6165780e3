// Where the time goes before a stream starts: a WAV served without byte
// ranges at real-time rate (or held after a part of it), played through the
// stream device, with every device call the backend makes logged.
#include <QAudioBuffer>
#include <QAudioBufferOutput>
#include <QAudioOutput>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMediaPlayer>
#include <QMutex>
#include <QProcess>
#include <QTimer>
#include <QThread>

#include <cstdio>

#include "playback/streambuffer.h"
#include "tests/support/httpserver.h"

namespace {

// Started in main just before the player gets its device, so the encoding by ffmpeg and the
// server's set-up are not counted. It must be running before the first call to note.
QElapsedTimer clockSinceStart;
QMutex logMutex;
bool verbose = false;

// Calls may come from more than one thread, hence the lock and the thread's name in brackets at
// the end of the line. A value of -1 can mean an argument that was not given, but also a -1
// returned by the logged call.
void note(const char* what, qint64 a = -1, qint64 b = -1, qint64 c = -1)
{
    QMutexLocker lock(&logMutex);
    std::printf("%7.3f %-18s %lld %lld %lld [%s]\n", clockSinceStart.nsecsElapsed() / 1e9, what, (long long)a,
                (long long)b, (long long)c, qPrintable(QThread::currentThread()->objectName()));
    // Flushed per line, so the log is complete up to the last call even if the program hangs or is
    // killed.
    std::fflush(stdout);
}

// Each override passes the call to StreamBuffer and returns its answer unchanged; only the logging
// is added. Seeks and reads are logged on every call, while size and bytesAvailable need -v.
class LoggedStream : public StreamBuffer
{
public:
    using StreamBuffer::StreamBuffer;
    qint64 size() const override
    {
        const qint64 s = StreamBuffer::size();
        if (verbose)
            note("size", s);
        return s;
    }
    bool seek(qint64 pos) override
    {
        const bool ok = StreamBuffer::seek(pos);
        note("seek", pos, ok);
        return ok;
    }
    bool atEnd() const override
    {
        const bool e = StreamBuffer::atEnd();
        // Without -v only a true answer is logged, together with the position at which the end was
        // reported.
        if (verbose || e)
            note("atEnd", e, pos());
        return e;
    }
    qint64 bytesAvailable() const override
    {
        const qint64 n = StreamBuffer::bytesAvailable();
        if (verbose)
            note("bytesAvailable", n);
        return n;
    }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        // Taken before the base call, so the line shows where the read began; then come the bytes
        // asked for and the bytes returned.
        const qint64 at = pos();
        QElapsedTimer t;
        t.start();
        const qint64 n = StreamBuffer::readData(data, maxSize);
        note("read", at, maxSize, n);
        if (t.elapsed() > 50)
            note("  read waited ms", t.elapsed());
        return n;
    }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const double seconds = 8;
    // The words are taken by position, so mode, format and run time must come before -v or
    // -waiting, as in "hold wav 14 -v". A mode that matches no branch below, such as fast, sets no
    // rate or limit here.
    const QString mode = args.value(1, QStringLiteral("realtime")); // realtime | hold | fast
    const QString format = args.value(2, QStringLiteral("wav"));
    verbose = args.contains(QStringLiteral("-v"));
    const QString path = QStringLiteral("/tmp/streamstart.") + format;
    // Blocks until ffmpeg has ended, as the file is read right after. The format is the file's
    // extension, from which ffmpeg picks the container.
    QProcess::execute(QStringLiteral("ffmpeg"),
                      {QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"),
                       QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                       QStringLiteral("sine=frequency=440:sample_rate=44100:duration=%1").arg(seconds), path});
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return 1;
    testsupport::HttpResponse r;
    r.body = f.readAll();
    r.contentType = "audio/wav";
    // Size over duration gives the pace of playback: 8 s of 16-bit mono at 44100 Hz is about 88200
    // bytes a second.
    if (mode == QLatin1String("realtime"))
        r.bytesPerSecond = qint64(r.body.size() / seconds);
    else if (mode == QLatin1String("hold"))
        r.stallAfter = r.body.size() * 2 / 5;
    else if (mode == QLatin1String("cut"))
        r.cutAfter = r.body.size() * 3 / 5;
    else if (mode == QLatin1String("bigtag")) {
        // 300 kB of tag before the audio, at 64 kB/s.
        const int n = 300 * 1024;
        // The frame's size is plain big-endian and counts the owner with its closing zero: 307200
        // + 6 = 307206, bytes 00 04 B0 06.
        QByteArray frame = "PRIV" + QByteArray(1, char((n + 6) >> 24)) + char(((n + 6) >> 16) & 0xff)
            + char(((n + 6) >> 8) & 0xff) + char((n + 6) & 0xff) + QByteArray(2, 0) + QByteArray("owner", 6)
            + QByteArray(n, 'x');
        const int size = int(frame.size());
        QByteArray tag = QByteArray("ID3\x03\x00\x00", 6);
        // The tag's size has seven bits to a byte and leaves out the tag's own ten-byte header:
        // 307216 becomes 0, 18, 96, 16.
        for (int shift : {21, 14, 7, 0})
            tag += char((size >> shift) & 0x7f);
        r.body = tag + frame + r.body;
        r.bytesPerSecond = 64 * 1024;
    } else if (mode == QLatin1String("huge")) {
        // A header that claims 4 GiB, sent without a length at 8 MB/s.
        auto le32 = [](quint32 v) {
            QByteArray b(4, Qt::Uninitialized);
            for (int i = 0; i < 4; ++i)
                b[i] = char((v >> (8 * i)) & 0xff);
            return b;
        };
        // Skips the chunk's name and its four-byte length, leaving bare samples.
        const QByteArray pcm = r.body.mid(r.body.indexOf("data") + 8);
        QByteArray wav = "RIFF" + le32(0xFFFFFFF0u) + "WAVEfmt " + le32(16);
        wav += QByteArray::fromHex("01000100") + le32(44100) + le32(88200) + QByteArray::fromHex("02001000");
        wav += "data" + le32(0xFFFFFFC0u);
        // Forty copies of 8 s make about 28 MB, far less than the header claims, and take about
        // 3.5 s to send.
        for (int i = 0; i < 40; ++i)
            wav += pcm;
        r.body = wav;
        r.chunked = true;
        r.bytesPerSecond = 8 * 1000 * 1000;
    } else if (mode == QLatin1String("chunkedrt")) {
        r.bytesPerSecond = qint64(r.body.size() / seconds);
        r.chunked = true;
    }
    testsupport::HttpServer server;
    server.listen();
    server.route("/s", r);
    std::printf("%s %s: %lld bytes, %.0f s\n", qPrintable(mode), qPrintable(format), (long long)r.body.size(), seconds);

    QMediaPlayer player;
    QAudioOutput out;
    player.setAudioOutput(&out);
    QAudioBufferOutput tap;
    player.setAudioBufferOutput(&tap);
    bool firstBuffer = true;
    QObject::connect(&tap, &QAudioBufferOutput::audioBufferReceived, &app, [&](const QAudioBuffer& b) {
        if (std::exchange(firstBuffer, false))
            note("first audio buffer", b.startTime() / 1000);
    });
    // Still null while the handlers are connected, so the status handler tests it first.
    LoggedStream* device = nullptr;
    QObject::connect(&player, &QMediaPlayer::mediaStatusChanged, &app, [&](QMediaPlayer::MediaStatus s) {
        note("status", s);
        // As the engine does: the analysis is over once the media has loaded.
        if (device && s != QMediaPlayer::LoadingMedia && s != QMediaPlayer::NoMedia)
            device->setOpening(false);
    });
    QObject::connect(&player, &QMediaPlayer::playbackStateChanged, &app, [](QMediaPlayer::PlaybackState s) { note("state", s); });
    QObject::connect(&player, &QMediaPlayer::errorOccurred, &app, [](QMediaPlayer::Error e, const QString& s) {
        note("error", e);
        std::printf("   %s\n", qPrintable(s));
    });
    // One second below zero, so that a first position of 0 is logged. After that a line needs a
    // full second of progress, a step backwards or -v.
    qint64 lastPos = -1000;
    QObject::connect(&player, &QMediaPlayer::positionChanged, &app, [&](qint64 ms) {
        if (ms - lastPos >= 1000 || ms < lastPos || verbose) {
            note("position", ms);
            lastPos = ms;
        }
    });
    clockSinceStart.start();
    device = new LoggedStream(server.url(QStringLiteral("/s")));
    // With -waiting the stream is not marked as opening even at the start.
    device->setOpening(!args.contains(QStringLiteral("-waiting")));
    player.setSourceDevice(device);
    player.play();
    note("play sent");
    // Run time in seconds; the default of 14 leaves 6 s beyond the 8 s of sound for late starts.
    QTimer::singleShot(int(args.value(3, QStringLiteral("14")).toDouble() * 1000), &app, [&] {
        note("done");
        device->abort();
        player.setSource(QUrl());
        app.quit();
    });
    const int rc = app.exec();
    // The player does not own its source device. It is deleted only here, after the timer has
    // emptied the source, because the player itself lives until main returns.
    delete device;
    return rc;
}
