// The main window and its settings dialog, in process: previews and their
// undo, what an accepted dialog hands on, the folder list and its rescans.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QMap>
#include <QNetworkProxyFactory>
#include <QLabel>
#include <QMediaPlayer>
#include <QPixmap>
#include <QNetworkProxy>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include <functional>
#include <memory>

#include "app/mainwindow.h"
#include "core/keys.h"
#include "core/libraryfolder.h"
#include "core/logger.h"
#include "core/settings.h"
#include "dialogs/settingsdialog.h"
#include "playback/playercontroller.h"
#include "playback/shaderart.h"
#include "remote/subsonicclient.h"
#include "tests/support/audiofiles.h"
#include "tests/support/scriptedanswers.h"
#include "tests/support/subsonicstub.h"
#include "tests/support/testsupport.h"

namespace {

// Being a factory, it picks a proxy for each connection from the peer's host name. The Subsonic
// stub that some tests start must stay reachable on this machine, which one proxy set for the
// whole program would prevent.
class LoopbackOnly final : public QNetworkProxyFactory
{
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override
    {
        const QString host = query.peerHostName();
        if (host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost"))
            return {QNetworkProxy(QNetworkProxy::NoProxy)};
        return {QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 9)};
    }
};

} // namespace

// Named as the window's test friend, to read its state.
class MainWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void cancelUndoesEveryPreview();
    void okHandsTheStoredChoicesOn();
    void folderChanges_data();
    void folderChanges();
    void librarySyncScansTheFoldersInUse_data();
    void librarySyncScansTheFoldersInUse();
    void openersChooseTheFirstTab();
    void firstRunWalk();
    void subsonicSyncNowReachesTheLibrary();
    void cancelAfterChangingEveryControlKeepsEveryKey();
    void cancelRedrawsTheShaderDrawnBefore_data();
    void cancelRedrawsTheShaderDrawnBefore();
    void subsonicTabShowsTheSyncOutcome_data();
    void subsonicTabShowsTheSyncOutcome();

private:
    using Script = std::function<void(SettingsDialog*)>;
    // Opens the dialog through `open` and runs the script inside its
    // event loop; the script closes it. False when no dialog appeared.
    bool withDialog(MainWindow* window, const std::function<void()>& open, const Script& script);
    std::unique_ptr<MainWindow> openWindow();
    void writeFolders(const QList<LibraryFolder>& list);
    QString makeDir(const QString& name);
    // Saves a picture of the widget into the test's folder in the build
    // tree (the private temporary folder goes with the run).
    static bool shoot(QWidget* widget, const QString& name);

    // Searches the whole tree below the parent. The type has to match as well as the object name,
    // so a widget that keeps its name but changes its class is also reported missing, and the
    // result is null.
    template <typename T>
    static T* find(QObject* parent, const char* name)
    {
        T* w = parent->findChild<T*>(QLatin1String(name));
        if (!w)
            qWarning("no widget named %s", name);
        return w;
    }
};

// Runs once, ahead of the tests; cancelUndoesEveryPreview later listens to the logger for the
// Discord lines.
void MainWindowTest::initTestCase()
{
    Logger::install();
}

// Qt Test calls this before each test function and again before each data row, so a row starts
// from empty settings and not from what the row before it stored.
void MainWindowTest::init()
{
    QSettings().clear();
    QSettings().sync();
    // Done while no window exists: the tests open theirs afterwards, and it is gone again when the
    // test function returns.
    QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
    // The style sheet belongs to the application and outlives a window, so a theme accepted in one
    // test would still be there in the next, where cancelUndoesEveryPreview starts by requiring an
    // empty one.
    qApp->setStyleSheet(QString());
    // No release check on the internet; a Discord presence that exists (it
    // needs an application ID), so that its switch can be seen in the log.
    Settings::app().set(keys::ytUseManaged, false);
    Settings::app().set(keys::discordAppId, QStringLiteral("100200300400500600"));
    QSettings().sync();
}

// Anything the window should find at start-up has to be in the settings before this call. The
// caller owns the window, so it is destroyed even when a failed check returns early from the test.
std::unique_ptr<MainWindow> MainWindowTest::openWindow()
{
    auto window = std::make_unique<MainWindow>();
    window->show();
    return window;
}

// mkpath also succeeds for a directory that exists, so the rows of a data-driven test that ask for
// the same name share one directory.
QString MainWindowTest::makeDir(const QString& name)
{
    const QString dir = testsupport::testTmp() + QLatin1Char('/') + name;
    QDir().mkpath(dir);
    return dir;
}

// Writes the array layout of QSettings, which counts from 1: two folders give
// library/folders/1/label, 1/path, 2/label, 2/path and library/folders/size = 2. Call it before
// openWindow.
void MainWindowTest::writeFolders(const QList<LibraryFolder>& list)
{
    QSettings file;
    file.beginWriteArray(QStringLiteral("library/folders"));
    for (int i = 0; i < list.size(); ++i) {
        file.setArrayIndex(i);
        file.setValue(QStringLiteral("label"), list.at(i).label);
        file.setValue(QStringLiteral("path"), list.at(i).path);
    }
    file.endArray();
    file.sync();
}

// `open` blocks in the dialog's own event loop, so the script cannot simply follow it. A timer
// started beforehand ticks inside that loop, finds the dialog and runs the script there. The
// lambdas hold references to locals, which stay valid because `open` returns before this method
// does.
bool MainWindowTest::withDialog(MainWindow* window, const std::function<void()>& open, const Script& script)
{
    bool seen = false;
    QTimer poll;
    poll.setInterval(10);
    connect(&poll, &QTimer::timeout, this, [&] {
        // The dialog is looked up as a descendant of the window. One that is built but not yet
        // visible is left for a later tick.
        auto* dialog = window->findChild<SettingsDialog*>();
        if (!dialog || !dialog->isVisible())
            return;
        // Stopped before the script and not after it: a script may run an event loop of its own,
        // as the QTRY checks do, and it must be run once for the dialog.
        poll.stop();
        seen = true;
        // A failed QVERIFY inside the script returns from the lambda alone. The failure is
        // recorded, but the test function carries on after withDialog, which still returns true if
        // the dialog closed.
        script(dialog);
        // A script that failed a check leaves the dialog open.
        if (dialog->isVisible())
            dialog->reject();
    });
    // The 20 seconds limit the wait for the dialog to appear, not the script. Polling has already
    // stopped when the script runs, so one that waits up to 30 seconds for a sync is not cut off.
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, this, [&] { poll.stop(); });
    poll.start();
    deadline.start(20000);
    open();
    // The dialog has to be destroyed, not just hidden. Otherwise a second call on the same window,
    // as in openersChooseTheFirstTab, could find the old dialog.
    return seen && !window->findChild<SettingsDialog*>();
}

// Changes four settings that take effect at once, checks them while the dialog is open, then
// cancels and checks that each is back. The state before the dialog is checked first, since
// "undone" would mean nothing if the theme or the visualizer had been on already.
void MainWindowTest::cancelUndoesEveryPreview()
{
    auto window = openWindow();
    auto* settingsButton = find<QToolButton>(window.get(), "settingsButton");
    QVERIFY(settingsButton);
    QVERIFY(qApp->styleSheet().isEmpty());
    QVERIFY(!window->visualizerEnabled);
    QSignalSpy device(window->player, &PlayerController::engineSetAudioDevice);
    // Attached after the window was built, so lines logged during its start-up are not among those
    // searched below.
    QSignalSpy lines(Logger::instance(), &Logger::lineAppended);

    QByteArray previewed;
    bool previewsSeen = false;
    QVERIFY(withDialog(window.get(), [&] { settingsButton->click(); }, [&](SettingsDialog* dialog) {
        auto* theme = find<QComboBox>(dialog, "themeSelector");
        auto* outputs = find<QComboBox>(dialog, "outputDeviceSelector");
        auto* visualizer = find<QCheckBox>(dialog, "visualizerCheck");
        auto* discord = find<QCheckBox>(dialog, "discordCheck");
        QVERIFY(theme && outputs && visualizer && discord);
        QVERIFY2(outputs->count() > 1, "needs an output device besides the default");
        // Selected by the item's data, not its position. okHandsTheStoredChoicesOn shows that
        // accepting this item stores "dark".
        theme->setCurrentIndex(theme->findData(1));
        // The last entry differs from the default because the list was just checked to have more
        // than one. Its id is kept to compare with what the engine is told.
        outputs->setCurrentIndex(outputs->count() - 1);
        previewed = outputs->currentData().toByteArray();
        visualizer->setChecked(true);
        discord->setChecked(true);
        // Live, while the dialog is open.
        previewsSeen = !qApp->styleSheet().isEmpty() && window->visualizerEnabled && !device.isEmpty()
                       && device.last().at(0).toByteArray() == previewed;
        dialog->reject();
    }));
    // Also false when the script returned early at a failed check, so the checks below never pass
    // on previews that did not happen.
    QVERIFY(previewsSeen);
    QVERIFY(!previewed.isEmpty());

    QVERIFY(qApp->styleSheet().isEmpty());
    QVERIFY(!window->visualizerEnabled);
    // The last device sent to the engine is the empty id again. Looking at the last signal leaves
    // open how many were sent on the way.
    QCOMPARE(device.last().at(0).toByteArray(), QByteArray());
    QStringList discord;
    for (const QList<QVariant>& l : std::as_const(lines))
        if (l.at(0).toString().contains(QStringLiteral("[discord]")))
            discord.append(l.at(0).toString());
    // At least two lines are needed for the index size() - 2 below. Counting from the end looks at
    // the final switch on and off, whatever was logged earlier: with three lines, entries 1 and 2
    // are checked.
    QVERIFY2(discord.size() >= 2, qPrintable(discord.join(QLatin1Char('\n'))));
    QVERIFY2(discord.at(discord.size() - 2).contains(QStringLiteral("[discord] enabled")),
             qPrintable(discord.join(QLatin1Char('\n'))));
    QVERIFY2(discord.last().contains(QStringLiteral("[discord] disabled")), qPrintable(discord.join(QLatin1Char('\n'))));
    // Cancel wrote nothing.
    QVERIFY(!QSettings().contains(QStringLiteral("ui/theme")));
}

// The counterpart of the cancel test: much the same changes, closed with accept, must still be in
// force afterwards. The selector carries the number 1 for the theme, while the stored value is the
// word "dark".
void MainWindowTest::okHandsTheStoredChoicesOn()
{
    auto window = openWindow();
    auto* settingsButton = find<QToolButton>(window.get(), "settingsButton");
    QSignalSpy device(window->player, &PlayerController::engineSetAudioDevice);
    QSignalSpy scans(window.get(), &MainWindow::requestScan);
    QByteArray chosen;
    QVERIFY(withDialog(window.get(), [&] { settingsButton->click(); }, [&](SettingsDialog* dialog) {
        auto* theme = find<QComboBox>(dialog, "themeSelector");
        auto* outputs = find<QComboBox>(dialog, "outputDeviceSelector");
        auto* visualizer = find<QCheckBox>(dialog, "visualizerCheck");
        QVERIFY(theme && outputs && visualizer);
        theme->setCurrentIndex(theme->findData(1));
        outputs->setCurrentIndex(outputs->count() - 1);
        chosen = outputs->currentData().toByteArray();
        visualizer->setChecked(true);
        dialog->accept();
    }));
    QVERIFY(!qApp->styleSheet().isEmpty());
    QVERIFY(window->visualizerEnabled);
    QCOMPARE(device.last().at(0).toByteArray(), chosen);
    QCOMPARE(Settings::app().get(keys::theme), QStringLiteral("dark"));
    // No folders before or after: nothing to store, nothing to scan.
    QCOMPARE(scans.count(), 0);
    QVERIFY(!QSettings().contains(QStringLiteral("library/folders/size")));
}

void MainWindowTest::folderChanges_data()
{
    QTest::addColumn<QStringList>("labels");
    // An index past the two stored folders stands for the new directory "fc": with order {0, 1, 2}
    // the third row gets that path.
    QTest::addColumn<QList<int>>("order"); // rows of the stored list, in the new order
    QTest::addColumn<bool>("written");
    QTest::addColumn<bool>("rescan");

    QTest::newRow("unchanged: nothing written") << QStringList{"A", "B"} << QList<int>{0, 1} << false << false;
    // The labels keep their places and the paths trade theirs: "A" now has the path of fb and "B"
    // that of fa. The set of paths is the same, but a changed order still counts as a reason to
    // scan.
    QTest::newRow("same folders, other order") << QStringList{"A", "B"} << QList<int>{1, 0} << true << true;
    // The paths and their order are unchanged, so the list is stored again without a scan.
    QTest::newRow("a label renamed only") << QStringList{"Alpha", "B"} << QList<int>{0, 1} << true << false;
    QTest::newRow("a folder removed") << QStringList{"B"} << QList<int>{1} << true << true;
    QTest::newRow("a folder added") << QStringList{"A", "B", "C"} << QList<int>{0, 1, 2} << true << true;
}

// Replaces the rows of the folder table, accepts, and compares three things with the row's
// expectation: the settings, the window's own list and the scan requests.
void MainWindowTest::folderChanges()
{
    QFETCH(QStringList, labels);
    QFETCH(QList<int>, order);
    QFETCH(bool, written);
    QFETCH(bool, rescan);

    const QList<LibraryFolder> stored{{QStringLiteral("A"), makeDir(QStringLiteral("fa"))},
                                      {QStringLiteral("B"), makeDir(QStringLiteral("fb"))}};
    const QString third = makeDir(QStringLiteral("fc"));
    writeFolders(stored);
    // An older single-folder value, left behind by an earlier version.
    QSettings().setValue(QStringLiteral("library/folder"), QStringLiteral("/old/music"));
    QSettings().sync();

    auto window = openWindow();
    // Attached after the window is up, so a scan requested while it was being built would not be
    // counted.
    QSignalSpy scans(window.get(), &MainWindow::requestScan);
    QList<LibraryFolder> expected;
    for (int i = 0; i < order.size(); ++i)
        expected.append({labels.at(i), order.at(i) < stored.size() ? stored.at(order.at(i)).path : third});

    QVERIFY(withDialog(window.get(), [&] { window->openSettings(false); }, [&](SettingsDialog* dialog) {
        auto* table = find<QTableWidget>(dialog, "folderTable");
        QVERIFY(table);
        QCOMPARE(table->rowCount(), 2);
        // Shrinks or grows the table to the new list: "a folder removed" goes from 2 rows to 1, "a
        // folder added" from 2 to 3. The loop then sets both cells of each row, and the table
        // takes ownership of the items.
        table->setRowCount(int(expected.size()));
        for (int r = 0; r < expected.size(); ++r) {
            table->setItem(r, 0, new QTableWidgetItem(expected.at(r).label));
            table->setItem(r, 1, new QTableWidgetItem(expected.at(r).path));
        }
        dialog->accept();
    }));

    QSettings file;
    // The old key tells whether the list was written at all. It must disappear when a new list is
    // stored and survive when nothing changed, which comparing the folders alone could not show.
    QCOMPARE(file.contains(QStringLiteral("library/folder")), !written);
    QList<LibraryFolder> inFile;
    const int size = file.beginReadArray(QStringLiteral("library/folders"));
    for (int i = 0; i < size; ++i) {
        file.setArrayIndex(i);
        inFile.append({file.value(QStringLiteral("label")).toString(), file.value(QStringLiteral("path")).toString()});
    }
    file.endArray();
    const QList<LibraryFolder>& want = written ? expected : stored;
    QCOMPARE(folderLabels(inFile), folderLabels(want));
    QCOMPARE(libraryFolderPaths(inFile), libraryFolderPaths(want));
    // The window's copy must follow the stored list, also after a mere renaming, where no scan is
    // requested.
    QCOMPARE(folderLabels(window->folders), folderLabels(want));

    // One request carries the complete new list of paths in order, not just the folder that was
    // added.
    QCOMPARE(scans.count(), rescan ? 1 : 0);
    if (rescan)
        QCOMPARE(scans.at(0).at(0).toStringList(), libraryFolderPaths(expected));
}

void MainWindowTest::librarySyncScansTheFoldersInUse_data()
{
    QTest::addColumn<bool>("withFolders");
    QTest::newRow("no folders: nothing") << false;
    QTest::newRow("the folders in use, not the edited list") << true;
}

// Adds a folder row without accepting it, presses the sync button and cancels. The scan must cover
// the folders already in use, so "sb" must not appear in the request.
void MainWindowTest::librarySyncScansTheFoldersInUse()
{
    QFETCH(bool, withFolders);
    const QString a = makeDir(QStringLiteral("sa"));
    if (withFolders)
        writeFolders({{QStringLiteral("A"), a}});
    auto window = openWindow();
    QSignalSpy scans(window.get(), &MainWindow::requestScan);
    QVERIFY(withDialog(window.get(), [&] { window->openSettings(true); }, [&](SettingsDialog* dialog) {
        auto* table = find<QTableWidget>(dialog, "folderTable");
        auto* sync = find<QPushButton>(dialog, "librarySyncButton");
        QVERIFY(table && sync);
        table->setRowCount(table->rowCount() + 1);
        table->setItem(table->rowCount() - 1, 0, new QTableWidgetItem(QStringLiteral("New")));
        table->setItem(table->rowCount() - 1, 1, new QTableWidgetItem(makeDir(QStringLiteral("sb"))));
        sync->click();
        dialog->reject();
    }));
    // The unsaved row "New" does not count as a folder in use, so there is nothing to scan even
    // though the table was not empty when the button was pressed.
    if (!withFolders) {
        QCOMPARE(scans.count(), 0);
        return;
    }
    QCOMPARE(scans.count(), 1);
    QCOMPARE(scans.at(0).at(0).toStringList(), QStringList{a});
    // Cancelled: the edited list was not taken over.
    QCOMPARE(libraryFolderPaths(window->folders), QStringList{a});
}

// Two buttons open the same dialog on different tabs. Both are tried on one window, so the second
// opening also shows that the tab of the first is not carried over.
void MainWindowTest::openersChooseTheFirstTab()
{
    auto window = openWindow();
    auto* addDirectory = find<QPushButton>(window.get(), "addDirectoryButton");
    auto* settingsButton = find<QToolButton>(window.get(), "settingsButton");
    QVERIFY(addDirectory && settingsButton);
    QString tab;
    const Script readTab = [&](SettingsDialog* dialog) {
        auto* tabs = find<QTabWidget>(dialog, "settingsTabs");
        // Set to an empty string when the tabs are missing, so the second comparison cannot pass
        // or fail on the name read by the first call.
        tab = tabs ? tabs->tabText(tabs->currentIndex()) : QString();
        dialog->reject();
    };
    QVERIFY(withDialog(window.get(), [&] { addDirectory->click(); }, readTab));
    QCOMPARE(tab, QStringLiteral("Library"));
    QVERIFY(withDialog(window.get(), [&] { settingsButton->click(); }, readTab));
    QCOMPARE(tab, QStringLiteral("General"));
}

bool MainWindowTest::shoot(QWidget* widget, const QString& name)
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/tst_settingsapply-shots");
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    // An old picture is removed first, so the size check below can only see the one saved now.
    QFile::remove(path);
    return widget->grab().save(path) && QFileInfo(path).size() > 0;
}

// Walks the path of a new user on one window: no folder, a folder added through the file dialog,
// the scan, then playback. Each step relies on the state left by the one before, so the order
// cannot change.
void MainWindowTest::firstRunWalk()
{
    const QString music = makeDir(QStringLiteral("firstrun"));
    // Makes 01.flac and 02.flac, titled "Tune 1" and "Tune 2". At 30 seconds each, a track is
    // still playing when the last checks look at it.
    for (int i = 1; i <= 2; ++i)
        QVERIFY(testsupport::makeAudio(music + QStringLiteral("/%1.flac").arg(i, 2, 10, QLatin1Char('0')),
                                       {{QStringLiteral("title"), QStringLiteral("Tune %1").arg(i)},
                                        {QStringLiteral("artist"), QStringLiteral("Band")}},
                                       30.0));
    // The answer has to be queued before the add button is clicked, because that click opens a
    // file dialog and nobody is there to choose a folder.
    testsupport::ScriptedAnswers answers;
    answers.answerFile(music);

    auto window = openWindow();
    window->resize(1000, 650);
    auto* title = find<QLabel>(window.get(), "infoTitle");
    auto* addDirectory = find<QPushButton>(window.get(), "addDirectoryButton");
    auto* playButton = find<QToolButton>(window.get(), "playButton");
    QVERIFY(title && addDirectory && playButton);
    QTRY_COMPARE_WITH_TIMEOUT(title->text(), QStringLiteral("Open settings to add a music folder"), 30000);
    QVERIFY(shoot(window.get(), QStringLiteral("1-no-folders")));

    QSignalSpy scans(window.get(), &MainWindow::requestScan);
    QVERIFY(withDialog(window.get(), [&] { addDirectory->click(); }, [&](SettingsDialog* dialog) {
        auto* tabs = find<QTabWidget>(dialog, "settingsTabs");
        auto* table = find<QTableWidget>(dialog, "folderTable");
        auto* add = find<QPushButton>(dialog, "addFolderButton");
        QVERIFY(tabs && table && add);
        QCOMPARE(tabs->tabText(tabs->currentIndex()), QStringLiteral("Library"));
        QVERIFY(shoot(dialog, QStringLiteral("2-library-tab")));
        // The row is checked right after the click without waiting, so the file dialog must have
        // been answered and closed by the time click() returns.
        add->click();
        QCOMPARE(table->rowCount(), 1);
        QCOMPARE(table->item(0, 1)->text(), music);
        QVERIFY(shoot(dialog, QStringLiteral("3-folder-added")));
        dialog->accept();
    }));
    // One file request and none left unanswered: the folder in the table came through the file
    // dialog and no other question was asked.
    QCOMPARE(answers.fileRequests.size(), 1);
    QCOMPARE(answers.unanswered, 0);
    QCOMPARE(scans.count(), 1);
    QCOMPARE(scans.at(0).at(0).toStringList(), QStringList{music});

    // Accepting the dialog only requests the scan. The tracks arrive later through the event loop,
    // so this waits for them and does not check once.
    QTRY_COMPARE_WITH_TIMEOUT(window->libraryTracks.size(), 2, 30000);
    // The title says so once the scanned rows are what Play starts; it may
    // read "No audio found" for a moment before that.
    QTRY_COMPARE_WITH_TIMEOUT(title->text(), QStringLiteral("Nothing playing"), 30000);
    QVERIFY(shoot(window.get(), QStringLiteral("4-scanned")));

    playButton->click();
    QTRY_COMPARE_WITH_TIMEOUT(window->player->playbackState(), QMediaPlayer::PlayingState, 20000);
    // Either track may be the first to play, so just the common start of the titles is compared.
    QTRY_VERIFY(title->text().startsWith(QStringLiteral("Tune ")));
    QVERIFY(shoot(window.get(), QStringLiteral("5-playing")));
}

// Presses the sync button for a server typed in a moment ago, then cancels the dialog. The server
// entry and its tracks must be kept all the same.
void MainWindowTest::subsonicSyncNowReachesTheLibrary()
{
    // Declared before the window and so destroyed after it: the stub still answers while the
    // window goes away.
    testsupport::SubsonicStub stub;
    // Two albums of three songs each, which makes the 6 remote tracks awaited at the end.
    stub.setLibrary(2, 3);
    QVERIFY(stub.listen());
    SubsonicClient::saveServers({});

    auto window = openWindow();
    // Counts the tracks by the scheme of their URL; each comparison adds 0 or 1. Called again on
    // each try of the wait below.
    const auto remoteTracks = [&] {
        int n = 0;
        for (const Track& t : std::as_const(window->libraryTracks))
            n += t.url.scheme() == QLatin1String("subsonic");
        return n;
    };
    QString id;
    QVERIFY(withDialog(window.get(), [&] { window->openSettings(false); }, [&](SettingsDialog* dialog) {
        find<QPushButton>(dialog, "addServerButton")->click();
        // The fields are typed into, not set: key events raise textEdited as a user's typing does,
        // and setText would not.
        QTest::keyClicks(find<QLineEdit>(dialog, "serverUrlEdit"), stub.baseUrl().toString());
        QTest::keyClicks(find<QLineEdit>(dialog, "serverUserEdit"), QStringLiteral("alice"));
        QTest::keyClicks(find<QLineEdit>(dialog, "serverPasswordEdit"), QStringLiteral("sesame"));
        find<QPushButton>(dialog, "syncServerButton")->click();
        auto* tabs = find<QTabWidget>(dialog, "settingsTabs");
        tabs->setCurrentIndex(2);
        QVERIFY(shoot(dialog, QStringLiteral("subsonic-sync-now")));
        // The sync runs while the dialog is still open, and goes on after
        // it was cancelled.
        QTRY_VERIFY_WITH_TIMEOUT(stub.requestCount(QStringLiteral("getAlbumList2")) > 0, 20000);
        dialog->reject();
    }));
    // The dialog was cancelled, yet the server is stored: pressing sync saved it. An entry that
    // was added but not synced is dropped, as cancelAfterChangingEveryControlKeepsEveryKey checks.
    const QList<SubsonicServer> stored = SubsonicClient::servers();
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored.at(0).url, stub.baseUrl().toString());
    QTRY_COMPARE_WITH_TIMEOUT(remoteTracks(), 6, 30000);
    SubsonicClient::saveServers({});
}

namespace {

// A snapshot of the stored settings under their full names, such as "ui/theme". QMap keeps its
// keys sorted, so the key lists of two snapshots can be compared directly.
QMap<QString, QVariant> storedKeys()
{
    QSettings file;
    file.sync();
    QMap<QString, QVariant> all;
    const QStringList keys = file.allKeys();
    for (const QString& key : keys)
        all.insert(key, file.value(key));
    return all;
}

} // namespace

// Takes a snapshot of the settings, changes the controls it finds in the dialog, cancels and
// compares. The controls are found by class and not by name, so a new check box or selector is
// covered without a change here.
void MainWindowTest::cancelAfterChangingEveryControlKeepsEveryKey()
{
    const QString a = makeDir(QStringLiteral("ka"));
    writeFolders({{QStringLiteral("A"), a}});
    {
        QSettings raw;
        // With values already stored, a cancel that writes defaults over them shows up as a
        // changed value. For settings with nothing stored, it would show up as an additional key.
        raw.setValue(QStringLiteral("ui/theme"), QStringLiteral("system"));
        raw.setValue(QStringLiteral("ui/themeFile"), QStringLiteral("/s/a.qss"));
        raw.setValue(QStringLiteral("ui/visualizerShader"), QStringLiteral("spiral"));
        raw.setValue(QStringLiteral("playback/preferHq"), 1);
        raw.setValue(QStringLiteral("playback/ignoreTitles"), QStringList{QStringLiteral("^intro$")});
        raw.sync();
    }
    const QList<SubsonicServer> serversBefore = SubsonicClient::servers();
    auto window = openWindow();
    // Taken after the window has opened, so keys that start-up itself writes are not blamed on the
    // dialog.
    const QMap<QString, QVariant> before = storedKeys();

    int changed = 0;
    QVERIFY(withDialog(window.get(), [&] { window->openSettings(false); }, [&](SettingsDialog* dialog) {
        // A server entry, edited but neither synced nor accepted.
        find<QPushButton>(dialog, "addServerButton")->click();
        // Every control the user can change: boxes flipped, selectors moved
        // on, texts edited; the folder list gets a row.
        const QList<QCheckBox*> checks = dialog->findChildren<QCheckBox*>();
        // click() is used because it also emits clicked, which setChecked does not. Whether a box
        // is enabled is asked when its turn comes, so one that an earlier click enabled is
        // included.
        for (QCheckBox* check : checks) {
            if (check->isEnabled()) {
                check->click();
                ++changed;
            }
        }
        const QList<QComboBox*> combos = dialog->findChildren<QComboBox*>();
        for (QComboBox* combo : combos) {
            // A selector with one entry cannot change, since (0 + 1) % 1 is 0 again. With three
            // entries, index 2 wraps round to 0.
            if (combo->isEnabled() && combo->count() > 1) {
                combo->setCurrentIndex((combo->currentIndex() + 1) % combo->count());
                ++changed;
            }
        }
        const QList<QLineEdit*> edits = dialog->findChildren<QLineEdit*>();
        for (QLineEdit* edit : edits) {
            // The line edit inside an editable selector is skipped: its parent is the QComboBox
            // that the loop above has already moved on.
            if (edit->isEnabled() && !edit->isReadOnly() && !qobject_cast<QComboBox*>(edit->parentWidget())) {
                edit->setFocus();
                QTest::keyClicks(edit, QStringLiteral("9"));
                // Emitted by hand because typing alone does not finish an edit; normally that
                // takes Return or the loss of focus. Handlers that react to the finished text thus
                // run before the dialog is cancelled.
                emit edit->editingFinished();
                ++changed;
            }
        }
        const QList<QPlainTextEdit*> texts = dialog->findChildren<QPlainTextEdit*>();
        for (QPlainTextEdit* text : texts) {
            if (text->isEnabled() && !text->isReadOnly()) {
                text->appendPlainText(QStringLiteral("^outro$"));
                ++changed;
            }
        }
        auto* table = find<QTableWidget>(dialog, "folderTable");
        table->setRowCount(table->rowCount() + 1);
        table->setItem(table->rowCount() - 1, 0, new QTableWidgetItem(QStringLiteral("B")));
        table->setItem(table->rowCount() - 1, 1, new QTableWidgetItem(makeDir(QStringLiteral("kb"))));
        dialog->reject();
    }));
    // Theme, two start-up boxes, device, quality, visualizer and its shader,
    // Discord and its ID, yt-dlp, the ignore list, the server fields...
    QVERIFY2(changed >= 12, qPrintable(QString::number(changed)));

    const QMap<QString, QVariant> after = storedKeys();
    // Equal key lists mean that nothing was added or removed. Only then does the loop below, which
    // goes through the old keys, amount to a full comparison.
    QCOMPARE(after.keys(), before.keys());
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        QVERIFY2(after.value(it.key()) == it.value(), qPrintable(it.key()));
    QCOMPARE(SubsonicClient::servers().size(), serversBefore.size());
    QCOMPARE(libraryFolderPaths(window->folders), QStringList{a});
}

void MainWindowTest::cancelRedrawsTheShaderDrawnBefore_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("drawn");
    // An empty string means that the key is not written at all, so the window has to choose the
    // shader itself.
    QTest::newRow("nothing stored: the default") << "" << ShaderArt::defaultShader();
    QTest::newRow("a stored shader") << "spiral" << "spiral";
}

// Follows the shader through a preview and a cancel. The selector, the window and the settings are
// compared separately, because with nothing stored the first two name the default shader while the
// setting stays empty.
void MainWindowTest::cancelRedrawsTheShaderDrawnBefore()
{
    QFETCH(QString, stored);
    QFETCH(QString, drawn);
    {
        QSettings raw;
        // The visualizer is switched on before the window opens, so a shader is already in use
        // when the dialog previews another.
        raw.setValue(QStringLiteral("ui/visualizer"), true);
        if (!stored.isEmpty())
            raw.setValue(QStringLiteral("ui/visualizerShader"), stored);
        raw.sync();
    }
    auto window = openWindow();
    QVERIFY(window->visualizerEnabled);
    QString shown;
    QString previewed;
    QVERIFY(withDialog(window.get(), [&] { window->openSettings(false); }, [&](SettingsDialog* dialog) {
        auto* shader = find<QComboBox>(dialog, "shaderSelector");
        QVERIFY(shader);
        shown = shader->currentData().toString();
        // Always moves to a different entry: from 0 to 1, and from any other index to 0.
        shader->setCurrentIndex(shader->currentIndex() == 0 ? 1 : 0);
        // Read while the dialog is still open, because the cancel that follows puts the earlier
        // shader back.
        previewed = window->visualizerShader;
        dialog->reject();
    }));
    // The selector shows what is drawn, a preview draws another, Cancel
    // goes back to what was drawn before.
    QCOMPARE(shown, drawn);
    QVERIFY(previewed != drawn);
    QCOMPARE(window->visualizerShader, drawn);
    // Cancel must not store the name of the default shader: in the first row the setting is still
    // empty.
    QCOMPARE(Settings::app().get(keys::visualizerShader), stored);
}

void MainWindowTest::subsonicTabShowsTheSyncOutcome_data()
{
    QTest::addColumn<QString>("failing"); // "list", an album id, or nothing
    QTest::addColumn<QString>("shown");
    QTest::newRow("done") << QString() << QStringLiteral("✓ Subsonic sync complete — 6 track(s).");
    // Ends at the dash because the test compares just the beginning of the label; the reason that
    // follows is left open.
    QTest::newRow("failed") << QStringLiteral("list") << QStringLiteral("✗ Subsonic sync failed — ");
    // Album 1 fails and the other one arrives, so 3 of the 6 songs are reported together with the
    // one missing album.
    QTest::newRow("one album failed")
        << testsupport::SubsonicStub::albumId(1)
        << QStringLiteral("✗ Subsonic sync incomplete — 3 song(s) from 1 album(s) arrived; 1 album(s) could not be "
                          "fetched.");
}

// Syncs against a stub that works, fails the album list or fails one album, and reads the status
// label of the open dialog. An empty `failing` sets neither fault.
void MainWindowTest::subsonicTabShowsTheSyncOutcome()
{
    QFETCH(QString, failing);
    QFETCH(QString, shown);
    testsupport::SubsonicStub stub;
    stub.setLibrary(2, 3);
    if (failing == QLatin1String("list"))
        stub.setMethodFault(QStringLiteral("getAlbumList2"), testsupport::SubsonicStub::Fault::ServerError);
    else if (!failing.isEmpty())
        stub.setAlbumFault(failing, testsupport::SubsonicStub::Fault::HttpError);
    QVERIFY(stub.listen());
    SubsonicClient::saveServers({});

    auto window = openWindow();
    QString label;
    QVERIFY(withDialog(window.get(), [&] { window->openSettings(false); }, [&](SettingsDialog* dialog) {
        find<QPushButton>(dialog, "addServerButton")->click();
        QTest::keyClicks(find<QLineEdit>(dialog, "serverUrlEdit"), stub.baseUrl().toString());
        QTest::keyClicks(find<QLineEdit>(dialog, "serverUserEdit"), QStringLiteral("alice"));
        QTest::keyClicks(find<QLineEdit>(dialog, "serverPasswordEdit"), QStringLiteral("sesame"));
        find<QPushButton>(dialog, "syncServerButton")->click();
        auto* status = find<QLabel>(dialog, "serverStatusLabel");
        // Compared without waiting: the click must have set this text before it returned. The wait
        // that follows depends on it, since it ends as soon as the label shows anything else.
        QCOMPARE(status->text(), QStringLiteral("Syncing in the background…"));
        QTRY_VERIFY_WITH_TIMEOUT(status->text() != QStringLiteral("Syncing in the background…"), 30000);
        // Copied out because the label is destroyed with the dialog. If the script stops early,
        // the copy stays empty and the comparison below fails.
        label = status->text();
        dialog->reject();
    }));
    QVERIFY2(label.startsWith(shown), qPrintable(label));
    SubsonicClient::saveServers({});
}

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    // The dialog asks for the latest yt-dlp release when it opens: every
    // request but those to this machine goes to a closed loopback port
    // instead of the internet.
    QNetworkProxyFactory::setApplicationProxyFactory(new LoopbackOnly);
    // Both names have to be set before the tests run: a QSettings built without arguments finds
    // its storage through them, and init() clears that storage.
    QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
    QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
    // Registered under these names before a window exists, since a queued signal can carry an
    // argument only if its type is known to the meta-type system.
    qRegisterMetaType<QList<Track>>("QList<Track>");
    qRegisterMetaType<Track>("Track");
    MainWindowTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settingsapply.moc"
