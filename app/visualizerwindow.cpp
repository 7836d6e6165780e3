/*
 * Wraps a visualizer widget in a top-level window and gives it full-screen and close controls. The
 * visualizer fills the window and gets input first, so an event filter on it and the window's own
 * handlers lead to the same two helpers. Closing runs the owner's callback once.
 */
#include "app/visualizerwindow.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "playback/shaderart.h"

VisualizerWindow::VisualizerWindow(std::function<void()> onClosed, ShaderArt* art, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , onClosed(std::move(onClosed))
{
    setObjectName(QStringLiteral("visualizerWindow"));
    setWindowTitle(tr("Visualizer"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The layout makes the window the visualizer's parent, so the two are deleted together.
    layout->addWidget(art);
    resize(960, 600);
    art->installEventFilter(this);
}

VisualizerWindow::~VisualizerWindow() = default;

void VisualizerWindow::toggleFullScreen()
{
    if (isFullScreen())
        showNormal();
    else
        showFullScreen();
}

bool VisualizerWindow::handleKey(int key)
{
    switch (key) {
    case Qt::Key_F11:
        toggleFullScreen();
        return true;
    case Qt::Key_Escape:
        if (isFullScreen())
            showNormal();
        else
            close();
        return true;
    default:
        return false;
    }
}

bool VisualizerWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonDblClick) {
        toggleFullScreen();
        // Consumed here: passed on, an ignored double-click would travel up to
        // mouseDoubleClickEvent() and toggle a second time.
        return true;
    }
    if (event->type() == QEvent::KeyPress && handleKey(static_cast<QKeyEvent*>(event)->key()))
        return true;
    // Other keys go on to the visualizer as usual.
    return QWidget::eventFilter(watched, event);
}

void VisualizerWindow::mouseDoubleClickEvent(QMouseEvent* event)
{
    toggleFullScreen();
    event->accept();
}

void VisualizerWindow::keyPressEvent(QKeyEvent* event)
{
    if (handleKey(event->key()))
        event->accept();
    else
        QWidget::keyPressEvent(event);
}

void VisualizerWindow::closeEvent(QCloseEvent* event)
{
    // Taken out first: the handler schedules this window's deletion, and a
    // second close before that happens must not run it again.
    if (auto handler = std::exchange(onClosed, nullptr))
        handler();
    QWidget::closeEvent(event);
}
