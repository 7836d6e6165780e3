/*
 * Pins the exact output of the text helpers: times, shortened names and titles, tool tips, and the
 * list of audio file patterns. Most tests are tables of input and expected text, with inputs
 * placed right at a limit or a unit boundary. The cutting tests build their inputs from the limit
 * constants, so most rows follow when a limit changes. No test depends on another or on the order
 * of calls.
 */
#include <QTest>
#include <QTextDocument>

#include "core/format.h"
#include "core/libraryfolder.h"

class TestFormat : public QObject
{
    Q_OBJECT

private slots:
    void formatTime_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("shortText");
        QTest::addColumn<QString>("longText");
        QTest::newRow("zero") << qint64(0) << "0:00" << "0:00";
        QTest::newRow("negative") << qint64(-5000) << "0:00" << "0:00";
        QTest::newRow("under a second") << qint64(999) << "0:00" << "0:00";
        QTest::newRow("partial second truncated") << qint64(59999) << "0:59" << "0:59";
        QTest::newRow("one minute") << qint64(60000) << "1:00" << "1:00";
        QTest::newRow("last second below an hour") << qint64(3599999) << "59:59" << "59:59";
        QTest::newRow("one hour") << qint64(3600000) << "60:00" << "1:00:00";
        // 7325 seconds are 122 minutes 5 seconds, or 2 hours 2 minutes 5 seconds. The short form
        // has no hour field, so its minutes run past 59.
        QTest::newRow("minutes not wrapped") << qint64(7325000) << "122:05" << "2:02:05";
        QTest::newRow("hours not wrapped at 24") << qint64(90000000) << "1500:00" << "25:00:00";
        QTest::newRow("hundred hours") << qint64(360000000) << "6000:00" << "100:00:00";
    }
    void formatTime()
    {
        QFETCH(qint64, ms);
        QFETCH(QString, shortText);
        QFETCH(QString, longText);
        // The leading :: is required: inside this slot the plain name formatTime means the slot
        // itself, which takes no argument.
        QCOMPARE(::formatTime(ms), shortText);
        QCOMPARE(::formatDurationLong(ms), longText);
    }

    void totalDuration()
    {
        QCOMPARE(totalDurationMs({}), qint64(0));
        // b keeps its default duration and must add nothing to the sum; a alone exceeds
        // 2147483647, the largest signed 32-bit value.
        Track a, b, c;
        a.durationMs = 3000000000LL; // beyond 32 bits: the sum must not wrap
        c.durationMs = 5;
        QCOMPARE(totalDurationMs({a, b, c}), qint64(3000000005LL));
    }

    void shownTextIsCutWhole_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        // Two characters short of the limit, so the tail added in each row decides what happens at
        // the cut.
        const QString a(maxShownChars - 2, QLatin1Char('a'));
        const QString smile = QStringLiteral("\U0001F600");
        QTest::newRow("as long as the limit: unchanged") << a + QStringLiteral("bb") << a + QStringLiteral("bb");
        QTest::newRow("one more: cut, marked") << a + QStringLiteral("bbc") << a + QStringLiteral("b\u2026");
        // The emoji takes two UTF-16 units. Keeping limit minus one units would end on its first
        // half, so the result is one unit shorter than the limit.
        QTest::newRow("a pair across the cut: left out whole") << a + smile + QStringLiteral("zz")
                                                               << a + QStringLiteral("\u2026");
        // Here the text before the mark is limit minus 3 plus 2 units, which leaves exactly one
        // for the ellipsis.
        QTest::newRow("a pair before the cut: kept") << a.left(a.size() - 1) + smile + QStringLiteral("zz")
                                                     << a.left(a.size() - 1) + smile + QStringLiteral("\u2026");
    }
    void shownTextIsCutWhole()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        const QString out = shownText(text);
        QCOMPARE(out, shown);
        QVERIFY(out.size() <= maxShownChars);
        // A lone half of a surrogate pair would still satisfy the length check; this catches it.
        QVERIFY(out.isValidUtf16());
    }

    // Names in menus and messages: a few dozen characters at most, cut at a
    // word when one ends near the cut, marked where cut.
    void shortNameIsCutAndMarked_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        const QString fits(maxNameChars, QLatin1Char('a'));
        QTest::newRow("as long as the limit: unchanged") << fits << fits;
        QTest::newRow("one more, no blank: cut mid-word, marked")
            << fits + QStringLiteral("b") << fits.left(maxNameChars - 1) + QStringLiteral("\u2026");
        // The five expected words are written out, 44 characters plus the mark, so this row must
        // be revised if maxNameChars moves far.
        QTest::newRow("words: cut after the last whole one")
            << QStringLiteral("Evenings ").repeated(30).left(maxNameChars + 1)
            << QStringLiteral("Evenings Evenings Evenings Evenings Evenings\u2026");
        const QString smile = QStringLiteral("\U0001F600");
        QTest::newRow("a pair across the cut: left out whole")
            << fits.left(maxNameChars - 2) + smile + QStringLiteral("zz")
            << fits.left(maxNameChars - 2) + QStringLiteral("\u2026");
        // Cutting at the only blank would leave just "ab", so the long word is cut instead: 3 plus
        // limit minus 4 plus the mark fills the limit.
        QTest::newRow("a blank far before the cut: not used")
            << QStringLiteral("ab ") + QString(300, QLatin1Char('c'))
            << QStringLiteral("ab ") + QString(maxNameChars - 4, QLatin1Char('c')) + QStringLiteral("\u2026");
    }
    void shortNameIsCutAndMarked()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        const QString out = shortName(name);
        QCOMPARE(out, shown);
        QVERIFY(out.size() <= maxNameChars);
        QVERIFY(out.isValidUtf16());
    }

    // A wrapped tool tip shows the text as written: markup characters and
    // runs of blanks included.
    void wrappedToolTipShowsTheTextAsWritten_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("markup") << QStringLiteral("<b>Hits</b> & <img src=x>");
        QTest::newRow("runs of blanks") << QStringLiteral("Two  blanks   three");
        QTest::newRow("long name") << QStringLiteral("Evening mix for the long drive ").repeated(8).trimmed();
    }
    void wrappedToolTipShowsTheTextAsWritten()
    {
        QFETCH(QString, text);
        const QString tip = wrappedToolTipText(text);
        // Qt wraps a tool tip only when it takes the text for rich text, so even plain names must
        // come back as markup.
        QVERIFY(Qt::mightBeRichText(tip));
        QTextDocument doc;
        doc.setHtml(tip);
        // Reading the rendered text back shows lost tags and collapsed blanks. toPlainText() turns
        // non-breaking spaces into ordinary ones, so either kind of blank passes.
        QCOMPARE(doc.toPlainText(), text);
    }

    void globs()
    {
        const QStringList& g = audioGlobs();
        QCOMPARE(g.size(), 20);
        QCOMPARE(g.first(), QStringLiteral("*.mp3"));
        QCOMPARE(g.last(), QStringLiteral("*.ac3"));
        // Same address on a second call: the list is shared, not rebuilt, and the reference held
        // above stays valid.
        QCOMPARE(&audioGlobs(), &g);
    }
};

QTEST_GUILESS_MAIN(TestFormat)
#include "tst_format.moc"
