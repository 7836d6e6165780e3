#pragma once

#include <QWidget>

#include <functional>

class QCloseEvent;
class QKeyEvent;
class QMouseEvent;
class ShaderArt;

// The pop-out visualizer: a window of its own, owned by the main window,
// around a visualizer that fills it. Double-click or F11 toggle full screen;
// Escape leaves full screen, or closes the window when it is not.
class VisualizerWindow : public QWidget
{
public:
    VisualizerWindow(std::function<void()> onClosed, ShaderArt* art, QWidget* parent);
    ~VisualizerWindow() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void toggleFullScreen();
    // True when the key is one of the window's own.
    bool handleKey(int key);

    std::function<void()> onClosed;
};
