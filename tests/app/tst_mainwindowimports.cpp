// URL imports and Subsonic syncs through the main window in process: the
// real import dialog, importer, library thread and Subsonic client, a stub
// yt-dlp, the loopback Subsonic stand-in, and a real notification service
// watched on the private bus.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QtTest>

#include <functional>
#include <memory>

#include "app/mainwindow.h"
#include "core/keys.h"
#include "core/playliststore.h"
#include "core/settings.h"
#include "dialogs/importdialog.h"
#include "library/musiclibrary.h"
#include "remote/importer.h"
#include "remote/subsonicclient.h"
#include "tests/support/audiofiles.h"
#include "tests/support/httpserver.h"
#include "tests/support/scriptedanswers.h"
#include "tests/support/subsonicstub.h"
#include "tests/support/testsupport.h"

using testsupport::SubsonicStub;

namespace {

// Upper bound in milliseconds for waits on other processes, threads or servers. The QTRY macros
// return as soon as their condition holds, so a passing run does not pay for the length; waits
// without it use Qt Test's default of five seconds.
constexpr int kWait = 30000;

// A yt-dlp stand-in set as the configured path. The listing run prints
// list-<last path part of the URL>.out; the metadata pass answers every
// URL it reads with one JSON line (none for a URL holding "dead") and,
// while hydrate.hold exists, holds after the first line until the file
// "release" appears.
class StubYtDlp
{
public:
    // Each instance gets a directory of its own, ytdlp-1, ytdlp-2 and so on, and leftovers under
    // that name are removed first, so no listing, marker or log of an earlier stub is read again.
    StubYtDlp()
    {
        dir = testsupport::testTmp() + QStringLiteral("/ytdlp-%1").arg(++serial);
        QDir(dir).removeRecursively();
        QDir().mkpath(dir);
        testsupport::writeScript(program(), R"(d=$(dirname "$0")
case " $* " in
*" --flat-playlist "*)
  for u in "$@"; do :; done
  echo "list $u" >> "$d/calls.log"
  f="$d/list-${u##*/}.out"
  [ -f "$f" ] && cat "$f"
  [ -f "$d/list.err" ] && cat "$d/list.err" >&2
  exit 0 ;;
esac
echo "hydrate $*" >> "$d/calls.log"
n=0
while read -r u; do
  [ -n "$u" ] || continue
  case "$u" in *dead*) echo "ERROR: [generic] $u: HTTP Error 404" >&2; continue ;; esac
  printf '{"webpage_url":"%s","title":"Song %s","duration":61}\n' "$u" "${u##*/}"
  n=$((n+1))
  if [ $n = 1 ] && [ -f "$d/hydrate.hold" ]; then
    touch "$d/holding"
    while [ ! -f "$d/release" ]; do sleep 0.02; done
  fi
done
exit 0
)");
        // init() has cleared the settings by now, so each test needs its own stub, made before the
        // import that is to run it.
        Settings::app().set(keys::ytDlpPath, program());
    }

    QString program() const { return dir + QStringLiteral("/yt-dlp"); }
    // Empty data is enough for hydrate.hold and release, because the script tests only whether
    // they exist.
    void put(const QString& name, const QByteArray& data) const
    {
        QFile f(dir + QLatin1Char('/') + name);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(data);
    }
    // Used for files the script itself makes, such as "holding", which tells a test that the
    // metadata pass has stopped after its first answer.
    bool exists(const QString& name) const { return QFile::exists(dir + QLatin1Char('/') + name); }

    // A listing of `count` entries under `site`, the first line carrying the
    // playlist title.
    void list(const QString& name, const QString& site, int count, const QString& title = QString()) const
    {
        QByteArray out;
        for (int i = 1; i <= count; ++i) {
            out += "{\"url\":\"" + (site + QStringLiteral("/%1-%2").arg(name).arg(i)).toUtf8() + "\"";
            if (i == 1 && !title.isEmpty())
                out += ",\"playlist_title\":\"" + title.toUtf8() + "\"";
            out += "}\n";
        }
        // The name must equal the last path part of the URL the test imports, or the script will
        // not find the listing.
        put(QStringLiteral("list-") + name + QStringLiteral(".out"), out);
    }

    QString dir;
    // Shared by all instances and raised before use, so numbering starts at 1.
    static inline int serial = 0;
};

// Every toast the window shows, in order, read off the widgets as they
// appear (each lives only a few seconds).
class ToastRecorder : public QObject
{
public:
    // The timer fires only while an event loop runs, which QTest's waits and a modal dialog's loop
    // both provide. A test makes the recorder after the window and before the action whose toasts
    // it wants.
    explicit ToastRecorder(QWidget* window)
        : window(window)
    {
        connect(&timer, &QTimer::timeout, this, &ToastRecorder::poll);
        timer.start(5);
    }

    void poll()
    {
        // The QPointer turns null when the window is destroyed, so a late tick does nothing.
        if (!window)
            return;
        for (QLabel* label : window->findChildren<QLabel*>(QStringLiteral("toastLabel"))) {
            // A label is read once, when first seen. Later ticks find it in the set, so a toast
            // that stays up for many polls still gives a single entry and tests can count them.
            if (!seenLabels.contains(label)) {
                seenLabels.insert(label);
                texts.append(label->text());
            }
        }
    }

    QStringList texts;

private:
    QPointer<QWidget> window;
    QTimer timer;
    // The pointers are only compared, never followed, so labels already deleted may stay in the
    // set.
    QSet<QLabel*> seenLabels;
};

// Title and body of a Notify call (its fourth and fifth arguments).
QPair<QString, QString> titleAndBody(const QStringList& call)
{
    // Takes off the type prefix and the closing quote that dbus-monitor prints: string "Import
    // complete" becomes Import complete.
    const auto unquote = [](QString s) {
        s.remove(0, int(qstrlen("string \"")));
        s.chop(1);
        return s;
    };
    // value() gives an empty string when the call has fewer arguments, and unquoting that leaves
    // it empty, so a short call fails the comparison instead of reading past the list.
    return {unquote(call.value(3)), unquote(call.value(4))};
}

} // namespace

// Named so: the window lets its test class see its members.
class MainWindowTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs initTestCase() and cleanupTestCase() once, and init() and cleanup() around each
    // test function and each data row. The slots ending in _data supply the rows for the function
    // of the same name.
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void importIntoNewPlaylistThenAppend();
    void cancelledDialogStoresNothing();
    void importWhileBusyIsQueued();
    void failedImportIsNotifiedEscaped();
    void realYtDlpImportsLoopbackFeed();
    void importNeverReplacesAPlaylist_data();
    void importNeverReplacesAPlaylist();
    void failedPlaylistWriteIsTold_data();
    void failedPlaylistWriteIsTold();
    void cancelImport_data();
    void cancelImport();

    void subsonicSyncStoresRows();
    void subsonicServerNotConfigured();
    void secondSyncReplacesTheFirst();
    void failedSyncKeepsTheOldRows();

private:
    std::unique_ptr<MainWindow> openWindow();
    // Clicks Import, fills the dialog with `url`, checks it, lets `choose`
    // set the playlist options and presses Import (or Cancel).
    bool importThroughDialog(MainWindow* window, const QString& url,
                             const std::function<void(ImportDialog*)>& choose = {}, bool accept = true);
    // Runs the event loop until `ready` accepts the window's current tracks, and returns false on
    // timeout, so callers wrap it in QVERIFY.
    bool waitForLibrary(MainWindow* window, const std::function<bool(const QList<Track>&)>& ready);
    // Returns a copy, so a test can walk the rows while events go on changing the window's own
    // list.
    QList<Track> library(MainWindow* window) const { return window->libraryTracks; }
    Importer* importer(MainWindow* window) const { return window->importer; }
    // Null while no sync is running; the Subsonic tests use that to tell whether one was started,
    // replaced or finished.
    SubsonicClient* syncClient(MainWindow* window) const { return window->subsonicClient; }
    void startSync(MainWindow* window, const QString& serverId);
    QString makeFolder(const QString& name, int tracks);
    SubsonicServer addServer(const SubsonicStub& stub, const QString& name);
    QList<QStringList> notifications();
    // The texts of the library tree's top-level rows, or of the children of
    // the top-level row with the text `parent`.
    QStringList treeRows(MainWindow* window, const QString& parent = QString());
    QStringList playlistRows(MainWindow* window);

    QProcess monitor;
    QProcess dunst;
    // Everything dbus-monitor has printed since init(). notifications() adds to it and parses it
    // whole.
    QByteArray monitored;
    // The full list of configured servers. addServer() saves all of it each time, so a test with
    // two servers keeps both.
    QList<SubsonicServer> servers;
};

// The monitor is up before the notification service, and both before the first test, so no Notify
// call of a test can go unseen.
void MainWindowTest::initTestCase()
{
    QVERIFY(QDBusConnection::sessionBus().isConnected());
    monitor.setProcessChannelMode(QProcess::MergedChannels);
    // The match rule lets through only Notify method calls, so the output parsed later holds no
    // other bus traffic apart from the monitor's own start-up messages.
    monitor.start(QStringLiteral("dbus-monitor"),
                  {QStringLiteral("--session"),
                   QStringLiteral("type='method_call',interface='org.freedesktop.Notifications',member='Notify'")});
    QVERIFY(monitor.waitForStarted(5000));
    // dbus-monitor prints NameLost once it has become a monitor.
    QTRY_VERIFY_WITH_TIMEOUT((monitored += monitor.readAll()).contains("member=NameLost"), 10000);
    dunst.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    dunst.start(QStringLiteral("dunst"), {});
    QVERIFY(dunst.waitForStarted(5000));
    // A started process has not yet claimed its bus name. Waiting for the registration keeps the
    // first notification from racing the service's start.
    QTRY_VERIFY_WITH_TIMEOUT(
        QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")),
        10000);
}

void MainWindowTest::cleanupTestCase()
{
    // Both are told to stop before either is waited for, so they shut down side by side.
    dunst.terminate();
    monitor.terminate();
    dunst.waitForFinished(5000);
    monitor.waitForFinished(5000);
}

void MainWindowTest::init()
{
    // Settings and the app data directory are both emptied, because choices, servers and playlists
    // kept in them would otherwise reach the next test or data row.
    QSettings().clear();
    QSettings().sync();
    QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
    servers.clear();
    // Output still waiting in the process is read before the buffer is cleared. With the clear
    // alone, a notification of the previous test could surface later and be counted in this one.
    monitored += monitor.readAll();
    monitored.clear();
}

void MainWindowTest::cleanup()
{
    QSettings().clear();
}

// The buffer is kept and parsed from its start on every call, so a Notify that arrives across two
// reads is not split, and index 0 stays the first notification of the test.
QList<QStringList> MainWindowTest::notifications()
{
    monitored += monitor.readAll();
    return testsupport::notifyCalls(monitored);
}

QStringList MainWindowTest::treeRows(MainWindow* window, const QString& parent)
{
    QStringList rows;
    auto* tree = window->findChild<QTreeView*>(QStringLiteral("libraryTree"));
    if (!tree)
        return rows;
    QAbstractItemModel* model = tree->model();
    // An invalid index stands for the model's root, so without a parent the loop below lists the
    // top-level rows.
    QModelIndex root;
    if (!parent.isEmpty()) {
        // Without the recursive flag, match() looks only at the siblings of the start index, here
        // the top-level rows, and stops at the first hit.
        const QModelIndexList found = model->match(model->index(0, 0), Qt::DisplayRole, parent, 1, Qt::MatchExactly);
        // An absent parent gives an empty list, not the top-level rows, so a caller's comparison
        // fails for the right reason.
        if (found.isEmpty())
            return rows;
        root = found.first();
    }
    for (int r = 0; r < model->rowCount(root); ++r)
        rows << model->index(r, 0, root).data().toString();
    return rows;
}

QStringList MainWindowTest::playlistRows(MainWindow* window)
{
    QStringList rows;
    auto* list = window->findChild<QListWidget*>(QStringLiteral("playlistList"));
    for (int r = 0; list && r < list->count(); ++r)
        rows << list->item(r)->text();
    return rows;
}

std::unique_ptr<MainWindow> MainWindowTest::openWindow()
{
    auto window = std::make_unique<MainWindow>();
    // Shown because several tests check isVisible() on children, which is false for as long as the
    // window is hidden.
    window->show();
    return window;
}

bool MainWindowTest::waitForLibrary(MainWindow* window, const std::function<bool(const QList<Track>&)>& ready)
{
    // The condition is tried before the first wait, so a list that is already right returns at
    // once. qWait() runs the event loop between tries; a plain sleep would hold up the signals
    // that bring the window its tracks.
    QDeadlineTimer deadline(kWait);
    while (!deadline.hasExpired()) {
        if (ready(window->libraryTracks))
            return true;
        QTest::qWait(20);
    }
    return false;
}

// The click on Import returns only once the dialog has closed, so nothing after it could operate
// the dialog. A timer started beforehand does it in steps: state 0 types the URL and clicks Check,
// 1 waits for OK to become enabled, 2 means done. True says the dialog was driven to its end, also
// when it was cancelled; false says the check never succeeded in time.
bool MainWindowTest::importThroughDialog(MainWindow* window, const QString& url,
                                         const std::function<void(ImportDialog*)>& choose, bool accept)
{
    bool checked = false;
    bool closed = false;
    int state = 0;
    QDeadlineTimer deadline(kWait);
    QTimer driver;
    // Runs inside the dialog's own event loop.
    connect(&driver, &QTimer::timeout, this, [&] {
        // The cast gives null when no modal widget is up or another kind is, so the driver waits
        // for the import dialog.
        auto* dialog = qobject_cast<ImportDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        auto* ok = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok);
        // Rejecting on timeout ends the dialog's loop. Without it a check that never succeeds
        // would leave the click blocked and the test hanging instead of failing.
        if (deadline.hasExpired()) {
            dialog->reject();
            return;
        }
        if (state == 0) {
            auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("urlEdit"));
            edit->setFocus();
            // Key events go through the edit's own input handling, so textEdited is emitted too,
            // which setText() would not do.
            QTest::keyClicks(edit, url);
            dialog->findChild<QPushButton*>(QStringLiteral("checkButton"))->click();
            state = 1;
        } else if (state == 1 && ok->isEnabled()) {
            checked = true;
            // Calling an empty std::function throws, and the default argument is an empty one.
            if (choose)
                choose(dialog);
            // The state moves on before the dialog is closed, so a further tick cannot run
            // `choose` or press the button a second time.
            state = 2;
            closed = true;
            if (accept)
                ok->click();
            else
                dialog->reject();
        }
    });
    driver.start(10);
    window->findChild<QPushButton*>(QStringLiteral("importButton"))->click();
    driver.stop();
    return checked && closed;
}

void MainWindowTest::startSync(MainWindow* window, const QString& serverId)
{
    // The window lives in this thread, so the call by name is direct: startSubsonicSync has run
    // when this returns, and tests may look at the client straight away. A failing QVERIFY here
    // leaves only this helper; the caller goes on.
    QVERIFY(QMetaObject::invokeMethod(window, "startSubsonicSync", Q_ARG(QString, serverId)));
}

// Writes the folder into the settings as well as making its files, so it must run before
// openWindow() for the window to find it at start.
QString MainWindowTest::makeFolder(const QString& name, int tracks)
{
    const QString dir = testsupport::testTmp() + QStringLiteral("/") + name;
    QDir().mkpath(dir);
    for (int i = 0; i < tracks; ++i) {
        // Numbers are padded to two digits: i = 0 gives 01.flac.
        const QString path = dir + QStringLiteral("/%1.flac").arg(i + 1, 2, 10, QLatin1Char('0'));
        if (!QFile::exists(path))
            testsupport::makeAudio(path, {{QStringLiteral("title"), QStringLiteral("Local %1").arg(i + 1)}});
    }
    QSettings file;
    // One entry at index 0; endArray() stores the array's size, 1, which a reader of the array
    // needs.
    file.beginWriteArray(QStringLiteral("library/folders"));
    file.setArrayIndex(0);
    file.setValue(QStringLiteral("label"), name);
    file.setValue(QStringLiteral("path"), dir);
    file.endArray();
    file.sync();
    return dir;
}

// Called after the stub's listen(), because its address goes into the saved settings here. The
// copy returned carries the new id, which tests pass to startSync() and look for as the host of
// the track URLs.
SubsonicServer MainWindowTest::addServer(const SubsonicStub& stub, const QString& name)
{
    SubsonicServer server;
    server.id = SubsonicClient::newId();
    server.name = name;
    server.url = stub.baseUrl().toString();
    server.user = QStringLiteral("alice");
    server.password = QStringLiteral("sesame");
    servers.append(server);
    SubsonicClient::saveServers(servers);
    return server;
}

// --- Imports ---

void MainWindowTest::importIntoNewPlaylistThenAppend()
{
    // Declared before the window and so destroyed after it, which keeps the stub object alive for
    // as long as the window can start its program.
    StubYtDlp ytdlp;
    const QString site = QStringLiteral("https://tracks.example");
    ytdlp.list(QStringLiteral("mix"), site, 2, QStringLiteral("Night Mix"));
    ytdlp.list(QStringLiteral("more"), site, 3);
    auto window = openWindow();
    ToastRecorder toasts(window.get());

    QVERIFY(importThroughDialog(window.get(), site + QStringLiteral("/mix"), [](ImportDialog* d) {
        d->findChild<QCheckBox*>(QStringLiteral("createCheck"))->setChecked(true);
    }));
    QVERIFY(waitForLibrary(window.get(), [](const QList<Track>& t) { return t.size() == 2; }));
    PlaylistStore store;
    // Compares the whole list, so the playlist must hold the listing's order and nothing more. It
    // is retried because the write can come after the library rows appear.
    QTRY_COMPARE_WITH_TIMEOUT(store.readPaths(QStringLiteral("Night Mix")),
                              (QStringList{site + QStringLiteral("/mix-1"), site + QStringLiteral("/mix-2")}), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(notifications().size(), 1, kWait);
    QCOMPARE(titleAndBody(notifications().at(0)),
             (QPair<QString, QString>{QStringLiteral("Import complete"), QStringLiteral("Added 2 track(s).")}));
    // The new playlist is listed, and the imported tracks have their branch.
    QCOMPARE(playlistRows(window.get()), QStringList{QStringLiteral("Night Mix")});
    QTRY_VERIFY_WITH_TIMEOUT(treeRows(window.get()).contains(QStringLiteral("Remote")), kWait);
    QCOMPARE(treeRows(window.get(), QStringLiteral("Remote")), QStringList{QStringLiteral("tracks.example")});
    QSettings file;
    QCOMPARE(file.value(QStringLiteral("import/createPlaylist")).toBool(), true);
    // With a new playlist chosen, no append target is stored.
    QCOMPARE(file.value(QStringLiteral("import/appendTo")).toString(), QString());

    // The next dialog offers the choice made last time; now append.
    QString offeredAppend;
    // The values are carried out of the lambda and checked after it. A failing QVERIFY inside
    // would return from the lambda only and leave the dialog to run on.
    bool offeredCreate = false;
    QVERIFY(importThroughDialog(window.get(), site + QStringLiteral("/more"), [&](ImportDialog* d) {
        auto* create = d->findChild<QCheckBox*>(QStringLiteral("createCheck"));
        auto* append = d->findChild<QComboBox*>(QStringLiteral("appendCombo"));
        offeredCreate = create->isChecked();
        create->setChecked(false);
        // findText() gives -1 for a missing entry, which clears the selection and leaves
        // currentText() empty. The comparison after the dialog therefore also proves that the new
        // playlist was offered.
        append->setCurrentIndex(append->findText(QStringLiteral("Night Mix")));
        offeredAppend = append->currentText();
    }));
    QVERIFY(offeredCreate);
    QCOMPARE(offeredAppend, QStringLiteral("Night Mix"));
    // The two tracks from before plus three appended make five; mid(2) then picks out the appended
    // ones and checks their order.
    QTRY_COMPARE_WITH_TIMEOUT(store.readPaths(QStringLiteral("Night Mix")).size(), 5, kWait);
    QCOMPARE(store.readPaths(QStringLiteral("Night Mix")).mid(2),
             (QStringList{site + QStringLiteral("/more-1"), site + QStringLiteral("/more-2"),
                          site + QStringLiteral("/more-3")}));
    QTRY_COMPARE_WITH_TIMEOUT(notifications().size(), 2, kWait);
    QCOMPARE(titleAndBody(notifications().at(1)).second, QStringLiteral("Added 3 track(s)."));
    // QSettings objects for the same file share their values within a process, so the object made
    // earlier sees what the second import stored.
    QCOMPARE(file.value(QStringLiteral("import/createPlaylist")).toBool(), false);
    QCOMPARE(file.value(QStringLiteral("import/appendTo")).toString(), QStringLiteral("Night Mix"));
    QVERIFY(waitForLibrary(window.get(), [](const QList<Track>& t) { return t.size() == 5; }));
    QCOMPARE(store.names(), QStringList{QStringLiteral("Night Mix")});
    // An idle importer queues nothing, so neither import said so.
    QVERIFY(toasts.texts.filter(QStringLiteral("queued")).isEmpty());
}

void MainWindowTest::cancelledDialogStoresNothing()
{
    StubYtDlp ytdlp;
    ytdlp.list(QStringLiteral("set"), QStringLiteral("https://tracks.example"), 2, QStringLiteral("Set"));
    // A value set beforehand shows the difference between a setting left alone and one overwritten
    // with an empty text.
    QSettings().setValue(QStringLiteral("import/appendTo"), QStringLiteral("Old"));
    auto window = openWindow();
    QVERIFY(importThroughDialog(
        window.get(), QStringLiteral("https://tracks.example/set"),
        [](ImportDialog* d) { d->findChild<QCheckBox*>(QStringLiteral("createCheck"))->setChecked(true); }, false));
    QVERIFY(!importer(window.get())->isBusy());
    QSettings file;
    QVERIFY(!file.contains(QStringLiteral("import/createPlaylist")));
    QCOMPARE(file.value(QStringLiteral("import/appendTo")).toString(), QStringLiteral("Old"));
    // The dialog's check may log a listing run, so the log can exist. Only a "hydrate" line would
    // show that the metadata pass had started.
    QVERIFY(!QFile::exists(ytdlp.dir + QStringLiteral("/calls.log"))
            || !QString::fromUtf8(testsupport::readAll(ytdlp.dir + QStringLiteral("/calls.log"))).contains(
                QStringLiteral("hydrate")));
}

void MainWindowTest::importWhileBusyIsQueued()
{
    StubYtDlp ytdlp;
    const QString site = QStringLiteral("https://tracks.example");
    ytdlp.list(QStringLiteral("first"), site, 2, QStringLiteral("First"));
    ytdlp.list(QStringLiteral("second"), site, 2, QStringLiteral("Second"));
    // The hold file has to exist before the first import starts, as the script looks for it only
    // after its first answer.
    ytdlp.put(QStringLiteral("hydrate.hold"), "");
    auto window = openWindow();
    ToastRecorder toasts(window.get());
    auto* cancel = window->findChild<QToolButton*>(QStringLiteral("cancelImport"));

    QVERIFY(importThroughDialog(window.get(), site + QStringLiteral("/first"), [](ImportDialog* d) {
        d->findChild<QCheckBox*>(QStringLiteral("createCheck"))->setChecked(true);
    }));
    // Once "holding" appears the first import is certainly in the middle of its pass, so the
    // second one meets a busy importer every time.
    QTRY_VERIFY_WITH_TIMEOUT(ytdlp.exists(QStringLiteral("holding")), kWait);
    QVERIFY(cancel->isVisible());
    QVERIFY(importThroughDialog(window.get(), site + QStringLiteral("/second"), [](ImportDialog* d) {
        d->findChild<QCheckBox*>(QStringLiteral("createCheck"))->setChecked(true);
    }));
    QTRY_VERIFY(toasts.texts.contains(QStringLiteral("Import queued — it'll start when the current one finishes.")));
    // Only the second import may announce a queue; the first found the importer idle.
    QCOMPARE(toasts.texts.filter(QStringLiteral("queued")).size(), 1);

    // The hold file stays, but so does this one, so the second import's pass finds "release" at
    // once and does not stop.
    ytdlp.put(QStringLiteral("release"), "");
    PlaylistStore store;
    QTRY_COMPARE_WITH_TIMEOUT(store.readPaths(QStringLiteral("Second")).size(), 2, kWait);
    // No retry is needed: the second import begins after the first is done, so the first playlist
    // must be complete by now.
    QCOMPARE(store.readPaths(QStringLiteral("First")).size(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(notifications().size(), 2, kWait);
    QTRY_VERIFY(!cancel->isVisible());
}

void MainWindowTest::failedImportIsNotifiedEscaped()
{
    StubYtDlp ytdlp;
    // There is no listing file for this URL, so the stub prints nothing to stdout and only this
    // text to stderr.
    ytdlp.put(QStringLiteral("list.err"), "ERROR: <b>gone</b> & away\n");
    auto window = openWindow();
    // Without entries from a check the importer lists the URL itself.
    importer(window.get())->start(QStringLiteral("https://tracks.example/<b>nothing</b>&more"), true, QString());
    QTRY_COMPARE_WITH_TIMEOUT(notifications().size(), 1, kWait);
    // The service reads markup: the URL arrives escaped; yt-dlp's own text
    // is for the log, the user reads what it means.
    QCOMPARE(titleAndBody(notifications().at(0)),
             (QPair<QString, QString>{QStringLiteral("Import failed"),
                                      QStringLiteral("https://tracks.example/&lt;b&gt;nothing&lt;/b&gt;&amp;more — "
                                                     "yt-dlp could not read it")}));
}

// The real yt-dlp for both the dialog's check and the importer's pass, on
// a podcast feed served over loopback whose entries are plain audio files,
// one of them gone. The playlist does not wait for it, and a later start
// that finds it again adds it to the same playlist.
void MainWindowTest::realYtDlpImportsLoopbackFeed()
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("yt-dlp"));
    QVERIFY2(!program.isEmpty(), "yt-dlp is not installed");
    Settings::app().set(keys::ytDlpPath, program);
    const QString mp3Path = testsupport::testTmp() + QStringLiteral("/feed-tone.mp3");
    QVERIFY(testsupport::makeAudio(mp3Path, {}, 2.0));
    const QByteArray mp3 = testsupport::readAll(mp3Path);
    // One response serves every episode; only the paths differ.
    const testsupport::HttpResponse audio{200, "audio/mpeg", mp3, {}, 0, false};

    testsupport::HttpServer site;
    QVERIFY(site.listen());
    // Taken after listen(), when the server has its address, since the feed's own links must lead
    // back to it.
    const QByteArray base = site.baseUrl().toString().toUtf8();
    QByteArray items;
    for (const char* name : {"one", "two", "gone"}) {
        items += QByteArray("<item><title>Episode ") + name + "</title><guid>" + name
            + "</guid><itunes:duration>00:01:05</itunes:duration><enclosure url=\"" + base + "/audio/" + name
            + ".mp3\" type=\"audio/mpeg\" length=\"1000\"/></item>\n";
        // "gone" is listed in the feed but has no route yet, so reading it fails in the first run.
        if (QByteArray(name) != "gone")
            site.route(QByteArray("/audio/") + name + ".mp3", audio);
    }
    testsupport::HttpResponse feed;
    feed.contentType = "application/rss+xml";
    feed.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\" "
                "xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\"><channel><title>Loopback Cast</title><link>"
        + base + "/</link><description>d</description>\n" + items + "</channel></rss>\n";
    site.route("/feed.xml", feed);
    // Gives "title/seconds" for each track and sorts the result, so the comparison does not depend
    // on the library's order. The feed's 00:01:05 is 65 seconds, hence "Episode one/65".
    const auto titles = [](const QList<Track>& tracks) {
        QStringList out;
        for (const Track& t : tracks)
            out << t.title + QLatin1Char('/') + QString::number(t.durationMs / 1000);
        out.sort();
        return out;
    };

    PlaylistStore store;
    {
        // The block destroys this window at its end, so the one opened later goes through a fresh
        // start on the same settings and data.
        auto window = openWindow();
        QVERIFY(importThroughDialog(window.get(), site.url(QStringLiteral("/feed.xml")).toString(), [](ImportDialog* d) {
            d->findChild<QCheckBox*>(QStringLiteral("createCheck"))->setChecked(true);
        }));
        // The real program takes longer than the stub, so this wait is two minutes instead of
        // kWait.
        QTRY_COMPARE_WITH_TIMEOUT(store.readPaths(QStringLiteral("Loopback Cast")).size(), 2, 120000);
        for (const QString& key : store.readPaths(QStringLiteral("Loopback Cast")))
            QVERIFY2(key.startsWith(QString::fromUtf8(base + "/audio/")), qPrintable(key));
        QTRY_COMPARE_WITH_TIMEOUT(notifications().size(), 1, kWait);
        QCOMPARE(titleAndBody(notifications().at(0)),
                 (QPair<QString, QString>{QStringLiteral("Import complete"),
                                          QStringLiteral("Added 2 track(s). 1 entry(ies) could not be read; they will "
                                                         "be tried again at the next start.")}));
        // The items' own titles and lengths, not the file names.
        QVERIFY(waitForLibrary(window.get(), [](const QList<Track>& t) { return t.size() == 2; }));
        QCOMPARE(titles(library(window.get())), (QStringList{"Episode one/65", "Episode two/65"}));
    }

    // The route is added before the new window opens, as the retry happens at its start.
    site.route("/audio/gone.mp3", audio);
    auto window = openWindow();
    QTRY_COMPARE_WITH_TIMEOUT(store.readPaths(QStringLiteral("Loopback Cast")).size(), 3, 120000);
    // The stored key may carry a fragment; section() keeps what is before the first '#'. Being
    // last shows that the late entry was added at the end.
    QCOMPARE(store.readPaths(QStringLiteral("Loopback Cast")).last().section(QLatin1Char('#'), 0, 0),
             QString::fromUtf8(base + "/audio/gone.mp3"));
    QCOMPARE(store.names(), QStringList{QStringLiteral("Loopback Cast")});
    // The monitor's buffer is not cleared between the two windows, so the first run's notification
    // still counts and the new one has index 1.
    QTRY_COMPARE_WITH_TIMEOUT(notifications().size(), 2, kWait);
    QCOMPARE(titleAndBody(notifications().at(1)).second, QStringLiteral("Added 1 track(s)."));
    QVERIFY(waitForLibrary(window.get(), [](const QList<Track>& t) { return t.size() == 3; }));
    // The retry in another run still has what the listing said of the item.
    QCOMPARE(titles(library(window.get())), (QStringList{"Episode gone/65", "Episode one/65", "Episode two/65"}));
}

void MainWindowTest::importNeverReplacesAPlaylist_data()
{
    QTest::addColumn<QString>("title"); // of the listed page; empty: untitled
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("created");

    QTest::newRow("the page title is a playlist's name")
        << QStringLiteral("Night Mix") << QStringList{QStringLiteral("Night Mix")} << QStringLiteral("Night Mix (2)");
    // "Imported" and "Imported (2)" are both taken, so the search for a free name has to go on to
    // (3).
    QTest::newRow("the fallback name is taken twice")
        << QString() << QStringList{QStringLiteral("Imported"), QStringLiteral("Imported (2)")}
        << QStringLiteral("Imported (3)");
    // The number must survive the cut: 239 letters plus the four characters of " (2)" make 243.
    // Adding the suffix to the full 300 and cutting afterwards would lose it and land on the
    // existing name.
    QTest::newRow("a long title that only fits the file name cut")
        << QString(300, QLatin1Char('m')) << QStringList{QString(300, QLatin1Char('m'))}
        << QString(300, QLatin1Char('m')).left(239) + QStringLiteral(" (2)");
}

void MainWindowTest::importNeverReplacesAPlaylist()
{
    QFETCH(QString, title);
    QFETCH(QStringList, existing);
    QFETCH(QString, created);

    StubYtDlp ytdlp;
    const QString site = QStringLiteral("https://tracks.example");
    ytdlp.list(QStringLiteral("set"), site, 2, title);
    PlaylistStore store;
    const QStringList mine{QStringLiteral("/music/keep.flac")};
    // Written before the window opens, each with content the import would never produce, so an
    // overwritten or extended playlist shows in the comparison below.
    for (const QString& name : existing)
        QVERIFY(store.write(name, mine));
    auto window = openWindow();

    importer(window.get())->start(site + QStringLiteral("/set"), true, QString());
    QTRY_COMPARE_WITH_TIMEOUT(store.readPaths(created).size(), 2, kWait);
    for (const QString& name : existing)
        QCOMPARE(store.readPaths(name), mine);
    // The list shows names in their file name form, which for the long title differs from the text
    // asked for, so the expected name is sanitized too.
    QTRY_VERIFY_WITH_TIMEOUT(playlistRows(window.get()).contains(PlaylistStore::sanitize(created)), kWait);
}

void MainWindowTest::failedPlaylistWriteIsTold_data()
{
    QTest::addColumn<bool>("create");
    QTest::addColumn<QString>("playlist");

    QTest::newRow("the playlists folder cannot be made") << true << QStringLiteral("Set");
    QTest::newRow("the playlist to extend cannot be written") << false << QStringLiteral("Target");
}

void MainWindowTest::failedPlaylistWriteIsTold()
{
    QFETCH(bool, create);
    QFETCH(QString, playlist);

    StubYtDlp ytdlp;
    const QString site = QStringLiteral("https://tracks.example");
    ytdlp.list(QStringLiteral("set"), site, 2, QStringLiteral("Set"));
    // The same app data directory init() removes, so neither obstacle below outlives its data row.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/playlists");
    // Obstacles even a superuser cannot write through.
    if (create) {
        // init() removed the parent directory, so it is made again. The plain file then takes the
        // name the playlists folder needs, and creating that folder fails.
        QDir().mkpath(QFileInfo(folder).absolutePath());
        QFile file(folder);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else {
        // A directory at the playlist file's own path: the folder is usable, but the file cannot
        // be opened for writing.
        QVERIFY(QDir().mkpath(PlaylistStore().playlistPath(playlist)));
    }
    auto window = openWindow();
    ToastRecorder toasts(window.get());

    importer(window.get())->start(site + QStringLiteral("/set"), create, create ? QString() : playlist);
    // The name told is the page title "Set" for a new playlist and the chosen target "Target" when
    // appending.
    const QString told = QStringLiteral("Could not save playlist “%1” — is the disk full or the folder read-only?")
                             .arg(playlist);
    QTRY_VERIFY_WITH_TIMEOUT(toasts.texts.contains(told), kWait);
    // A later notification of its own: had the import been announced as
    // complete, that would have reached the service first.
    importer(window.get())->start(QStringLiteral("https://tracks.example/nothing"), true, QString());
    QTRY_COMPARE_WITH_TIMEOUT(notifications().size(), 1, kWait);
    QCOMPARE(titleAndBody(notifications().at(0)).first, QStringLiteral("Import failed"));
    // The tracks themselves are in the library.
    QVERIFY(waitForLibrary(window.get(), [](const QList<Track>& t) { return t.size() == 2; }));
}

void MainWindowTest::cancelImport_data()
{
    QTest::addColumn<bool>("remove");
    QTest::newRow("Enter in the real box keeps the tracks") << false;
    QTest::newRow("Remove deletes what the import added") << true;
}

void MainWindowTest::cancelImport()
{
    QFETCH(bool, remove);
    // Two local tracks to begin with; makeFolder() must come before the window, which loads the
    // folder at start.
    makeFolder(QStringLiteral("local"), 2);
    StubYtDlp ytdlp;
    const QString site = QStringLiteral("https://tracks.example");
    // The earlier import keeps a dead entry for a retry at the next start,
    // so it is still unfinished when the later one is cancelled.
    ytdlp.put(QStringLiteral("list-done.out"),
              "{\"url\":\"https://tracks.example/done-1\"}\n{\"url\":\"https://tracks.example/dead-1\"}\n");
    ytdlp.list(QStringLiteral("long"), site, 3, QStringLiteral("Long"));
    auto window = openWindow();
    ToastRecorder toasts(window.get());
    QVERIFY(waitForLibrary(window.get(), [](const QList<Track>& t) { return t.size() == 2; }));

    // An earlier import is not the one being cancelled.
    QVERIFY(importThroughDialog(window.get(), site + QStringLiteral("/done")));
    QVERIFY(waitForLibrary(window.get(), [](const QList<Track>& t) { return t.size() == 3; }));

    // Placed only now, because the earlier import would otherwise stop at its first answer too.
    ytdlp.put(QStringLiteral("hydrate.hold"), "");
    QVERIFY(importThroughDialog(window.get(), site + QStringLiteral("/long"), [](ImportDialog* d) {
        d->findChild<QCheckBox*>(QStringLiteral("createCheck"))->setChecked(true);
    }));
    const QString firstOfLong = site + QStringLiteral("/long-1");
    // The pass stops after its first answer, so once long-1 is in the library the cancelled import
    // has added exactly one track. The counts below rest on that.
    QVERIFY(waitForLibrary(window.get(), [&](const QList<Track>& t) {
        return std::any_of(t.cbegin(), t.cend(), [&](const Track& x) { return x.url.toString() == firstOfLong; });
    }));

    auto* cancel = window->findChild<QToolButton*>(QStringLiteral("cancelImport"));
    QVERIFY(cancel->isVisible());
    QString boxText;
    QString boxInfo;
    QString boxTitle;
    QString defaultText;
    std::unique_ptr<testsupport::ScriptedAnswers> scripted;
    QTimer watch;
    // The two rows answer the question in different ways. Remove uses scripted answers, which
    // record the question and pick button 1; Keep lets the real box open and presses Return, which
    // shows what the default button does.
    if (remove) {
        scripted = std::make_unique<testsupport::ScriptedAnswers>();
        scripted->answerCustom(1);
    } else {
        connect(&watch, &QTimer::timeout, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            // Stopped before the box is answered, so its text is read and the key sent only once.
            watch.stop();
            boxText = box->text();
            boxInfo = box->informativeText();
            boxTitle = box->windowTitle();
            if (box->defaultButton())
                defaultText = box->defaultButton()->text();
            QTest::keyClick(box, Qt::Key_Return);
        });
        watch.start(10);
    }
    // The signal's second argument says whether the added tracks are to be removed.
    QSignalSpy cancelled(window.get(), &MainWindow::cancelImports);
    // Returns once the question has been answered, so the signal and the importer's state can be
    // checked directly afterwards.
    cancel->click();
    QCOMPARE(cancelled.size(), 1);
    QCOMPARE(cancelled.at(0).at(1).toBool(), remove);
    QVERIFY(!importer(window.get())->isBusy());
    if (remove) {
        QCOMPARE(scripted->questions.size(), 1);
        const ModalSeam::Question& q = scripted->questions.at(0);
        boxTitle = q.title;
        boxText = q.text;
        boxInfo = q.informativeText;
        QCOMPARE(q.parent, static_cast<QWidget*>(window.get()));
        QCOMPARE(q.icon, QMessageBox::Question);
        QCOMPARE(q.customButtons.size(), 2);
        QCOMPARE(q.customButtons.at(0).text, QStringLiteral("Keep"));
        QCOMPARE(q.customButtons.at(0).role, QMessageBox::AcceptRole);
        QCOMPARE(q.customButtons.at(1).text, QStringLiteral("Remove"));
        QCOMPARE(q.customButtons.at(1).role, QMessageBox::DestructiveRole);
        QCOMPARE(q.defaultCustom, 0);
    } else {
        // A platform theme may add a mnemonic '&' to the button's text, so it is taken out before
        // comparing.
        QCOMPARE(defaultText.remove(QLatin1Char('&')), QStringLiteral("Keep"));
    }
    QCOMPARE(boxTitle, QStringLiteral("Cancel import"));
    QCOMPARE(boxText, QStringLiteral("Import cancelled."));
    QCOMPARE(boxInfo, QStringLiteral("Keep the tracks already added to your library?"));
    QTRY_VERIFY(!cancel->isVisible());

    const QString answer = remove ? QStringLiteral("Import cancelled — removed 1 track(s).")
                                  : QStringLiteral("Import stopped — kept 1 track(s).");
    QTRY_VERIFY_WITH_TIMEOUT(toasts.texts.contains(answer), kWait);
    const auto hasLong = [&](const QList<Track>& t) {
        return std::any_of(t.cbegin(), t.cend(), [&](const Track& x) { return x.url.toString() == firstOfLong; });
    };
    // The inequality covers both rows: with remove true the track must be absent, with remove
    // false it must be present.
    QVERIFY(waitForLibrary(window.get(), [&](const QList<Track>& t) { return hasLong(t) != remove; }));
    const QList<Track> rows = library(window.get());
    // Two local files and done-1 make three; long-1 is the fourth when it is kept.
    QCOMPARE(rows.size(), remove ? 3 : 4);
    // The local files and the earlier import stay either way.
    int local = 0;
    bool earlier = false;
    for (const Track& t : rows) {
        local += t.url.isLocalFile() ? 1 : 0;
        earlier = earlier || t.url.toString() == site + QStringLiteral("/done-1");
    }
    QCOMPARE(local, 2);
    QVERIFY(earlier);
    // A cancelled job ends in no playlist and no notification.
    ytdlp.put(QStringLiteral("release"), "");
    QVERIFY(!PlaylistStore().exists(QStringLiteral("Long")));
    // The one notification is the earlier import's.
    QTRY_COMPARE(notifications().size(), 1);
}

// --- Subsonic ---

void MainWindowTest::subsonicSyncStoresRows()
{
    SubsonicStub stub;
    // Two albums of three songs each, hence the six tracks expected below.
    stub.setLibrary(2, 3);
    QVERIFY(stub.listen());
    const SubsonicServer server = addServer(stub, QStringLiteral("Home"));
    auto window = openWindow();
    ToastRecorder toasts(window.get());
    auto* status = window->findChild<QLabel*>(QStringLiteral("status"));
    // Keeps each status text once in a row, so a text that stays up for many ticks gives one
    // entry.
    QStringList statusSeen;
    QTimer statusWatch;
    connect(&statusWatch, &QTimer::timeout, this, [&] {
        if (status->isVisible() && (statusSeen.isEmpty() || statusSeen.constLast() != status->text()))
            statusSeen.append(status->text());
    });
    statusWatch.start(1);
    // Slows the album answers so that the status stays up long enough for the watch timer to see
    // it.
    stub.setAlbumDelay(200);

    startSync(window.get(), server.id);
    QVERIFY(syncClient(window.get()));
    QTRY_VERIFY_WITH_TIMEOUT(toasts.texts.contains(QStringLiteral("Subsonic sync complete — 6 track(s).")), kWait);
    QVERIFY(waitForLibrary(window.get(), [](const QList<Track>& t) { return t.size() == 6; }));
    // A synced track's URL has the server's id as its host, which ties each row to its server.
    for (const Track& t : library(window.get())) {
        QCOMPARE(t.url.scheme(), QStringLiteral("subsonic"));
        QCOMPARE(t.url.host(), server.id);
    }
    QVERIFY2(!statusSeen.filter(QStringLiteral("Syncing Home")).isEmpty(), qPrintable(statusSeen.join(QLatin1Char('|'))));
    QTRY_VERIFY_WITH_TIMEOUT(treeRows(window.get()).contains(QStringLiteral("Subsonic")), kWait);
    // The branch shows the server's name, though the URLs carry its id.
    QCOMPARE(treeRows(window.get(), QStringLiteral("Subsonic")), QStringList{QStringLiteral("Home")});
    QVERIFY(!treeRows(window.get()).contains(QStringLiteral("Remote")));
    QTRY_VERIFY(!status->isVisible());
    QTRY_VERIFY(!syncClient(window.get()));
}

void MainWindowTest::subsonicServerNotConfigured()
{
    SubsonicStub stub;
    QVERIFY(stub.listen());
    SubsonicServer server = addServer(stub, QStringLiteral("Half"));
    // The server is saved complete first, then once more without a password, so the password is
    // all it lacks.
    servers.last().password.clear();
    SubsonicClient::saveServers(servers);
    auto window = openWindow();
    ToastRecorder toasts(window.get());
    startSync(window.get(), server.id);
    QVERIFY(!syncClient(window.get()));
    // An id that is not in the list must end the same way as an incomplete server: no client and
    // the same toast, which makes two in all.
    startSync(window.get(), QStringLiteral("no-such-server"));
    QVERIFY(!syncClient(window.get()));
    QTRY_COMPARE(toasts.texts.count(QStringLiteral("Subsonic server is not configured.")), 2);
    QCOMPARE(stub.requestUrls().size(), 0);
}

void MainWindowTest::secondSyncReplacesTheFirst()
{
    SubsonicStub slow;
    slow.setLibrary(3, 2);
    // Long enough for the first sync to be still waiting for its albums when the second one
    // starts.
    slow.setAlbumDelay(1500);
    QVERIFY(slow.listen());
    SubsonicStub fast;
    fast.setLibrary(2, 2);
    QVERIFY(fast.listen());
    const SubsonicServer first = addServer(slow, QStringLiteral("Slow"));
    const SubsonicServer second = addServer(fast, QStringLiteral("Fast"));
    auto window = openWindow();
    ToastRecorder toasts(window.get());
    QSignalSpy batches(window.get(), &MainWindow::syncSubsonicBatch);

    startSync(window.get(), first.id);
    QPointer<SubsonicClient> old = syncClient(window.get());
    QVERIFY(old);
    // Waits until the slow server holds an open album request, so the first client is replaced in
    // the middle of its work and not before it began.
    QTRY_VERIFY_WITH_TIMEOUT(slow.albumsOpen() > 0, kWait);
    startSync(window.get(), second.id);
    QVERIFY(syncClient(window.get()) && syncClient(window.get()) != old.data());
    // Whatever the replaced client still says is not the running sync's.
    auto* status = window->findChild<QLabel*>(QStringLiteral("status"));
    const QString statusBefore = status->text();
    Track stale;
    stale.url = SubsonicClient::trackUri(first.id, QStringLiteral("late"));
    stale.title = QStringLiteral("Late");
    // Qt signals are public functions, so the test can emit them for the old client. Delivery
    // within one thread is direct: a connection that was still alive would have changed the window
    // by the time of the checks below.
    emit old->syncStatus(QStringLiteral("Syncing Slow — 9 albums…"));
    emit old->songsReady(first.id, {stale}, 1);
    emit old->syncFinished(first.id, 1);
    emit old->syncFailed(first.id, QStringLiteral("late failure"));
    QVERIFY(syncClient(window.get()) && syncClient(window.get()) != old.data());
    QCOMPARE(status->text(), statusBefore);
    QVERIFY(batches.isEmpty() || batches.constLast().at(0).toString() == second.id);
    // The replaced client goes once control is back in the event loop.
    QTRY_VERIFY(old.isNull());
    // Two albums of two songs from the fast server; the slow one would have given six.
    QTRY_VERIFY_WITH_TIMEOUT(toasts.texts.contains(QStringLiteral("Subsonic sync complete — 4 track(s).")), kWait);
    // The slow server still answers the requests it held.
    QTRY_COMPARE_WITH_TIMEOUT(slow.albumsOpen(), 0, kWait);

    for (const QList<QVariant>& batch : std::as_const(batches))
        QCOMPARE(batch.at(0).toString(), second.id);
    // The fourth argument marks the final batch of a sync, and the last batch sent must carry it.
    QCOMPARE(batches.constLast().at(3).toBool(), true);
    QVERIFY(waitForLibrary(window.get(), [](const QList<Track>& t) { return t.size() == 4; }));
    for (const Track& t : library(window.get()))
        QCOMPARE(t.url.host(), second.id);
    QTRY_COMPARE(treeRows(window.get(), QStringLiteral("Subsonic")), QStringList{QStringLiteral("Fast")});
    QCOMPARE(toasts.texts.filter(QStringLiteral("Subsonic sync")).size(), 1);
    QVERIFY(!toasts.texts.contains(QStringLiteral("Subsonic sync failed — late failure")));
}

void MainWindowTest::failedSyncKeepsTheOldRows()
{
    SubsonicStub stub;
    stub.setLibrary(3, 2);
    QVERIFY(stub.listen());
    const SubsonicServer server = addServer(stub, QStringLiteral("Flaky"));
    auto window = openWindow();
    ToastRecorder toasts(window.get());
    startSync(window.get(), server.id);
    QVERIFY(waitForLibrary(window.get(), [](const QList<Track>& t) { return t.size() == 6; }));
    // The first sync must have let go of its client, so the next one starts fresh instead of
    // replacing it.
    QTRY_VERIFY(!syncClient(window.get()));

    // The server now lists one album fewer and fails another: a prune would
    // drop the missing album's songs along with the failed one's.
    stub.setLibrary(2, 2);
    // Of the two albums now listed one fails, so a single album with two songs arrives. The
    // incomplete toast counts exactly that.
    stub.setAlbumFault(SubsonicStub::albumId(1), SubsonicStub::Fault::HttpError);
    QSignalSpy batches(window.get(), &MainWindow::syncSubsonicBatch);
    auto* status = window->findChild<QLabel*>(QStringLiteral("status"));
    startSync(window.get(), server.id);
    QTRY_VERIFY_WITH_TIMEOUT(!toasts.texts.filter(QStringLiteral("Subsonic sync incomplete — ")).isEmpty(), kWait);
    // What came and what did not, not a failure of the whole sync.
    QCOMPARE(toasts.texts.filter(QStringLiteral("Subsonic sync incomplete — ")),
             QStringList{QStringLiteral(
                 "Subsonic sync incomplete — 2 song(s) from 1 album(s) arrived; 1 album(s) could not be fetched.")});
    QVERIFY(toasts.texts.filter(QStringLiteral("Subsonic sync failed")).isEmpty());
    QVERIFY(!syncClient(window.get()));
    QVERIFY(!status->isVisible());
    QVERIFY(!batches.isEmpty());
    // The final flag would allow rows the sync did not bring to be pruned, so no batch may carry
    // it here.
    for (const QList<QVariant>& batch : std::as_const(batches))
        QVERIFY2(!batch.at(3).toBool(), "a final batch after a failed sync");
    // Still the six rows of the first sync: the two songs that arrived were there already, and the
    // other four stay.
    QCOMPARE(library(window.get()).size(), 6);
}

// Makes the application object and runs the private slots. The .moc file has to be included
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(MainWindowTest)
#include "tst_mainwindowimports.moc"
