/*
 * Checks how a theme choice reaches the running application: the mode names, the text of the
 * generated style sheet, the application palette and sheet after a switch, real widgets on screen,
 * and the diagnostic log line. The tests work on process-wide state (palette, style sheet, style,
 * environment, message handler), so what one leaves behind is visible to the next. The desktop
 * palette is therefore recorded once before the first test and serves as the reference for every
 * return to the desktop look. Log checks swap in a handler that collects the theme lines and
 * passes the rest on.
 */
#include <QApplication>
#include <QCheckBox>
#include <QStyleOptionButton>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QIcon>
#include <QLabel>
#include <QPalette>
#include <QRegularExpression>
#include <QSlider>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>
#include <QVBoxLayout>

#include <sys/stat.h>

#include "core/elidedlabel.h"
#include "core/theme.h"
#include "tests/support/testsupport.h"

namespace {

// Filled by capture() and never emptied there, so a test has to clear it before installing the
// handler or it counts lines from an earlier row.
QStringList g_messages;
// The handler that was active before capture(), as returned by qInstallMessageHandler. It is both
// the forwarding target and the value used to put things back.
QtMessageHandler g_testHandler = nullptr;

// Theme lines are swallowed and everything else goes on to the previous handler, so Qt Test still
// sees unrelated warnings. The null check covers a message that arrives after capture() is
// installed but before the first assignment of g_testHandler.
void capture(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.startsWith(QStringLiteral("[theme]")))
        g_messages.append(message);
    else if (g_testHandler)
        g_testHandler(type, context, message);
}

// An unset variable and one set to an empty string both read as an empty QByteArray, so the value
// alone cannot tell them apart. The caller passes wasSet, taken before the change.
void restoreEnv(const char* name, const QByteArray& value, bool wasSet)
{
    if (wasSet)
        qputenv(name, value);
    else
        qunsetenv(name);
}

} // namespace

// Qt Test pairs each slot with the slot of the same name plus _data and runs it once per row. The
// native member holds the palette that initTestCase() reads back, and later tests compare against
// it.
class TestTheme : public QObject
{
    Q_OBJECT

    QPalette native;

private slots:
    // A text that fits is shown whole at the label's own size wish, in the
    // sizes and weights the themes give titles.
    void fittingTextIsNeverElided_data()
    {
        QTest::addColumn<int>("pixelSize");
        QTest::addColumn<bool>("bold");
        QTest::addColumn<QString>("text");
        const QStringList texts{QStringLiteral("Queue [modified] (2 - 2:00)"), QStringLiteral("Evening Tune"),
                                QStringLiteral("Earth, Wind & Fire"), QStringLiteral("Queue (12 - 47:09)")};
        // Four sizes, two weights and four texts give 32 rows. The size and weight go into the row
        // name so that a failure tells which font was too tight.
        for (int size : {13, 15, 17, 19})
            for (bool bold : {false, true})
                for (const QString& text : texts)
                    QTest::addRow("%dpx%s %s", size, bold ? " bold" : "", qPrintable(text)) << size << bold << text;
    }
    void fittingTextIsNeverElided()
    {
        QFETCH(int, pixelSize);
        QFETCH(bool, bold);
        QFETCH(QString, text);
        ElidedLabel label;
        label.setElideMode(Qt::ElideMiddle);
        QFont font = label.font();
        font.setPixelSize(pixelSize);
        font.setBold(bold);
        label.setFont(font);
        label.setText(text);
        // The label is asked for its lines at exactly the width it wished for, with no slack, so a
        // hint even slightly too narrow shows up as an ellipsis. The ampersand must also come
        // through unchanged.
        QCOMPARE(label.shownLines(label.sizeHint().width()), QStringList{text});
    }
    // Qt Test runs this once before the first test, wherever it is declared. It must precede any
    // Theme::apply, otherwise native would hold theme colours instead of the desktop's.
    void initTestCase()
    {
        // A fixed style keeps the results independent of the desktop the tests run on.
        // QApplication takes ownership of the style object.
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        native = QGuiApplication::palette();
        // Make the desktop palette recognisable, so a return to it is not
        // mistaken for a return to Qt's defaults.
        native.setColor(QPalette::All, QPalette::Link, QColor(0x12, 0x34, 0x56));
        QGuiApplication::setPalette(native);
        // Read back instead of reusing the local copy, so later comparisons use the palette as the
        // application itself reports it.
        native = QGuiApplication::palette();
    }

    void modeNames_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("mode");
        QTest::newRow("system") << "system" << int(Theme::Mode::System);
        QTest::newRow("dark") << "dark" << int(Theme::Mode::Dark);
        QTest::newRow("custom") << "custom" << int(Theme::Mode::Custom);
        // Matching is exact: a different case or a trailing blank is enough to fall back to
        // System.
        QTest::newRow("capitalised is not dark") << "Dark" << int(Theme::Mode::System);
        QTest::newRow("trailing blank is not dark") << "dark " << int(Theme::Mode::System);
        QTest::newRow("upper case is not custom") << "CUSTOM" << int(Theme::Mode::System);
        QTest::newRow("empty") << "" << int(Theme::Mode::System);
        QTest::newRow("unknown word") << "solarized" << int(Theme::Mode::System);
    }
    void modeNames()
    {
        QFETCH(QString, text);
        QFETCH(int, mode);
        QCOMPARE(int(Theme::modeFromString(text)), mode);
        // The expected mode is also sent through its name and back. This holds for the fallback
        // rows too: "solarized" gives System, whose name parses to System again.
        QCOMPARE(Theme::modeFromString(Theme::modeToString(Theme::Mode(mode))), Theme::Mode(mode));
        // Numbers outside the known modes, above or below, must still give a usable name.
        QCOMPARE(Theme::modeToString(Theme::Mode(7)), QStringLiteral("system"));
        QCOMPARE(Theme::modeToString(Theme::Mode(-1)), QStringLiteral("system"));
    }

    void darkStyleSheet()
    {
        const QString sheet = Theme::buildStyleSheet(Theme::darkTokens());
        // The sheet needs no percent sign of its own, so one found here points to a placeholder
        // that was never filled in.
        QVERIFY(!sheet.contains(QLatin1Char('%')));
        const QStringList rules = {
            QStringLiteral("QSlider::handle:horizontal { background: #e8eaed; width: 16px; margin: -5px 0; "
                           "border-radius: 8px; }"),
            QStringLiteral("QSlider::groove:horizontal { height: 5px; background: #2a2f3a; border-radius: 2px; }"),
            QStringLiteral("QSlider::sub-page:horizontal { background: #2f6df0; border-radius: 2px; }"),
            QStringLiteral("QScrollBar:vertical { background: transparent; width: 10px; margin: 0; }"),
            QStringLiteral("QScrollBar::handle:vertical { background: #2a2f3a; border-radius: 5px; "
                           "min-height: 24px; }"),
            QStringLiteral("QToolButton { background: transparent; border-radius: 24px; }"),
            QStringLiteral("QLabel#coverArt { background: #23272f; border-radius: 6px; }"),
            QStringLiteral("QLabel#status { color: #8a93a3; font-size: 12px; background: #1b1e25; "
                           "border-top: 1px solid #2a2f3a; padding: 4px 12px; }"),
            QStringLiteral("QLabel#infoTitle, QLabel#queueTitle { font-size: 15px; font-weight: 700; }"),
            QStringLiteral("QHeaderView::section { background: #23272f; color: #8a93a3; padding: 5px 8px; "
                           "border: 0; border-right: 1px solid #15171c; }"),
            QStringLiteral("QTabBar::tab:selected { color: #e8eaed; border-bottom: 2px solid #2f6df0; }"),
        };
        // Each rule on a line of its own, indented by eight blanks.
        const QStringList lines = sheet.split(QLatin1Char('\n'));
        // The list is searched for a whole line, not a substring, so an extra property, a changed
        // blank or a different indent makes the rule fail. The rule itself is printed as the
        // message.
        for (const QString& rule : rules)
            QVERIFY2(lines.contains(QStringLiteral("        ") + rule), qPrintable(rule));
        // Groups are separated by a line holding only the indent, so eight groups leave seven such
        // lines. Together with the total below, this notices rules added or dropped outside the
        // list above.
        QCOMPARE(lines.count(QStringLiteral("        ")), 7); // eight groups
        QCOMPARE(lines.size(), 43);
    }

    void sizesLandInOrder()
    {
        // The sizes are all different and unlike the dark defaults, so two swapped arguments
        // cannot cancel out. The colours stay dark.
        Theme::Tokens t = Theme::darkTokens();
        t.titlePx = 101;
        t.smallPx = 102;
        t.radius = 103;
        t.buttonRadius = 104;
        t.scrollbarWidth = 211;
        t.grooveHeight = 51;
        t.handleSize = 11;
        const QString sheet = Theme::buildStyleSheet(t);
        QVERIFY(sheet.contains(QStringLiteral("QWidget#infoPanel, QFrame#transportBar { background: #1b1e25; }")));
        QVERIFY(sheet.contains(QStringLiteral("font-size: 101px")));
        QVERIFY(sheet.contains(QStringLiteral("QLabel#infoAlbum { color: #8a93a3; font-size: 102px; }")));
        QVERIFY(sheet.contains(QStringLiteral("QLabel#coverArt { background: #23272f; border-radius: 103px; }")));
        QVERIFY(sheet.contains(QStringLiteral("border-radius: 104px")));
        QVERIFY(sheet.contains(QStringLiteral("width: 211px; margin: 0;")));
        // Half the scrollbar width, rounded down: 211 / 2 = 105.
        QVERIFY(sheet.contains(QStringLiteral("border-radius: 105px; min-height: 24px;")));
        QVERIFY(sheet.contains(QStringLiteral("height: 51px; background: #2a2f3a; border-radius: 25px;")));
        // The vertical margin is half of groove minus handle: (51 - 11) / 2 = 20. With the dark
        // defaults the handle is the larger one, and (5 - 16) / 2 gives -5, which lets it stick
        // out of the groove. The radius is 11 / 2 = 5.
        QVERIFY(sheet.contains(QStringLiteral("width: 11px; margin: 20px 0; border-radius: 5px;")));
    }

    void darkPalette()
    {
        Theme::apply(Theme::Mode::Dark, QString());
        const QPalette p = QGuiApplication::palette();
        const QColor text(0xe8, 0xea, 0xed), muted(0x8a, 0x93, 0xa3), surface(0x1b, 0x1e, 0x25),
            surfaceAlt(0x23, 0x27, 0x2f), accent(0x2f, 0x6d, 0xf0), window(0x15, 0x17, 0x1c);
        for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            // Only WindowText, Text and ButtonText turn muted when disabled. Tooltip text keeps
            // the normal colour in all three groups, and placeholder text is muted in all three.
            const bool disabled = g == QPalette::Disabled;
            QCOMPARE(p.color(g, QPalette::Window), window);
            QCOMPARE(p.color(g, QPalette::WindowText), disabled ? muted : text);
            QCOMPARE(p.color(g, QPalette::Base), surface);
            QCOMPARE(p.color(g, QPalette::AlternateBase), surfaceAlt);
            QCOMPARE(p.color(g, QPalette::Text), disabled ? muted : text);
            QCOMPARE(p.color(g, QPalette::Button), surface);
            QCOMPARE(p.color(g, QPalette::ButtonText), disabled ? muted : text);
            QCOMPARE(p.color(g, QPalette::Highlight), accent);
            QCOMPARE(p.color(g, QPalette::HighlightedText), QColor(Qt::white));
            QCOMPARE(p.color(g, QPalette::PlaceholderText), muted);
            QCOMPARE(p.color(g, QPalette::ToolTipBase), surfaceAlt);
            QCOMPARE(p.color(g, QPalette::ToolTipText), text);
            // Roles the dark look does not name keep the desktop's values.
            for (QPalette::ColorRole r : {QPalette::Mid, QPalette::Shadow, QPalette::BrightText,
                                          QPalette::Accent})
                QCOMPARE(p.color(g, r), native.color(g, r));
        }
        QCOMPARE(qApp->styleSheet(), Theme::buildStyleSheet(Theme::darkTokens()));
    }

    void darkSheetReachesWidgets()
    {
        // Qt reports a sheet it cannot parse as a warning when widgets are polished.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("parse"), QRegularExpression::CaseInsensitiveOption));
        Theme::apply(Theme::Mode::Dark, QString());
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* artist = new QLabel(QStringLiteral("Artist"), &window);
        // The object names are what the sheet's id selectors match. Without them the labels would
        // be styled as ordinary ones.
        artist->setObjectName(QStringLiteral("infoArtist"));
        auto* status = new QLabel(QStringLiteral("Status"), &window);
        status->setObjectName(QStringLiteral("status"));
        auto* slider = new QSlider(Qt::Horizontal, &window);
        layout->addWidget(artist);
        layout->addWidget(status);
        layout->addWidget(slider);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // These values are read from the widgets after showing, since style sheet colours and
        // fonts reach a widget when it is polished.
        QCOMPARE(artist->palette().color(QPalette::WindowText), QColor(0x2f, 0x6d, 0xf0));
        QCOMPARE(status->palette().color(QPalette::WindowText), QColor(0x8a, 0x93, 0xa3));
        QCOMPARE(status->font().pixelSize(), 12);
    }

    // The frame of an unchecked box stands out from the window it sits on.
    void darkCheckBoxesStandOut()
    {
        Theme::apply(Theme::Mode::Dark, QString());
        QWidget page;
        page.setAutoFillBackground(true);
        auto* layout = new QVBoxLayout(&page);
        auto* box = new QCheckBox(QStringLiteral("Auto-play"), &page);
        layout->addWidget(box);
        page.resize(200, 60);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        const QColor window = page.palette().color(QPalette::Window);
        QStyleOptionButton option;
        option.initFrom(box);
        const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
        // The picture and the window colour are both taken while the dark look is still active.
        // The switch to System follows before the check, so a failed contrast does not leave the
        // dark look on.
        const QImage shot = box->grab().toImage();
        Theme::apply(Theme::Mode::System, QString());
        int contrast = 0;
        // The bottom and right of a QRect are its last row and column, hence the inclusive bounds.
        for (int y = indicator.top(); y <= indicator.bottom(); ++y) {
            for (int x = indicator.left(); x <= indicator.right(); ++x) {
                // The indicator is in logical pixels and the image in device pixels. At a ratio of
                // 2, x = 3 reads image column 6.
                const QColor c = shot.pixelColor(x * shot.devicePixelRatio(), y * shot.devicePixelRatio());
                contrast = std::max(contrast, std::abs(c.lightness() - window.lightness()));
            }
        }
        // One clearly different pixel is enough, as the largest difference counts. The dark window
        // has a lightness of about 24 out of 255, so some pixel must reach about 84.
        QVERIFY2(contrast >= 60, qPrintable(QString::number(contrast)));
    }

    void backToTheDesktopLook()
    {
        // Each case starts from Dark, so a switch that did nothing would be noticed. A missing
        // file and an empty path must both end in the desktop look, not keep the dark one.
        Theme::apply(Theme::Mode::Dark, QString());
        Theme::apply(Theme::Mode::System, QString());
        QCOMPARE(QGuiApplication::palette(), native);
        QCOMPARE(qApp->styleSheet(), QString());

        Theme::apply(Theme::Mode::Dark, QString());
        Theme::apply(Theme::Mode::Custom, testsupport::testTmp() + QStringLiteral("/does-not-exist.qss"));
        QCOMPARE(QGuiApplication::palette(), native);
        QCOMPARE(qApp->styleSheet(), QString());

        Theme::apply(Theme::Mode::Dark, QString());
        Theme::apply(Theme::Mode::Custom, QString());
        QCOMPARE(QGuiApplication::palette(), native);
        QCOMPARE(qApp->styleSheet(), QString());
    }

    void customStyleSheetFile()
    {
        const QString path = testsupport::testTmp() + QStringLiteral("/look.qss");
        // The two escaped bytes are one letter in UTF-8, so decoding the file as Latin-1 would
        // give a different string.
        const QByteArray text = "/* gr\xc3\xbcn */\nQLabel { color: #00ff00; }\n";
        {
            // The inner scope closes the file, which flushes the buffered text before the theme
            // reads it.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QCOMPARE(f.write(text), text.size());
        }
        Theme::apply(Theme::Mode::Dark, QString());
        Theme::apply(Theme::Mode::Custom, path);
        QCOMPARE(qApp->styleSheet(), QString::fromUtf8(text));
        QCOMPARE(QGuiApplication::palette(), native);
        Theme::apply(Theme::Mode::System, QString());
    }

    // Read on the GUI thread, so only a regular file of sane size is read;
    // anything else leaves the sheet empty with a line saying why, at once.
    void unusableStyleSheetFileRefused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a file of 64 MiB") << "huge";
        QTest::newRow("a FIFO with no writer") << "fifo";
        QTest::newRow("an endless device") << "device";
        QTest::newRow("a folder") << "folder";
    }

    void unusableStyleSheetFileRefused()
    {
        QFETCH(QString, kind);
        QString path = testsupport::testTmp() + QStringLiteral("/refused-") + kind + QStringLiteral(".qss");
        // Clears what an earlier run left: the first call handles a file or FIFO, the second a
        // folder. A leftover FIFO would make mkfifo fail. This must stay ahead of the device case,
        // which points path at a system device.
        QFile::remove(path);
        QDir(path).removeRecursively();
        if (kind == QLatin1String("huge")) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("QLabel { color: #00ff00; }\n");
            // The file starts with a valid rule and is then stretched to 67,108,864 bytes, so
            // reading it anyway would give a sheet that is not empty.
            QVERIFY(f.resize(64LL * 1024 * 1024));
        } else if (kind == QLatin1String("fifo")) {
            // Opening a FIFO for reading normally blocks until a writer appears. Mode 0600 lets
            // the owner read it, so permissions are not the reason for the refusal.
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else if (kind == QLatin1String("device")) {
            path = QStringLiteral("/dev/zero");
        } else {
            QVERIFY(QDir().mkpath(path));
        }
        g_messages.clear();
        g_testHandler = qInstallMessageHandler(capture);
        QElapsedTimer clock;
        clock.start();
        Theme::apply(Theme::Mode::Custom, path);
        const qint64 took = clock.elapsed();
        // The handler, the sheet and the theme are dealt with before the first check, because a
        // failing QVERIFY leaves the function at once.
        qInstallMessageHandler(g_testHandler);
        const QString sheet = qApp->styleSheet();
        Theme::apply(Theme::Mode::System, QString());
        QVERIFY(sheet.isEmpty());
        QVERIFY2(took < 1000, qPrintable(QString::number(took)));
        QCOMPARE(g_messages.size(), 1);
        QVERIFY2(g_messages.at(0).contains(path), qPrintable(g_messages.at(0)));
    }

    void unknownModeChangesNothing()
    {
        // Starting from Dark makes the check meaningful: a fall back to the desktop look would
        // change both palette and sheet.
        Theme::apply(Theme::Mode::Dark, QString());
        const QPalette dark = QGuiApplication::palette();
        Theme::apply(Theme::Mode(9), QString());
        QCOMPARE(QGuiApplication::palette(), dark);
        QCOMPARE(qApp->styleSheet(), Theme::buildStyleSheet(Theme::darkTokens()));
        Theme::apply(Theme::Mode::System, QString());
    }

    void platformLine_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("styleName");
        QTest::addColumn<QByteArray>("platformTheme"); // "-" for unset
        QTest::addColumn<QByteArray>("desktop");
        QTest::addColumn<QString>("tail");
        // The style name is recognised in any case but must be printed as given. The hint after
        // the arrow belongs to System mode; the last two rows expect none, even with a Breeze
        // style.
        QTest::newRow("system, Breeze in any case, desktop unset")
            << int(Theme::Mode::System) << "BreeZe" << QByteArray("-") << QByteArray("-")
            << "QT_QPA_PLATFORMTHEME=<unset> XDG_CURRENT_DESKTOP=<unset> -> KDE platform theme active";
        // A variable set to nothing prints as nothing, not as <unset>.
        QTest::newRow("system, other style, set but empty theme")
            << int(Theme::Mode::System) << "fusion" << QByteArray("") << QByteArray("GNOME")
            << "QT_QPA_PLATFORMTHEME= XDG_CURRENT_DESKTOP=GNOME -> non-KDE style (plasma-integration missing?)";
        QTest::newRow("dark: no hint") << int(Theme::Mode::Dark) << "breeze" << QByteArray("kde")
                                       << QByteArray("KDE") << "QT_QPA_PLATFORMTHEME=kde XDG_CURRENT_DESKTOP=KDE";
        QTest::newRow("custom: no hint") << int(Theme::Mode::Custom) << "fusion" << QByteArray("-")
                                         << QByteArray("-") << "QT_QPA_PLATFORMTHEME=<unset> XDG_CURRENT_DESKTOP=<unset>";
    }
    void platformLine()
    {
        QFETCH(int, mode);
        QFETCH(QString, styleName);
        QFETCH(QByteArray, platformTheme);
        QFETCH(QByteArray, desktop);
        QFETCH(QString, tail);

        const bool hadTheme = qEnvironmentVariableIsSet("QT_QPA_PLATFORMTHEME");
        const QByteArray oldTheme = qgetenv("QT_QPA_PLATFORMTHEME");
        const bool hadDesktop = qEnvironmentVariableIsSet("XDG_CURRENT_DESKTOP");
        const QByteArray oldDesktop = qgetenv("XDG_CURRENT_DESKTOP");
        auto set = [](const char* name, const QByteArray& v) {
            if (v == "-")
                qunsetenv(name);
            else
                qputenv(name, v);
        };
        set("QT_QPA_PLATFORMTHEME", platformTheme);
        set("XDG_CURRENT_DESKTOP", desktop);

        QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"));
        // The style is really Fusion under a borrowed object name, so the Breeze rows do not need
        // that style installed. QApplication owns it, and the later setStyle call replaces it.
        style->setObjectName(styleName);
        QApplication::setStyle(style);

        g_messages.clear();
        g_testHandler = qInstallMessageHandler(capture);
        Theme::logPlatformTheme(Theme::Mode(mode));
        qInstallMessageHandler(g_testHandler);

        restoreEnv("QT_QPA_PLATFORMTHEME", oldTheme, hadTheme);
        restoreEnv("XDG_CURRENT_DESKTOP", oldDesktop, hadDesktop);
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

        QCOMPARE(g_messages.size(), 1);
        // The platform and icon theme names come from the running session, so the test does not
        // depend on the desktop. Passing all strings to one arg call fills the places in a single
        // pass, so a percent sign in a value is not taken for a placeholder.
        const QString expected = QStringLiteral("[theme] mode=%1 style=%2 platform=%3 iconTheme=%4 | %5")
                                     .arg(Theme::modeToString(Theme::Mode(mode)), styleName,
                                          QGuiApplication::platformName(), QIcon::themeName(), tail);
        QCOMPARE(g_messages.first(), expected);
    }
};

// With widgets in use this creates a QApplication, which the style and sheet calls need. The moc
// output is included below because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestTheme)
#include "tst_theme.moc"
