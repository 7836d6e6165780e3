/*
 * Drives three small window parts from outside and checks what they show: a status line that picks
 * among messages by priority, a cover label that scales a picture or tints a placeholder, and
 * toasts stacked over a parent widget. The helpers read the toasts back through the area's layout,
 * where they lie between two spacers. ToastArea::post is static and names no area, so a test keeps
 * at most one area alive at a time. Posts are handled later by the GUI event loop, which is why
 * the toast checks wait with QTRY macros instead of comparing right after a post.
 */
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QImageReader>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QVBoxLayout>

#include "app/coverlabel.h"
#include "app/statusstack.h"
#include "app/toastarea.h"

namespace {

// The toasts still in the area's layout, oldest first.
QList<QWidget*> toasts(ToastArea& area)
{
    QList<QWidget*> out;
    QLayout* layout = area.layout();
    // The stretches are layout items too, but their widget() is null, so they drop out. A toast
    // that has left the layout and still waits for deletion is not counted either, unlike with
    // findChildren().
    for (int i = 0; i < layout->count(); ++i)
        if (QWidget* w = layout->itemAt(i)->widget())
            out << w;
    return out;
}

QString toastText(QWidget* toast)
{
    // A null toast gives an empty text, so a caller may pass toasts(area).value(3) while fewer
    // than four toasts exist and just keep waiting.
    auto* label = toast ? toast->findChild<QLabel*>() : nullptr;
    return label ? label->text() : QString();
}

// Distinct colours of the fully opaque pixels (edge pixels lose colour
// precision to premultiplied alpha).
QSet<QRgb> opaqueColours(const QPixmap& pixmap)
{
    QSet<QRgb> out;
    const QImage img = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (qAlpha(img.pixel(x, y)) == 255)
                out.insert(img.pixel(x, y));
    return out;
}

bool svgReadable()
{
    return QImageReader::supportedImageFormats().contains("svg");
}

// The toasts sit between a stretch of 3 above and one of 1 below: the gap
// above them is three times the gap below (within rounding).
bool stackedLowerRight(ToastArea& area)
{
    const QList<QWidget*> list = toasts(area);
    if (list.isEmpty())
        return false;
    // QRect::right() is left + width - 1, hence the extra 1 after the margin of 12: in an area 640
    // wide a toast must end at 627.
    for (QWidget* t : list)
        if (t->geometry().right() != area.width() - 12 - 1)
            return false;
    // The margins of 12 above and 16 below come off first, which leaves the stretch space. With
    // 101 spare pixels split 76 and 25, above - 3 * below is 1, well inside the tolerance of 4. A
    // negative gap below means the stack runs past its bottom margin.
    const int above = list.first()->y() - 12;
    const int below = area.height() - 16 - (list.last()->geometry().bottom() + 1);
    return below >= 0 && qAbs(above - 3 * below) <= 4;
}

} // namespace

class TestShellWidgets : public QObject
{
    Q_OBJECT

private slots:
    void statusPrecedence()
    {
        StatusStack status;
        QVERIFY(status.isHidden());
        QCOMPARE(status.textFormat(), Qt::PlainText);

        status.post(10, QString());
        QVERIFY(status.isHidden());
        status.post(0, "Scanning library…");
        QVERIFY(!status.isHidden());
        QCOMPARE(status.text(), QStringLiteral("Scanning library…"));
        status.post(10, "Fetching remote track…");
        QCOMPARE(status.text(), QStringLiteral("Fetching remote track…"));
        status.post(5, "Prefetching remote track…");
        QCOMPARE(status.text(), QStringLiteral("Fetching remote track…"));
        // Replaces the text held at priority 0 while higher ones cover it. The new text turns up
        // once 10 and 5 are cleared below, so a priority holds one message, the latest.
        status.post(0, "Importing from <b>x</b> (1/2): y");
        QCOMPARE(status.text(), QStringLiteral("Fetching remote track…"));
        status.post(10, QString());
        QCOMPARE(status.text(), QStringLiteral("Prefetching remote track…"));
        status.post(5, QString());
        QCOMPARE(status.text(), QStringLiteral("Importing from <b>x</b> (1/2): y"));
        QVERIFY(!status.isHidden());
        status.post(7, QString());
        QCOMPARE(status.text(), QStringLiteral("Importing from <b>x</b> (1/2): y"));
        status.post(0, QString());
        QVERIFY(status.isHidden());
        QVERIFY(status.text().isEmpty());
    }

    void iconsAreBundled()
    {
        for (const char* name : {"album_icon.svg", "shuffle.svg", "repeat.svg", "repeat-one.svg", "settings.svg"})
            QVERIFY2(QFile::exists(QStringLiteral(":/icons/") + QLatin1String(name)), name);
    }

    void coverPlaceholderSizes_data()
    {
        QTest::addColumn<QSize>("labelSize");
        QTest::addColumn<QSize>("shown");
        // The placeholder is a square of 55 % of the label's shorter side, cut to whole pixels:
        // 100 gives 55, while 10 would give 5 and is raised to 8. A side below 8 has no room for
        // that floor and shows nothing, which the invalid QSize() stands for.
        QTest::newRow("200 x 100: 55 x 55") << QSize(200, 100) << QSize(55, 55);
        QTest::newRow("10 high: the 8 x 8 floor") << QSize(300, 10) << QSize(8, 8);
        QTest::newRow("8 x 8: still shown") << QSize(8, 8) << QSize(8, 8);
        QTest::newRow("7 high: nothing") << QSize(300, 7) << QSize();
        QTest::newRow("0 x 0: nothing") << QSize(0, 0) << QSize();
    }
    void coverPlaceholderSizes()
    {
        QFETCH(QSize, labelSize);
        QFETCH(QSize, shown);
        if (!svgReadable() && shown.isValid())
            QSKIP("Qt's SVG plugins (Debian qt6-svg-plugins) are not installed; the placeholder cannot render");
        CoverLabel label;
        QCOMPARE(label.sizeHint(), QSize(0, 0));
        QCOMPARE(label.minimumSizeHint(), QSize(0, 0));
        label.show();
        label.resize(labelSize);
        QTRY_COMPARE(label.size(), labelSize);
        const QPixmap pm = label.pixmap();
        if (shown.isValid())
            QCOMPARE(pm.deviceIndependentSize().toSize(), shown);
        else
            QVERIFY(pm.isNull());
    }

    void coverPlaceholderTint()
    {
        if (!svgReadable())
            QSKIP("Qt's SVG plugins (Debian qt6-svg-plugins) are not installed; the placeholder cannot render");
        CoverLabel label;
        QPalette light = label.palette();
        light.setColor(QPalette::PlaceholderText, QColor(200, 30, 40));
        label.setPalette(light);
        label.show();
        label.resize(200, 100);
        QTRY_COMPARE(label.pixmap().deviceIndependentSize().toSize(), QSize(55, 55));
        // A single colour in the set proves that the icon was recoloured as a whole; a part left
        // in its own colour would add a second entry.
        QCOMPARE(opaqueColours(label.pixmap()), (QSet<QRgb>{qRgb(200, 30, 40)}));

        // A new palette re-tints at once, without a resize.
        QPalette dark = light;
        dark.setColor(QPalette::PlaceholderText, QColor(10, 220, 90));
        label.setPalette(dark);
        QCOMPARE(opaqueColours(label.pixmap()), (QSet<QRgb>{qRgb(10, 220, 90)}));

        // No usable placeholder colour: the window-text colour.
        QPalette none = dark;
        none.setColor(QPalette::PlaceholderText, QColor(0, 0, 0, 0));
        none.setColor(QPalette::WindowText, QColor(250, 250, 5));
        label.setPalette(none);
        QCOMPARE(opaqueColours(label.pixmap()), (QSet<QRgb>{qRgb(250, 250, 5)}));

        // The icon keeps its shape: some pixels stay transparent.
        const QImage img = label.pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(qAlpha(img.pixel(0, 0)), 0);
        // Column 27 is the middle of the 55-pixel icon. It is transparent at row 21 and opaque at
        // row 8, so a plain filled square would fail here.
        QCOMPARE(qAlpha(img.pixel(27, 21)), 0);
        QCOMPARE(qAlpha(img.pixel(27, 8)), 255);
    }

    void coverScaling()
    {
        CoverLabel label;
        label.show();
        label.resize(300, 100);
        QTRY_COMPARE(label.size(), QSize(300, 100));
        QPixmap square(400, 400);
        square.fill(Qt::blue);
        label.setCover(square);
        // The cover is fitted inside the label with its proportions kept: 400 x 400 is held back
        // by the height of 100, and 800 x 200 below by the width of 300, which makes it 75 high.
        // At a width of 150 that shape comes to 37.5, cut to 37.
        QCOMPARE(label.pixmap().size(), QSize(100, 100));
        QPixmap wide(800, 200);
        wide.fill(Qt::red);
        label.setCover(wide);
        QCOMPARE(label.pixmap().size(), QSize(300, 75));
        label.resize(150, 300);
        QTRY_COMPARE(label.pixmap().size(), QSize(150, 37));
        // A palette change leaves a real cover alone.
        QPalette p = label.palette();
        p.setColor(QPalette::PlaceholderText, Qt::green);
        label.setPalette(p);
        QCOMPARE(label.pixmap().toImage().pixelColor(5, 5), QColor(Qt::red));
        // A null cover brings the placeholder back (or nothing, without SVG support).
        label.setCover(QPixmap());
        // The label is still 150 x 300, and 55 % of 150 is 82.5, cut to 82.
        if (svgReadable())
            QCOMPARE(label.pixmap().deviceIndependentSize().toSize(), QSize(82, 82));
        else
            QVERIFY(label.pixmap().isNull());
    }

    void toastGeometry_data()
    {
        QTest::addColumn<int>("parentWidth");
        QTest::addColumn<int>("textWidth");
        // textWidth is the widest a toast's text may get. With 28 of padding the toasts come to
        // 220, 252 and 520 pixels: at 300 that leaves 48 of the parent free, while 250 and 600
        // meet the bounds.
        QTest::newRow("250 px: the lower clamp") << 250 << 192;
        QTest::newRow("300 px") << 300 << 224;
        QTest::newRow("600 px: the upper clamp") << 600 << 492;
    }
    void toastGeometry()
    {
        QFETCH(int, parentWidth);
        QFETCH(int, textWidth);
        QWidget window;
        window.resize(parentWidth, 400);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Declared after the window, so the area is destroyed first and is not deleted a second
        // time as the window's child.
        ToastArea area(&window);
        area.show();
        QCOMPARE(area.geometry(), QRect(0, 0, parentWidth, 400));

        // One word too long to wrap fills the text width exactly.
        const QString unbreakable(200, QLatin1Char('x'));
        ToastArea::post(unbreakable);
        QTRY_COMPARE(toasts(area).size(), 1);
        QWidget* toast = toasts(area).at(0);
        auto* label = toast->findChild<QLabel*>();
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(label->width(), textWidth);
        QCOMPARE(toast->width(), textWidth + 28);
        QCOMPARE(label->pos(), QPoint(14, 9));
        QCOMPARE(toast->height(), label->height() + 18);

        // A short text: exactly its own width plus the padding.
        ToastArea::post(QStringLiteral("Saved"));
        QTRY_COMPARE(toasts(area).size(), 2);
        QWidget* shortToast = toasts(area).at(1);
        // The expected width is measured with the label's own font and wrap width, so the test
        // holds with whatever font the machine has. One pixel is added before the padding of 28.
        const int shortWidth
            = label->fontMetrics().boundingRect(QRect(0, 0, textWidth, 0), Qt::TextWordWrap, QStringLiteral("Saved")).width()
            + 1;
        QCOMPARE(shortToast->width(), shortWidth + 28);
        const int oneLine = shortToast->height();

        // A long sentence wraps at the text width and grows in height.
        QString sentence;
        for (int i = 0; i < 40; ++i)
            sentence += QStringLiteral("word%1 ").arg(i);
        ToastArea::post(sentence);
        QTRY_COMPARE(toasts(area).size(), 3);
        QWidget* longToast = toasts(area).at(2);
        QVERIFY(longToast->width() <= textWidth + 28);
        // A line ends when the next word no longer fits, so the widest line falls short of the
        // text width by less than one word; the two-digit "word00 " stands for the longest.
        QVERIFY(longToast->width() > textWidth + 28 - label->fontMetrics().horizontalAdvance(QStringLiteral("word00 ")));
        QVERIFY(longToast->height() > 2 * oneLine);

        // Stacked in the lower right, newest at the bottom, inside the margins.
        QTRY_VERIFY(stackedLowerRight(area));
        QVERIFY(toast->y() < shortToast->y() && shortToast->y() < longToast->y());
    }

    void toastTexts()
    {
        QWidget window;
        window.resize(400, 300);
        ToastArea area(&window);
        // The blank posts go first: were they shown, they would be in the layout by the time the
        // third one arrives, or after the extra processEvents() below.
        ToastArea::post(QStringLiteral("   \t "));
        ToastArea::post(QString());
        ToastArea::post(QStringLiteral("  <b>kept</b> as typed  "));
        QTRY_COMPARE(toasts(area).size(), 1);
        QCoreApplication::processEvents();
        QCOMPARE(toasts(area).size(), 1);
        QCOMPARE(toastText(toasts(area).at(0)), QStringLiteral("  <b>kept</b> as typed  "));
        QCOMPARE(toasts(area).at(0)->objectName(), QStringLiteral("toast"));
    }

    void oldestDroppedBeyondFour()
    {
        QWidget window;
        window.resize(400, 300);
        window.show();
        ToastArea area(&window);
        area.show();
        for (int i = 1; i <= 6; ++i)
            ToastArea::post(QString::number(i));
        // The fourth place holds 4, then 5, then 6 as older toasts are dropped, so waiting for
        // this text waits until the last post has been handled.
        QTRY_COMPARE(toastText(toasts(area).value(3)), QStringLiteral("6"));
        const QList<QWidget*> shown = toasts(area);
        QCOMPARE(shown.size(), 4);
        // Four toasts and the two stretches: an item left behind by a dropped toast would raise
        // the count.
        QCOMPARE(area.layout()->count(), 6);
        QStringList texts;
        for (QWidget* t : shown)
            texts << toastText(t);
        QCOMPARE(texts, (QStringList{"3", "4", "5", "6"}));
        QTRY_COMPARE(area.findChildren<QWidget*>(QStringLiteral("toast"), Qt::FindDirectChildrenOnly).size(), 4);
        QTRY_VERIFY(shown.at(0)->y() < shown.at(3)->y());
    }

    void toastFollowsParent()
    {
        QWidget window;
        window.resize(300, 200);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        ToastArea area(&window);
        area.show();
        ToastArea::post(QStringLiteral("hello"));
        QTRY_COMPARE(toasts(area).size(), 1);
        window.resize(640, 480);
        QTRY_COMPARE(area.geometry(), QRect(0, 0, 640, 480));
        QTRY_VERIFY(stackedLowerRight(area));
        QCOMPARE(toasts(area).at(0)->geometry().right(), 640 - 12 - 1);
        window.move(window.pos() + QPoint(30, 20));
        QCOMPARE(area.geometry(), QRect(0, 0, 640, 480));
    }

    void toastLetsClicksThrough()
    {
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* below = new QPushButton(QStringLiteral("below"), &window);
        below->setObjectName(QStringLiteral("belowButton"));
        below->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        layout->addWidget(below);
        window.resize(400, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        ToastArea area(&window);
        area.show();
        ToastArea::post(QStringLiteral("click through me"));
        QTRY_COMPARE(toasts(area).size(), 1);
        QWidget* toast = toasts(area).at(0);
        QTRY_VERIFY(toast->isVisible() && toast->geometry().bottom() > 200);

        QSignalSpy clicked(below, &QPushButton::clicked);
        const QPoint onToast = toast->mapTo(&window, toast->rect().center());
        QCOMPARE(window.childAt(onToast), below);
        // The click goes to the native window, so Qt picks the receiver itself, as it does for a
        // real mouse. Sent straight to a widget, it would skip the very choice under test.
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, onToast);
        QTRY_COMPARE(clicked.size(), 1);
    }

    void toastExpires()
    {
        QWidget window;
        window.resize(400, 300);
        ToastArea area(&window);
        ToastArea::post(QStringLiteral("short-lived"));
        QTRY_COMPARE(toasts(area).size(), 1);
        // The clock starts once the toast has been seen, so it measures slightly less than the
        // toast's life. The window is not shown in this test, so expiry must not depend on being
        // visible.
        QElapsedTimer timer;
        timer.start();
        QTRY_COMPARE_WITH_TIMEOUT(toasts(area).size(), 0, 10000);
        QVERIFY2(timer.elapsed() >= 3500, qPrintable(QString::number(timer.elapsed())));
        QTRY_VERIFY(area.findChildren<QWidget*>(QStringLiteral("toast")).isEmpty());
    }

    void postFromWorkerThread()
    {
        QWidget window;
        window.resize(400, 300);
        ToastArea area(&window);
        QThread* worker = QThread::create([] { ToastArea::post(QStringLiteral("from a worker")); });
        worker->setObjectName(QStringLiteral("toastWorker"));
        worker->start();
        // wait() blocks the GUI thread without running its events, so the post is complete before
        // a toast can be made. The toast is then built in the GUI thread, which the last check
        // confirms.
        QVERIFY(worker->wait(5000));
        delete worker;
        QTRY_COMPARE(toasts(area).size(), 1);
        QCOMPARE(toastText(toasts(area).at(0)), QStringLiteral("from a worker"));
        QCOMPARE(toasts(area).at(0)->thread(), QThread::currentThread());
    }

    void postWithoutArea()
    {
        ToastArea::post(QStringLiteral("nobody listens"));
        QCoreApplication::processEvents();

        // A worker that keeps posting while the area goes away posts into
        // nothing afterwards, never into a destroyed area. The GUI thread
        // spins instead of running its loop, so the posts pile up unhandled
        // and the area dies with events for it still queued.
        QWidget window;
        auto* area = new ToastArea(&window);
        std::atomic<bool> stop{false};
        std::atomic<int> posted{0};
        QThread* worker = QThread::create([&] {
            while (!stop.load()) {
                ToastArea::post(QStringLiteral("late"));
                ++posted;
            }
        });
        worker->start();
        // Waits without handling events, for at most ten seconds. The target is an absolute count:
        // with 60 posts done, posted + 2000 waits for 2060.
        const auto spinUntil = [&](int count) {
            const QDeadlineTimer deadline(10000);
            while (posted.load() < count && !deadline.hasExpired())
                QThread::yieldCurrentThread();
            return posted.load() >= count;
        };
        QVERIFY(spinUntil(50));
        delete area;
        // Two thousand further posts after the delete give a post that still reaches for the old
        // area many chances to show itself.
        QVERIFY(spinUntil(posted.load() + 2000));
        stop = true;
        // The worker's lambda refers to stop and posted on this stack, so the thread has to end
        // before they go.
        QVERIFY(worker->wait(5000));
        delete worker;
        QCoreApplication::processEvents();
        QVERIFY(window.findChildren<QWidget*>(QStringLiteral("toast")).isEmpty());

        // A new area takes posts again.
        ToastArea again(&window);
        ToastArea::post(QStringLiteral("back"));
        QTRY_COMPARE(toasts(again).size(), 1);
    }
};

QTEST_MAIN(TestShellWidgets)
#include "tst_shellwidgets.moc"
