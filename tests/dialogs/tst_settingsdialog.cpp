/*
 * Drives the settings dialog the way a user would, through widgets looked up by object name, and
 * checks what it shows, which preview signals it sends and what it leaves in the settings. The
 * tests share one settings file, so init() empties it before each test function and data row; a
 * test then writes the values it needs before building the dialog, because the dialog shows what
 * was stored at that moment. Tests that care about writes as such pass a recording store instead
 * of the application's settings. File choosers and message boxes are answered by ScriptedAnswers,
 * which has to be primed before the button is clicked. The log tests also depend on the logger
 * that initTestCase() installs.
 */
#include "dialogs/settingsdialog.h"

#include "core/keys.h"
#include "core/logger.h"
#include "core/settings.h"
#include "core/settingsstore.h"
#include "playback/shaderart.h"
#include "remote/subsonicclient.h"
#include "remote/ytdlp.h"
#include "remote/ytdlpmanager.h"
#include "tests/support/scriptedanswers.h"
#include "tests/support/subsonicstub.h"

#include <QApplication>
#include <QAudioDevice>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMediaDevices>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QThread>
#include <QTextDocument>
#include <QUrlQuery>
#include <qpa/qwindowsysteminterface.h>

#include <sys/stat.h>

#include <memory>

using testsupport::ScriptedAnswers;

namespace {

// The real settings file, with every key written noted in order.
class RecordingStore final : public SettingsStore
{
public:
    // The list stays the caller's and is written through this pointer, so it must outlive the
    // store. The tests declare the list before the Settings that owns the store, which gives the
    // right order of destruction.
    explicit RecordingStore(QStringList* written)
        : written(written)
    {
    }
    // Reads are passed on without a note, so the list holds writes only and an empty list proves
    // that nothing was written.
    QVariant value(const QString& key, const QVariant& defaultValue) const override
    {
        return file.value(key, defaultValue);
    }
    // A key written twice is noted twice, and writing an unchanged value is noted too. Comparing
    // the whole list therefore checks order, completeness and the absence of repeats in one go.
    void setValue(const QString& key, const QVariant& value) override
    {
        written->append(key);
        file.setValue(key, value);
    }

private:
    QSettingsStore file;
    QStringList* written;
};

// Searches the whole tree below parent, and both the type and the object name have to match: a
// label is not found when a combo box of the same name is asked for. A miss returns null after a
// warning that names the child, which tells more than the failed check or crash that follows in
// the caller.
template <typename T>
T* child(QObject* parent, const char* name)
{
    T* w = parent->findChild<T*>(QString::fromLatin1(name));
    if (!w)
        qWarning("no child %s", name);
    return w;
}

// Acts on the file chosen by the organisation and application names, so initTestCase() must have
// set those first. The sync() writes the emptied state out at once.
void clearSettings()
{
    QSettings s;
    s.clear();
    s.sync();
}

// Goes past the Settings class to the raw value under the key. A key that was never written gives
// an invalid QVariant, which reads as an empty string.
QVariant stored(const QString& key)
{
    QSettings s;
    return s.value(key);
}

// Writes the array layout of QSettings: two folders give library/folders/1/label,
// library/folders/1/path, the same pair under 2, and a size of 2. The indexes passed in count from
// 0, those in the keys from 1, and endArray() is what records the size.
void writeFolders(const QList<LibraryFolder>& folders)
{
    QSettings s;
    s.beginWriteArray(QStringLiteral("library/folders"));
    for (int i = 0; i < folders.size(); ++i) {
        s.setArrayIndex(i);
        s.setValue(QStringLiteral("label"), folders.at(i).label);
        s.setValue(QStringLiteral("path"), folders.at(i).path);
    }
    s.endArray();
}

// Collects the item data, not the visible text. storedShaderSelected() checks separately that the
// two agree for the entry shown.
QStringList shaderNames(QComboBox* box)
{
    QStringList out;
    for (int i = 0; i < box->count(); ++i)
        out.append(box->itemData(i).toString());
    return out;
}

// Receives what the dialog hands to the desktop's URL handler.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> urls;

public slots:
    // Called by name: setUrlHandler() is given the string "open", so this has to remain a slot
    // taking a QUrl, and renaming it would break only at run time.
    void open(const QUrl& url) { urls.append(url); }
};

} // namespace

// Qt Test runs each private slot as a test, apart from the reserved initTestCase() and init(). A
// slot ending in _data fills the table for the test of the same name, which then runs once per
// row, so the two names must be changed together.
class TestSettingsDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void untouchedOkWritesEveryKeyInOrder();
    void storedValuesNormalisedByOk_data();
    void storedValuesNormalisedByOk();
    void editedValuesStored_data();
    void editedValuesStored();
    void cancelWritesAndEmitsNothing();
    void themePreview();
    void stylesheetBrowse_data();
    void stylesheetBrowse();
    void devicePreview();
    void visualizerAndDiscordPreviews();
    void storedShaderSelected_data();
    void storedShaderSelected();
    void resetConfirmation_data();
    void resetConfirmation();
    void ytPathFieldFollowsManagedChoice();
    void wheelOverABoxScrollsThePage_data();
    void wheelOverABoxScrollsThePage();
    void unusableStylesheetFileTold_data();
    void unusableStylesheetFileTold();

    void libraryFolders();
    void addFolder_data();
    void addFolder();
    void selectLibraryTab();

    void logFollowsLines();
    void logKeepsScrolledUpView();
    void logClearCopyOpen();
    void logCarriesNoSecret();
    void onlyOwnTextIsRich();

private:
    // The returned Settings owns the store, but not the list, which the caller keeps alive. Used
    // where a test must know whether, and in what order, the dialog wrote; the other tests go
    // through Settings::app().
    std::unique_ptr<Settings> recording(QStringList* written)
    {
        return std::make_unique<Settings>(std::make_unique<RecordingStore>(written));
    }
};

void TestSettingsDialog::initTestCase()
{
    // These names decide which file a plain QSettings opens, so they come before the first one is
    // built. Logger::install() has to run before the log tests, which expect their qInfo() lines
    // to turn up in the dialog.
    QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
    QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
    Logger::install();
}

void TestSettingsDialog::init()
{
    // Runs before every data row as well as every test. Without it the value stored by one row
    // would still be there when the dialog of the next row is built.
    clearSettings();
}

void TestSettingsDialog::untouchedOkWritesEveryKeyInOrder()
{
    // Eleven of the fourteen keys get a value here. The other three, audio/outputDevice,
    // ytdlp/useManaged and ui/visualizerShader, stay unset, and OK has to write them all the same.
    QSettings raw;
    raw.setValue(QStringLiteral("ui/theme"), QStringLiteral("dark"));
    raw.setValue(QStringLiteral("ui/themeFile"), QStringLiteral("/styles/a.qss"));
    raw.setValue(QStringLiteral("ui/restoreQueue"), false);
    raw.setValue(QStringLiteral("ui/autoPlay"), true);
    raw.setValue(QStringLiteral("library/autoSync"), true);
    raw.setValue(QStringLiteral("ytdlp/path"), QStringLiteral("/opt/bin/yt-dlp"));
    raw.setValue(QStringLiteral("playback/preferHq"), 2);
    raw.setValue(QStringLiteral("playback/ignoreTitles"), QStringList{QStringLiteral("^intro$"), QStringLiteral("x")});
    raw.setValue(QStringLiteral("ui/visualizer"), true);
    raw.setValue(QStringLiteral("discord/enabled"), true);
    raw.setValue(QStringLiteral("discord/appId"), QStringLiteral("1234"));
    raw.sync();

    QStringList written;
    auto settings = recording(&written);
    SettingsDialog dialog(*settings, nullptr);
    // Filling the widgets while the dialog is built must not count as an edit, so nothing may have
    // been written before OK.
    QVERIFY(written.isEmpty());
    dialog.accept();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(!dialog.resetRequested);

    // The full set of keys OK writes, in order. A new setting belongs in this list, and it also
    // changes the count of 14 that resetConfirmation() expects.
    const QStringList order = {
        QStringLiteral("ui/theme"),           QStringLiteral("ui/themeFile"),
        QStringLiteral("ui/restoreQueue"),    QStringLiteral("ui/autoPlay"),
        QStringLiteral("library/autoSync"),   QStringLiteral("audio/outputDevice"),
        QStringLiteral("ytdlp/path"),         QStringLiteral("ytdlp/useManaged"),
        QStringLiteral("playback/preferHq"),  QStringLiteral("playback/ignoreTitles"),
        QStringLiteral("ui/visualizer"),      QStringLiteral("ui/visualizerShader"),
        QStringLiteral("discord/enabled"),    QStringLiteral("discord/appId"),
    };
    QCOMPARE(written, order);

    // Read back through a new QSettings, so the check covers what reached the file's store and not
    // what the dialog or its Settings object hold.
    QSettings after;
    QCOMPARE(after.value(QStringLiteral("ui/theme")).toString(), QStringLiteral("dark"));
    QCOMPARE(after.value(QStringLiteral("ui/themeFile")).toString(), QStringLiteral("/styles/a.qss"));
    QCOMPARE(after.value(QStringLiteral("ui/restoreQueue")).toBool(), false);
    QCOMPARE(after.value(QStringLiteral("ui/autoPlay")).toBool(), true);
    QCOMPARE(after.value(QStringLiteral("library/autoSync")).toBool(), true);
    // No device was stored, so the entry for the system default is written, whose data is an empty
    // byte array; devicePreview() checks that entry.
    QCOMPARE(after.value(QStringLiteral("audio/outputDevice")).toByteArray(), QByteArray());
    QCOMPARE(after.value(QStringLiteral("ytdlp/path")).toString(), QStringLiteral("/opt/bin/yt-dlp"));
    QCOMPARE(after.value(QStringLiteral("ytdlp/useManaged")).toBool(), false);
    QCOMPARE(after.value(QStringLiteral("playback/preferHq")).toInt(), 2);
    // The extra parentheses keep the comma inside the braces from being taken as another macro
    // argument.
    QCOMPARE(after.value(QStringLiteral("playback/ignoreTitles")).toStringList(),
             (QStringList{QStringLiteral("^intro$"), QStringLiteral("x")}));
    QCOMPARE(after.value(QStringLiteral("ui/visualizer")).toBool(), true);
    QCOMPARE(after.value(QStringLiteral("discord/enabled")).toBool(), true);
    QCOMPARE(after.value(QStringLiteral("discord/appId")).toString(), QStringLiteral("1234"));
}

void TestSettingsDialog::storedValuesNormalisedByOk_data()
{
    // Each row stores one value under one key, opens the dialog and presses OK without touching
    // anything. What differs between before and after is the dialog's own tidying.
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("before");
    QTest::addColumn<QVariant>("after");

    // The stylesheet path is taken literally, since a file name may begin or end with a blank. The
    // yt-dlp path and the application ID in the next rows lose their outer blanks.
    QTest::newRow("stylesheet path keeps its blanks")
        << "ui/themeFile" << QVariant(QStringLiteral("  /s/a b.qss ")) << QVariant(QStringLiteral("  /s/a b.qss "));
    QTest::newRow("yt-dlp path is trimmed")
        << "ytdlp/path" << QVariant(QStringLiteral("  /opt/yt-dlp \t")) << QVariant(QStringLiteral("/opt/yt-dlp"));
    QTest::newRow("application ID is trimmed")
        << "discord/appId" << QVariant(QStringLiteral(" 42 ")) << QVariant(QStringLiteral("42"));
    // An unknown quality falls back to 0 and is not clamped to the nearest valid one: 3 becomes 0,
    // although 2 is accepted, as untouchedOkWritesEveryKeyInOrder() shows.
    QTest::newRow("quality out of range stores 0") << "playback/preferHq" << QVariant(3) << QVariant(0);
    QTest::newRow("negative quality stores 0") << "playback/preferHq" << QVariant(-1) << QVariant(0);
    // Theme names are matched with case, so "Dark" is not the known "dark" and counts as unknown.
    QTest::newRow("unknown theme name stores system")
        << "ui/theme" << QVariant(QStringLiteral("Dark")) << QVariant(QStringLiteral("system"));
    QTest::newRow("custom theme kept") << "ui/theme" << QVariant(QStringLiteral("custom"))
                                       << QVariant(QStringLiteral("custom"));
    // Pressing OK while the chosen output is absent must not switch the user to the system
    // default.
    QTest::newRow("a device not plugged in is kept")
        << "audio/outputDevice" << QVariant(QByteArray("no-such-sink")) << QVariant(QByteArray("no-such-sink"));
}

void TestSettingsDialog::storedValuesNormalisedByOk()
{
    QFETCH(QString, key);
    QFETCH(QVariant, before);
    QFETCH(QVariant, after);
    {
        // The inner scope destroys this QSettings, which writes its value out, before the dialog
        // is built.
        QSettings raw;
        raw.setValue(key, before);
    }
    SettingsDialog dialog(Settings::app(), nullptr);
    dialog.accept();
    const QVariant now = stored(key);
    // A device ID is raw bytes and is compared as such. The rest is compared as text, so that the
    // number 0 and a stored "0" count as equal whichever type the settings return.
    if (after.metaType() == QMetaType::fromType<QByteArray>())
        QCOMPARE(now.toByteArray(), after.toByteArray());
    else
        QCOMPARE(now.toString(), after.toString());
}

void TestSettingsDialog::editedValuesStored_data()
{
    // The word SYSTEM in a text stands for the path of the yt-dlp found on this machine, which is
    // known only at run time. The expected value is a list for the sake of the ignore patterns;
    // for the other keys just its first element counts.
    QTest::addColumn<QString>("widget");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QStringList>("expected");

    // Traced through: the first line loses its outer blanks, the empty line and the line of three
    // blanks vanish, and the last line keeps neither \r nor \n. Three patterns remain, with
    // "^intro$" both first and last.
    QTest::newRow("ignore titles: trimmed patterns, blank lines dropped, order and duplicates kept")
        << "ignoreTitlesEdit" << "  ^intro$  \n\n\\[skit\\]\n   \n^intro$\r\n" << "playback/ignoreTitles"
        << QStringList{QStringLiteral("^intro$"), QStringLiteral("\\[skit\\]"), QStringLiteral("^intro$")};
    QTest::newRow("ignore titles: only blanks stores nothing")
        << "ignoreTitlesEdit" << " \n\t\n" << "playback/ignoreTitles" << QStringList{};
    // A path equal to the system's copy is not stored as a path of the user's own. The next row
    // shows that the blanks are trimmed before the two are compared.
    QTest::newRow("yt-dlp path showing the system's copy stores empty")
        << "ytDlpPathEdit" << "SYSTEM" << "ytdlp/path" << QStringList{QString()};
    QTest::newRow("yt-dlp path with blanks around the system's copy stores empty")
        << "ytDlpPathEdit" << " SYSTEM " << "ytdlp/path" << QStringList{QString()};
    QTest::newRow("another yt-dlp path is stored trimmed")
        << "ytDlpPathEdit" << " /home/u/bin/yt-dlp " << "ytdlp/path" << QStringList{QStringLiteral("/home/u/bin/yt-dlp")};
    QTest::newRow("application ID typed with blanks")
        << "discordAppIdEdit" << "\t987 " << "discord/appId" << QStringList{QStringLiteral("987")};
}

void TestSettingsDialog::editedValuesStored()
{
    QFETCH(QString, widget);
    QFETCH(QString, text);
    QFETCH(QString, key);
    QFETCH(QStringList, expected);
    const QString system = YtDlp::systemPath();
    if (text.contains(QLatin1String("SYSTEM"))) {
        // Without the skip, SYSTEM would be replaced by nothing, the field would be blank and the
        // row would pass without having tested the comparison. Rows that don't mention SYSTEM run
        // on every machine.
        if (system.isEmpty())
            QSKIP("no yt-dlp on this system");
        text.replace(QLatin1String("SYSTEM"), system);
    }

    SettingsDialog dialog(Settings::app(), nullptr);
    // Looked up as a plain QWidget because the rows name two kinds of editor, which share no
    // function for setting the text; the casts below pick the right one.
    QWidget* w = dialog.findChild<QWidget*>(widget);
    QVERIFY(w);
    if (auto* edit = qobject_cast<QPlainTextEdit*>(w))
        edit->setPlainText(text);
    else if (auto* line = qobject_cast<QLineEdit*>(w))
        line->setText(text);
    dialog.accept();
    // The patterns are a list and are read through their typed key. The others are single strings,
    // and value(0) yields an empty string even if a row lists nothing.
    if (key == QLatin1String("playback/ignoreTitles"))
        QCOMPARE(Settings::app().get(keys::ignoreTitles), expected);
    else
        QCOMPARE(stored(key).toString(), expected.value(0));
}

void TestSettingsDialog::cancelWritesAndEmitsNothing()
{
    {
        QSettings raw;
        raw.setValue(QStringLiteral("ui/theme"), QStringLiteral("custom"));
        raw.setValue(QStringLiteral("ui/visualizer"), true);
    }
    // The list of key names reveals a key added or removed, but not one rewritten with a new
    // value. That case is caught by the recording store, so the two checks belong together.
    const QStringList keysBefore = QSettings().allKeys();
    QStringList written;
    auto settings = recording(&written);
    SettingsDialog dialog(*settings, nullptr);
    QSignalSpy theme(&dialog, &SettingsDialog::themeChanged);
    QSignalSpy device(&dialog, &SettingsDialog::audioDeviceChanged);
    QSignalSpy visualizer(&dialog, &SettingsDialog::visualizerChanged);
    QSignalSpy discord(&dialog, &SettingsDialog::discordEnabledChanged);
    dialog.show();
    // The key press goes to a real, exposed window, so Escape takes the same way out as it does
    // for a user and ends in a rejected dialog.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QTRY_VERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    // Counts can't be negative, so a sum of 0 means that none of the four signals was sent,
    // neither while the dialog was built nor on the way out.
    QCOMPARE(theme.count() + device.count() + visualizer.count() + discord.count(), 0);
    QVERIFY(written.isEmpty());
    QCOMPARE(QSettings().allKeys(), keysBefore);
}

void TestSettingsDialog::themePreview()
{
    {
        QSettings raw;
        raw.setValue(QStringLiteral("ui/themeFile"), QStringLiteral("/s/mine.qss"));
    }
    SettingsDialog dialog(Settings::app(), nullptr);
    auto* selector = child<QComboBox>(&dialog, "themeSelector");
    auto* field = child<QLineEdit>(&dialog, "stylesheetPathEdit");
    auto* browse = child<QPushButton>(&dialog, "stylesheetBrowseButton");
    QVERIFY(selector && field && browse);
    // No theme is stored, so the entry with data 0 is shown. The path field and its button are
    // usable only with the custom theme, data 2, though the stored path is kept in the field
    // throughout.
    QCOMPARE(selector->currentData().toInt(), 0);
    QVERIFY(!field->isEnabled());
    QVERIFY(!browse->isEnabled());

    QSignalSpy theme(&dialog, &SettingsDialog::themeChanged);
    // The entry is looked up by its data, so the order of the entries in the box may change
    // without breaking the test.
    selector->setCurrentIndex(selector->findData(1));
    QCOMPARE(theme.count(), 1);
    QCOMPARE(theme.at(0).at(0).value<Theme::Mode>(), Theme::Mode::Dark);
    // The path goes along with every theme preview seen here, even for the dark theme, where the
    // field is disabled.
    QCOMPARE(theme.at(0).at(1).toString(), QStringLiteral("/s/mine.qss"));
    QVERIFY(!field->isEnabled());

    selector->setCurrentIndex(selector->findData(2));
    QCOMPARE(theme.count(), 2);
    QCOMPARE(theme.at(1).at(0).value<Theme::Mode>(), Theme::Mode::Custom);
    QVERIFY(field->isEnabled());
    QVERIFY(browse->isEnabled());

    // Leaving the field previews again, with or without a change.
    dialog.show();
    // Being exposed isn't enough here: a widget gets the keyboard focus only in an active window,
    // and the next checks rest on focus moving in and out of the field.
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    field->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(field->hasFocus());
    // Drops the two previews from above, so that the counts below start with the move out of the
    // field.
    theme.clear();
    selector->setFocus(Qt::TabFocusReason);
    QTRY_COMPARE(theme.count(), 1);
    QCOMPARE(theme.at(0).at(1).toString(), QStringLiteral("/s/mine.qss"));
    field->setFocus(Qt::TabFocusReason);
    // Entering a line edit with the Tab reason selects its whole text, and typing would replace
    // it. End clears the selection and puts the cursor last, so "/s/mine.qss" becomes
    // "/s/mine.qssx".
    QTest::keyClick(field, Qt::Key_End);
    QTest::keyClicks(field, QStringLiteral("x"));
    // Typing alone sends no preview; the count stays at 1 until Return makes it 2. A half-typed
    // path is thus not tried out after each letter.
    QCOMPARE(theme.count(), 1);
    QTest::keyClick(field, Qt::Key_Return);
    QCOMPARE(theme.count(), 2);
    QCOMPARE(theme.at(1).at(1).toString(), QStringLiteral("/s/mine.qssx"));
    dialog.accept();
    QCOMPARE(Settings::app().get(keys::theme), QStringLiteral("custom"));
    QCOMPARE(Settings::app().get(keys::themeFile), QStringLiteral("/s/mine.qssx"));
}

void TestSettingsDialog::stylesheetBrowse_data()
{
    // An empty answer plays the part of a cancelled chooser. HOME is replaced by the home
    // directory when the row runs.
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("startsAt");
    QTest::newRow("empty field starts at home, a pick is previewed") << "" << "/s/picked.qss" << "HOME";
    QTest::newRow("starts at the field's path") << "/s/old.qss" << "/s/picked.css" << "/s/old.qss";
    QTest::newRow("cancelled changes nothing") << "/s/old.qss" << "" << "/s/old.qss";
}

void TestSettingsDialog::stylesheetBrowse()
{
    QFETCH(QString, field);
    QFETCH(QString, answer);
    QFETCH(QString, startsAt);
    if (startsAt == QLatin1String("HOME"))
        startsAt = QDir::homePath();
    {
        QSettings raw;
        // The custom theme has to be stored first, because the browse button is disabled under any
        // other and click() on a disabled button does nothing.
        raw.setValue(QStringLiteral("ui/theme"), QStringLiteral("custom"));
        raw.setValue(QStringLiteral("ui/themeFile"), field);
    }
    SettingsDialog dialog(Settings::app(), nullptr);
    ScriptedAnswers answers;
    // Has to be in place before the click: click() returns only after the slot has run, chooser
    // included, so there is no later moment to answer.
    answers.answerFile(answer);
    QSignalSpy theme(&dialog, &SettingsDialog::themeChanged);
    child<QPushButton>(&dialog, "stylesheetBrowseButton")->click();

    QCOMPARE(answers.fileRequests.size(), 1);
    const ModalSeam::FileRequest& r = answers.fileRequests.at(0);
    QCOMPARE(r.parent, &dialog);
    QCOMPARE(r.mode, ModalSeam::FileMode::OpenFile);
    QCOMPARE(r.caption, QStringLiteral("Choose a Qt stylesheet"));
    QCOMPARE(r.filter, QStringLiteral("Qt stylesheets (*.qss *.css);;All files (*)"));
    QCOMPARE(r.directory, startsAt);
    // Cancelling must neither preview nor empty the field. A pick must preview exactly once,
    // without waiting for Return or for the field to lose focus.
    if (answer.isEmpty()) {
        QCOMPARE(theme.count(), 0);
        QCOMPARE(child<QLineEdit>(&dialog, "stylesheetPathEdit")->text(), field);
    } else {
        QCOMPARE(theme.count(), 1);
        QCOMPARE(theme.at(0).at(0).value<Theme::Mode>(), Theme::Mode::Custom);
        QCOMPARE(theme.at(0).at(1).toString(), answer);
    }
}

void TestSettingsDialog::devicePreview()
{
    const QList<QAudioDevice> outputs = QMediaDevices::audioOutputs();
    if (outputs.isEmpty())
        QSKIP("no audio output (the test runs with a null sink)");
    {
        QSettings raw;
        // Storing the last output, not the first, shows that the dialog looks the device up by ID
        // when there are several.
        raw.setValue(QStringLiteral("audio/outputDevice"), outputs.last().id());
    }
    SettingsDialog dialog(Settings::app(), nullptr);
    auto* selector = child<QComboBox>(&dialog, "outputDeviceSelector");
    QVERIFY(selector);
    // One entry more than there are outputs: "System default" is at 0, so output i is found at
    // entry i + 1.
    QCOMPARE(selector->count(), outputs.size() + 1);
    QCOMPARE(selector->itemText(0), QStringLiteral("System default"));
    QCOMPARE(selector->itemData(0).toByteArray(), QByteArray());
    QCOMPARE(selector->itemText(1), outputs.first().description());
    QCOMPARE(selector->currentData().toByteArray(), outputs.last().id());

    QSignalSpy device(&dialog, &SettingsDialog::audioDeviceChanged);
    // A box reports only real changes. It starts on the last output, goes to 0 and then to 1, so
    // both steps count, even with a single output, where the start was 1 as well.
    selector->setCurrentIndex(0);
    QCOMPARE(device.count(), 1);
    QCOMPARE(device.at(0).at(0).toByteArray(), QByteArray());
    selector->setCurrentIndex(1);
    QCOMPARE(device.count(), 2);
    QCOMPARE(device.at(1).at(0).toByteArray(), outputs.first().id());
    dialog.accept();
    QCOMPARE(Settings::app().get(keys::audioDevice), outputs.first().id());
}

void TestSettingsDialog::visualizerAndDiscordPreviews()
{
    {
        QSettings raw;
        raw.setValue(QStringLiteral("ui/visualizer"), true);
        raw.setValue(QStringLiteral("ui/visualizerShader"), QStringLiteral("no-longer-there"));
    }
    SettingsDialog dialog(Settings::app(), nullptr);
    auto* check = child<QCheckBox>(&dialog, "visualizerCheck");
    auto* shader = child<QComboBox>(&dialog, "shaderSelector");
    auto* discord = child<QCheckBox>(&dialog, "discordCheck");
    QVERIFY(check && shader && discord);
    const QStringList names = shaderNames(shader);
    QCOMPARE(names, ShaderArt::availableShaders());
    // The test switches to entry 1 further down, so a single shader would not do.
    QVERIFY(names.size() > 1);
    QVERIFY(shader->isEnabled());
    // A stored shader that is gone shows, and stores, the first one.
    QCOMPARE(shader->currentIndex(), 0);

    QSignalSpy visualizer(&dialog, &SettingsDialog::visualizerChanged);
    QSignalSpy presence(&dialog, &SettingsDialog::discordEnabledChanged);
    // Switching off still sends the shader's name along with the flag, so the receiver gets both
    // values in every signal. The selector is usable only while the visualizer is on.
    check->setChecked(false);
    QVERIFY(!shader->isEnabled());
    QCOMPARE(visualizer.count(), 1);
    QCOMPARE(visualizer.at(0).at(0).toBool(), false);
    QCOMPARE(visualizer.at(0).at(1).toString(), names.value(0));
    check->setChecked(true);
    QVERIFY(shader->isEnabled());
    QCOMPARE(visualizer.count(), 2);
    QCOMPARE(visualizer.at(1).at(0).toBool(), true);
    // Choosing another shader goes through the same signal as the check box, which makes this the
    // third.
    shader->setCurrentIndex(1);
    QCOMPARE(visualizer.count(), 3);
    QCOMPARE(visualizer.at(2).at(1).toString(), names.at(1));

    QCOMPARE(discord->isChecked(), false);
    discord->setChecked(true);
    QCOMPARE(presence.count(), 1);
    QCOMPARE(presence.at(0).at(0).toBool(), true);
    QCOMPARE(child<QLineEdit>(&dialog, "discordAppIdEdit")->placeholderText(),
             QStringLiteral("Discord application ID"));

    dialog.accept();
    QCOMPARE(Settings::app().get(keys::visualizerShader), names.at(1));
    QCOMPARE(Settings::app().get(keys::discordEnabled), true);
}

void TestSettingsDialog::storedShaderSelected_data()
{
    // The enabled column is both stored as ui/visualizer and expected as the state of the
    // selector. With it false, the right shader must still be shown, and stored by OK, though the
    // box can't be used.
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("enabled");
    const QStringList names = ShaderArt::availableShaders();
    QTest::newRow("a listed shader") << "spiral" << "spiral" << false;
    // This case differs from a shader that is gone: with none stored the box shows "plasma"
    // wherever it stands in the list, while an unknown name falls back to the first entry.
    QTest::newRow("none stored: the one drawn by default") << "" << "plasma" << true;
    QTest::newRow("gone: the first") << "removed.llm" << names.value(0) << false;
}

void TestSettingsDialog::storedShaderSelected()
{
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    QFETCH(bool, enabled);
    {
        QSettings raw;
        raw.setValue(QStringLiteral("ui/visualizerShader"), stored);
        raw.setValue(QStringLiteral("ui/visualizer"), enabled);
    }
    SettingsDialog dialog(Settings::app(), nullptr);
    auto* shader = child<QComboBox>(&dialog, "shaderSelector");
    QCOMPARE(shader->currentData().toString(), shown);
    QCOMPARE(shader->currentText(), shown);
    QCOMPARE(shader->isEnabled(), enabled);
    dialog.accept();
    QCOMPARE(Settings::app().get(keys::visualizerShader), shown);
}

void TestSettingsDialog::resetConfirmation_data()
{
    QTest::addColumn<int>("answer"); // -1: the box closed without a button
    QTest::addColumn<bool>("reset");
    QTest::newRow("Reset confirms") << int(QMessageBox::Reset) << true;
    QTest::newRow("Cancel keeps everything") << int(QMessageBox::Cancel) << false;
    QTest::newRow("closing the box keeps everything") << -1 << false;
}

void TestSettingsDialog::resetConfirmation()
{
    QFETCH(int, answer);
    QFETCH(bool, reset);
    {
        QSettings raw;
        // Gives the accepted case a value to find again, which tells saving the settings apart
        // from erasing them.
        raw.setValue(QStringLiteral("ui/autoPlay"), true);
    }
    QStringList written;
    auto settings = recording(&written);
    SettingsDialog dialog(*settings, nullptr);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    ScriptedAnswers answers;
    if (answer < 0)
        answers.answerClosed();
    else
        answers.answer(QMessageBox::StandardButton(answer));
    // The question is asked and answered within this call, so the results can be checked right
    // after it.
    child<QPushButton>(&dialog, "resetApplicationButton")->click();

    QCOMPARE(answers.questions.size(), 1);
    const ModalSeam::Question& q = answers.questions.at(0);
    QCOMPARE(q.parent, &dialog);
    QCOMPARE(q.icon, QMessageBox::Warning);
    QCOMPARE(q.title, QStringLiteral("Reset application"));
    QCOMPARE(q.text, QStringLiteral("Permanently erase the library database, playlists, cached cover art, and all "
                                    "settings, then quit?\n\nThis cannot be undone."));
    QCOMPARE(q.buttons, QMessageBox::Reset | QMessageBox::Cancel);
    // With Cancel as the default, pressing Enter by reflex keeps the data.
    QCOMPARE(q.defaultButton, QMessageBox::Cancel);

    QCOMPARE(dialog.resetRequested, reset);
    // Confirming closes the dialog the way OK does, with all 14 keys written, and raises
    // resetRequested. The dialog itself erases nothing: ui/autoPlay is still stored afterwards,
    // and the erasing is left to whoever reads the flag.
    if (reset) {
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(written.size(), 14); // the settings were written before closing
        QCOMPARE(stored(QStringLiteral("ui/autoPlay")).toBool(), true);
    } else {
        // Declining leaves the dialog open with nothing written, so the user can carry on editing.
        QVERIFY(dialog.isVisible());
        QVERIFY(written.isEmpty());
    }
}

void TestSettingsDialog::ytPathFieldFollowsManagedChoice()
{
    // Without a manager the choice cannot be changed, but the field still
    // shows what it means.
    {
        QSettings raw;
        raw.setValue(QStringLiteral("ytdlp/useManaged"), true);
        raw.setValue(QStringLiteral("ytdlp/path"), QStringLiteral("/opt/custom/yt-dlp"));
    }
    SettingsDialog dialog(Settings::app(), nullptr);
    auto* managed = child<QCheckBox>(&dialog, "useManagedYtDlpCheck");
    auto* field = child<QLineEdit>(&dialog, "ytDlpPathEdit");
    auto* reset = child<QPushButton>(&dialog, "ytDlpPathResetButton");
    QVERIFY(managed && field && reset);
    QVERIFY(!managed->isEnabled());
    QVERIFY(!child<QPushButton>(&dialog, "ytDlpFetchButton")->isEnabled());
    QVERIFY(!child<QPushButton>(&dialog, "ytDlpRemoveButton")->isEnabled());
    // The field shows where the managed copy lives and not the stored /opt/custom/yt-dlp, which
    // doesn't apply while the managed copy is chosen.
    QCOMPARE(field->text(), YtDlpManager::managedPath());
    QVERIFY(!field->isEnabled());
    QVERIFY(!reset->isEnabled());
    dialog.accept();
    // The managed path is on display only and must not be saved as the user's own path. OK stores
    // an empty path here, so the earlier custom one does not remain either.
    QCOMPARE(Settings::app().get(keys::ytDlpPath), QString());
    QCOMPARE(Settings::app().get(keys::ytUseManaged), true);
}

void TestSettingsDialog::wheelOverABoxScrollsThePage_data()
{
    QTest::addColumn<QString>("box");
    QTest::newRow("theme") << "themeSelector";
    QTest::newRow("output device") << "outputDeviceSelector";
    QTest::newRow("prefer higher quality") << "preferHqSelector";
    QTest::newRow("shader") << "shaderSelector";
}

void TestSettingsDialog::wheelOverABoxScrollsThePage()
{
    QFETCH(QString, box);
    {
        QSettings raw;
        // The shader box is disabled while the visualizer is off and could not take the focus
        // needed in the second half.
        raw.setValue(QStringLiteral("ui/visualizer"), true);
    }
    SettingsDialog dialog(Settings::app(), nullptr);
    // Low enough that the General page scrolls.
    dialog.resize(560, 320);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    auto* combo = dialog.findChild<QComboBox*>(box);
    QVERIFY(combo);
    // With a single entry the wheel could never change the box, and the check that it stays put
    // would prove nothing.
    QVERIFY2(combo->count() > 1, "needs a second entry to wheel to");
    auto* area = qobject_cast<QScrollArea*>(child<QTabWidget>(&dialog, "settingsTabs")->currentWidget());
    QVERIFY(area);
    QScrollBar* bar = area->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    area->ensureWidgetVisible(combo, 0, 0);
    // Not at either end, so that a step either way shows.
    if (bar->value() == bar->maximum())
        bar->setValue(bar->value() - bar->pageStep() / 2);
    if (bar->value() == bar->minimum())
        bar->setValue(bar->value() + 1);
    QTRY_VERIFY(combo->isVisible());
    // Kept to tell a scrolled page from a changed choice: the first wheel step must leave this
    // index alone, the second must move it on by one.
    const int shown = combo->currentIndex();
    // Wheeling down goes to the next entry, or stays on the last.
    const int next = std::min(shown + 1, int(combo->count()) - 1);
    QVERIFY2(next != shown, "needs an entry below the shown one");
    // Something else has the focus, as after a click elsewhere.
    child<QTabWidget>(&dialog, "settingsTabs")->setFocus();
    QVERIFY(!combo->hasFocus());

    // Injects the wheel step at the platform level, so Qt finds the widget under the pointer and
    // passes an ignored event on to its parents, as with a real mouse. Sending the event straight
    // to the box would skip that. The position is worked out anew on each call because the page
    // scrolls in between, and -120 is one notch downwards.
    const auto wheelDown = [&] {
        const QPoint at = combo->mapTo(dialog.window(), combo->rect().center());
        QWindow* window = dialog.windowHandle();
        QWindowSystemInterface::handleWheelEvent(window, QPointF(at), window->mapToGlobal(QPointF(at)), QPoint(),
                                                 QPoint(0, -120));
        QCoreApplication::processEvents();
    };
    // First half, the box without focus: the bar has to move and the choice has to stay, so
    // scrolling past a box can't change a setting unnoticed.
    const int before = bar->value();
    wheelDown();
    QTRY_VERIFY(bar->value() != before);
    QCOMPARE(combo->currentIndex(), shown);

    // Once the box has the focus the wheel is its own.
    area->ensureWidgetVisible(combo, 0, 0);
    combo->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(combo->hasFocus());
    // Read after the box has been brought into view and given the focus, since either may move the
    // page.
    const int still = bar->value();
    wheelDown();
    QTRY_COMPARE(combo->currentIndex(), next);
    QCOMPARE(bar->value(), still);
}

void TestSettingsDialog::unusableStylesheetFileTold_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("refused");
    QTest::newRow("a small regular file is used") << "regular" << false;
    QTest::newRow("missing") << "missing" << true;
    QTest::newRow("a folder") << "folder" << true;
    QTest::newRow("a FIFO") << "fifo" << true;
    QTest::newRow("a device") << "device" << true;
    QTest::newRow("a huge file") << "huge" << true;
}

void TestSettingsDialog::unusableStylesheetFileTold()
{
    QFETCH(QString, kind);
    QFETCH(bool, refused);
    const QString dir = QDir::tempPath() + QStringLiteral("/sheets-") + kind;
    // Clears what an earlier run may have left, since mkfifo() fails when the name is already
    // taken.
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    QString path = dir + QStringLiteral("/look.qss");
    if (kind == QLatin1String("regular") || kind == QLatin1String("huge")) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("QWidget { color: red; }\n");
        // Extends the file to 64 MiB without writing that much. It begins with the same valid rule
        // as the regular file, so size is the only thing that can get it refused.
        if (kind == QLatin1String("huge"))
            QVERIFY(f.resize(64LL * 1024 * 1024));
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(path));
    } else if (kind == QLatin1String("fifo")) {
        // Opening a FIFO for reading normally blocks until somebody writes to it. A dialog that
        // opened the file before looking at its type would hang here.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == QLatin1String("device")) {
        // Reading this device never reaches an end, so it too must be turned down by its type and
        // not by what it contains.
        path = QStringLiteral("/dev/zero");
    }
    {
        QSettings raw;
        raw.setValue(QStringLiteral("ui/theme"), QStringLiteral("custom"));
        raw.setValue(QStringLiteral("ui/themeFile"), path);
    }
    SettingsDialog dialog(Settings::app(), nullptr);
    auto* told = child<QLabel>(&dialog, "stylesheetProblemLabel");
    QVERIFY(told);
    // The dialog is never shown, which makes isVisible() false for all its widgets. isVisibleTo()
    // asks whether the label would appear if the dialog did.
    QCOMPARE(told->isVisibleTo(&dialog), refused);
    if (refused) {
        QVERIFY2(told->text().contains(path), qPrintable(told->text()));
        // The message quotes a path the user chose, and characters in it that look like markup
        // must appear as they are.
        QCOMPARE(told->textFormat(), Qt::PlainText);
    }
    // Pointing the field at a usable file takes the message away.
    const QString good = dir + QStringLiteral("/good.qss");
    {
        QFile f(good);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("QWidget {}\n");
    }
    auto* field = child<QLineEdit>(&dialog, "stylesheetPathEdit");
    field->setText(good);
    // setText() alone doesn't count as the user finishing an edit, so the signal Return would send
    // is sent by hand.
    emit field->returnPressed();
    QVERIFY(!told->isVisibleTo(&dialog));
}

void TestSettingsDialog::libraryFolders()
{
    writeFolders({{QStringLiteral("  Music  "), QStringLiteral("/data/music")},
                  {QStringLiteral("Talks"), QStringLiteral("/data/talks/")},
                  {QStringLiteral("Old"), QStringLiteral("/data/old")}});
    SettingsDialog dialog(Settings::app(), nullptr);
    auto* table = child<QTableWidget>(&dialog, "folderTable");
    QVERIFY(table);
    QCOMPARE(table->rowCount(), 3);
    // The table shows the label exactly as stored, blanks included; the trimming happens in
    // folders(), checked below.
    QCOMPARE(table->item(0, 0)->text(), QStringLiteral("  Music  "));
    QVERIFY(table->item(0, 0)->flags() & Qt::ItemIsEditable);
    // Only the label can be edited in place. To change a path, the folder has to be removed and
    // added again.
    QVERIFY(!(table->item(0, 1)->flags() & Qt::ItemIsEditable));
    QCOMPARE(table->item(1, 1)->toolTip(), QStringLiteral("/data/talks/"));

    QList<LibraryFolder> f = dialog.folders();
    QCOMPARE(f.size(), 3);
    QCOMPARE(f.at(0).label, QStringLiteral("Music")); // trimmed
    QCOMPARE(f.at(0).path, QStringLiteral("/data/music"));

    // Remove without a current row does nothing; with one, drops that row.
    table->setCurrentCell(-1, -1);
    child<QPushButton>(&dialog, "removeFolderButton")->click();
    QCOMPARE(table->rowCount(), 3);
    // Taking out the last of the three rows leaves the indexes of the other two as they were for
    // the checks below.
    table->setCurrentCell(2, 0);
    child<QPushButton>(&dialog, "removeFolderButton")->click();
    QCOMPARE(table->rowCount(), 2);

    // A label edited to blanks comes back as the directory name.
    table->item(1, 0)->setText(QStringLiteral("   "));
    f = dialog.folders();
    QCOMPARE(f.size(), 2);
    // The name is taken from the path "/data/talks/" in spite of its closing slash, hence "talks"
    // and not the earlier "Talks". The path itself keeps the slash.
    QCOMPARE(f.at(1).label, QStringLiteral("talks"));
    QCOMPARE(f.at(1).path, QStringLiteral("/data/talks/"));

    // Sync now asks at once and changes nothing in the table.
    QSignalSpy sync(&dialog, &SettingsDialog::syncRequested);
    child<QPushButton>(&dialog, "librarySyncButton")->click();
    QCOMPARE(sync.count(), 1);
    QCOMPARE(table->rowCount(), 2);

    // The hidden flag carries library/autoSync through unchanged.
    auto* flag = child<QCheckBox>(&dialog, "autoSyncFlag");
    // isHidden() tells a widget hidden on purpose from one whose dialog just hasn't been shown, as
    // is the case here.
    QVERIFY(flag && flag->isHidden());
}

void TestSettingsDialog::addFolder_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("label"); // empty: no row added
    QTest::newRow("a folder is labelled with its name") << "/data/new music" << "new music";
    // Duplicates are not filtered: adding "/data/music" a second time gives two rows with the same
    // path.
    QTest::newRow("one already listed is added again") << "/data/music" << "music";
    // The root directory has no name of its own, so its path has to serve as the label.
    QTest::newRow("the root is labelled with its path") << "/" << "/";
    QTest::newRow("cancelled adds nothing") << "" << "";
}

void TestSettingsDialog::addFolder()
{
    QFETCH(QString, chosen);
    QFETCH(QString, label);
    writeFolders({{QStringLiteral("Music"), QStringLiteral("/data/music")}});
    SettingsDialog dialog(Settings::app(), nullptr);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // The label editor checked at the end is visible only if the dialog is shown and the Library
    // page is in front.
    dialog.selectLibraryTab();
    auto* table = child<QTableWidget>(&dialog, "folderTable");
    ScriptedAnswers answers;
    answers.answerFile(chosen);
    child<QPushButton>(&dialog, "addFolderButton")->click();

    QCOMPARE(answers.fileRequests.size(), 1);
    const ModalSeam::FileRequest& r = answers.fileRequests.at(0);
    QCOMPARE(r.parent, &dialog);
    QCOMPARE(r.mode, ModalSeam::FileMode::ExistingDirectory);
    QCOMPARE(r.caption, QStringLiteral("Choose a music folder"));
    QCOMPARE(r.directory, QDir::homePath());

    const QList<LibraryFolder> f = dialog.folders();
    // A cancelled chooser leaves just the folder stored above.
    if (label.isEmpty()) {
        QCOMPARE(f.size(), 1);
        return;
    }
    QCOMPARE(f.size(), 2);
    QCOMPARE(f.at(0).path, QStringLiteral("/data/music"));
    QCOMPARE(f.at(1).path, chosen);
    QCOMPARE(f.at(1).label, label);
    // The new label is open for editing at once.
    QCOMPARE(table->currentRow(), 1);
    // An item view places its open editor under the viewport, so finding a line edit there means
    // that a cell is being edited.
    auto* editor = table->viewport()->findChild<QLineEdit*>();
    QVERIFY(editor && editor->isVisible());
    QCOMPARE(editor->text(), label);
}

void TestSettingsDialog::selectLibraryTab()
{
    SettingsDialog dialog(Settings::app(), nullptr);
    auto* tabs = child<QTabWidget>(&dialog, "settingsTabs");
    QVERIFY(tabs);
    QCOMPARE(tabs->count(), 5);
    const QStringList titles = {tabs->tabText(0), tabs->tabText(1), tabs->tabText(2), tabs->tabText(3),
                                tabs->tabText(4)};
    // The order matters beyond this test: the log tests pick the Log page by its index 3, so a
    // page inserted before it would lead them to the wrong one.
    QCOMPARE(titles, (QStringList{QStringLiteral("General"), QStringLiteral("Library"), QStringLiteral("Subsonic"),
                                  QStringLiteral("Log"), QStringLiteral("About")}));
    QCOMPARE(tabs->currentIndex(), 0);
    dialog.selectLibraryTab();
    QCOMPARE(tabs->currentIndex(), 1);
    auto* area = qobject_cast<QScrollArea*>(tabs->currentWidget());
    QVERIFY(area && area->widgetResizable());
    // Checks that index 1 really holds the folder list, and not merely a tab with the right title.
    QVERIFY(area->widget()->isAncestorOf(child<QTableWidget>(&dialog, "folderTable")));
}

void TestSettingsDialog::logFollowsLines()
{
    // Logged before the dialog exists, so the view has to start with the log so far and not only
    // with what comes later.
    qInfo("[test] before the dialog");
    SettingsDialog dialog(Settings::app(), nullptr);
    auto* view = child<QPlainTextEdit>(&dialog, "logView");
    QVERIFY(view);
    QVERIFY(view->isReadOnly());
    QVERIFY(view->toPlainText().contains(QStringLiteral("[test] before the dialog")));

    // A line logged on a worker thread arrives through the event queue.
    std::unique_ptr<QThread> worker(QThread::create([] {
        for (int i = 0; i < 3; ++i)
            qInfo("[test] from a worker %d", i);
    }));
    worker->start();
    // Waiting blocks this thread, so the worker's lines can't reach the view until the next check
    // runs the event loop.
    QVERIFY(worker->wait(10000));
    // Once the last line is there the earlier two must be as well, so one wait is enough before
    // the order is compared.
    QTRY_VERIFY(view->toPlainText().contains(QStringLiteral("[test] from a worker 2")));
    const QString text = view->toPlainText();
    QVERIFY(text.indexOf(QStringLiteral("from a worker 0")) < text.indexOf(QStringLiteral("from a worker 1")));
    QVERIFY(text.indexOf(QStringLiteral("from a worker 1")) < text.indexOf(QStringLiteral("from a worker 2")));

    // Scrolled to the bottom, new lines stay in sight.
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // The page has to be in front for the view to be laid out and its scroll bar to get a range.
    child<QTabWidget>(&dialog, "settingsTabs")->setCurrentIndex(3);
    for (int i = 0; i < 200; ++i)
        qInfo("[test] filler %d", i);
    QScrollBar* bar = view->verticalScrollBar();
    QTRY_VERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
    const int maxBefore = bar->maximum();
    qInfo("[test] newest");
    // No event loop runs between logging and this check: a line logged on the dialog's own thread
    // has to be in the view by the time qInfo() returns.
    QVERIFY(bar->maximum() > maxBefore);
    QCOMPARE(bar->value(), bar->maximum());
}

void TestSettingsDialog::logKeepsScrolledUpView()
{
    // Enough lines to make the view scroll, whatever earlier tests have logged or cleared.
    for (int i = 0; i < 200; ++i)
        qInfo("[test] earlier %d", i);
    SettingsDialog dialog(Settings::app(), nullptr);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    child<QTabWidget>(&dialog, "settingsTabs")->setCurrentIndex(3);
    auto* view = child<QPlainTextEdit>(&dialog, "logView");
    QScrollBar* bar = view->verticalScrollBar();
    QTRY_VERIFY(bar->maximum() > 10);
    // With a maximum above 10, position 5 is neither the top nor the bottom. Only a view standing
    // at the bottom follows new lines, as logFollowsLines() checks.
    bar->setValue(5);
    qInfo("[test] while scrolled up");
    // The line has to be added even though the view doesn't move to it, so a still scroll bar
    // can't be explained by a line that went missing.
    QVERIFY(view->toPlainText().endsWith(QStringLiteral("[test] while scrolled up")));
    QCOMPARE(bar->value(), 5);
}

void TestSettingsDialog::logClearCopyOpen()
{
    qInfo("[test] a line to copy");
    SettingsDialog dialog(Settings::app(), nullptr);
    auto* view = child<QPlainTextEdit>(&dialog, "logView");
    auto* copy = child<QPushButton>(&dialog, "copyLogButton");
    auto* clear = child<QPushButton>(&dialog, "clearLogButton");
    auto* open = child<QPushButton>(&dialog, "openLogFileButton");
    QVERIFY(view && copy && clear && open);

    copy->click();
    QCOMPARE(QApplication::clipboard()->text(), view->toPlainText());
    QVERIFY(QApplication::clipboard()->text().contains(QStringLiteral("[test] a line to copy")));
    // Copying must take the whole log without leaving it selected in the view.
    QVERIFY(!view->textCursor().hasSelection());

    const QString file = Logger::logFilePath();
    // Makes sure there is something to clear; otherwise the size of 0 expected below would prove
    // nothing.
    QVERIFY(QFileInfo(file).size() > 0);
    // Clearing has to reach three places: the view, the text the logger holds in memory and the
    // file on disk.
    clear->click();
    QCOMPARE(view->toPlainText(), QString());
    QCOMPARE(Logger::instance()->text(), QString());
    QCOMPARE(QFileInfo(file).size(), 0);

    // The marker shows that copying an empty log really replaces the clipboard. Without it, a
    // button that did nothing on an empty log could go unnoticed.
    QApplication::clipboard()->setText(QStringLiteral("stale"));
    copy->click();
    QCOMPARE(QApplication::clipboard()->text(), QString());

    qInfo("[test] after clearing");
    QVERIFY(view->toPlainText().contains(QStringLiteral("[test] after clearing")));
    // Reading the file right after the call shows that the logger still writes to it after
    // clearing, without delay, and that the old lines are gone for good.
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray content = f.readAll();
    QVERIFY(content.contains("[test] after clearing"));
    QVERIFY(!content.contains("[test] a line to copy"));

    UrlCatcher catcher;
    // Catches the request for a file URL, so that no desktop program starts during the test. The
    // handler is removed right after the click, before the catcher goes out of scope.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
    open->click();
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    QCOMPARE(catcher.urls, QList<QUrl>{QUrl::fromLocalFile(file)});
    QCOMPARE(open->toolTip(), file);
}

void TestSettingsDialog::logCarriesNoSecret()
{
    testsupport::SubsonicStub stub;
    QVERIFY(stub.listen());
    stub.setCredentials(QStringLiteral("alice"), QStringLiteral("open-sesame-77"));
    SubsonicServer server;
    server.id = SubsonicClient::newId();
    server.name = QStringLiteral("Home");
    server.url = stub.baseUrl().toString();
    server.user = QStringLiteral("alice");
    server.password = QStringLiteral("open-sesame-77");
    // The client below is built from the server looked up by its ID, so the server has to be saved
    // first.
    SubsonicClient::saveServers({server});

    SettingsDialog dialog(Settings::app(), nullptr);
    auto* view = child<QPlainTextEdit>(&dialog, "logView");
    SubsonicClient client(SubsonicClient::server(server.id), nullptr);
    QSignalSpy pinged(&client, &SubsonicClient::pinged);
    client.ping();
    QTRY_COMPARE_WITH_TIMEOUT(pinged.count(), 1, 20000);
    QVERIFY2(pinged.at(0).at(0).toBool(), qPrintable(pinged.at(0).at(1).toString()));
    // Waits until the request has been logged. The checks further down look for things that must
    // be absent and would pass on a log that never mentioned the ping.
    QTRY_VERIFY(view->toPlainText().contains(QStringLiteral("[subsonic] ping")));

    QCOMPARE(stub.requestUrls().size(), 1);
    const QUrlQuery sent(stub.requestUrls().at(0));
    // In the Subsonic API, t is the token, a hash of password and salt, and s is the salt. Taking
    // both from the request the stub received means the test compares the very values that were
    // sent.
    const QString token = sent.queryItemValue(QStringLiteral("t"));
    const QString salt = sent.queryItemValue(QStringLiteral("s"));
    // An empty string is contained in every text, so the search below makes sense only with real
    // values.
    QVERIFY(!token.isEmpty() && !salt.isEmpty());
    const QString text = view->toPlainText();
    QVERIFY(!text.contains(QStringLiteral("open-sesame-77")));
    QVERIFY2(!text.contains(token), qPrintable(text));
    QVERIFY2(!text.contains(salt), qPrintable(text));
    SubsonicClient::saveServers({});
}

void TestSettingsDialog::onlyOwnTextIsRich()
{
    SettingsDialog dialog(Settings::app(), nullptr);
    // The labels allowed to show markup. A new label with links has to be named here and counted
    // in the check after the loop.
    const QStringList rich = {QStringLiteral("aboutLibraries"), QStringLiteral("aboutCredits")};
    const auto labels = dialog.findChildren<QLabel*>();
    int richSeen = 0;
    for (const QLabel* label : labels) {
        // Form row labels are AutoText with our own plain words.
        const bool shownRich = label->textFormat() == Qt::RichText
                               || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
        if (!shownRich)
            continue;
        // Any other label that would render markup fails here, and the message gives its text.
        // This keeps words from outside, such as paths or server names, from being shown as
        // formatted text.
        QVERIFY2(rich.contains(label->objectName()), qPrintable(label->text()));
        QVERIFY(label->openExternalLinks());
        QVERIFY(label->text().contains(QStringLiteral("href=")));
        ++richSeen;
    }
    // Without this count the loop would also pass if the two labels were missing or had turned
    // into plain text.
    QCOMPARE(richSeen, 2);
    auto* title = child<QLabel>(&dialog, "aboutTitle");
    QCOMPARE(title->text(), QStringLiteral("Talven Player"));
    QCOMPARE(title->font().weight(), QFont::Bold);
    // Measured against a fresh label, so the check holds for any default font: 10 points give a
    // title of 13.
    QCOMPARE(title->font().pointSizeF(), QLabel().font().pointSizeF() * 1.3);
}

// Creates the QApplication that the widgets and the clipboard need, then runs the slots. The moc
// file included after it is required because the classes with Q_OBJECT are defined in a source
// file and not in a header.
QTEST_MAIN(TestSettingsDialog)
#include "tst_settingsdialog.moc"
