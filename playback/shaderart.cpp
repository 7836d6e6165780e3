#include "playback/shaderart.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QScreen>
#include <QtDebug>

#include <rhi/qrhi.h>
#include <rhi/qshader.h>

#include <algorithm>

namespace {

// One triangle that covers the whole viewport.
constexpr float kVerts[] = { -1.0f, -1.0f, 3.0f, -1.0f, -1.0f, 3.0f };
// Three vertices of two 4-byte floats; the vertex stride and draw(3) rely on this layout.
static_assert(sizeof(kVerts) == 24);

// Must match the four floats of the block that render() uploads.
constexpr quint32 uniformBytes = 16;
constexpr quint32 spectrumBytes = 64 * sizeof(float);

// A float holds milliseconds only up to about 4.6 hours of seconds; wrapping
// the shader clock every hour keeps it that precise in long sessions, at the
// cost of one jump in the animation per hour.
constexpr qint64 timeWrapMs = 3600 * 1000;

// The fastest frame rate. Where swaps wait for the display's vertical
// blank, frames come at the display's rate anyway; where nothing waits
// (software rendering on a virtual display) the loop would otherwise draw as
// fast as the processor allows. Smoothing is counted in frames, so a rate
// like the display's also keeps the animation as it looks there.
constexpr double maxFramesPerSecond = 60.0;

// Values rise at once and fall by this share of the gap per frame.
constexpr float fallRate = 0.22f;

QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("ShaderArt: failed to load %s", qPrintable(path));
        return {};
    }
    return file.readAll();
}

// With a target of 0, a value of 1 falls to 0.78 and then to about 0.61 on the next frame.
float smoothed(float current, float target)
{
    if (target > current)
        return target;
    return current + (target - current) * fallRate;
}

} // namespace

ShaderArt::ShaderArt(QWidget* parent)
    : QRhiWidget(parent)
{
    clock.start();
    frameTimer.setSingleShot(true);
    frameTimer.setTimerType(Qt::PreciseTimer);
    connect(&frameTimer, &QTimer::timeout, this, [this] { update(); });
}

ShaderArt::~ShaderArt()
{
    // The pipeline and the bindings go before the buffers they refer to.
    pipeline.reset();
    bindings.reset();
    uniforms.reset();
    spectrumBuffer.reset();
    vertexBuffer.reset();
    clock.invalidate();
}

void ShaderArt::setAmplitude(float amplitude)
{
    targetAmplitude = amplitude;
}

void ShaderArt::setSpectrum(const QList<float>& bands)
{
    // Surplus bands are ignored and absent ones become 0, so a short or empty list lets the
    // remaining bands fall instead of freezing them.
    const qsizetype count = std::min<qsizetype>(bands.size(), qsizetype(targetSpectrum.size()));
    std::copy_n(bands.cbegin(), count, targetSpectrum.begin());
    std::fill(targetSpectrum.begin() + count, targetSpectrum.end(), 0.0f);
}

void ShaderArt::setFragmentShader(const QByteArray& serialized)
{
    // Empty bytes (a resource that failed to load) are invalid without asking
    // the deserializer, which would add warnings of its own.
    if (serialized.isEmpty() || !QShader::fromSerialized(serialized).isValid()) {
        qWarning("ShaderArt::setFragmentShader: ignoring invalid shader");
        return;
    }
    fragmentBytes = serialized;
    // The pipeline is not touched here; render() sees the flag and rebuilds it. The update() is
    // needed because a widget without a pipeline has stopped asking for frames.
    pipelineDirty = true;
    update();
}

void ShaderArt::setShaderByName(const QString& name)
{
    // An unknown name reads as empty bytes, which setFragmentShader() rejects, so the present
    // shader stays.
    setFragmentShader(readFile(QStringLiteral(":/shaders/") + name + QStringLiteral(".frag.qsb")));
}

QStringList ShaderArt::availableShaders()
{
    static const QString suffix = QStringLiteral(".frag.qsb");
    QStringList names = QDir(QStringLiteral(":/shaders"))
                            .entryList({ QStringLiteral("*") + suffix }, QDir::Files, QDir::Name);
    // Without the suffix the names can be passed straight to setShaderByName().
    for (QString& name : names)
        name.chop(suffix.size());
    return names;
}

QString ShaderArt::defaultShader()
{
    return QStringLiteral("plasma");
}

// Qt may call this repeatedly, for instance after a resize, so what already exists on the same
// QRhi is kept. A new shader costs the pipeline alone; the buffers and bindings survive.
void ShaderArt::initialize(QRhiCommandBuffer* /*commandBuffer*/)
{
    QRhi* current = rhi();
    if (current != lastRhi)
        releaseGpuResources();
    else if (pipelineDirty)
        pipeline.reset();
    lastRhi = current;
    // Cleared before the build, so a failed build does not make render() come back here on each
    // call.
    pipelineDirty = false;
    if (!current)
        return;

    if (!uniforms) {
        uniforms.reset(current->newBuffer(QRhiBuffer::Dynamic, QRhiBuffer::UniformBuffer, uniformBytes));
        uniforms->create();
    }
    if (!spectrumBuffer) {
        spectrumBuffer.reset(current->newBuffer(QRhiBuffer::Dynamic, QRhiBuffer::UniformBuffer, spectrumBytes));
        spectrumBuffer->create();
    }
    if (!vertexBuffer) {
        vertexBuffer.reset(current->newBuffer(QRhiBuffer::Immutable, QRhiBuffer::VertexBuffer, sizeof(kVerts)));
        vertexBuffer->create();
        // A new buffer has no contents yet; the next render() with a pipeline uploads the
        // triangle.
        verticesUploaded = false;
    }
    if (!bindings) {
        bindings.reset(current->newShaderResourceBindings());
        // The bindings hold plain pointers to both uniform buffers, so the buffers must exist
        // first and be released later.
        bindings->setBindings({
            QRhiShaderResourceBinding::uniformBuffer(0, QRhiShaderResourceBinding::FragmentStage, uniforms.get()),
            QRhiShaderResourceBinding::uniformBuffer(1, QRhiShaderResourceBinding::FragmentStage,
                                                     spectrumBuffer.get()),
        });
        bindings->create();
    }
    if (!pipeline)
        buildPipeline();
}

void ShaderArt::buildPipeline()
{
    if (fragmentBytes.isEmpty())
        fragmentBytes = readFile(QStringLiteral(":/shaders/") + defaultShader() + QStringLiteral(".frag.qsb"));
    const QShader fragment = QShader::fromSerialized(fragmentBytes);
    if (!fragment.isValid()) {
        qWarning("[Loader] No valid fragment shader. Postponing pipeline creation.");
        return;
    }
    const QShader vertex = QShader::fromSerialized(readFile(QStringLiteral(":/shaders/fullscreen.vert.qsb")));

    std::unique_ptr<QRhiGraphicsPipeline> made(rhi()->newGraphicsPipeline());
    made->setShaderStages({ { QRhiShaderStage::Vertex, vertex }, { QRhiShaderStage::Fragment, fragment } });
    QRhiVertexInputLayout layout;
    layout.setBindings({ { 2 * sizeof(float) } });
    layout.setAttributes({ { 0, 0, QRhiVertexInputAttribute::Float2, 0 } });
    made->setVertexInputLayout(layout);
    made->setShaderResourceBindings(bindings.get());
    made->setRenderPassDescriptor(renderTarget()->renderPassDescriptor());
    if (!made->create()) {
        qWarning("[Loader] Failed to create new graphics pipeline!");
        return;
    }
    pipeline = std::move(made);
    qDebug("[Loader] Graphics pipeline successfully created!");
}

void ShaderArt::render(QRhiCommandBuffer* commandBuffer)
{
    // Frames keep to a timeline of even steps; one that comes a step late or
    // more (a hidden stretch, a slow frame) starts the timeline afresh.
    const qint64 now = clock.nsecsElapsed();
    const qint64 interval = frameIntervalNs();
    if (nextFrameNs == 0 || now - nextFrameNs >= interval)
        nextFrameNs = now;
    nextFrameNs += interval;
    if (pipelineDirty)
        initialize(commandBuffer);

    QRhiRenderTarget* target = renderTarget();
    const QColor black(Qt::black);
    const QRhiDepthStencilClearValue depthStencil(1.0f, 0);
    if (!pipeline) {
        // Nothing to draw, and no further frame is asked for; the texture
        // still gets a defined picture rather than whatever it held.
        commandBuffer->beginPass(target, black, depthStencil);
        commandBuffer->endPass();
        return;
    }

    QRhiResourceUpdateBatch* batch = rhi()->nextResourceUpdateBatch();
    if (!verticesUploaded) {
        batch->uploadStaticBuffer(vertexBuffer.get(), kVerts);
        verticesUploaded = true;
    }

    smoothedAmplitude = smoothed(smoothedAmplitude, targetAmplitude);
    const QSize size = target->pixelSize();
    const float block[4] = {
        float(clockMs() % timeWrapMs) / 1000.0f,
        smoothedAmplitude,
        float(size.width()),
        float(size.height()),
    };
    batch->updateDynamicBuffer(uniforms.get(), 0, uniformBytes, block);

    for (size_t i = 0; i < smoothedSpectrum.size(); ++i)
        smoothedSpectrum[i] = smoothed(smoothedSpectrum[i], targetSpectrum[i]);
    batch->updateDynamicBuffer(spectrumBuffer.get(), 0, spectrumBytes, smoothedSpectrum.data());

    commandBuffer->beginPass(target, black, depthStencil, batch);
    commandBuffer->setGraphicsPipeline(pipeline.get());
    commandBuffer->setViewport(QRhiViewport(0, 0, float(size.width()), float(size.height()), 0.0f, 1.0f));
    commandBuffer->setShaderResources(bindings.get());
    const QRhiCommandBuffer::VertexInput input(vertexBuffer.get(), 0);
    commandBuffer->setVertexInput(0, 1, &input);
    commandBuffer->draw(3);
    commandBuffer->endPass();

    requestFrame();
}

void ShaderArt::requestFrame()
{
    // A swap that waited for the display, or a slow frame, has used up the
    // step already: the next frame is asked for at once. Otherwise it waits
    // for the rest of the step.
    const qint64 waitNs = nextFrameNs - clock.nsecsElapsed();
    if (waitNs <= 500'000) {
        update();
        return;
    }
    frameTimer.start(int((waitNs + 999'999) / 1'000'000));
}

qint64 ShaderArt::frameIntervalNs() const
{
    double rate = maxFramesPerSecond;
    if (const QScreen* display = screen()) {
        if (display->refreshRate() >= 1.0)
            rate = std::min(rate, display->refreshRate());
    }
    return qint64(1e9 / rate);
}

qint64 ShaderArt::clockMs() const
{
    return clock.elapsed();
}

void ShaderArt::releaseResources()
{
    releaseGpuResources();
    // Forgetting the pointer makes the next initialize() treat its QRhi as new, even if it has the
    // address of the old one.
    lastRhi = nullptr;
}

void ShaderArt::releaseGpuResources()
{
    pipeline.reset();
    bindings.reset();
    uniforms.reset();
    spectrumBuffer.reset();
    vertexBuffer.reset();
    // Has to be reset along with the vertex buffer. The shader bytes are kept, so the same picture
    // can be rebuilt on another QRhi.
    verticesUploaded = false;
}
