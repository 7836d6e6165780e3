// Visualizer-in-the-window benchmark: the main window (in process, nothing
// playing) with the embedded visualizer shown, then with the pop-out window
// open (its own 960 x 600 visualizer, the embedded one hidden), while
// amplitude and bands arrive at the engine's pace. Reports frames per
// second of the visible visualizer and the process's CPU time per second
// (llvmpipe renders on the CPU), the median of R samples of S seconds.
//
//   vizwindow_bench [--seconds S] [--rounds R]
//
// Run it inside tests/support/runtest --xvfb --dbus.

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSettings>
#include <QTimer>
#include <QToolButton>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "bench/benchclock.h"
#include "app/mainwindow.h"
#include "playback/shaderart.h"

namespace {

using bench::cpuSeconds;
using bench::spin;

// Counts the frames of one visualizer.
class FrameCounter : public QObject
{
public:
    explicit FrameCounter(QObject* watched)
    {
        watched->installEventFilter(this);
    }
    int frames = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++frames;
        return false;
    }
};

double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0.0 : v.at(v.size() / 2);
}

void report(const char* name, ShaderArt* art, double seconds, int rounds)
{
    FrameCounter counter(art);
    spin(1000); // warm-up: the pipeline, the first frames
    QList<double> cpu, fps;
    for (int r = 0; r < rounds; ++r) {
        const int before = counter.frames;
        const double cpuBefore = cpuSeconds();
        QElapsedTimer clock;
        clock.start();
        spin(int(seconds * 1000));
        const double wall = double(clock.nsecsElapsed()) / 1e9;
        cpu.append(100.0 * (cpuSeconds() - cpuBefore) / wall);
        fps.append((counter.frames - before) / wall);
    }
    std::printf("  %-22s %7.1f fps %8.1f %% of one core\n", name, median(fps), median(cpu));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("seconds"), QStringLiteral("seconds per sample"), QStringLiteral("S"),
                      QStringLiteral("3")});
    parser.addOption({QStringLiteral("rounds"), QStringLiteral("samples"), QStringLiteral("R"),
                      QStringLiteral("3")});
    parser.process(app);
    const double seconds = std::max(1.0, parser.value(QStringLiteral("seconds")).toDouble());
    const int rounds = std::max(1, parser.value(QStringLiteral("rounds")).toInt());

    QSettings().clear();
    QSettings().setValue(QStringLiteral("ui/visualizer"), true);
    MainWindow window;
    window.show();
    auto* embedded = window.findChild<ShaderArt*>(QStringLiteral("visualizer"));
    auto* popOutButton = window.findChild<QToolButton*>(QStringLiteral("popOutButton"));
    if (!embedded || !popOutButton) {
        std::printf("main window parts not found\n");
        return 1;
    }

    // 48000 / 4096 analyses per second, as the engine sends them.
    QElapsedTimer feedClock;
    feedClock.start();
    QTimer feed;
    feed.setInterval(85);
    QObject::connect(&feed, &QTimer::timeout, &window, [&window, &feedClock] {
        const double t = feedClock.elapsed() / 1000.0;
        QList<float> bands(64);
        for (int k = 0; k < 64; ++k)
            bands[k] = float(std::clamp(0.5 + 0.5 * std::sin(t * 1.7 + k * 0.21), 0.0, 1.0));
        for (ShaderArt* art : window.findChildren<ShaderArt*>()) {
            art->setAmplitude(float(0.5 + 0.4 * std::sin(t * 2.3)));
            art->setSpectrum(bands);
        }
    });
    feed.start();

    std::printf("main window with the visualizer, median of %d x %.0f s (platform %s):\n", rounds, seconds,
                qPrintable(QGuiApplication::platformName()));
    std::printf("  embedded at %dx%d\n", embedded->width(), embedded->height());
    report("embedded", embedded, seconds, rounds);
    popOutButton->click();
    auto* popOut = window.findChild<ShaderArt*>(QStringLiteral("popOutVisualizer"));
    if (!popOut) {
        std::printf("no pop-out window\n");
        return 1;
    }
    spin(300);
    std::printf("  pop-out at %dx%d\n", popOut->width(), popOut->height());
    report("pop-out", popOut, seconds, rounds);
    return 0;
}
