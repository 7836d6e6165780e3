// The controller's own logic, with the engine thread stopped right after
// construction: commands are recorded as signals and never carried out, and
// the engine's reports are delivered by the test, in the order a real engine
// sends them. The media sources are the real ones; web pages are answered by
// a resolver the test drives.

#include <QCoreApplication>
#include <QMediaMetaData>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <functional>
#include <memory>

#include "core/track.h"
#include "playback/playercontroller.h"
#include "sources/mediasources.h"
#include "sources/streamresolver.h"

namespace {

// Takes the place of page resolution and separates asking from answering: resolve() returns
// without emitting, so a request stays open until a test calls answer(). That gap lets a test slip
// engine reports in between the request for a stream and its arrival.
class ManualResolver : public StreamResolver
{
public:
    using StreamResolver::StreamResolver;
    void resolve(const QUrl& pageUrl) override { asked << pageUrl; }
    void answer(const QUrl& page, const QUrl& stream) { emit resolved(page, stream); }
    void fail(const QUrl& page, const QString& message) { emit failed(page, message); }
    // Pages in the order they were asked for, repeats included. A refresh of the same page
    // therefore shows as a second equal entry, and the size counts requests, not distinct pages.
    QList<QUrl> asked;
};

// No such file has to exist, because the stopped engine never opens anything. The suffix in name
// matters all the same: the intake and qualityTiers tests tell lossless from lossy by it.
Track local(const QString& name, const QString& title, const QString& artist = {}, int bitrate = 0)
{
    Track t;
    t.url = QUrl::fromLocalFile(QStringLiteral("/music/") + name);
    t.title = title;
    t.artist = artist;
    t.bitrate = bitrate;
    return t;
}

// The id sits in the query, so two pages made here differ in nothing but that part of the URL.
// Comparing host and path alone would take them for the same track.
Track web(const QString& id, const QString& title, const QString& artist = {})
{
    Track t;
    t.url = QUrl(QStringLiteral("https://pages.example/watch?v=") + id);
    t.title = title;
    t.artist = artist;
    return t;
}

// The server id becomes the host of the URL and the song id its path. "srv1" matches the entry
// written by initTestCase; any other id, such as "gone", stands for a server without settings.
Track subsonic(const QString& server, const QString& song, const QString& title, const QString& artist = {})
{
    Track t;
    t.url = QUrl(QStringLiteral("subsonic://%1/%2").arg(server, song));
    t.title = title;
    t.artist = artist;
    return t;
}

// An entry without a title is shown by the last part of its URL path, so it still leaves a visible
// mark in the joined list instead of an empty slot.
QStringList titles(const QList<Track>& tracks)
{
    QStringList out;
    for (const Track& t : tracks)
        out << (t.title.isEmpty() ? t.url.fileName() : t.title);
    return out;
}

QString b(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }

// Every signal of the controller as one line, in emission order.
class Recorder : public QObject
{
public:
    // The recorder lives on the same thread as the controller, so its slots run inside the emit. A
    // line is in the list before the emitting call returns, which is why tests can compare right
    // after an action without running the event loop.
    explicit Recorder(PlayerController* p)
    {
        // Each connection below holds its own copy of this lambda, and with it a pointer to the
        // recorder. Passing the recorder as context object ends those connections when it is
        // destroyed, so the pointer cannot outlive it.
        auto add = [this](const QString& line) { lines << line; };
        using P = PlayerController;
        connect(p, &P::currentTrackChanged, this, [add](const Track& t) { add("current(" + t.title + ")"); });
        connect(p, &P::queueChanged, this, [add](const QList<Track>& q) { add("queue(" + titles(q).join(',') + ")"); });
        connect(p, &P::trackError, this, [add](const QString& n, const QString& m) { add("error(" + n + ": " + m + ")"); });
        connect(p, &P::playbackStateChanged, this, [add](bool v) { add("playing(" + b(v) + ")"); });
        connect(p, &P::remoteResolving, this, [add](bool v) { add("resolving(" + b(v) + ")"); });
        connect(p, &P::remotePrefetching, this, [add](bool v) { add("prefetching(" + b(v) + ")"); });
        connect(p, &P::volumeChanged, this, [add](float v) { add("volume(" + QString::number(v) + ")"); });
        connect(p, &P::shuffleChanged, this, [add](bool v) { add("shuffle(" + b(v) + ")"); });
        // The mode is written as its enum number: RepeatMode::One appears as "repeat(2)".
        connect(p, &P::repeatModeChanged, this, [add](RepeatMode m) { add("repeat(" + QString::number(int(m)) + ")"); });
        // The URL is dropped; the rest is title, artist, album, track number and duration between
        // bars. A report of an album alone, with number 9 and 61 s, reads
        // "metadata(||New|9|61000)". The three texts are filled in by one arg() call, then the two
        // numbers take the places left.
        connect(p, &P::metadataResolved, this,
                [add](const QUrl&, const QString& t, const QString& a, const QString& al, int n, qlonglong d) {
                    add(QStringLiteral("metadata(%1|%2|%3|%4|%5)").arg(t, a, al).arg(n).arg(d));
                });
        // The load id is kept aside and not written into the line, since it differs from load to
        // load and would make fixed expectations impossible. It has to be stored here because
        // status() and failure() address their reports with it.
        connect(p, &P::engineLoad, this, [this, add](const QUrl& u, bool a, quint64 id) {
            lastLoad = id;
            add("load(" + u.toString() + "," + b(a) + ")");
        });
        connect(p, &P::enginePlay, this, [add] { add("enginePlay"); });
        connect(p, &P::enginePause, this, [add] { add("enginePause"); });
        connect(p, &P::engineStop, this, [add] { add("engineStop"); });
        connect(p, &P::engineSetPosition, this, [add](qlonglong ms) { add("seek(" + QString::number(ms) + ")"); });
        connect(p, &P::engineSetVolume, this, [add](float v) { add("engineVolume(" + QString::number(v) + ")"); });
        connect(p, &P::engineSetAudioDevice, this, [add](const QByteArray& id) { add("device(" + QString::fromUtf8(id) + ")"); });
        connect(p, &P::engineSetVisualizerActive, this, [add](bool v) { add("capture(" + b(v) + ")"); });
        // Positions and durations are reported too often to be worth a line.
    }
    // Empties the list while handing it over, so the next comparison sees only what was emitted
    // since. Calling it and ignoring the result is how tests discard the signals of their setup
    // steps.
    QStringList take() { return std::exchange(lines, {}); }
    QStringList lines;
    // It changes the moment a load is emitted, even in the middle of a report that makes the
    // controller skip. A helper that sends two reports for one load must read it once, beforehand.
    quint64 lastLoad = 0; // the id of the latest engineLoad
};

using Action = std::function<void(PlayerController&)>;

} // namespace

// Lets a std::function be stored in a test data column, which goes through the meta type system.
// The macro specialises a Qt template and so has to stand at global scope, after the anonymous
// namespace has closed.
Q_DECLARE_METATYPE(Action)

class TestPlayerController : public QObject
{
    Q_OBJECT

private:
    // These four depend on each other from top to bottom: sources holds a plain pointer to the
    // resolver, the player one to sources, and the recorder listens to the player. init() builds
    // them in this order and cleanup() takes them down in reverse.
    std::unique_ptr<ManualResolver> resolver;
    std::unique_ptr<MediaSources> sources;
    std::unique_ptr<PlayerController> player;
    std::unique_ptr<Recorder> rec;

    // The engine's reports, delivered as the engine thread's queued calls would be.
    // Reports of the latest load, unless the test names an earlier one.
    void status(QMediaPlayer::MediaStatus s) { statusOf(rec->lastLoad, s); }
    // Calls the handler by name through the meta object. Caller and controller share a thread, so
    // it has run to its end when this returns. A wrong name or argument type makes invokeMethod
    // return false, which QVERIFY reports; that failure leaves this helper, not the test that
    // called it.
    void statusOf(quint64 load, QMediaPlayer::MediaStatus s)
    {
        QVERIFY(QMetaObject::invokeMethod(player.get(), "onMediaStatusChanged", Q_ARG(QMediaPlayer::MediaStatus, s),
                                          Q_ARG(quint64, load)));
    }
    // Reads the latest load id at the moment of the call. After a skip that is the load of the
    // following track, so a second failure() hits that track and not the one that failed first.
    void failure(const QString& text, QMediaPlayer::Error e = QMediaPlayer::ResourceError)
    {
        failureOf(rec->lastLoad, text, e);
    }
    void failureOf(quint64 load, const QString& text, QMediaPlayer::Error e = QMediaPlayer::ResourceError)
    {
        QVERIFY(QMetaObject::invokeMethod(player.get(), "onErrorOccurred", Q_ARG(QMediaPlayer::Error, e),
                                          Q_ARG(QString, text), Q_ARG(quint64, load)));
    }
    // An open failure as the engine reports it: the error, then invalid media.
    void openFailure(const QString& text = QStringLiteral("Could not open file"))
    {
        // Both reports belong to the load that failed, even when the first
        // has already started the next track.
        const quint64 load = rec->lastLoad;
        failureOf(load, text);
        statusOf(load, QMediaPlayer::InvalidMedia);
    }
    // State reports carry no load id, unlike statuses and errors, so it is their place in the
    // sequence that counts. The default is the playing state; tests pass PausedState or
    // StoppedState for the others.
    void playing(QMediaPlayer::PlaybackState s = QMediaPlayer::PlayingState)
    {
        QVERIFY(QMetaObject::invokeMethod(player.get(), "onPlaybackStateChanged", Q_ARG(QMediaPlayer::PlaybackState, s)));
    }
    // Positions have no load id either. The controller cannot tell a late one of an old stream by
    // its origin, which is why several tests send positions while a new stream is still awaited.
    void position(qlonglong ms)
    {
        QVERIFY(QMetaObject::invokeMethod(player.get(), "onPositionChanged", Q_ARG(qlonglong, ms)));
    }
    void duration(qlonglong ms)
    {
        QVERIFY(QMetaObject::invokeMethod(player.get(), "onDurationChanged", Q_ARG(qlonglong, ms)));
    }
    void metadata(const QMediaMetaData& md)
    {
        QVERIFY(QMetaObject::invokeMethod(player.get(), "onMetaDataChanged", Q_ARG(QMediaMetaData, md)));
    }
    // Holds for tracks that are loaded by their own URL, the local files. Web pages and server
    // songs load a different stream URL, so their tests spell the expected line out or check its
    // beginning.
    QString loadOf(const Track& t) { return "load(" + t.url.toString() + ",true)"; }

private slots:
    void initTestCase()
    {
        // The default QSettings constructor derives its storage place from these two names, so
        // they have to be set before the settings object below is created. They also keep these
        // entries under a name of the tests' own.
        QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
        QCoreApplication::setApplicationName(QStringLiteral("Talven Player tests"));
        registerTrackMetaTypes();
        // A server whose password sits in the settings file: the stream URL can be built
        // without a secret store.
        QSettings settings;
        // Index 0 here is stored by QSettings as entry 1, and endArray() writes the number of
        // entries. Without that call a reader using beginReadArray() would find a size of zero.
        settings.beginWriteArray(QStringLiteral("subsonic/servers"));
        settings.setArrayIndex(0);
        // The id that the subsonic() helper puts in the host part of its URLs. Renaming it here
        // without changing the rows that use it turns those songs into songs of an unknown server.
        settings.setValue(QStringLiteral("id"), QStringLiteral("srv1"));
        settings.setValue(QStringLiteral("name"), QStringLiteral("Home"));
        // Ends in a slash, while the prefix expected in startOrder has a single slash before
        // "rest". The row therefore also covers how the base address and the path are joined.
        settings.setValue(QStringLiteral("url"), QStringLiteral("http://127.0.0.1:9/"));
        settings.setValue(QStringLiteral("user"), QStringLiteral("me"));
        settings.setValue(QStringLiteral("password"), QStringLiteral("secret"));
        settings.endArray();
    }

    // Runs before each test function and each data row, so no queue, volume, failure count or
    // cached stream passes from one to the next. The settings written by initTestCase are the part
    // that stays.
    void init()
    {
        resolver = std::make_unique<ManualResolver>();
        sources = std::make_unique<MediaSources>(resolver.get(), nullptr);
        player = std::make_unique<PlayerController>(sources.get(), nullptr);
        // The engine thread is found as a child of the controller. quit() only asks its event loop
        // to end; wait() is what guarantees that no engine code runs beside the test from here on,
        // and the limit of 10 s turns a hang into a failure.
        auto* thread = player->findChild<QThread*>();
        QVERIFY(thread);
        thread->quit();
        QVERIFY(thread->wait(10000));
        // Created last, so whatever the controller emits while it is being built is not in the
        // list. The first take() of a test starts from the test's own first action.
        rec = std::make_unique<Recorder>(player.get());
    }

    // Goes from user to used: the recorder first, so nothing emitted during the controller's
    // destruction is recorded, then the player before the sources it points to, and the resolver
    // last. Qt Test calls this after a failed test too.
    void cleanup()
    {
        rec.reset();
        player.reset();
        sources.reset();
        resolver.reset();
    }

    // ---- starting a track

    void startOrder_data()
    {
        // The expected list leaves out the leading "queue(...)" line, which startOrder() builds
        // from the title and checks separately.
        QTest::addColumn<Track>("track");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QString>("logLine");

        const Track file = local(QStringLiteral("a.flac"), QStringLiteral("Alpha"), QStringLiteral("Ann"));
        QTest::newRow("local file: loaded before it is announced")
            << file << QStringList{"prefetching(false)", loadOf(file), "resolving(false)", "current(Alpha)"}
            << QStringLiteral("[play] Ann — Alpha");
        const Track untagged = local(QStringLiteral("b.mp3"), QStringLiteral("Beta"));
        QTest::newRow("no artist: the title alone in the log")
            << untagged << QStringList{"prefetching(false)", loadOf(untagged), "resolving(false)", "current(Beta)"}
            << QStringLiteral("[play] Beta");
        // Without a known stream there is nothing to load, so the row expects "resolving(true)"
        // where the local rows have a load followed by "resolving(false)". The track is announced
        // as current all the same.
        const Track page = web(QStringLiteral("w1"), QStringLiteral("Gamma"), QStringLiteral("Gil"));
        QTest::newRow("web page not cached: resolving, no load yet")
            << page << QStringList{"prefetching(false)", "resolving(true)", "current(Gamma)"}
            << QStringLiteral("[play] Gil — Gamma (remote)");
        // "LOAD" is a marker for startOrder(): the place of the load in the sequence is checked
        // exactly, its URL by prefix. No resolver answer is needed, unlike for the web page above.
        const Track song = subsonic(QStringLiteral("srv1"), QStringLiteral("s1"), QStringLiteral("Delta"));
        QTest::newRow("subsonic song: answered at once, marked remote")
            << song << QStringList{"prefetching(false)", "LOAD", "resolving(false)", "current(Delta)"}
            << QStringLiteral("[play] Delta (remote)");
    }
    void startOrder()
    {
        QFETCH(Track, track);
        QFETCH(QStringList, expected);
        QFETCH(QString, logLine);
        // Has to be registered before playQueue(), because the line is logged during that call. It
        // is a check as well: Qt Test fails the function if an ignored message never appears.
        QTest::ignoreMessage(QtInfoMsg, qPrintable(logLine));
        player->playQueue({track}, 0);
        QStringList got = rec->take();
        // Removes the queue line, so the indexes in got match those in expected from here on.
        QCOMPARE(got.takeFirst(), "queue(" + track.title + ")");
        if (expected.contains("LOAD")) {
            // The stream URL carries a fresh salt; only its shape is checked.
            const int i = int(expected.indexOf("LOAD"));
            // value() yields an empty string when the list is too short, so a missing load fails
            // with a readable message instead of an index assertion. The assignment below is
            // reached only once the entry is known to exist.
            QVERIFY2(got.value(i).startsWith("load(http://127.0.0.1:9/rest/stream"), qPrintable(got.value(i)));
            got[i] = "LOAD";
        }
        QCOMPARE(got, expected);
        QCOMPARE(player->currentTrack().title, track.title);
        QCOMPARE(player->currentIndex(), 0);
    }

    // Follows a page from request to playback. The answer produces a load, but "resolving(false)"
    // comes with the engine's playing report and not with the load, so the waiting state covers
    // the time the stream takes to start. For a local file it is sent during the start itself.
    void webAnswerLoadsCurrentTrack()
    {
        const Track page = web(QStringLiteral("w1"), QStringLiteral("Gamma"));
        player->playQueue({page}, 0);
        rec->take();
        QCOMPARE(resolver->asked, QList<QUrl>{page.url});
        resolver->answer(page.url, QUrl(QStringLiteral("https://cdn.example/g.opus")));
        QCOMPARE(rec->take(), QStringList{"load(https://cdn.example/g.opus,true)"});
        playing();
        QCOMPARE(rec->take(), (QStringList{"resolving(false)", "playing(true)"}));
        playing(QMediaPlayer::PausedState);
        QCOMPARE(rec->take(), QStringList{"playing(false)"});
        QCOMPARE(player->playbackState(), QMediaPlayer::PausedState);
    }

    // An answer that arrives but holds no URL is treated like a failed one: nothing is loaded, the
    // track is reported and the queue moves on to the next entry.
    void emptyStreamUrlIsAFailure()
    {
        const Track a = web(QStringLiteral("w1"), QStringLiteral("A"));
        const Track next = local(QStringLiteral("n.mp3"), QStringLiteral("Next"));
        player->playQueue({a, next}, 0);
        rec->take();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("skipping 'A'"));
        resolver->answer(a.url, QUrl());
        const QStringList got = rec->take();
        // An empty QUrl prints as nothing, so "load(," is how a load of the empty answer would
        // show in the list.
        QVERIFY2(!got.join(' ').contains("load(,"), qPrintable(got.join(' ')));
        QCOMPARE(got.value(0), "resolving(false)");
        QVERIFY(got.value(1).startsWith("error(A: "));
        // From index 2 on the list must equal a normal start of a local file. Comparing the whole
        // rest proves that the skip adds no command of its own.
        QCOMPARE(got.mid(2), (QStringList{"prefetching(false)", loadOf(next), "resolving(false)", "current(Next)"}));
    }

    void unconfiguredServerSkipsWithoutRecursion()
    {
        // Every song's server is gone: each fails inside its own start. The
        // skips run from the event loop, one per song, and the queue stops.
        QList<Track> songs;
        // With 300 entries, a skip that started the next track from inside the failing start would
        // nest 300 deep. None of these songs has a server entry, so not one of them can succeed.
        for (int i = 0; i < 300; ++i)
            songs << subsonic(QStringLiteral("gone"), QString::number(i), QStringLiteral("S%1").arg(i));
        // One ignoreMessage() covers one message, so 300 are registered, and each has to be used
        // up for the test to pass.
        for (int i = 0; i < 300; ++i)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("skipping 'S"));
        QSignalSpy errors(player.get(), &PlayerController::trackError);
        QSignalSpy stops(player.get(), &PlayerController::engineStop);
        player->playQueue(songs, 0);
        // The lines end with the announcement of S0 and hold no error yet. That is the proof that
        // the failure is not handled inside playQueue() but is left to the event loop. The list is
        // read in place, without take(), so the check for loads at the end still sees it whole.
        QCOMPARE(rec->lines.mid(1), (QStringList{"prefetching(false)", "resolving(false)", "current(S0)"}));
        // Runs the event loop until the engine is told to stop. By then each of the 300 songs has
        // had its turn and its error, and the last one, S299, stays current.
        QTRY_COMPARE(stops.size(), 1);
        QCOMPARE(errors.size(), 300);
        QCOMPARE(player->currentTrack().title, "S299");
        // Argument 0 of the signal is the track name, argument 1 the message shown to the user.
        QCOMPARE(errors.last().at(1).toString(), "Subsonic server is not configured.");
        QVERIFY(!rec->lines.join(' ').contains("load("));
    }

    // ---- transport

    void silentWhenNothingChanges_data()
    {
        // Each row is an action on a freshly built controller that asks for what is already so.
        // Emitting anyway would make listeners redraw or save for nothing, so the expected list is
        // empty but for the one row singled out in the test body.
        QTest::addColumn<Action>("action");
        // Depends on the start volume being 0.8; a different default turns this call into a real
        // change and fails the row.
        QTest::newRow("volume 0.8 at start") << Action([](PlayerController& p) { p.setVolume(0.8f); });
        QTest::newRow("shuffle already off") << Action([](PlayerController& p) { p.setShuffle(false); });
        QTest::newRow("repeat already off") << Action([](PlayerController& p) { p.setRepeatMode(RepeatMode::Off); });
        QTest::newRow("enqueue of nothing") << Action([](PlayerController& p) { p.enqueue({}); });
        QTest::newRow("play with nothing anywhere") << Action([](PlayerController& p) { p.play(); });
        // Compares inside the lambda, since an Action returns nothing. A failure there leaves the
        // lambda and is still recorded for the row.
        QTest::newRow("dedupe of an empty queue") << Action([](PlayerController& p) { QCOMPARE(p.dedupeQueue(), 0); });
        QTest::newRow("cover for nothing current")
            << Action([](PlayerController& p) { p.setCurrentArt(QUrl(QStringLiteral("file:///x.mp3")), "file:///c.jpg"); });
        // The handler is called directly with a track that is not in the queue, as happens when an
        // answer arrives after the user has moved on.
        QTest::newRow("stream failure for another track")
            << Action([](PlayerController& p) {
                   QVERIFY(QMetaObject::invokeMethod(&p, "onStreamFailed", Q_ARG(Track, web("x", "X")),
                                                     Q_ARG(QString, "gone")));
               });
        // The title would count as new text if there were a current track. With none there is
        // nothing to update, and no metadata may be announced.
        QTest::newRow("metadata with nothing current")
            << Action([](PlayerController& p) {
                   QMediaMetaData md;
                   md.insert(QMediaMetaData::Title, "T");
                   QVERIFY(QMetaObject::invokeMethod(&p, "onMetaDataChanged", Q_ARG(QMediaMetaData, md)));
               });
    }
    void silentWhenNothingChanges()
    {
        QFETCH(Action, action);
        action(*player);
        const QStringList got = rec->take();
        // A failure answer for a track that is not current only clears the prefetch mark.
        if (QByteArray(QTest::currentDataTag()) == "stream failure for another track")
            QCOMPARE(got, QStringList{"prefetching(false)"});
        else
            QCOMPARE(got, QStringList{});
    }

    void settersEmitCommandThenChange()
    {
        // Set twice to the same value, yet expected once in the list below: the second call is
        // dropped before it reaches either the engine or the listeners.
        player->setVolume(0.5f);
        player->setVolume(0.5f);
        player->setShuffle(true);
        player->setRepeatMode(RepeatMode::One);
        player->setAudioDevice("dev-1");
        player->setVisualizerActive(true);
        player->setPosition(1234);
        player->pause();
        player->stop();
        // Volume shows the order that counts: the engine command first, then the change notice. No
        // "playing(...)" line appears after pause or stop, because the state follows the engine's
        // reports and not the commands sent to it.
        QCOMPARE(rec->take(), (QStringList{"engineVolume(0.5)", "volume(0.5)", "shuffle(true)", "repeat(2)",
                                           "device(dev-1)", "capture(true)", "seek(1234)", "enginePause",
                                           "engineStop"}));
        QCOMPARE(player->volume(), 0.5f);
        // Already 1234 although the engine reported no position: setPosition() updates the held
        // value itself, which previous() relies on in the next test.
        QCOMPARE(player->position(), qint64(1234));
        QVERIFY(player->shuffle());
        QCOMPARE(player->repeatMode(), RepeatMode::One);
    }

    void togglePlayPauseAndPrevious()
    {
        const Track a = local(QStringLiteral("a.mp3"), QStringLiteral("A"));
        const Track c = local(QStringLiteral("c.mp3"), QStringLiteral("C"));
        player->playQueue({a, c}, 1);
        playing();
        rec->take();
        player->togglePlayPause();
        QCOMPARE(rec->take(), QStringList{"enginePause"});
        // Without this report the next toggle would still see a playing track and send another
        // pause. The toggle decides by the state last reported, not by its own last command.
        playing(QMediaPlayer::PausedState);
        rec->take();
        player->togglePlayPause();
        QCOMPARE(rec->take(), QStringList{"enginePlay"});

        // At 3001 ms previous() goes back to the start of the track instead of to the track
        // before. The seek sets the held position to 0 without waiting for the engine, so the
        // second previous() finds the track at its start and moves from C to A.
        position(3001);
        player->previous();
        QCOMPARE(rec->take(), QStringList{"seek(0)"});
        QCOMPARE(player->position(), qint64(0));
        player->previous();
        QCOMPARE(rec->take(), (QStringList{"prefetching(false)", loadOf(a), "resolving(false)", "current(A)"}));
        player->next();
        // Index 1 is the load: a start of a local track emits "prefetching(false)" first.
        QCOMPARE(rec->take().value(1), loadOf(c));
    }

    void toggleWhileStoppedStartsTheReadyQueue()
    {
        QList<Track> ready;
        for (int i = 0; i < 5; ++i)
            ready << local(QStringLiteral("%1.mp3").arg(i), QStringLiteral("R%1").arg(i));
        // Shuffle is on to show that it does not pick the starting track or reorder the list: the
        // ready queue is taken over as given and starts at R0. With five entries a random pick
        // would slip through about one time in five.
        player->setShuffle(true);
        player->setReadyQueue(ready);
        rec->take();
        player->togglePlayPause();
        QCOMPARE(rec->take(), (QStringList{"queue(R0,R1,R2,R3,R4)", "prefetching(false)", loadOf(ready[0]),
                                           "resolving(false)", "current(R0)"}));
        QCOMPARE(player->currentIndex(), 0);
    }

    void coverArt()
    {
        Track a = local(QStringLiteral("a.mp3"), QStringLiteral("A"));
        a.artUrl = QStringLiteral("file:///art/old.jpg");
        player->playQueue({a}, 0);
        rec->take();
        // Two calls that must stay silent: one for a track that is not current, as when a cover
        // search ends late, and one that repeats the cover already held.
        player->setCurrentArt(QUrl::fromLocalFile("/music/other.mp3"), QStringLiteral("file:///art/new.jpg"));
        player->setCurrentArt(a.url, a.artUrl);
        QCOMPARE(rec->take(), QStringList{});
        // A real change announces the current track again but not the queue, although the queue's
        // own copy is updated as well. Both copies have to agree, or the old cover would come back
        // with the next start of this entry.
        player->setCurrentArt(a.url, QStringLiteral("file:///art/new.jpg"));
        QCOMPARE(rec->take(), QStringList{"current(A)"});
        QCOMPARE(player->queue().at(0).artUrl, QStringLiteral("file:///art/new.jpg"));
        QCOMPARE(player->currentTrack().artUrl, QStringLiteral("file:///art/new.jpg"));
    }

    // ---- stream metadata

    void streamMetadata()
    {
        // The steps below build on each other: each report is compared with the texts the earlier
        // ones left behind, so their order cannot be changed freely.
        Track a = local(QStringLiteral("a.mp3"), QStringLiteral("Song"), QStringLiteral("Band"));
        a.album = QStringLiteral("Old");
        a.trackNo = 3;
        player->playQueue({a}, 0);
        rec->take();

        // A track number without title, artist or album is not worth a report, so neither the
        // track nor the listeners hear of it.
        QMediaMetaData none;
        none.insert(QMediaMetaData::TrackNumber, 7);
        metadata(none);
        QCOMPARE(rec->take(), QStringList{});

        // Equal to the texts held, so "current" is not emitted, but the first such report is still
        // passed on once. The identical second one is dropped.
        QMediaMetaData same;
        same.insert(QMediaMetaData::Title, "Song");
        same.insert(QMediaMetaData::ContributingArtist, QStringList{"Band"});
        metadata(same);
        QCOMPARE(rec->take(), QStringList{"metadata(Song|Band||0|0)"});
        metadata(same);
        QCOMPARE(rec->take(), QStringList{});

        // Fields missing from the report are passed on as empty or 0, not filled from the track:
        // the line has no title or artist. "Old" becomes "New" in the current track and in the
        // queue entry.
        QMediaMetaData albumOnly;
        albumOnly.insert(QMediaMetaData::AlbumTitle, "New");
        albumOnly.insert(QMediaMetaData::TrackNumber, 9);
        albumOnly.insert(QMediaMetaData::Duration, qint64(61000));
        metadata(albumOnly);
        QCOMPARE(rec->take(), (QStringList{"current(Song)", "metadata(||New|9|61000)"}));
        QCOMPARE(player->currentTrack().album, "New");
        // The report said 9, but a number the track already has is kept; the 9 is passed on in the
        // metadata line alone.
        QCOMPARE(player->currentTrack().trackNo, 3);
        QCOMPARE(player->queue().at(0).album, "New");

        // A text with commas comes as a list split at each of them, blanks
        // kept: joined again, it is the original; the album artist is the fallback.
        QMediaMetaData many;
        // "X" and " Y" joined with a bare comma give "X, Y". Joining with a comma and a blank
        // would double the blank and no longer match the original tag.
        many.insert(QMediaMetaData::ContributingArtist, QStringList{"X", " Y"});
        metadata(many);
        QCOMPARE(rec->take(), (QStringList{"current(Song)", "metadata(|X, Y||0|0)"}));
        QCOMPARE(player->currentTrack().artist, "X, Y");
        // A copy that lost only blanks or punctuation leaves the text held,
        // so nothing new is reported.
        QMediaMetaData lossy;
        // Joins to "X,Y", which differs from the held "X, Y" by a blank, and "Song!" differs from
        // "Song" by a punctuation mark. Taking either would flip the shown text back and forth
        // between two spellings.
        lossy.insert(QMediaMetaData::ContributingArtist, QStringList{"X", "Y"});
        lossy.insert(QMediaMetaData::Title, "Song!");
        metadata(lossy);
        QCOMPARE(rec->take(), QStringList{});
        QCOMPARE(player->currentTrack().artist, "X, Y");
        QCOMPARE(player->currentTrack().title, "Song");
        // The report has no contributing artist, so the album artist is used in its place.
        // "Various" is a different text and not a poorer copy of "X, Y", so it replaces the
        // artist.
        QMediaMetaData albumArtist;
        albumArtist.insert(QMediaMetaData::AlbumArtist, "Various");
        metadata(albumArtist);
        QCOMPARE(rec->take(), (QStringList{"current(Song)", "metadata(|Various||0|0)"}));
    }

    // ---- failures

    void webErrorRefreshesAndResumes_data()
    {
        QTest::addColumn<qlonglong>("errorAt");
        QTest::addColumn<QStringList>("whenPlaying");
        // The seek stands before "resolving(false)": the resume is sent with the first playing
        // report of the new stream.
        QTest::newRow("after 95 s: resumed there")
            << 95000LL << QStringList{"seek(95000)", "resolving(false)", "playing(true)"};
        QTest::newRow("at 0: refreshed, no resume seek") << 0LL << QStringList{"resolving(false)", "playing(true)"};
    }
    // Takes one web track through failure, refresh and resume: the error triggers a second request
    // for the same page, the answer loads the new stream, and the position held at the time of the
    // error is restored once that stream plays.
    void webErrorRefreshesAndResumes()
    {
        QFETCH(qlonglong, errorAt);
        QFETCH(QStringList, whenPlaying);
        const Track a = web(QStringLiteral("w1"), QStringLiteral("A"));
        player->playQueue({a, local(QStringLiteral("n.mp3"), QStringLiteral("Next"))}, 0);
        resolver->answer(a.url, QUrl(QStringLiteral("https://cdn.example/1")));
        playing();
        duration(200000);
        if (errorAt > 0)
            position(errorAt);
        rec->take();

        // Two reports, one refresh: the error asks for a new stream and the invalid-media status
        // of the same load adds nothing. The list of requests holds the page twice, once for the
        // start and once for the refresh, and not three times.
        openFailure(QStringLiteral("Invalid data found when processing input"));
        QCOMPARE(rec->take(), QStringList{"resolving(true)"});
        QCOMPARE(resolver->asked, (QList<QUrl>{a.url, a.url}));
        // Reports of the old stream while the new one is awaited change nothing.
        status(QMediaPlayer::EndOfMedia);
        // 300 ms past the error, in the first row 95300. The later seek is still to 95000, so the
        // resume point is fixed when the error comes and late positions do not move it. In the
        // second row this must not create a resume point at all.
        position(errorAt + 300);
        QCOMPARE(rec->take(), QStringList{});

        resolver->answer(a.url, QUrl(QStringLiteral("https://cdn.example/2")));
        QCOMPARE(rec->take(), QStringList{"load(https://cdn.example/2,true)"});
        // Stopping the old source reports it loaded before the new one loads.
        playing(QMediaPlayer::StoppedState);
        status(QMediaPlayer::LoadedMedia);
        status(QMediaPlayer::LoadingMedia);
        status(QMediaPlayer::LoadedMedia);
        // Neither of the two loaded reports may bring out the seek. The first belongs to the old
        // source being stopped, and a seek sent then would be lost with it; so the resume waits
        // for playback.
        QCOMPARE(rec->take(), QStringList{"playing(false)"});
        playing();
        QCOMPARE(rec->take(), whenPlaying);
        // A pause and a further start must not jump back to the resume point: it is used up by the
        // first playing report.
        playing(QMediaPlayer::PausedState);
        playing();
        QVERIFY(!rec->take().join(' ').contains("seek"));
    }

    // The refreshed stream fails without having played once. Asking again would probably bring the
    // same result, so the track is skipped; compare the next test, where playback in between earns
    // another refresh.
    void secondWebErrorBeforePlayingSkips()
    {
        const Track a = web(QStringLiteral("w1"), QStringLiteral("A"));
        const Track next = local(QStringLiteral("n.mp3"), QStringLiteral("Next"));
        player->playQueue({a, next}, 0);
        resolver->answer(a.url, QUrl(QStringLiteral("https://cdn.example/1")));
        playing();
        // Gives the failure below a resume point of 95 s. It is there for the last check: that
        // point belongs to A and must not send Next to 95 s when it starts playing.
        position(95000);
        failure(QStringLiteral("cut"));
        resolver->answer(a.url, QUrl(QStringLiteral("https://cdn.example/2")));
        rec->take();
        QTest::ignoreMessage(QtWarningMsg, "[play] skipping 'A' — Could not open file");
        openFailure();
        QCOMPARE(rec->take(), (QStringList{"resolving(false)", "error(A: Could not open file)", "prefetching(false)",
                                           loadOf(next), "resolving(false)", "current(Next)"}));
        // The skipped track's resume point does not carry over.
        playing();
        QVERIFY(!rec->take().join(' ').contains("seek"));
    }

    // The first failure comes before any playback and is answered with a refresh. The playing
    // report of the second stream then clears the way for another, which makes three requests: the
    // start and two refreshes.
    void webTrackPlayingAgainGetsAnotherRefresh()
    {
        const Track a = web(QStringLiteral("w1"), QStringLiteral("A"));
        player->playQueue({a}, 0);
        resolver->answer(a.url, QUrl(QStringLiteral("https://cdn.example/1")));
        failure("cut");
        resolver->answer(a.url, QUrl(QStringLiteral("https://cdn.example/2")));
        playing();
        rec->take();
        failure("cut again");
        QCOMPARE(rec->take(), QStringList{"resolving(true)"});
        QCOMPARE(resolver->asked.size(), 3);
    }

    void refreshesPerStartAreBounded()
    {
        // A stream that plays and then fails, every time: a fresh one is
        // asked for a few times, then the track is skipped with its error.
        const Track a = web(QStringLiteral("w1"), QStringLiteral("A"));
        const Track next = local(QStringLiteral("n.mp3"), QStringLiteral("Next"));
        player->playQueue({a, next}, 0);
        resolver->answer(a.url, QUrl(QStringLiteral("https://cdn.example/0")));
        int refreshes = 0;
        // The limit of 10 merely keeps a controller that refreshes forever from hanging the test.
        // Rounds 1 to 3 each end in a new request; in round 4 the failure skips to Next, which
        // ends the loop.
        for (int round = 1; round <= 10 && player->currentTrack().url == a.url; ++round) {
            playing();
            rec->take();
            if (round == 4)
                QTest::ignoreMessage(QtWarningMsg, "[play] skipping 'A' — cut");
            failure(QStringLiteral("cut"));
            const QStringList got = rec->take();
            if (got == QStringList{"resolving(true)"}) {
                ++refreshes;
                resolver->answer(a.url, QUrl(QStringLiteral("https://cdn.example/%1").arg(round)));
            } else {
                // Index 0 is "resolving(false)", as with the other skips; the error line follows
                // it.
                QCOMPARE(got.value(1), "error(A: cut)");
            }
        }
        QCOMPARE(refreshes, 3);
        QCOMPARE(player->currentTrack().title, "Next");
        // One request for the start plus three refreshes. Playback between the failures renews the
        // permission to refresh, but not this total.
        QCOMPARE(resolver->asked.size(), 4);

        // Starting the track anew gives it its refreshes again.
        player->jumpTo(0);
        resolver->answer(a.url, QUrl(QStringLiteral("https://cdn.example/again")));
        playing();
        rec->take();
        failure(QStringLiteral("cut"));
        QCOMPARE(rec->take(), QStringList{"resolving(true)"});
    }

    void lateReportOfThePreviousLoad_data()
    {
        // The number selects which reports the test body sends for A: 0 the error, 1 invalid
        // media, 2 both, 3 the end of media, 4 the error of A followed by a failure of B itself.
        QTest::addColumn<int>("kind");
        QTest::newRow("an error") << 0;
        QTest::newRow("invalid media") << 1;
        QTest::newRow("an error, then invalid media") << 2;
        QTest::newRow("end of media") << 3;
        QTest::newRow("an error, then the new track's own invalid media") << 4;
    }
    void lateReportOfThePreviousLoad()
    {
        // The user moved on; the engine's report for the track before comes
        // after the new load was sent, and says nothing of the new track.
        QFETCH(int, kind);
        const Track a = local(QStringLiteral("a.mp3"), QStringLiteral("A"));
        const Track b = local(QStringLiteral("b.mp3"), QStringLiteral("B"));
        const Track c = local(QStringLiteral("c.mp3"), QStringLiteral("C"));
        player->playQueue({a, b, c}, 0);
        // Has to be saved before next(), because lastLoad then names the load of B. Reports sent
        // with this older id are what the controller must recognise as outdated.
        const quint64 loadOfA = rec->lastLoad;
        playing();
        player->next();
        QCOMPARE(player->currentTrack().title, "B");
        // The premise of the test: two loads must never share an id, or the reports of A could not
        // be told from those of B.
        QVERIFY(rec->lastLoad != loadOfA);
        rec->take();
        if (kind == 0 || kind == 2 || kind == 4)
            failureOf(loadOfA, QStringLiteral("late failure of A"));
        if (kind == 1 || kind == 2)
            statusOf(loadOfA, QMediaPlayer::InvalidMedia);
        if (kind == 3)
            statusOf(loadOfA, QMediaPlayer::EndOfMedia);
        // Guards against a controller that expects an invalid-media report after each error and
        // swallows the next one it sees. The error came from A and the status comes from B, so B
        // must be skipped with its own reason.
        if (kind == 4) {
            // A file that opens but is not media fails on this report alone.
            QTest::ignoreMessage(QtWarningMsg, "[play] skipping 'B' — Unsupported or corrupt file");
            status(QMediaPlayer::InvalidMedia);
            QCOMPARE(rec->take().value(1), "error(B: Unsupported or corrupt file)");
            return;
        }
        // Nothing at all may come of a late report: no error, no skip, and for an end of media no
        // step on to C.
        QCOMPARE(rec->take(), QStringList{});
        QCOMPARE(player->currentTrack().title, "B");
        // B's own failure is still told.
        QTest::ignoreMessage(QtWarningMsg, "[play] skipping 'B' — broken");
        failure(QStringLiteral("broken"));
        QCOMPARE(rec->take().value(1), "error(B: broken)");
    }

    void earlyEndOfAStream_data()
    {
        // The backend reports the length as the position when a stream ends,
        // so how long it played and where it was sent to are what tell.
        QTest::addColumn<Track>("track");
        // A length of 0 means that no duration is reported, a seekTo of -1 that no seek is made,
        // and playFor is real time in milliseconds. The expected line must be among those emitted
        // at the end of the stream.
        QTest::addColumn<qlonglong>("length");
        QTest::addColumn<qlonglong>("seekTo");
        QTest::addColumn<int>("playFor");
        QTest::addColumn<QString>("expected");
        const QString told = QStringLiteral("error(S: The stream ended just after it started)");
        const Track song = subsonic(QStringLiteral("srv1"), QStringLiteral("s1"), QStringLiteral("S"));
        const QString next = QStringLiteral("current(N)");
        QTest::newRow("server song of 180 s, ended at once") << song << 180000LL << -1LL << 0 << told;
        QTest::newRow("web page of 180 s, ended at once: a fresh stream")
            << web(QStringLiteral("w1"), QStringLiteral("S")) << 180000LL << -1LL << 0
            << QStringLiteral("resolving(true)");
        // These two rows differ in the rest left unplayed: 180000 - 178000 is 2000 ms, an end that
        // came too early, while 180000 - 179500 is 500 ms and passes for a normal end.
        QTest::newRow("sent to 2 s before the end") << song << 180000LL << 178000LL << 0 << told;
        QTest::newRow("sent to half a second before the end") << song << 180000LL << 179500LL << 0 << next;
        QTest::newRow("a track shorter than a second") << song << 900LL << -1LL << 0 << next;
        // After 1200 ms of playing, 800 ms of the 2000 are unaccounted for, which is still taken
        // as played out. It is the row that needs the real wait.
        QTest::newRow("a track of 2 s that played out") << song << 2000LL << -1LL << 1200 << next;
        QTest::newRow("live stream without a length") << song << 0LL << -1LL << 0 << next;
        QTest::newRow("local file") << local(QStringLiteral("s.mp3"), QStringLiteral("S")) << 180000LL << -1LL << 0
                                    << next;
    }
    void earlyEndOfAStream()
    {
        QFETCH(Track, track);
        QFETCH(qlonglong, length);
        QFETCH(qlonglong, seekTo);
        QFETCH(int, playFor);
        QFETCH(QString, expected);
        player->playQueue({track, local(QStringLiteral("n.mp3"), QStringLiteral("N"))}, 0);
        // A web page has no load until its stream is known. Server songs and local files were
        // loaded by playQueue() already, so there is nothing to answer for them.
        if (!isLocalTrack(track) && !isSubsonicTrack(track))
            resolver->answer(track.url, QUrl(QStringLiteral("https://cdn.example/s")));
        if (length > 0)
            duration(length);
        if (seekTo >= 0)
            player->setPosition(seekTo);
        playing();
        // Waits in real time, since reported positions cannot show how long a stream played: the
        // next step reports the full length whatever happened.
        if (playFor > 0)
            QTest::qWait(playFor);
        // As the backend ends a stream: the length as position, then the end.
        if (length > 0)
            position(length);
        // Discards the start, so the checks below see only what the end of the stream sets off.
        rec->take();
        if (expected.startsWith("error("))
            QTest::ignoreMessage(QtWarningMsg, "[play] skipping 'S' — The stream ended just after it started");
        status(QMediaPlayer::EndOfMedia);
        const QStringList got = rec->take();
        QVERIFY2(got.contains(expected), qPrintable(got.join(' ')));
        // An early end is told exactly once, and a normal end or a refresh shows no error to the
        // user.
        QCOMPARE(got.filter("error(").size(), expected.startsWith("error(") ? 1 : 0);
        if (expected != QStringLiteral("resolving(true)"))
            return;
        // The fresh stream starts where the first was sent, not at the length
        // its last report gave, and ends the same way each time: after its
        // refreshes the track is skipped with the reason.
        for (int round = 1; round <= 4 && player->currentTrack().url == track.url; ++round) {
            resolver->answer(track.url, QUrl(QStringLiteral("https://cdn.example/s%1").arg(round)));
            duration(length);
            playing();
            position(length);
            // The position reported just before the end was the full length. Using it as a resume
            // point would send the fresh stream straight to its end.
            QVERIFY(!rec->take().join(' ').contains("seek("));
            if (round == 3)
                QTest::ignoreMessage(QtWarningMsg, "[play] skipping 'S' — The stream ended just after it started");
            status(QMediaPlayer::EndOfMedia);
        }
        QCOMPARE(player->currentTrack().title, "N");
        QCOMPARE(resolver->asked.size(), 4);
    }

    void failuresUpToQueueLengthStop_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("one failing track") << 1;
        QTest::newRow("three failing local files") << 3;
    }
    // As many failures in a row as the queue has entries means that nothing in it can be played,
    // so the engine is stopped once and the last track tried stays current.
    void failuresUpToQueueLengthStop()
    {
        QFETCH(int, size);
        QList<Track> q;
        for (int i = 0; i < size; ++i)
            q << local(QStringLiteral("%1.mp3").arg(i), QStringLiteral("F%1").arg(i));
        player->playQueue(q, 0);
        rec->take();
        for (int i = 0; i < size; ++i)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("skipping 'F"));
        // openFailure() looks up the latest load anew in each round, so each one fails the track
        // that the round before skipped to. If the error and the status counted as two failures,
        // the stop would come too early.
        for (int i = 0; i < size; ++i)
            openFailure();
        const QStringList got = rec->take();
        QCOMPARE(got.filter("error(").size(), size);
        QCOMPARE(got.last(), "engineStop");
        QCOMPARE(got.filter("engineStop").size(), 1);
        QCOMPARE(player->currentTrack().title, QStringLiteral("F%1").arg(size - 1));
    }

    void goodTrackAfterFailingOneIsNotSkipped()
    {
        // The invalid-media report that follows an open failure arrives after
        // the skip: it belongs to the failed file, not to the next one.
        const Track bad = local(QStringLiteral("bad.mp3"), QStringLiteral("Bad"));
        const Track good = local(QStringLiteral("good.mp3"), QStringLiteral("Good"));
        player->playQueue({bad, good}, 0);
        rec->take();
        QTest::ignoreMessage(QtWarningMsg, "[play] skipping 'Bad' — Could not open file");
        openFailure();
        // The reports of the good file's own load. Being loaded is no error, and the next lines
        // show that it does not clear the failure count either.
        status(QMediaPlayer::LoadingMedia);
        status(QMediaPlayer::LoadedMedia);
        QCOMPARE(rec->take().filter("error(").size(), 1);
        QCOMPARE(player->currentTrack().title, "Good");
        // A file that opens but is not media still fails on its own report.
        QTest::ignoreMessage(QtWarningMsg, "[play] skipping 'Good' — Unsupported or corrupt file");
        status(QMediaPlayer::InvalidMedia);
        // The stop follows because Bad and Good make two failures in a queue of two, with no
        // playback in between.
        QCOMPARE(rec->take(), (QStringList{"resolving(false)", "error(Good: Unsupported or corrupt file)", "engineStop"}));
    }

    void failingLastEntryStaysWithoutStop()
    {
        const QList<Track> q{local("a.mp3", "A"), local("b.mp3", "B"), local("c.mp3", "C")};
        // Starts at the last of three entries. One failure is fewer than the queue length, so
        // there is no stop command, and with repeat off there is no next track to start: C stays
        // current.
        player->playQueue(q, 2);
        rec->take();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("skipping 'C'"));
        failure("broken");
        QCOMPARE(rec->take(), (QStringList{"resolving(false)", "error(C: broken)"}));
        // Further reports for a load that has already been given up are dropped, so the user reads
        // the error once.
        failure("broken");
        status(QMediaPlayer::InvalidMedia);
        QCOMPARE(rec->take(), QStringList{});
        QCOMPARE(player->currentIndex(), 2);
    }

    void sameFailingUrlTwiceInARow()
    {
        const Track a = local("a.mp3", "A");
        player->playQueue({a, a, local("z.mp3", "Z")}, 0);
        rec->take();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("skipping 'A'"));
        openFailure();
        openFailure();
        const QStringList got = rec->take();
        QCOMPARE(got.filter("error(").size(), 1);
        QVERIFY(!got.contains("engineStop"));
        QCOMPARE(player->currentIndex(), 1);
    }

    void endOfMediaAdvancesAndResetsFailures()
    {
        const Track a = local("a.mp3", "A");
        const Track z = local("z.mp3", "Z");
        player->playQueue({a, z}, 0);
        rec->take();
        // The end of A starts Z just as a manual start would. The end of Z has no successor with
        // repeat off, so nothing is emitted and Z stays the current track.
        status(QMediaPlayer::EndOfMedia);
        QCOMPARE(rec->take(), (QStringList{"prefetching(false)", loadOf(z), "resolving(false)", "current(Z)"}));
        status(QMediaPlayer::EndOfMedia);
        QCOMPARE(rec->take(), QStringList{});
        QCOMPARE(player->currentTrack().title, "Z");
    }

    // W has no load yet, so lastLoad is still that of A and both reports carry the newest id there
    // is. The id cannot expose them as outdated; the controller has to know that it is waiting for
    // a stream. Otherwise the end of A would skip W before it was heard.
    void endOfPreviousSourceWhileWebTrackResolves()
    {
        const QList<Track> q{local("a.mp3", "A"), web("w", "W"), local("c.mp3", "C")};
        player->playQueue(q, 0);
        playing();
        player->next();
        rec->take();
        // The engine still plays A until W's stream is known.
        status(QMediaPlayer::EndOfMedia);
        failure("late failure of A");
        QCOMPARE(rec->take(), QStringList{});
        QCOMPARE(player->currentTrack().title, "W");
    }

    // An error of a server song leads to the skip directly. Unlike a web page it is not refreshed,
    // and the resolver is never asked.
    void subsonicErrorSkipsAtOnce()
    {
        const Track s = subsonic("srv1", "s1", "S");
        player->playQueue({s, local("n.mp3", "N")}, 0);
        rec->take();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("skipping 'S'"));
        openFailure("Server said no");
        QCOMPARE(rec->take().value(1), "error(S: Server said no)");
        QCOMPARE(resolver->asked, QList<QUrl>{});
    }

    // ---- prefetch

    void prefetchOnceNearTheEnd()
    {
        const Track a = local("a.mp3", "A");
        const Track w = web("w2", "W");
        player->playQueue({a, w}, 0);
        // With 25000 ms the window opens at 5000: position 4999 leaves 20001 ms and does nothing,
        // position 5000 leaves exactly 20000 and asks for the next page. The later positions lie
        // in the window too, but the request is made once.
        duration(25000);
        rec->take();
        position(4999);
        QCOMPARE(rec->take(), QStringList{});
        QCOMPARE(resolver->asked, QList<QUrl>{});
        position(5000);
        QCOMPARE(rec->take(), QStringList{"prefetching(true)"});
        QCOMPARE(resolver->asked, QList<QUrl>{w.url});
        position(6000);
        position(24000);
        QCOMPARE(resolver->asked.size(), 1);

        // The answer is for a track not yet current: only the mark goes.
        resolver->answer(w.url, QUrl(QStringLiteral("https://cdn.example/w2")));
        QCOMPARE(rec->take(), QStringList{"prefetching(false)"});
        // Once current, the cached stream loads at once.
        status(QMediaPlayer::EndOfMedia);
        // The load comes directly at the start, without "resolving(true)", and the count of
        // requests stays at one: the stream fetched ahead is used and not asked for again.
        QCOMPARE(rec->take(), (QStringList{"prefetching(false)", "load(https://cdn.example/w2,true)",
                                           "resolving(false)", "current(W)"}));
        QCOMPARE(resolver->asked.size(), 1);
    }

    void refreshIsNotDisplacedByAPrefetch()
    {
        // The old stream keeps reporting positions near its end while its
        // refresh is awaited; the next page must not take the request's place.
        const Track a = web(QStringLiteral("w1"), QStringLiteral("A"));
        const Track b = web(QStringLiteral("w2"), QStringLiteral("B"));
        player->playQueue({a, b}, 0);
        resolver->answer(a.url, QUrl(QStringLiteral("https://cdn.example/1")));
        playing();
        duration(200000);
        // Leaves 50 s, so nothing is prefetched before the failure. The positions 185000 and
        // 190000 leave 15 and 10 s and would ask for B if the refresh of A were not pending.
        position(150000);
        failure(QStringLiteral("cut"));
        rec->take();
        position(185000);
        position(190000);
        QCOMPARE(resolver->asked, (QList<QUrl>{a.url, a.url}));
        resolver->answer(a.url, QUrl(QStringLiteral("https://cdn.example/2")));
        QCOMPARE(rec->take(), QStringList{"load(https://cdn.example/2,true)"});
        // Once the fresh stream plays, the next page is still prefetched.
        playing();
        // No new duration was reported, so the 200000 ms from the first stream still apply and 10
        // s remain. The prefetch held back earlier is made now.
        position(190000);
        QCOMPARE(resolver->asked, (QList<QUrl>{a.url, a.url, b.url}));
    }

    void noPrefetch_data()
    {
        QTest::addColumn<QList<Track>>("queue");
        QTest::addColumn<int>("repeat");
        QTest::addColumn<qlonglong>("length");
        // At position 0 exactly 20000 ms remain, which would be inside the window for a longer
        // track. The row shows that a track has to be longer than the window itself to prefetch at
        // all.
        QTest::newRow("track of exactly 20000 ms") << QList<Track>{local("a.mp3", "A"), web("w", "W")} << 0 << 20000LL;
        QTest::newRow("next is a local file") << QList<Track>{local("a.mp3", "A"), local("b.mp3", "B")} << 0 << 60000LL;
        QTest::newRow("next is a subsonic song") << QList<Track>{local("a.mp3", "A"), subsonic("srv1", "1", "S")} << 0 << 60000LL;
        // Mode 2 is repeat one: the track to follow is the same page again, so V must not be asked
        // for although it stands next in the queue.
        QTest::newRow("repeat one: the same page") << QList<Track>{web("w", "W"), web("v", "V")} << 2 << 60000LL;
        QTest::newRow("nothing next") << QList<Track>{local("a.mp3", "A")} << 0 << 60000LL;
    }
    void noPrefetch()
    {
        QFETCH(QList<Track>, queue);
        QFETCH(int, repeat);
        QFETCH(qlonglong, length);
        player->setRepeatMode(RepeatMode(repeat));
        player->playQueue(queue, 0);
        if (!isLocalTrack(queue.first()))
            resolver->answer(queue.first().url, QUrl(QStringLiteral("https://cdn.example/first")));
        // Forgets the request that the start of a web track made, so whatever the list holds
        // afterwards would be a prefetch.
        resolver->asked.clear();
        duration(length);
        rec->take();
        // Walks through the whole track in steps of one second, both ends included, so the result
        // does not hang on one chosen position.
        for (qlonglong p = 0; p <= length; p += 1000)
            position(p);
        QCOMPARE(rec->take(), QStringList{});
        QCOMPARE(resolver->asked, QList<QUrl>{});
    }

    // ---- queue intake

    void intake_data()
    {
        // The index columns use -1 for no start track. The expected texts are albums where a track
        // has one and titles otherwise, as intake() builds them.
        QTest::addColumn<QStringList>("patterns");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QList<Track>>("tracks");
        QTest::addColumn<int>("start");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<int>("expectedStart");

        const QStringList intro{QStringLiteral("^intro$")};
        // " Intro " is trimmed before matching and goes. "Intro (live)" fails the closing anchor,
        // and the web and server tracks stay although their titles match, since the patterns apply
        // to local files alone.
        QTest::newRow("anchored pattern: trimmed, any case; remote and longer titles stay")
            << intro << 0
            << QList<Track>{local("1.mp3", " Intro "), local("2.mp3", "Intro (live)"), web("w", "Intro"),
                            subsonic("srv1", "9", "INTRO"), local("3.mp3", "Song")}
            << -1 << QStringList{"Intro (live)", "Intro", "INTRO", "Song"} << -1;
        // Skit 1 is removed from in front of the start track, so its index moves from 2 to 1. The
        // track the user chose is never filtered away.
        QTest::newRow("the start track is kept even when it matches")
            << QStringList{QStringLiteral("skit")} << 0
            << QList<Track>{local("1.mp3", "Skit 1"), local("2.mp3", "Song"), local("3.mp3", "Skit 2")}
            << 2 << QStringList{"Song", "Skit 2"} << 1;
        // The pattern of two blanks must not be trimmed into an empty one, which would match every
        // title and remove "Anything" too.
        QTest::newRow("an invalid pattern is left out, the others apply")
            << QStringList{QStringLiteral("[unclosed"), QStringLiteral("  "), QStringLiteral("bonus")} << 0
            << QList<Track>{local("1.mp3", "[unclosed"), local("2.mp3", "Bonus Track"), local("3.mp3", "Anything")}
            << -1 << QStringList{"[unclosed", "Anything"} << -1;
        // Fails if the patterns are glued into one expression: "\1" would then count the groups of
        // its neighbours, the verb would no longer stand at the beginning, where it has to be, and
        // "(?-i)" could reach further than its own pattern. Each pattern removes one title here
        // and spares its near miss, such as "la la" against "la li".
        QTest::newRow("patterns with groups, options and verbs keep their own meaning")
            << QStringList{QStringLiteral("^(\\w+) \\1$"), QStringLiteral("(?-i)^CAPS$"), QStringLiteral("(*UTF)^x$"),
                           QStringLiteral("^(?:a|b)$"), QStringLiteral("y(?=z)")}
            << 0
            << QList<Track>{local("1.mp3", "la la"), local("2.mp3", "la li"), local("3.mp3", "CAPS"),
                            local("4.mp3", "caps"), local("5.mp3", "X"), local("6.mp3", "B"), local("7.mp3", "ab"),
                            local("8.mp3", "yz"), local("9.mp3", "zy")}
            << -1 << QStringList{"la li", "caps", "ab", "zy"} << -1;
        QTest::newRow("start outside the list becomes -1")
            << intro << 0 << QList<Track>{local("1.mp3", "Intro"), local("2.mp3", "A")} << 5 << QStringList{"A"} << -1;

        auto tagged = [](const QString& file, const QString& artist, const QString& title, int kbps) {
            Track t = local(file, title, artist, kbps);
            t.album = file; // tells the copies apart in the result
            return t;
        };
        // The better copy takes the place of the first one instead of its own later place, so the
        // order of the list holds. The start index 1 pointed at the MP3 and now means the FLAC
        // there.
        QTest::newRow("mode 1: FLAC replaces the MP3 at its place; start follows")
            << QStringList{} << 1
            << QList<Track>{local("x.mp3", "X"), tagged("s.mp3", "Art", "Song", 320), local("y.mp3", "Y"),
                            tagged("s.flac", "Art", "Song", 900)}
            << 1 << QStringList{"X", "s.flac", "Y"} << 1;
        // The start track is the copy that is dropped, so its index moves to the surviving copy at
        // 0.
        QTest::newRow("mode 1: bitrate does not count, the first copy stays")
            << QStringList{} << 1
            << QList<Track>{tagged("a.mp3", "Art", "Song", 128), tagged("b.mp3", "Art", "Song", 320)}
            << 1 << QStringList{"a.mp3"} << 0;
        // Here the start track is the better copy: it moves from index 2 to the place of the
        // first, and the index follows to 0.
        QTest::newRow("mode 2: the higher bitrate replaces in place")
            << QStringList{} << 2
            << QList<Track>{tagged("a.mp3", "Art", "Song", 128), local("z.mp3", "Z"), tagged("b.mp3", "Art", "Song", 320)}
            << 2 << QStringList{"b.mp3", "Z"} << 0;
        QTest::newRow("mode 2: equal rank and bitrate keep the first")
            << QStringList{} << 2
            << QList<Track>{tagged("a.ogg", "Art", "Song", 192), tagged("b.mp3", "Art", "Song", 192)}
            << -1 << QStringList{"a.ogg"} << -1;
        // The quality tier is compared before the bitrate: 100 kbps of WAV win against 320 kbps of
        // MP3.
        QTest::newRow("mode 5 behaves as 2; lossless still beats a higher bitrate")
            << QStringList{} << 5
            << QList<Track>{tagged("a.wav", "Art", "Song", 100), tagged("b.mp3", "Art", "Song", 320)}
            << -1 << QStringList{"a.wav"} << -1;
        QTest::newRow("keys ignore case and surrounding blanks")
            << QStringList{} << 1
            << QList<Track>{tagged("a.mp3", " The Band ", "Song", 0), tagged("b.FLAC", "the band", "SONG ", 0)}
            << -1 << QStringList{"b.FLAC"} << -1;
        // Upper and lower case of "Ö" and "Ó" are the same key, but accents are kept: "Bjork" and
        // "Joga" without them form another song, so two entries remain.
        QTest::newRow("non-ASCII keys are lower-cased in full")
            << QStringList{} << 1
            << QList<Track>{tagged("a.mp3", "BJÖRK", "Jóga", 0), tagged("b.flac", "björk ", "JÓGA", 0),
                            tagged("c.flac", "Bjork", "Joga", 0)}
            << 0 << QStringList{"b.flac", "c.flac"} << 0;
        // The key has to keep artist and title apart: simply strung together, "X" with no title
        // and no artist with "X" would be one song. Tracks with neither have no key and are never
        // taken for copies.
        QTest::newRow("artist-only and title-only are different; untagged never merge")
            << QStringList{} << 2
            << QList<Track>{tagged("a.mp3", "X", "", 0), tagged("b.flac", "", "X", 0), tagged("c.mp3", "", "", 0),
                            tagged("d.flac", "", "", 0)}
            << -1 << QStringList{"a.mp3", "b.flac", "c.mp3", "d.flac"} << -1;
        Track w1 = web("w1", "Song", "Art");
        w1.album = "web1";
        Track w2 = web("w2", "Song", "Art");
        w2.album = "web2";
        Track s1 = subsonic("srv1", "1", "Song", "Art");
        s1.album = "sub1";
        // Remote tracks neither merge with each other nor with a local file of the same name, so
        // the start index stays as it was.
        QTest::newRow("remote copies pass unchanged")
            << QStringList{} << 2 << QList<Track>{w1, s1, w2, tagged("l.mp3", "Art", "Song", 0)}
            << 2 << QStringList{"web1", "sub1", "web2", "l.mp3"} << 2;
        // Shows the order of the two filters: the patterns go first, so both FLAC copies are gone
        // before quality is compared. The MP3 survives the pattern as the start track and has no
        // rival left.
        QTest::newRow("an ignored copy never competes; start track survives both filters")
            << QStringList{QStringLiteral("demo")} << 1
            << QList<Track>{tagged("a.flac", "Art", "Demo", 0), tagged("b.mp3", "Art", "Demo", 0),
                            tagged("c.flac", "Art", "Demo", 0)}
            << 1 << QStringList{"b.mp3"} << 0;
    }
    void intake()
    {
        QFETCH(QStringList, patterns);
        QFETCH(int, mode);
        QFETCH(QList<Track>, tracks);
        QFETCH(int, start);
        QFETCH(QStringList, expected);
        QFETCH(int, expectedStart);
        // Registered for the one row with a broken pattern; in any other row the message would
        // never come and the test would fail for that.
        if (patterns.contains("[unclosed"))
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("invalid title pattern '\\[unclosed'"));
        player->setIgnorePatterns(patterns);
        player->setPreferHq(mode);
        // Passed by address: filterIncoming() reads the start index from it and writes the new one
        // back, so a copy keeps the fetched value intact.
        int s = start;
        const QList<Track> out = player->filterIncoming(tracks, &s);
        QStringList got;
        for (const Track& t : out)
            got << (t.album.isEmpty() ? t.title : t.album);
        QCOMPARE(got, expected);
        QCOMPARE(s, expectedStart);
    }

    // The tier comes from the suffix of the file name, in either case, and not from a directory
    // that happens to be called "dir.flac". Remote tracks get -1 even when the id ends in a known
    // suffix.
    void qualityTiers()
    {
        QCOMPARE(qualityTier(local("a.FLAC", "")), 2);
        QCOMPARE(qualityTier(local("a.tak", "")), 2);
        QCOMPARE(qualityTier(local("a.mp3", "")), 1);
        QCOMPARE(qualityTier(local("no-suffix", "")), 1);
        QCOMPARE(qualityTier(local("dir.flac/file", "")), 1);
        QCOMPARE(qualityTier(web("w", "")), -1);
        QCOMPARE(qualityTier(subsonic("srv1", "a.flac", "")), -1);
    }

    void playQueueWithoutValidStart()
    {
        player->playQueue({local("a.mp3", "A")}, 0);
        rec->take();
        // With -1 the queue is replaced and nothing is started. The engine is stopped and an empty
        // track is announced as current, so that the old one does not stay on display.
        player->playQueue({local("b.mp3", "B")}, -1);
        QCOMPARE(rec->take(), (QStringList{"queue(B)", "engineStop", "current()"}));
        QVERIFY(player->currentTrack().url.isEmpty());
        QCOMPARE(player->currentIndex(), -1);
    }

    void enqueueStartsNothing()
    {
        player->setIgnorePatterns({QStringLiteral("skip")});
        player->enqueue({local("a.mp3", "A")});
        player->enqueue({local("s.mp3", "Skip me")});
        // The second line is the same queue again: an addition that is filtered away completely
        // still announces it, whereas enqueueing an empty list emits nothing.
        QCOMPARE(rec->take(), (QStringList{"queue(A)", "queue(A)"}));
        QVERIFY(player->currentTrack().url.isEmpty());
        // A queue with nothing current starts at its first entry.
        player->enqueue({local("b.mp3", "B")});
        rec->take();
        player->play();
        QCOMPARE(rec->take().last(), "current(A)");
    }

    void readyQueueIsFiltered()
    {
        player->setIgnorePatterns({QStringLiteral("^x")});
        // Setting the ready queue is silent; it becomes the real queue, and is announced, when
        // play() finds nothing else to start.
        player->setReadyQueue({local("1.mp3", "x1"), local("2.mp3", "Keep"), local("3.mp3", "x3")});
        QCOMPARE(rec->take(), QStringList{});
        player->play();
        QCOMPARE(rec->take(), (QStringList{"queue(Keep)", "prefetching(false)", loadOf(local("2.mp3", "Keep")),
                                           "resolving(false)", "current(Keep)"}));
        // Everything filtered away: the queue is announced empty, nothing starts.
        player->clearQueue();
        // clearQueue() leaves the track A kept current alone, so a start at -1 is needed to drop
        // it as well. Otherwise play() would act on that track and not turn to the ready queue.
        player->playQueue({}, -1);
        rec->take();
        player->setReadyQueue({local("1.mp3", "x1")});
        player->play();
        QCOMPARE(rec->take(), QStringList{"queue()"});
        QVERIFY(player->currentTrack().url.isEmpty());
    }

    // Empties the list and sends the engine no command: the track goes on playing and stays
    // current. When it ends there is nothing to follow, and the end passes without a signal.
    void clearQueueLeavesPlaybackAlone()
    {
        player->playQueue({local("a.mp3", "A"), local("b.mp3", "B")}, 0);
        rec->take();
        player->clearQueue();
        QCOMPARE(rec->take(), QStringList{"queue()"});
        QCOMPARE(player->currentTrack().title, "A");
        status(QMediaPlayer::EndOfMedia);
        QCOMPARE(rec->take(), QStringList{});
    }

    void dedupe_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("removed");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<int>("currentAfter");
        // The second A goes and the first stays. B stands in front of the removed entry, so its
        // index does not change.
        QTest::newRow("[A, B, A, C] with B current") << QStringList{"A", "B", "A", "C"} << 1 << 1
                                                    << QStringList{"A", "B", "C"} << 1;
        // The entry that is playing is itself the one to be removed. The index moves to the first
        // copy, from 2 to 0, and playback goes on because both are the same track.
        QTest::newRow("current is the second copy") << QStringList{"A", "B", "A"} << 2 << 1
                                                   << QStringList{"A", "B"} << 0;
        QTest::newRow("no duplicates") << QStringList{"A", "B", "C"} << 0 << 0 << QStringList{"A", "B", "C"} << 0;
    }
    void dedupe()
    {
        QFETCH(QStringList, names);
        QFETCH(int, current);
        QFETCH(int, removed);
        QFETCH(QStringList, after);
        QFETCH(int, currentAfter);
        QList<Track> q;
        // Equal names give equal URLs and titles, which is what makes two entries duplicates here.
        for (const QString& n : names)
            q << local(n + ".mp3", n);
        player->playQueue(q, current);
        rec->take();
        QCOMPARE(player->dedupeQueue(), removed);
        // The playing track is never interrupted: no engine command.
        QCOMPARE(rec->take(), removed ? QStringList{"queue(" + after.join(',') + ")"} : QStringList{});
        QCOMPARE(titles(player->queue()), after);
        QCOMPARE(player->currentIndex(), currentAfter);
    }
};

// Creates a QCoreApplication, which supplies the event loop that QTRY_COMPARE and qWait() need,
// without requiring a display. The moc file is included below it because the test class with its
// Q_OBJECT macro is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestPlayerController)
#include "tst_playercontroller.moc"
