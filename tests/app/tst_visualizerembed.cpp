// The visualizer in the main window, on a real X server where it renders:
// cover or visualizer in the panel, the pop-out window and its keys, audio
// capture asked of the engine exactly while a visualizer is in use, and no
// frames drawn by a hidden one.
#include <QDir>
#include <QPointer>
#include <QSettings>
#include <QSplitter>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QToolButton>
#include <QtTest>

#include <memory>

#include "app/coverlabel.h"
#include "app/mainwindow.h"
#include "app/visualizerwindow.h"
#include "library/musiclibrary.h"
#include "playback/playercontroller.h"
#include "playback/shaderart.h"

class VisualizerEmbedTest : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void popOutAloneSwitchesCaptureOnAndOff();
    void enabledVisualizerKeepsCaptureAcrossThePopOut();
    void fullScreenKeysAndDoubleClick();
    void hiddenVisualizerDrawsNothing();
    void popOutButtonStaysInTheCorner();

private:
    std::unique_ptr<MainWindow> openWindow();
    // The values the engine was told, in order.
    static QList<bool> captureCommands(const QSignalSpy& spy);
    // Null once the main window has let go of its pop-out. A QPointer kept by a test also turns
    // null when the window object itself is destroyed, which may happen later.
    QPointer<VisualizerWindow> popOut(MainWindow* w) const { return w->visualizerWindow; }
    ShaderArt* popOutArt(MainWindow* w) const { return w->popOutVisualizer; }
    QWidget* shownInPanel(MainWindow* w) const { return w->artStack->currentWidget(); }
    QWidget* cover(MainWindow* w) const { return w->coverLabel; }
    ShaderArt* embedded(MainWindow* w) const { return w->visualizer; }
};

// Runs before each test function, so every window starts without settings or data saved by the
// test before it.
void VisualizerEmbedTest::init()
{
    QSettings().clear();
    QSettings().sync();
    QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
}

// QVERIFY returns without a value and so does not fit a function with a result. A window that is
// not exposed in time therefore gives only a warning, and the test goes on with it.
std::unique_ptr<MainWindow> VisualizerEmbedTest::openWindow()
{
    auto window = std::make_unique<MainWindow>();
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get()))
        qWarning("window not exposed");
    return window;
}

// Each spy entry is the argument list of one emission, and its first argument is the on or off
// value.
QList<bool> VisualizerEmbedTest::captureCommands(const QSignalSpy& spy)
{
    QList<bool> out;
    for (const QList<QVariant>& args : spy)
        out.append(args.first().toBool());
    return out;
}

void VisualizerEmbedTest::popOutAloneSwitchesCaptureOnAndOff()
{
    auto window = openWindow();
    QCOMPARE(shownInPanel(window.get()), cover(window.get()));
    // Attached after the window is open, so commands sent while it was being built are not in the
    // list.
    QSignalSpy capture(window->player, &PlayerController::engineSetVisualizerActive);

    window->toggleVisualizerPopOut();
    QPointer<VisualizerWindow> popped = popOut(window.get());
    QVERIFY(popped);
    QVERIFY(popped->isVisible());
    QVERIFY(popped->isWindow());
    QCOMPARE(popped->windowTitle(), QStringLiteral("Visualizer"));
    QCOMPARE(popped->size(), QSize(960, 600));
    // The whole list is compared, so a second "on" command would fail as well as a missing one.
    QCOMPARE(captureCommands(capture), QList<bool>{true});
    QCOMPARE(shownInPanel(window.get()), cover(window.get()));

    popped->close();
    QCOMPARE(captureCommands(capture), (QList<bool>{true, false}));
    // The main window must forget the pop-out at once, but the object may be deleted later from
    // the event loop, hence the retrying check on popped.
    QVERIFY(!popOut(window.get()));
    QVERIFY(!popOutArt(window.get()));
    QTRY_VERIFY(!popped);
    QCOMPARE(shownInPanel(window.get()), cover(window.get()));
}

void VisualizerEmbedTest::enabledVisualizerKeepsCaptureAcrossThePopOut()
{
    auto window = openWindow();
    QSignalSpy capture(window->player, &PlayerController::engineSetVisualizerActive);
    window->applyVisualizer(true, QString());
    QCOMPARE(shownInPanel(window.get()), embedded(window.get()));
    // Only the last command counts here, since the test does not limit how many are sent on
    // enabling.
    QCOMPARE(captureCommands(capture).last(), true);

    // Opened by the button in the visualizer's corner.
    auto* button = window->findChild<QToolButton*>(QStringLiteral("popOutButton"));
    QVERIFY(button && button->isVisible());
    QTest::mouseClick(button, Qt::LeftButton);
    QPointer<VisualizerWindow> popped = popOut(window.get());
    QVERIFY(popped);
    // While the pop-out is open the panel falls back to the cover, though the visualizer remains
    // enabled.
    QCOMPARE(shownInPanel(window.get()), cover(window.get()));

    // Escape when not full screen closes it; the panel shows the visualizer again.
    QTest::keyClick(popOutArt(window.get()), Qt::Key_Escape);
    QVERIFY(!popOut(window.get()));
    QCOMPARE(shownInPanel(window.get()), embedded(window.get()));
    QTRY_VERIFY(!popped);

    // And closed by the toggle again.
    window->toggleVisualizerPopOut();
    QVERIFY(popOut(window.get()));
    window->toggleVisualizerPopOut();
    QVERIFY(!popOut(window.get()));
    QCOMPARE(shownInPanel(window.get()), embedded(window.get()));
    // Covers both rounds of opening and closing: capture must not be interrupted even briefly
    // while the visualizer moves between window and panel. Repeated "on" commands are allowed.
    QVERIFY(!captureCommands(capture).contains(false));

    // The pop-out is closed by now, so disabling the panel's visualizer ends the last use and
    // capture must stop.
    window->applyVisualizer(false, QString());
    QCOMPARE(captureCommands(capture).last(), false);
    QCOMPARE(shownInPanel(window.get()), cover(window.get()));
}

void VisualizerEmbedTest::fullScreenKeysAndDoubleClick()
{
    auto window = openWindow();
    window->toggleVisualizerPopOut();
    QPointer<VisualizerWindow> popped = popOut(window.get());
    // Usable only while the pop-out is open, so nothing below touches it after the Escape that
    // closes the window.
    ShaderArt* art = popOutArt(window.get());
    QVERIFY(QTest::qWaitForWindowExposed(popped.data()));

    QTest::keyClick(art, Qt::Key_F11);
    // The window system changes the full-screen state asynchronously, so each change is awaited
    // before the next key is sent.
    QTRY_VERIFY(popped->isFullScreen());
    QTest::keyClick(art, Qt::Key_F11);
    QTRY_VERIFY(!popped->isFullScreen());

    QTest::mouseDClick(art, Qt::LeftButton);
    QTRY_VERIFY(popped->isFullScreen());
    // Escape in full screen only leaves it; the second one closes.
    QTest::keyClick(art, Qt::Key_Escape);
    // Without this wait the second Escape could still find the window in full screen and not close
    // it.
    QTRY_VERIFY(!popped->isFullScreen());
    QVERIFY(popped->isVisible());
    QVERIFY(popOut(window.get()));
    QTest::keyClick(art, Qt::Key_Escape);
    QVERIFY(!popOut(window.get()));
    QTRY_VERIFY(!popped);
}

// Counts submitted frames of both visualizers and uses the pop-out's frames as the clock for how
// long the hidden one has to stay still.
void VisualizerEmbedTest::hiddenVisualizerDrawsNothing()
{
    auto window = openWindow();
    window->applyVisualizer(true, QString());
    QSignalSpy embeddedFrames(embedded(window.get()), &QRhiWidget::frameSubmitted);
    // It renders at all here, or the rest would prove nothing.
    QTRY_VERIFY_WITH_TIMEOUT(embeddedFrames.size() > 5, 10000);

    window->toggleVisualizerPopOut();
    QSignalSpy popOutFrames(popOutArt(window.get()), &QRhiWidget::frameSubmitted);
    // A few pop-out frames pass first, so that a last frame of the panel's visualizer still under
    // way is not counted against it.
    QTRY_VERIFY_WITH_TIMEOUT(popOutFrames.size() > 3, 10000);
    const qsizetype hiddenAt = embeddedFrames.size();
    // If the embedded count stood at 8, it must still be 8 after the pop-out has passed 40 frames.
    QTRY_VERIFY_WITH_TIMEOUT(popOutFrames.size() > 40, 20000);
    QCOMPARE(embeddedFrames.size(), hiddenAt);

    // Enabled again while the pop-out is open: both draw.
    window->applyVisualizer(true, QString());
    QTRY_VERIFY_WITH_TIMEOUT(embeddedFrames.size() > hiddenAt + 5, 10000);
    // A new starting count, because frames drawn before the panel's visualizer came back would not
    // show that the pop-out still draws beside it.
    const qsizetype popOutNow = popOutFrames.size();
    QTRY_VERIFY_WITH_TIMEOUT(popOutFrames.size() > popOutNow + 5, 10000);
}

void VisualizerEmbedTest::popOutButtonStaysInTheCorner()
{
    auto window = openWindow();
    window->applyVisualizer(true, QString());
    ShaderArt* art = embedded(window.get());
    auto* button = window->findChild<QToolButton*>(QStringLiteral("popOutButton"));
    QVERIFY(button);
    auto inCorner = [&] {
        // QRect's right edge is its last pixel, hence the extra 1: in a visualizer 300 wide with a
        // margin of 6, the button's top right pixel is at x = 293, y = 6.
        return button->geometry().topRight() == QPoint(art->width() - 1 - 6, 6) && button->isVisible();
    };
    QTRY_VERIFY(inCorner());
    const int before = art->width();
    window->resize(window->width() + 50, window->height() + 60);
    QList<int> sizes = window->mainSplitter->sizes();
    // Moves 40 pixels from the second pane to the first, leaving the total unchanged, so the
    // splitter is tested as well as the window size.
    sizes[0] += 40;
    sizes[1] -= 40;
    window->mainSplitter->setSizes(sizes);
    // Waits until the new layout has arrived; before that, the corner check could pass on the old
    // geometry.
    QTRY_VERIFY(art->width() != before);
    QTRY_VERIFY(inCorner());
}

QTEST_MAIN(VisualizerEmbedTest)
#include "tst_visualizerembed.moc"
