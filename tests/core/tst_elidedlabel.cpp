/*
 * Checks how a label breaks long text into a limited number of lines and how it holds its height
 * in a layout. The first test asks the label directly, without showing it, for its lines at a
 * given width. The second shows it under a widget that yields space and shrinks the panel to its
 * minimum. Each test takes its rows from the function of the same name ending in _data.
 */
#include <QApplication>
#include <QFontMetrics>
#include <QStyleFactory>
#include <QTest>
#include <QVBoxLayout>

#include "core/elidedlabel.h"

namespace {

// Repeats an 11-character chunk and cuts the excess: 600 needs 55 copies, 605 characters, so the
// last word may be partial.
QString words(qsizetype length)
{
    QString out;
    while (out.size() < length)
        out += QStringLiteral("Longwinded ");
    return out.left(length);
}

} // namespace

class TestElidedLabel : public QObject
{
    Q_OBJECT

private slots:
    // Set before any widget exists, so the desktop's own style does not influence the sizes
    // compared below.
    void initTestCase() { QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion"))); }

    // However much text, the label draws no more lines than its limit, each
    // within the width, and the last one shows that text is missing.
    void linesStayWithinTheLimit_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("width");
        const QList<std::pair<const char*, QString>> texts{
            {"words", words(600)},
            {"one unbreakable word", QString(600, QLatin1Char('W'))},
            {"line breaks", QStringLiteral("line one\nline two\r\n").repeated(40)},
        };
        for (int limit : {1, 2, 3, 4})
            for (const auto& [name, text] : texts)
                for (int width : {60, 250})
                    QTest::addRow("%d line(s), %s, %d px", limit, name, width) << limit << text << width;
    }
    void linesStayWithinTheLimit()
    {
        QFETCH(int, limit);
        QFETCH(QString, text);
        QFETCH(int, width);
        ElidedLabel label;
        label.setMaximumLines(limit);
        label.setText(text);
        const QStringList lines = label.shownLines(width);
        // Equality, not an upper bound: every text in the rows is long enough to fill all the
        // lines allowed.
        QCOMPARE(lines.size(), limit);
        const QFontMetrics metrics = label.fontMetrics();
        for (const QString& line : lines)
            QVERIFY2(metrics.horizontalAdvance(line) <= width, qPrintable(line));
        QVERIFY2(lines.last().endsWith(QChar(0x2026)), qPrintable(lines.last()));
        if (limit > 1)
            QCOMPARE(label.heightForWidth(width), limit * metrics.lineSpacing());
    }

    // Squeezed by its layout, a wrapped label keeps the height of the lines
    // it draws; the widget beside it gives way.
    void squeezedLayoutKeepsEveryLine_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("lines");
        // One line under a limit of three: the height must follow the lines drawn, not the limit.
        QTest::newRow("short text, one line") << 3 << QStringLiteral("Short") << 1;
        QTest::newRow("long text, up to the limit") << 3 << words(300) << 3;
        QTest::newRow("two-line limit") << 2 << words(100000) << 2;
    }
    void squeezedLayoutKeepsEveryLine()
    {
        QFETCH(int, limit);
        QFETCH(QString, text);
        QFETCH(int, lines);
        QWidget panel;
        auto* layout = new QVBoxLayout(&panel);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        auto* other = new QWidget;
        other->setMinimumHeight(20);
        // Ignored makes the size hint irrelevant, so the explicit minimum of 20 is what stops this
        // widget from shrinking further.
        other->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
        auto* label = new ElidedLabel;
        label->setMaximumLines(limit);
        layout->addWidget(other, 1);
        layout->addWidget(label, 0);
        panel.resize(200, 400);
        panel.show();
        // Set after show(), so the layout must react to the changed text; processEvents() delivers
        // its pending work.
        label->setText(text);
        QCoreApplication::processEvents();
        // The smallest the panel may be made, as a splitter would make it.
        panel.resize(200, panel.minimumSizeHint().height());
        QCoreApplication::processEvents();
        const int needed = lines * label->fontMetrics().lineSpacing();
        QCOMPARE(label->heightForWidth(label->width()), needed);
        QVERIFY2(label->height() >= needed, qPrintable(QString::number(label->height())));
        // bottom() is top plus height minus one: with the upper widget at 0 to 19, the label
        // starts at 20.
        QVERIFY(label->geometry().top() >= other->geometry().bottom());
        QCOMPARE(other->height(), 20);
    }
};

QTEST_MAIN(TestElidedLabel)
#include "tst_elidedlabel.moc"
