// The factory reset of the real talven-player binary, pressed as a user
// would, with the pointer and keys of xdotool under the test's X server:
// against a keyring that holds the server's password or has no item for
// it, a bus with no secret store at all, and a store that never answers;
// then a reset killed in the middle of its erase, which the next start
// finishes.
//
// Where the settings button is and how many backward tabs lead to "Reset
// application…" come from twins of the window and the dialog built in this
// process, so no pixel offset or focus order is written down here.
#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QToolButton>
#include <QtTest>

#include <csignal>
#include <memory>

#include <sys/types.h>

#include "app/mainwindow.h"
#include "core/settings.h"
#include "dialogs/settingsdialog.h"
#include "remote/secretstore.h"
#include "tests/app/playerrun.h"
#include "tests/support/audiofiles.h"
#include "tests/support/hungsecretstore.h"
#include "tests/support/testsupport.h"

namespace {

using desktop::waitForWindow;
using desktop::windowNamed;
using desktop::xdotool;

const char* hungLauncherFlag = "--launch-with-hung-store";
const QString serverId = QStringLiteral("attic");

// Keys go to the window with the keyboard focus; there is no window
// manager to give it, so it is given here.
bool pressKeys(const QString& window, const QStringList& keys)
{
    return xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window})
           && xdotool(QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("120")} + keys);
}

QByteArray keyringItems()
{
    QByteArray out;
    testsupport::run(QStringLiteral("secret-tool"),
                     {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("server"),
                      SecretStore::serviceName()},
                     &out, nullptr, 30000);
    return out.trimmed();
}

// The process state letter from /proc ('T' while stopped); 0 when gone.
char processState(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close >= 0 && close + 2 < line.size() ? line.at(close + 2) : 0;
}

QStringList entriesOf(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

class ResetRunTest : public QObject
{
    Q_OBJECT

public:
    static int launchWithHungStore(int argc, char* argv[]);

private slots:
    void initTestCase();
    void resetAgainstEachSecretStore_data();
    void resetAgainstEachSecretStore();
    void resetKilledMidEraseIsFinishedAtTheNextStart_data();
    void resetKilledMidEraseIsFinishedAtTheNextStart();
    void cleanup();

private:
    // What a user has: a library, playlists, art, a queue cache, settings
    // and one Subsonic server.
    void fillUserData(PlayerRun& run, int artFiles);
    // From the running window to the confirmed "Reset application" box.
    void pressResetApplication(PlayerRun& run);

    QPoint settingsButtonCentre;
    int backtabsToReset = -1;
};

int ResetRunTest::launchWithHungStore(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 3)
        return 6;
    QStringList args;
    for (int i = 1; i < argc - 1; ++i) {
        if (qstrcmp(argv[i], "--refuse") == 0)
            args.append(QStringLiteral("--refuse"));
    }
    testsupport::HungSecretStore store{QStringLiteral(HUNGSECRETS), args};
    if (!store.start())
        return 6;
    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(QString::fromLocal8Bit(argv[argc - 1]), {});
    if (!program.waitForStarted(10000))
        return 6;
    program.waitForFinished(-1);
    return program.exitStatus() == QProcess::NormalExit ? program.exitCode() : 7;
}

void ResetRunTest::initTestCase()
{
    QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "needs the XVFB test runner");
    QSettings().clear();
    QSettings().sync();
    {
        auto twin = std::make_unique<MainWindow>();
        twin->show();
        QVERIFY(QTest::qWaitForWindowExposed(twin.get()));
        auto* button = twin->findChild<QToolButton*>(QStringLiteral("settingsButton"));
        QVERIFY(button);
        settingsButtonCentre = button->mapTo(twin.get(), button->rect().center());
    }
    // The twin's player name goes with it, so that the program gets it.
    QDBusConnection::sessionBus().unregisterService(playerbus::busName);

    SettingsDialog dialog(Settings::app(), nullptr, nullptr);
    dialog.show();
    dialog.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    for (int n = 1; n <= 80 && backtabsToReset < 0; ++n) {
        QWidget* focus = QApplication::focusWidget();
        QVERIFY(focus);
        QTest::keyClick(focus, Qt::Key_Backtab);
        if (QApplication::focusWidget()
            && QApplication::focusWidget()->objectName() == QLatin1String("resetApplicationButton"))
            backtabsToReset = n;
    }
    QVERIFY(backtabsToReset > 0);
}

void ResetRunTest::fillUserData(PlayerRun& run, int artFiles)
{
    const QString data = run.dataDir();
    QVERIFY(writeFile(data + QStringLiteral("/playlists/Mix.m3u8"), "/music/a.flac\n"));
    QVERIFY(writeFile(data + QStringLiteral("/queue.m3u8"), "/music/a.flac\n"));
    for (int i = 0; i < artFiles; ++i)
        QVERIFY(writeFile(data + QStringLiteral("/art/%1.jpg").arg(i, 40, 10, QLatin1Char('0')), "jpeg"));
    run.setSetting(QStringLiteral("ui/theme"), QStringLiteral("dark"));
    run.setSetting(QStringLiteral("subsonic/servers/size"), 1);
    run.setSetting(QStringLiteral("subsonic/servers/1/id"), serverId);
    run.setSetting(QStringLiteral("subsonic/servers/1/name"), QStringLiteral("Attic"));
    run.setSetting(QStringLiteral("subsonic/servers/1/url"), QStringLiteral("http://127.0.0.1:9"));
    run.setSetting(QStringLiteral("subsonic/servers/1/user"), QStringLiteral("carol"));
}

void ResetRunTest::pressResetApplication(PlayerRun& run)
{
    const QString window = waitForWindow(QStringLiteral("Talven Player"), 30000);
    QVERIFY2(!window.isEmpty(), run.output().constData());
    // A click that lands while the window is still being laid out is lost:
    // clicked again until the dialog shows.
    QString dialog;
    for (int attempt = 0; attempt < 4 && dialog.isEmpty(); ++attempt) {
        QVERIFY(xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), window,
                         QString::number(settingsButtonCentre.x()), QString::number(settingsButtonCentre.y()),
                         QStringLiteral("click"), QStringLiteral("1")}));
        dialog = waitForWindow(QStringLiteral("Settings"), 8000);
    }
    QVERIFY2(!dialog.isEmpty(), run.output().constData());
    QStringList keys;
    for (int i = 0; i < backtabsToReset; ++i)
        keys.append(QStringLiteral("shift+Tab"));
    keys.append(QStringLiteral("space"));
    QVERIFY(pressKeys(dialog, keys));
    // Cancel is the box's default: one tab reaches Reset.
    const QString box = waitForWindow(QStringLiteral("Reset application"), 20000);
    QVERIFY2(!box.isEmpty(), run.output().constData());
    QVERIFY(pressKeys(box, {QStringLiteral("Tab"), QStringLiteral("space")}));
}

void ResetRunTest::resetAgainstEachSecretStore_data()
{
    QTest::addColumn<QString>("store");
    QTest::addColumn<QString>("outcome");

    QTest::newRow("keyring holding the password") << QStringLiteral("keyring") << QStringLiteral("erased");
    QTest::newRow("keyring without the item") << QStringLiteral("keyring-empty") << QStringLiteral("erased");
    QTest::newRow("no secret store on the bus, erased anyway") << QStringLiteral("none")
                                                               << QStringLiteral("asked, erased");
    QTest::newRow("no secret store on the bus, cancelled") << QStringLiteral("none")
                                                           << QStringLiteral("asked, cancelled");
    QTest::newRow("a store that never answers, erased anyway") << QStringLiteral("hung")
                                                               << QStringLiteral("asked, erased");
    QTest::newRow("a store that answers and refuses") << QStringLiteral("refusing") << QStringLiteral("refused");
}

void ResetRunTest::resetAgainstEachSecretStore()
{
    QFETCH(QString, store);
    QFETCH(QString, outcome);

    PlayerRun run(QStringLiteral("reset-")
                  + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));
    fillUserData(run, 20);
    const bool keyring = store.startsWith(QLatin1String("keyring"));
    SecretStore::remove(serverId);
    if (store == QLatin1String("keyring"))
        QCOMPARE(SecretStore::write(serverId, QStringLiteral("hunter2")).status, SecretStore::Status::Ok);
    if (store == QLatin1String("keyring-empty"))
        QVERIFY(keyringItems().isEmpty());
    // Each store but the keyring on a bus of the program's own.
    const QStringList busOfItsOwn{QStringLiteral("--config-file=") + QStringLiteral(NOSERVICES_CONF),
                                  QStringLiteral("--")};
    if (store == QLatin1String("none"))
        run.setLauncher(QStringLiteral("dbus-run-session"), busOfItsOwn);
    if (store == QLatin1String("hung") || store == QLatin1String("refusing")) {
        QStringList launcher{QCoreApplication::applicationFilePath(), QString::fromLatin1(hungLauncherFlag)};
        if (store == QLatin1String("refusing"))
            launcher.append(QStringLiteral("--refuse"));
        run.setLauncher(QStringLiteral("dbus-run-session"), busOfItsOwn + launcher);
    }

    QVERIFY(run.start());
    pressResetApplication(run);
    if (QTest::currentTestFailed())
        return;

    const QString unavailable = QStringLiteral("Secret store not available");
    if (outcome.startsWith(QLatin1String("asked"))) {
        const QString question = waitForWindow(unavailable, 30000);
        QVERIFY2(!question.isEmpty(), run.output().constData());
        QVERIFY(pressKeys(question, outcome.endsWith(QLatin1String("erased"))
                                        ? QStringList{QStringLiteral("Tab"), QStringLiteral("space")}
                                        : QStringList{QStringLiteral("Escape")}));
    }
    if (outcome == QLatin1String("refused")) {
        const QString told = waitForWindow(QStringLiteral("Reset not done"), 30000);
        QVERIFY2(!told.isEmpty(), run.output().constData());
        QVERIFY(windowNamed(unavailable).isEmpty());
        QVERIFY(pressKeys(told, {QStringLiteral("Return")}));
    }
    if (outcome == QLatin1String("asked, cancelled") || outcome == QLatin1String("refused")) {
        // The window goes on; nothing of the user's was erased.
        QElapsedTimer clock;
        clock.start();
        while ((!windowNamed(unavailable).isEmpty() || !windowNamed(QStringLiteral("Reset not done")).isEmpty())
               && clock.elapsed() < 10000)
            QTest::qWait(100);
        QVERIFY(windowNamed(unavailable).isEmpty());
        QVERIFY(!run.waitForExit(1000));
        QVERIFY(QFile::exists(run.dataDir() + QStringLiteral("/playlists/Mix.m3u8")));
        QVERIFY(QFile::exists(run.dataDir() + QStringLiteral("/art/%1.jpg").arg(0, 40, 10, QLatin1Char('0'))));
        QCOMPARE(run.setting(QStringLiteral("subsonic/servers/1/id")).toString(), serverId);
        QCOMPARE(run.setting(QStringLiteral("ui/theme")).toString(), QStringLiteral("dark"));
        QVERIFY2(!run.output().contains("[reset] erasing"), run.output().constData());
        return;
    }

    QVERIFY2(run.waitForExit(60000), run.output().constData());
    const QByteArray output = run.output();
    QVERIFY2(!run.crashed() && run.exitCode() == 0, output.constData());
    QVERIFY2(output.contains("[reset] erasing library, playlists, art and settings; quitting"), output.constData());
    QVERIFY2(!output.contains("[reset] not done"), output.constData());
    // Asked once, and only when no store could be reached.
    QCOMPARE(output.count("[reset] the secret store could not be reached"), keyring ? 0 : 1);
    QVERIFY2(!QFileInfo::exists(run.dataDir()), qPrintable(entriesOf(run.dataDir()).join(QLatin1Char(' '))));
    QSettings file(run.settingsPath(), QSettings::IniFormat);
    QVERIFY2(file.allKeys().isEmpty(), qPrintable(file.allKeys().join(QLatin1Char(' '))));
    if (keyring)
        QVERIFY2(keyringItems().isEmpty(), keyringItems().constData());
}

void ResetRunTest::cleanup()
{
    // A program on a bus of its own outlives its launcher when that is
    // killed: ended by the process id its window carries.
    for (int i = 0; i < 5; ++i) {
        const QString window = windowNamed(QStringLiteral("Talven Player"));
        if (window.isEmpty())
            break;
        const qint64 pid =
            runTool(QStringLiteral("xdotool"), {QStringLiteral("getwindowpid"), window}).trimmed().toLongLong();
        if (pid <= 0 || ::kill(pid_t(pid), SIGKILL) != 0)
            break;
        QElapsedTimer clock;
        clock.start();
        while (processState(pid) != 0 && processState(pid) != 'Z' && clock.elapsed() < 10000)
            QTest::qWait(50);
    }
}

void ResetRunTest::resetKilledMidEraseIsFinishedAtTheNextStart_data()
{
    // The data folder's entries go in name order: art, library.db, logs,
    // playlists, queue.m3u8; the marker stays to the end.
    QTest::addColumn<int>("pauseAfter");
    QTest::addColumn<QStringList>("goneAtKill");
    QTest::addColumn<QStringList>("leftAtKill");
    QTest::newRow("after the art") << 1 << QStringList{QStringLiteral("art")}
                                   << QStringList{QStringLiteral("library.db"), QStringLiteral("playlists"),
                                                  QStringLiteral("reset-pending")};
    QTest::newRow("after the art and the library")
        << 2 << QStringList{QStringLiteral("art"), QStringLiteral("library.db")}
        << QStringList{QStringLiteral("playlists"), QStringLiteral("queue.m3u8"), QStringLiteral("reset-pending")};
    QTest::newRow("after the whole folder, before the settings")
        << 1000
        << QStringList{QStringLiteral("art"), QStringLiteral("library.db"), QStringLiteral("playlists"),
                       QStringLiteral("queue.m3u8")}
        << QStringList{QStringLiteral("reset-pending")};
}

void ResetRunTest::resetKilledMidEraseIsFinishedAtTheNextStart()
{
    QFETCH(int, pauseAfter);
    QFETCH(QStringList, goneAtKill);
    QFETCH(QStringList, leftAtKill);

    PlayerRun run(QStringLiteral("reset-cut-%1").arg(pauseAfter));
    QVERIFY(testsupport::makeAudio(run.musicDir() + QStringLiteral("/a.flac"),
                                   {{QStringLiteral("title"), QStringLiteral("Alder")}}, 5.0));
    run.setFolders({run.musicDir()});
    run.setEnv(QStringLiteral("TP_SCAN_QUIT"), QStringLiteral("1"));
    QVERIFY(run.start());
    QVERIFY2(run.waitForExit(60000), run.output().constData());
    QCOMPARE(run.libraryPaths().size(), 1);
    run.unsetEnv(QStringLiteral("TP_SCAN_QUIT"));
    fillUserData(run, 3000);
    SecretStore::remove(serverId);

    // The erase stops itself there; the kill lands while it is stopped.
    run.setEnv(QStringLiteral("TP_RESET_PAUSE_AFTER"), QString::number(pauseAfter));
    QVERIFY(run.start());
    pressResetApplication(run);
    if (QTest::currentTestFailed())
        return;
    QElapsedTimer clock;
    clock.start();
    while (processState(run.pid()) != 'T' && clock.elapsed() < 30000)
        QTest::qWait(50);
    QVERIFY2(processState(run.pid()) == 'T', run.output().constData());
    // Half a reset, and the settings still there.
    const QStringList cut = entriesOf(run.dataDir());
    for (const QString& name : std::as_const(goneAtKill))
        QVERIFY2(!cut.contains(name), qPrintable(cut.join(QLatin1Char(' '))));
    for (const QString& name : std::as_const(leftAtKill))
        QVERIFY2(cut.contains(name), qPrintable(cut.join(QLatin1Char(' '))));
    QCOMPARE(run.setting(QStringLiteral("subsonic/servers/1/id")).toString(), serverId);
    QVERIFY(::kill(pid_t(run.pid()), SIGKILL) == 0);
    QVERIFY(run.waitForExit(20000));
    QVERIFY(run.crashed());

    run.unsetEnv(QStringLiteral("TP_RESET_PAUSE_AFTER"));
    QVERIFY(run.start());
    const QString told = waitForWindow(QStringLiteral("Reset finished"), 30000);
    QVERIFY2(!told.isEmpty(), run.output().constData());
    // Finished before the window loaded anything: none of it is left.
    QVERIFY(run.libraryPaths().isEmpty());
    for (const QString& gone : {QStringLiteral("/playlists/Mix.m3u8"), QStringLiteral("/queue.m3u8"),
                                QStringLiteral("/reset-pending")})
        QVERIFY2(!QFileInfo::exists(run.dataDir() + gone), qPrintable(gone));
    QVERIFY(!QFileInfo::exists(run.dataDir() + QStringLiteral("/art")) || entriesOf(run.dataDir() + QStringLiteral("/art")).isEmpty());
    for (const QString& key : {QStringLiteral("subsonic/servers/size"), QStringLiteral("subsonic/servers/1/id"),
                               QStringLiteral("library/folders/size"), QStringLiteral("ui/theme")})
        QVERIFY2(!run.hasSetting(key), qPrintable(key));

    QVERIFY(pressKeys(told, {QStringLiteral("Return")}));
    QVERIFY2(playerbus::waitForName(30000), run.output().constData());
    QVERIFY(playerbus::quit());
    QVERIFY2(run.waitForExit(30000), run.output().constData());
    QCOMPARE(run.exitCode(), 0);
    QVERIFY2(run.output().contains("[reset] finished a factory reset that was cut short"), run.output().constData());
}

int main(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], hungLauncherFlag) == 0)
            return ResetRunTest::launchWithHungStore(argc, argv);
    }
    QApplication app(argc, argv);
    // The dialog twin asks for the latest yt-dlp release: every request
    // goes to a closed loopback port instead of the internet.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 9));
    QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
    QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
    qRegisterMetaType<QList<Track>>("QList<Track>");
    qRegisterMetaType<Track>("Track");
    ResetRunTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_resetrun.moc"
