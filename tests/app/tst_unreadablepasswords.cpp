// The real talven-player binary with a Subsonic server whose password the
// secret store will not give: no store on the bus at all, or one that takes
// every call and never answers. The bus is the test's own, with nothing to
// activate. A queue of that server's songs, played at start-up, stops at
// the first song with the reason, instead of running through the queue.
// The window, in process, says once at start-up that the password could not
// be read.
#include <QApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QSettings>
#include <QtTest>

#include <memory>

#include "app/mainwindow.h"
#include "remote/subsonicclient.h"
#include "tests/app/playerrun.h"
#include "tests/support/hungsecretstore.h"

namespace {

constexpr int songs = 30;

QUrl songUrl(int n)
{
    return QUrl(QStringLiteral("subsonic://attic/so-%1").arg(n, 2, 10, QLatin1Char('0')));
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
