// The library tree of the main window in process: lazy folder filling, the
// Remote and Subsonic branches built from a library list, the clicks, the
// context menus and what their actions hand to the player, the library and
// the desktop.
#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QStandardPaths>
#include <QTimer>
#include <QTreeView>
#include <QtTest>

#include <functional>
#include <memory>

#include "app/librarytree.h"
#include "app/mainwindow.h"
#include "core/subsonicserver.h"
#include "library/musiclibrary.h"
#include "playback/playercontroller.h"
#include "remote/subsonicclient.h"
#include "tests/support/audiofiles.h"
#include "tests/support/scriptedanswers.h"
#include "tests/support/testsupport.h"

using namespace librarytree;

// Records what the desktop was asked to open, per scheme.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    // The recorder lives as long as the test object, so init() empties this list before each test.
    QList<QUrl> opened;
public slots:
    // Called by name through the meta-object: the string "open" in initTestCase() has to follow a
    // renaming, which the compiler would not notice.
    void open(const QUrl& url) { opened.append(url); }
};

// Each test opens a real MainWindow through openWindow(), hands it a list through loadLibrary()
// and then reads the window's own model, view and player. Menus and dialogs block their caller, so
// runMenu() and catchDetails() arm a timer first and act from inside the nested event loop.
class LibraryTreeTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test knows these three by name: initTestCase() runs once, init() and cleanup() run around
    // each test function and, where a test has data rows, around each row.
    void initTestCase();
    void init();
    void cleanup();

    void folderFillsOneLevelLazily();
    void missingFolderHasNoArrow();
    void playNowOnAFolderPlaysEverythingBelowSorted();
    void branchesFromTheLibraryList();
    void subsonicAlbumFillsOnExpansion();
    void newLibraryListKeepsFolderExpansion();
    void clicksToggleGroupsAndDoubleClicksPlay();
    void doubleClickWithAQueueAppends();
    void contextMenuActions_data();
    void contextMenuActions();
    void noMenuBelowTheLastNode();
    void groupActionsWorkOnUnexpandedNodes();
    void folderOpensItselfAndALeafItsFolder();
    void addToPlaylistTakesTheNodesKeys();
    void removeAsksForAGroupOnly();
    void nodeGoneWhileTheMenuIsOpen();
    void detailsText_data();
    void detailsText();
    void openLocation_data();
    void openLocation();
    void openDirectoryFailureTold_data();
    void openDirectoryFailureTold();
    void scanThatChangedFilesRefreshesFolders();

private:
    std::unique_ptr<MainWindow> openWindow(const QStringList& folderPaths = {});
    // Lets the library thread answer the window's start-up requests, so
    // that a list the test hands over is not overwritten by a late one.
    void settle(MainWindow* window);
    // Calls the window's receiver directly instead of going through the library thread, so the
    // tree can be checked on the next line.
    void loadLibrary(MainWindow* window, const QList<Track>& tracks) { window->onLibraryLoaded(tracks); }
    QStandardItemModel* model(MainWindow* window) const { return window->treeModel; }
    QTreeView* view(MainWindow* window) const { return window->treeView; }
    PlayerController* player(MainWindow* window) const { return window->player; }
    QStandardItem* topItem(MainWindow* window, const QString& text) const;
    QStandardItem* child(QStandardItem* parent, const QString& text) const;
    QStringList childTexts(QStandardItem* item) const;
    // Goes through the view because the expansion is what fills a folder; a test that asks the
    // model for children without it sees the placeholder.
    void expand(MainWindow* window, QStandardItem* item) { view(window)->expand(item->index()); }

    // Opens the node's context menu as a right click would; while it is
    // shown, records its entries and triggers the one named (if any).
    QStringList runMenu(MainWindow* window, const QModelIndex& index, const QString& trigger = {},
                        bool* opened = nullptr);
    // Runs `open` and returns the text of the "Track info" dialog it shows.
    QString catchDetails(const std::function<void()>& open);

    // One byte is enough where a test looks at names alone, as the tree goes by the file's name.
    // Tests that start playback from the tree's files with a double-click use makeAudio() instead.
    QString file(const QString& path, const QByteArray& bytes = QByteArray("x"));
    // The URLs a stand-in for the desktop's opener (xdg-open, first in
    // PATH) was given, and the exit code it answers with.
    QList<QUrl> openedByDesktop() const;
    void setOpenerExit(int code);
    QStringList toasts(MainWindow* window) const;
    // Set anew by init() for each test and data row, so files of one test never show up in the
    // tree of another.
    QString music;
    // Shared by the whole run, since PATH is changed once; init() resets the two files in it that
    // carry state.
    QString openerDir;
    UrlRecorder recorder;
};

namespace {

// What a user's double-click delivers to a widget: a click, then the
// double-click event and its release. QTest's own double-click on a widget
// sends only the middle event.
void doubleClick(QWidget* widget, const QPoint& pos)
{
    // The view thus gets an ordinary click before the double-click, and a test sees the effect of
    // both.
    QTest::mouseClick(widget, Qt::LeftButton, {}, pos);
    QTest::mouseDClick(widget, Qt::LeftButton, {}, pos);
    QTest::mouseRelease(widget, Qt::LeftButton, {}, pos);
}

Track webTrack(const QString& url, const QString& title, const QString& album)
{
    // The artist is the same for each web track because the Remote branch groups by host and album
    // and does not show it.
    Track t;
    t.url = QUrl(url);
    t.title = title;
    t.album = album;
    t.artist = QStringLiteral("Someone");
    return t;
}

Track subsonicTrack(const QString& server, const QString& song, const QString& title, const QString& artist,
                    const QString& album)
{
    Track t;
    t.url = SubsonicClient::trackUri(server, song);
    t.title = title;
    t.artist = artist;
    t.album = album;
    // Server "s1" and song "42" give "subsonic-cover:s1:c42", the form that detailsText_data()
    // expects to be kept out of the details.
    t.artUrl = QStringLiteral("subsonic-cover:%1:c%2").arg(server, song);
    return t;
}

QStringList urlsOf(const QList<Track>& tracks)
{
    QStringList out;
    for (const Track& t : tracks)
        out.append(t.url.toString());
    return out;
}

} // namespace

void LibraryTreeTest::initTestCase()
{
    // These handlers hold for the whole process: QDesktopServices::openUrl() calls the recorder
    // for such a scheme instead of starting a program. "javascript" is among them so that an
    // address which ought to be refused would leave a trace if it were opened after all.
    for (const char* scheme : {"file", "http", "https", "subsonic", "javascript"})
        QDesktopServices::setUrlHandler(QLatin1String(scheme), &recorder, "open");
    openerDir = testsupport::testTmp() + QStringLiteral("/opener");
    QDir().mkpath(openerDir);
    // The script appends its first argument as one line to "opened" beside itself and ends with
    // the number found in "exit", or with 0 when that file is missing. After setOpenerExit(3) it
    // still records the address, then fails with 3.
    QVERIFY(!testsupport::writeScript(openerDir + QStringLiteral("/xdg-open"),
                                      "here=$(dirname \"$0\")\n"
                                      "printf '%s\\n' \"$1\" >> \"$here/opened\"\n"
                                      "exit \"$(cat \"$here/exit\" 2>/dev/null || echo 0)\"\n")
                 .isEmpty());
    qputenv("PATH", QFile::encodeName(openerDir) + ':' + qgetenv("PATH"));
}

QList<QUrl> LibraryTreeTest::openedByDesktop() const
{
    // The file appears with the first opening; until then the list is empty, which lets
    // QTRY_COMPARE poll this while the script is still starting.
    QFile f(openerDir + QStringLiteral("/opened"));
    QList<QUrl> out;
    if (!f.open(QIODevice::ReadOnly))
        return out;
    const QList<QByteArray> lines = f.readAll().split('\n');
    // The newline after the last address leaves an empty piece at the end, which must not count as
    // an opened URL.
    for (const QByteArray& line : lines)
        if (!line.isEmpty())
            out.append(QUrl::fromEncoded(line));
    return out;
}

void LibraryTreeTest::setOpenerExit(int code)
{
    // The script reads the number each time it runs, so it must be set before the action that
    // starts it; truncating replaces the former number.
    QFile f(openerDir + QStringLiteral("/exit"));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(QByteArray::number(code));
}

QStringList LibraryTreeTest::toasts(MainWindow* window) const
{
    // Found by object name at any depth of the window. The texts are those of the labels that
    // exist now, whether or not they are visible.
    QStringList out;
    for (QLabel* label : window->findChildren<QLabel*>(QStringLiteral("toastLabel")))
        out.append(label->text());
    return out;
}

void LibraryTreeTest::init()
{
    // The settings and the application's data folder go before a window exists, so the window
    // starts from defaults and from nothing stored. Both calls act on the locations the
    // environment gives this process.
    QSettings().clear();
    QSettings().sync();
    QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
    music = testsupport::testTmp() + QStringLiteral("/music-") + QString::fromLatin1(QTest::currentTestFunction());
    // The tag is null for a test without rows. Tags hold spaces and colons, such as "local file:
    // its folder", so a hash of digits stands in the folder name instead.
    if (const char* tag = QTest::currentDataTag())
        music += QLatin1Char('-') + QString::number(qHash(QLatin1String(tag)));
    // A folder of the same name may be left from an earlier run; its files would appear in the
    // tree and break the exact lists compared here.
    QDir(music).removeRecursively();
    QDir().mkpath(music);
    recorder.opened.clear();
    QFile::remove(openerDir + QStringLiteral("/opened"));
    setOpenerExit(0);
}

void LibraryTreeTest::cleanup()
{
    // Runs after a failed test too, so settings it stored, such as the servers of
    // branchesFromTheLibraryList(), do not outlast it.
    QSettings().clear();
}

QString LibraryTreeTest::file(const QString& path, const QByteArray& bytes)
{
    // Missing parent folders are made on the way, so "a/c/deep.ogg" needs no preparation. The full
    // path is returned because it is also the key the window uses for a local file.
    const QString full = music + QLatin1Char('/') + path;
    QDir().mkpath(QFileInfo(full).absolutePath());
    QFile f(full);
    if (f.open(QIODevice::WriteOnly))
        f.write(bytes);
    return full;
}

std::unique_ptr<MainWindow> LibraryTreeTest::openWindow(const QStringList& folderPaths)
{
    // The order matters: the window is shown first, because clicks and visualRect() need a
    // laid-out view; then start-up answers are let in; then the folders are replaced and the tree
    // is built from them. The caller owns the window, which goes at the end of the test.
    auto window = std::make_unique<MainWindow>();
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get()))
        qWarning("window not exposed");
    settle(window.get());
    // Set here rather than in the settings, so that no scan runs over them
    // and the library sends only the lists the test gives.
    window->folders.clear();
    // The shown name is the last part of the path, which is why tests look a folder up by
    // QDir(music).dirName().
    for (const QString& path : folderPaths)
        window->folders.append({QDir(path).dirName(), path});
    // The list was changed behind the window's back, so the tree has to be told.
    window->rebuildTree();
    return window;
}

void LibraryTreeTest::settle(MainWindow* window)
{
    // The empty call queues up behind the requests already waiting in the library's thread and
    // returns once they are done. Their answers are then events for this thread, delivered by the
    // next two lines. The second round covers requests that those answers set off. A blocking
    // queued call needs the library to live in another thread; in the same one it would deadlock.
    for (int round = 0; round < 2; ++round) {
        QMetaObject::invokeMethod(window->library, [] {}, Qt::BlockingQueuedConnection);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

QStandardItem* LibraryTreeTest::topItem(MainWindow* window, const QString& text) const
{
    // Without the recursive flag findItems() compares top-level rows alone, by their exact text.
    const QList<QStandardItem*> found = model(window)->findItems(text);
    return found.isEmpty() ? nullptr : found.first();
}

QStandardItem* LibraryTreeTest::child(QStandardItem* parent, const QString& text) const
{
    // A null parent gives null, so lookups can be nested, as in child(child(remote, host), album),
    // without a check at each step.
    if (!parent)
        return nullptr;
    for (int row = 0; row < parent->rowCount(); ++row) {
        if (parent->child(row)->text() == text)
            return parent->child(row);
    }
    return nullptr;
}

QStringList LibraryTreeTest::childTexts(QStandardItem* item) const
{
    QStringList out;
    // The null test sits in the loop condition: an item that was not found reads as one without
    // children, and the comparison then shows an empty list.
    for (int row = 0; item && row < item->rowCount(); ++row)
        out.append(item->child(row)->text());
    return out;
}

QStringList LibraryTreeTest::runMenu(MainWindow* window, const QModelIndex& index, const QString& trigger,
                                     bool* opened)
{
    // The window runs its menu in a nested event loop, so the signal emitted below returns only
    // when the menu is closed. The timer is therefore armed beforehand and does the reading,
    // closing and triggering from inside that loop. If no menu opens, no loop runs, the timer
    // never fires, and the result is an empty list with "opened" set to false.
    QStringList texts;
    bool shown = false;
    QTimer watch;
    watch.setInterval(5);
    connect(&watch, &QTimer::timeout, this, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        // Not up yet: the timer tries again 5 ms later.
        if (!menu)
            return;
        // Stopped before anything is triggered, since the action may open a dialog whose own loop
        // would let this timer fire again.
        watch.stop();
        shown = true;
        // "Submenu/Entry" picks an entry of a submenu.
        const QString top = trigger.section(QLatin1Char('/'), 0, 0);
        // "Add to playlist/Mix" splits into "Add to playlist" and "Mix"; "Play now" leaves this
        // part empty, and the entry itself is chosen.
        const QString inner = trigger.section(QLatin1Char('/'), 1);
        QAction* chosen = nullptr;
        for (QAction* action : menu->actions()) {
            // Separators have no text of their own and are left out, so the result lists what a
            // user can read and pick.
            if (action->isSeparator())
                continue;
            texts.append(action->text());
            if (action->text() != top)
                continue;
            chosen = action;
            if (!inner.isEmpty() && action->menu()) {
                // Forget the submenu's own action first: if it has no entry of that name, nothing
                // is triggered rather than the parent.
                chosen = nullptr;
                for (QAction* entry : action->menu()->actions()) {
                    if (entry->text() == inner)
                        chosen = entry;
                }
            }
        }
        // Closed before the action runs, so that a dialog it opens does not come up under an open
        // popup. The action still runs within this callback, so its effects are there when
        // runMenu() returns.
        menu->close();
        if (chosen)
            chosen->trigger();
    });
    watch.start();
    QTreeView* tree = view(window);
    // An invalid index stands for the empty space: a point 5 pixels above the lower edge, below
    // the last row as long as the tree is short. For a valid index the row has to be visible, with
    // its parents expanded, or there is no rectangle to take the centre of.
    const QPoint pos = index.isValid() ? tree->visualRect(index).center()
                                       : QPoint(10, tree->viewport()->height() - 5);
    // The signal is emitted by hand, so no real mouse event is needed; the window receives the
    // position in viewport coordinates, as from the view itself.
    emit tree->customContextMenuRequested(pos);
    if (opened)
        *opened = shown;
    return texts;
}

QString LibraryTreeTest::catchDetails(const std::function<void()>& open)
{
    // Works like runMenu(): open() blocks in the modal dialog's loop, and the timer reads the
    // dialog and closes it from inside. An empty result means that no dialog with such a text
    // field was caught.
    QString text;
    QTimer watch;
    watch.setInterval(5);
    connect(&watch, &QTimer::timeout, this, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        // open() may itself be a runMenu() call with a timer of its own; the two do not disturb
        // each other, as one waits for a popup and the other for a modal dialog.
        watch.stop();
        if (auto* edit = dialog->findChild<QPlainTextEdit*>(QStringLiteral("trackInfoText"))) {
            text = edit->toPlainText();
            // A wrong property replaces the text, so the caller's single comparison fails and
            // prints the reason.
            if (!edit->isReadOnly() || edit->lineWrapMode() != QPlainTextEdit::NoWrap)
                text = QStringLiteral("editable or wrapping");
        }
        if (dialog->windowTitle() != QLatin1String("Track info"))
            text = QStringLiteral("titled ") + dialog->windowTitle();
        // Ends the dialog's loop; without it open() would never return.
        dialog->reject();
    });
    watch.start();
    open();
    return text;
}

void LibraryTreeTest::folderFillsOneLevelLazily()
{
    file(QStringLiteral("beta/deeper/song.ogg"));
    file(QStringLiteral("alpha/one.flac"));
    file(QStringLiteral("images/cover.jpg"));
    // There is no audio below "nested", only an image two levels down, yet an arrow is expected: a
    // subfolder is reason enough, whatever it holds.
    file(QStringLiteral("nested/inner/cover.png"));
    QDir().mkpath(music + QStringLiteral("/empty"));
    file(QStringLiteral(".hidden/secret.mp3"));
    file(QStringLiteral("Alpha.flac"));
    file(QStringLiteral("TRACK.MP3"));
    file(QStringLiteral("notes.txt"));
    file(QStringLiteral(".hidden.mp3"));
    // A link back up: listing it would make the tree endless.
    QVERIFY(QFile::link(music, music + QStringLiteral("/beta/loop")));

    auto window = openWindow({music});
    QStandardItem* root = topItem(window.get(), QDir(music).dirName());
    QVERIFY(root);
    QCOMPARE(root->data(PathRole).toString(), music);
    QCOMPARE(root->toolTip(), music);
    // Nothing read yet: one placeholder gives the arrow.
    QCOMPARE(root->rowCount(), 1);
    QVERIFY(!root->data(PopulatedRole).toBool());

    expand(window.get(), root);
    QVERIFY(root->data(PopulatedRole).toBool());
    // Folders come before files, which is why "Alpha.flac" follows "nested". The text file and
    // both hidden entries are absent, and "TRACK.MP3" shows that the extension's case does not
    // matter.
    QCOMPARE(childTexts(root), (QStringList{QStringLiteral("alpha"), QStringLiteral("beta"), QStringLiteral("empty"),
                                            QStringLiteral("images"), QStringLiteral("nested"),
                                            QStringLiteral("Alpha.flac"), QStringLiteral("TRACK.MP3")}));
    // Audio below gives an arrow, so does a folder of folders; images only
    // and nothing at all give none.
    QCOMPARE(child(root, QStringLiteral("alpha"))->rowCount(), 1);
    // A count of 1 is the unread placeholder, not the real content.
    QCOMPARE(child(root, QStringLiteral("nested"))->rowCount(), 1);
    QCOMPARE(child(root, QStringLiteral("images"))->rowCount(), 0);
    QCOMPARE(child(root, QStringLiteral("empty"))->rowCount(), 0);
    QStandardItem* track = child(root, QStringLiteral("TRACK.MP3"));
    QCOMPARE(track->data(PathRole).toString(), music + QStringLiteral("/TRACK.MP3"));
    QCOMPARE(track->data(IsDirRole).toBool(), false);
    QVERIFY(isLeafNode(track->index()));
    QVERIFY(!isLeafNode(child(root, QStringLiteral("alpha"))->index()));

    QStandardItem* beta = child(root, QStringLiteral("beta"));
    expand(window.get(), beta);
    // The link "loop" in this folder is not listed, so the tree stays finite.
    QCOMPARE(childTexts(beta), QStringList{QStringLiteral("deeper")});

    // Filled once: what appears on disk later shows only after a rebuild.
    file(QStringLiteral("Later.flac"));
    view(window.get())->collapse(root->index());
    expand(window.get(), root);
    // Still the five folders and two files of the first reading: closing and opening again does
    // not read the folder anew.
    QCOMPARE(root->rowCount(), 7);
}

void LibraryTreeTest::missingFolderHasNoArrow()
{
    // Two ways for a folder to be missing: one is absent when the tree is built, the other goes
    // between the building and the expansion.
    const QString gone = music + QStringLiteral("/not-there");
    file(QStringLiteral("vanishing/a.flac"));
    auto window = openWindow({gone, music + QStringLiteral("/vanishing")});
    QCOMPARE(topItem(window.get(), QStringLiteral("not-there"))->rowCount(), 0);
    QStandardItem* vanishing = topItem(window.get(), QStringLiteral("vanishing"));
    // It existed when the tree was built, so it got its placeholder.
    QCOMPARE(vanishing->rowCount(), 1);
    QVERIFY(QDir(music + QStringLiteral("/vanishing")).removeRecursively());
    expand(window.get(), vanishing);
    // Expanding has to take the placeholder away even when nothing can be read, or an arrow
    // leading nowhere would stay. The node counts as filled all the same.
    QCOMPARE(vanishing->rowCount(), 0);
    QVERIFY(vanishing->data(PopulatedRole).toBool());
}

void LibraryTreeTest::playNowOnAFolderPlaysEverythingBelowSorted()
{
    // The files are made while the list is built, in the order expected back. The whole path is
    // compared without regard to case; a plain comparison by character code would put "Z/last.wav"
    // first.
    const QStringList expected = {
        file(QStringLiteral("a/B.mp3")),
        file(QStringLiteral("a/c/deep.ogg")),
        file(QStringLiteral("b.FLAC")),
        file(QStringLiteral("Z/last.wav")),
    };
    file(QStringLiteral(".hidden/no.mp3"));
    file(QStringLiteral("a/.no.mp3"));
    file(QStringLiteral("a/readme.txt"));
    // A walk that followed this link would come back to the top and list the files again.
    QVERIFY(QFile::link(music, music + QStringLiteral("/a/c/loop")));

    auto window = openWindow({music});
    QStandardItem* root = topItem(window.get(), QDir(music).dirName());
    // The root was never expanded: the keys come from the folder on disk, not from the rows in the
    // tree, which hold just a placeholder now.
    QCOMPARE(window->keysForIndex(root->index()), expected);

    // Unscanned files play as bare tracks named by their file name.
    runMenu(window.get(), root->index(), QStringLiteral("Play now"));
    const QList<Track> queue = player(window.get())->queue();
    QStringList paths;
    for (const Track& t : queue)
        paths.append(t.url.toLocalFile());
    QCOMPARE(paths, expected);
    QCOMPARE(queue.first().title, QStringLiteral("B.mp3"));
}

void LibraryTreeTest::branchesFromTheLibraryList()
{
    SubsonicServer named{QStringLiteral("s1"), QStringLiteral("Home server"), QStringLiteral("http://music.home:4533"),
                         QString(), QString()};
    // A server without a name is shown by the host of its address, so port and path fall away and
    // "nas.example" is left.
    SubsonicServer unnamed{QStringLiteral("s2"), QString(), QStringLiteral("https://nas.example:8443/sub"),
                           QString(), QString()};
    SubsonicClient::saveServers({named, unnamed});

    auto window = openWindow({music});
    // Saved servers alone make no Subsonic branch; it takes a track of that kind in the list.
    QCOMPARE(model(window.get())->rowCount(), 1);

    Track local;
    local.url = QUrl::fromLocalFile(music + QStringLiteral("/x.flac"));
    local.title = QStringLiteral("Local");
    loadLibrary(window.get(), {local});
    // A local track adds no branch either, as local files are shown through their folders.
    QCOMPARE(model(window.get())->rowCount(), 1);

    // The list covers the odd cases: two hosts sharing an album title, a track without title and
    // album, an address without a host, a song without artist and album, and a song whose server
    // "gone" is not among the saved ones.
    loadLibrary(window.get(),
                {local,
                 webTrack(QStringLiteral("https://one.example/a"), QStringLiteral("A1"), QStringLiteral("Live")),
                 webTrack(QStringLiteral("https://two.example/b"), QStringLiteral("B1"), QStringLiteral("Live")),
                 webTrack(QStringLiteral("https://one.example/c"), QString(), QString()),
                 webTrack(QStringLiteral("https://one.example/d"), QStringLiteral("A2"), QStringLiteral("Live")),
                 webTrack(QStringLiteral("https:///nohost.mp3"), QStringLiteral("N"), QStringLiteral("X")),
                 subsonicTrack(QStringLiteral("s1"), QStringLiteral("1"), QStringLiteral("S1"), QStringLiteral("Band"),
                               QStringLiteral("First")),
                 subsonicTrack(QStringLiteral("s1"), QStringLiteral("2"), QStringLiteral("S2"), QString(), QString()),
                 subsonicTrack(QStringLiteral("s2"), QStringLiteral("3"), QStringLiteral("S3"), QStringLiteral("Band"),
                               QStringLiteral("First")),
                 subsonicTrack(QStringLiteral("gone"), QStringLiteral("4"), QStringLiteral("S4"),
                               QStringLiteral("Band"), QStringLiteral("First"))});

    QStandardItemModel* m = model(window.get());
    // The two branches go above the library folder, which moves from row 0 to row 2.
    QCOMPARE(m->rowCount(), 3);
    QStandardItem* subsonic = m->item(0);
    QStandardItem* remote = m->item(1);
    QCOMPARE(subsonic->text(), QStringLiteral("Subsonic"));
    QCOMPARE(remote->text(), QStringLiteral("Remote"));
    QCOMPARE(m->item(2)->data(PathRole).toString(), music);

    // Hosts and albums in the order of their first track; one album title
    // under two hosts gives two nodes.
    QCOMPARE(childTexts(remote),
             (QStringList{QStringLiteral("one.example"), QStringLiteral("two.example"), QStringLiteral("Unknown")}));
    QStandardItem* one = child(remote, QStringLiteral("one.example"));
    QCOMPARE(childTexts(one), (QStringList{QStringLiteral("Live"), QStringLiteral("Unknown")}));
    // The track of the other host stands between these two in the list, yet both land in the same
    // album node.
    QCOMPARE(childTexts(child(one, QStringLiteral("Live"))), (QStringList{QStringLiteral("A1"), QStringLiteral("A2")}));
    // A track without a title keeps an empty text; its address is not put in its place.
    QCOMPARE(childTexts(child(one, QStringLiteral("Unknown"))), QStringList{QString()});
    QCOMPARE(childTexts(child(remote, QStringLiteral("two.example"))), QStringList{QStringLiteral("Live")});
    QStandardItem* leaf = child(child(one, QStringLiteral("Live")), QStringLiteral("A1"));
    QCOMPARE(leaf->data(IndexKeyRole).toString(), QStringLiteral("https://one.example/a"));
    QCOMPARE(leaf->toolTip(), QStringLiteral("https://one.example/a"));
    QVERIFY(isLeafNode(leaf->index()));
    QVERIFY(remote->data(RemoteGroupRole).toBool());
    QVERIFY(!isLeafNode(one->index()));

    // Servers come out of a hash: compared as a set.
    QStringList servers = childTexts(subsonic);
    servers.sort();
    // The plain sort puts the capital letter first. "gone" is shown by its id, as there is no
    // saved server to take a name or host from.
    QCOMPARE(servers, (QStringList{QStringLiteral("Home server"), QStringLiteral("gone"), QStringLiteral("nas.example")}));
    QStandardItem* home = child(subsonic, QStringLiteral("Home server"));
    QCOMPARE(childTexts(home), (QStringList{QStringLiteral("Band"), QStringLiteral("Unknown artist")}));
    QStandardItem* unknownAlbum = child(child(home, QStringLiteral("Unknown artist")), QStringLiteral("Unknown album"));
    QVERIFY(unknownAlbum);
    // The album carries its songs' keys from the start, which is how actions on a group can work
    // before its rows exist.
    QCOMPARE(unknownAlbum->data(IndexKeysRole).toStringList(),
             QStringList{indexKey(SubsonicClient::trackUri(QStringLiteral("s1"), QStringLiteral("2")))});
    // Unfilled: one placeholder, no song leaves yet.
    QCOMPARE(unknownAlbum->rowCount(), 1);
    QCOMPARE(unknownAlbum->child(0)->text(), QString());
    QVERIFY(!unknownAlbum->data(PopulatedRole).toBool());

    // "Play now" on Remote plays the web tracks in tree order.
    runMenu(window.get(), remote->index(), QStringLiteral("Play now"));
    // Tree order differs from list order: the list has a, b, c, d, but "d" shares the album of "a"
    // and so comes before "c", and the second host follows the first. Local and Subsonic tracks
    // stay out.
    QCOMPARE(urlsOf(player(window.get())->queue()),
             (QStringList{QStringLiteral("https://one.example/a"), QStringLiteral("https://one.example/d"),
                          QStringLiteral("https://one.example/c"), QStringLiteral("https://two.example/b"),
                          QStringLiteral("https:///nohost.mp3")}));
}

void LibraryTreeTest::subsonicAlbumFillsOnExpansion()
{
    auto window = openWindow();
    const Track first = subsonicTrack(QStringLiteral("s1"), QStringLiteral("1"), QStringLiteral("Opening"),
                                      QStringLiteral("Band"), QStringLiteral("Album"));
    const Track second = subsonicTrack(QStringLiteral("s1"), QStringLiteral("2"), QStringLiteral("Closing"),
                                       QStringLiteral("Band"), QStringLiteral("Album"));
    loadLibrary(window.get(), {first, second});
    // Down the branch: Subsonic, then server, artist and album. With no library folders and no web
    // tracks, Subsonic is row 0.
    QStandardItem* album = model(window.get())->item(0)->child(0)->child(0)->child(0);
    QCOMPARE(album->text(), QStringLiteral("Album"));

    // The window's index no longer knows the second song: its key shows.
    window->trackIndex.remove(indexKey(second.url));
    view(window.get())->expandRecursively(model(window.get())->item(0)->index());
    // Filling may follow the expansion a little later, so it is waited for rather than checked at
    // once.
    QTRY_VERIFY(album->data(PopulatedRole).toBool());
    // A key without a record still gets its row, in its place, so the number of rows matches the
    // number of keys.
    QCOMPARE(childTexts(album), (QStringList{QStringLiteral("Opening"), indexKey(second.url)}));
    QCOMPARE(album->child(0)->data(IndexKeyRole).toString(), indexKey(first.url));
    QVERIFY(isLeafNode(album->child(0)->index()));
}

void LibraryTreeTest::newLibraryListKeepsFolderExpansion()
{
    file(QStringLiteral("sub/a.flac"));
    auto window = openWindow({music});
    const QList<Track> list = {webTrack(QStringLiteral("https://one.example/a"), QStringLiteral("A"),
                                        QStringLiteral("Live"))};
    loadLibrary(window.get(), list);
    QStandardItem* folder = topItem(window.get(), QDir(music).dirName());
    expand(window.get(), folder);
    expand(window.get(), child(folder, QStringLiteral("sub")));
    expand(window.get(), topItem(window.get(), QStringLiteral("Remote")));

    // The same list again still builds the Remote branch anew, while the folder nodes have to
    // survive. The old "folder" pointer is used further down on purpose: it stays good because
    // that item is kept.
    loadLibrary(window.get(), list);
    QTreeView* tree = view(window.get());
    // Looked up again, as the rebuilt branch is a new item; being new, it is closed although the
    // former one was open.
    QStandardItem* remote = topItem(window.get(), QStringLiteral("Remote"));
    QVERIFY(remote);
    QVERIFY(!tree->isExpanded(remote->index()));
    QVERIFY(tree->isExpanded(folder->index()));
    QVERIFY(tree->isExpanded(child(folder, QStringLiteral("sub"))->index()));
    QCOMPARE(childTexts(child(folder, QStringLiteral("sub"))), QStringList{QStringLiteral("a.flac")});
    // One Remote branch and one folder: the old branch was replaced, not joined by a second.
    QCOMPARE(model(window.get())->rowCount(), 2);
}

void LibraryTreeTest::clicksToggleGroupsAndDoubleClicksPlay()
{
    const QString first = music + QStringLiteral("/one.flac");
    const QString second = music + QStringLiteral("/two.flac");
    // Real audio here, because a double-click makes the player open the file.
    QVERIFY(testsupport::makeAudio(first, {}, 20.0));
    QVERIFY(testsupport::makeAudio(second, {}, 20.0));
    auto window = openWindow({music});
    QTreeView* tree = view(window.get());
    QWidget* viewport = tree->viewport();
    // The view ignores double-clicks while it animates an expansion.
    tree->setAnimated(false);
    QStandardItem* folder = topItem(window.get(), QDir(music).dirName());

    QTest::mouseClick(viewport, Qt::LeftButton, {}, tree->visualRect(folder->index()).center());
    // Waited for, as the row may open a moment after the click.
    QTRY_VERIFY(tree->isExpanded(folder->index()));
    QCOMPARE(folder->rowCount(), 2);

    // A double-click on a group plays nothing; a single click closes it.
    doubleClick(viewport, tree->visualRect(folder->index()).center());
    QVERIFY(player(window.get())->queue().isEmpty());
    // Whether the double-click left the folder open is not checked, so the test puts it into a
    // known state before the next click.
    tree->expand(folder->index());
    QTest::mouseClick(viewport, Qt::LeftButton, {}, tree->visualRect(folder->index()).center());
    QTRY_VERIFY(!tree->isExpanded(folder->index()));
    tree->expand(folder->index());

    // The arrow opens and closes it once per click too.
    tree->collapse(folder->index());
    // The row's rectangle starts to the right of its indentation, and the arrow lies in the last
    // indentation step before it. Half a step to the left hits its middle: with a step of 20 and a
    // row starting at 20, that is x = 10.
    const QRect row = tree->visualRect(folder->index());
    const QPoint arrow(row.left() - tree->indentation() / 2, row.center().y());
    // The view toggles by itself on its arrow. If the window's click handling toggled as well, the
    // two would cancel out and the folder would seem not to react.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, arrow);
    QTRY_VERIFY(tree->isExpanded(folder->index()));
    QTest::mouseClick(viewport, Qt::LeftButton, {}, arrow);
    QTRY_VERIFY(!tree->isExpanded(folder->index()));
    tree->expand(folder->index());

    // A single click on a file does nothing; a double-click plays it alone.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, tree->visualRect(folder->child(1)->index()).center());
    QVERIFY(player(window.get())->queue().isEmpty());
    // Created before the double-click, so that a signal sent during the click is not missed.
    QSignalSpy current(player(window.get()), &PlayerController::currentTrackChanged);
    doubleClick(viewport, tree->visualRect(folder->child(1)->index()).center());
    // The queue was empty, so the file starts at once, and its neighbour in the folder is not
    // taken along.
    QCOMPARE(urlsOf(player(window.get())->queue()), QStringList{QUrl::fromLocalFile(second).toString()});
    QTRY_VERIFY(!current.isEmpty());
    QCOMPARE(current.first().first().value<Track>().url, QUrl::fromLocalFile(second));

}

void LibraryTreeTest::doubleClickWithAQueueAppends()
{
    const QString first = music + QStringLiteral("/one.flac");
    const QString second = music + QStringLiteral("/two.flac");
    QVERIFY(testsupport::makeAudio(first, {}, 20.0));
    QVERIFY(testsupport::makeAudio(second, {}, 20.0));
    auto window = openWindow({music});
    QTreeView* tree = view(window.get());
    tree->setAnimated(false);
    QStandardItem* folder = topItem(window.get(), QDir(music).dirName());
    tree->expand(folder->index());
    // Puts one track into the queue first; that is the difference from the test above, where the
    // double-click met an empty queue.
    window->playNow(window->tracksForKeys({second}));
    // Created after playNow(), so that the change it caused during the call is not counted against
    // the double-click.
    QSignalSpy current(player(window.get()), &PlayerController::currentTrackChanged);

    const QPoint row = tree->visualRect(folder->child(0)->index()).center();
    doubleClick(tree->viewport(), row);
    QCOMPARE(urlsOf(player(window.get())->queue()),
             (QStringList{QUrl::fromLocalFile(second).toString(), QUrl::fromLocalFile(first).toString()}));
    // With something queued, the double-clicked file goes to the end, and the current track stays
    // as it is.
    QCOMPARE(player(window.get())->currentTrack().url, QUrl::fromLocalFile(second));
    QVERIFY(current.isEmpty());
}

void LibraryTreeTest::contextMenuActions_data()
{
    // "node" is a short word that contextMenuActions() turns into an index; "actions" is the
    // complete menu in its order, so an entry too many fails as well as one missing.
    QTest::addColumn<QString>("node");
    QTest::addColumn<QStringList>("actions");
    const QStringList tail{QStringLiteral("Add to playlist")}; // every node's last entry
    QTest::newRow("local audio file") << QStringLiteral("local")
                                      << (QStringList{QStringLiteral("Show info"), QStringLiteral("Open directory")}
                                          + tail);
    QTest::newRow("web track") << QStringLiteral("web")
                               << (QStringList{QStringLiteral("Show info"), QStringLiteral("Open in browser"),
                                               QStringLiteral("Remove")}
                                   + tail);
    QTest::newRow("Subsonic song") << QStringLiteral("subsonic")
                                   << (QStringList{QStringLiteral("Show info"), QStringLiteral("Open in browser"),
                                                   QStringLiteral("Remove")}
                                       + tail);
    // A folder can be played and queued but has neither details nor "Remove", which in these menus
    // goes with the web and Subsonic nodes.
    QTest::newRow("library folder") << QStringLiteral("folder")
                                    << (QStringList{QStringLiteral("Play now"), QStringLiteral("Add to queue"),
                                                    QStringLiteral("Open directory")}
                                        + tail);
    QTest::newRow("web album") << QStringLiteral("group")
                               << (QStringList{QStringLiteral("Play now"), QStringLiteral("Add to queue"),
                                               QStringLiteral("Open in browser"), QStringLiteral("Remove")}
                                   + tail);
    // An empty row without any data is treated as a group, and gets the entries that need neither
    // an address nor a file.
    QTest::newRow("placeholder") << QStringLiteral("placeholder")
                                 << (QStringList{QStringLiteral("Play now"), QStringLiteral("Add to queue")} + tail);
}

void LibraryTreeTest::contextMenuActions()
{
    QFETCH(QString, node);
    QFETCH(QStringList, actions);
    file(QStringLiteral("song.flac"));
    auto window = openWindow({music});
    loadLibrary(window.get(),
                {webTrack(QStringLiteral("https://one.example/a"), QStringLiteral("A"), QStringLiteral("Live")),
                 subsonicTrack(QStringLiteral("s1"), QStringLiteral("1"), QStringLiteral("S"), QStringLiteral("Band"),
                               QStringLiteral("Album"))});
    QStandardItem* folder = topItem(window.get(), QDir(music).dirName());
    // The window holds three top-level rows here: Subsonic at 0, Remote at 1 and the folder at 2.
    QStandardItem* subsonicAlbum = model(window.get())->item(0)->child(0)->child(0)->child(0);
    QModelIndex index;
    if (node == QLatin1String("local")) {
        expand(window.get(), folder);
        index = folder->child(0)->index();
    } else if (node == QLatin1String("web")) {
        index = model(window.get())->item(1)->child(0)->child(0)->child(0)->index();
    } else if (node == QLatin1String("subsonic")) {
        view(window.get())->expandRecursively(model(window.get())->item(0)->index());
        // The song's row has to replace the placeholder before its index is taken, or the menu
        // would belong to another node.
        QTRY_COMPARE(subsonicAlbum->child(0)->text(), QStringLiteral("S"));
        index = subsonicAlbum->child(0)->index();
    } else if (node == QLatin1String("folder")) {
        index = folder->index();
    } else if (node == QLatin1String("group")) {
        index = model(window.get())->item(1)->child(0)->child(0)->index();
    } else {
        // Shown before it was filled, as when the view's signal is late.
        view(window.get())->expandRecursively(model(window.get())->item(0)->index());
        QTRY_VERIFY(subsonicAlbum->data(PopulatedRole).toBool());
        // Expanding has filled the album, so the unfilled state is put back by hand: the flag is
        // cleared and the songs give way to one empty item, which the model then owns.
        subsonicAlbum->setData(false, PopulatedRole);
        subsonicAlbum->removeRows(0, subsonicAlbum->rowCount());
        subsonicAlbum->appendRow(new QStandardItem);
        index = subsonicAlbum->child(0)->index();
    }
    QVERIFY(index.isValid());
    // runMenu() clicks at the middle of the visible row, so a row outside the viewport has to be
    // scrolled in first.
    view(window.get())->scrollTo(index);
    bool opened = false;
    QCOMPARE(runMenu(window.get(), index, {}, &opened), actions);
    QVERIFY(opened);
}

void LibraryTreeTest::noMenuBelowTheLastNode()
{
    auto window = openWindow({music});
    // Starts as true, so that the check below proves runMenu() has set it.
    bool opened = true;
    runMenu(window.get(), QModelIndex(), {}, &opened);
    QVERIFY(!opened);
}

void LibraryTreeTest::groupActionsWorkOnUnexpandedNodes()
{
    auto window = openWindow();
    const Track one = subsonicTrack(QStringLiteral("s1"), QStringLiteral("1"), QStringLiteral("One"),
                                    QStringLiteral("Band"), QStringLiteral("Album"));
    const Track two = subsonicTrack(QStringLiteral("s1"), QStringLiteral("2"), QStringLiteral("Two"),
                                    QStringLiteral("Band"), QStringLiteral("Album"));
    loadLibrary(window.get(), {one, two});
    QStandardItem* subsonic = model(window.get())->item(0);
    // Opens the top node alone, which makes the server's row visible for the menu; the album
    // further down stays unfilled.
    view(window.get())->expand(subsonic->index());
    QCOMPARE(window->keysForIndex(subsonic->index()), (QStringList{storedKey(one), storedKey(two)}));

    runMenu(window.get(), subsonic->child(0)->index(), QStringLiteral("Add to queue"));
    // Both songs arrive although neither has a row in the tree yet.
    QCOMPARE(urlsOf(player(window.get())->queue()), (QStringList{one.url.toString(), two.url.toString()}));
    // The library's record, not a bare track.
    QCOMPARE(player(window.get())->queue().first().title, QStringLiteral("One"));

    // A Subsonic group opens the first song's URI.
    runMenu(window.get(), subsonic->child(0)->index(), QStringLiteral("Open in browser"));
    QCOMPARE(recorder.opened, QList<QUrl>{one.url});
}

void LibraryTreeTest::folderOpensItselfAndALeafItsFolder()
{
    const QString song = file(QStringLiteral("sub/song.flac"));
    auto window = openWindow({music});
    QStandardItem* root = topItem(window.get(), QDir(music).dirName());
    expand(window.get(), root);
    QStandardItem* sub = child(root, QStringLiteral("sub"));
    expand(window.get(), sub);

    runMenu(window.get(), sub->index(), QStringLiteral("Open directory"));
    runMenu(window.get(), sub->child(0)->index(), QStringLiteral("Open directory"));
    QTRY_COMPARE(openedByDesktop(),
                 (QList<QUrl>{QUrl::fromLocalFile(music + QStringLiteral("/sub")), QUrl::fromLocalFile(music + QStringLiteral("/sub"))}));
    QCOMPARE(catchDetails([&] { runMenu(window.get(), sub->child(0)->index(), QStringLiteral("Show info")); }),
             QStringLiteral("Title:  song.flac\nFile:   ") + song);
}

void LibraryTreeTest::addToPlaylistTakesTheNodesKeys()
{
    const QStringList expected = {file(QStringLiteral("a/one.flac")), file(QStringLiteral("b.flac"))};
    auto window = openWindow({music});
    // The playlist has to exist for "Mix" to appear in the submenu; its old line shows that new
    // keys are appended and nothing is overwritten.
    QVERIFY(window->store.write(QStringLiteral("Mix"), {QStringLiteral("/old/line.flac")}));
    const QList<Track> list = {webTrack(QStringLiteral("https://one.example/caf\u00e9"), QStringLiteral("A"),
                                        QStringLiteral("Live"))};
    loadLibrary(window.get(), list);

    runMenu(window.get(), topItem(window.get(), QDir(music).dirName())->index(),
            QStringLiteral("Add to playlist/Mix"));
    // Row 0 is Remote, as the web track's branch went above the folder.
    runMenu(window.get(), model(window.get())->item(0)->index(), QStringLiteral("Add to playlist/Mix"));
    // Stored keys: local paths, and URLs in their readable form.
    QCOMPARE(window->store.readPaths(QStringLiteral("Mix")),
             QStringList{QStringLiteral("/old/line.flac")} + expected
                 + QStringList{QStringLiteral("https://one.example/caf\u00e9")});
}

void LibraryTreeTest::removeAsksForAGroupOnly()
{
    auto window = openWindow();
    // Accented letters tell the two key forms apart: the tree's request must carry the encoded
    // form, whereas a playlist stores the readable one.
    const QString accented = QStringLiteral("https://one.example/caf\u00e9/\u00e4rger.mp3");
    loadLibrary(window.get(),
                {webTrack(accented, QStringLiteral("A"), QStringLiteral("Live")),
                 webTrack(QStringLiteral("https://one.example/b"), QStringLiteral("B"), QStringLiteral("Live")),
                 webTrack(QStringLiteral("https://one.example/c"), QStringLiteral("C"), QStringLiteral("Live"))});
    QStandardItem* album = model(window.get())->item(0)->child(0)->child(0);
    // The leaf used at the end needs a visible row of its own, so the branch is opened down to the
    // tracks.
    view(window.get())->expandRecursively(model(window.get())->item(0)->index());
    // Only the request is looked at here: the library's new list would
    // rebuild the branch under the test's feet.
    QObject::disconnect(window.get(), &MainWindow::removeTracks, window->library, nullptr);
    QSignalSpy removed(window.get(), &MainWindow::removeTracks);
    testsupport::ScriptedAnswers answers;

    runMenu(window.get(), album->index(), QStringLiteral("Remove"));
    // No answer was prepared for this first question. It counts as unanswered, and the check below
    // shows that without a "Yes" nothing is removed.
    QCOMPARE(answers.questions.size(), 1);
    QCOMPARE(answers.questions.first().title, QStringLiteral("Remove"));
    QCOMPARE(answers.questions.first().text, QStringLiteral("Remove 3 remote track(s) from the library?"));
    QCOMPARE(answers.questions.first().buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(removed.size(), 0);

    // Prepared before the menu runs, because the question is asked and answered inside runMenu().
    answers.answer(QMessageBox::Yes);
    runMenu(window.get(), album->index(), QStringLiteral("Remove"));
    QCOMPARE(removed.size(), 1);
    const QStringList keys = removed.takeFirst().first().toStringList();
    QCOMPARE(keys, (QStringList{indexKey(QUrl(accented)), QStringLiteral("https://one.example/b"),
                                QStringLiteral("https://one.example/c")}));
    QVERIFY(keys.first().contains(QLatin1String("%C3%A9")));

    // A leaf goes without a question.
    runMenu(window.get(), album->child(1)->index(), QStringLiteral("Remove"));
    // Still the two questions of the group, while the request for the leaf went out.
    QCOMPARE(answers.questions.size(), 2);
    QCOMPARE(removed.size(), 1);
    QCOMPARE(removed.first().first().toStringList(), QStringList{QStringLiteral("https://one.example/b")});
    // This is the first question; the second one used up the prepared "Yes".
    QCOMPARE(answers.unanswered, 1);
}

void LibraryTreeTest::nodeGoneWhileTheMenuIsOpen()
{
    auto window = openWindow();
    const QList<Track> list = {webTrack(QStringLiteral("https://one.example/a"), QStringLiteral("A"),
                                        QStringLiteral("Live"))};
    loadLibrary(window.get(), list);
    QSignalSpy removed(window.get(), &MainWindow::removeTracks);
    testsupport::ScriptedAnswers answers;
    // A "Yes" lies ready so that a question asked by mistake would go through and show up as a
    // removal.
    answers.answer(QMessageBox::Yes);

    // The list arrives while the menu runs; its branch is rebuilt.
    QTimer::singleShot(0, this, [&] { loadLibrary(window.get(), list); });
    // The zero timer fires in the menu's loop before the 5 ms timer of runMenu(). So the order is:
    // the menu opens, the branch is rebuilt, then "Remove" is triggered for a node that no longer
    // exists. The window has to drop the action without asking.
    runMenu(window.get(), model(window.get())->item(0)->child(0)->index(), QStringLiteral("Remove"));
    QCOMPARE(removed.size(), 0);
    QVERIFY(answers.questions.isEmpty());
}

void LibraryTreeTest::detailsText_data()
{
    QTest::addColumn<Track>("track");
    QTest::addColumn<QString>("text");

    Track plain;
    plain.url = QUrl::fromLocalFile(QStringLiteral("/music/a.flac"));
    plain.title = QStringLiteral("Song");
    // The values line up two spaces after the longest label present. Here "Title:" has 6
    // characters, so values start at column 8, and "File:" is followed by three spaces.
    QTest::newRow("title and path, no empty rows") << plain
                                                   << QStringLiteral("Title:  Song\n"
                                                                     "File:   /music/a.flac");

    Track full = plain;
    full.artist = QStringLiteral("Band");
    full.album = QStringLiteral("Record");
    full.year = 1999;
    full.trackNo = 7;
    // 185000 ms are 185 seconds, shown as 3:05. In this row "Duration:" is the longest label with
    // 9 characters, so the values move to column 11.
    full.durationMs = 185000;
    // Given as a file URL but expected as a plain path.
    full.artUrl = QUrl::fromLocalFile(QStringLiteral("/music/cover.jpg")).toString();
    QTest::newRow("every field, values in one column")
        << full
        << QStringLiteral("Title:     Song\n"
                          "Artist:    Band\n"
                          "Album:     Record\n"
                          "Year:      1999\n"
                          "Track:     7\n"
                          "Duration:  3:05\n"
                          "File:      /music/a.flac\n"
                          "Artwork:   /music/cover.jpg");

    Track subsonic;
    subsonic.url = QUrl(QStringLiteral("subsonic://s1/42"));
    // Markup in a title has to appear as typed, not as bold text.
    subsonic.title = QStringLiteral("Remote <b>song</b>");
    // This is an internal reference, not an address a user could open, so no artwork row is
    // expected.
    subsonic.artUrl = QStringLiteral("subsonic-cover:s1:c42");
    QTest::newRow("Subsonic: URL row, no artwork row")
        << subsonic
        << QStringLiteral("Title:  Remote <b>song</b>\n"
                          "URL:    subsonic://s1/42");
}

void LibraryTreeTest::detailsText()
{
    QFETCH(Track, track);
    QFETCH(QString, text);
    auto window = openWindow();
    QCOMPARE(catchDetails([&] { window->showTrackDetails(track); }), text);
}

void LibraryTreeTest::openLocation_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("opened");
    QTest::newRow("local file: its folder") << QUrl::fromLocalFile(QStringLiteral("/music/a/b.flac")).toString()
                                            << QStringLiteral("file:///music/a");
    // The parent of a file in the root folder is the root itself, not an empty path.
    QTest::newRow("file in the root folder") << QStringLiteral("file:///b.flac") << QStringLiteral("file:///");
    QTest::newRow("web page") << QStringLiteral("https://example.test/watch?v=1")
                              << QStringLiteral("https://example.test/watch?v=1");
    QTest::newRow("plain http") << QStringLiteral("http://example.test/a") << QStringLiteral("http://example.test/a");
    QTest::newRow("Subsonic URI unchanged") << QStringLiteral("subsonic://s1/42") << QStringLiteral("subsonic://s1/42");
    // initTestCase() registered a handler for this scheme, so an opening would be recorded; the
    // empty second column means that nothing may be.
    QTest::newRow("script URL refused") << QStringLiteral("javascript:alert(1)") << QString();
    QTest::newRow("other scheme refused") << QStringLiteral("ftp://example.test/a") << QString();
    // Without a scheme this is not a local file URL, so not even its folder is opened.
    QTest::newRow("scheme-less desktop file refused") << QStringLiteral("/usr/share/applications/x.desktop")
                                                      << QString();
}

void LibraryTreeTest::openLocation()
{
    QFETCH(QString, url);
    QFETCH(QString, opened);
    auto window = openWindow();
    Track track;
    // Imported as given: a bare path is no local file URL.
    track.url = QUrl(url);
    // The warning has to be announced before the call that logs it. Qt Test then also fails the
    // test if it never comes, so the refusal is proved to be reported.
    if (opened.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("not opening")));
    window->openTrackLocation(track);
    // Folders go to the desktop's opener, web pages to the URL handlers.
    if (opened.isEmpty()) {
        // An opening through another process would show up late; checking at once would pass
        // without proving anything.
        QTest::qWait(100);
        QVERIFY(recorder.opened.isEmpty());
        QVERIFY(openedByDesktop().isEmpty());
    } else {
        // The two records are joined, so the address must turn up exactly once, whichever way it
        // went.
        QTRY_COMPARE(recorder.opened + openedByDesktop(), QList<QUrl>{QUrl(opened)});
    }
}

void LibraryTreeTest::openDirectoryFailureTold_data()
{
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("told");
    QTest::newRow("a file manager answered") << 0 << false;
    QTest::newRow("no file manager to be found") << 3 << true;
    QTest::newRow("the file manager failed") << 4 << true;
}

void LibraryTreeTest::openDirectoryFailureTold()
{
    QFETCH(int, exitCode);
    QFETCH(bool, told);
    file(QStringLiteral("sub/song.flac"));
    // Set before the action, as the script reads it when it runs.
    setOpenerExit(exitCode);
    auto window = openWindow({music});
    QStandardItem* root = topItem(window.get(), QDir(music).dirName());
    expand(window.get(), root);
    QStandardItem* sub = child(root, QStringLiteral("sub"));
    if (told)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("xdg-open could not open")));
    runMenu(window.get(), sub->index(), QStringLiteral("Open directory"));
    QTRY_COMPARE(openedByDesktop(), QList<QUrl>{QUrl::fromLocalFile(music + QStringLiteral("/sub"))});
    const QString text = QStringLiteral("Could not open %1: no file manager answered.").arg(music + QStringLiteral("/sub"));
    if (told) {
        // Exactly one message, naming the full path. It can come only after the opener has ended,
        // so it is waited for.
        QTRY_COMPARE(toasts(window.get()), QStringList{text});
    } else {
        // That nothing appears cannot be polled for, so a fixed time is given to a message that
        // should not come.
        QTest::qWait(300);
        QVERIFY(toasts(window.get()).isEmpty());
    }
}

void LibraryTreeTest::scanThatChangedFilesRefreshesFolders()
{
    // Two folders in different states: "open" will be expanded when the new list comes, "old" will
    // have been read and closed again.
    const QString a = file(QStringLiteral("old/a.flac"));
    const QString x = file(QStringLiteral("open/x.flac"));
    // Builds the list a scan would deliver for these paths, with the file name as the title.
    const auto local = [](const QStringList& paths) {
        QList<Track> out;
        for (const QString& p : paths) {
            Track t;
            t.url = QUrl::fromLocalFile(p);
            t.title = QFileInfo(p).fileName();
            out.append(t);
        }
        return out;
    };
    auto window = openWindow({music});
    loadLibrary(window.get(), local({a, x}));
    QTreeView* tree = view(window.get());
    QStandardItem* root = topItem(window.get(), QDir(music).dirName());
    expand(window.get(), root);
    expand(window.get(), child(root, QStringLiteral("open")));
    // Read once, then closed again.
    QStandardItem* old = child(root, QStringLiteral("old"));
    expand(window.get(), old);
    tree->collapse(old->index());
    QCOMPARE(childTexts(root), (QStringList{QStringLiteral("old"), QStringLiteral("open")}));

    // Added on disk, then found by a scan.
    const QString b = file(QStringLiteral("new/b.flac"));
    const QString c = file(QStringLiteral("old/c.flac"));
    const QString y = file(QStringLiteral("open/y.flac"));
    // The new list has more local paths than the one before, and that is the sign of changed
    // files. In newLibraryListKeepsFolderExpansion() the list stays the same, and the folder nodes
    // are left alone.
    loadLibrary(window.get(), local({a, b, c, x, y}));

    // Looked up again instead of using the earlier pointers, since refreshing may replace the
    // items.
    root = topItem(window.get(), QDir(music).dirName());
    QVERIFY(tree->isExpanded(root->index()));
    QCOMPARE(childTexts(root), (QStringList{QStringLiteral("new"), QStringLiteral("old"), QStringLiteral("open")}));
    QStandardItem* open = child(root, QStringLiteral("open"));
    QVERIFY(tree->isExpanded(open->index()));
    // The folder stayed open and shows the added file without being closed and opened.
    QCOMPARE(childTexts(open), (QStringList{QStringLiteral("x.flac"), QStringLiteral("y.flac")}));
    old = child(root, QStringLiteral("old"));
    // The closed folder stays closed, but what was read before no longer counts: expanding it
    // reads the disk again and finds "c.flac".
    QVERIFY(!tree->isExpanded(old->index()));
    expand(window.get(), old);
    QCOMPARE(childTexts(old), (QStringList{QStringLiteral("a.flac"), QStringLiteral("c.flac")}));
    QStandardItem* added = child(root, QStringLiteral("new"));
    expand(window.get(), added);
    QCOMPARE(childTexts(added), QStringList{QStringLiteral("b.flac")});
}

// Provides a QApplication, which the windows and menus here need. The moc file is included below
// because the classes with Q_OBJECT are defined in a source file, not in a header.
QTEST_MAIN(LibraryTreeTest)
#include "tst_librarytree.moc"
