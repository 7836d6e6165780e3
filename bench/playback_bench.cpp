// Playback benchmark: the capture path and the probe.
//  - SpectrumAnalyzer::analyze and MediaEngine::onAudioBuffer on 4096-frame
//    stereo Float and Int16 buffers: ns per call and heap allocations per call
//    after warm-up;
//  - the engine thread's CPU time (from /proc/self/task) while it plays a
//    48 kHz file with capture off and with capture on;
//  - MetadataProbe files per second over generated files.
//
//   playback_bench [--iterations N] [--play-seconds S] [--probe-files F]

#include "playback/mediaengine.h"
#include "playback/metadataprobe.h"
#include "playback/bandanalyzer.h"

#include <QAudioBuffer>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMetaMethod>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

// ---- allocation counting: every malloc family call on a counting thread ------------

extern "C" {
// glibc's own entry points. The replacements below forward to these names, because calling malloc
// from inside malloc would recurse without end.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}

namespace {
// Per thread, so allocations made by other threads at the same time stay out of the tally. Only
// measure() switches it on.
thread_local bool countAllocations = false;
std::atomic<long long> allocations{ 0 };
} // namespace

// Defined with C linkage in the executable, these three take the place of the C library's versions
// for the whole process, so allocations inside Qt and through operator new pass here too. Blocks
// still come from glibc's heap, which is why free needs no counterpart.
extern "C" void* malloc(size_t n)
{
    if (countAllocations)
        allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b)
{
    if (countAllocations)
        allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(a, b);
}
// Counts one per call, even when the block grows in place.
extern "C" void* realloc(void* p, size_t n)
{
    if (countAllocations)
        allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}

namespace {

struct Counted
{
    double nsPerCall;
    double allocationsPerCall;
};

// Calls f on the current thread, first 50 times unmeasured, then iterations times under the clock
// and the counter. The results are averages, so 40 allocations in 20000 calls give 0.002 per call.
// iterations must be above zero.
template<typename F>
Counted measure(int iterations, F f)
{
    for (int i = 0; i < 50; ++i)
        f(); // warm-up: buffers reach their size
    // Cleared only after the warm-up, otherwise first-time buffer growth would show up in the
    // average.
    allocations = 0;
    countAllocations = true;
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < iterations; ++i)
        f();
    const qint64 ns = t.nsecsElapsed();
    countAllocations = false;
    return { double(ns) / iterations, double(allocations.load()) / iterations };
}

// Builds 4096 interleaved stereo frames of a 1 kHz sine at half of full scale, the same in both
// channels. That is 32768 bytes for Float and 16384 for Int16. Pass only these two formats:
// anything other than Float is written as 16-bit samples.
QAudioBuffer stereoBuffer(QAudioFormat::SampleFormat fmt)
{
    QAudioFormat f;
    f.setSampleFormat(fmt);
    f.setChannelCount(2);
    f.setSampleRate(48000);
    const int frames = 4096;
    // The loop below writes every sample, so zeroing the bytes first would be wasted work.
    QByteArray data(qsizetype(frames) * 2 * f.bytesPerSample(), Qt::Uninitialized);
    for (int i = 0; i < frames; ++i) {
        // One period is 48 frames. At i = 12 the sine peaks, v is 0.5, and the Int16 sample
        // becomes 16383 because the cast drops the fraction of 16383.5.
        const double v = 0.5 * std::sin(2 * M_PI * 1000.0 * i / 48000.0);
        for (int c = 0; c < 2; ++c) {
            if (fmt == QAudioFormat::Float)
                reinterpret_cast<float*>(data.data())[i * 2 + c] = float(v);
            else
                reinterpret_cast<qint16*>(data.data())[i * 2 + c] = qint16(v * 32767);
        }
    }
    return QAudioBuffer(data, f);
}

// CPU time of one thread of this process in ns: schedstat when the kernel has
// it, else utime + stime from stat (clock ticks).
qint64 threadCpuNs(pid_t tid)
{
    QFile sched(QStringLiteral("/proc/self/task/%1/schedstat").arg(tid));
    if (sched.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> f = sched.readAll().split(' ');
        // The first field is the time spent on the CPU in ns. A zero or unreadable value falls
        // through to the coarser tick counts.
        if (!f.isEmpty() && f.at(0).toLongLong() > 0)
            return f.at(0).toLongLong();
    }
    QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray s = stat.readAll();
    // The thread name stands in parentheses and may itself hold blanks or a ')', so splitting
    // starts after the last one. Index 0 is then the state, field 3 of the line, which puts utime
    // (field 14) at 11 and stime (field 15) at 12.
    const QList<QByteArray> f = s.mid(s.lastIndexOf(')') + 2).split(' ');
    const long tick = sysconf(_SC_CLK_TCK);
    // With 100 ticks a second each tick is 10,000,000 ns, so 150 + 50 ticks give 2 s.
    return (f.value(11).toLongLong() + f.value(12).toLongLong()) * (1000000000LL / tick);
}

// Sums all threads, so the polling that waitFor does on the main thread is part of this figure.
qint64 processCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Runs the tool without a shell, so paths in args need no quoting. False means it did not start,
// took longer than 120 s or returned a non-zero code.
bool ffmpeg(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral("ffmpeg"), QStringList{ QStringLiteral("-nostdin"), QStringLiteral("-loglevel"),
                                                  QStringLiteral("error"), QStringLiteral("-y") } + args);
    return p.waitForFinished(120000) && p.exitCode() == 0;
}

// Polls done while running the main thread's event loop. The events matter: the positions and
// counts being waited for arrive as queued signals, and a plain sleep would never see them change.
// The condition is tested before the time limit, so one that already holds returns true at once.
bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Keeps the loop from spinning, which would swamp the process CPU figure.
        QThread::msleep(1);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Has to be set before Qt Multimedia picks its backend.
    qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    QCoreApplication app(argc, argv);
    qRegisterMetaType<QMediaPlayer::MediaStatus>();
    qRegisterMetaType<QMediaPlayer::PlaybackState>();
    qRegisterMetaType<QMediaPlayer::Error>();
    qRegisterMetaType<QMediaMetaData>();
    qRegisterMetaType<QList<float>>();

    QCommandLineParser parser;
    QCommandLineOption iterationsOpt(QStringLiteral("iterations"), QStringLiteral("calls per measurement"),
                                     QStringLiteral("n"), QStringLiteral("20000"));
    QCommandLineOption playOpt(QStringLiteral("play-seconds"), QStringLiteral("seconds of play per capture state"),
                               QStringLiteral("s"), QStringLiteral("10"));
    QCommandLineOption probeOpt(QStringLiteral("probe-files"), QStringLiteral("files for the probe"),
                                QStringLiteral("n"), QStringLiteral("200"));
    parser.addOptions({ iterationsOpt, playOpt, probeOpt });
    parser.addHelpOption();
    parser.process(app);
    const int iterations = parser.value(iterationsOpt).toInt();
    const int playSeconds = parser.value(playOpt).toInt();
    const int probeFiles = parser.value(probeOpt).toInt();

    // Declared outside the blocks that own the threads, so the folder and its audio files outlast
    // their readers.
    QTemporaryDir tmp;
    if (!tmp.isValid()) {
        std::fprintf(stderr, "playback_bench: no temporary folder\n");
        return 1;
    }

    // Timings here are CPU-bound: on a shared machine they scale with its load.
    {
        QFile load(QStringLiteral("/proc/loadavg"));
        if (load.open(QIODevice::ReadOnly))
            std::printf("playback_bench: load average %s", load.readLine().constData());
    }

    // ---- analyze and onAudioBuffer ----
    SpectrumAnalyzer analyzer;
    // Fills the ring by hand so that analyze has a full one without any audio being fed in. A step
    // of 0.13 radians is about 993 Hz at 48 kHz.
    for (int i = 0; i < SpectrumAnalyzer::ringSize; ++i)
        analyzer.ring[i] = float(0.5 * std::sin(i * 0.13));
    analyzer.filled = SpectrumAnalyzer::ringSize;
    const Counted analyze = measure(iterations, [&] { analyzer.analyze(48000); });
    std::printf("playback_bench: analyze ns=%.0f allocs=%.3f\n", analyze.nsPerCall, analyze.allocationsPerCall);

    MediaEngine direct;
    // Looked up by signature at run time, which works whatever the slot's access level. A renamed
    // slot or changed parameter still compiles and ends in the error below.
    const int slot = direct.metaObject()->indexOfSlot("onAudioBuffer(QAudioBuffer)");
    if (slot < 0) {
        std::fprintf(stderr, "playback_bench: no onAudioBuffer slot\n");
        return 1;
    }
    const QMetaMethod onAudioBuffer = direct.metaObject()->method(slot);
    long long spectra = 0;
    // Sender and context share the main thread, so the lambda runs inside the emitting call and
    // the count is complete when measure() returns.
    QObject::connect(&direct, &MediaEngine::spectrumChanged, &direct, [&](const QList<float>&) { ++spectra; });
    double bufferNs[2] = {};
    for (const auto fmt : { QAudioFormat::Float, QAudioFormat::Int16 }) {
        const QAudioBuffer buffer = stereoBuffer(fmt);
        spectra = 0;
        // A direct call keeps the work on this thread, where the allocation flag is set. The time
        // includes the small cost of the meta-object call.
        const Counted c = measure(iterations, [&] { onAudioBuffer.invoke(&direct, Qt::DirectConnection, Q_ARG(QAudioBuffer, buffer)); });
        bufferNs[fmt == QAudioFormat::Float ? 0 : 1] = c.nsPerCall;
        // spectra also counts the warm-up calls, hence the + 50, which must match the warm-up
        // count in measure().
        std::printf("playback_bench: onAudioBuffer %s 4096x2 ns=%.0f allocs=%.3f spectra/buffer=%.3f\n",
                    fmt == QAudioFormat::Float ? "float" : "int16", c.nsPerCall, c.allocationsPerCall,
                    double(spectra) / (iterations + 50));
    }
    // 48000 frames a second arrive as 48000/4096 buffers of this size.
    const double capturePercent = std::max(bufferNs[0], bufferNs[1]) * (48000.0 / 4096.0) / 1e9 * 100.0;
    // Uses the slower of the two formats. At 50,000 ns per buffer, 11.72 buffers a second come to
    // about 0.059 %. The target is only printed and does not affect the exit code.
    std::printf("playback_bench: capture handling at 48 kHz = %.4f %% of one core (target < 0.1)\n", capturePercent);

    // ---- engine thread CPU while playing ----
    const QString wav = tmp.filePath(QStringLiteral("play.wav"));
    // Covers both windows plus 4 s for the start and the switch between them: 24 s for the default
    // of 10.
    if (!ffmpeg({ QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                  QStringLiteral("sine=frequency=1000:sample_rate=48000:duration=%1").arg(playSeconds * 2 + 4),
                  QStringLiteral("-ac"), QStringLiteral("2"), QStringLiteral("-c:a"), QStringLiteral("pcm_s16le"), wav })) {
        std::fprintf(stderr, "playback_bench: ffmpeg failed\n");
        return 1;
    }
    {
        QThread thread;
        thread.setObjectName(QStringLiteral("engine"));
        // Has no parent, since an object with one cannot be moved to another thread. It is deleted
        // on its own thread when that finishes.
        auto* engine = new MediaEngine;
        engine->moveToThread(&thread);
        QObject::connect(&thread, &QThread::started, engine, &MediaEngine::init);
        QObject::connect(&thread, &QThread::finished, engine, &QObject::deleteLater);
        // Written on the engine thread. The other two are updated through ctx, which lives on the
        // main thread, so they only advance while waitFor runs events.
        std::atomic<pid_t> tid{ 0 };
        std::atomic<qint64> positionMs{ 0 };
        std::atomic<long long> bands{ 0 };
        QObject ctx;
        QObject::connect(engine, &MediaEngine::positionChanged, &ctx, [&](qlonglong ms) { positionMs = ms; });
        QObject::connect(engine, &MediaEngine::spectrumChanged, &ctx, [&](const QList<float>&) { ++bands; });
        thread.start();
        // Runs on the engine thread, where gettid gives the id that names its folder under
        // /proc/self/task.
        QMetaObject::invokeMethod(engine, [&tid] { tid = gettid(); });
        QMetaObject::invokeMethod(engine, [engine, wav] { engine->load(QUrl::fromLocalFile(wav), true, 1); });
        if (!waitFor([&] { return tid != 0 && positionMs > 1000; }, 20000)) {
            std::fprintf(stderr, "playback_bench: the file does not play\n");
            return 1;
        }
        // Measures CPU time per second of playback, not of wall time. The end is judged by the
        // reported position, which moves in steps, so the division uses the stretch really played:
        // 0.05 s of CPU over 10 s gives 0.5 %.
        const auto window = [&](const char* name) {
            const qint64 cpu0 = threadCpuNs(tid);
            const qint64 proc0 = processCpuNs();
            const qint64 pos0 = positionMs;
            waitFor([&] { return positionMs >= pos0 + playSeconds * 1000; }, playSeconds * 3000 + 10000);
            const double played = double(positionMs - pos0) / 1000.0;
            const double thr = double(threadCpuNs(tid) - cpu0) / 1e9 / played * 100.0;
            const double all = double(processCpuNs() - proc0) / 1e9 / played * 100.0;
            std::printf("playback_bench: playing, capture %s: engine thread %.3f %% of a core, whole process %.3f %%\n",
                        name, thr, all);
            return std::pair<double, double>(thr, all);
        };
        const auto off = window("off");
        QMetaObject::invokeMethod(engine, [engine] { engine->setVisualizerActive(true); });
        // Waits for the first spectrum so that the cost of switching capture on stays out of the
        // window.
        waitFor([&] { return bands > 0; }, 5000);
        const long long bands0 = bands;
        const auto on = window("on");
        std::printf("playback_bench: capture on costs engine thread +%.3f %%, whole process +%.3f %% "
                    "(%.1f spectra/s)\n",
                    on.first - off.first, on.second - off.second, double(bands - bands0) / playSeconds);
        QMetaObject::invokeMethod(engine, [engine] { engine->stop(); });
        thread.quit();
        // The thread must have ended before the QThread and the variables captured above go out of
        // scope.
        thread.wait();
    }

    // ---- probe throughput ----
    const QString first = tmp.filePath(QStringLiteral("probe0.mka"));
    if (!ffmpeg({ QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                  QStringLiteral("sine=duration=3"), QStringLiteral("-metadata"), QStringLiteral("title=Probe"),
                  QStringLiteral("-metadata"), QStringLiteral("artist=Bench"), QStringLiteral("-c:a"),
                  QStringLiteral("libvorbis"), first })) {
        std::fprintf(stderr, "playback_bench: ffmpeg failed\n");
        return 1;
    }
    QStringList paths{ first };
    // Starts at 1 because the original is already in the list, so 200 files mean 199 copies.
    // Copying avoids an encoder run for each.
    for (int i = 1; i < probeFiles; ++i) {
        const QString p = tmp.filePath(QStringLiteral("probe%1.mka").arg(i));
        QFile::copy(first, p);
        paths << p;
    }
    {
        QThread thread;
        thread.setObjectName(QStringLiteral("probe"));
        auto* probe = new MetadataProbe;
        probe->moveToThread(&thread);
        QObject::connect(&thread, &QThread::started, probe, &MetadataProbe::init);
        QObject::connect(&thread, &QThread::finished, probe, &QObject::deleteLater);
        // A plain int is enough: the lambda runs through ctx on the main thread, which is also
        // where waitFor reads it.
        int found = 0;
        QObject ctx;
        QObject::connect(probe, &MetadataProbe::resolved, &ctx, [&] { ++found; });
        thread.start();
        QElapsedTimer t;
        t.start();
        QMetaObject::invokeMethod(probe, [probe, paths] { probe->enqueue(paths); });
        // Allows 2 s per file. On a timeout the partial rate is still printed, and failure is
        // returned only after the thread has been joined.
        const bool ok = waitFor([&] { return found == probeFiles; }, probeFiles * 2000);
        const double secs = t.nsecsElapsed() / 1e9;
        std::printf("playback_bench: probe %d/%d files in %.2f s = %.1f files/s\n", found, probeFiles, secs,
                    found / secs);
        thread.quit();
        thread.wait();
        if (!ok)
            return 1;
    }
    return 0;
}
