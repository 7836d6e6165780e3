// Playing CPU benchmark: the real talven-player binary plays a long tone,
// once with the embedded visualizer off and once with it on (the default
// shader), and the process's CPU time (all threads, from /proc) is sampled
// over S seconds of playback after a warm-up. Reported as milliseconds of
// CPU per second of playback, i.e. per cent of one core, the median of R
// samples. Target with the visualizer on under Xvfb's software rendering:
// at most 80 % of one core.
//
//   playcpu_bench [--seconds S] [--rounds R]
//
// Run it inside tests/support/runtest --xvfb --dbus --pulse.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "tests/app/playerrun.h"
#include "tests/support/audiofiles.h"

namespace {

// User and system time of the process and all its threads, in seconds.
double processCpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // The command name may hold blanks: fields are counted after its ')'.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const double ticks = double(sysconf(_SC_CLK_TCK));
    return (fields.at(11).toDouble() + fields.at(12).toDouble()) / ticks;
}

double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0.0 : v.at(v.size() / 2);
}

// Per cent of one core over each of `rounds` windows of `seconds`.
QList<double> sample(qint64 pid, double seconds, int rounds)
{
    QList<double> out;
    for (int r = 0; r < rounds; ++r) {
        const double before = processCpuSeconds(pid);
        QElapsedTimer clock;
        clock.start();
        QTest::qWait(int(seconds * 1000));
        const double after = processCpuSeconds(pid);
        out.append(100.0 * (after - before) / (double(clock.nsecsElapsed()) / 1e9));
    }
    return out;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("seconds"), QStringLiteral("seconds per sample"), QStringLiteral("S"),
                      QStringLiteral("5")});
    parser.addOption({QStringLiteral("rounds"), QStringLiteral("samples per run"), QStringLiteral("R"),
                      QStringLiteral("3")});
    parser.process(app);
    const double seconds = std::max(1.0, parser.value(QStringLiteral("seconds")).toDouble());
    const int rounds = std::max(1, parser.value(QStringLiteral("rounds")).toInt());

    PlayerRun run(QStringLiteral("playcpu"));
    const double length = 10 + seconds * rounds + 30;
    if (!testsupport::makeAudio(run.musicDir() + QStringLiteral("/tone.flac"),
                                {{QStringLiteral("title"), QStringLiteral("Long Tone")},
                                 {QStringLiteral("artist"), QStringLiteral("Bench")}},
                                length)) {
        std::printf("could not make the audio file\n");
        return 1;
    }
    run.setFolders({run.musicDir()});
    run.setEnv(QStringLiteral("TP_SCAN_QUIT"), QStringLiteral("1"));
    if (!run.start() || !run.waitForExit(60000)) {
        std::printf("the first scan did not finish\n%s\n", run.output().constData());
        return 1;
    }
    run.unsetEnv(QStringLiteral("TP_SCAN_QUIT"));
    run.setSetting(QStringLiteral("ui/autoPlay"), true);

    std::printf("talven-player playing, CPU per second of playback (%% of one core), median of %d x %.0f s:\n",
                rounds, seconds);
    for (const bool visualizer : {false, true}) {
        run.setSetting(QStringLiteral("ui/visualizer"), visualizer);
        if (!run.start() || !playerbus::waitForName(30000)) {
            std::printf("the program did not come up\n%s\n", run.output().constData());
            return 1;
        }
        QElapsedTimer wait;
        wait.start();
        while (playerbus::playerctl({QStringLiteral("status")}) != QStringLiteral("Playing")
               && wait.elapsed() < 30000)
            QTest::qWait(100);
        if (wait.elapsed() >= 30000) {
            std::printf("it did not start playing\n");
            return 1;
        }
        QTest::qWait(3000); // warm-up: the window maps, the pipeline is built
        const QList<double> cpu = sample(run.pid(), seconds, rounds);
        const bool still = playerbus::playerctl({QStringLiteral("status")}) == QStringLiteral("Playing");
        std::printf("  embedded visualizer %-3s  %6.1f %%%s\n", visualizer ? "on" : "off", median(cpu),
                    still ? "" : "  (playback stopped during the sample!)");
        std::fflush(stdout);
        playerbus::quit();
        if (!run.waitForExit(30000)) {
            std::printf("the program did not quit\n");
            return 1;
        }
    }
    return 0;
}
