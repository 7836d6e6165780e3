// The Playlists tab, the queue menus and the queue cache of the main window,
// in process with its real library thread and player.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QMap>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextDocument>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTableView>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

#include "app/mainwindow.h"
#include "app/toastarea.h"
#include "core/format.h"
#include "core/playliststore.h"
#include "dialogs/playlisteditordialog.h"
#include "library/musiclibrary.h"
#include "playback/playercontroller.h"
#include "tests/support/audiofiles.h"
#include "tests/support/filesizelimit.h"
#include "tests/support/scriptedanswers.h"
#include "tests/support/testsupport.h"

using testsupport::ScriptedAnswers;

namespace {

// The path depends on the application and organization names, which main() sets before any test
// runs. init() removes this directory with everything in it.
QString dataDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

// Takes the name as stored, not as typed: a playlist entered as "Rock/Pop" has to be looked up as
// "Rock_Pop".
QString playlistFile(const QString& storedName)
{
    return dataDir() + QStringLiteral("/playlists/") + storedName + QStringLiteral(".m3u8");
}

using testsupport::readRaw;

// The exact bytes a playlist file is expected to have: UTF-8, one key per line, a line end after
// the last one too, and no header line. An empty list gives an empty file.
QByteArray lines(const QStringList& keys)
{
    QByteArray out;
    for (const QString& k : keys)
        out += k.toUtf8() + '\n';
    return out;
}

// Compares the full text, including the "…" character where an entry has one. Null means that the
// menu has no such entry.
QAction* actionNamed(QMenu* menu, const QString& text)
{
    for (QAction* a : menu->actions()) {
        if (a->text() == text)
            return a;
    }
    return nullptr;
}

QStringList actionTexts(QMenu* menu)
{
    QStringList out;
    for (QAction* a : menu->actions()) {
        if (!a->isSeparator())
            out << a->text();
    }
    return out;
}

// Runs `act` on the first modal widget that shows up, from the event loop
// the modal call itself spins.
void whenModalShows(std::function<void(QWidget*)> act)
{
    // Polls every 10 ms until a modal widget is visible, and goes on polling if none comes. It has
    // to be started before the call that opens the box, since that call does not return until the
    // box closes.
    auto* timer = new QTimer(qApp);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, qApp, [timer, act] {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible())
            return;
        // Stopped before `act` runs, because `act` may process events and the timer would then
        // fire a second time. The deletion is deferred since this is the timer's own slot.
        timer->stop();
        timer->deleteLater();
        act(w);
    });
    timer->start();
}

// A name as long as a file name holds, with blanks to cut at and without.
QString longWords()
{
    // The phrase has 31 characters, so ten of them give 310, cut here to 243. That is the length
    // at which saveAsWithANameTooLongForAFile() expects a stored name to end.
    return QStringLiteral("Evening mix for the long drive ").repeated(10).left(243).trimmed();
}

QString longSolid()
{
    // 25 characters ten times give 250, cut to 243. Without blanks a label has no place to wrap
    // the name, which is the hard case for widths.
    return QStringLiteral("Eveningmixforthelongdrive").repeated(10).left(243);
}

} // namespace

// Drives a real MainWindow through its own members and menus, and compares playlist files,
// settings, titles and toasts afterwards. Questions are answered by ScriptedAnswers in most tests,
// so the answers have to be queued before the action that asks.
class PlaylistsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // QtTest calls this before each test function and again for each data row, so no row sees the
    // files or settings of the one before.
    void init();
    void cleanup();

    void captions();
    void loadingAPlaylistLeavesTheQueueClean();
    void renameAndDeleteOfTheCurrentPlaylist();
    void createPlaylist();
    void addToPlaylistNewAppendsOrWrites();
    void appendedPlaylistShowsItsNewLength_data();
    void appendedPlaylistShowsItsNewLength();
    void queueMenuStates_data();
    void queueMenuStates();
    void dedupeToastCountsAndClearDetaches();
    void saveAndSaveAs();
    void writeFailureReachesTheUser();
    void longNameFitsThePlaylistsList();
    void longNameInMenus_data();
    void longNameInMenus();
    void saveAsWithANameTooLongForAFile();
    void renameToANameTooLongForAFile_data();
    void renameToANameTooLongForAFile();
    void messagesNameALongPlaylistCut_data();
    void messagesNameALongPlaylistCut();
    void deleteQuestionStaysNarrowerThanTheScreen();
    void renameOntoItsOwnStoredName_data();
    void renameOntoItsOwnStoredName();
    void queueContextMenu();
    void queueCacheIsWrittenAfterChangesAndFlushedAtQuit();
    void editorOpensOnTheChosenPlaylist();

private:
    std::unique_ptr<MainWindow> openWindow();
    // These accessors read MainWindow's members directly, so renaming a member there has to be
    // followed here.
    PlayerController* player(MainWindow* w) const { return w->player; }
    QList<Track> library(MainWindow* w) const { return w->libraryTracks; }
    QListWidget* list(MainWindow* w) const { return w->playlistList; }
    QLabel* title(MainWindow* w) const { return w->queueTitle; }
    // Counts from 0 while the file names count from 1: path(0) is "01.flac" in the music folder.
    QString path(int i) const { return folder + QStringLiteral("/%1.flac").arg(i + 1, 2, 10, QLatin1Char('0')); }
    QStringList toasts(MainWindow* w) const;
    // Runs one entry of a playlist's context menu.
    void runPlaylistAction(MainWindow* w, const QString& name, const QString& action);
    QMenu* queueMenu(MainWindow* w);

    QString folder;
    // The position in this list plus 1 is the track number, and its size is the number of tracks
    // openWindow() waits for.
    QStringList titles{QStringLiteral("One"), QStringLiteral("Two"), QStringLiteral("Three")};
};

void PlaylistsTest::initTestCase()
{
    folder = testsupport::testTmp() + QStringLiteral("/music");
    QDir().mkpath(folder);
    for (int i = 0; i < titles.size(); ++i) {
        // The files are made once for the whole run. Their lengths of 20, 21 and 22 seconds
        // differ, so a total in a caption tells which tracks were counted.
        QVERIFY(testsupport::makeAudio(path(i),
                                       {{QStringLiteral("title"), titles.at(i)},
                                        {QStringLiteral("artist"), QStringLiteral("Band")},
                                        {QStringLiteral("track"), QString::number(i + 1)}},
                                       20.0 + i));
    }
}

void PlaylistsTest::init()
{
    QSettings().clear();
    // Takes away the playlists, the queue cache and whatever else the previous test stored there.
    QDir(dataDir()).removeRecursively();
    QSettings file;
    // Writes one library folder as a settings array; endArray() closes the group and records the
    // array's size.
    file.beginWriteArray(QStringLiteral("library/folders"));
    file.setArrayIndex(0);
    file.setValue(QStringLiteral("label"), QStringLiteral("music"));
    file.setValue(QStringLiteral("path"), folder);
    file.endArray();
    file.sync();

    // One scan beforehand, so the window's first list holds every track.
    QThread thread;
    // Created without a parent, because an object with a parent cannot be moved to another thread.
    // The thread's finished signal takes care of deleting it.
    auto* lib = new MusicLibrary;
    lib->moveToThread(&thread);
    connect(&thread, &QThread::finished, lib, &QObject::deleteLater);
    bool done = false;
    // An empty status message marks the end of the scan. With `this` as context the lambda runs on
    // the main thread, so `done` needs no lock.
    connect(lib, &MusicLibrary::scanStatus, this, [&done](const QString& message) {
        if (message.isEmpty())
            done = true;
    });
    thread.start();
    // Queued, so the scan runs on the library's thread while this one keeps handling events and
    // receives the status messages.
    QMetaObject::invokeMethod(lib, "scan", Qt::QueuedConnection, Q_ARG(QStringList, QStringList{folder}));
    QTRY_VERIFY_WITH_TIMEOUT(done, 30000);
    thread.quit();
    // The thread has to be over before the local QThread is destroyed, and the library object goes
    // with it.
    thread.wait();
}

void PlaylistsTest::cleanup()
{
    QSettings().clear();
}

std::unique_ptr<MainWindow> PlaylistsTest::openWindow()
{
    auto window = std::make_unique<MainWindow>();
    window->show();
    // The tracks arrive from the library thread, so the event loop must run while waiting. After
    // 30 seconds there is just a warning: QVERIFY cannot be used in a function that returns a
    // value.
    QDeadlineTimer deadline(30000);
    while (window->libraryTracks.size() != titles.size() && !deadline.hasExpired())
        QTest::qWait(20);
    if (window->libraryTracks.size() != titles.size())
        qWarning("library not loaded");
    return window;
}

// Texts of the labels in the toast area, whether shown or already hidden. The list is empty when
// the window has no such area, and callers mostly poll it, as a toast may come later than the
// action.
QStringList PlaylistsTest::toasts(MainWindow* w) const
{
    QStringList out;
    auto* area = w->findChild<ToastArea*>();
    if (!area)
        return out;
    for (QLabel* label : area->findChildren<QLabel*>())
        out << label->text();
    return out;
}

void PlaylistsTest::runPlaylistAction(MainWindow* w, const QString& name, const QString& action)
{
    QMenu menu;
    // Fills a menu as a right click would but does not open it, since an open menu would wait for
    // a choice. The entry is triggered directly.
    w->fillPlaylistMenu(&menu, name);
    QAction* a = actionNamed(&menu, action);
    // A failed check here ends just this helper; the test that called it runs on and fails at its
    // own comparisons.
    QVERIFY2(a, qPrintable(action));
    a->trigger();
}

QMenu* PlaylistsTest::queueMenu(MainWindow* w)
{
    // The signal makes the window bring the entries and their enabled states up to date, as on a
    // real opening, but no popup appears. Callers therefore fetch the menu again after each
    // change.
    emit w->queueMenu->aboutToShow();
    return w->queueMenu;
}

void PlaylistsTest::captions()
{
    PlaylistStore store;
    // Addresses the library does not know count as entries but add no time, so this one reads "(3
    // - 0:00)".
    QVERIFY(store.write(QStringLiteral("Web"),
                        {QStringLiteral("https://example.invalid/a"), QStringLiteral("https://example.invalid/b"),
                         QStringLiteral("http://example.invalid/c")}));
    // The second entry has blanks around the path. Both must be recognised as the first track,
    // which gives twice its length.
    QVERIFY(store.write(QStringLiteral("Twice"), {path(0), QStringLiteral("  ") + path(0) + QStringLiteral(" ")}));
    // Mixes a file URL, a path that does not exist and a plain path: three entries, with time from
    // the second and third track.
    QVERIFY(store.write(QStringLiteral("Mixed"),
                        {QUrl::fromLocalFile(path(1)).toString(), QStringLiteral("/gone/x.flac"), path(2)}));
    QVERIFY(store.write(QStringLiteral("Empty"), {}));

    auto window = openWindow();
    const QList<Track> lib = library(window.get());
    QCOMPARE(lib.size(), 3);
    qint64 ms[3] = {};
    // Lengths are filed by track number, so the expected sums do not depend on the order of the
    // library list.
    for (const Track& t : lib)
        ms[t.trackNo - 1] = t.durationMs;
    QVERIFY(ms[0] > 0);

    QListWidget* l = list(window.get());
    QStringList names;
    QStringList captions;
    for (int i = 0; i < l->count(); ++i) {
        names << l->item(i)->text();
        // The item keeps the playlist's name under Qt::UserRole and its caption under the role
        // after it; other tests read the caption from there.
        QCOMPARE(l->item(i)->data(Qt::UserRole).toString(), l->item(i)->text());
        captions << l->item(i)->data(Qt::UserRole + 1).toString();
    }
    // The playlists were written in the order Web, Twice, Mixed, Empty, so this shows that the
    // list is sorted by name.
    QCOMPARE(names, (QStringList{"Empty", "Mixed", "Twice", "Web"}));
    QCOMPARE(captions, (QStringList{"(0 - 0:00)",
                                    QStringLiteral("(3 - %1)").arg(formatDurationLong(ms[1] + ms[2])),
                                    QStringLiteral("(2 - %1)").arg(formatDurationLong(2 * ms[0])), "(3 - 0:00)"}));
    // The list paints through its delegate without trouble.
    QVERIFY(!l->grab().isNull());
}

void PlaylistsTest::loadingAPlaylistLeavesTheQueueClean()
{
    PlaylistStore store;
    QVERIFY(store.write(QStringLiteral("Road"), {path(2), path(0), QStringLiteral("https://example.invalid/w")}));
    QVERIFY(store.write(QStringLiteral("Blank"), {}));
    auto window = openWindow();
    PlayerController* p = player(window.get());
    QListWidget* l = list(window.get());
    QCOMPARE(l->count(), 2);

    // Emits what a double click or Enter would. The list is sorted, so Blank is row 0 and Road is
    // row 1.
    emit l->itemActivated(l->item(1)); // Road
    QCOMPARE(p->queue().size(), 3);
    QCOMPARE(p->queue().at(0).title, QStringLiteral("Three"));
    // An address that is not in the library has no tags, so its own text serves as the title.
    QCOMPARE(p->queue().at(2).title, QStringLiteral("https://example.invalid/w"));
    QTRY_COMPARE(p->currentTrack().title, QStringLiteral("Three"));
    QVERIFY2(title(window.get())->text().startsWith(QStringLiteral("Road (3 - ")), qPrintable(title(window.get())->text()));
    QCOMPARE(QSettings().value(QStringLiteral("ui/currentPlaylist")).toString(), QStringLiteral("Road"));
    // Loading fills the queue, but that change is not the user's, so the mark must stay off.
    QCOMPARE(QSettings().value(QStringLiteral("ui/queueDirty")).toBool(), false);

    // An empty playlist changes nothing.
    emit l->itemActivated(l->item(0));
    // Activating an empty playlist must not clear what is queued, nor take over its name.
    QCOMPARE(p->queue().size(), 3);
    QCOMPARE(QSettings().value(QStringLiteral("ui/currentPlaylist")).toString(), QStringLiteral("Road"));

    // A change of the user's marks it.
    p->enqueue({library(window.get()).at(1)});
    QVERIFY(title(window.get())->text().startsWith(QStringLiteral("Road [modified] (4 - ")));

    // Playing tracks now detaches the queue from the playlist.
    p->setShuffle(true);
    window->playNow({library(window.get()).at(0)});
    QCOMPARE(p->queue().size(), 1);
    QCOMPARE(p->currentIndex(), 0);
    QVERIFY(title(window.get())->text().startsWith(QStringLiteral("Queue (1 - ")));
    // The queue no longer stands for a playlist, so the name is emptied and the mark is dropped
    // along with it.
    QCOMPARE(QSettings().value(QStringLiteral("ui/currentPlaylist")).toString(), QString());
    QCOMPARE(QSettings().value(QStringLiteral("ui/queueDirty")).toBool(), false);
    p->setShuffle(false);
}

void PlaylistsTest::renameAndDeleteOfTheCurrentPlaylist()
{
    PlaylistStore store;
    QVERIFY(store.write(QStringLiteral("Road"), {path(0), path(1)}));
    QVERIFY(store.write(QStringLiteral("Taken"), {path(2)}));
    auto window = openWindow();
    PlayerController* p = player(window.get());
    ScriptedAnswers answers;

    window->loadPlaylist(QStringLiteral("Road"));
    // The queue now has three tracks while the file keeps two, which lets the checks below tell a
    // rename from a save.
    p->enqueue({library(window.get()).at(2)});
    QVERIFY(title(window.get())->text().startsWith(QStringLiteral("Road [modified] (3 - ")));

    // A taken name is refused and said so; the queue stays on the old name.
    answers.answerText(QStringLiteral("Taken"));
    runPlaylistAction(window.get(), QStringLiteral("Road"), QStringLiteral("Rename…"));
    QCOMPARE(answers.textRequests.last().title, QStringLiteral("Rename playlist"));
    QCOMPARE(answers.textRequests.last().label, QStringLiteral("New name:"));
    // The dialog starts with the current name, ready to be edited.
    QCOMPARE(answers.textRequests.last().text, QStringLiteral("Road"));
    QVERIFY(title(window.get())->text().startsWith(QStringLiteral("Road [modified] (")));
    // The playlist that already has the name must not be overwritten.
    QCOMPARE(readRaw(playlistFile("Taken")), lines({path(2)}));
    QTRY_VERIFY(toasts(window.get()).join('\n').contains(QStringLiteral("already exists")));

    // Blank and unchanged names do nothing.
    answers.answerText(QStringLiteral("  "));
    // Answers are used up in the order they are queued: the first rename gets the blanks, the
    // second the old name with blanks around it, which trims to "Road".
    answers.answerText(QStringLiteral(" Road "));
    runPlaylistAction(window.get(), QStringLiteral("Road"), QStringLiteral("Rename…"));
    runPlaylistAction(window.get(), QStringLiteral("Road"), QStringLiteral("Rename…"));
    QVERIFY(QFile::exists(playlistFile("Road")));

    answers.answerText(QStringLiteral(" Trip "));
    runPlaylistAction(window.get(), QStringLiteral("Road"), QStringLiteral("Rename…"));
    QVERIFY2(title(window.get())->text().startsWith(QStringLiteral("Trip [modified] (3 - ")),
             qPrintable(title(window.get())->text()));
    QCOMPARE(QSettings().value(QStringLiteral("ui/currentPlaylist")).toString(), QStringLiteral("Trip"));
    // The file moved but the queue still differs from it, so the mark has to survive the rename.
    QCOMPARE(QSettings().value(QStringLiteral("ui/queueDirty")).toBool(), true);
    // Two lines and not three: renaming moves the file as it is and does not save the queue.
    QCOMPARE(readRaw(playlistFile("Trip")), lines({path(0), path(1)}));
    QCOMPARE(list(window.get())->item(1)->text(), QStringLiteral("Trip"));

    // Renaming another playlist leaves the queue's name alone.
    answers.answerText(QStringLiteral("Held"));
    runPlaylistAction(window.get(), QStringLiteral("Taken"), QStringLiteral("Rename…"));
    QVERIFY(title(window.get())->text().startsWith(QStringLiteral("Trip [modified] (")));

    // Delete: No keeps it, Yes removes it and detaches the queue, keeping the mark.
    answers.answer(QMessageBox::No);
    runPlaylistAction(window.get(), QStringLiteral("Trip"), QStringLiteral("Delete"));
    QCOMPARE(answers.questions.last().title, QStringLiteral("Delete playlist"));
    QCOMPARE(answers.questions.last().text, QStringLiteral("Delete playlist \"Trip\"?"));
    // The question names no default button of its own.
    QCOMPARE(answers.questions.last().defaultButton, QMessageBox::NoButton);
    QVERIFY(QFile::exists(playlistFile("Trip")));
    answers.answer(QMessageBox::Yes);
    runPlaylistAction(window.get(), QStringLiteral("Trip"), QStringLiteral("Delete"));
    QVERIFY(!QFile::exists(playlistFile("Trip")));
    // The three tracks stay queued without a playlist behind them, and the mark stays because they
    // are not saved anywhere.
    QVERIFY2(title(window.get())->text().startsWith(QStringLiteral("Queue [modified] (3 - ")),
             qPrintable(title(window.get())->text()));
    QCOMPARE(QSettings().value(QStringLiteral("ui/currentPlaylist")).toString(), QString());
    QCOMPARE(QSettings().value(QStringLiteral("ui/queueDirty")).toBool(), true);
    QCOMPARE(list(window.get())->count(), 1);
    // Zero here means that every question the window asked had an answer waiting.
    QCOMPARE(answers.unanswered, 0);
}

void PlaylistsTest::createPlaylist()
{
    PlaylistStore store;
    QVERIFY(store.write(QStringLiteral("Here"), {path(0)}));
    auto window = openWindow();
    ScriptedAnswers answers;

    // Cancel and blanks do nothing; an existing name is told and kept.
    answers.answerText(std::nullopt);
    answers.answerText(QStringLiteral("   "));
    answers.answerText(QStringLiteral(" Here "));
    answers.answer(QMessageBox::Ok);
    window->createPlaylist();
    window->createPlaylist();
    window->createPlaylist();
    QCOMPARE(answers.textRequests.at(0).title, QStringLiteral("New playlist"));
    // Cancel and blanks ended without a message; the single box comes from the name that exists.
    QCOMPARE(answers.questions.size(), 1);
    QCOMPARE(answers.questions.at(0).title, QStringLiteral("Playlist exists"));
    QCOMPARE(answers.questions.at(0).text, QStringLiteral("A playlist named \"Here\" already exists."));
    QCOMPARE(readRaw(playlistFile("Here")), lines({path(0)}));
    QCOMPARE(list(window.get())->count(), 1);

    answers.answerText(QStringLiteral("Fresh"));
    window->createPlaylist();
    // A new playlist starts as a file without any bytes.
    QCOMPARE(readRaw(playlistFile("Fresh")), QByteArray());
    QCOMPARE(list(window.get())->count(), 2);

    // A name the file system cannot hold is stored under its replaced form,
    // and the user is told which.
    answers.answerText(QStringLiteral("Rock/Pop"));
    window->createPlaylist();
    QVERIFY(QFile::exists(playlistFile("Rock_Pop")));
    QTRY_VERIFY(toasts(window.get()).join('\n').contains(QStringLiteral("“Rock_Pop”")));
    // Sorted, the list reads Fresh, Here, Rock_Pop, so the new entry is in row 2.
    QCOMPARE(list(window.get())->item(2)->text(), QStringLiteral("Rock_Pop"));
    QCOMPARE(answers.unanswered, 0);
}

void PlaylistsTest::addToPlaylistNewAppendsOrWrites()
{
    PlaylistStore store;
    QVERIFY(store.write(QStringLiteral("Old"), {path(0)}));
    auto window = openWindow();
    ScriptedAnswers answers;
    int asked = 0;
    QStringList keys{path(1), path(2)};
    // Counts how often the menu asks for the keys. `keys` is held by reference, so the test can
    // empty it later and the same menu sees that.
    auto source = [&asked, &keys] {
        ++asked;
        return keys;
    };

    QMenu menu;
    window->addToPlaylistMenu(&menu, source);
    // Building the menu must not ask for the keys yet; they are fetched when an entry is
    // triggered, and so match that moment.
    QCOMPARE(asked, 0);
    QMenu* sub = menu.findChild<QMenu*>(QStringLiteral("addToPlaylistMenu"));
    QVERIFY(sub);
    QCOMPARE(sub->title(), QStringLiteral("Add to playlist"));
    QCOMPARE(actionTexts(sub), (QStringList{"New playlist…", "Old"}));

    // "New playlist…" under an existing name appends to it.
    answers.answerText(QStringLiteral("Old"));
    actionNamed(sub, QStringLiteral("New playlist…"))->trigger();
    QCOMPARE(asked, 1);
    // The old line stays first and the two new ones follow, although the user typed the name as if
    // for a new playlist.
    QCOMPARE(readRaw(playlistFile("Old")), lines({path(0), path(1), path(2)}));
    // The row's caption is renewed together with the file; just its start is compared, as the rest
    // is the total length.
    QCOMPARE(list(window.get())->item(0)->data(Qt::UserRole + 1).toString().left(3), QStringLiteral("(3 "));

    // Under a new name it writes a new playlist and the list shows it.
    answers.answerText(QStringLiteral("New One"));
    actionNamed(sub, QStringLiteral("New playlist…"))->trigger();
    QCOMPARE(readRaw(playlistFile("New One")), lines({path(1), path(2)}));
    QCOMPARE(list(window.get())->count(), 2);

    // An existing entry appends, and its row counts what the file now holds.
    actionNamed(sub, QStringLiteral("Old"))->trigger();
    // Appending does not look for duplicates: the same two keys are added a second time, which
    // makes five lines.
    QCOMPARE(readRaw(playlistFile("Old")), lines({path(0), path(1), path(2), path(1), path(2)}));
    // "New One" sorts before "Old", so Old has moved from row 0 to row 1.
    QCOMPARE(list(window.get())->item(1)->data(Qt::UserRole + 1).toString().left(3), QStringLiteral("(5 "));

    // Nothing to add: no question, no write.
    keys.clear();
    actionNamed(sub, QStringLiteral("New playlist…"))->trigger();
    actionNamed(sub, QStringLiteral("Old"))->trigger();
    // The count stays at the two names asked for earlier, so an empty source ended before the
    // dialog opened.
    QCOMPARE(answers.textRequests.size(), 2);
    QCOMPARE(readRaw(playlistFile("Old")).count('\n'), 5);
    QCOMPARE(answers.unanswered, 0);
}

void PlaylistsTest::appendedPlaylistShowsItsNewLength_data()
{
    QTest::addColumn<bool>("fromQueueMenu");
    QTest::newRow("an existing playlist in \"Add to playlist\"") << false;
    QTest::newRow("the queue menu's \"Append to\"") << true;
}

void PlaylistsTest::appendedPlaylistShowsItsNewLength()
{
    QFETCH(bool, fromQueueMenu);
    PlaylistStore store;
    QVERIFY(store.write(QStringLiteral("big"), {path(0)}));
    auto window = openWindow();
    const QList<Track> lib = library(window.get());
    QCOMPARE(lib.size(), 3);
    qint64 ms[3] = {};
    for (const Track& t : lib)
        ms[t.trackNo - 1] = t.durationMs;
    // Reads the caption afresh at each call, so it can be compared before and after the append.
    const auto caption = [this, &window] { return list(window.get())->item(0)->data(Qt::UserRole + 1).toString(); };
    QCOMPARE(caption(), QStringLiteral("(1 - %1)").arg(formatDurationLong(ms[0])));

    // Many entries at once, and ones the library does not know.
    QStringList added;
    // 2000 rounds of three keys make 6000 entries. The web addresses differ from each other, while
    // the two files repeat.
    for (int i = 0; i < 2000; ++i)
        added << path(1) << path(2) << QStringLiteral("https://example.invalid/w%1").arg(i);
    if (fromQueueMenu) {
        PlayerController* p = player(window.get());
        // Starts from an empty queue so that what is appended comes from this test alone.
        p->clearQueue();
        // What the queue took in is what gets appended.
        p->enqueue(window->tracksForKeys(added));
        added = window->queueStoredPaths();
        // The queue may hold fewer entries than were offered, but at least the 2000 distinct
        // addresses and the two files, 2002 together.
        QVERIFY(added.size() >= 2002);
        QMenu* appendTo = queueMenu(window.get())->findChild<QMenu*>(QStringLiteral("queueAppendMenu"));
        QVERIFY(appendTo);
        actionNamed(appendTo, QStringLiteral("big"))->trigger();
    } else {
        QMenu menu;
        window->addToPlaylistMenu(&menu, [&added] { return added; });
        QMenu* sub = menu.findChild<QMenu*>(QStringLiteral("addToPlaylistMenu"));
        QVERIFY(sub);
        actionNamed(sub, QStringLiteral("big"))->trigger();
    }
    // Read back through the store, so the caption is compared with what the file holds and not
    // with what was sent.
    const QStringList held = store.readPaths(QStringLiteral("big"));
    QCOMPARE(held.size(), 1 + added.size());
    qint64 total = ms[0];
    // Web entries add no time. When all 6000 keys are added, the total is the first track once
    // plus 2000 times the second and third.
    for (const QString& key : std::as_const(added))
        total += key == path(1) ? ms[1] : key == path(2) ? ms[2] : 0;
    // The number of entries and the total must both be right after a single append, without the
    // window being opened again.
    QCOMPARE(caption(), QStringLiteral("(%1 - %2)").arg(held.size()).arg(formatDurationLong(total)));
}

void PlaylistsTest::queueMenuStates_data()
{
    QTest::addColumn<int>("entries");
    QTest::addColumn<bool>("playlist");
    QTest::addColumn<bool>("changed");
    QTest::addColumn<bool>("stored");
    QTest::addColumn<QList<bool>>("enabled"); // Clear, Remove duplicates, Save, Save As…, Append to

    // Even with a stored playlist to append to, an empty queue has nothing to give, so that entry
    // is off as well.
    QTest::newRow("empty queue: all off, Append to included")
        << 0 << false << false << true << QList<bool>{false, false, false, false, false};
    QTest::newRow("one entry: no de-duplication")
        << 1 << false << true << true << QList<bool>{true, false, false, true, true};
    QTest::newRow("no playlist: no Save") << 2 << false << true << true << QList<bool>{true, true, false, true, true};
    QTest::newRow("playlist not changed: no Save")
        << 2 << true << false << true << QList<bool>{true, true, false, true, true};
    // Save needs both a playlist and a change; this is the state where Save differs from the row
    // before it.
    QTest::newRow("changed playlist: Save") << 2 << true << true << true << QList<bool>{true, true, true, true, true};
    QTest::newRow("no stored playlist: no Append to")
        << 2 << true << true << false << QList<bool>{true, true, true, true, false};
}

void PlaylistsTest::queueMenuStates()
{
    QFETCH(int, entries);
    QFETCH(bool, playlist);
    QFETCH(bool, changed);
    QFETCH(bool, stored);
    QFETCH(QList<bool>, enabled);

    if (stored)
        QVERIFY(PlaylistStore().write(QStringLiteral("Kept"), {path(0)}));
    auto window = openWindow();
    PlayerController* p = player(window.get());
    p->clearQueue();
    // The tracks taken here are all different, yet two of them enable "Remove duplicates": the
    // entry goes by the number of tracks, not by real duplicates.
    if (entries > 0)
        p->enqueue(library(window.get()).mid(0, entries));
    // Set after the queue is filled, because filling it counts as a change and would leave the
    // mark on in the rows that want it off.
    window->setCurrentPlaylist(playlist ? QStringLiteral("Listed") : QString(), changed);

    QMenu* menu = queueMenu(window.get());
    QCOMPARE(actionTexts(menu), (QStringList{"Clear", "Remove duplicates", "Save", "Save As…", "Append to"}));
    // Goes over all actions, separators included, so a separator added to this menu would make a
    // sixth value and fail the comparison.
    QList<bool> actual;
    for (QAction* a : menu->actions())
        actual << a->isEnabled();
    QCOMPARE(actual, enabled);
    // The submenu exists even when its entry is off; without a stored playlist it is empty.
    QMenu* appendTo = menu->findChild<QMenu*>(QStringLiteral("queueAppendMenu"));
    QCOMPARE(actionTexts(appendTo), stored ? QStringList{"Kept"} : QStringList{});
}

void PlaylistsTest::dedupeToastCountsAndClearDetaches()
{
    auto window = openWindow();
    PlayerController* p = player(window.get());
    const QList<Track> lib = library(window.get());
    p->clearQueue();
    // The first track appears three times and the second once. Two of the four entries are
    // repeats, so two remain and the toast reports two removed.
    p->enqueue({lib.at(0), lib.at(1), lib.at(0), lib.at(0)});
    // Named and unmarked after filling, so the mark seen below can come from removing the
    // duplicates.
    window->setCurrentPlaylist(QStringLiteral("Mine"), false);

    queueMenu(window.get());
    actionNamed(queueMenu(window.get()), QStringLiteral("Remove duplicates"))->trigger();
    QCOMPARE(p->queue().size(), 2);
    QTRY_VERIFY(toasts(window.get()).contains(QStringLiteral("Removed 2 duplicate track(s).")));
    // Dropping entries makes the queue differ from its playlist, but it keeps the name.
    QVERIFY(title(window.get())->text().startsWith(QStringLiteral("Mine [modified] (2 - ")));

    actionNamed(queueMenu(window.get()), QStringLiteral("Remove duplicates"))->trigger();
    QTRY_VERIFY(toasts(window.get()).contains(QStringLiteral("No duplicates found.")));

    actionNamed(queueMenu(window.get()), QStringLiteral("Clear"))->trigger();
    QCOMPARE(p->queue().size(), 0);
    // Clear drops the name and the mark together, so an emptied queue cannot be saved over the
    // playlist by accident.
    QCOMPARE(title(window.get())->text(), QStringLiteral("Queue (0 - 0:00)"));
    QCOMPARE(QSettings().value(QStringLiteral("ui/currentPlaylist")).toString(), QString());
    QCOMPARE(QSettings().value(QStringLiteral("ui/queueDirty")).toBool(), false);
}

void PlaylistsTest::saveAndSaveAs()
{
    PlaylistStore store;
    QVERIFY(store.write(QStringLiteral("Taken"), {path(0)}));
    auto window = openWindow();
    PlayerController* p = player(window.get());
    ScriptedAnswers answers;
    const QList<Track> lib = library(window.get());
    Track web;
    // The encoded blank shows how an address is written to a playlist: the file gets "v=a b" with
    // a real blank.
    web.url = QUrl(QStringLiteral("https://example.invalid/watch?v=a%20b&t=1"));
    web.title = QStringLiteral("Web");
    p->clearQueue();
    p->enqueue({lib.at(2), web, lib.at(0)});
    const QStringList queueKeys{path(2), QStringLiteral("https://example.invalid/watch?v=a b&t=1"), path(0)};
    // These are the keys that Save, Save As and "Append to" are expected to write, so they are
    // checked once before any file is.
    QCOMPARE(window->queueStoredPaths(), queueKeys);

    // Blanks end quietly; the pre-filled text is the queue's playlist.
    answers.answerText(QStringLiteral("   "));
    actionNamed(queueMenu(window.get()), QStringLiteral("Save As…"))->trigger();
    QCOMPARE(answers.textRequests.last().title, QStringLiteral("Save playlist"));
    // The queue belongs to no playlist at this point, so the text field starts empty.
    QCOMPARE(answers.textRequests.last().text, QString());
    QCOMPARE(list(window.get())->count(), 1);

    // An existing name asks; No writes nothing.
    answers.answerText(QStringLiteral("Taken "));
    // The blank after "Taken" is trimmed, so the name is found to exist and the question uses up
    // this answer.
    answers.answer(QMessageBox::No);
    actionNamed(queueMenu(window.get()), QStringLiteral("Save As…"))->trigger();
    QCOMPARE(answers.questions.last().title, QStringLiteral("Overwrite playlist?"));
    QCOMPARE(answers.questions.last().text, QStringLiteral("Playlist \"Taken\" already exists. Overwrite it?"));
    QCOMPARE(readRaw(playlistFile("Taken")), lines({path(0)}));
    // Refusing to overwrite leaves the queue as it was: without a name and still marked.
    QVERIFY(title(window.get())->text().startsWith(QStringLiteral("Queue [modified] (")));

    answers.answerText(QStringLiteral("Taken"));
    answers.answer(QMessageBox::Yes);
    actionNamed(queueMenu(window.get()), QStringLiteral("Save As…"))->trigger();
    // The old line is replaced, not added to; the file now has the queue's three keys in queue
    // order.
    QCOMPARE(readRaw(playlistFile("Taken")), lines(queueKeys));
    // Saving under a name makes it the queue's playlist and takes the mark off.
    QVERIFY(title(window.get())->text().startsWith(QStringLiteral("Taken (3 - ")));
    QCOMPARE(QSettings().value(QStringLiteral("ui/currentPlaylist")).toString(), QStringLiteral("Taken"));

    // A change, then Save writes the same playlist again and clears the mark.
    p->enqueue({lib.at(1)});
    QVERIFY(actionNamed(queueMenu(window.get()), QStringLiteral("Save"))->isEnabled());
    actionNamed(queueMenu(window.get()), QStringLiteral("Save"))->trigger();
    // Save writes the whole queue again, three old keys and the new one, without asking for a
    // name.
    QCOMPARE(readRaw(playlistFile("Taken")), lines(queueKeys + QStringList{path(1)}));
    QVERIFY(title(window.get())->text().startsWith(QStringLiteral("Taken (4 - ")));
    QCOMPARE(QSettings().value(QStringLiteral("ui/queueDirty")).toBool(), false);

    // "Append to" adds the queue after the playlist's lines and changes no mark.
    QVERIFY(store.write(QStringLiteral("Other"), {path(1)}));
    p->enqueue({lib.at(2)});
    // Other was written straight to the store after the window opened; the menu has it because its
    // entries are renewed when it is about to show.
    QMenu* appendTo = queueMenu(window.get())->findChild<QMenu*>(QStringLiteral("queueAppendMenu"));
    actionNamed(appendTo, QStringLiteral("Other"))->trigger();
    // The playlist's own line comes first, then the five keys of the queue, which makes six. The
    // queue has the third track twice, and both go in.
    QCOMPARE(readRaw(playlistFile("Other")), lines(QStringList{path(1)} + queueKeys + QStringList{path(1), path(2)}));
    QVERIFY(title(window.get())->text().startsWith(QStringLiteral("Taken [modified] (5 - ")));

    // A name the file system cannot hold: stored and listed replaced, the
    // user told so, the queue keeping the typed name; Save writes that file.
    answers.answerText(QStringLiteral("Rock/Pop"));
    actionNamed(queueMenu(window.get()), QStringLiteral("Save As…"))->trigger();
    QCOMPARE(readRaw(playlistFile("Rock_Pop")).count('\n'), 5);
    // The title shows the name as typed while the file and the list show the replaced one, so the
    // two must not be compared directly.
    QVERIFY(title(window.get())->text().startsWith(QStringLiteral("Rock/Pop (5 - ")));
    QTRY_VERIFY(toasts(window.get()).join('\n').contains(QStringLiteral("“Rock_Pop”")));
    QStringList listed;
    for (int i = 0; i < list(window.get())->count(); ++i)
        listed << list(window.get())->item(i)->text();
    QCOMPARE(listed, (QStringList{"Other", "Rock_Pop", "Taken"}));
    p->enqueue({lib.at(0)});
    actionNamed(queueMenu(window.get()), QStringLiteral("Save"))->trigger();
    // Save turns "Rock/Pop" into the same stored name again, so the sixth key goes to the same
    // file.
    QCOMPARE(readRaw(playlistFile("Rock_Pop")).count('\n'), 6);
    // Other, Rock_Pop and Taken: a fourth file would mean that a save had gone to another name.
    QCOMPARE(QDir(dataDir() + "/playlists").entryList(QDir::Files).size(), 3);
    QCOMPARE(answers.unanswered, 0);
}

void PlaylistsTest::writeFailureReachesTheUser()
{
    PlaylistStore store;
    const QStringList old{path(0)};
    QVERIFY(store.write(QStringLiteral("Road"), old));
    auto window = openWindow();
    PlayerController* p = player(window.get());
    window->loadPlaylist(QStringLiteral("Road"));
    // One track from the playlist and the library's three make a queue whose keys need far more
    // room than the limit below allows.
    p->enqueue(library(window.get()));
    QVERIFY(title(window.get())->text().startsWith(QStringLiteral("Road [modified] (")));

    QMenu* menu = queueMenu(window.get());
    // Fetched before the limit is set, so that the save itself is what meets it.
    QAction* save = actionNamed(menu, QStringLiteral("Save"));
    QVERIFY(save->isEnabled());
    {
        // Kept in a block of its own, so that the limit ends before the checks and any further
        // writing. Sixteen bytes do not hold even the first line's path.
        testsupport::FileSizeLimit limit(16);
        QVERIFY(limit.ok);
        save->trigger();
    }
    // A save that fails must leave the previous contents in place, not a shortened file.
    QCOMPARE(readRaw(playlistFile("Road")), lines(old));
    QVERIFY(title(window.get())->text().startsWith(QStringLiteral("Road [modified] (")));
    // The change is still unsaved, so the mark stays and Save can be tried again.
    QVERIFY(QSettings().value(QStringLiteral("ui/queueDirty")).toBool());
    QTRY_VERIFY(toasts(window.get()).join('\n').contains(QStringLiteral("Could not save playlist “Road”")));
    // Hidden files are listed too, so a temporary file left behind by the failed write would show
    // up here.
    QCOMPARE(QDir(dataDir() + "/playlists").entryList(QDir::Files | QDir::Hidden), QStringList{"Road.m3u8"});
}

// A long name is elided in its row, which stays as wide as the list, so the
// caption at its right end stays in view.
void PlaylistsTest::longNameFitsThePlaylistsList()
{
    const QString longName = QStringLiteral("Evening mix for the long drive ").repeated(10).left(243).trimmed();
    PlaylistStore store;
    QVERIFY(store.write(longName, {path(0)}));
    QVERIFY(store.write(QStringLiteral("Other"), {path(1)}));
    auto window = openWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Item rectangles depend on the layout, so the Playlists tab is brought to the front and the
    // list has to be visible before measuring.
    window->leftTabs->setCurrentIndex(1);
    QListWidget* playlists = list(window.get());
    QTRY_VERIFY(playlists->isVisible());
    QCoreApplication::processEvents();
    QCOMPARE(playlists->count(), 2);
    // A maximum of 0 means there is nothing to scroll sideways, so no row is wider than the list.
    QCOMPARE(playlists->horizontalScrollBar()->maximum(), 0);
    for (int row = 0; row < playlists->count(); ++row) {
        const QRect rect = playlists->visualItemRect(playlists->item(row));
        // right() is the last pixel column inside the row, so it has to be less than the
        // viewport's width, not equal to it.
        QVERIFY2(rect.right() < playlists->viewport()->width(), qPrintable(QString::number(rect.right())));
    }
}

void PlaylistsTest::longNameInMenus_data()
{
    QTest::addColumn<QString>("menu");
    // The value is the object name by which the test finds the submenu.
    QTest::newRow("queue menu, Append to") << "queueAppendMenu";
    QTest::newRow("context menu, Add to playlist") << "addToPlaylistMenu";
}

// A stored name of hundreds of characters is cut in the entry, whole in its
// tool tip, and the menu stays narrower than the window.
void PlaylistsTest::longNameInMenus()
{
    QFETCH(QString, menu);
    const QString longName = QStringLiteral("Evening mix for the long drive ").repeated(10).left(243).trimmed();
    PlaylistStore store;
    QVERIFY(store.write(longName, {path(0)}));
    QVERIFY(store.write(QStringLiteral("Other"), {path(1)}));
    auto window = openWindow();
    player(window.get())->clearQueue();
    // The queue gets the same track that the other way's source function returns, so both rows of
    // the test expect the same file at the end.
    player(window.get())->enqueue({library(window.get()).at(2)});

    // Owns the submenu in one of the two cases, so it has to live until the entry has been
    // triggered.
    QMenu context;
    QMenu* sub = nullptr;
    if (menu == QLatin1String("queueAppendMenu")) {
        sub = queueMenu(window.get())->findChild<QMenu*>(menu);
    } else {
        window->addToPlaylistMenu(&context, [this] { return QStringList{path(2)}; });
        sub = context.findChild<QMenu*>(menu);
    }
    QVERIFY(sub);
    // The entry is found under its cut text, which proves that the menu cuts names with
    // shortName() and not in some way of its own.
    QAction* entry = actionNamed(sub, shortName(longName));
    QVERIFY2(entry, qPrintable(actionTexts(sub).join(QLatin1Char('|'))));
    QVERIFY(shortName(longName).endsWith(QChar(0x2026)));
    // The limit includes the character that marks the cut.
    for (const QString& text : actionTexts(sub))
        QVERIFY2(text.size() <= maxNameChars, qPrintable(text));
    QTextDocument tip;
    // The tip is rich text, so it is read through a document: markup and escapes fall away and the
    // plain name remains.
    tip.setHtml(entry->toolTip());
    QCOMPARE(tip.toPlainText(), longName);
    QVERIFY(sub->toolTipsVisible());
    // A short name needs no tool tip of its own.
    QCOMPARE(actionNamed(sub, QStringLiteral("Other"))->toolTip(), QStringLiteral("Other"));
    // Stricter than staying inside the window: the menu may want at most half its width.
    QVERIFY2(sub->sizeHint().width() < window->width() / 2, qPrintable(QString::number(sub->sizeHint().width())));

    // The entry still reaches its playlist.
    entry->trigger();
    // The action must carry the real name; looking the playlist up by the cut text would miss this
    // file.
    QCOMPARE(readRaw(playlistFile(longName)), lines({path(0), path(2)}));
}

// The file keeps what fits of the name; the toast says it was shortened, and
// the queue title and the setting name the playlist as stored, also after a
// restart.
void PlaylistsTest::saveAsWithANameTooLongForAFile()
{
    const QString typed = QStringLiteral("Evening mix for the long drive ").repeated(10).left(300);
    // The 300 characters typed are cut to 243, and blanks left at the end by the cut are removed.
    const QString stored = typed.left(243).trimmed();
    auto window = openWindow();
    ScriptedAnswers answers;
    player(window.get())->clearQueue();
    player(window.get())->enqueue({library(window.get()).at(0)});
    answers.answerText(typed);
    actionNamed(queueMenu(window.get()), QStringLiteral("Save As…"))->trigger();
    QCOMPARE(readRaw(playlistFile(stored)), lines({path(0)}));

    QTRY_VERIFY(!toasts(window.get()).isEmpty());
    const QString toast = toasts(window.get()).join('\n');
    QVERIFY2(toast.contains(QStringLiteral("shortened")), qPrintable(toast));
    // Nothing in the name had to be replaced, so the toast gives just the one reason.
    QVERIFY2(!toast.contains(QStringLiteral("characters typed")), qPrintable(toast));
    // The typed name alone has 300 characters, so this holds only if the toast cuts it.
    QVERIFY2(toast.size() < 300, qPrintable(toast));
    // The title text starts with the whole stored name, not with the 300 characters typed and not
    // with a short form.
    QVERIFY(title(window.get())->text().startsWith(stored + QStringLiteral(" (1 - ")));
    QCOMPARE(QSettings().value(QStringLiteral("ui/currentPlaylist")).toString(), stored);

    // Save writes the same file, and nothing else is made.
    player(window.get())->enqueue({library(window.get()).at(1)});
    actionNamed(queueMenu(window.get()), QStringLiteral("Save"))->trigger();
    QCOMPARE(readRaw(playlistFile(stored)), lines({path(0), path(1)}));
    // If Save used another form of the name there would be a second file.
    QCOMPARE(QDir(dataDir() + "/playlists").entryList(QDir::Files).size(), 1);
    // The first window is gone before the setting is changed, so the next one finds it at its
    // start, as after a restart.
    window.reset();

    // A name kept as typed by an earlier run is known by the stored one.
    QSettings().setValue(QStringLiteral("ui/currentPlaylist"), typed);
    window = openWindow();
    // The 300 characters in the setting are reduced to the stored name on loading, so the title
    // matches the file.
    QVERIFY(title(window.get())->text().startsWith(stored + QStringLiteral(" (")));
    QCOMPARE(answers.unanswered, 0);
}

void PlaylistsTest::renameToANameTooLongForAFile_data()
{
    QTest::addColumn<QString>("typed");
    // `file` is the name on disk, `named` is what the title and the setting show, and `told` is
    // how the toast ends.
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("named");
    QTest::addColumn<QString>("told");
    const QString words = QStringLiteral("Evening mix for the long drive ").repeated(10).left(300);
    QTest::newRow("words, shortened") << words << words.left(243).trimmed() << words.left(243).trimmed()
                                      << "was shortened.";
    // The queue keeps what was typed of the part that fits, as Save As does.
    const QString slashes = QStringLiteral("AC/DC live at the hall ").repeated(14).left(300);
    // The cut is the same for both names, but the file has "AC_DC" where the queue keeps "AC/DC".
    // One character replaces one, so the lengths stay equal.
    QString slashesFile = slashes.left(243).trimmed();
    slashesFile.replace(QLatin1Char('/'), QLatin1Char('_'));
    QTest::newRow("slashes too, shortened and replaced")
        << slashes << slashesFile << slashes.left(243).trimmed() << "cannot hold some of the characters typed.";
}

// Renaming the queue's playlist to a name too long for a file: the queue
// title and the setting name it as stored, so that Save writes that file
// again, and the toast says it was shortened.
void PlaylistsTest::renameToANameTooLongForAFile()
{
    QFETCH(QString, typed);
    QFETCH(QString, file);
    QFETCH(QString, named);
    QFETCH(QString, told);
    QVERIFY(PlaylistStore().write(QStringLiteral("Road"), {path(0)}));
    auto window = openWindow();
    ScriptedAnswers answers;
    window->loadPlaylist(QStringLiteral("Road"));
    // Makes the queue differ from the file, so the mark and the count of 2 can be followed through
    // the rename.
    player(window.get())->enqueue({library(window.get()).at(1)});

    answers.answerText(typed);
    runPlaylistAction(window.get(), QStringLiteral("Road"), QStringLiteral("Rename…"));
    // The renamed file still holds just its old line; the second track is written by Save further
    // down.
    QCOMPARE(readRaw(playlistFile(file)), lines({path(0)}));
    QVERIFY(!QFile::exists(playlistFile("Road")));
    QTRY_VERIFY(!toasts(window.get()).isEmpty());
    const QString toast = toasts(window.get()).join('\n');
    QVERIFY2(toast.contains(QStringLiteral("its name was too long for a file name and was shortened")),
             qPrintable(toast));
    // The ending tells the two cases apart: shortened alone, or shortened with characters replaced
    // as well.
    QVERIFY2(toast.endsWith(told), qPrintable(toast));
    QVERIFY2(toast.size() < 300, qPrintable(toast));
    QVERIFY2(title(window.get())->text().startsWith(named + QStringLiteral(" [modified] (2 - ")),
             qPrintable(title(window.get())->text()));
    QCOMPARE(QSettings().value(QStringLiteral("ui/currentPlaylist")).toString(), named);
    QCOMPARE(QSettings().value(QStringLiteral("ui/queueDirty")).toBool(), true);

    // Save writes the renamed file, and nothing else is made.
    actionNamed(queueMenu(window.get()), QStringLiteral("Save"))->trigger();
    QCOMPARE(readRaw(playlistFile(file)), lines({path(0), path(1)}));
    // One file under the expected name shows both that Save found it and that Road is gone.
    QCOMPARE(QDir(dataDir() + "/playlists").entryList(QDir::Files), QStringList{file + QStringLiteral(".m3u8")});
    QCOMPARE(answers.unanswered, 0);
}

void PlaylistsTest::messagesNameALongPlaylistCut_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    // Each kind is one way to make the window name a playlist; "%1" is where the test puts the cut
    // name.
    const struct
    {
        const char* kind;
        const char* message;
    } kinds[] = {
        {"delete question", "Delete playlist \"%1\"?"},
        {"delete fails", "Could not delete playlist “%1”."},
        {"rename onto a taken name", "Could not rename “%1”: a playlist named “Taken” already exists."},
        {"rename fails", "Could not rename “%1” to “Other”."},
        {"create an existing name", "A playlist named \"%1\" already exists."},
        {"write fails", "Could not save playlist “%1” — is the disk full or the folder read-only?"},
    };
    for (const auto& k : kinds) {
        // Every kind runs with both long names, with and without blanks, which makes twelve rows.
        // The texts hold curly quotes, so they are read as UTF-8.
        QTest::addRow("%s, words", k.kind) << longWords() << k.kind << QString::fromUtf8(k.message);
        QTest::addRow("%s, one word", k.kind) << longSolid() << k.kind << QString::fromUtf8(k.message);
    }
}

// Every question and toast that names a playlist names it cut, as the menus
// do, so that no name makes a message wider than the window.
void PlaylistsTest::messagesNameALongPlaylistCut()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, message);
    PlaylistStore store;
    // Deleting and renaming are made to fail by naming a playlist that has no file.
    const bool onDisk = kind != QLatin1String("delete fails") && kind != QLatin1String("rename fails");
    if (onDisk)
        QVERIFY(store.write(name, {}));
    // There for every kind, though just the rename onto a taken name needs it.
    QVERIFY(store.write(QStringLiteral("Taken"), {}));
    auto window = openWindow();
    ScriptedAnswers answers;

    // Tells whether the message is expected in a question box, recorded by ScriptedAnswers, or in
    // a toast.
    bool asked = false;
    if (kind == QLatin1String("delete question")) {
        answers.answer(QMessageBox::No);
        runPlaylistAction(window.get(), name, QStringLiteral("Delete"));
        asked = true;
    } else if (kind == QLatin1String("delete fails")) {
        answers.answer(QMessageBox::Yes);
        runPlaylistAction(window.get(), name, QStringLiteral("Delete"));
    } else if (kind == QLatin1String("rename onto a taken name")) {
        answers.answerText(QStringLiteral("Taken"));
        runPlaylistAction(window.get(), name, QStringLiteral("Rename…"));
    } else if (kind == QLatin1String("rename fails")) {
        answers.answerText(QStringLiteral("Other"));
        runPlaylistAction(window.get(), name, QStringLiteral("Rename…"));
    } else if (kind == QLatin1String("create an existing name")) {
        answers.answerText(name);
        // The text answers the name dialog, and Ok closes the box that says the name exists.
        answers.answer(QMessageBox::Ok);
        window->createPlaylist();
        asked = true;
    } else {
        QMenu context;
        window->addToPlaylistMenu(&context, [this] { return QStringList{path(0)}; });
        QMenu* sub = context.findChild<QMenu*>(QStringLiteral("addToPlaylistMenu"));
        QVERIFY(sub);
        answers.answerText(name);
        // In force until the end of this branch, so appending to the existing playlist fails while
        // the action runs.
        testsupport::FileSizeLimit limit(16);
        QVERIFY(limit.ok);
        actionNamed(sub, QStringLiteral("New playlist…"))->trigger();
    }

    const QString expected = message.arg(shortName(name));
    QString shown;
    if (asked) {
        QVERIFY(!answers.questions.isEmpty());
        shown = answers.questions.last().text;
    } else {
        // Toasts are waited for; a question has been recorded by the time the action returns, so
        // that branch reads it at once.
        QTRY_VERIFY(!toasts(window.get()).isEmpty());
        shown = toasts(window.get()).join('\n');
    }
    // Compares the whole text, so a second toast or an uncut name would both fail here.
    QCOMPARE(shown, expected);
    QVERIFY(shortName(name).size() <= maxNameChars);
    // No kind may change what is on disk: the file is still there if it was written, and none has
    // appeared if it was not.
    QVERIFY(onDisk == QFile::exists(playlistFile(name)));
    QCOMPARE(answers.unanswered, 0);
}

// The real box asking to delete a playlist of a name without blanks is about
// as wide as one for a short name, not as wide as the name.
void PlaylistsTest::deleteQuestionStaysNarrowerThanTheScreen()
{
    PlaylistStore store;
    QVERIFY(store.write(longSolid(), {}));
    QVERIFY(store.write(QStringLiteral("Road"), {}));
    auto window = openWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QMap<QString, int> widths;
    int nameAdvance = 0;
    for (const QString& name : {QStringLiteral("Road"), longSolid()}) {
        bool seen = false;
        // No scripted answers here, since the width of the real box is wanted. The handler is set
        // up first because the Delete action blocks until the box is closed.
        whenModalShows([&](QWidget* w) {
            widths[name] = w->width();
            // Measured with the box's own font, as that decides how much room the cut name takes.
            nameAdvance = w->fontMetrics().horizontalAdvance(shortName(longSolid()));
            seen = true;
            if (auto* box = qobject_cast<QMessageBox*>(w))
                box->button(QMessageBox::No)->click();
            else
                w->close();
        });
        runPlaylistAction(window.get(), name, QStringLiteral("Delete"));
        QVERIFY(seen);
        QVERIFY(QFile::exists(playlistFile(name)));
    }
    const int screen = window->screen()->availableGeometry().width();
    const QString figures = QStringLiteral("short %1, long %2, screen %3")
                                .arg(widths.value(QStringLiteral("Road")))
                                .arg(widths.value(longSolid()))
                                .arg(screen);
    // The figures go into the failure message, since widths depend on the fonts and the screen.
    QVERIFY2(widths.value(longSolid()) < screen, qPrintable(figures));
    // Beyond the box for "Road", the long name may add at most the width of its cut form; the
    // uncut 243 characters would need far more.
    QVERIFY2(widths.value(longSolid()) <= widths.value(QStringLiteral("Road")) + nameAdvance, qPrintable(figures));
}

void PlaylistsTest::renameOntoItsOwnStoredName_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("named");
    QTest::addColumn<QString>("told");
    // Nine characters more than the 243 that fit: the cut gives back the very name the playlist
    // already has.
    QTest::newRow("words, more words at the end")
        << longWords() << longWords() + QStringLiteral(" and back") << longWords() << "was shortened.";
    QTest::newRow("one word, more letters at the end")
        << longSolid() << longSolid() + QStringLiteral("again") << longSolid() << "was shortened.";
    // The queue keeps what was typed, as a rename to another file does.
    QTest::newRow("a character a file name cannot hold")
        << QStringLiteral("Rock_Pop") << QStringLiteral("Rock/Pop") << QStringLiteral("Rock/Pop")
        << "cannot hold some of the characters typed.";
}

// A new name stored as the playlist's own file name renames nothing: the
// file, the list and the queue's name stay, and the user is told what the
// name is stored as, not that the playlist stands in its own way.
void PlaylistsTest::renameOntoItsOwnStoredName()
{
    QFETCH(QString, stored);
    QFETCH(QString, typed);
    QFETCH(QString, named);
    QFETCH(QString, told);
    // Checks the condition this test rests on: what is typed really ends up as the stored name of
    // the same playlist.
    QCOMPARE(PlaylistStore::sanitize(typed), stored);
    QVERIFY(PlaylistStore().write(stored, {path(0)}));
    auto window = openWindow();
    ScriptedAnswers answers;
    window->loadPlaylist(stored);
    player(window.get())->enqueue({library(window.get()).at(1)});

    answers.answerText(typed);
    runPlaylistAction(window.get(), stored, QStringLiteral("Rename…"));
    QTRY_VERIFY(!toasts(window.get()).isEmpty());
    const QString toast = toasts(window.get()).join('\n');
    // Looking for the target file would find the playlist itself, and a plain "already exists"
    // check would refuse the rename.
    QVERIFY2(!toast.contains(QStringLiteral("Could not")), qPrintable(toast));
    QVERIFY2(toast.startsWith(QStringLiteral("The playlist is stored as “%1”").arg(shortName(stored))),
             qPrintable(toast));
    QVERIFY2(toast.endsWith(told), qPrintable(toast));
    // Still one line: neither the rename nor the name check wrote the queue to the file.
    QCOMPARE(readRaw(playlistFile(stored)), lines({path(0)}));
    QCOMPARE(QDir(dataDir() + "/playlists").entryList(QDir::Files), QStringList{stored + QStringLiteral(".m3u8")});
    QCOMPARE(list(window.get())->count(), 1);
    QVERIFY2(title(window.get())->text().startsWith(named + QStringLiteral(" [modified] (2 - ")),
             qPrintable(title(window.get())->text()));
    // For "Rock/Pop" the setting takes the typed form although the file stays "Rock_Pop".
    QCOMPARE(QSettings().value(QStringLiteral("ui/currentPlaylist")).toString(), named);

    // Save still writes that one file.
    actionNamed(queueMenu(window.get()), QStringLiteral("Save"))->trigger();
    QCOMPARE(readRaw(playlistFile(stored)), lines({path(0), path(1)}));
    QCOMPARE(QDir(dataDir() + "/playlists").entryList(QDir::Files), QStringList{stored + QStringLiteral(".m3u8")});
    QCOMPARE(answers.unanswered, 0);
}

void PlaylistsTest::queueContextMenu()
{
    QVERIFY(PlaylistStore().write(QStringLiteral("Old"), {path(0)}));
    auto window = openWindow();
    PlayerController* p = player(window.get());
    const QList<Track> lib = library(window.get());
    Track web;
    web.url = QUrl(QStringLiteral("https://example.invalid/v"));
    web.title = QStringLiteral("Web");
    p->clearQueue();
    p->enqueue({lib.at(1), web});
    auto* table = window->findChild<QTableView*>(QStringLiteral("queueTable"));
    // Positions are taken from the table's rows below, so both have to be there first.
    QTRY_COMPARE(table->model()->rowCount(), 2);

    // Below the last row: no menu.
    const QPoint below(5, table->rowViewportPosition(1) + table->rowHeight(1) + 5);
    QMenu none;
    QVERIFY(!window->fillQueueContextMenu(&none, below));
    QVERIFY(none.actions().isEmpty());
    bool opened = false;
    // If a menu did open, it would block the call below until someone closed it. This runs from
    // the menu's own event loop, notes the popup and closes it, so the test fails instead of
    // hanging.
    QTimer::singleShot(0, window.get(), [&opened] {
        if (QWidget* popup = QApplication::activePopupWidget()) {
            opened = true;
            popup->close();
        }
    });
    window->onQueueContextMenu(below);
    // With no menu open the shot has not fired yet, so it is run here before its result is read.
    QCoreApplication::processEvents();
    QVERIFY(!opened);

    // Two pixels below the top edge of the first row, which holds the local file.
    const QPoint first(5, table->rowViewportPosition(0) + 2);
    QMenu local;
    QVERIFY(window->fillQueueContextMenu(&local, first));
    QCOMPARE(actionTexts(&local), (QStringList{"Show info", "Open directory", "Add to playlist"}));
    QMenu* sub = local.findChild<QMenu*>(QStringLiteral("addToPlaylistMenu"));
    actionNamed(sub, QStringLiteral("Old"))->trigger();
    // The playlist gets the track of the row under the point and not the whole queue.
    QCOMPARE(readRaw(playlistFile("Old")), lines({path(0), path(1)}));

    const QPoint second(5, table->rowViewportPosition(1) + 2);
    QMenu remote;
    QVERIFY(window->fillQueueContextMenu(&remote, second));
    // A web address has no directory to open, so that entry gives way to the browser.
    QCOMPARE(actionTexts(&remote), (QStringList{"Show info", "Open in browser", "Add to playlist"}));
}

void PlaylistsTest::queueCacheIsWrittenAfterChangesAndFlushedAtQuit()
{
    auto window = openWindow();
    PlayerController* p = player(window.get());
    const QList<Track> lib = library(window.get());
    auto* timer = window->findChild<QTimer*>(QStringLiteral("queueCacheTimer"));
    QVERIFY(timer);
    QCOMPARE(timer->interval(), 800);
    const QString cache = dataDir() + QStringLiteral("/queue.m3u8");
    // Filling the window may have started the timer; its write has to be over before the file is
    // removed, or it would be taken for the one tested here.
    QTRY_VERIFY_WITH_TIMEOUT(!timer->isActive(), 5000);
    QFile::remove(cache);

    // A burst of changes gives one write, after the last.
    QElapsedTimer clock;
    clock.start();
    // Three changes in quick succession. The timer is still running after them, and the file that
    // comes later holds the state after the third.
    p->clearQueue();
    p->enqueue({lib.at(0)});
    p->enqueue({lib.at(2)});
    QVERIFY(timer->isActive());
    QVERIFY(!QFile::exists(cache));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(cache), 5000);
    // Allows 100 ms below the interval of 800 ms, as timers may fire a little early.
    QVERIFY(clock.elapsed() >= 700);
    QCOMPARE(readRaw(cache), lines({path(0), path(2)}));

    // A change not yet written is flushed at quit, at once.
    p->enqueue({lib.at(1)});
    QVERIFY(timer->isActive());
    // aboutToQuit is a private signal and cannot be emitted from here, so it is invoked by name.
    // The slots run directly, while the application itself keeps going.
    QVERIFY(QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection));
    // The flush must also stop the timer, or the same queue would be written again later.
    QVERIFY(!timer->isActive());
    QCOMPARE(readRaw(cache), lines({path(0), path(2), path(1)}));

    // Nothing pending: nothing written.
    QFile::remove(cache);
    QVERIFY(QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection));
    // With no change waiting, quitting must not bring the removed file back.
    QVERIFY(!QFile::exists(cache));

    // After a factory reset nothing is left behind.
    p->enqueue({lib.at(0)});
    // A change is waiting at this point, but the flag has to win over it: writing now would leave
    // data behind that the reset has just removed.
    window->resetting = true;
    QVERIFY(QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection));
    QVERIFY(!QFile::exists(cache));
    window->resetting = false;

    // An empty queue writes an empty cache.
    p->clearQueue();
    QVERIFY(QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection));
    // Clearing the queue is a change like any other, so the old tracks must not stay in the cache.
    QCOMPARE(readRaw(cache), QByteArray());
}

void PlaylistsTest::editorOpensOnTheChosenPlaylist()
{
    PlaylistStore store;
    QVERIFY(store.write(QStringLiteral("A"), {path(0)}));
    QVERIFY(store.write(QStringLiteral("B"), {path(1), path(2)}));
    auto window = openWindow();
    ScriptedAnswers answers;
    QString seen;
    // Starts at -1, a value no editor can report, so a handler that did not find the dialog is
    // noticed.
    int rows = -1;
    // openPlaylistEditor() blocks while the dialog is open, so the steps inside it are scheduled
    // beforehand and run from the dialog's event loop.
    QTimer::singleShot(0, window.get(), [&] {
        auto* editor = qobject_cast<PlaylistEditorDialog*>(QApplication::activeModalWidget());
        if (!editor)
            return;
        seen = editor->editedName();
        rows = int(editor->rightTracks().size());
        // A save in the editor reaches the window's list at once.
        editor->startNewPlaylist();
        // Takes the library's first track when the right side is empty, so that there is something
        // to save.
        editor->appendTrack(editor->rightTracks().value(0, library(window.get()).at(0)));
        // Queued just before save(), which asks for a name because the new playlist has none yet.
        answers.answerText(QStringLiteral("C"));
        editor->save();
        // Closes the dialog; without it openPlaylistEditor() would not return.
        editor->reject();
    });
    window->openPlaylistEditor(QStringLiteral("B"));
    QCOMPARE(seen, QStringLiteral("B"));
    QCOMPARE(rows, 2);
    // A and B were there before, and C comes from the save inside the dialog.
    QCOMPARE(list(window.get())->count(), 3);
    QCOMPARE(readRaw(playlistFile("C")).count('\n'), 1);
}

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    // A main() of its own, because both names decide where QSettings and the data directory are,
    // and they have to be set before the test object uses either.
    QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
    QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
    // Needed before the first window or library thread: arguments of signals queued between
    // threads must be of registered types.
    registerTrackMetaTypes();
    PlaylistsTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_playlists.moc"
