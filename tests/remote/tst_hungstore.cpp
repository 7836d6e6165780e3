// A secret store that takes calls and never answers (a stand-in on a
// private session bus): the window may wait for it once, never on each
// password lookup, and a save by the user asks it again. The bus is the
// test's own, with nothing to activate, so no real store can take the name.
#include "remote/secretstore.h"
#include "remote/subsonicclient.h"
#include "sources/mediasources.h"
#include "sources/remoteresolver.h"
#include "tests/support/hungsecretstore.h"
#include "tests/support/stallmeter.h"
#include "tests/support/testsupport.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

constexpr int storeWaitMs = 700;
const QString stuckError = QStringLiteral("the secret store has not answered an earlier request yet");

// Whether the store is through with the calls left unanswered before: a
// read is no longer refused at once for them.
bool storeFree()
{
    return SecretStore::read(QStringLiteral("probe"), 2000).error != stuckError;
}

// One read as the program makes it, waiting or in the background: its result.
SecretStore::Result readOnce(bool background, int timeoutMs)
{
    if (!background)
        return SecretStore::read(QStringLiteral("probe"), timeoutMs);
    std::optional<SecretStore::Result> got;
    QObject context;
    SecretStore::readAsync(QStringLiteral("probe"), &context, [&got](const SecretStore::Result& r) { got = r; },
                           timeoutMs);
    QElapsedTimer t;
    t.start();
    while (!got && t.elapsed() < timeoutMs + 10000)
        QTest::qWait(10);
    return got.value_or(SecretStore::Result{});
}

} // namespace

class TestHungStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void lookupsWaitOnce();
    void lateAnswerEndsTheWaitForIt_data();
    void lateAnswerEndsTheWaitForIt();
    // Last: it switches the process to the window's background lookups.
    void backgroundLookupsNeverWait();

private:
    bool startStore();
    void stopStore();
    // Times the lookups a window makes (server record, stream URL) for a while.
    qint64 longestLookupMs(const QString& id, int forMs);

    testsupport::HungSecretStore store{QStringLiteral(HUNGSECRETS)};
};

void TestHungStore::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
    QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
    QVERIFY(QDBusConnection::sessionBus().isConnected());
    SecretStore::setTimeout(storeWaitMs);
}

void TestHungStore::cleanupTestCase()
{
    stopStore();
}

void TestHungStore::cleanup()
{
    stopStore();
}

bool TestHungStore::startStore()
{
    return store.start();
}

void TestHungStore::stopStore()
{
    store.stop();
}

qint64 TestHungStore::longestLookupMs(const QString& id, int forMs)
{
    const QUrl song = SubsonicClient::trackUri(id, QStringLiteral("so-1"));
    qint64 longest = 0;
    QElapsedTimer run;
    run.start();
    while (run.elapsed() < forMs) {
        QElapsedTimer t;
        t.start();
        const SubsonicServer s = SubsonicClient::server(id);
        const QString stream = SubsonicClient::streamUrl(song);
        longest = std::max(longest, t.elapsed());
        if (s.user != QLatin1String("alice") || !s.password.isEmpty() || !stream.isEmpty())
            return -1;
        QTest::qWait(20);
    }
    return longest;
}

void TestHungStore::lookupsWaitOnce()
{
    const QString id = SubsonicClient::newId();
    testsupport::writeSubsonicServer(id, QStringLiteral("Home"), QStringLiteral("http://127.0.0.1:9"),
                                     QStringLiteral("alice"));
    QVERIFY(startStore());

    // The first lookup waits for the store, and gives up after the bound.
    QElapsedTimer t;
    t.start();
    QVERIFY(SubsonicClient::server(id).password.isEmpty());
    const qint64 first = t.elapsed();
    QVERIFY2(first >= storeWaitMs - 50 && first < storeWaitMs + 2000, qPrintable(QString::number(first)));

    // The store goes away, which ends the call it never answered, and comes
    // back as deaf as before. Lookups do not ask it again.
    stopStore();
    QTRY_VERIFY_WITH_TIMEOUT(!testsupport::secretStoreOnBus(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(storeFree(), 10000);
    QVERIFY(startStore());
    const qint64 later = longestLookupMs(id, 3000);
    std::fprintf(stderr, "hung store: first lookup %lld ms, longest later lookup %lld ms\n",
                 static_cast<long long>(first), static_cast<long long>(later));
    // Far below the store's bound: no lookup asked the store.
    QVERIFY2(later >= 0 && later < 300, qPrintable(QString::number(later)));

    // A save by the user asks the store again (and may wait once for it).
    SubsonicServer s = SubsonicClient::server(id);
    s.password = QStringLiteral("sesame");
    t.restart();
    SubsonicClient::saveServers({s});
    const qint64 save = t.elapsed();
    QVERIFY2(save >= storeWaitMs - 50, qPrintable(QString::number(save)));
    std::fprintf(stderr, "hung store: save %lld ms\n", static_cast<long long>(save));
    // The password typed in is kept for the run; nothing went into the file.
    QCOMPARE(SubsonicClient::server(id).password, QStringLiteral("sesame"));
    QVERIFY(!QSettings().contains(QStringLiteral("subsonic/servers/1/password")));
}

// A call given up on that answers late is no longer outstanding, and no
// more than that: the next call the store leaves unanswered makes the ones
// after it fail at once again, instead of each waiting out its own limit.
void TestHungStore::lateAnswerEndsTheWaitForIt_data()
{
    QTest::addColumn<bool>("background");
    QTest::newRow("waiting call") << false;
    QTest::newRow("background call") << true;
}

void TestHungStore::lateAnswerEndsTheWaitForIt()
{
    QFETCH(bool, background);
    QTRY_VERIFY_WITH_TIMEOUT(storeFree(), 10000);

    // Several calls at once, so that each of their late answers counts:
    // one miscounted answer would hide among the others' races.
    constexpr int calls = 5;
    QVERIFY(startStore());
    QList<SecretStore::Result> given;
    if (background) {
        QObject context;
        for (int i = 0; i < calls; ++i)
            SecretStore::readAsync(QStringLiteral("probe"), &context,
                                   [&given](const SecretStore::Result& r) { given.append(r); }, storeWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(given.size(), calls, storeWaitMs + 10000);
    } else {
        std::vector<std::thread> threads;
        std::vector<SecretStore::Result> results(calls);
        for (int i = 0; i < calls; ++i)
            threads.emplace_back([&results, i] { results[i] = SecretStore::read(QStringLiteral("probe"), storeWaitMs); });
        for (std::thread& t : threads)
            t.join();
        given = QList<SecretStore::Result>(results.begin(), results.end());
    }
    for (const SecretStore::Result& r : std::as_const(given))
        QVERIFY2(r.timedOut && r.error != stuckError, qPrintable(r.error));
    // The store goes, which answers the calls it held: late.
    stopStore();
    QTRY_VERIFY_WITH_TIMEOUT(!testsupport::secretStoreOnBus(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(storeFree(), 10000);

    // Back, as deaf as before: one call waits its limit, and those after it
    // fail at once (one may still pass before the first is marked given up).
    QVERIFY(startStore());
    const SecretStore::Result first = readOnce(background, storeWaitMs);
    QVERIFY2(first.timedOut && first.error != stuckError, qPrintable(first.error));
    int waited = 0;
    SecretStore::Result next;
    for (int i = 0; i < calls + 1; ++i) {
        next = readOnce(background, 200);
        if (next.error == stuckError)
            break;
        ++waited;
    }
    QCOMPARE(next.error, stuckError);
    QVERIFY2(waited <= 1, qPrintable(QString::number(waited)));
}

// As the window uses the store: the passwords are read in the background,
// so no lookup waits, and a track of a server whose password could not be
// read is skipped with that reason rather than as an unknown server.
void TestHungStore::backgroundLookupsNeverWait()
{
    const QString id = SubsonicClient::newId();
    testsupport::writeSubsonicServer(id, QStringLiteral("Attic"), QStringLiteral("http://127.0.0.1:9"),
                                     QStringLiteral("carol"));
    // Calls left unanswered by the store of the test before have ended.
    QTRY_VERIFY_WITH_TIMEOUT(storeFree(), 10000);
    QVERIFY(startStore());

    testsupport::StallMeter meter;
    QElapsedTimer clock;
    clock.start();
    SubsonicClient::loadPasswords();
    QCOMPARE(SubsonicClient::passwordState(id), SubsonicClient::PasswordState::Loading);
    QCOMPARE(SubsonicClient::server(id).user, QStringLiteral("carol"));
    QVERIFY(SubsonicClient::server(id).password.isEmpty());

    auto* resolver = new RemoteResolver(this);
    MediaSources sources(resolver, nullptr);
    QSignalSpy resolved(&sources, &MediaSource::streamResolved);
    QSignalSpy failed(&sources, &MediaSource::streamFailed);
    QSignalSpy blocked(&sources, &MediaSource::streamBlocked);
    Track track;
    track.url = SubsonicClient::trackUri(id, QStringLiteral("so-1"));
    sources.resolveStream(track);
    const qint64 calls = clock.elapsed();
    QVERIFY2(calls < 200, qPrintable(QString::number(calls)));
    // Waiting for the password, not failed as unconfigured.
    QVERIFY(failed.isEmpty() && resolved.isEmpty());

    // Told as a halt: the next songs of that server would fail the same way.
    QTRY_COMPARE_WITH_TIMEOUT(blocked.size(), 1, storeWaitMs + 5000);
    QCOMPARE(blocked.at(0).at(1).toString(), SubsonicClient::passwordUnreadableText());
    QVERIFY(resolved.isEmpty() && failed.isEmpty());
    QCOMPARE(SubsonicClient::passwordState(id), SubsonicClient::PasswordState::Unreadable);

    // Later lookups do not wait either.
    for (int i = 0; i < 20; ++i) {
        QVERIFY(SubsonicClient::streamUrl(track.url).isEmpty());
        QTest::qWait(20);
    }
    const qint64 longest = meter.longestMs();
    std::fprintf(stderr, "hung store, background lookups: calls %lld ms, longest event-loop stall %lld ms\n",
                 static_cast<long long>(calls), static_cast<long long>(longest));
    QVERIFY2(longest < 300, qPrintable(QString::number(longest)));
}

// Runs itself again under a session bus of its own whose configuration lists
// no service folders: nothing can be activated, so no real secret store can
// take the name from the stand-in.
int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("TP_HUNGSTORE_BUS")) {
        const QByteArray dir = qEnvironmentVariableIsSet("TMPDIR") ? qgetenv("TMPDIR") : QByteArray("/tmp");
        const QByteArray conf = dir + "/hungstore-bus.conf";
        QFile f(QString::fromLocal8Bit(conf));
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 2;
        f.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>session</type><listen>unix:tmpdir=" + dir
                + "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                  "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                  "<allow own=\"*\"/></policy></busconfig>\n");
        f.close();
        return testsupport::rerunOnBusOfItsOwn(argc, argv, "TP_HUNGSTORE_BUS", conf);
    }
    QCoreApplication app(argc, argv);
    TestHungStore test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_hungstore.moc"
