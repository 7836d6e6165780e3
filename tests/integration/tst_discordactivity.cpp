/*
 * Plays generated local files through a real PlayerController and checks the SET_ACTIVITY messages
 * that a DiscordPresence writes to a fake server's socket. init() builds the server and the player
 * chain afresh for each test, while the presence waits for startReady(), so a test decides whether
 * playback begins before or after it. Player signals restart a shared clock, and nextActivity()
 * reads it to show how long the presence held an update back. Activities are addressed by their
 * position in the received list, so a test must know how many came before the one it wants.
 */
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "core/keys.h"
#include "core/settings.h"
#include "core/track.h"
#include "integration/discordpresence.h"
#include "playback/playercontroller.h"
#include "sources/mediasources.h"
#include "sources/remoteresolver.h"
#include "tests/integration/fakediscord.h"
#include "tests/support/audiofiles.h"
#include "tests/support/testsupport.h"

using namespace fakediscord;

// What the presence sends for the real player: the activity built from the
// playing track and state, 2000 ms after the last of a burst of changes.
class TestDiscordActivity : public QObject
{
    Q_OBJECT

private:
    // Declared in order of dependency: the resolver is handed to the sources, the sources to the
    // player and the player to the presence, all as raw pointers. Whatever is destroyed must go
    // before the object it was given.
    std::unique_ptr<QTemporaryDir> runtime;
    std::unique_ptr<FakeDiscord> fake;
    std::unique_ptr<RemoteResolver> resolver;
    std::unique_ptr<MediaSources> sources;
    std::unique_ptr<PlayerController> player;
    std::unique_ptr<DiscordPresence> presence;
    QList<Track> tracks;
    // Restarted by the track and state signals connected in init(), so it measures from the latest
    // change and not from the first of a burst.
    QElapsedTimer sinceChange;

    // Starts the presence and takes it to READY; the READY push carries
    // whatever is current then.
    bool startReady()
    {
        presence = std::make_unique<DiscordPresence>(player.get());
        // The first frame is the handshake. Waiting for it, and not just for the connection, keeps
        // READY from being sent ahead of it.
        if (!QTest::qWaitFor([&] { return !fake->peers.isEmpty() && !fake->last().frames.isEmpty(); }, 5000))
            return false;
        fake->last().send(frameBytes(DiscordPresence::ipcOpFrame, readyEvent));
        return QTest::qWaitFor([&] { return activities(fake->last()).size() == 1; }, 5000);
    }

    // The next SET_ACTIVITY after the n already seen, and how long after the
    // last player change it came.
    QJsonObject nextActivity(int seen, qint64* delayMs = nullptr)
    {
        // The count already seen is also the index of the next activity: with seen = 1 this waits
        // for a second entry and returns at(1). On a timeout the result is an empty object.
        if (!QTest::qWaitFor([&] { return activities(fake->last()).size() > seen; }, 10000))
            return {};
        if (delayMs)
            *delayMs = sinceChange.elapsed();
        return activities(fake->last()).at(seen);
    }

    // A missing key yields an undefined value, for which isNull() is false. A check for isNull()
    // therefore demands an explicit JSON null and fails on the empty object of a timeout.
    static QJsonValue activityOf(const QJsonObject& set)
    {
        return set.value(QStringLiteral("args")).toObject().value(QStringLiteral("activity"));
    }

    bool waitPlaying(bool playing)
    {
        // Compares with PlayingState alone, so waiting for false is satisfied by paused and
        // stopped alike.
        return QTest::qWaitFor(
            [&] { return (player->playbackState() == QMediaPlayer::PlayingState) == playing; }, 10000);
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
        QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
        registerTrackMetaTypes();
        // Untagged files, so that the stream's own tags change nothing.
        const QString dir = testsupport::testTmp() + QStringLiteral("/music");
        QDir().mkpath(dir);
        for (int i = 0; i < 3; ++i) {
            const QString file = dir + QStringLiteral("/%1.flac").arg(i);
            QVERIFY(testsupport::makeAudio(file, {}, 30.0));
            Track t;
            t.url = QUrl::fromLocalFile(file);
            tracks << t;
        }
        // The texts live in the Track entries, not in the files. Track 1 has no album and track 2
        // no artist; burstGivesOneUpdate() ends on track 2 to see the fallback.
        tracks[0].title = QStringLiteral("One");
        tracks[0].artist = QStringLiteral("Artist A");
        tracks[0].album = QStringLiteral("Album X");
        tracks[1].title = QStringLiteral("Two");
        tracks[1].artist = QStringLiteral("Artist B");
        tracks[2].title = QStringLiteral("Three");
        tracks[2].album = QStringLiteral("Album Z");
    }

    void init()
    {
        // Assigning here destroys the previous test's folder, which cleanup() leaves in place
        // until its server is gone.
        runtime = privateRuntimeDir();
        QVERIFY(runtime->isValid());
        Settings::app().set(keys::discordEnabled, true);
        Settings::app().set(keys::discordAppId, QStringLiteral("1234"));
        // The server has to be up before startReady() creates the presence, which is given 5 s to
        // connect.
        fake = std::make_unique<FakeDiscord>(runtime->path() + QStringLiteral("/discord-ipc-0"));
        QVERIFY(fake->ok);
        resolver = std::make_unique<RemoteResolver>();
        sources = std::make_unique<MediaSources>(resolver.get(), nullptr);
        player = std::make_unique<PlayerController>(sources.get(), nullptr);
        // Both signals share this lambda, so a track change followed by a state change leaves the
        // clock counting from the later one.
        auto restart = [this] { sinceChange.restart(); };
        connect(player.get(), &PlayerController::currentTrackChanged, this, restart);
        connect(player.get(), &PlayerController::playbackStateChanged, this, restart);
    }

    void cleanup()
    {
        // Reverse order of construction, since each object was given a pointer to the one released
        // after it. Resetting an empty pointer does nothing, so this also works after
        // playerGoneFirst(), which has already released two of them.
        presence.reset();
        player.reset();
        sources.reset();
        resolver.reset();
        fake.reset();
    }

    void playingThenPaused()
    {
        QVERIFY(startReady());
        // Nothing has been queued yet, so the READY push carries a null activity. It takes index 0
        // and nonce 1.
        QVERIFY(activityOf(activities(fake->last()).first()).isNull());

        // Track change and playing state: one activity, 2000 ms after the last.
        player->playQueue(tracks, 0);
        QVERIFY(waitPlaying(true));
        qint64 delay = 0;
        const QJsonObject set = nextActivity(1, &delay);
        // The floor lies 100 ms under the nominal 2000, which is the 5 percent by which a default
        // coarse Qt timer may be early.
        QVERIFY2(delay >= 1900, qPrintable(QString::number(delay)));
        // The READY push and this one. A third entry would mean that the track change and the
        // state change were sent separately.
        QCOMPARE(activities(fake->last()).size(), 2);
        QCOMPARE(set.value(QStringLiteral("nonce")).toString(), QStringLiteral("2"));
        const QJsonObject a = activityOf(set).toObject();
        QCOMPARE(a.value(QStringLiteral("details")).toString(), QStringLiteral("One"));
        QCOMPARE(a.value(QStringLiteral("state")).toString(), QStringLiteral("by Artist A"));
        const qint64 start = a.value(QStringLiteral("timestamps")).toObject().value(QStringLiteral("start")).toInteger();
        // The start stamp is the present time less the position, in whole seconds: at position
        // 2100 ms, 2100 / 1000 = 2, so playback began 2 s ago. The tolerance of 2 s covers
        // rounding and the time between sending and checking.
        const qint64 expected = QDateTime::currentSecsSinceEpoch() - player->position() / 1000;
        QVERIFY2(qAbs(start - expected) <= 2, qPrintable(QStringLiteral("%1 vs %2").arg(start).arg(expected)));
        const QJsonObject assets = a.value(QStringLiteral("assets")).toObject();
        QCOMPARE(assets.value(QStringLiteral("large_image")).toString(), QStringLiteral("logo"));
        QCOMPARE(assets.value(QStringLiteral("large_text")).toString(), QStringLiteral("Album X"));
        QCOMPARE(assets.value(QStringLiteral("small_image")).toString(), QStringLiteral("playing"));
        QCOMPARE(assets.value(QStringLiteral("small_text")).toString(), QStringLiteral("Playing"));

        player->pause();
        QVERIFY(waitPlaying(false));
        const QJsonObject paused = activityOf(nextActivity(2, &delay)).toObject();
        QVERIFY2(delay >= 1900, qPrintable(QString::number(delay)));
        QVERIFY(!paused.contains(QStringLiteral("timestamps")));
        QCOMPARE(paused.value(QStringLiteral("assets")).toObject().value(QStringLiteral("small_image")).toString(),
                 QStringLiteral("paused"));
        QCOMPARE(paused.value(QStringLiteral("assets")).toObject().value(QStringLiteral("small_text")).toString(),
                 QStringLiteral("Paused"));
        QCOMPARE(paused.value(QStringLiteral("details")).toString(), QStringLiteral("One"));

        // Stopped looks the same as paused.
        player->stop();
        // waitPlaying(false) would return at once here, because the player is already paused.
        QVERIFY(QTest::qWaitFor([&] { return player->playbackState() == QMediaPlayer::StoppedState; }, 10000));
        // A fourth activity has to arrive even though it shows the same paused image as the third.
        const QJsonObject stopped = activityOf(nextActivity(3)).toObject();
        QVERIFY(!stopped.contains(QStringLiteral("timestamps")));
        QCOMPARE(stopped.value(QStringLiteral("assets")).toObject().value(QStringLiteral("small_image")).toString(),
                 QStringLiteral("paused"));
    }

    void burstGivesOneUpdate()
    {
        // Playback starts before the presence exists, so the READY push already describes a track
        // and the burst is measured from there.
        player->playQueue(tracks, 0);
        QVERIFY(waitPlaying(true));
        QVERIFY(startReady());
        const int seen = int(activities(fake->last()).size());

        // Changes less than 2000 ms apart: one activity with the state at the end.
        player->next();
        // Each step waits for its effect before the next one, so the burst consists of separate
        // changes and not of calls that overtake each other.
        QTRY_COMPARE(player->currentIndex(), 1);
        player->next();
        QTRY_COMPARE(player->currentIndex(), 2);
        QVERIFY(waitPlaying(true));
        player->pause();
        QVERIFY(waitPlaying(false));
        qint64 delay = 0;
        const QJsonObject a = activityOf(nextActivity(seen, &delay)).toObject();
        QVERIFY2(delay >= 1900, qPrintable(QString::number(delay)));
        // One more entry than before the burst: the skipped track 1 and the short spell of playing
        // track 2 left no message of their own.
        QCOMPARE(activities(fake->last()).size(), seen + 1);
        // An empty artist: the album stands in as the state and the large text.
        QCOMPARE(a.value(QStringLiteral("details")).toString(), QStringLiteral("Three"));
        QCOMPARE(a.value(QStringLiteral("state")).toString(), QStringLiteral("Album Z"));
        QCOMPARE(a.value(QStringLiteral("assets")).toObject().value(QStringLiteral("large_text")).toString(),
                 QStringLiteral("Album Z"));
        QCOMPARE(a.value(QStringLiteral("assets")).toObject().value(QStringLiteral("small_image")).toString(),
                 QStringLiteral("paused"));
    }

    void fields_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("artist");
        QTest::addColumn<QString>("album");
        QTest::addColumn<QString>("details"); // "-" for absent
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("largeText");
        // Trimming " x " leaves one character, below the minimum of two, so the key is omitted.
        QTest::newRow("one visible character leaves details out")
            << " x " << "Artist" << "Album" << "-" << "by Artist" << "Album";
        QTest::newRow("200 characters cut to 128")
            << QString(200, QLatin1Char('t')) << "" << "" << QString(128, QLatin1Char('t')) << "-" << "-";
        QTest::newRow("artist without album: no large text") << "Song" << "Band" << "" << "Song" << "by Band" << "-";
        // The prefix counts towards the limit: 3 characters of "by " and 125 of the artist make
        // 128. The album "A" is too short to be sent as the large text.
        QTest::newRow("long artist: the whole state is cut")
            << "Song" << QString(130, QLatin1Char('a')) << "A" << "Song"
            << (QStringLiteral("by ") + QString(125, QLatin1Char('a'))) << "-";
    }

    void fields()
    {
        QFETCH(QString, title);
        QFETCH(QString, artist);
        QFETCH(QString, album);
        QFETCH(QString, details);
        QFETCH(QString, state);
        QFETCH(QString, largeText);

        QVERIFY(startReady());
        // The copy keeps the url of a real file, so it can be played; only the three texts under
        // test are replaced.
        Track t = tracks[0];
        t.title = title;
        t.artist = artist;
        t.album = album;
        player->playQueue({t}, 0);
        QVERIFY(waitPlaying(true));
        const QJsonObject a = activityOf(nextActivity(1)).toObject();
        // "-" requires the key to be absent, which an empty string in its place would not satisfy.
        auto check = [](const QJsonObject& o, const char* key, const QString& want) {
            if (want == QLatin1String("-"))
                return !o.contains(QLatin1String(key));
            return o.value(QLatin1String(key)).toString() == want;
        };
        QVERIFY2(check(a, "details", details), qPrintable(a.value(QStringLiteral("details")).toString()));
        QVERIFY2(check(a, "state", state), qPrintable(a.value(QStringLiteral("state")).toString()));
        QVERIFY(check(a.value(QStringLiteral("assets")).toObject(), "large_text", largeText));
    }

    // The window deletes the player before the presence; an update already
    // scheduled then sends an empty activity instead of reading the player.
    void playerGoneFirst()
    {
        QVERIFY(startReady());
        player->playQueue(tracks, 0);
        // Destroyed right after queueing, while the update caused by playQueue() is still waiting
        // out its delay.
        player.reset();
        const QJsonObject set = nextActivity(1);
        // Tells a real message with a null activity from the empty object that nextActivity()
        // returns on a timeout.
        QVERIFY(set.contains(QStringLiteral("args")));
        QVERIFY(activityOf(set).isNull());
        presence.reset();
        QTRY_VERIFY(fake->last().closed);
        // The READY push, the delayed update and a last null activity that the presence sends as
        // it is destroyed.
        QCOMPARE(activities(fake->last()).size(), 3);
        QVERIFY(activityOf(activities(fake->last()).last()).isNull());
    }
};

QTEST_GUILESS_MAIN(TestDiscordActivity)
#include "tst_discordactivity.moc"
