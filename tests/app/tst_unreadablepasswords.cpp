// The real talven-player binary with a Subsonic server whose password the
// secret store will not give: no store on the bus at all, or one that takes
// every call and never answers. The bus is the test's own, with nothing to
// activate. A queue of that server's songs, played at start-up, stops at
// the first song with the reason, instead of running through the queue.
// The window, in process, says once at start-up that the password could not
// be read. A password typed into the server URL in the real program's
// settings dialog never reaches the settings file.
#include <QApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QLineEdit>
#include <QSettings>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include <memory>

#include "app/mainwindow.h"
#include "dialogs/settingsdialog.h"
#include "playback/playercontroller.h"
#include "sources/mediasources.h"
#include "sources/remoteresolver.h"
#include "remote/subsonicclient.h"
#include "tests/app/playerrun.h"
#include "tests/support/hungsecretstore.h"
#include "tests/support/subsonicstub.h"

namespace {

using desktop::waitForWindow;
using desktop::xdotool;

constexpr int songs = 30;

QUrl songUrl(int n)
{
    return QUrl(QStringLiteral("subsonic://attic/so-%1").arg(n, 2, 10, QLatin1Char('0')));
}

bool clickAt(const QString& window, QPoint at)
{
    return xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), window, QString::number(at.x()),
                    QString::number(at.y()), QStringLiteral("click"), QStringLiteral("1")});
}

// Where the controls are, found on a window and dialog of this process laid
// out as the program's are.
struct Spots
{
    QPoint settingsButton; // in the main window
    QPoint subsonicTab;    // in the dialog, from here on
    QPoint addServer;
    QPoint urlField;
    QPoint userField;
    QPoint passwordField;
    QPoint syncNow;
};

QPoint centreIn(QWidget* widget, QWidget* top)
{
    return widget ? widget->mapTo(top, widget->rect().center()) : QPoint(-1, -1);
}

} // namespace

class UnreadablePasswordsTest : public QObject
{
    Q_OBJECT

private slots:
    void queueStopsAtTheFirstSong_data();
    void queueStopsAtTheFirstSong();
    void startUpSaysItOnce_data();
    void startUpSaysItOnce();
    void urlPasswordNeverReachesTheFile_data();
    void urlPasswordNeverReachesTheFile();
    void playAgainTellsAgain();

private:
    static bool findSpots(Spots* spots);
};

void UnreadablePasswordsTest::queueStopsAtTheFirstSong_data()
{
    QTest::addColumn<bool>("storeOnBus");
    QTest::newRow("no secret store") << false;
    QTest::newRow("store never answers") << true;
}

void UnreadablePasswordsTest::queueStopsAtTheFirstSong()
{
    QFETCH(bool, storeOnBus);
    PlayerRun run(QStringLiteral("unreadable-%1").arg(storeOnBus ? QStringLiteral("hung") : QStringLiteral("none")));
    run.setSetting(QStringLiteral("subsonic/servers/size"), 1);
    run.setSetting(QStringLiteral("subsonic/servers/1/id"), QStringLiteral("attic"));
    run.setSetting(QStringLiteral("subsonic/servers/1/name"), QStringLiteral("Attic"));
    run.setSetting(QStringLiteral("subsonic/servers/1/url"), QStringLiteral("http://127.0.0.1:9"));
    run.setSetting(QStringLiteral("subsonic/servers/1/user"), QStringLiteral("carol"));
    run.setSetting(QStringLiteral("ui/autoPlay"), true);
    QVERIFY(QDir().mkpath(run.dataDir()));
    QFile cache(run.queueCachePath());
    QVERIFY(cache.open(QIODevice::WriteOnly));
    for (int i = 0; i < songs; ++i)
        cache.write(songUrl(i).toString().toUtf8() + '\n');
    cache.close();

    testsupport::HungSecretStore store{QStringLiteral(HUNGSECRETS)};
    if (storeOnBus)
        QVERIFY(store.start());
    else
        QVERIFY(!testsupport::secretStoreOnBus());

    QVERIFY(run.start());
    QVERIFY2(playerbus::waitForName(30000), run.output().constData());
    const QString stopped = QStringLiteral("[play] stopped at '");
    QElapsedTimer clock;
    clock.start();
    // The store's own wait is 5 s, after which the song gives up on it.
    while (!run.log().contains(stopped) && clock.elapsed() < 40000)
        QTest::qWait(100);
    const QString log = run.log();
    QVERIFY2(log.contains(stopped), qPrintable(log));
    std::fprintf(stderr, "%s: stopped after %lld ms\n", QTest::currentDataTag(),
                 static_cast<long long>(clock.elapsed()));

    // One reason, given once: the password, not an unconfigured server.
    QCOMPARE(log.count(stopped), 1);
    QVERIFY2(log.contains(QStringLiteral("— The Subsonic password could not be read from the secret store.")),
             qPrintable(log));
    QCOMPARE(log.count(QStringLiteral("[play] skipping")), 0);
    QCOMPARE(log.count(QStringLiteral("[subsonic] password of server attic could not be read")), 1);
    // Still on the first song, stopped.
    QCOMPARE(playerbus::playerctl({QStringLiteral("metadata"), QStringLiteral("xesam:url")}),
             songUrl(0).toString());
    QCOMPARE(playerbus::playerctl({QStringLiteral("status")}), QStringLiteral("Stopped"));

    QVERIFY(playerbus::quit());
    QVERIFY2(run.waitForExit(30000), run.output().constData());
    QCOMPARE(run.exitCode(), 0);
}

void UnreadablePasswordsTest::startUpSaysItOnce_data()
{
    QTest::addColumn<bool>("storeOnBus");
    QTest::newRow("no secret store") << false;
    QTest::newRow("store never answers") << true;
}

void UnreadablePasswordsTest::startUpSaysItOnce()
{
    QFETCH(bool, storeOnBus);
    {
        QSettings s;
        s.clear();
        s.beginWriteArray(QStringLiteral("subsonic/servers"), 2);
        for (int i = 0; i < 2; ++i) {
            s.setArrayIndex(i);
            s.setValue(QStringLiteral("id"), SubsonicClient::newId());
            s.setValue(QStringLiteral("name"), QStringLiteral("Server %1").arg(i));
            s.setValue(QStringLiteral("url"), QStringLiteral("http://127.0.0.1:9"));
            s.setValue(QStringLiteral("user"), QStringLiteral("carol"));
        }
        s.endArray();
    }
    testsupport::HungSecretStore store{QStringLiteral(HUNGSECRETS)};
    if (storeOnBus)
        QVERIFY(store.start());

    auto window = std::make_unique<MainWindow>();
    window->show();
    // Every toast that says it, each counted once, until the first is gone.
    QList<QPointer<QLabel>> seen;
    const QString text = SubsonicClient::passwordUnreadableText();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 30000) {
        for (QLabel* label : window->findChildren<QLabel*>(QStringLiteral("toastLabel"))) {
            if (label->text() == text && !seen.contains(label))
                seen.append(label);
        }
        if (!seen.isEmpty() && !seen.constFirst())
            break;
        QTest::qWait(20);
    }
    QCOMPARE(seen.size(), 1);
    window.reset();
    // The window's player name goes with it, for the next run.
    QDBusConnection::sessionBus().unregisterService(playerbus::busName);
}

bool UnreadablePasswordsTest::findSpots(Spots* spots)
{
    QSettings().clear();
    auto twin = std::make_unique<MainWindow>();
    twin->show();
    if (!QTest::qWaitForWindowExposed(twin.get()))
        return false;
    auto* button = twin->findChild<QToolButton*>(QStringLiteral("settingsButton"));
    if (!button)
        return false;
    spots->settingsButton = centreIn(button, twin.get());
    bool found = false;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
        auto* dialog = twin->findChild<SettingsDialog*>();
        if (!dialog || !dialog->isVisible())
            return;
        poll.stop();
        auto* tabs = dialog->findChild<QTabWidget*>(QStringLiteral("settingsTabs"));
        for (int i = 0; tabs && i < tabs->count(); ++i) {
            if (tabs->tabText(i) != QLatin1String("Subsonic"))
                continue;
            QTabBar* bar = tabs->tabBar();
            spots->subsonicTab = bar->mapTo(dialog, bar->tabRect(i).center());
            tabs->setCurrentIndex(i);
            spots->addServer = centreIn(dialog->findChild<QPushButton*>(QStringLiteral("addServerButton")), dialog);
            spots->urlField = centreIn(dialog->findChild<QLineEdit*>(QStringLiteral("serverUrlEdit")), dialog);
            spots->userField = centreIn(dialog->findChild<QLineEdit*>(QStringLiteral("serverUserEdit")), dialog);
            spots->passwordField =
                centreIn(dialog->findChild<QLineEdit*>(QStringLiteral("serverPasswordEdit")), dialog);
            spots->syncNow = centreIn(dialog->findChild<QPushButton*>(QStringLiteral("syncServerButton")), dialog);
            found = spots->addServer.x() >= 0 && spots->urlField.x() >= 0 && spots->userField.x() >= 0
                    && spots->passwordField.x() >= 0 && spots->syncNow.x() >= 0;
        }
        dialog->reject();
    });
    poll.start();
    QTimer::singleShot(20000, &poll, &QTimer::stop);
    button->click();
    twin.reset();
    // The twin's player name goes with it, so that the program gets it.
    QDBusConnection::sessionBus().unregisterService(playerbus::busName);
    return found;
}

// Typed into the URL field of the program's own dialog, the user name and
// password go into their fields: the sync signs in with them, and the
// settings file holds the URL without them, whether or not a store takes
// the password.
void UnreadablePasswordsTest::urlPasswordNeverReachesTheFile_data()
{
    QTest::addColumn<bool>("storeOnBus");
    QTest::newRow("no secret store") << false;
    QTest::newRow("store never answers") << true;
}

void UnreadablePasswordsTest::urlPasswordNeverReachesTheFile()
{
    QFETCH(bool, storeOnBus);
    Spots spots;
    QVERIFY(findSpots(&spots));

    testsupport::SubsonicStub stub;
    stub.setCredentials(QStringLiteral("ali"), QStringLiteral("pw-in-url"));
    stub.setLibrary(2, 2);
    QVERIFY(stub.listen());
    QUrl typed = stub.baseUrl();
    typed.setUserName(QStringLiteral("ali"));
    typed.setPassword(QStringLiteral("pw-in-url"));

    PlayerRun run(QStringLiteral("urlpassword-%1").arg(storeOnBus ? QStringLiteral("hung") : QStringLiteral("none")));
    testsupport::HungSecretStore store{QStringLiteral(HUNGSECRETS)};
    if (storeOnBus)
        QVERIFY(store.start());
    QVERIFY(run.start());
    const QString window = waitForWindow(QStringLiteral("Talven Player"), 30000);
    QVERIFY2(!window.isEmpty(), run.output().constData());
    QVERIFY2(playerbus::waitForName(30000), run.output().constData());

    QVERIFY(clickAt(window, spots.settingsButton));
    const QString dialog = waitForWindow(QStringLiteral("Settings"), 30000);
    QVERIFY2(!dialog.isEmpty(), run.output().constData());
    QVERIFY(clickAt(dialog, spots.subsonicTab));
    QVERIFY(clickAt(dialog, spots.addServer));
    // As a user may: the whole URL copied in, and the fields filled too.
    const auto typeInto = [&](QPoint field, const QString& text) {
        return clickAt(dialog, field)
               && xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), text});
    };
    QVERIFY(typeInto(spots.urlField, typed.toString()));
    QVERIFY(typeInto(spots.userField, QStringLiteral("ali")));
    QVERIFY(typeInto(spots.passwordField, QStringLiteral("pw-in-url")));
    QVERIFY(clickAt(dialog, spots.syncNow));

    // Signed in.
    QTRY_VERIFY_WITH_TIMEOUT(stub.requestCount(QStringLiteral("getAlbum")) >= 2, 30000);
    QCOMPARE(stub.authFailures(), 0);

    QFile file(run.settingsPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    QVERIFY2(!stored.contains("pw-in-url") && !stored.contains("ali:"), stored.constData());
    QCOMPARE(run.setting(QStringLiteral("subsonic/servers/1/url")).toString(), stub.baseUrl().toString());
    QCOMPARE(run.setting(QStringLiteral("subsonic/servers/1/user")).toString(), QStringLiteral("ali"));
    QVERIFY(!run.log().contains(QStringLiteral("pw-in-url")));

    QVERIFY(playerbus::quit());
    QVERIFY2(run.waitForExit(30000), run.output().constData());
}

// Play on the song playback halted at asks for its stream again: the user
// is told again (or it plays, had the password come meanwhile), and the
// engine is not told to play the source of the song before it.
void UnreadablePasswordsTest::playAgainTellsAgain()
{
    const QString id = SubsonicClient::newId();
    {
        QSettings s;
        s.clear();
        s.beginWriteArray(QStringLiteral("subsonic/servers"), 1);
        s.setArrayIndex(0);
        s.setValue(QStringLiteral("id"), id);
        s.setValue(QStringLiteral("url"), QStringLiteral("http://127.0.0.1:9"));
        s.setValue(QStringLiteral("user"), QStringLiteral("carol"));
        s.endArray();
    }
    SubsonicClient::loadPasswords();
    SubsonicClient::server(id);
    QTRY_COMPARE_WITH_TIMEOUT(SubsonicClient::passwordState(id), SubsonicClient::PasswordState::Unreadable, 10000);

    RemoteResolver resolver;
    MediaSources sources(&resolver, nullptr);
    PlayerController player(&sources, nullptr);
    QSignalSpy errors(&player, &PlayerController::trackError);
    QSignalSpy stops(&player, &PlayerController::engineStop);
    QSignalSpy plays(&player, &PlayerController::enginePlay);
    QSignalSpy loads(&player, &PlayerController::engineLoad);
    QList<Track> queue;
    for (int i = 0; i < 3; ++i) {
        Track t;
        t.url = SubsonicClient::trackUri(id, QStringLiteral("so-%1").arg(i));
        t.title = QStringLiteral("Song %1").arg(i);
        queue.append(t);
    }
    player.playQueue(queue, 0);
    QTRY_COMPARE(stops.size(), 1);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.at(0).at(1).toString(), SubsonicClient::passwordUnreadableText());

    player.play();
    QTRY_COMPARE(errors.size(), 2);
    QCOMPARE(errors.at(1).at(0).toString(), QStringLiteral("Song 0"));
    QTRY_COMPARE(stops.size(), 2);
    QCOMPARE(plays.size(), 0);
    QCOMPARE(loads.size(), 0);
    QCOMPARE(player.currentTrack().url, queue.at(0).url);
}

// Runs itself again under a session bus of its own that lists no service
// folders, so no real store can be started on it.
int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("TP_UNREADABLE_BUS"))
        return testsupport::rerunOnBusOfItsOwn(argc, argv, "TP_UNREADABLE_BUS", NOSERVICES_CONF);
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
    QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
    qRegisterMetaType<QList<Track>>("QList<Track>");
    qRegisterMetaType<Track>("Track");
    UnreadablePasswordsTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_unreadablepasswords.moc"
