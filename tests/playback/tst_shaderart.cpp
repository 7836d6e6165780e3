#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QRegularExpression>
#include <QSet>
#include <QStackedWidget>
#include <QTest>
#include <QVBoxLayout>

#include <rhi/qrhi.h>

#include "playback/shaderart.h"

#include <array>
#include <cmath>
#include <memory>

namespace {

// Counts what the widget does, and hands every call on unchanged.
class CountingArt : public ShaderArt
{
public:
    using ShaderArt::ShaderArt;

    int renders = 0;
    int initializes = 0;
    int releases = 0;
    // Taken in initialize(), so it names the QRhi that the current resources were made with.
    QRhi* lastSeenRhi = nullptr;
    // Negative: the widget's own clock runs.
    qint64 pinnedClockMs = -1;

protected:
    qint64 clockMs() const override
    {
        // Zero is a valid pinned time; only negative values fall through to the real clock.
        return pinnedClockMs >= 0 ? pinnedClockMs : ShaderArt::clockMs();
    }
    void initialize(QRhiCommandBuffer* commandBuffer) override
    {
        ++initializes;
        lastSeenRhi = rhi();
        ShaderArt::initialize(commandBuffer);
    }
    void render(QRhiCommandBuffer* commandBuffer) override
    {
        ++renders;
        ShaderArt::render(commandBuffer);
    }
    void releaseResources() override
    {
        ++releases;
        ShaderArt::releaseResources();
    }
};

// Pipelines built so far, counted from the widget's debug message.
int pipelinesBuilt = 0;
// What qInstallMessageHandler() returned in initTestCase().
QtMessageHandler previousHandler = nullptr;

void countingHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // The whole text has to match. If the widget's wording changes, the count stands still and the
    // tests that expect one more pipeline fail.
    if (message == QLatin1String("[Loader] Graphics pipeline successfully created!"))
        ++pipelinesBuilt;
    // QTest's handler sits behind this one, and ignoreMessage() and failOnWarning() take effect
    // there, so counted messages must be passed on too.
    previousHandler(type, context, message);
}

QByteArray probeShader()
{
    QFile file(QStringLiteral(":/probe/probe.frag.qsb"));
    // A missing resource gives an empty array, which initTestCase() reports before other tests use
    // it.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// What the probe shader wrote into a frame.
struct Probe
{
    bool upright = false; // band half on top, as the picture should stand
    // decode() never yields a negative number, so -1 marks a value that was not read.
    double amplitude = -1;
    double time = -1;
    QSizeF resolution;
    std::array<double, 64> bands {};
};

double decode(QRgb pixel)
{
    // Red holds the coarse part and green the fraction of one red step. For 0.625, red is 159 and
    // green 96: (159 + 96 / 255) / 255 = 0.625006. One green step is about 0.000015, far below the
    // 0.001 that the tests allow.
    return (qRed(pixel) + qGreen(pixel) / 255.0) / 255.0;
}

Probe readProbe(const QImage& frame)
{
    Probe probe;
    if (frame.isNull())
        return probe;
    // Rows in the middle of each half, away from the border between the band half and the value
    // half.
    const int top = frame.height() / 4;
    const int bottom = frame.height() * 3 / 4;
    // Blue is 255 in the band half and 0 in the other. Needing both rejects a flipped picture as
    // well as a plain black one.
    probe.upright = qBlue(frame.pixel(frame.width() / 2, top)) == 255
        && qBlue(frame.pixel(frame.width() / 2, bottom)) == 0;
    // The lower half has four equal fields; x at 1/8, 3/8, 5/8 and 7/8 of the width hits their
    // centres.
    probe.amplitude = decode(frame.pixel(frame.width() / 8, bottom));
    // Time is stored divided by 64, so one green step is about 1 ms. The resolution is stored
    // divided by 4096, where a step is about 0.06 pixels.
    probe.time = decode(frame.pixel(frame.width() * 3 / 8, bottom)) * 64.0;
    probe.resolution = QSizeF(decode(frame.pixel(frame.width() * 5 / 8, bottom)) * 4096.0,
                              decode(frame.pixel(frame.width() * 7 / 8, bottom)) * 4096.0);
    // Samples the centre of each of 64 columns. At a width of 128, band 0 is read at x = 1 and
    // band 63 at x = 127.
    for (int k = 0; k < 64; ++k)
        probe.bands[k] = decode(frame.pixel(int((k + 0.5) * frame.width() / 64), top));
    return probe;
}

struct Stats
{
    double meanLuma = 0;
    double lumaDeviation = 0;
    int colours = 0;
};

Stats stats(const QImage& frame)
{
    Stats s;
    QSet<QRgb> colours;
    double sum = 0, squares = 0;
    // The sums are divided by this count, so the frame must have at least one pixel.
    const int n = frame.width() * frame.height();
    for (int y = 0; y < frame.height(); ++y) {
        for (int x = 0; x < frame.width(); ++x) {
            const QRgb pixel = frame.pixel(x, y);
            const double luma = 0.299 * qRed(pixel) + 0.587 * qGreen(pixel) + 0.114 * qBlue(pixel);
            sum += luma;
            squares += luma * luma;
            // Drops alpha, so pixels that differ only in opacity count as one colour.
            colours.insert(pixel & 0xffffff);
        }
    }
    s.meanLuma = sum / n;
    // Variance as the mean of squares minus the square of the mean. For a flat picture rounding
    // can push it slightly below zero, and the square root would then be NaN.
    s.lumaDeviation = std::sqrt(std::max(0.0, squares / n - s.meanLuma * s.meanLuma));
    s.colours = int(colours.size());
    return s;
}

QList<float> loudSpectrum()
{
    QList<float> bands;
    // Values climb from 0.55 to 1.0 in steps of 0.075 and repeat after seven bands, so the
    // spectrum is loud but not flat.
    for (int k = 0; k < 64; ++k)
        bands.append(0.55f + 0.45f * float(k % 7) / 6.0f);
    return bands;
}

// A probe in a window of its own. A grab renders exactly one frame and runs
// no events, so the frame loop does not move between grabs: the test steps
// the smoothing frame by frame.
class ProbeWindow
{
public:
    ProbeWindow()
    {
        auto* layout = new QVBoxLayout(&window);
        // Without margins the widget fills the window, which gives 128 pixels of width and thus
        // two per band.
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(art);
        window.resize(128, 32);
        art->setFragmentShader(probeShader());
        window.show();
    }

    bool ready()
    {
        // The frames drawn while waiting leave the smoothed values at 0, because no sound has been
        // set yet; tests then step from a known state.
        return QTest::qWaitFor([this] { return art->renders >= 1; });
    }

    // One frame; frames counts the renders it took (1 when stepping works).
    Probe step(int* frames)
    {
        // Read before the grab, since the grab itself renders.
        const int before = art->renders;
        const Probe probe = readProbe(art->grabFramebuffer());
        *frames = art->renders - before;
        return probe;
    }

    QWidget window;
    // Declared after window because members are initialised in order and this one takes the window
    // as its parent. The window deletes it.
    CountingArt* art = new CountingArt(&window);
};

} // namespace

class TestShaderArt : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void availableShaders();
    void eachShaderDrawsAndReactsToSound_data();
    void eachShaderDrawsAndReactsToSound();
    void uniformsReachTheShader();
    void resizingKeepsDrawing();
    void smoothingPerFrame_data();
    void smoothingPerFrame();
    void spectrumLengths_data();
    void spectrumLengths();
    void rejectedShadersKeepTheCurrentOne_data();
    void rejectedShadersKeepTheCurrentOne();
    void unknownFirstShaderFallsBackToDefault();
    void refusedPipelineDrawsBlackWithoutFrameLoop();
    void hiddenWidgetRendersNothing();
    void framesKeepToTheRateAlsoAfterAHiddenStretch();
    void reparentingMakesResourcesAnew();
};

void TestShaderArt::initTestCase()
{
    // Has to come before the first widget, or that widget's pipeline would go uncounted.
    previousHandler = qInstallMessageHandler(countingHandler);
    QVERIFY2(!probeShader().isEmpty(), "the probe shader is missing from the test's resources");

    // The widget needs a real QRhi; report which one runs the tests.
    CountingArt art;
    art.resize(64, 64);
    art.show();
    QTRY_VERIFY(art.renders > 0);
    QVERIFY(art.lastSeenRhi);
    qInfo("rendering with %s on %s", art.lastSeenRhi->backendName(),
          art.lastSeenRhi->driverInfo().deviceName.constData());
}

void TestShaderArt::init()
{
    // Lasts for one test function, so it is set again before each. A loader warning then fails the
    // test unless it was announced with ignoreMessage().
    QTest::failOnWarning(QRegularExpression(QStringLiteral("^\\[Loader\\]")));
}

void TestShaderArt::availableShaders()
{
    // Compared in order, so a new shader must be inserted at its sorted place. Names lack the
    // .frag.qsb ending but keep inner dots, as in super_star.llm.
    const QStringList expected {
        QStringLiteral("3_armed_boxer_vs_the_flying_guillotine"),
        QStringLiteral("backrooms_gone_sexual.llm"),
        QStringLiteral("bad_topology.llm"),
        QStringLiteral("gooey_ball_bois"),
        QStringLiteral("plasma"),
        QStringLiteral("spectrum_bars"),
        QStringLiteral("spiral"),
        QStringLiteral("super_star.llm"),
    };
    QCOMPARE(ShaderArt::availableShaders(), expected);
    // The vertex shader sits beside them but is no choice.
    QVERIFY(QFile::exists(QStringLiteral(":/shaders/fullscreen.vert.qsb")));
}

void TestShaderArt::eachShaderDrawsAndReactsToSound_data()
{
    QTest::addColumn<QString>("name");
    // One row per shader found, so a newly added one is tested without a change here.
    for (const QString& name : ShaderArt::availableShaders())
        QTest::newRow(qPrintable(name)) << name;
}

void TestShaderArt::eachShaderDrawsAndReactsToSound()
{
    QFETCH(QString, name);
    QWidget window;
    auto* art = new CountingArt(&window);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(art);
    window.resize(320, 200);
    const int built = pipelinesBuilt;
    // Chosen before the window is shown, so the first pipeline is already this shader's and the
    // count rises by exactly one; building the default first would make it two.
    art->setShaderByName(name);
    window.show();
    QTRY_VERIFY(art->renders >= 2);
    QCOMPARE(pipelinesBuilt, built + 1);

    // Grabbed before any sound is set. A rise is taken over in the very next frame, so a single
    // grab after the setters is enough for the loud picture.
    const QImage silent = art->grabFramebuffer();
    QCOMPARE(silent.size(), QSize(320, 200));
    art->setAmplitude(0.9f);
    art->setSpectrum(loudSpectrum());
    const QImage loud = art->grabFramebuffer();

    const Stats quiet = stats(silent);
    const Stats noisy = stats(loud);
    qInfo("%s: silent mean %.1f dev %.1f colours %d; loud mean %.1f dev %.1f colours %d", qPrintable(name),
          quiet.meanLuma, quiet.lumaDeviation, quiet.colours, noisy.meanLuma, noisy.lumaDeviation,
          noisy.colours);
    // A picture in both states, not a flat fill.
    QVERIFY(quiet.colours >= 16);
    // Colours alone could come from faint noise; the deviation also asks for visible contrast, on
    // a luma scale of 0 to 255.
    QVERIFY(quiet.lumaDeviation >= 2.0);
    QVERIFY(noisy.colours >= 16);
    QVERIFY(noisy.lumaDeviation >= 2.0);
    // Sound lights every look up clearly; the frames are milliseconds
    // apart, so the animation alone moves the mean far less.
    QVERIFY2(noisy.meanLuma >= quiet.meanLuma + 10.0,
             qPrintable(QStringLiteral("mean luma %1 -> %2").arg(quiet.meanLuma).arg(noisy.meanLuma)));
}

void TestShaderArt::uniformsReachTheShader()
{
    // Started before the widget exists, so it can never be behind the widget's own clock.
    QElapsedTimer sinceBefore;
    sinceBefore.start();
    ProbeWindow probe;
    QVERIFY(probe.ready());
    probe.art->setAmplitude(0.625f);
    // Each band gets its own value, so a swapped or shifted band is noticed: band 37 is component
    // 1 of element 9 and must read 0.578125.
    QList<float> bands;
    for (int k = 0; k < 64; ++k)
        bands.append(float(k) / 64.0f);
    probe.art->setSpectrum(bands);

    int frames = 0;
    const Probe first = probe.step(&frames);
    QCOMPARE(frames, 1);
    QVERIFY(first.upright);
    QVERIFY(std::abs(first.amplitude - 0.625) < 1e-3);
    // Band 4g + c travels in component c of element g.
    for (int k = 0; k < 64; ++k)
        QVERIFY2(std::abs(first.bands[k] - k / 64.0) < 1e-3, qPrintable(QString::number(k)));

    // Seconds since the widget was made, advancing.
    QTRY_VERIFY(sinceBefore.elapsed() > first.time * 1000 + 30);
    const Probe second = probe.step(&frames);
    QVERIFY(first.time >= 0);
    QVERIFY(second.time > first.time);
    // The watch started earlier, so it bounds the shader's time from above. The 2 ms cover the
    // step of the time field and the whole milliseconds of elapsed().
    QVERIFY(second.time * 1000 <= sinceBefore.elapsed() + 2);
}

void TestShaderArt::resizingKeepsDrawing()
{
    ProbeWindow probe;
    QVERIFY(probe.ready());
    // A steady value is not changed by smoothing, so 0.25 must still be read after the many frames
    // that the waits below let through.
    probe.art->setAmplitude(0.25f);
    int frames = 0;
    Probe before = probe.step(&frames);
    QVERIFY(std::abs(before.resolution.width() - 128) < 0.5);
    QVERIFY(std::abs(before.resolution.height() - 32) < 0.5);

    // A new render target, the same pipeline, the resolution following.
    const int built = pipelinesBuilt;
    probe.window.resize(300, 90);
    const int rendered = probe.art->renders;
    QTRY_VERIFY(probe.art->renders >= rendered + 3 && probe.art->size() == QSize(300, 90));
    // The widget's size can change before its render target does, so this waits for the grabbed
    // picture itself to have the new size.
    QTRY_VERIFY(probe.art->grabFramebuffer().size() == QSize(300, 90));
    const Probe after = probe.step(&frames);
    QVERIFY(after.upright);
    QVERIFY(std::abs(after.amplitude - 0.25) < 1e-3);
    QVERIFY(std::abs(after.resolution.width() - 300) < 0.5);
    QVERIFY(std::abs(after.resolution.height() - 90) < 0.5);
    // Rebuilding the pipeline on a resize would still look right, so only the count can reveal it.
    QCOMPARE(pipelinesBuilt, built);
}

void TestShaderArt::smoothingPerFrame_data()
{
    QTest::addColumn<QList<float>>("targets");
    QTest::addColumn<QList<double>>("expected");
    QTest::newRow("a rise shows in the very next frame") << QList<float> { 0.8f } << QList<double> { 0.8 };
    // Each frame takes 22 percent of the way to the target: 1 to 0.78, then 0.78 * 0.78 = 0.6084,
    // and so on.
    QTest::newRow("a drop to 0 keeps 78 percent per frame")
        << QList<float> { 1, 0, 0, 0, 0 } << QList<double> { 1, 0.78, 0.6084, 0.474552, 0.37015056 };
    // 0.9 - 0.4 * 0.22 = 0.812, then 0.812 - 0.312 * 0.22 = 0.74336.
    QTest::newRow("a partial drop closes 22 percent of the gap per frame")
        << QList<float> { 0.9f, 0.5f, 0.5f } << QList<double> { 0.9, 0.812, 0.74336 };
    QTest::newRow("a rise during a fall is taken at once")
        << QList<float> { 1, 0, 0, 0.7f } << QList<double> { 1, 0.78, 0.6084, 0.7 };
    // The new target 0.7 is still below 0.78, so the fall goes on: 0.78 - 0.08 * 0.22 = 0.7624. In
    // the row above, 0.7 is higher than 0.6084 and is therefore a rise.
    QTest::newRow("a lower target during a fall is approached, not jumped to")
        << QList<float> { 1, 0, 0.7f } << QList<double> { 1, 0.78, 0.7624 };
    QTest::newRow("a steady value stays") << QList<float> { 0.4f, 0.4f, 0.4f } << QList<double> { 0.4, 0.4, 0.4 };
}

void TestShaderArt::smoothingPerFrame()
{
    QFETCH(QList<float>, targets);
    QFETCH(QList<double>, expected);
    ProbeWindow window;
    QVERIFY(window.ready());
    for (qsizetype frame = 0; frame < targets.size(); ++frame) {
        window.art->setAmplitude(targets[frame]);
        // Amplitude and bands get the same target, so one expected value checks both smoothing
        // paths.
        window.art->setSpectrum(QList<float>(64, targets[frame]));
        int frames = 0;
        const Probe probe = window.step(&frames);
        // A second render in the same step would smooth twice and make the expected numbers
        // meaningless.
        QCOMPARE(frames, 1);
        QVERIFY(probe.upright);
        const QByteArray where = "frame " + QByteArray::number(frame) + " value "
            + QByteArray::number(probe.amplitude) + " expected " + QByteArray::number(expected[frame]);
        QVERIFY2(std::abs(probe.amplitude - expected[frame]) < 1e-3, where.constData());
        for (int k = 0; k < 64; ++k)
            QVERIFY2(std::abs(probe.bands[k] - expected[frame]) < 1e-3, where.constData());
    }
}

void TestShaderArt::spectrumLengths_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("10 values: bands 10 to 63 stay 0") << 10;
    QTest::newRow("64 values") << 64;
    QTest::newRow("100 values: only the first 64 are used") << 100;
    QTest::newRow("empty list: all 0") << 0;
}

void TestShaderArt::spectrumLengths()
{
    QFETCH(int, count);
    QList<float> values;
    // Starts at 1/128 and not at 0, so a band that was reached can be told from one that was not.
    for (int k = 0; k < count; ++k)
        values.append(float(k + 1) / 128.0f);
    // The smoothing rule in one step: a rise is taken whole, a fall by 22 percent. From 1.0 with
    // 10 values, band 3 goes to 0.786875 and band 20, whose target is 0, to 0.78.
    const auto expectedFrom = [&](double previous, int k) {
        const double target = k < count ? (k + 1) / 128.0 : 0.0;
        return target >= previous ? target : previous + (target - previous) * 0.22;
    };

    ProbeWindow window;
    QVERIFY(window.ready());
    int frames = 0;
    window.art->setSpectrum(values);
    Probe probe = window.step(&frames);
    QCOMPARE(frames, 1);
    for (int k = 0; k < 64; ++k)
        QVERIFY2(std::abs(probe.bands[k] - expectedFrom(0.0, k)) < 1e-3, qPrintable(QString::number(k)));

    // After a full list of ones, the same list again sets every band it
    // does not reach to 0, which the next frame shows as the start of a fall.
    window.art->setSpectrum(QList<float>(64, 1.0f));
    // This frame must be drawn: smoothing moves only with frames, so without it the bands would
    // never have stood at 1 and no fall could start there.
    window.step(&frames);
    window.art->setSpectrum(values);
    probe = window.step(&frames);
    QCOMPARE(frames, 1);
    for (int k = 0; k < 64; ++k)
        QVERIFY2(std::abs(probe.bands[k] - expectedFrom(1.0, k)) < 1e-3, qPrintable(QString::number(k)));
}

void TestShaderArt::rejectedShadersKeepTheCurrentOne_data()
{
    // Rows by name use name and missing, rows by bytes use bytes. A filled missing column
    // announces the extra warning about the resource that could not be loaded.
    QTest::addColumn<bool>("byName");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("missing");
    QTest::newRow("unknown name") << true << QStringLiteral("no_such_shader") << QByteArray()
                                  << QStringLiteral(":/shaders/no_such_shader.frag.qsb");
    QTest::newRow("empty name") << true << QString() << QByteArray() << QStringLiteral(":/shaders/.frag.qsb");
    QTest::newRow("bytes that are no shader pack")
        << false << QString() << QByteArray("void main() { }") << QString();
    // Starts like a real pack but ends too early, so a check of the beginning alone would let it
    // through.
    QTest::newRow("a shader pack cut in half") << false << QString() << probeShader().left(probeShader().size() / 2)
                                               << QString();
    QTest::newRow("no bytes") << false << QString() << QByteArray() << QString();
}

void TestShaderArt::rejectedShadersKeepTheCurrentOne()
{
    QFETCH(bool, byName);
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, missing);

    ProbeWindow window;
    QVERIFY(window.ready());
    window.art->setAmplitude(0.5f);
    int frames = 0;
    // Makes sure the probe is in place and its pipeline built before the count is taken.
    QVERIFY(window.step(&frames).upright);
    const int built = pipelinesBuilt;

    if (!missing.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("ShaderArt: failed to load ") + missing));
    // Messages must be announced before the call that causes them, and QTest fails the test if an
    // announced one does not come. A bad name causes two warnings, bad bytes only this one.
    QTest::ignoreMessage(QtWarningMsg, "ShaderArt::setFragmentShader: ignoring invalid shader");
    if (byName)
        window.art->setShaderByName(name);
    else
        window.art->setFragmentShader(bytes);

    // Still the probe, and no pipeline was rebuilt for nothing.
    const Probe probe = window.step(&frames);
    QVERIFY(probe.upright);
    QVERIFY(std::abs(probe.amplitude - 0.5) < 1e-3);
    QCOMPARE(pipelinesBuilt, built);
}

void TestShaderArt::unknownFirstShaderFallsBackToDefault()
{
    // A name without a resource, chosen before the first frame, leaves the
    // default in charge; the default is the plasma, the same picture as
    // choosing it by name.
    QTest::ignoreMessage(QtWarningMsg, "ShaderArt: failed to load :/shaders/gone.frag.qsb");
    QTest::ignoreMessage(QtWarningMsg, "ShaderArt::setFragmentShader: ignoring invalid shader");
    // The three draw the same moment of the animation, however far apart
    // the grabs run on a loaded machine.
    constexpr qint64 moment = 1750;
    CountingArt fallback;
    fallback.pinnedClockMs = moment;
    fallback.resize(160, 100);
    fallback.setShaderByName(QStringLiteral("gone"));
    CountingArt plasma;
    plasma.pinnedClockMs = moment;
    plasma.resize(160, 100);
    plasma.setShaderByName(QStringLiteral("plasma"));
    CountingArt bars;
    bars.pinnedClockMs = moment;
    bars.resize(160, 100);
    bars.setShaderByName(QStringLiteral("spectrum_bars"));

    // The widgets are never shown; each grab renders its frame offscreen and builds that widget's
    // pipeline, hence three more.
    const int built = pipelinesBuilt;
    const QImage a = fallback.grabFramebuffer();
    const QImage b = plasma.grabFramebuffer();
    const QImage c = bars.grabFramebuffer();
    QCOMPARE(pipelinesBuilt, built + 3);
    QVERIFY(stats(a).colours >= 16);

    // At one moment the plasma frames match, another shader's does not.
    const auto difference = [](const QImage& x, const QImage& y) {
        // Mean absolute difference in grey levels per pixel, from 0 to 255. Both images must have
        // the same size.
        double sum = 0;
        for (int row = 0; row < x.height(); ++row)
            for (int col = 0; col < x.width(); ++col)
                sum += std::abs(qGray(x.pixel(col, row)) - qGray(y.pixel(col, row)));
        return sum / (x.width() * x.height());
    };
    QVERIFY2(difference(a, b) < 3.0, qPrintable(QString::number(difference(a, b))));
    // The counterpart to the check above: it shows that the measure can tell two shaders apart, so
    // a small difference between a and b means something.
    QVERIFY(difference(a, c) > 10.0);
}

void TestShaderArt::refusedPipelineDrawsBlackWithoutFrameLoop()
{
    // A valid pack without a variant for the backend in use passes the check
    // but makes no pipeline: the picture is black and no frames are asked for.
    QFile file(QStringLiteral(":/probe/no_opengl.frag.qsb"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray foreign = file.readAll();

    QWidget window;
    auto* art = new CountingArt(&window);
    auto* metronome = new CountingArt(&window);
    // The minimum sizes keep the layout from squeezing either widget to nothing.
    art->setMinimumSize(100, 80);
    metronome->setMinimumSize(100, 80);
    auto* layout = new QHBoxLayout(&window);
    layout->addWidget(art);
    layout->addWidget(metronome);
    art->setFragmentShader(foreign);
    // Covers one warning only. If the widget tried the refused shader again, the second warning
    // would fail the test through the pattern set in init().
    QTest::ignoreMessage(QtWarningMsg, "[Loader] Failed to create new graphics pipeline!");
    window.show();
    QTRY_VERIFY(art->renders >= 1);
    QTRY_VERIFY(metronome->renders >= 5);

    // The other widget's frames serve as the clock: while it draws 30 more, this one must draw
    // none. That needs no fixed sleep and holds on a slow machine.
    const int settled = art->renders;
    const int beat = metronome->renders;
    QTRY_VERIFY(metronome->renders >= beat + 30);
    QCOMPARE(art->renders, settled);
    // Grabbed only after the counts were compared, because a grab adds a render.
    const QImage frame = art->grabFramebuffer();
    QVERIFY(!frame.isNull());
    QCOMPARE(stats(frame).colours, 1);
    // pixel() includes alpha and qRgb() sets it to 255, so the black has to be opaque.
    QCOMPARE(frame.pixel(0, 0), qRgb(0, 0, 0));

    // A valid shader starts the loop again.
    art->setShaderByName(QStringLiteral("plasma"));
    // The grab above accounts for one render at most, so reaching ten needs the frame loop to run
    // again.
    QTRY_VERIFY(art->renders >= settled + 10);
    QVERIFY(stats(art->grabFramebuffer()).colours >= 16);
}

void TestShaderArt::hiddenWidgetRendersNothing()
{
    QWidget window;
    auto* stack = new QStackedWidget(&window);
    auto* art = new CountingArt;
    stack->addWidget(art);
    stack->addWidget(new QLabel(QStringLiteral("cover")));
    auto* metronome = new CountingArt(&window);
    // A visible twin whose frames show time passing.
    stack->setMinimumSize(100, 80);
    metronome->setMinimumSize(100, 80);
    auto* layout = new QHBoxLayout(&window);
    layout->addWidget(stack);
    layout->addWidget(metronome);
    window.resize(240, 100);
    window.show();
    // The widget must be seen animating first, otherwise its silence after hiding would prove
    // nothing.
    QTRY_VERIFY(art->renders >= 5);

    // Showing the label hides the visualizer while the window and its other widget stay visible.
    stack->setCurrentIndex(1);
    // Let a frame already on its way land, then watch a while.
    int beat = metronome->renders;
    QTRY_VERIFY(metronome->renders >= beat + 5);
    // Read only after the twin has drawn five more frames, so that a late frame is not mistaken
    // for one drawn while hidden.
    const int hidden = art->renders;
    beat = metronome->renders;
    QTRY_VERIFY(metronome->renders >= beat + 60);
    QCOMPARE(art->renders, hidden);

    // Shown again, it animates again.
    stack->setCurrentIndex(0);
    QTRY_VERIFY(art->renders >= hidden + 10);
}

namespace {

// Frames per second the widget draws while the event loop runs for about
// two seconds.
double measuredRate(const CountingArt* art)
{
    const int before = art->renders;
    QElapsedTimer timer;
    timer.start();
    QTest::qWait(2000);
    return (art->renders - before) * 1000.0 / double(timer.elapsed());
}

} // namespace

// Nothing here waits for a vertical blank, so only the widget's own pacing
// keeps it from drawing as fast as the processor allows; and a timeline left
// behind by a hidden stretch must not be caught up in a burst.
void TestShaderArt::framesKeepToTheRateAlsoAfterAHiddenStretch()
{
    QWidget window;
    auto* stack = new QStackedWidget(&window);
    auto* art = new CountingArt;
    stack->addWidget(art);
    stack->addWidget(new QLabel(QStringLiteral("cover")));
    auto* layout = new QHBoxLayout(&window);
    layout->addWidget(stack);
    window.resize(160, 100);
    window.show();
    QTRY_VERIFY(art->renders >= 5);
    const double ceiling = 1.1 * 60.0;

    const double steady = measuredRate(art);
    QVERIFY2(steady <= ceiling, qPrintable(QString::number(steady)));
    QVERIFY2(steady >= 5.0, qPrintable(QString::number(steady)));

    stack->setCurrentIndex(1);
    const int hidden = art->renders;
    QElapsedTimer away;
    away.start();
    // Long enough for a timeline that kept its place to owe a burst of
    // frames far above the ceiling.
    QTRY_VERIFY_WITH_TIMEOUT(away.elapsed() >= 3000, 10000);
    QVERIFY(art->renders <= hidden + 2); // a frame already on its way may land
    stack->setCurrentIndex(0);
    const double after = measuredRate(art);
    QVERIFY2(after <= ceiling, qPrintable(QString::number(after)));
    QVERIFY2(after >= 5.0, qPrintable(QString::number(after)));
}

void TestShaderArt::reparentingMakesResourcesAnew()
{
    // The pop-out window moves a visualizer from one top-level window into
    // another, whose QRhi is a different one; the old one then goes away.
    auto first = std::make_unique<QWidget>();
    // Has no parent at first; the layout of the first window adopts it, and adding it to the
    // second layout later moves it there.
    auto* art = new CountingArt;
    (new QVBoxLayout(first.get()))->addWidget(art);
    first->resize(200, 120);
    art->setFragmentShader(probeShader());
    art->setAmplitude(0.75f);
    first->show();
    QTRY_VERIFY(art->renders >= 3);
    // Kept only to be compared as an address; it is not dereferenced.
    QRhi* firstRhi = art->lastSeenRhi;
    const int built = pipelinesBuilt;
    const int releases = art->releases;

    QWidget second;
    (new QVBoxLayout(&second))->addWidget(art);
    second.resize(240, 160);
    second.show();
    int moved = art->renders;
    QTRY_VERIFY(art->renders >= moved + 5);
    // Compared while the first window still exists, so the new QRhi cannot have been placed at the
    // address of a freed one.
    QVERIFY(art->lastSeenRhi != firstRhi);
    QVERIFY(art->releases > releases);
    // Exactly one more: the pipeline is made once for the new QRhi and not again with each frame.
    QCOMPARE(pipelinesBuilt, built + 1);

    // The visualizer is now a child of the second window, so deleting the first does not delete
    // it. It must keep drawing without anything the old QRhi owned.
    first.reset();
    moved = art->renders;
    QTRY_VERIFY(art->renders >= moved + 5);
    // The triangle was uploaded again into the new vertex buffer: the whole
    // frame is the probe's picture.
    const Probe probe = readProbe(art->grabFramebuffer());
    QVERIFY(probe.upright);
    QVERIFY(std::abs(probe.amplitude - 0.75) < 1e-3);
}

// Widgets need a full QApplication here, unlike a test without a GUI. The moc output follows
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestShaderArt)
#include "tst_shaderart.moc"
