// Player benchmark.
//  1. Queue intake: filterIncoming and playQueue over a large list of local
//     tracks with five ignore patterns and prefer-higher-quality (mode 2).
//  2. GUI-thread load while a local file plays: events delivered to objects
//     of the GUI thread per second, with audio capture off and on.
//
//   player_bench [--tracks N] [--rounds R] [--seconds S]
//
// Run it with an audio server for part 2 (tests/support/runtest --pulse).

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QHash>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

#include "core/track.h"
#include "playback/playercontroller.h"
#include "sources/mediasources.h"
#include "sources/streamresolver.h"
#include "tests/support/audiofiles.h"
#include "tests/support/testsupport.h"

namespace {

// Both measurements share one MediaSources whose resolver ignores requests. The intake part builds
// a repeatable library, feeds the same list to one configured PlayerController in every round and
// reduces the timings to a median and a worst value. That controller is then replaced, so the
// event part starts without the earlier queue, patterns and quality mode. There an EventCounter
// installed on the application tallies events while waitFor pumps the event loop, once per capture
// setting. Playback must be under way before counting starts, otherwise the program ends with
// status 1.
class NoResolver : public StreamResolver
{
public:
    using StreamResolver::StreamResolver;
    void resolve(const QUrl&) override {}
};

// Counts the events delivered to objects living on the GUI thread.
class EventCounter : public QObject
{
public:
    // The counter lives on the thread that created it, so comparing thread() picks out receivers
    // on the GUI thread. Returning false lets each event continue to its receiver; true would
    // swallow it and stall playback.
    bool eventFilter(QObject* receiver, QEvent* event) override
    {
        if (counting && receiver->thread() == thread()) {
            ++total;
            ++byType[event->type()];
        }
        return false;
    }
    // Opened only around the measured window, so events from start-up and settling stay out of the
    // totals.
    bool counting = false;
    qint64 total = 0;
    QHash<int, qint64> byType;
};

// The fixed seed makes equal n give the same list from run to run. Adding, removing or reordering
// rnd calls changes the tracks that follow, and so the timings.
QList<Track> makeLibrary(int n)
{
    static const char* words[] = {"night", "river", "glass", "echo", "stone", "light", "ember", "wave",
                                  "north", "velvet", "paper", "signal", "drift", "hollow", "cinder", "atlas"};
    QList<Track> tracks;
    tracks.reserve(n);
    quint32 seed = 12345;
    // A linear congruential generator that relies on unsigned wraparound modulo 2^32. The low
    // eight bits are shifted out because they repeat with short periods. The result lies in 0 to m
    // - 1, and m must be positive.
    auto rnd = [&seed](int m) {
        seed = seed * 1664525u + 1013904223u;
        return int((seed >> 8) % quint32(m));
    };
    for (int i = 0; i < n; ++i) {
        Track t;
        // About one track in eight is a second copy (other format or bitrate)
        // of the one before it.
        const bool copy = i > 0 && rnd(8) == 0;
        if (copy) {
            // last() needs a non-empty list, which the i > 0 test guarantees. The predecessor may
            // itself be a copy, so three or more versions can follow each other.
            t = tracks.last();
            // Gives 128, 192, 256 or 320, and may equal the bitrate of the track it copies.
            t.bitrate = 128 + rnd(4) * 64;
            t.url = QUrl::fromLocalFile(QStringLiteral("/music/copies/%1.%2").arg(i).arg(rnd(2) ? "flac" : "mp3"));
        } else {
            t.artist = QStringLiteral("%1 %2").arg(QLatin1String(words[rnd(16)]), QLatin1String(words[rnd(16)]));
            // The two-argument call fills %1 and %2 in one pass, leaving %3 for the index, which
            // keeps ordinary titles distinct.
            t.title = QStringLiteral("%1 of %2 %3").arg(QLatin1String(words[rnd(16)]), QLatin1String(words[rnd(16)])).arg(i);
            // Cases 0 to 3 come up about once in twenty each and produce the kinds of title that
            // the patterns in main name. Roughly 16 of 20 titles stay as built.
            switch (rnd(20)) {
            case 0: t.title = QStringLiteral("Intro"); break;
            case 1: t.title += QStringLiteral(" (Live)"); break;
            case 2: t.title += QStringLiteral(" - Remix"); break;
            case 3: t.title = QStringLiteral("Interlude %1").arg(i); break;
            default: break;
            }
            // Twelve consecutive positions share a number: i = 11 gives Album 0 and i = 12 gives
            // Album 1.
            t.album = QStringLiteral("Album %1").arg(i / 12);
            t.bitrate = 128 + rnd(4) * 64;
            // The index in the file name keeps every URL distinct. No file is created at these
            // paths.
            t.url = QUrl::fromLocalFile(QStringLiteral("/music/%1/%2/%3.%4")
                                            .arg(t.artist, t.album)
                                            .arg(i)
                                            .arg(rnd(3) ? "mp3" : "flac"));
        }
        tracks.append(t);
    }
    return tracks;
}

// CPU time of this thread: on a machine shared with other work the wall time
// also counts the time this thread waited for a core.
double threadCpuMs()
{
    timespec ts{};
    // Counts this thread alone, so work handed to other threads shows up in the wall time but not
    // here.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Timing
{
    double median = 0;
    double worst = 0;
};

// Takes the list by value, so sorting leaves the caller's order alone. It needs at least one
// sample. The median is the element at size / 2: index 7 of 15, or the upper middle one, index 2,
// of 4.
Timing summarize(QList<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return {ms.at(ms.size() / 2), ms.last()};
}

// Runs the event loop until done() holds or the time is up. The final done() call also catches a
// condition met during the last pass. A predicate that stays false turns this into a timed wait
// that still delivers events.
bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
    QCoreApplication::setApplicationName(QStringLiteral("Talven Player bench"));
    registerTrackMetaTypes();

    QCommandLineParser parser;
    parser.addOption({QStringLiteral("tracks"), QStringLiteral("Local tracks in the list."), QStringLiteral("n"),
                      QStringLiteral("50000")});
    parser.addOption({QStringLiteral("rounds"), QStringLiteral("Timed rounds."), QStringLiteral("r"), QStringLiteral("15")});
    parser.addOption({QStringLiteral("seconds"), QStringLiteral("Seconds counted per capture setting."),
                      QStringLiteral("s"), QStringLiteral("5")});
    parser.addHelpOption();
    parser.process(app);
    const int n = parser.value(QStringLiteral("tracks")).toInt();
    // toInt gives 0 for text that is not a number; the lower bound of 1 then still leaves
    // summarize a sample.
    const int rounds = std::max(1, parser.value(QStringLiteral("rounds")).toInt());
    const int seconds = std::max(1, parser.value(QStringLiteral("seconds")).toInt());

    NoResolver resolver;
    MediaSources sources(&resolver, nullptr);
    auto player = std::make_unique<PlayerController>(&sources, nullptr);
    player->setIgnorePatterns({QStringLiteral("^intro$"), QStringLiteral("\\(live\\)"), QStringLiteral("remix"),
                               QStringLiteral("^interlude\\b"), QStringLiteral("skit|demo")});
    player->setPreferHq(2);

    // ---- 1. intake
    const QList<Track> library = makeLibrary(n);
    QList<double> filterMs, playQueueMs, filterCpuMs, playQueueCpuMs;
    qsizetype kept = 0;
    for (int r = 0; r < rounds; ++r) {
        // Set anew each round, because filterIncoming receives its address and may change it.
        int start = n / 2;
        QElapsedTimer t;
        double cpu = threadCpuMs();
        t.start();
        const QList<Track> out = player->filterIncoming(library, &start);
        filterMs << t.nsecsElapsed() / 1e6;
        filterCpuMs << threadCpuMs() - cpu;
        kept = out.size();

        cpu = threadCpuMs();
        t.restart();
        // The controller is kept between rounds, so later rounds replace a queue that an earlier
        // one has already set.
        player->playQueue(library, n / 2);
        playQueueMs << t.nsecsElapsed() / 1e6;
        playQueueCpuMs << threadCpuMs() - cpu;
    }
    // Optional breakdown that times filterIncoming with only the patterns, then only the quality
    // preference. Each variant gets a new controller, so no setting carries over.
    if (qEnvironmentVariableIsSet("TP_BENCH_SPLIT")) {
        for (int variant = 0; variant < 2; ++variant) {
            PlayerController probe(&sources, nullptr);
            if (variant == 0)
                probe.setIgnorePatterns({QStringLiteral("^intro$"), QStringLiteral("\\(live\\)"), QStringLiteral("remix"),
                                         QStringLiteral("^interlude\\b"), QStringLiteral("skit|demo")});
            else
                probe.setPreferHq(2);
            QList<double> ms;
            for (int r = 0; r < rounds; ++r) {
                QElapsedTimer t;
                t.start();
                probe.filterIncoming(library, nullptr);
                ms << t.nsecsElapsed() / 1e6;
            }
            std::printf("  %s only: median %.1f ms\n", variant == 0 ? "patterns" : "prefer-hq", summarize(ms).median);
        }
    }
    const Timing f = summarize(filterMs);
    const Timing p = summarize(playQueueMs);
    std::printf("intake: %d local tracks, 5 ignore patterns, prefer-higher-quality 2 -> %lld kept\n", n,
                static_cast<long long>(kept));
    std::printf("  filterIncoming  median %.1f ms  worst %.1f ms  cpu median %.1f ms  (%d rounds)\n", f.median,
                f.worst, summarize(filterCpuMs).median, rounds);
    std::printf("  playQueue       median %.1f ms  worst %.1f ms  cpu median %.1f ms  (target <= 100 ms)\n", p.median,
                p.worst, summarize(playQueueCpuMs).median);
    std::fflush(stdout);

    // ---- 2. GUI-thread events while playing
    player.reset();
    // The reset above destroys the old controller first; assignment alone would build the new one
    // while the old still existed.
    player = std::make_unique<PlayerController>(&sources, nullptr);
    const QString file = testsupport::testTmp() + QStringLiteral("/bench-tone.flac");
    QString error;
    // The tone must outlast both windows and their half-second settling waits. With 5 seconds it
    // lasts 16: 10 counted, 1 settling and 5 spare.
    if (!testsupport::makeAudio(file, {}, double(2 * seconds + 6), &error)) {
        std::printf("events: could not make the audio file: %s\n", qPrintable(error));
        return 1;
    }
    Track track;
    track.url = QUrl::fromLocalFile(file);
    track.title = QStringLiteral("tone");

    qint64 spectra = 0, positions = 0;
    QObject::connect(player.get(), &PlayerController::spectrumChanged, player.get(), [&spectra] { ++spectra; });
    QObject::connect(player.get(), &PlayerController::positionChanged, player.get(), [&positions] { ++positions; });

    EventCounter counter;
    app.installEventFilter(&counter);
    player->playQueue({track}, 0);
    // Requires an advancing position as well as the playing state, so counting does not begin
    // before playback has moved.
    if (!waitFor([&] { return player->playbackState() == QMediaPlayer::PlayingState && player->position() > 0; },
                 15000)) {
        std::printf("events: playback did not start\n");
        return 1;
    }

    for (bool capture : {false, true}) {
        player->setVisualizerActive(capture);
        waitFor([] { return false; }, 500); // let the tap settle
        // Cleared after settling, so each capture setting starts from zero.
        counter.total = 0;
        counter.byType.clear();
        spectra = positions = 0;
        counter.counting = true;
        QElapsedTimer t;
        t.start();
        waitFor([] { return false; }, seconds * 1000);
        counter.counting = false;
        // Rates use the measured time because waitFor can overrun its limit: 510 events in 5.1 s
        // are 100/s.
        const double s = t.elapsed() / 1000.0;
        std::printf("events on the GUI thread, capture %s: %.0f/s (queued calls %.0f/s, timers %.0f/s); "
                    "spectrum %.1f/s, position %.1f/s\n",
                    capture ? "on " : "off", counter.total / s, counter.byType.value(QEvent::MetaCall) / s,
                    counter.byType.value(QEvent::Timer) / s, spectra / s, positions / s);
    }
    app.removeEventFilter(&counter);
    // Destroyed while the counters captured by its signal handlers still exist.
    player.reset();
    return 0;
}
