/*
 * Exercises a MediaEngine in two ways: audio buffers handed straight to its tap on the test
 * thread, and real playback on a thread of its own. The direct tests build samples with
 * makeBuffer, push them in with deliver and read the result from a DirectRecorder as soon as the
 * call returns. The playback tests post commands through EngineThread::run, then let the event
 * loop turn in QTRY waits while queued signals fill a Recorder. What is really heard comes from
 * Monitor, which records a sink with parec, so the sound server's tools, ffmpeg and a sink named
 * "null" must be present. The recorders and monitors are touched on the test thread only and need
 * no locks.
 */
#include "playback/mediaengine.h"

#include "core/logger.h"
#include "tests/support/audiofiles.h"
#include "tests/support/httpserver.h"
#include "tests/support/testsupport.h"

#include <QAudioBuffer>
#include <QAudioDevice>
#include <QElapsedTimer>
#include <QFile>
#include <QMediaDevices>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>
#include <QThread>
#include <QtAudio>

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

using namespace testsupport;

namespace {

// What the engine reported, collected on the test thread (queued, as the player gets it).
class Recorder : public QObject
{
    Q_OBJECT

public:
    // The recorder is the context object of each connection, so the lambdas run in its thread.
    // Emissions from the engine's thread are therefore queued, and the lists change only while the
    // test thread runs its event loop.
    explicit Recorder(MediaEngine* engine)
    {
        connect(engine, &MediaEngine::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus s) {
            statuses.append(s);
            // Invalid media counts as a failure just as an error does, so an engine that let both
            // through for one load would give failures == 2.
            if (s == QMediaPlayer::InvalidMedia)
                noteFailure();
        });
        connect(engine, &MediaEngine::playbackStateChanged, this,
                [this](QMediaPlayer::PlaybackState s) { states.append(s); });
        connect(engine, &MediaEngine::errorOccurred, this, [this](QMediaPlayer::Error e, const QString& text) {
            // The text is kept even for NoError, which does not count as a failure; errors can
            // thus be longer than failures.
            errors.append(text);
            if (e != QMediaPlayer::NoError)
                noteFailure();
        });
        // Only the latest position and duration are kept, not their history.
        connect(engine, &MediaEngine::positionChanged, this, [this](qlonglong ms) { position = ms; });
        connect(engine, &MediaEngine::durationChanged, this, [this](qlonglong ms) { duration = ms; });
        connect(engine, &MediaEngine::amplitudeChanged, this, [this](float a) { amplitudes.append(a); });
        connect(engine, &MediaEngine::spectrumChanged, this, [this](const QList<float>& b) { spectra.append(b); });
    }

    // Position, duration and the failure callback survive a clear; a test that needs a fresh
    // position has to overwrite it. Setting failures to 0 arms onFirstFailure again. Signals still
    // queued at this moment arrive afterwards and land in the emptied lists.
    void clear()
    {
        statuses.clear();
        states.clear();
        errors.clear();
        amplitudes.clear();
        spectra.clear();
        failures = 0;
    }
    int count(QMediaPlayer::MediaStatus s) const { return int(statuses.count(s)); }

    QList<QMediaPlayer::MediaStatus> statuses;
    QList<QMediaPlayer::PlaybackState> states;
    QStringList errors;
    QList<float> amplitudes;
    QList<QList<float>> spectra;
    qlonglong position = 0;
    qlonglong duration = 0;
    int failures = 0;
    std::function<void()> onFirstFailure;

private:
    void noteFailure()
    {
        // The counter goes up before the callback runs, so the callback sees failures == 1. It
        // runs inside the slot, on the test thread, and not again until clear() resets the count.
        if (++failures == 1 && onFirstFailure)
            onFirstFailure();
    }
};

// An engine on its own thread, wired as the player wires it.
struct EngineThread
{
    QThread thread;
    // Has no parent, since an object with one cannot be moved to another thread. The finished
    // connection below deletes it.
    MediaEngine* engine = new MediaEngine;
    std::unique_ptr<Recorder> rec;

    explicit EngineThread(bool captureBeforeInit = false)
    {
        thread.setObjectName(QStringLiteral("engine"));
        // Called directly while the engine still belongs to the test thread and before init, to
        // cover a request that comes that early.
        if (captureBeforeInit)
            engine->setVisualizerActive(true);
        engine->moveToThread(&thread);
        // QThread emits started in the new thread before its event loop runs, so init is done
        // before the first function posted by run().
        QObject::connect(&thread, &QThread::started, engine, &MediaEngine::init);
        // Deferred deletion on finished destroys the engine in the thread it lives in.
        QObject::connect(&thread, &QThread::finished, engine, &QObject::deleteLater);
        // Connected before the thread starts, so that nothing init emits is missed.
        rec = std::make_unique<Recorder>(engine);
        thread.start();
    }
    ~EngineThread()
    {
        // The thread must be joined in the destructor's body: the engine is deleted while it winds
        // down, and only then do rec and the QThread object go.
        thread.quit();
        thread.wait();
    }
    template<typename F>
    void run(F f)
    {
        // Called from the test thread, this queues a copy of f for the engine's thread and returns
        // at once. Calls run in the order they were posted. Captures should be held by value,
        // because f may run after the caller's scope has ended.
        MediaEngine* e = engine;
        QMetaObject::invokeMethod(engine, [e, f] { f(e); });
    }
    // Returns once everything the engine emitted before now has reached the recorder.
    bool sync()
    {
        // Makes a round trip: the engine's thread runs everything posted earlier, then posts back
        // to the recorder behind the signals already queued there. When done turns true, those
        // signals have been handled. Work that the engine finishes later, on its own time, is not
        // covered. Gives false after ten seconds.
        bool done = false;
        Recorder* r = rec.get();
        QMetaObject::invokeMethod(engine, [r, &done] { QMetaObject::invokeMethod(r, [&done] { done = true; }); });
        return QTest::qWaitFor([&] { return done; }, 10000);
    }
};

// Records a sink's monitor as 48 kHz mono s16 and keeps the RMS of every 50 ms.
class Monitor
{
public:
    explicit Monitor(const QString& sink)
    {
        proc.setProgram(QStringLiteral("parec"));
        // The low latency asks for small pieces, so that chunks arrive close to the time the sound
        // was played.
        proc.setArguments({ QStringLiteral("-d"), sink + QStringLiteral(".monitor"), QStringLiteral("--format=s16le"),
                            QStringLiteral("--rate=48000"), QStringLiteral("--channels=1"),
                            QStringLiteral("--latency-msec=20") });
        QObject::connect(&proc, &QProcess::readyReadStandardOutput, &proc, [this] { take(); });
        proc.start();
    }
    ~Monitor()
    {
        // parec has to end here, while all members still exist: pending is declared after proc and
        // is destroyed before it, and output read during shutdown would still reach take().
        proc.kill();
        proc.waitForFinished(5000);
    }
    // Started and delivering: parec takes a moment to connect, and sound
    // played before that is never seen.
    bool started()
    {
        // Four chunks are 200 ms of recording. The wait runs the event loop, without which
        // readyRead would not arrive and rms would not grow.
        return proc.waitForStarted(5000) && QTest::qWaitFor([this] { return rms.size() >= 4; }, 10000);
    }
    // Serves as a time mark: a test notes the count, lets more chunks come in, and passes the mark
    // to maxSince or loudMedianSince. Twenty chunks make one second.
    int chunks() const { return int(rms.size()); }
    double maxSince(int from) const
    {
        // Stays 0 when nothing has been recorded since the mark.
        double m = 0;
        for (int i = from; i < rms.size(); ++i)
            m = std::max(m, rms.at(i));
        return m;
    }
    // The median of the chunks recorded since `from`, ignoring silent gaps.
    double loudMedianSince(int from) const
    {
        QList<double> v;
        for (int i = from; i < rms.size(); ++i)
            if (rms.at(i) > 0.002)
                v.append(rms.at(i));
        // Silence throughout gives 0, which passes any upper bound; a test that checks only "not
        // too loud" must also check that something was heard.
        if (v.isEmpty())
            return 0;
        std::sort(v.begin(), v.end());
        // For an even count this is the upper of the two middle values: of four, the one at index
        // 2.
        return v.at(v.size() / 2);
    }
    QList<double> rms;

private:
    void take()
    {
        // Reads come in arbitrary sizes, so bytes are gathered until a whole chunk is there, and a
        // remainder waits for the next read.
        pending += proc.readAllStandardOutput();
        // 2400 samples are 50 ms at 48 kHz; at two bytes each, 4800 bytes.
        const int chunkBytes = 2400 * 2;
        while (pending.size() >= chunkBytes) {
            const auto* s = reinterpret_cast<const qint16*>(pending.constData());
            double sum = 0;
            // Summed as double because the squares soon outgrow an int: two full-scale samples
            // already exceed 2^31 - 1.
            for (int i = 0; i < 2400; ++i)
                sum += double(s[i]) * s[i];
            // Scaled so that full scale is 1.0; a sine that peaks at 0.5 reads about 0.354.
            rms.append(std::sqrt(sum / 2400) / 32768.0);
            pending.remove(0, chunkBytes);
        }
    }
    QProcess proc;
    QByteArray pending;
};

// ffmpeg's sine source peaks at 1/8 of full scale, and volume=4 lifts that to the 0.5 that the
// level checks count on. An existing file is overwritten. On failure ffmpeg's own message is
// printed and false returned.
bool makeTone(const QString& path, double hz, double seconds, int rate = 48000)
{
    QByteArray err;
    const int rc = run(QStringLiteral("ffmpeg"),
                       { QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                         QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                         QStringLiteral("-i"),
                         QStringLiteral("sine=frequency=%1:sample_rate=%2:duration=%3").arg(hz).arg(rate).arg(seconds),
                         QStringLiteral("-af"), QStringLiteral("volume=4"), QStringLiteral("-c:a"),
                         QStringLiteral("pcm_s16le"), path },
                       nullptr, &err, 60000);
    if (rc != 0)
        qWarning("%s", err.constData());
    return rc == 0;
}

// With load-module, pactl prints the new module's index to its output; out takes it so that the
// module can be unloaded later.
bool pactl(const QStringList& args, QByteArray* out = nullptr)
{
    return run(QStringLiteral("pactl"), args, out, nullptr, 10000) == 0;
}

// Asks for the device list anew on each call, so it can be polled until a new sink shows up.
bool hasOutput(const QByteArray& id)
{
    const QList<QAudioDevice> outputs = QMediaDevices::audioOutputs();
    return std::any_of(outputs.begin(), outputs.end(), [&](const QAudioDevice& d) { return d.id() == id; });
}

// Sends everything written to stderr into a file while it lives.
class StderrCapture
{
public:
    // Works on file descriptor 2 rather than on Qt's message handler, so text that the media
    // libraries write to stderr themselves is caught as well.
    explicit StderrCapture(const QString& path)
        : path(path)
    {
        // Flushed before the switch, so text buffered earlier still goes to the old stderr and not
        // into the file.
        fflush(stderr);
        saved = dup(2);
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    // May be called more than once: the first call puts stderr back and sets saved to -1, later
    // ones, the destructor's included, only read the file again.
    QByteArray restore()
    {
        if (saved >= 0) {
            // Text still buffered belongs to the capture and must reach the file before the
            // descriptor is switched back.
            fflush(stderr);
            dup2(saved, 2);
            ::close(saved);
            saved = -1;
        }
        return readAll(path);
    }

private:
    QString path;
    int saved = -1;
};

} // namespace

// Qt Test runs initTestCase first and then the slots in the order declared, each once per row of
// its _data function where there is one. Every test makes its own engine; what they share is the
// directory and the two tones.
class TestMediaEngine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void buffersFeedTheAnalysis_data();
    void buffersFeedTheAnalysis();
    void unsupportedAndEmptyBuffersAreDropped();
    void longBufferRunsTwoAnalysesAndEmitsTheSecond();
    void nonFiniteSamplesNeverReachTheSignals();
    void playsToTheEndOnTheSink();
    void volumeFollowsThePerceivedCurve();
    void chosenDeviceAndAbsentDeviceFallback();
    void captureGivesBandsAndOffGivesZerosOnce();
    void sameUrlLoadsAgain();
    void oneFailurePerLoad();
    void streamTokensNeverReachLogOrStderr();
    void stopOnAStalledStream_data();
    void stopOnAStalledStream();
    void aSlowStreamStartsOnceTheDecoderCan_data();
    void aSlowStreamStartsOnceTheDecoderCan();
    void aLargeTagBeforeTheAudioFromASlowServerStillPlays();

private:
    QString dir;
    QString tone1k;  // 48 kHz, 1 kHz, 1.5 s
    QString long1k;  // 48 kHz, 1 kHz, 8 s
};

void TestMediaEngine::initTestCase()
{
    // Signals cross from the engine's thread to the recorder through queued connections, which
    // copy their arguments by meta type.
    qRegisterMetaType<QMediaPlayer::MediaStatus>();
    qRegisterMetaType<QMediaPlayer::PlaybackState>();
    qRegisterMetaType<QMediaPlayer::Error>();
    qRegisterMetaType<QMediaMetaData>();
    qRegisterMetaType<QList<float>>();
    dir = testTmp();
    tone1k = dir + QStringLiteral("/tone1k.wav");
    long1k = dir + QStringLiteral("/long1k.wav");
    QVERIFY(makeTone(tone1k, 1000, 1.5));
    QVERIFY(makeTone(long1k, 1000, 8));
    // Most playback tests load the sink's monitor or rely on a default output. A failure in
    // initTestCase skips all the tests, which says more than a row of timeouts would.
    QVERIFY2(hasOutput("null"), "the test runner's null sink is not visible");
}

// ---- the audio tap, fed directly -------------------------------------------------

namespace {

// Fills an interleaved buffer from value(frame, channel), where ±1 is full scale. The integer
// formats need finite values within that range; only Float can carry NaN or infinity through.
QAudioBuffer makeBuffer(QAudioFormat::SampleFormat fmt, int channels, int rate, int frames,
                        const std::function<double(int frame, int channel)>& value)
{
    QAudioFormat f;
    f.setSampleFormat(fmt);
    f.setChannelCount(channels);
    f.setSampleRate(rate);
    // Left uninitialized because the loops write each sample. 4095 stereo Int16 frames, for
    // example, take 4095 × 2 × 2 = 16380 bytes.
    QByteArray data(qsizetype(frames) * channels * f.bytesPerSample(), Qt::Uninitialized);
    for (int i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            const double v = value(i, c);
            // Frames follow each other and channels alternate within one: frame 3, channel 1 of a
            // stereo buffer is sample 7.
            const int k = i * channels + c;
            switch (fmt) {
            case QAudioFormat::Int16:
                // 0.25 becomes 8191.75, rounded to 8192.
                reinterpret_cast<qint16*>(data.data())[k] = qint16(std::lround(v * 32767));
                break;
            case QAudioFormat::Int32:
                reinterpret_cast<qint32*>(data.data())[k] = qint32(std::llround(v * 2147483647.0));
                break;
            case QAudioFormat::Float:
                reinterpret_cast<float*>(data.data())[k] = float(v);
                break;
            default:
                // Unsigned 8-bit audio has its silence at 128, so 0.5 is stored as 192.
                reinterpret_cast<quint8*>(data.data())[k] = quint8(128 + std::lround(v * 127));
                break;
            }
        }
    }
    return QAudioBuffer(data, f);
}

// The slot is found by name and run directly, so all signals it emits have been recorded when this
// returns. A failed QVERIFY here marks the test as failed but leaves only this helper; the calling
// test goes on.
void deliver(MediaEngine& engine, const QAudioBuffer& buffer)
{
    QVERIFY(QMetaObject::invokeMethod(&engine, "onAudioBuffer", Qt::DirectConnection, Q_ARG(QAudioBuffer, buffer)));
}

// The engine is the context object and lives on the same thread, so the lambdas run during the
// emission, with no event loop needed. They hold this object's address, so it must not be copied
// or moved after construction.
struct DirectRecorder
{
    QList<float> amplitudes;
    QList<QList<float>> spectra;
    explicit DirectRecorder(MediaEngine& e)
    {
        QObject::connect(&e, &MediaEngine::amplitudeChanged, &e, [this](float a) { amplitudes.append(a); });
        QObject::connect(&e, &MediaEngine::spectrumChanged, &e, [this](const QList<float>& b) { spectra.append(b); });
    }
};

// Peaks at 0.5, so its RMS is about 0.354 and the amplitude reported for it about 0.354 × 2.2 =
// 0.78.
double sine(double hz, int rate, int i)
{
    return 0.5 * std::sin(2 * M_PI * hz * i / rate);
}

// Gives the first of several equal maxima, and 0 for an empty list.
int loudest(const QList<float>& bands)
{
    return int(std::max_element(bands.begin(), bands.end()) - bands.begin());
}

// Asks the analyzer itself which band holds a frequency, so the expectations follow if the band
// layout changes. Gives -1 when no band holds it, which loudest() cannot return, so the comparison
// then fails.
int bandOf(double hz, int rate)
{
    // Bins are rate / ringSize Hz wide; the division turns a frequency into its place among them.
    const double bin = hz * SpectrumAnalyzer::ringSize / rate;
    for (int k = SpectrumAnalyzer::bandCount - 1; k >= 0; --k) {
        int lo = 0;
        int hi = 0;
        SpectrumAnalyzer::bandBins(rate, k, &lo, &hi);
        // The upper bound is exclusive. The search starts at the top, so if two bands shared the
        // bin the higher one would be returned.
        if (lo <= int(bin) && int(bin) < hi)
            return k;
    }
    return -1;
}

} // namespace

void TestMediaEngine::buffersFeedTheAnalysis_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<int>("channels");
    // For mono rows "right" goes unused, as the sample function is then asked for channel 0 only.
    QTest::addColumn<double>("left");
    QTest::addColumn<double>("right");
    QTest::addColumn<float>("amplitude");

    // amplitude = min(rms of the mono mix × 2.2, 1)
    QTest::newRow("Int16 stereo, equal channels") << int(QAudioFormat::Int16) << 2 << 0.25 << 0.25 << 0.55f;
    // Shows that the channels are mixed before the RMS is taken: 0.25 and -0.25 add up to nothing,
    // while an RMS per channel would still give 0.55.
    QTest::newRow("Int16 stereo, opposite channels cancel") << int(QAudioFormat::Int16) << 2 << 0.25 << -0.25 << 0.0f;
    QTest::newRow("Int32 mono") << int(QAudioFormat::Int32) << 1 << 0.25 << 0.0 << 0.55f;
    // The mean (0.5 + 0) / 2 = 0.25 gives 0.55; a plain sum would give 1.1 and be capped at 1.
    QTest::newRow("Float stereo, mean of the channels") << int(QAudioFormat::Float) << 2 << 0.5 << 0.0 << 0.55f;
    // 0.9 × 2.2 = 1.98, beyond the cap.
    QTest::newRow("Float mono, loud, capped at 1") << int(QAudioFormat::Float) << 1 << 0.9 << 0.0 << 1.0f;
}

void TestMediaEngine::buffersFeedTheAnalysis()
{
    QFETCH(int, format);
    QFETCH(int, channels);
    QFETCH(double, left);
    QFETCH(double, right);
    QFETCH(float, amplitude);

    MediaEngine engine;
    DirectRecorder rec(engine);
    // Constant per channel, so the RMS equals the size of the mixed value, whichever stretch of
    // samples is analysed.
    const auto value = [&](int, int c) { return c == 0 ? left : right; };
    // 4095 frames: the ring is full but the analysis is not yet due.
    deliver(engine, makeBuffer(QAudioFormat::SampleFormat(format), channels, 48000, 4095, value));
    QVERIFY(rec.amplitudes.isEmpty());
    // The 4096th frame makes the analysis due, and it runs within this call.
    deliver(engine, makeBuffer(QAudioFormat::SampleFormat(format), channels, 48000, 1, value));
    QCOMPARE(rec.amplitudes.size(), 1);
    QCOMPARE(rec.spectra.size(), 1);
    // The tolerance leaves room for integer rounding: 0.25 is stored as 8192, not exactly a
    // quarter of 32767.
    QVERIFY2(std::abs(rec.amplitudes.at(0) - amplitude) < 1e-3, qPrintable(QString::number(rec.amplitudes.at(0))));
    QCOMPARE(rec.spectra.at(0).size(), SpectrumAnalyzer::bandCount);
}

void TestMediaEngine::unsupportedAndEmptyBuffersAreDropped()
{
    MediaEngine engine;
    DirectRecorder rec(engine);
    const auto tone = [](int i, int) { return sine(1000, 48000, i); };
    // 8-bit samples: enough for an analysis, but nothing may be fed or emitted.
    deliver(engine, makeBuffer(QAudioFormat::UInt8, 1, 48000, 5000, tone));
    // A default-constructed buffer has neither a valid format nor any frames.
    deliver(engine, QAudioBuffer());
    QVERIFY(rec.amplitudes.isEmpty());
    QVERIFY(rec.spectra.isEmpty());
    // The ring was left untouched: the first analysis still needs 4096 samples.
    deliver(engine, makeBuffer(QAudioFormat::Float, 1, 48000, 4095, tone));
    QVERIFY(rec.spectra.isEmpty());
    // Had the 5000 8-bit frames been counted, the spectrum would have come before this last
    // sample.
    deliver(engine, makeBuffer(QAudioFormat::Float, 1, 48000, 1, tone));
    QCOMPARE(rec.spectra.size(), 1);
}

void TestMediaEngine::longBufferRunsTwoAnalysesAndEmitsTheSecond()
{
    MediaEngine engine;
    DirectRecorder rec(engine);
    // Ends exactly on an analysis, so the count towards the next one starts with the first sample
    // of the long buffer.
    deliver(engine, makeBuffer(QAudioFormat::Float, 1, 48000, 4096, [](int i, int) { return sine(1000, 48000, i); }));
    QCOMPARE(rec.spectra.size(), 1);
    QCOMPARE(loudest(rec.spectra.at(0)), bandOf(1000, 48000));

    // 10000 samples: analyses at 4096 (still 1 kHz) and 8192 (already 6 kHz);
    // one amplitude and one spectrum, the second analysis's.
    deliver(engine, makeBuffer(QAudioFormat::Float, 1, 48000, 10000, [](int i, int) {
                // The 6 kHz tone sets in after the first analysis at 4096 and 2192 samples before
                // the second at 8192. The last 1808 samples are too few for a third.
                return i < 6000 ? sine(1000, 48000, i) : 0.8 * sine(6000, 48000, i);
            }));
    // Totals since the start: one report from the first buffer and one from the second, although
    // that one was analysed twice.
    QCOMPARE(rec.amplitudes.size(), 2);
    QCOMPARE(rec.spectra.size(), 2);
    QCOMPARE(loudest(rec.spectra.at(1)), bandOf(6000, 48000));
}

void TestMediaEngine::nonFiniteSamplesNeverReachTheSignals()
{
    MediaEngine engine;
    DirectRecorder rec(engine);
    deliver(engine, makeBuffer(QAudioFormat::Float, 2, 48000, 4096, [](int i, int c) {
                // Puts NaN on the left and infinity on the right in 43 of the 4096 frames, the
                // very first among them.
                if (i % 97 == 0)
                    return c ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
                return sine(1000, 48000, i);
            }));
    QCOMPARE(rec.amplitudes.size(), 1);
    QVERIFY(std::isfinite(rec.amplitudes.at(0)));
    // About 1 % of the samples are bad, and the rest alone give roughly 0.78. A value above 0.5
    // shows that the good samples still counted, rather than the whole buffer being dropped.
    QVERIFY(rec.amplitudes.at(0) > 0.5f);
    for (float band : std::as_const(rec.spectra.at(0)))
        QVERIFY(band >= 0.0f && band <= 1.0f);
    QCOMPARE(loudest(rec.spectra.at(0)), bandOf(1000, 48000));
}

// ---- real playback ----------------------------------------------------------------

void TestMediaEngine::playsToTheEndOnTheSink()
{
    // Recording starts before the engine exists, so the tone is caught from its beginning.
    Monitor mon(QStringLiteral("null"));
    QVERIFY(mon.started());
    EngineThread e;
    e.run([url = QUrl::fromLocalFile(tone1k)](MediaEngine* m) { m->load(url, true, 1); });
    QTRY_VERIFY_WITH_TIMEOUT(e.rec->count(QMediaPlayer::EndOfMedia) == 1, 20000);
    QVERIFY(e.rec->count(QMediaPlayer::LoadedMedia) >= 1);
    QVERIFY(e.rec->states.contains(QMediaPlayer::PlayingState));
    // The file lasts 1500 ms; 100 ms either way is allowed.
    QVERIFY(e.rec->duration > 1400 && e.rec->duration < 1600);
    QVERIFY(e.rec->failures == 0);
    // A 0.5 sine at volume 0.8 on the perceived scale.
    const double expected = 0.5 / std::sqrt(2.0)
        * QtAudio::convertVolume(0.8f, QtAudio::LogarithmicVolumeScale, QtAudio::LinearVolumeScale);
    // The sink gets the mono file on two channels, a little quieter than the file.
    QTRY_VERIFY_WITH_TIMEOUT(mon.maxSince(0) > expected * 0.5, 5000);
    // No volume was set, so this checks the level the engine starts with. The upper bound catches
    // 0.8 applied linearly, which would give 0.283, well above the perceived curve's level. The
    // peak check before it rules out plain silence.
    QVERIFY2(mon.loudMedianSince(0) < expected * 1.2, qPrintable(QString::number(mon.loudMedianSince(0))));
}

void TestMediaEngine::volumeFollowsThePerceivedCurve()
{
    Monitor mon(QStringLiteral("null"));
    QVERIFY(mon.started());
    EngineThread e;
    // Posted before the load, so the volume is in place when the first sample plays.
    e.run([](MediaEngine* m) { m->setVolume(1.0f); });
    e.run([url = QUrl::fromLocalFile(long1k)](MediaEngine* m) { m->load(url, true, 1); });
    QTRY_VERIFY_WITH_TIMEOUT(e.rec->position > 500, 20000);
    int from = mon.chunks();
    // Sixteen chunks are 800 ms. The first four are left out of the median because the recording
    // lags behind the engine.
    QTRY_VERIFY_WITH_TIMEOUT(mon.chunks() >= from + 16, 10000);
    const double full = mon.loudMedianSince(from + 4);

    const float level = 0.4f;
    e.run([level](MediaEngine* m) { m->setVolume(level); });
    const qlonglong at = e.rec->position;
    // Half a second must play at the new volume before measuring, so that audio buffered at the
    // old level has drained.
    QTRY_VERIFY_WITH_TIMEOUT(e.rec->position > at + 500, 10000);
    from = mon.chunks();
    QTRY_VERIFY_WITH_TIMEOUT(mon.chunks() >= from + 16, 10000);
    const double reduced = mon.loudMedianSince(from + 4);

    const double gain = QtAudio::convertVolume(level, QtAudio::LogarithmicVolumeScale, QtAudio::LinearVolumeScale);
    // In theory a full-volume tone reads 0.354; the lower bound allows for the sink's quieter mix
    // and still proves that there is a signal to compare with.
    QVERIFY2(full > 0.15, qPrintable(QString::number(full)));
    // Compares a ratio, so whatever the sink takes off both measurements cancels out. For 0.4 the
    // perceived curve gives a gain near 0.11, far from a linear 0.4.
    QVERIFY2(std::abs(reduced / full - gain) < 0.1 * gain,
             qPrintable(QStringLiteral("full %1, at %2: %3, expected ratio %4").arg(full).arg(level).arg(reduced).arg(gain)));
}

void TestMediaEngine::chosenDeviceAndAbsentDeviceFallback()
{
    QByteArray module;
    QVERIFY(pactl({ QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=second") },
                  &module));
    // The guard below holds this list by reference and reads it when the test ends, so the sink
    // added further down is unloaded too, also when a failed check returns early.
    QStringList modules = { QString::fromLatin1(module.trimmed()) };
    // Only the sinks made here go; the runner's own null sink stays.
    const auto unload = qScopeGuard([&] {
        for (const QString& m : std::as_const(modules))
            pactl({ QStringLiteral("unload-module"), m });
    });
    // The new sink reaches Qt's device list some time after pactl has returned.
    QTRY_VERIFY_WITH_TIMEOUT(hasOutput("second"), 5000);

    {
        Monitor first(QStringLiteral("null"));
        Monitor second(QStringLiteral("second"));
        QVERIFY(first.started() && second.started());
        EngineThread e;
        // Set before the load, so that the track starts on the chosen sink.
        e.run([](MediaEngine* m) { m->setAudioDevice("second"); });
        e.run([url = QUrl::fromLocalFile(tone1k)](MediaEngine* m) { m->load(url, true, 1); });
        QTRY_VERIFY_WITH_TIMEOUT(e.rec->count(QMediaPlayer::EndOfMedia) == 1, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(second.maxSince(0) > 0.03, 5000);
        // Checked after the tone was heard on the second sink, so silence here means that the
        // sound went there alone.
        QVERIFY2(first.maxSince(0) < 0.005, qPrintable(QString::number(first.maxSince(0))));
    }

    // An absent device plays on the default, and is taken once it appears.
    {
        Monitor def(QStringLiteral("null"));
        QVERIFY(def.started());
        EngineThread e;
        // No sink has this name yet.
        e.run([](MediaEngine* m) { m->setAudioDevice("later"); });
        e.run([url = QUrl::fromLocalFile(long1k)](MediaEngine* m) { m->load(url, true, 1); });
        QTRY_VERIFY_WITH_TIMEOUT(def.maxSince(0) > 0.03, 20000);

        QByteArray laterModule;
        QVERIFY(pactl({ QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=later") },
                      &laterModule));
        modules.append(QString::fromLatin1(laterModule.trimmed()));
        Monitor later(QStringLiteral("later"));
        QVERIFY(later.started());
        QTRY_VERIFY_WITH_TIMEOUT(later.maxSince(0) > 0.03, 10000);
        // Audio already on its way may still reach the default sink for a moment. The mark is set
        // once the new sink is heard, and the first four chunks, 200 ms, are skipped; at least
        // seven remain to be judged.
        const int from = def.chunks();
        QTRY_VERIFY_WITH_TIMEOUT(def.chunks() > from + 10, 5000);
        QVERIFY2(def.maxSince(from + 4) < 0.005, "still playing on the default after the chosen device appeared");
        e.run([](MediaEngine* m) { m->stop(); });
    }
}

void TestMediaEngine::captureGivesBandsAndOffGivesZerosOnce()
{
    EngineThread e(true); // capture asked for before init
    e.run([url = QUrl::fromLocalFile(long1k)](MediaEngine* m) { m->load(url, true, 1); });
    // Several spectra are awaited so that the one looked at comes from steady playback.
    QTRY_VERIFY_WITH_TIMEOUT(e.rec->spectra.size() >= 3, 20000);
    const QList<float> bands = e.rec->spectra.last();
    QCOMPARE(bands.size(), SpectrumAnalyzer::bandCount);
    QCOMPARE(loudest(bands), bandOf(1000, 48000));
    QVERIFY(e.rec->amplitudes.last() > 0.3f);

    e.run([](MediaEngine* m) { m->setVisualizerActive(false); });
    // Ensures that the switch-off has run on the engine's thread and its reports have arrived.
    QVERIFY(e.sync());
    // The last reports are the zeros, and they come once.
    QVERIFY(e.sync());
    const qlonglong at = e.rec->position;
    QTRY_VERIFY_WITH_TIMEOUT(e.rec->position > at + 500, 10000); // still playing, no tap
    QVERIFY(e.sync());
    QCOMPARE(e.rec->amplitudes.last(), 0.0f);
    QCOMPARE(e.rec->spectra.last(), QList<float>(SpectrumAnalyzer::bandCount, 0.0f));
    // Counted over the whole run: the tone itself does not report exactly 0, so a second zero
    // would mean the reset was sent twice or the tap was still delivering.
    const qsizetype zeros = std::count(e.rec->amplitudes.begin(), e.rec->amplitudes.end(), 0.0f);
    QCOMPARE(zeros, 1);
    // A second switch-off changes nothing and must not report again, so the count has to stay the
    // same.
    const qsizetype n = e.rec->spectra.size();
    e.run([](MediaEngine* m) { m->setVisualizerActive(false); });
    QVERIFY(e.sync());
    QCOMPARE(e.rec->spectra.size(), n);

    // On again: bands come back from the playing file.
    e.run([](MediaEngine* m) { m->setVisualizerActive(true); });
    QTRY_VERIFY_WITH_TIMEOUT(e.rec->spectra.size() > n, 10000);
    QCOMPARE(loudest(e.rec->spectra.last()), bandOf(1000, 48000));
    e.run([](MediaEngine* m) { m->stop(); });
}

void TestMediaEngine::sameUrlLoadsAgain()
{
    EngineThread e;
    const QUrl url = QUrl::fromLocalFile(tone1k);
    e.run([url](MediaEngine* m) { m->load(url, true, 1); });
    QTRY_VERIFY_WITH_TIMEOUT(e.rec->count(QMediaPlayer::EndOfMedia) == 1, 20000);
    // Without this the first load's statuses would satisfy the checks on the second.
    e.rec->clear();
    // Qt ignores a source equal to the one it has; the engine must load it anew,
    // after the end of the track and after a stop alike.
    e.run([url](MediaEngine* m) { m->load(url, true, 1); });
    // Waits only until the track plays, not for its end, so that the stop below comes in the
    // middle of it.
    QTRY_VERIFY_WITH_TIMEOUT(e.rec->states.contains(QMediaPlayer::PlayingState), 20000);
    QVERIFY(e.rec->count(QMediaPlayer::LoadingMedia) >= 1);
    e.run([](MediaEngine* m) { m->stop(); });
    QTRY_VERIFY_WITH_TIMEOUT(e.rec->states.endsWith(QMediaPlayer::StoppedState), 10000);
    e.rec->clear();
    e.run([url](MediaEngine* m) { m->load(url, true, 1); });
    QTRY_VERIFY_WITH_TIMEOUT(e.rec->count(QMediaPlayer::EndOfMedia) == 1, 20000);
    // After the clear these can only come from the third load, the one that follows the stop.
    QVERIFY(e.rec->count(QMediaPlayer::LoadingMedia) >= 1);
    QVERIFY(e.rec->count(QMediaPlayer::LoadedMedia) >= 1);
}

void TestMediaEngine::oneFailurePerLoad()
{
    const QString corrupt = dir + QStringLiteral("/corrupt.mp3");
    {
        QFile f(corrupt);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // No MPEG audio frame can begin in here, since its sync word needs a 0xff byte.
        f.write(QByteArray(64 * 1024, '\x5a'));
    }
    EngineThread e;
    const QUrl good = QUrl::fromLocalFile(tone1k);
    MediaEngine* engine = e.engine;
    int failuresAtLoad = -1;
    // React as the player does: at the first failure, move on to the next track.
    e.rec->onFirstFailure = [&] {
        // Notes the count at the moment of reaction, apart from the total checked at the end.
        failuresAtLoad = e.rec->failures;
        // The callback runs on the test thread, while load has to run on the engine's, hence the
        // posted call.
        QMetaObject::invokeMethod(engine, [engine, good] { engine->load(good, true, 2); });
    };
    e.run([url = QUrl::fromLocalFile(corrupt)](MediaEngine* m) { m->load(url, true, 1); });
    // Only the good file can reach its end, so this also shows that the late report of the bad one
    // did not disturb the new load.
    QTRY_VERIFY_WITH_TIMEOUT(e.rec->count(QMediaPlayer::EndOfMedia) == 1, 20000);
    // Brings in reports still queued, so that a second failure could not be missed below.
    QVERIFY(e.sync());
    // Qt reports this file twice (a format error, then invalid media); only the first goes out.
    QCOMPARE(failuresAtLoad, 1);
    QVERIFY2(e.rec->failures == 1, qPrintable(e.rec->errors.join(QLatin1String(" | "))));
    // Together with the total of one, this shows that the failure came as an error; the invalid
    // status was held back.
    QCOMPARE(e.rec->errors.size(), 1);
    QCOMPARE(e.rec->count(QMediaPlayer::InvalidMedia), 0);
}

void TestMediaEngine::streamTokensNeverReachLogOrStderr()
{
    // Installed before the engine exists, so that its messages from the start on are in the log
    // searched below.
    Logger::install();
    HttpServer server;
    QVERIFY(server.listen());
    server.route("/rest/stream", [&](const HttpRequest&) {
        HttpResponse r;
        r.contentType = "audio/wav";
        r.body = readAll(tone1k);
        return r;
    });
    server.route("/rest/broken", [](const HttpRequest&) {
        HttpResponse r;
        r.status = 500;
        // The reply's body repeats one of the values, so an error text that quotes the server
        // would be caught too.
        r.body = "Internal error token=t0psecret1";
        return r;
    });
    const QUrl stream = server.url(QStringLiteral("/rest/stream?u=me&t=t0psecret1&s=s4ltsecret2&v=1.16.1&c=tp&id=7"));
    const QUrl broken = server.url(QStringLiteral("/rest/broken?u=me&t=t0psecret1&s=s4ltsecret2&v=1.16.1&c=tp&id=8"));

    StderrCapture capture(dir + QStringLiteral("/stderr.txt"));
    {
        // The inner scope joins the engine's thread before the capture is read, so anything
        // written while it shuts down is searched as well.
        EngineThread e;
        e.run([stream](MediaEngine* m) { m->load(stream, true, 1); });
        // Either outcome will do here: the test is about what gets written, not about whether the
        // stream plays.
        QTRY_VERIFY_WITH_TIMEOUT(e.rec->count(QMediaPlayer::EndOfMedia) == 1 || e.rec->failures > 0, 20000);
        e.rec->clear();
        e.run([broken](MediaEngine* m) { m->load(broken, true, 1); });
        QTRY_VERIFY_WITH_TIMEOUT(e.rec->failures > 0, 20000);
        QVERIFY(e.sync());
        for (const QString& text : std::as_const(e.rec->errors)) {
            QVERIFY2(!text.contains(QLatin1String("t0psecret1")), qPrintable(text));
            QVERIFY2(!text.contains(QLatin1String("s4ltsecret2")), qPrintable(text));
        }
    }
    const QByteArray err = capture.restore();
    // Taken before the qInfo below, so the captured text echoed there is not part of the log that
    // is searched.
    const QString log = Logger::instance()->text();
    qInfo("stderr while streaming: %s", err.constData());
    QVERIFY2(!err.contains("t0psecret1") && !err.contains("s4ltsecret2"), err.constData());
    QVERIFY2(!log.contains(QLatin1String("t0psecret1")) && !log.contains(QLatin1String("s4ltsecret2")), qPrintable(log));
}

void TestMediaEngine::stopOnAStalledStream_data()
{
    // What the user does after the Stop.
    QTest::addColumn<bool>("playAgain");
    QTest::newRow("Play: what arrived plays again from the start") << true;
    QTest::newRow("another track") << false;
}

void TestMediaEngine::stopOnAStalledStream()
{
    QFETCH(bool, playAgain);
    const QString path = dir + QStringLiteral("/stall.wav");
    // The server sends 44 + 576000 = 576044 bytes of about 1.92 million, so the stream cannot
    // reach its end.
    QVERIFY(makeTone(path, 440, 20.0));
    HttpServer server;
    QVERIFY(server.listen());
    HttpResponse r;
    r.contentType = "audio/wav";
    r.body = readAll(path);
    // Six seconds (mono 16-bit at 48 kHz), then nothing more: past what the
    // backend reads to open the stream.
    r.stallAfter = 44 + 6 * 96000;
    server.route("/live", r);

    EngineThread e;
    e.run([url = server.url(QStringLiteral("/live"))](MediaEngine* m) { m->load(url, true, 1); });
    QTRY_VERIFY_WITH_TIMEOUT(e.rec->states.contains(QMediaPlayer::PlayingState), 20000);
    // By now the decoder has read ahead to where the server stopped and waits there.
    QTRY_VERIFY_WITH_TIMEOUT(e.rec->position >= 5500, 20000);
    // Position is not cleared here and still stands at 5500 or more.
    e.rec->clear();

    QElapsedTimer took;
    took.start();
    e.run([](MediaEngine* m) { m->stop(); });
    // The time until Stopped is only logged; the strict limit applies to the command that follows.
    QTRY_VERIFY_WITH_TIMEOUT(e.rec->states.endsWith(QMediaPlayer::StoppedState), 10000);
    qInfo("stopped after %lld ms", took.elapsed());

    // The engine must not stay caught in the stalled read until the download
    // gives up: the next command takes effect at once.
    e.rec->clear();
    // Set out of range so that the wait below needs a new report; the old position would pass the
    // 200 ms mark at once.
    e.rec->position = -1;
    took.restart();
    if (playAgain)
        e.run([](MediaEngine* m) { m->play(); });
    else
        e.run([url = QUrl::fromLocalFile(tone1k)](MediaEngine* m) { m->load(url, true, 2); });
    // Both are needed: the state alone could change without any sound being played.
    QTRY_VERIFY_WITH_TIMEOUT(e.rec->states.endsWith(QMediaPlayer::PlayingState) && e.rec->position >= 200, 10000);
    const qint64 startMs = took.elapsed();
    qInfo("playing again after %lld ms", startMs);
    QVERIFY2(startMs < 3000, qPrintable(QString::number(startMs)));
    // Neither the broken-off download nor the stop may pass for an error or the end of the track,
    // as a player would then skip ahead.
    QCOMPARE(e.rec->failures, 0);
    QCOMPARE(e.rec->count(QMediaPlayer::EndOfMedia), 0);
}

void TestMediaEngine::aSlowStreamStartsOnceTheDecoderCan_data()
{
    // How the server sends an 8 s WAV, and how much of it is heard before
    // the stall is judged (held: what arrived; else a good part of it).
    QTest::addColumn<bool>("hold");
    QTest::addColumn<qint64>("heardMs");
    // 6 of the 8 seconds have to play without the stream running dry for good.
    QTest::newRow("sent at its playing rate") << false << qint64(6000);
    // 40 % of 8 s is 3.2 s of sound; 2900 ms stays 300 ms short of where the data ends.
    QTest::newRow("held after 40 %") << true << qint64(2900);
}

void TestMediaEngine::aSlowStreamStartsOnceTheDecoderCan()
{
    QFETCH(bool, hold);
    QFETCH(qint64, heardMs);
    const QString path = dir + QStringLiteral("/slow.wav");
    QVERIFY(makeTone(path, 440, 8.0));
    HttpServer server;
    QVERIFY(server.listen());
    HttpResponse r;
    r.contentType = "audio/wav";
    r.body = readAll(path);
    // The body is about 768000 bytes. Held, the server stops after some 307000 of them; otherwise
    // it sends about 96000 a second, just what mono 16-bit at 48 kHz uses up.
    if (hold)
        r.stallAfter = r.body.size() * 2 / 5;
    else
        r.bytesPerSecond = r.body.size() / 8;
    server.route("/slow", r);

    EngineThread e;
    QElapsedTimer took;
    // Started before the load is posted, so the engine's own start-up counts towards the limit.
    took.start();
    e.run([url = server.url(QStringLiteral("/slow"))](MediaEngine* m) { m->load(url, true, 1); });
    // Sound once the decoder has what it needs, not once the backend's
    // analysis has read seconds of audio.
    QTRY_VERIFY_WITH_TIMEOUT(e.rec->states.contains(QMediaPlayer::PlayingState) && e.rec->position >= 100, 20000);
    const qint64 startMs = took.elapsed();
    qInfo("playing after %lld ms", startMs);
    // At the playing rate only about 2.5 s of audio can have arrived by this limit, so an engine
    // that waits for more than that fails.
    QVERIFY2(startMs < 2500, qPrintable(QString::number(startMs)));
    // What arrived plays before anything is judged.
    QTRY_VERIFY_WITH_TIMEOUT(e.rec->position >= heardMs, 20000);
    QCOMPARE(e.rec->failures, 0);
    e.run([](MediaEngine* m) { m->stop(); });
    QTRY_VERIFY_WITH_TIMEOUT(e.rec->states.endsWith(QMediaPlayer::StoppedState), 10000);
}

void TestMediaEngine::aLargeTagBeforeTheAudioFromASlowServerStillPlays()
{
    // 300 kB of ID3 tag before an MP3's audio, at 64 kB/s: the decoder
    // cannot make the stream out until the tag has passed.
    const QString path = dir + QStringLiteral("/tagged.mp3");
    QByteArray err;
    // Xing header and ID3 tag are switched off, so the file begins with plain audio frames and the
    // tag built below is the only one.
    QCOMPARE(run(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"),
                  QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                  QStringLiteral("sine=frequency=440:sample_rate=44100:duration=6"), QStringLiteral("-c:a"),
                  QStringLiteral("libmp3lame"), QStringLiteral("-b:a"), QStringLiteral("128k"),
                  QStringLiteral("-write_xing"), QStringLiteral("0"), QStringLiteral("-id3v2_version"),
                  QStringLiteral("0"), path},
                 nullptr, &err, 60000),
             0);
    const int n = 300 * 1024;
    // The data is preceded by the owner name and its terminating zero, six bytes: 307200 + 6 =
    // 307206.
    const int frameSize = n + 6;
    QByteArray frame = "PRIV";
    // ID3v2.3 stores a frame's size as a plain big-endian number: 307206 becomes 00 04 b0 06.
    for (int shift : {24, 16, 8, 0})
        frame += char((frameSize >> shift) & 0xff);
    // Two zero flag bytes, then the owner with its terminating zero, which the explicit length of
    // 6 includes, then the filler.
    frame += QByteArray(2, 0) + QByteArray("owner", 6) + QByteArray(n, 'x');
    // The length is given because the literal contains zero bytes, at which a plain C string would
    // end.
    QByteArray tag("ID3\x03\x00\x00", 6);
    // The tag's size, unlike the frame's, uses only seven bits per byte and leaves out the
    // ten-byte header. The frame is 10 + 307206 = 307216 bytes long, written as 00 12 60 10.
    for (int shift : {21, 14, 7, 0})
        tag += char((frame.size() >> shift) & 0x7f);

    HttpServer server;
    QVERIFY(server.listen());
    HttpResponse r;
    r.contentType = "audio/mpeg";
    r.body = tag + frame + readAll(path);
    // At this rate the tag alone takes about 4.7 s to pass, so the engine must not give up on the
    // stream before then.
    r.bytesPerSecond = 64 * 1024;
    server.route("/tagged", r);

    EngineThread e;
    e.run([url = server.url(QStringLiteral("/tagged"))](MediaEngine* m) { m->load(url, true, 1); });
    // No limit on the start time here: the tag makes a late start unavoidable, and only playing at
    // all is asked for.
    QTRY_VERIFY_WITH_TIMEOUT(e.rec->states.contains(QMediaPlayer::PlayingState) && e.rec->position >= 1000, 30000);
    QCOMPARE(e.rec->failures, 0);
    // Stricter than the failure count, as the list also holds texts sent with NoError.
    QVERIFY2(e.rec->errors.isEmpty(), qPrintable(e.rec->errors.join(QLatin1Char('\n'))));
    QCOMPARE(e.rec->count(QMediaPlayer::InvalidMedia), 0);
    e.run([](MediaEngine* m) { m->stop(); });
    QTRY_VERIFY_WITH_TIMEOUT(e.rec->states.endsWith(QMediaPlayer::StoppedState), 10000);
}

// Sets up a QCoreApplication, whose event loop the queued signals, the server and parec's output
// need; no display is required.
QTEST_GUILESS_MAIN(TestMediaEngine)
#include "tst_mediaengine.moc"
