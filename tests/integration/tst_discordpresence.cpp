/*
 * Drives DiscordPresence against a socket server in the same process and checks, from the peer's
 * side, what is written to the wire and when. Before every test, init() makes a new runtime folder
 * and resets the settings; a test that connects then puts its server on a candidate path in that
 * folder and only afterwards builds a presence. The server runs on the test's own thread, so it
 * accepts and reads only while events are processed, which is why results are awaited with
 * waitForHandshake() or the QTRY_ macros. Captured log lines are the second thing checked, for
 * steps that leave no trace on the socket.
 */
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStandardPaths>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <limits>
#include <memory>

#include <unistd.h>

#include "core/keys.h"
#include "core/settings.h"
#include "integration/discordpresence.h"
#include "tests/integration/fakediscord.h"

namespace {

// Lines are compared whole by contains() and count(), so a changed word in a logged message fails
// the tests. init() empties the list, so a test sees only its own messages.
QStringList logLines;
QtMessageHandler previousHandler = nullptr;

// Records each message and then passes it on to the handler that was installed before, so that
// messages still reach the normal test output. With no earlier handler they are only recorded.
void captureMessages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    logLines << message;
    if (previousHandler)
        previousHandler(type, context, message);
}

} // namespace

using namespace fakediscord;

// Qt Test runs the private slots and feeds each test from the slot of the same name ending in
// _data, once per row. Tests declare the fake server before the presence: locals are destroyed in
// reverse order, so the presence goes away while its server still exists.
class TestDiscordPresence : public QObject
{
    Q_OBJECT

private:
    // Replaced by init() before every test and every data row, which deletes the former folder
    // with any sockets left in it. Paths from socketPath() are therefore good for the current test
    // only.
    std::unique_ptr<QTemporaryDir> runtime;

    // A non-empty sub must end in a slash, as it is joined to the file name without one:
    // socketPath(5, "snap.discord/") gives <runtime>/snap.discord/discord-ipc-5. The subfolder is
    // not created here.
    QString socketPath(int index, const QString& sub = QString()) const
    {
        return runtime->path() + QLatin1Char('/') + sub + QStringLiteral("discord-ipc-%1").arg(index);
    }

    // Waits for the presence to connect to the server and hand-shake.
    static bool waitForHandshake(FakeDiscord& fake)
    {
        // Looks at the newest connection only and accepts any frame as the handshake, so tests
        // check the opcode themselves. After a reconnect, wait for the peer count to grow first;
        // otherwise the frames of the old connection satisfy this at once.
        return QTest::qWaitFor([&] { return !fake.peers.isEmpty() && !fake.last().frames.isEmpty(); }, 5000);
    }

    // Only writes the event. The presence reacts when events are next processed, so callers follow
    // with a QTRY_ check. The server must already have a peer, since last() needs a non-empty
    // list.
    static void makeReady(FakeDiscord& fake)
    {
        fake.last().send(frameBytes(DiscordPresence::ipcOpFrame, readyEvent));
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
        QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
        // Installed once for the whole run, and the returned handler is kept for captureMessages()
        // to call.
        previousHandler = qInstallMessageHandler(captureMessages);
    }

    // Also undoes what an earlier test did to the environment: privateRuntimeDir() sets
    // XDG_RUNTIME_DIR again and removes TMPDIR, TMP and TEMP, which candidateNames() and
    // candidateOrderWhenConnecting() change.
    void init()
    {
        runtime = privateRuntimeDir();
        QVERIFY(runtime->isValid());
        Settings::app().set(keys::discordEnabled, true);
        // The spaces are deliberate input: effectiveAppId() and the handshake test expect the ID
        // without them.
        Settings::app().set(keys::discordAppId, QStringLiteral(" 1234567890 "));
        // Cleared last, so that anything logged during this setup is dropped as well.
        logLines.clear();
    }

    // Each row gives the four variables in a fixed order, with an empty string standing for an
    // unset one, and the base folders expected from them in search order.
    void candidateNames_data()
    {
        QTest::addColumn<QStringList>("env"); // XDG_RUNTIME_DIR, TMPDIR, TMP, TEMP
        QTest::addColumn<QStringList>("bases");

        QTest::newRow("runtime dir alone, then /tmp")
            << QStringList{"/run/user/1000", "", "", ""} << QStringList{"/run/user/1000", "/tmp"};
        QTest::newRow("TMPDIR equal to /tmp is not listed twice")
            << QStringList{"/run/user/1000", "/tmp", "", ""} << QStringList{"/run/user/1000", "/tmp"};
        // Repeats are found by comparing text, so "/tmp/" and "/tmp" count as two bases. The names
        // under the first then hold a double slash, as in /tmp//discord-ipc-0.
        QTest::newRow("TMPDIR /tmp/ with a slash lists both")
            << QStringList{"/run/user/1000", "/tmp/", "", ""} << QStringList{"/run/user/1000", "/tmp/", "/tmp"};
        // TEMP repeats the value of TMPDIR; the first occurrence keeps its place and the later one
        // is dropped.
        QTest::newRow("all four, a repeat dropped, in order")
            << QStringList{"/r", "/a", "/b", "/a"} << QStringList{"/r", "/a", "/b", "/tmp"};
        QTest::newRow("nothing set: /tmp only") << QStringList{"", "", "", ""} << QStringList{"/tmp"};
        // The largest case: 5 bases with 3 subfolders and 10 indices each make 150 names, exactly
        // the bound checked in candidateNames().
        QTest::newRow("five different bases")
            << QStringList{"/r", "/a", "/b", "/c"} << QStringList{"/r", "/a", "/b", "/c", "/tmp"};
    }

    void candidateNames()
    {
        QFETCH(QStringList, env);
        QFETCH(QStringList, bases);
        const char* vars[] = {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"};
        for (int i = 0; i < 4; ++i) {
            if (env[i].isEmpty())
                qunsetenv(vars[i]);
            else
                qputenv(vars[i], env[i].toUtf8());
        }

        // The nesting is the search order: all ten indices of one folder come before the next
        // subfolder, and all three subfolders before the next base. The position is base * 30 +
        // subfolder * 10 + index, so the first snap.discord name is at 10 and the first name of
        // the second base at 30.
        QStringList expected;
        for (const QString& base : bases)
            for (const QString& sub : {QString(), QStringLiteral("snap.discord/"),
                                       QStringLiteral("app/com.discordapp.Discord/")})
                for (int i = 0; i < 10; ++i)
                    expected << base + QLatin1Char('/') + sub + QStringLiteral("discord-ipc-") + QString::number(i);
        const QStringList names = candidateSocketNames();
        QCOMPARE(names, expected);
        QVERIFY(names.size() <= 150);
        if (bases.first() == QLatin1String("/run/user/1000")) {
            QCOMPARE(names.first(), QStringLiteral("/run/user/1000/discord-ipc-0"));
            QCOMPARE(names.at(10), QStringLiteral("/run/user/1000/snap.discord/discord-ipc-0"));
            QCOMPARE(names.at(20), QStringLiteral("/run/user/1000/app/com.discordapp.Discord/discord-ipc-0"));
        }
    }

    // The rows fix three rules: outer white space goes first, fewer than two remaining characters
    // give an empty string, and the result has at most 128 UTF-16 units without half a surrogate
    // pair at its end.
    void clamp_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // The length is judged after trimming: five characters come in, one is left, and the
        // result is empty.
        QTest::newRow("one visible character is dropped") << QStringLiteral("  x  ") << QString();
        QTest::newRow("two characters kept") << QStringLiteral("ab") << QStringLiteral("ab");
        QTest::newRow("trimmed") << QStringLiteral("\t Song \n") << QStringLiteral("Song");
        QTest::newRow("128 kept whole") << QString(128, QLatin1Char('a')) << QString(128, QLatin1Char('a'));
        QTest::newRow("200 cut to 128") << QString(200, QLatin1Char('b')) << QString(128, QLatin1Char('b'));
        // Each é is one UTF-16 unit but two bytes in UTF-8. Keeping 128 of them, 256 bytes, shows
        // that the limit does not count bytes.
        QTest::newRow("cut in UTF-16 units")
            << QString::fromUtf8("é").repeated(130) << QString::fromUtf8("é").repeated(128);
        // The emoji takes units 128 and 129. A plain cut at 128 would leave a lone high surrogate,
        // so the result stops at 127.
        QTest::newRow("a pair across the cut is left out whole")
            << QString(127, QLatin1Char('a')) + QStringLiteral("\U0001F600zz") << QString(127, QLatin1Char('a'));
        // Here the emoji takes units 127 and 128 and just fits; only the "zz" is cut.
        QTest::newRow("a pair before the cut is kept")
            << QString(126, QLatin1Char('a')) + QStringLiteral("\U0001F600zz")
            << QString(126, QLatin1Char('a')) + QStringLiteral("\U0001F600");
    }

    void clamp()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(clampField(text), expected);
    }

    // A stored ID wins once trimmed, and one made only of spaces counts as unset and gives way to
    // the built-in default. That expectation is computed from the constant, so the test does not
    // depend on its value.
    void effectiveAppId()
    {
        QCOMPARE(DiscordPresence::effectiveAppId(), QStringLiteral("1234567890"));
        Settings::app().set(keys::discordAppId, QStringLiteral("   "));
        QCOMPARE(DiscordPresence::effectiveAppId(), QString(discordDefaultAppId).trimmed());
    }

    void noAppIdNeverConnects()
    {
        Settings::app().set(keys::discordAppId, QString());
        FakeDiscord fake(socketPath(0));
        QVERIFY(fake.ok);
        DiscordPresence presence(nullptr);
        QVERIFY(logLines.contains(QStringLiteral("Discord RPC: no application ID set; presence disabled.")));
        // Switching off and on again must not open a connection either while there is no ID.
        presence.setEnabled(false);
        presence.setEnabled(true);
        // A second presence with an ID shows that the server is reachable and
        // that the first one never queued a connection ahead of it.
        Settings::app().set(keys::discordAppId, QStringLiteral("42"));
        DiscordPresence other(nullptr);
        QVERIFY(waitForHandshake(fake));
        // Gives a late second connection the chance to be accepted before the peers are counted.
        // One peer with client_id 42 means that only the second presence connected.
        QCoreApplication::processEvents();
        QCOMPARE(fake.peers.size(), 1);
        QCOMPARE(fake.last().frames.first().object().value(QStringLiteral("client_id")).toString(), QStringLiteral("42"));
    }

    void handshakeAndReady()
    {
        FakeDiscord fake(socketPath(0));
        QVERIFY(fake.ok);
        DiscordPresence presence(nullptr);
        QVERIFY(waitForHandshake(fake));
        QVERIFY(logLines.contains(QStringLiteral("[discord] IPC connected; handshaking")));

        const Frame hello = fake.last().frames.first();
        QCOMPARE(hello.opcode, DiscordPresence::ipcOpHandshake);
        // A byte comparison works because QJsonObject writes its keys in sorted order and the
        // compact form has no spaces. It also pins the ID as a JSON string and the version as a
        // number.
        QCOMPARE(hello.payload, QByteArray(R"({"client_id":"1234567890","v":1})"));

        // No activity before READY.
        QCOMPARE(fake.last().frames.size(), 1);
        makeReady(fake);
        QTRY_COMPARE(activities(fake.last()).size(), 1);
        QVERIFY(logLines.contains(QStringLiteral("[discord] ready; pushing presence")));
        const QJsonObject set = activities(fake.last()).first();
        // The nonce travels as a string, not as a number.
        QCOMPARE(set.value(QStringLiteral("nonce")).toString(), QStringLiteral("1"));
        const QJsonObject args = set.value(QStringLiteral("args")).toObject();
        QCOMPARE(args.value(QStringLiteral("pid")).toInteger(), QCoreApplication::applicationPid());
        QVERIFY(args.contains(QStringLiteral("activity")));
        // The activity must be an explicit JSON null. A missing key would read as undefined, for
        // which isNull() is false.
        QVERIFY(args.value(QStringLiteral("activity")).isNull());

        // A second READY on the same connection pushes again with the next nonce.
        makeReady(fake);
        QTRY_COMPARE(activities(fake.last()).size(), 2);
        QCOMPARE(activities(fake.last()).at(1).value(QStringLiteral("nonce")).toString(), QStringLiteral("2"));
    }

    void pingPong_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QByteArray>("answer");
        // The spaces of the ping are missing from the answer, so the payload is parsed and written
        // again rather than copied.
        QTest::newRow("object echoed") << QByteArray(R"({"nonce": "n1", "x": [1, 2]})")
                                       << QByteArray(R"({"nonce":"n1","x":[1,2]})");
        QTest::newRow("not an object: empty object") << QByteArray("[1,2") << QByteArray("{}");
        QTest::newRow("empty payload") << QByteArray() << QByteArray("{}");
        // The limit itself is still accepted; badLengthDropsConnection covers one byte more. A
        // payload of spaces holds no JSON object, hence the empty object in the answer.
        QTest::newRow("a frame of exactly 1 MiB is taken")
            << QByteArray(DiscordPresence::maxFrameLength, ' ') << QByteArray("{}");
    }

    void pingPong()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QByteArray, answer);
        FakeDiscord fake(socketPath(0));
        DiscordPresence presence(nullptr);
        QVERIFY(waitForHandshake(fake));
        // No READY has been sent here, so this also shows that pings are answered before the
        // connection is ready. The two frames awaited next are the handshake and the pong.
        fake.last().send(frameBytes(DiscordPresence::ipcOpPing, payload));
        QTRY_COMPARE(fake.last().frames.size(), 2);
        QCOMPARE(fake.last().frames.at(1).opcode, DiscordPresence::ipcOpPong);
        QCOMPARE(fake.last().frames.at(1).payload, answer);
        QVERIFY(!fake.last().closed);
    }

    void framesSplitAndJoined()
    {
        FakeDiscord fake(socketPath(0));
        DiscordPresence presence(nullptr);
        QVERIFY(waitForHandshake(fake));
        Peer& peer = fake.last();

        // A ping, then the READY frame cut inside its header: only the pong comes back.
        const QByteArray ready = frameBytes(DiscordPresence::ipcOpFrame, readyEvent);
        // Five bytes are the opcode and one byte of the length, too little to know how long the
        // frame is.
        peer.send(frameBytes(DiscordPresence::ipcOpPing, R"({"a":1})") + ready.left(5));
        QTRY_COMPARE(peer.frames.size(), 2);
        QCOMPARE(peer.frames.at(1).opcode, DiscordPresence::ipcOpPong);
        // The rest of the header and part of the payload, then the rest.
        peer.send(ready.mid(5, 10));
        // Now 15 bytes of the READY frame have been sent: the full header of 8 and 7 bytes of
        // payload. The presence must hold on to them and do nothing until the rest comes.
        QCoreApplication::processEvents();
        QCOMPARE(peer.frames.size(), 2);
        peer.send(ready.mid(15));
        QTRY_COMPARE(activities(peer).size(), 1);

        // Three frames in one write are all handled, in order; an unknown opcode is dropped.
        peer.send(frameBytes(DiscordPresence::ipcOpPing, R"({"n":1})") + frameBytes(77, R"({"x":1})")
                  + frameBytes(DiscordPresence::ipcOpFrame, readyEvent)
                  + frameBytes(DiscordPresence::ipcOpPing, R"({"n":2})"));
        // Six frames in all: handshake, pong and activity from before, then pong, activity and
        // pong. The frame with opcode 77 adds none, and the nonce of the new activity is 2, as
        // this is the second push.
        QTRY_COMPARE(peer.frames.size(), 6);
        QCOMPARE(peer.frames.at(3).opcode, DiscordPresence::ipcOpPong);
        QCOMPARE(peer.frames.at(3).payload, QByteArray(R"({"n":1})"));
        QCOMPARE(peer.frames.at(4).opcode, DiscordPresence::ipcOpFrame);
        QCOMPARE(peer.frames.at(4).object().value(QStringLiteral("nonce")).toString(), QStringLiteral("2"));
        QCOMPARE(peer.frames.at(5).payload, QByteArray(R"({"n":2})"));
        QVERIFY(!peer.closed);
    }

    void otherFramesIgnored()
    {
        FakeDiscord fake(socketPath(0));
        DiscordPresence presence(nullptr);
        QVERIFY(waitForHandshake(fake));
        Peer& peer = fake.last();
        // Answers, errors and events other than READY do nothing; the ping after
        // them shows they were read.
        peer.send(frameBytes(DiscordPresence::ipcOpFrame, R"({"evt":"ready"})")
                  + frameBytes(DiscordPresence::ipcOpFrame, R"({"cmd":"SET_ACTIVITY","evt":null})")
                  + frameBytes(DiscordPresence::ipcOpFrame, R"({"evt":"ERROR","data":{"code":4000}})")
                  + frameBytes(DiscordPresence::ipcOpFrame, "READY")
                  + frameBytes(DiscordPresence::ipcOpPing, "{}"));
        // The presence answers in order on one connection, so once the pong is here, an activity
        // caused by an earlier frame would be here too. The lower-case "ready" shows that the
        // event name is matched exactly.
        QTRY_COMPARE(peer.frames.size(), 2);
        QCOMPARE(peer.frames.at(1).opcode, DiscordPresence::ipcOpPong);
        QVERIFY(activities(peer).isEmpty());
    }

    void badLengthDropsConnection_data()
    {
        QTest::addColumn<qint32>("length");
        // frameBytes() takes -2 to mean "use the real payload size", so -1 is the negative value
        // nearest to zero that these rows can send.
        QTest::newRow("negative") << qint32(-1);
        QTest::newRow("most negative") << std::numeric_limits<qint32>::min();
        QTest::newRow("1 MiB and one byte") << qint32(DiscordPresence::maxFrameLength + 1);
        QTest::newRow("huge") << std::numeric_limits<qint32>::max();
    }

    void badLengthDropsConnection()
    {
        QFETCH(qint32, length);
        FakeDiscord fake(socketPath(0));
        DiscordPresence presence(nullptr);
        QVERIFY(waitForHandshake(fake));
        makeReady(fake);
        QTRY_COMPARE(activities(fake.last()).size(), 1);
        // The header claims the bad length while the real payload and 64 more bytes follow, so
        // there is plenty to read after it. None of it may be answered: the frames stay at two,
        // the handshake and the activity.
        fake.last().send(frameBytes(DiscordPresence::ipcOpPing, "{}", length) + QByteArray(64, 'x'));
        QTRY_VERIFY(fake.last().closed);
        QCOMPARE(fake.last().frames.size(), 2);
        QVERIFY(logLines.contains(QStringLiteral("[discord] disconnected; will retry")));
    }

    void closeFrameThenReconnect()
    {
        FakeDiscord fake(socketPath(0));
        DiscordPresence presence(nullptr);
        QVERIFY(waitForHandshake(fake));
        makeReady(fake);
        QTRY_COMPARE(activities(fake.last()).size(), 1);

        // Frames after the close frame in the same read are not acted on.
        fake.last().send(frameBytes(DiscordPresence::ipcOpClose, R"({"code":1000,"message":"bye"})")
                         + frameBytes(DiscordPresence::ipcOpPing, "{}"));
        QTRY_VERIFY(fake.last().closed);
        QCOMPARE(fake.last().frames.size(), 2);
        QCOMPARE(logLines.count(QStringLiteral("[discord] disconnected; will retry")), 1);

        // The retry comes 15 s later, with a fresh handshake.
        QElapsedTimer clock;
        clock.start();
        QTRY_COMPARE_WITH_TIMEOUT(fake.peers.size(), 2, 25000);
        // The bounds of 12 and 25 s leave room around the 15 s delay, since Qt's timers may fire a
        // little early and the clock starts only after the close was seen.
        QVERIFY2(clock.elapsed() > 12000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(waitForHandshake(fake));
        QCOMPARE(fake.last().frames.first().opcode, DiscordPresence::ipcOpHandshake);
        makeReady(fake);
        // activities() sees the new connection only, so one push is expected there, although its
        // nonce carries on from the old one.
        QTRY_COMPARE(activities(fake.last()).size(), 1);
        // The nonce counter is never reset.
        QCOMPARE(activities(fake.last()).first().value(QStringLiteral("nonce")).toString(), QStringLiteral("2"));
    }

    void serverGoneBeforeReadyIsQuiet()
    {
        auto fake = std::make_unique<FakeDiscord>(socketPath(0));
        DiscordPresence presence(nullptr);
        QVERIFY(waitForHandshake(*fake));
        fake->last().socket->disconnectFromServer();
        QTRY_VERIFY(fake->last().closed);
        // Lets the presence handle its own end of the closed connection before the log is checked.
        // The message is expected only for connections that had reached READY, as in
        // closeFrameThenReconnect().
        QTest::qWait(0);
        QVERIFY(!logLines.contains(QStringLiteral("[discord] disconnected; will retry")));
    }

    void disabledAtStart()
    {
        Settings::app().set(keys::discordEnabled, false);
        FakeDiscord fake(socketPath(0));
        DiscordPresence presence(nullptr);
        QVERIFY(!logLines.contains(QStringLiteral("[discord] IPC connected; handshaking")));
        presence.setEnabled(false); // unchanged: nothing
        QVERIFY(!logLines.contains(QStringLiteral("[discord] disabled; clearing status")));

        presence.setEnabled(true);
        QVERIFY(logLines.contains(QStringLiteral("[discord] enabled")));
        QVERIFY(waitForHandshake(fake));
        // Lets any extra connection left from the disabled time be accepted, so that the count
        // below would show it.
        QCoreApplication::processEvents();
        // Only the connection made after enabling exists.
        QCOMPARE(fake.peers.size(), 1);
    }

    void disableWhileConnected()
    {
        FakeDiscord fake(socketPath(0));
        DiscordPresence presence(nullptr);
        QVERIFY(waitForHandshake(fake));
        makeReady(fake);
        QTRY_COMPARE(activities(fake.last()).size(), 1);

        presence.setEnabled(false);
        QVERIFY(logLines.contains(QStringLiteral("[discord] disabled; clearing status")));
        // After the close no more frames can arrive, so the counts that follow are final:
        // handshake, first activity and the null activity that clears the status.
        QTRY_VERIFY(fake.last().closed);
        const QList<QJsonObject> sets = activities(fake.last());
        QCOMPARE(sets.size(), 2);
        QVERIFY(sets.at(1).value(QStringLiteral("args")).toObject().value(QStringLiteral("activity")).isNull());
        QCOMPARE(fake.last().frames.size(), 3);

        // Disabled: no retry. Enabling connects at once.
        presence.setEnabled(true);
        // QTRY_COMPARE gives up after 5 s by default, well before the 15 s retry, so a second peer
        // here comes from enabling and not from a retry timer.
        QTRY_COMPARE(fake.peers.size(), 2);
    }

    void destructionClearsPresence()
    {
        FakeDiscord fake(socketPath(0));
        {
            // The inner scope destroys the presence while the server lives on. The clearing
            // activity has to be on its way by the time the destructor returns, as nothing is left
            // to write it later.
            DiscordPresence presence(nullptr);
            QVERIFY(waitForHandshake(fake));
            makeReady(fake);
            QTRY_COMPARE(activities(fake.last()).size(), 1);
        }
        QTRY_VERIFY(fake.last().closed);
        const QList<QJsonObject> sets = activities(fake.last());
        QCOMPARE(sets.size(), 2);
        QVERIFY(sets.at(1).value(QStringLiteral("args")).toObject().value(QStringLiteral("activity")).isNull());
    }

    void candidateOrderWhenConnecting()
    {
        QTemporaryDir tmpdir(QStringLiteral("/tmp/tp-discord-tmp-XXXXXX"));
        qputenv("TMPDIR", tmpdir.path().toUtf8());
        // The server cannot listen in a folder that does not exist, and init() makes only the
        // runtime folder itself.
        QDir(runtime->path()).mkpath(QStringLiteral("snap.discord"));

        // A plain file and a stale socket that nobody listens on are passed over.
        QFile plain(socketPath(0));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        // The Python process binds and exits without listening, which leaves a socket file that
        // refuses connections. A QLocalServer would remove its file on closing.
        QCOMPARE(QProcess::execute(QStringLiteral("python3"),
                                   {QStringLiteral("-c"),
                                    QStringLiteral("import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])"),
                                    socketPath(1)}),
                 0);
        QVERIFY(QFileInfo::exists(socketPath(1)));

        FakeDiscord later(tmpdir.path() + QStringLiteral("/discord-ipc-0"));
        FakeDiscord snap(socketPath(5, QStringLiteral("snap.discord/")));
        // In the search order this server is at position 7, snap at 10 + 5 = 15 and later at 30,
        // the start of the TMPDIR names. The higher index still wins, because the folder counts
        // before the index.
        FakeDiscord second(socketPath(7));
        QVERIFY(later.ok && snap.ok && second.ok);

        DiscordPresence presence(nullptr);
        QVERIFY(waitForHandshake(second));
        QCoreApplication::processEvents();
        QVERIFY(snap.peers.isEmpty());
        QVERIFY(later.peers.isEmpty());
    }

    // A socket of our own user that takes the handshake and never sends
    // READY: dropped after the time limit, then the next candidate is
    // tried; with no other candidate, the same walk runs again later.
    void silentPeerGivesWayToTheNext_data()
    {
        QTest::addColumn<bool>("withClient");
        QTest::newRow("a client further down the list") << true;
        QTest::newRow("no other candidate") << false;
    }
    void silentPeerGivesWayToTheNext()
    {
        QFETCH(bool, withClient);
        FakeDiscord silent(socketPath(0));
        std::unique_ptr<FakeDiscord> client;
        if (withClient)
            client = std::make_unique<FakeDiscord>(socketPath(2));
        QVERIFY(silent.ok);

        // Started before the presence exists, so the time measured covers the whole handshake
        // limit. The 500 ms allowed below the limit absorb an early timer.
        QElapsedTimer clock;
        clock.start();
        DiscordPresence presence(nullptr);
        QVERIFY(waitForHandshake(silent));
        QCOMPARE(silent.last().frames.first().opcode, DiscordPresence::ipcOpHandshake);

        QTRY_VERIFY_WITH_TIMEOUT(silent.last().closed, DiscordPresence::handshakeTimeoutMs + 5000);
        const qint64 dropped = clock.elapsed();
        QVERIFY2(dropped >= DiscordPresence::handshakeTimeoutMs - 500, qPrintable(QString::number(dropped)));
        QVERIFY(logLines.contains(QStringLiteral("[discord] %1 sent no READY within %2 ms; trying the next socket")
                                      .arg(socketPath(0))
                                      .arg(DiscordPresence::handshakeTimeoutMs)));

        if (withClient) {
            QVERIFY(waitForHandshake(*client));
            makeReady(*client);
            QTRY_COMPARE(activities(client->last()).size(), 1);
            // Still one connection to the silent socket: the walk went on from where it stood and
            // did not start over.
            QCOMPARE(silent.peers.size(), 1);
        } else {
            // The retry starts at the top of the list again.
            QTRY_COMPARE_WITH_TIMEOUT(silent.peers.size(), 2, 25000);
            // Measured from the drop, not from the start of the test, so the handshake limit is
            // not counted as part of the retry delay.
            QVERIFY2(clock.elapsed() - dropped > 12000, qPrintable(QString::number(clock.elapsed() - dropped)));
        }
    }

    void peerOfAnotherUserRefused()
    {
        // Starting a process under another user ID takes root rights, so the test is skipped
        // without them.
        if (::getuid() != 0)
            QSKIP("needs root to run the planted server as another user");
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (setpriv.isEmpty() || python.isEmpty())
            QSKIP("setpriv or python3 missing");

        // Any user may create sockets in a shared temporary folder.
        QFile::setPermissions(runtime->path(), QFileDevice::Permissions(0x7777));
        const QString planted = socketPath(0);
        const QString report = runtime->path() + QStringLiteral("/planted.txt");
        // The socket is opened to everyone with chmod, so file permissions cannot be what stops
        // the connection. "listening" is printed only after listen(), which tells the test when it
        // may connect. The script then counts the bytes received until the peer closes or 5 s pass
        // in silence, and renames the finished report into place so that it never appears half
        // written.
        const QString script = QStringLiteral(R"PY(
import os, socket, sys
path, report = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(path)
os.chmod(path, 0o777)
s.listen(4)
print("listening", flush=True)
s.settimeout(20)
c, _ = s.accept()
c.settimeout(5)
got = b""
try:
    while True:
        b = c.recv(4096)
        if not b:
            break
        got += b
except socket.timeout:
    pass
with open(report + ".part", "w") as f:
    f.write("uid=%d bytes=%d" % (os.getuid(), len(got)))
os.rename(report + ".part", report)
)PY");
        QProcess server;
        // Sends Python's error output to the test's own, so a failing script shows its traceback.
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server.start(setpriv, {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                               QStringLiteral("--clear-groups"), python, QStringLiteral("-c"), script, planted,
                               report});
        QVERIFY(server.waitForStarted(5000));
        QVERIFY(server.waitForReadyRead(10000));
        QCOMPARE(server.readLine().trimmed(), QByteArray("listening"));

        // Index 3 comes after the planted index 0, so the handshake here shows that the search
        // goes on past the refused peer.
        FakeDiscord own(socketPath(3));
        QVERIFY(own.ok);
        DiscordPresence presence(nullptr);
        QVERIFY(waitForHandshake(own));
        QVERIFY(logLines.contains(QStringLiteral("[discord] ignoring %1: its peer runs as another user").arg(planted)));

        // The planted server saw the connection closed without a single byte.
        QTRY_COMPARE_WITH_TIMEOUT(server.state(), QProcess::NotRunning, 15000);
        // A script that nobody connected to would end with an uncaught timeout from accept() and a
        // non-zero code, so 0 means that the connection was made.
        QCOMPARE(server.exitCode(), 0);
        QFile f(report);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("uid=65534 bytes=0"));
    }
};

// Runs the tests under a QCoreApplication, which supplies the event loop for sockets and timers
// without needing a display. The class is declared in a .cpp file, so its generated moc code has
// to be included below.
QTEST_GUILESS_MAIN(TestDiscordPresence)
#include "tst_discordpresence.moc"
