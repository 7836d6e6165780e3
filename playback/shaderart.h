#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QRhiWidget>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <array>
#include <memory>

class QRhi;
class QRhiBuffer;
class QRhiGraphicsPipeline;
class QRhiShaderResourceBindings;

// An animated picture drawn by a fragment shader on the GPU, driven by the
// playback's amplitude and 64 spectrum bands. It redraws continuously while
// visible and smooths the incoming values per frame (rise at once, fall by 22
// percent of the gap); a hidden widget costs nothing. Frames come at the
// display's refresh rate, at most 60 a second.
class ShaderArt : public QRhiWidget
{
    Q_OBJECT

public:
    explicit ShaderArt(QWidget* parent = nullptr);
    ~ShaderArt() override;

    void setAmplitude(float amplitude);
    void setSpectrum(const QList<float>& bands);
    // Takes a serialized shader pack (.qsb); an invalid one is ignored.
    void setFragmentShader(const QByteArray& serialized);
    // Loads ":/shaders/<name>.frag.qsb".
    void setShaderByName(const QString& name);

    static QStringList availableShaders();
    // The shader drawn while none was set.
    static QString defaultShader();

protected:
    void initialize(QRhiCommandBuffer* commandBuffer) override;
    void render(QRhiCommandBuffer* commandBuffer) override;
    // Called before the QRhi goes away or the widget moves to another
    // top-level window: nothing of one QRhi may be used with another.
    void releaseResources() override;
    // Milliseconds on the animation's clock, counted from construction. A
    // subclass may hold it still to draw two widgets at the same moment.
    virtual qint64 clockMs() const;

private:
    void releaseGpuResources();
    void buildPipeline();
    void requestFrame();
    qint64 frameIntervalNs() const;

    QElapsedTimer clock;
    QRhi* lastRhi = nullptr;
    std::unique_ptr<QRhiBuffer> uniforms;
    std::unique_ptr<QRhiBuffer> spectrumBuffer;
    std::unique_ptr<QRhiBuffer> vertexBuffer;
    bool verticesUploaded = false;
    std::unique_ptr<QRhiShaderResourceBindings> bindings;
    std::unique_ptr<QRhiGraphicsPipeline> pipeline;
    float targetAmplitude = 0.0f;
    float smoothedAmplitude = 0.0f;
    std::array<float, 64> targetSpectrum {};
    std::array<float, 64> smoothedSpectrum {};
    QByteArray fragmentBytes;
    bool pipelineDirty = false;
    // When the next frame is due, on the clock's scale, and the timer that
    // holds it back when nothing else paces the frames.
    qint64 nextFrameNs = 0;
    QTimer frameTimer;
};
