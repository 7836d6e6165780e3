#include "app/mainwindowparts.h"

#include <QEvent>
#include <QStackedWidget>
#include <QToolButton>

#include "core/keys.h"
#include "core/settings.h"

// The embedded visualizer and its pop-out window. So far the embedded one
// only takes the cover's place when the setting asks for it.
void MainWindow::applyVisualizerSettings()
{
    applyVisualizer(Settings::app().get(keys::visualizer), Settings::app().get(keys::visualizerShader));
}

void MainWindow::applyVisualizer(bool enabled, const QString& shader)
{
    if (enabled)
        ensureVisualizer();
    visualizerEnabled = enabled;
    visualizerShader = shader;
    if (visualizerEnabled) {
        if (!shader.isEmpty())
            visualizer->setShaderByName(shader);
        artStack->setCurrentWidget(visualizer);
    } else if (artStack->count() > 0) {
        artStack->setCurrentIndex(0);
    }
    updateVisualizerCapture();
}

void MainWindow::updateVisualizerCapture()
{
    if (player)
        player->setVisualizerActive(visualizerEnabled || visualizerWindow);
}

void MainWindow::toggleVisualizerPopOut()
{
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
