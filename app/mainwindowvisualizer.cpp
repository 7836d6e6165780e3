#include "app/mainwindowparts.h"

#include <QEvent>
#include <QStackedWidget>
#include <QToolButton>

#include "app/visualizerwindow.h"
#include "core/keys.h"
#include "core/settings.h"

// The embedded visualizer, which can take the cover's place, and its pop-out
// window. The engine captures audio only while one of them is in use.
void MainWindow::applyVisualizerSettings()
{
    applyVisualizer(Settings::app().get(keys::visualizer), Settings::app().get(keys::visualizerShader));
}

void MainWindow::applyVisualizer(bool enabled, const QString& shader)
{
    if (enabled && !visualizer) {
        ensureVisualizer();
        // Made only now: it takes the shader chosen while it did not exist.
        if (shader.isEmpty() && !visualizerShader.isEmpty())
            visualizer->setShaderByName(visualizerShader);
    }
    visualizerEnabled = enabled;
    if (!shader.isEmpty()) {
        visualizerShader = shader;
        if (visualizer)
            visualizer->setShaderByName(shader);
        if (popOutVisualizer)
            popOutVisualizer->setShaderByName(shader);
    }
    if (enabled)
        artStack->setCurrentWidget(visualizer);
    else
        artStack->setCurrentWidget(coverLabel);
    updateVisualizerCapture();
}

void MainWindow::updateVisualizerCapture()
{
    if (player)
        player->setVisualizerActive(visualizerEnabled || visualizerWindow);
}

void MainWindow::toggleVisualizerPopOut()
{
    if (visualizerWindow) {
        visualizerWindow->close();
        return;
    }
    popOutVisualizer = new ShaderArt;
    popOutVisualizer->setObjectName(QStringLiteral("popOutVisualizer"));
    if (!visualizerShader.isEmpty())
        popOutVisualizer->setShaderByName(visualizerShader);
    if (player) {
        connect(player, &PlayerController::amplitudeChanged, popOutVisualizer, &ShaderArt::setAmplitude);
        connect(player, &PlayerController::spectrumChanged, popOutVisualizer, &ShaderArt::setSpectrum);
    }
    auto onClosed = [this] {
        popOutVisualizer = nullptr;
        if (visualizerWindow)
            visualizerWindow->deleteLater();
        visualizerWindow = nullptr;
        artStack->setCurrentWidget(visualizerEnabled ? static_cast<QWidget*>(visualizer)
                                                     : static_cast<QWidget*>(coverLabel));
        updateVisualizerCapture();
    };
    visualizerWindow = new VisualizerWindow(onClosed, popOutVisualizer, this);
    visualizerWindow->show();
    // A hidden visualizer draws nothing, so the embedded one rests meanwhile.
    artStack->setCurrentWidget(coverLabel);
    updateVisualizerCapture();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    // The pop-out button stays in the visualizer's top right corner.
    if (watched == visualizer && event->type() == QEvent::Resize && popOutButton) {
        popOutButton->resize(popOutButton->sizeHint());
        popOutButton->move(visualizer->width() - popOutButton->width() - 6, 6);
        popOutButton->raise();
    }
    return QWidget::eventFilter(watched, event);
}
