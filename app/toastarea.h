#pragma once

#include <QWidget>

#include <atomic>

class QVBoxLayout;

// Short-lived messages stacked over the lower right of the main window.
// One area per process; post() may be called from any thread.
class ToastArea : public QWidget
{
    Q_OBJECT

public:
    explicit ToastArea(QWidget* parent);
    ~ToastArea() override;

    // Ignored when no area exists or the text is only blanks.
    static void post(const QString& text);

    void reposition();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void addToast(const QString& text);

private:
    static std::atomic<ToastArea*> s_instance;
    QVBoxLayout* box = nullptr;
};
