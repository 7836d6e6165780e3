// Visualizer benchmark: renders every shader in a window of the pop-out's
// size (960 x 600) and of about the embedded panel's size (252 x 190) while
// amplitude and bands arrive at the engine's pace (one analysis per 4096
// samples at 48 kHz), and reports frames per second, the time per frame and
// the process CPU time per frame (GPU work included: llvmpipe renders on the
// CPU). Then a visualizer on a hidden page of a stack, as the embedded one is
// while the cover shows, must render no frame at all.
//
//   visualizer_bench [--seconds S] [--shots DIR] [SHADER...]
//
// Runs under an X server (xvfb-run); --shots writes a silent and a loud
// frame of every shader into DIR.

#include "bench/benchclock.h"
#include "playback/shaderart.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QLabel>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <sys/resource.h>

#include <cmath>
#include <cstdio>

namespace {

using bench::cpuSeconds;
using bench::spin;

// A spectrum that moves like music: a few peaks wandering over the bands.
QList<float> bandsAt(double t, float* amplitude)
{
    QList<float> bands(64);
    for (int k = 0; k < 64; ++k) {
        const double peak = 0.5 + 0.5 * std::sin(t * 1.7 + k * 0.21) * std::cos(t * 0.6 - k * 0.05);
        bands[k] = float(std::clamp(peak * (1.0 - k / 96.0), 0.0, 1.0));
    }
    *amplitude = float(0.5 + 0.4 * std::sin(t * 2.3));
    return bands;
}

struct Figures
{
    int frames = 0;
    double wallMs = 0;
    double cpuMs = 0;
};

// Runs a shown visualizer for `ms` and counts its submitted frames.
Figures measure(ShaderArt* art, int ms)
{
    Figures figures;
    QMetaObject::Connection counter
        = QObject::connect(art, &ShaderArt::frameSubmitted, art, [&figures] { ++figures.frames; });
    QElapsedTimer wall;
    const double cpuBefore = cpuSeconds();
    wall.start();
    spin(ms);
    figures.wallMs = double(wall.nsecsElapsed()) / 1e6;
    figures.cpuMs = (cpuSeconds() - cpuBefore) * 1000.0;
    QObject::disconnect(counter);
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption secondsOption(QStringLiteral("seconds"),
                                           QStringLiteral("Measuring time per shader and size."),
                                           QStringLiteral("S"), QStringLiteral("2"));
    const QCommandLineOption shotsOption(QStringLiteral("shots"), QStringLiteral("Write frames into DIR."),
                                         QStringLiteral("DIR"));
    parser.addOption(secondsOption);
    parser.addOption(shotsOption);
    parser.addPositionalArgument(QStringLiteral("shader"), QStringLiteral("Shaders to run (default: all)."));
    parser.process(app);
    const QStringList shaders = parser.positionalArguments().isEmpty() ? ShaderArt::availableShaders()
                                                                        : parser.positionalArguments();
    const int measureMs = int(parser.value(secondsOption).toDouble() * 1000);
    const QString shots = parser.value(shotsOption);
    if (!shots.isEmpty())
        QDir().mkpath(shots);

    std::printf("visualizer_bench on platform %s, %d ms per run\n", qPrintable(QGuiApplication::platformName()),
                measureMs);
    std::printf("%-40s %9s %8s %10s %12s %8s\n", "shader", "size", "fps", "ms/frame", "cpu ms/frame",
                "cpu %");

    struct Size
    {
        const char* name;
        int width;
        int height;
    };
    const Size sizes[] = { { "960x600", 960, 600 }, { "252x190", 252, 190 } };

    QElapsedTimer feedClock;
    feedClock.start();
    for (const Size& size : sizes) {
        for (const QString& name : shaders) {
            QWidget window;
            auto* art = new ShaderArt(&window);
            auto* layout = new QVBoxLayout(&window);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->addWidget(art);
            window.setFixedSize(size.width, size.height);
            art->setShaderByName(name);

            // 48000 / 4096 analyses per second, as the engine sends them.
            QTimer feed;
            feed.setInterval(85);
            QObject::connect(&feed, &QTimer::timeout, art, [art, &feedClock] {
                float amplitude = 0;
                const QList<float> bands = bandsAt(feedClock.elapsed() / 1000.0, &amplitude);
                art->setAmplitude(amplitude);
                art->setSpectrum(bands);
            });
            feed.start();
            window.show();
            measure(art, 300); // warm-up: pipeline, first frames

            const Figures f = measure(art, measureMs);
            const double fps = f.frames * 1000.0 / f.wallMs;
            std::printf("%-40s %9s %8.1f %10.2f %12.2f %8.1f\n", qPrintable(name), size.name, fps,
                        f.frames ? f.wallMs / f.frames : 0.0, f.frames ? f.cpuMs / f.frames : 0.0,
                        100.0 * f.cpuMs / f.wallMs);
            std::fflush(stdout);

            if (!shots.isEmpty() && size.width == 960) {
                feed.stop();
                art->setAmplitude(0);
                art->setSpectrum({});
                spin(500); // let the smoothed values fall to silence
                art->grabFramebuffer().save(shots + QLatin1Char('/') + name + QStringLiteral("-silent.png"));
                float amplitude = 0;
                const QList<float> bands = bandsAt(1.3, &amplitude);
                art->setAmplitude(0.9f);
                art->setSpectrum(bands);
                art->grabFramebuffer().save(shots + QLatin1Char('/') + name + QStringLiteral("-loud.png"));
            }
        }
    }

    // The embedded visualizer while the cover is shown.
    {
        QWidget window;
        auto* stack = new QStackedWidget(&window);
        auto* art = new ShaderArt;
        stack->addWidget(art);
        stack->addWidget(new QLabel(QStringLiteral("cover")));
        (new QVBoxLayout(&window))->addWidget(stack);
        window.setFixedSize(252, 190);
        window.show();
        measure(art, 300);
        stack->setCurrentIndex(1);
        spin(100);
        const Figures f = measure(art, measureMs);
        std::printf("hidden visualizer: %d frames in %.0f ms (target 0), cpu %.1f %%\n", f.frames, f.wallMs,
                    100.0 * f.cpuMs / f.wallMs);
    }
    return 0;
}
