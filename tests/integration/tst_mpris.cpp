/*
 * Runs a player in this process, exposes it on the session bus, and checks it from outside with
 * playerctl, gdbus and a second bus connection. A typical test changes something through a tool or
 * the player object, pumps the event loop until the effect has crossed the bus, then compares
 * player state, property text and recorded signals. The tests share one player, one queue and one
 * signal record, and Qt Test runs them in the order they are declared, so several start from the
 * state that an earlier one left. A shuffle change sent on purpose serves as the marker that
 * earlier signals have arrived.
 */
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QXmlStreamReader>

#include <cmath>
#include <memory>

#include "core/format.h"
#include "core/track.h"
#include "integration/mediasession.h"
#include "integration/mpriscontroller.h"
#include "playback/playercontroller.h"
#include "sources/mediasources.h"
#include "sources/remoteresolver.h"
#include "tests/support/audiofiles.h"
#include "tests/support/testsupport.h"

namespace {

// The part after the standard prefix is the name playerctl knows the player by, so this constant
// and the --player argument must change together.
const QString service = QStringLiteral("org.mpris.MediaPlayer2.zerurorerori");
// The MPRIS standard fixes this object path; clients look for the player nowhere else.
const QString path = QStringLiteral("/org/mpris/MediaPlayer2");
const QString playerIface = QStringLiteral("org.mpris.MediaPlayer2.Player");

// Runs a desktop tool to its end while this process keeps serving the bus.
struct ToolResult
{
    // Stays -1 when the tool did not start, ran too long or crashed, so a comparison with 0 fails
    // in those cases too.
    int exitCode = -1;
    QString out;
    QString err;
};

// Returns a result in all cases instead of failing the test itself, so callers have to check
// exitCode or the text.
ToolResult runTool(const QString& program, const QStringList& args,
                   const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    ToolResult r;
    if (!p.waitForStarted(5000))
        return r;
    // The wait has to run the event loop: the tool is usually asking this very process for
    // something, and a blocking waitForFinished() would leave that call unanswered until the time
    // ran out.
    if (!QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, 15000)) {
        // A tool that hangs is killed and collected here, before the QProcess goes out of scope.
        // Its output is dropped and exitCode stays -1.
        p.kill();
        p.waitForFinished(2000);
        return r;
    }
    // exitCode() means something only after a normal exit, so a crash is mapped to -1.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    // Trimming takes off the final newline, so tests can compare with the bare text. Newlines
    // between lines stay, which the player list relies on.
    r.out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    r.err = QString::fromUtf8(p.readAllStandardError()).trimmed();
    return r;
}

ToolResult playerctl(const QStringList& args)
{
    // Naming the player keeps playerctl from choosing another one that happens to be on the same
    // bus.
    return runTool(QStringLiteral("playerctl"), QStringList{QStringLiteral("--player=zerurorerori")} + args);
}

// gdbus prints values with their D-Bus types ("objectpath '…'", "int64 …"),
// which makes it the check on what really goes over the bus.
ToolResult gdbusCall(const QString& method, const QStringList& args = {}, const QString& dest = service)
{
    // The "--" ends gdbus's options. Without it a negative argument such as -5000000 would be read
    // as an option and not as an offset.
    return runTool(QStringLiteral("gdbus"), QStringList{QStringLiteral("call"), QStringLiteral("--session"),
                                                        QStringLiteral("--dest"), dest,
                                                        QStringLiteral("--object-path"), path,
                                                        QStringLiteral("--method"), method, QStringLiteral("--")}
                                                + args);
}

// The answer is a tuple around a variant, so a true boolean reads "(<true>,)": the parentheses
// belong to the reply, the angle brackets to the variant.
ToolResult getBusProperty(const QString& iface, const QString& name)
{
    return gdbusCall(QStringLiteral("org.freedesktop.DBus.Properties.Get"), {iface, name});
}

// The value is GVariant text and needs its own angle brackets, as in "<0.5>", because Set takes a
// variant and not a bare double.
ToolResult setBusProperty(const QString& iface, const QString& name, const QString& gvariant)
{
    return gdbusCall(QStringLiteral("org.freedesktop.DBus.Properties.Set"), {iface, name, gvariant});
}

// What a second client on the bus sees: every PropertiesChanged and Seeked
// signal of the player, in order.
class Observer : public QObject
{
    Q_OBJECT

public:
    // One PropertiesChanged signal with its three arguments. Keeping signals apart lets tests
    // check which properties were sent together.
    struct Change
    {
        QString iface;
        QVariantMap props;
        QStringList invalidated;
    };

    // Opens a named connection of its own beside the shared sessionBus(), so the signals make the
    // trip over the bus as they would for another program.
    Observer() : bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("observer")))
    {
        // The slot is matched by this text at run time. Its types must fit the signal's s, a{sv}
        // and as, or nothing is delivered.
        bus.connect(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                    QStringLiteral("PropertiesChanged"), this,
                    SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
        bus.connect(service, path, playerIface, QStringLiteral("Seeked"), this, SLOT(onSeeked(qlonglong)));
    }

    // Closes the connection under the name it was opened with; the two strings have to stay equal.
    ~Observer() override { QDBusConnection::disconnectFromBus(QStringLiteral("observer")); }

    // The index must exist, as at() does not check it in release builds. Callers first wait until
    // enough signals have been recorded.
    QStringList keysOf(int i) const
    {
        QStringList k = changes.at(i).props.keys();
        k.sort();
        return k;
    }

    // Also used to send a raw call in volumeNotANumber(), which makes that call come from a second
    // client.
    QDBusConnection bus;
    // Grows for the whole run and is not cleared. Tests remember its size before they act and read
    // from that index on, so removing entries would shift their windows.
    QList<Change> changes;
    // Unlike changes, this list is cleared by a test right before the step it checks.
    QList<qlonglong> seeked;

public slots:
    void onPropertiesChanged(const QString& iface, const QVariantMap& props, const QStringList& invalidated)
    {
        changes << Change{iface, props, invalidated};
    }
    void onSeeked(qlonglong us) { seeked << us; }
};

// Takes both forms of the metadata. A map nested in a received signal is still a packed
// QDBusArgument and has to be unpacked, while a map taken directly from the controller is
// converted as it is.
QVariantMap metadataOf(const QVariant& v)
{
    if (v.canConvert<QDBusArgument>())
        return qdbus_cast<QVariantMap>(v.value<QDBusArgument>());
    return v.toMap();
}

Track makeTrack(const QString& file, const QString& title, const QString& artist, const QString& album, int no)
{
    Track t;
    t.url = QUrl::fromLocalFile(file);
    t.title = title;
    t.artist = artist;
    t.album = album;
    t.trackNo = no;
    t.artUrl = QStringLiteral("file:///covers/%1.png").arg(no);
    return t;
}

} // namespace

// The order of the slots is part of the test. Those that need an empty queue come before
// playingTrack(), positionRequests() works on the queue that one loads, and changeSignals()
// expects the Stopped state and first track that transport() leaves.
class TestMpris : public QObject
{
    Q_OBJECT

private:
    // Each of these is handed to the next as a raw pointer. Members are destroyed in reverse
    // order, so the player goes before the sources, and the sources before the resolver.
    std::unique_ptr<RemoteResolver> resolver;
    std::unique_ptr<MediaSources> sources;
    std::unique_ptr<PlayerController> player;
    // A plain pointer set in initTestCase() and not deleted by this class. It must not be used
    // once cleanupTestCase() has reset the player.
    MprisController* mpris = nullptr;
    std::unique_ptr<Observer> observer;
    QList<Track> tracks;

    // Lets the observer see every signal sent so far: a marker change that
    // the observer waits for comes after all of them on the bus. The marker
    // flips shuffle and back, so the play order is left as it was.
    QList<Observer::Change> changesUpToMarker(int from)
    {
        // Looks from index start for a signal that carries Shuffle alone with the wanted value,
        // and gives its index, or -1 after five seconds. It scans the recorded list, so a signal
        // that came in before the wait began is found as well.
        auto waitShuffle = [&](bool value, int start) {
            int found = -1;
            (void)QTest::qWaitFor(
                [&] {
                    for (int i = start; i < observer->changes.size(); ++i) {
                        const QVariantMap& p = observer->changes.at(i).props;
                        if (p.size() == 1 && p.contains(QStringLiteral("Shuffle"))
                            && p.value(QStringLiteral("Shuffle")).toBool() == value) {
                            found = i;
                            return true;
                        }
                    }
                    return false;
                },
                5000);
            return found;
        };
        // Work the player queued for itself goes out before the marker.
        QCoreApplication::sendPostedEvents();
        // The marker has to be a real change, hence the opposite of the present value. A Shuffle
        // signal of that value already in the window would be mistaken for it, so a step under
        // test must not toggle shuffle itself.
        const bool flip = !player->shuffle();
        player->setShuffle(flip);
        const int marker = waitShuffle(flip, from);
        // Flipping back sends a second signal. It is waited for below, so that it does not land in
        // the window of the next caller.
        player->setShuffle(!flip);
        // A missing marker yields one odd entry and not an empty list; otherwise a test that
        // expects silence would pass when no signals arrive at all.
        if (marker < 0 || waitShuffle(!flip, marker + 1) < 0)
            return {Observer::Change{QStringLiteral("marker never seen"), {}, {}}};
        // The marker itself is left out. With from = 7, a volume change at 7 and the marker at 8,
        // the result is mid(7, 1), the volume change alone.
        return observer->changes.mid(from, marker - from);
    }

    // Asks the controller object directly, not the bus, and runs the event loop while it waits. It
    // returns false after ten seconds, so calls belong inside QVERIFY. The names are compared with
    // their case.
    bool waitForStatus(const QString& status)
    {
        return QTest::qWaitFor([&] { return mpris->playbackStatus() == status; }, 10000);
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
        QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
        registerTrackMetaTypes();
        // A failure in initTestCase() makes Qt Test skip the test functions, so a machine without
        // a session bus gives one clear failure here and not a long row of timeouts.
        QVERIFY(QDBusConnection::sessionBus().isConnected());

        const QString dir = testsupport::testTmp() + QStringLiteral("/music");
        QDir().mkpath(dir);
        // The last column serves three times: as file name (1.flac), as track tag and, through
        // makeTrack(), as the number of the cover.
        const QList<QStringList> specs{{"One", "Artist A", "Album X", "1"},
                                       {"Two", "Artist B", "Album Y", "2"},
                                       {"Three", "Artist C", "Album Z", "3"}};
        for (const QStringList& s : specs) {
            const QString file = dir + QStringLiteral("/%1.flac").arg(s[3]);
            QString error;
            // The length given here matters to later tests: transport() goes to 12 s, which must
            // lie inside the track, and positionRequests() seeks to 45 s, which must lie past its
            // end.
            QVERIFY2(testsupport::makeAudio(file,
                                            {{"title", s[0]}, {"artist", s[1]}, {"album", s[2]}, {"track", s[3]}},
                                            30.0, &error),
                     qPrintable(error));
            tracks << makeTrack(file, s[0], s[1], s[2], s[3].toInt());
        }

        resolver = std::make_unique<RemoteResolver>();
        sources = std::make_unique<MediaSources>(resolver.get(), nullptr);
        player = std::make_unique<PlayerController>(sources.get(), nullptr);
        // The cast gives null if the session created here is of another kind, and the check below
        // stops the run before the pointer is used.
        mpris = qobject_cast<MprisController*>(MediaSession::create(player.get(), nullptr, player.get()));
        QVERIFY(mpris);
        // The plain name must have been free. With another instance already on the bus, this one
        // would not hold it, and the tools would be talking to the wrong process.
        QCOMPARE(mpris->busName(), service);
        // Made after the controller has its bus name, so the record begins with a player that is
        // already in place.
        observer = std::make_unique<Observer>();
    }

    // The observer goes first, while the player it listens to still exists. The player follows
    // while the sources it was built on are still alive; those are left to the destructor.
    void cleanupTestCase()
    {
        observer.reset();
        player.reset();
    }

    void introspection_data()
    {
        QTest::addColumn<QString>("iface");
        // Must equal the XML element name in the introspection data, because introspection()
        // compares the two directly.
        QTest::addColumn<QString>("kind"); // property, method, signal
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("signature"); // property: type/access; method/signal: arg types
        const QString root = QStringLiteral("org.mpris.MediaPlayer2");
        const QString pl = playerIface;
        // Joins type and access with a blank, so LoopStatus is expected as "s readwrite". A
        // property that became read-only would show up as "s read".
        auto prop = [](const QString& i, const char* n, const char* type, const char* access) {
            QTest::addRow("%s.%s", qPrintable(i), n)
                << i << QStringLiteral("property") << QString::fromLatin1(n)
                << QStringLiteral("%1 %2").arg(QLatin1String(type), QLatin1String(access));
        };
        prop(root, "CanQuit", "b", "read");
        prop(root, "CanRaise", "b", "read");
        prop(root, "HasTrackList", "b", "read");
        prop(root, "Identity", "s", "read");
        prop(root, "SupportedUriSchemes", "as", "read");
        prop(root, "SupportedMimeTypes", "as", "read");
        prop(pl, "PlaybackStatus", "s", "read");
        prop(pl, "LoopStatus", "s", "readwrite");
        prop(pl, "Rate", "d", "readwrite");
        prop(pl, "Shuffle", "b", "readwrite");
        prop(pl, "Metadata", "a{sv}", "read");
        prop(pl, "Volume", "d", "readwrite");
        prop(pl, "Position", "x", "read");
        prop(pl, "MinimumRate", "d", "read");
        prop(pl, "MaximumRate", "d", "read");
        prop(pl, "CanGoNext", "b", "read");
        prop(pl, "CanGoPrevious", "b", "read");
        prop(pl, "CanPlay", "b", "read");
        prop(pl, "CanPause", "b", "read");
        prop(pl, "CanSeek", "b", "read");
        prop(pl, "CanControl", "b", "read");
        // Takes argument types joined by blanks, the form introspection() builds: "o x" for
        // SetPosition, which takes an object path and an int64. The "()" in the row name sets
        // members apart from properties.
        auto member = [](const QString& i, const char* kind, const char* n, const char* sig) {
            QTest::addRow("%s.%s()", qPrintable(i), n)
                << i << QString::fromLatin1(kind) << QString::fromLatin1(n) << QString::fromLatin1(sig);
        };
        member(root, "method", "Raise", "");
        member(root, "method", "Quit", "");
        for (const char* m : {"Next", "Previous", "Pause", "PlayPause", "Stop", "Play"})
            member(pl, "method", m, "");
        member(pl, "method", "Seek", "x");
        member(pl, "method", "SetPosition", "o x");
        member(pl, "method", "OpenUri", "s");
        member(pl, "signal", "Seeked", "x");
    }

    void introspection()
    {
        QFETCH(QString, iface);
        QFETCH(QString, kind);
        QFETCH(QString, name);
        QFETCH(QString, signature);

        // Kept across the rows so that gdbus runs once for the whole table. If that call fails the
        // string stays empty and the next row asks again.
        static QString xml;
        if (xml.isEmpty()) {
            const ToolResult r = gdbusCall(QStringLiteral("org.freedesktop.DBus.Introspectable.Introspect"));
            // The cut below drops two characters in front and three at the end, five in all. For
            // the 11 characters ('<node>',) it takes 6 from index 2, which leaves <node>.
            QCOMPARE(r.exitCode, 0);
            // gdbus prints the XML as a quoted string in a tuple.
            xml = r.out.mid(2, r.out.size() - 5).replace(QStringLiteral("\\n"), QStringLiteral("\n"));
        }

        QXmlStreamReader reader(xml);
        // Remembers the interface opened last, so that a member of the same name in another
        // interface is not taken for the one looked for.
        QString currentIface;
        QString found;
        bool inMember = false;
        QStringList args;
        while (!reader.atEnd()) {
            reader.readNext();
            if (reader.isStartElement()) {
                const auto a = reader.attributes();
                if (reader.name() == QLatin1String("interface")) {
                    currentIface = a.value(QLatin1String("name")).toString();
                } else if (currentIface == iface && reader.name() == kind
                           && a.value(QLatin1String("name")) == name) {
                    // A property has its type and access as attributes, so the start tag is
                    // enough. Methods and signals keep theirs in child elements and need the state
                    // below.
                    if (kind == QLatin1String("property")) {
                        found = a.value(QLatin1String("type")).toString() + QLatin1Char(' ')
                                + a.value(QLatin1String("access")).toString();
                    } else {
                        inMember = true;
                        args.clear();
                    }
                } else if (inMember && reader.name() == QLatin1String("arg")) {
                    // Direction is not looked at, so a return value added to a method would also
                    // appear in the joined types and fail the row.
                    args << a.value(QLatin1String("type")).toString();
                }
            } else if (reader.isEndElement() && inMember && reader.name() == kind) {
                // The types are complete only at the end tag. For SetPosition the list o, x
                // becomes "o x".
                found = args.join(QLatin1Char(' '));
                inMember = false;
                break;
            }
        }
        QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));
        QCOMPARE(found, signature);
    }

    // Needs a player that has not loaded anything yet, so it has to stay ahead of the tests that
    // play.
    void emptyQueue()
    {
        const ToolResult meta = getBusProperty(playerIface, QStringLiteral("Metadata"));
        QCOMPARE(meta.exitCode, 0);
        // Without a track the map still holds an id, the NoTrack path that MPRIS reserves for
        // this, and nothing else: no empty title or zero length.
        QCOMPARE(meta.out, QStringLiteral("(<{'mpris:trackid': <objectpath '/org/mpris/MediaPlayer2/TrackList/NoTrack'>}>,)"));
        QCOMPARE(playerctl({QStringLiteral("status")}).out, QStringLiteral("Stopped"));
        // These three are true even with nothing loaded, while the three below depend on there
        // being something to play.
        for (const char* p : {"CanPause", "CanSeek", "CanControl"})
            QCOMPARE(getBusProperty(playerIface, QLatin1String(p)).out, QStringLiteral("(<true>,)"));
        for (const char* p : {"CanPlay", "CanGoNext", "CanGoPrevious"})
            QCOMPARE(getBusProperty(playerIface, QLatin1String(p)).out, QStringLiteral("(<false>,)"));
        QCOMPARE(getBusProperty(QStringLiteral("org.mpris.MediaPlayer2"), QStringLiteral("Identity")).out,
                 QStringLiteral("(<'Talven Player'>,)"));
        QCOMPARE(getBusProperty(QStringLiteral("org.mpris.MediaPlayer2"), QStringLiteral("SupportedMimeTypes")).out,
                 QStringLiteral("(<['audio/mpeg', 'audio/flac', 'audio/ogg', 'audio/mp4', 'audio/x-wav']>,)"));
        // An empty array gives no hint of its element type, so gdbus writes the type in front:
        // "@as []".
        QCOMPARE(getBusProperty(QStringLiteral("org.mpris.MediaPlayer2"), QStringLiteral("SupportedUriSchemes")).out,
                 QStringLiteral("(<@as []>,)"));
    }

    void seekWithNothingLoaded_data()
    {
        // Kept as text because it goes to gdbus as written.
        QTest::addColumn<QString>("offsetUs");
        QTest::newRow("back five seconds") << "-5000000";
        QTest::newRow("1500 us") << "1500";
        QTest::newRow("an hour") << "3600000000000";
        // Adding this to the 3000000 us position would not fit in 64 bits.
        QTest::newRow("INT64_MAX") << "9223372036854775807";
        // This value has no positive counterpart in 64 bits, so code that negates it overflows.
        QTest::newRow("INT64_MIN") << "-9223372036854775808";
    }

    // No track to move in: the position a desktop reads stays where it was.
    void seekWithNothingLoaded()
    {
        QFETCH(QString, offsetUs);
        // An empty URL means no track is loaded. If a track were, these seeks would be allowed to
        // move it.
        QVERIFY(player->currentTrack().url.isEmpty());
        // A position other than 0 makes an unwanted reset visible as well as an unwanted move.
        player->setPosition(3000);
        // Counts the requests passed on to the engine. It is created after the setup, so the
        // position set above is not part of the count.
        QSignalSpy engineSeeks(player.get(), &PlayerController::engineSetPosition);
        observer->seeked.clear();
        const ToolResult r = gdbusCall(playerIface + QStringLiteral(".Seek"), {offsetUs});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out, QStringLiteral("()"));
        // The result is not needed, just the wait: a Seeked signal sent by the call would reach
        // the observer before the marker, so the zero below is not merely a signal that is late.
        changesUpToMarker(observer->changes.size());
        QCOMPARE(engineSeeks.size(), 0);
        QCOMPARE(observer->seeked.size(), 0);
        QCOMPARE(player->position(), qint64(3000));
        // The player counts in milliseconds and the bus in microseconds: 3000 becomes 3000000,
        // sent as int64.
        QCOMPARE(getBusProperty(playerIface, QStringLiteral("Position")).out, QStringLiteral("(<int64 3000000>,)"));
    }

    void setPositionWithNothingPlaying()
    {
        player->setPosition(4000);
        QSignalSpy engineSeeks(player.get(), &PlayerController::engineSetPosition);
        observer->seeked.clear();
        // The second id is the one the first queue position would have. With nothing loaded it
        // must be ignored like the NoTrack id, and in both cases without an error to the caller.
        for (const QString& id : {QStringLiteral("/org/mpris/MediaPlayer2/TrackList/NoTrack"),
                                  QStringLiteral("/org/zerurorerori/track/0")})
            QCOMPARE(gdbusCall(playerIface + QStringLiteral(".SetPosition"), {id, QStringLiteral("1000")}).exitCode, 0);
        changesUpToMarker(observer->changes.size());
        QCOMPARE(engineSeeks.size(), 0);
        QCOMPARE(observer->seeked.size(), 0);
        QCOMPARE(player->position(), qint64(4000));
    }

    // Play starts the library when the queue is empty: the desktop may call it
    // as soon as the library is there, and hears when that changes.
    void canPlayFollowsTheLibrary()
    {
        // Relies on running before the first playQueue(); with tracks in the queue CanPlay would
        // not depend on the library.
        QVERIFY(player->queue().isEmpty());
        int from = observer->changes.size();
        player->setReadyQueue(tracks);
        QList<Observer::Change> got = changesUpToMarker(from);
        QCOMPARE(got.size(), 1);
        // The whole map is compared, so a signal that also carried unchanged properties would
        // fail.
        QCOMPARE(got.first().props, (QVariantMap{{QStringLiteral("CanPlay"), true}}));
        QCOMPARE(getBusProperty(playerIface, QStringLiteral("CanPlay")).out, QStringLiteral("(<true>,)"));
        // A ready library fills no queue, so there is still nowhere to go next.
        QCOMPARE(getBusProperty(playerIface, QStringLiteral("CanGoNext")).out, QStringLiteral("(<false>,)"));

        from = observer->changes.size();
        // From three tracks to two: the library is still not empty, CanPlay keeps its value, and
        // no signal may go out.
        player->setReadyQueue(tracks.mid(1));
        QCOMPARE(changesUpToMarker(from).size(), 0);

        from = observer->changes.size();
        // Checks the way back to false and leaves the player without a library, as it was before
        // this test.
        player->setReadyQueue({});
        got = changesUpToMarker(from);
        QCOMPARE(got.size(), 1);
        QCOMPARE(got.first().props, (QVariantMap{{QStringLiteral("CanPlay"), false}}));
        QCOMPARE(getBusProperty(playerIface, QStringLiteral("CanPlay")).out, QStringLiteral("(<false>,)"));
    }

    void playingTrack()
    {
        // Takes back the 4000 ms that setPositionWithNothingPlaying() left behind.
        player->setPosition(0);
        const int from = observer->changes.size();
        player->playQueue(tracks, 0);
        QVERIFY(waitForStatus(QStringLiteral("Playing")));
        QTRY_VERIFY(player->duration() > 0);

        // The track change, then the state and the duration, each with its own set.
        QTRY_VERIFY(observer->changes.size() - from >= 2);
        // The track change must come as one signal with these four keys, so a client does not see
        // the new track with the old buttons.
        QCOMPARE(observer->keysOf(from),
                 (QStringList{"CanGoNext", "CanGoPrevious", "CanPlay", "Metadata"}));
        // True at the first of three tracks as well, CanGoPrevious included.
        for (const char* p : {"CanGoNext", "CanGoPrevious", "CanPlay"})
            QCOMPARE(observer->changes.at(from).props.value(QLatin1String(p)), QVariant(true));
        // The track has just started: no duration yet, so no length.
        const QVariantMap first = metadataOf(observer->changes.at(from).props.value(QStringLiteral("Metadata")));
        QCOMPARE(first.value(QStringLiteral("xesam:title")).toString(), QStringLiteral("One"));
        QVERIFY(!first.contains(QStringLiteral("mpris:length")));
        QCOMPARE(observer->changes.at(from).iface, playerIface);
        // An empty list means the new values are in the signal itself, and clients need not ask
        // for them again.
        QVERIFY(observer->changes.at(from).invalidated.isEmpty());
        // The window starts behind the track change checked above, so that signal is not held to
        // the one-key rule below.
        const QList<Observer::Change> rest = changesUpToMarker(from + 1);
        bool sawPlaying = false;
        bool sawLength = false;
        for (const Observer::Change& c : rest) {
            QCOMPARE(c.props.size(), 1);
            // States on the way to Playing are allowed: one signal with the final value is enough
            // to set the flag, and later ones cannot clear it. A signal about another property
            // fails the test.
            if (c.props.contains(QStringLiteral("PlaybackStatus")))
                sawPlaying |= c.props.value(QStringLiteral("PlaybackStatus")) == QStringLiteral("Playing");
            else if (c.props.contains(QStringLiteral("Metadata")))
                sawLength |= metadataOf(c.props.value(QStringLiteral("Metadata"))).contains(QStringLiteral("mpris:length"));
            else
                QFAIL(qPrintable(c.props.keys().join(QLatin1Char(','))));
        }
        QVERIFY(sawPlaying);
        QVERIFY(sawLength);

        const QString format = QStringLiteral(
            "{{mpris:trackid}}|{{xesam:title}}|{{xesam:artist}}|{{xesam:album}}|{{mpris:length}}|{{mpris:artUrl}}|"
            "{{xesam:trackNumber}}|{{xesam:url}}");
        // playerctl prints an object path quoted, a string bare.
        const ToolResult meta = playerctl({QStringLiteral("metadata"), QStringLiteral("--format"), format});
        QCOMPARE(meta.exitCode, 0);
        // The length is the player's milliseconds times 1000, so 30000 ms would be printed as
        // 30000000.
        QCOMPARE(meta.out, QStringLiteral("'/org/zerurorerori/track/0'|One|Artist A|Album X|%1|file:///covers/1.png|1|%2")
                               .arg(player->duration() * 1000)
                               .arg(tracks[0].url.toString()));
        QCOMPARE(playerctl({QStringLiteral("status")}).out, QStringLiteral("Playing"));
        // The whole list is compared, so the test needs a session bus without other MPRIS players.
        QCOMPARE(playerctl({QStringLiteral("-l")}).out, QStringLiteral("zerurorerori"));

        // The types on the wire, as another client's library decodes them.
        const QString raw = getBusProperty(playerIface, QStringLiteral("Metadata")).out;
        QVERIFY2(raw.contains(QStringLiteral("'mpris:trackid': <objectpath '/org/zerurorerori/track/0'>")), qPrintable(raw));
        // MPRIS wants the length as a 64-bit integer, and gdbus names that type. The track number
        // below is printed bare because 32-bit is the default in GVariant text.
        QVERIFY2(raw.contains(QStringLiteral("'mpris:length': <int64 %1>").arg(player->duration() * 1000)), qPrintable(raw));
        QVERIFY2(raw.contains(QStringLiteral("'xesam:artist': <['Artist A']>")), qPrintable(raw));
        QVERIFY2(raw.contains(QStringLiteral("'xesam:trackNumber': <1>")), qPrintable(raw));
        QVERIFY2(raw.contains(QStringLiteral("'xesam:title': <'One'>")), qPrintable(raw));
        QVERIFY2(raw.contains(QStringLiteral("'mpris:artUrl': <'file:///covers/1.png'>")), qPrintable(raw));
    }

    void positionRequests_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QStringList>("args"); // "current" stands for the current track id
        // Where a value is given, it is the millisecond position the engine must be asked for,
        // counted from a start at 5000 ms. The -1 is also in the rows that go to the next track,
        // where it is not read.
        QTest::addColumn<qint64>("targetMs");  // -1: nothing moves
        QTest::addColumn<qlonglong>("seekedUs");
        QTest::addColumn<bool>("next");
        const QString seek = playerIface + QStringLiteral(".Seek");
        const QString set = playerIface + QStringLiteral(".SetPosition");
        // The engine gets whole milliseconds, 2500999 / 1000 = 2500, while Seeked repeats the
        // request with its last 999 us.
        QTest::newRow("SetPosition of the current track keeps the microseconds in Seeked")
            << set << QStringList{"current", "2500999"} << qint64(2500) << qlonglong(2500999) << false;
        // The track at index 0 is loaded, so an id ending in 2 belongs to a request made for
        // another track and must not move this one.
        QTest::newRow("SetPosition of another position's id is stale")
            << set << QStringList{"/org/zerurorerori/track/2", "1000000"} << qint64(-1) << qlonglong(0) << false;
        QTest::newRow("SetPosition of the no-track id is stale")
            << set << QStringList{"/org/mpris/MediaPlayer2/TrackList/NoTrack", "1000000"} << qint64(-1)
            << qlonglong(0) << false;
        // SetPosition drops a target outside the track, whereas Seek, tested below, turns one
        // before the start into 0 and one past the end into Next.
        QTest::newRow("SetPosition below 0 is ignored")
            << set << QStringList{"current", "-5000000"} << qint64(-1) << qlonglong(0) << false;
        QTest::newRow("SetPosition past the length is ignored")
            << set << QStringList{"current", "3600000000"} << qint64(-1) << qlonglong(0) << false;
        QTest::newRow("Seek within the track")
            << seek << QStringList{"1000000"} << qint64(6000) << qlonglong(6000000) << false;
        // 5 s minus 10 s is 5 s before the start, which becomes 0; one engine request and one
        // Seeked signal are still expected.
        QTest::newRow("Seek back past the start is 0")
            << seek << QStringList{"-10000000"} << qint64(0) << qlonglong(0) << false;
        // 1500 / 1000 is 1 in whole numbers, so 5000 becomes 5001 ms. Seeked reports the position
        // reached, 5001000 us, and not the 5001500 that was asked for.
        QTest::newRow("Seek of 1500 us moves one ms")
            << seek << QStringList{"1500"} << qint64(5001) << qlonglong(5001000) << false;
        // Division towards zero gives 0 ms; rounding down would give -1 and a target of 4999. The
        // request still counts as a seek, so the engine is asked for 5000 and Seeked goes out.
        QTest::newRow("Seek of -999 us truncates to no move")
            << seek << QStringList{"-999"} << qint64(5000) << qlonglong(5000000) << false;
        QTest::newRow("Seek by INT64_MIN is 0")
            << seek << QStringList{"-9223372036854775808"} << qint64(0) << qlonglong(0) << false;
        // 5 s plus 40 s is past the end of the track.
        QTest::newRow("Seek past the end is Next") << seek << QStringList{"40000000"} << qint64(-1) << qlonglong(0) << true;
        QTest::newRow("Seek by INT64_MAX is Next")
            << seek << QStringList{"9223372036854775807"} << qint64(-1) << qlonglong(0) << true;
    }

    // A track of known length is loaded and paused at 5 s.
    void positionRequests()
    {
        QFETCH(QString, method);
        QFETCH(QStringList, args);
        QFETCH(qint64, targetMs);
        QFETCH(qlonglong, seekedUs);
        QFETCH(bool, next);

        // A row that ended in Next leaves the player at index 1, so the following row has to
        // return to the first track.
        if (player->currentIndex() != 0 || player->currentTrack().url != tracks[0].url)
            player->jumpTo(0);
        // The length has to be known before the call, since the rows past the end are judged by
        // it.
        QTRY_VERIFY(player->duration() > 0);
        // Paused, the position stays put and can be compared exactly.
        player->pause();
        QVERIFY(waitForStatus(QStringLiteral("Paused")));
        player->setPosition(5000);
        QTRY_COMPARE(player->position(), qint64(5000));
        // Lets the signals of the setup arrive first, so that clearing the Seeked list below
        // leaves none of them behind.
        changesUpToMarker(observer->changes.size());

        const QString id = metadataOf(mpris->metadata()).value(QStringLiteral("mpris:trackid")).value<QDBusObjectPath>().path();
        QCOMPARE(id, QStringLiteral("/org/zerurorerori/track/0"));
        // Puts in the real id where a row says "current". Numbers do not contain that word and
        // pass unchanged.
        args.replaceInStrings(QStringLiteral("current"), id);
        QSignalSpy engineSeeks(player.get(), &PlayerController::engineSetPosition);
        observer->seeked.clear();
        const ToolResult r = gdbusCall(method, args);
        QCOMPARE(r.exitCode, 0);
        changesUpToMarker(observer->changes.size());
        // Three outcomes: the next track with no Seeked signal, nothing at all, or exactly one
        // engine request matched by one Seeked signal.
        if (next) {
            QTRY_COMPARE(player->currentIndex(), 1);
            QCOMPARE(observer->seeked.size(), 0);
        } else if (targetMs < 0) {
            QCOMPARE(engineSeeks.size(), 0);
            QCOMPARE(observer->seeked.size(), 0);
            QCOMPARE(player->currentIndex(), 0);
            QCOMPARE(player->position(), qint64(5000));
        } else {
            QCOMPARE(engineSeeks.size(), 1);
            QCOMPARE(engineSeeks.at(0).at(0).toLongLong(), targetMs);
            QCOMPARE(observer->seeked, QList<qlonglong>{seekedUs});
            QCOMPARE(player->currentIndex(), 0);
        }
    }

    void transport()
    {
        // jumpTo() also starts playback, so the test does not depend on the paused state or the
        // index that the rows before left.
        player->jumpTo(0);
        QVERIFY(waitForStatus(QStringLiteral("Playing")));
        // The exit code tells that the call was delivered; the wait that follows checks that it
        // took effect.
        QCOMPARE(playerctl({QStringLiteral("play-pause")}).exitCode, 0);
        QVERIFY(waitForStatus(QStringLiteral("Paused")));
        QCOMPARE(playerctl({QStringLiteral("status")}).out, QStringLiteral("Paused"));
        QCOMPARE(playerctl({QStringLiteral("play-pause")}).exitCode, 0);
        QVERIFY(waitForStatus(QStringLiteral("Playing")));
        // A rate of 0 is a pause; the rate itself stays 1.
        QCOMPARE(setBusProperty(playerIface, QStringLiteral("Rate"), QStringLiteral("<0.0>")).exitCode, 0);
        QVERIFY(waitForStatus(QStringLiteral("Paused")));
        QCOMPARE(getBusProperty(playerIface, QStringLiteral("Rate")).out, QStringLiteral("(<1.0>,)"));
        QCOMPARE(playerctl({QStringLiteral("play")}).exitCode, 0);
        QVERIFY(waitForStatus(QStringLiteral("Playing")));

        QCOMPARE(playerctl({QStringLiteral("next")}).exitCode, 0);
        QTRY_COMPARE(player->currentIndex(), 1);
        // The number in the id is the position in the queue, so index 1 gives track/1.
        QCOMPARE(playerctl({QStringLiteral("metadata"), QStringLiteral("--format"),
                            QStringLiteral("{{mpris:trackid}} {{xesam:title}}")})
                     .out,
                 QStringLiteral("'/org/zerurorerori/track/1' Two"));
        QCOMPARE(playerctl({QStringLiteral("previous")}).exitCode, 0);
        QTRY_COMPARE(player->currentIndex(), 0);

        // An absolute position through the client: SetPosition with the current id.
        QVERIFY(waitForStatus(QStringLiteral("Playing")));
        // Cleared so that the count below covers this request alone.
        observer->seeked.clear();
        QCOMPARE(playerctl({QStringLiteral("position"), QStringLiteral("12")}).exitCode, 0);
        QTRY_COMPARE(observer->seeked.size(), 1);
        // playerctl takes seconds: 12 becomes 12000000 us on the bus.
        QCOMPARE(observer->seeked.first(), qlonglong(12000000));
        // Not an exact comparison, because the track plays on while the test looks.
        QTRY_VERIFY(player->position() >= 12000);

        QCOMPARE(playerctl({QStringLiteral("pause")}).exitCode, 0);
        QVERIFY(waitForStatus(QStringLiteral("Paused")));
        QCOMPARE(playerctl({QStringLiteral("play")}).exitCode, 0);
        QVERIFY(waitForStatus(QStringLiteral("Playing")));
        // The Stopped state reached here is what changeSignals() checks for at its start.
        QCOMPARE(playerctl({QStringLiteral("stop")}).exitCode, 0);
        QVERIFY(waitForStatus(QStringLiteral("Stopped")));
        QCOMPARE(playerctl({QStringLiteral("status")}).out, QStringLiteral("Stopped"));
    }

    void volumeLoopShuffleThroughClient()
    {
        QCOMPARE(playerctl({QStringLiteral("volume"), QStringLiteral("0.25")}).exitCode, 0);
        // 0.25 has an exact float form, so it survives the way from text to float and back to
        // double unchanged.
        QTRY_COMPARE(player->volume(), 0.25f);
        QCOMPARE(playerctl({QStringLiteral("volume")}).out.toDouble(), 0.25);

        // The bus names and the player's modes pair up as Track with One, Playlist with All and
        // None with Off.
        QCOMPARE(playerctl({QStringLiteral("loop"), QStringLiteral("Track")}).exitCode, 0);
        QTRY_COMPARE(player->repeatMode(), RepeatMode::One);
        QCOMPARE(playerctl({QStringLiteral("loop")}).out, QStringLiteral("Track"));
        QCOMPARE(playerctl({QStringLiteral("loop"), QStringLiteral("Playlist")}).exitCode, 0);
        QTRY_COMPARE(player->repeatMode(), RepeatMode::All);
        QCOMPARE(playerctl({QStringLiteral("loop"), QStringLiteral("None")}).exitCode, 0);
        QTRY_COMPARE(player->repeatMode(), RepeatMode::Off);
        QCOMPARE(playerctl({QStringLiteral("loop")}).out, QStringLiteral("None"));

        // Asks for the opposite of the present state, so the command has something to change
        // whichever way earlier tests left it.
        const bool was = player->shuffle();
        QCOMPARE(playerctl({QStringLiteral("shuffle"), was ? QStringLiteral("Off") : QStringLiteral("On")}).exitCode, 0);
        QTRY_COMPARE(player->shuffle(), !was);
        QCOMPARE(playerctl({QStringLiteral("shuffle")}).out, was ? QStringLiteral("Off") : QStringLiteral("On"));
    }

    void writes_data()
    {
        QTest::addColumn<QString>("property");
        // Written first. Where a write should take effect, it differs from the expected result, so
        // a write that was ignored cannot pass.
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("readBack");
        QTest::addColumn<bool>("refused"); // answered with an error
        // Values outside 0 to 1 are accepted and moved to the nearer end: 1.7 reads back as 1.0,
        // and -0.2 in the next row as 0.0.
        QTest::newRow("Volume 1.7 sets 1") << "Volume" << "<0.5>" << "<1.7>" << "(<1.0>,)" << false;
        QTest::newRow("Volume -0.2 sets 0") << "Volume" << "<0.5>" << "<-0.2>" << "(<0.0>,)" << false;
        QTest::newRow("Volume 0.25") << "Volume" << "<0.5>" << "<0.25>" << "(<0.25>,)" << false;
        QTest::newRow("LoopStatus Track") << "LoopStatus" << "<'None'>" << "<'Track'>" << "(<'Track'>,)" << false;
        QTest::newRow("LoopStatus Playlist") << "LoopStatus" << "<'None'>" << "<'Playlist'>" << "(<'Playlist'>,)" << false;
        QTest::newRow("LoopStatus None") << "LoopStatus" << "<'Track'>" << "<'None'>" << "(<'None'>,)" << false;
        // The names are matched with their case. A string that is no known name is the right type,
        // so it is answered without an error and changes nothing.
        QTest::newRow("LoopStatus track (lower case) changes nothing")
            << "LoopStatus" << "<'Playlist'>" << "<'track'>" << "(<'Playlist'>,)" << false;
        QTest::newRow("LoopStatus unknown name changes nothing")
            << "LoopStatus" << "<'Track'>" << "<'Shuffle'>" << "(<'Track'>,)" << false;
        // The call succeeds but the rate does not move.
        QTest::newRow("Rate 2.0 stays 1.0") << "Rate" << "<1.0>" << "<2.0>" << "(<1.0>,)" << false;
        QTest::newRow("Shuffle on") << "Shuffle" << "<false>" << "<true>" << "(<true>,)" << false;
        QTest::newRow("Shuffle off") << "Shuffle" << "<true>" << "<false>" << "(<false>,)" << false;
        // A value of another type than the property's is refused, not converted.
        QTest::newRow("Shuffle 'yes' changes nothing") << "Shuffle" << "<false>" << "<'yes'>" << "(<false>,)" << true;
        // A bare 1 goes over the bus as a 32-bit integer, which is not a boolean.
        QTest::newRow("Shuffle 1 changes nothing") << "Shuffle" << "<false>" << "<1>" << "(<false>,)" << true;
        QTest::newRow("Volume 'abc' changes nothing") << "Volume" << "<0.5>" << "<'abc'>" << "(<0.5>,)" << true;
        QTest::newRow("LoopStatus true changes nothing")
            << "LoopStatus" << "<'Track'>" << "<true>" << "(<'Track'>,)" << true;
    }

    void writes()
    {
        QFETCH(QString, property);
        QFETCH(QString, before);
        QFETCH(QString, value);
        QFETCH(QString, readBack);
        QFETCH(bool, refused);
        QCOMPARE(setBusProperty(playerIface, property, before).exitCode, 0);
        const ToolResult r = setBusProperty(playerIface, property, value);
        // The error name is printed by gdbus on its error channel, so it is looked for there. The
        // value is read back in either case, as a refused write must also leave the property
        // alone.
        if (refused)
            QVERIFY2(r.err.contains(QStringLiteral("InvalidArgs")), qPrintable(r.err));
        else
            QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        QCOMPARE(getBusProperty(playerIface, property).out, readBack);
    }

    // NaN is false in comparisons with both 0 and 1, so a limit built from such comparisons can
    // let it through. The write must be answered without an error and leave the volume at 0.6.
    void volumeNotANumber()
    {
        player->setVolume(0.6f);
        QDBusMessage set = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Set"));
        // The QDBusVariant wrapper makes the last argument a variant, as Set requires; a plain
        // double would give the message another signature.
        set << playerIface << QStringLiteral("Volume") << QVariant::fromValue(QDBusVariant(std::nan("")));
        // Asynchronous because the answer comes from this same thread: a blocking call would stop
        // the event loop that has to serve it.
        QDBusPendingCall call = observer->bus.asyncCall(set);
        QTRY_VERIFY(call.isFinished());
        QVERIFY(!call.isError());
        QCOMPARE(player->volume(), 0.6f);
    }

    void changeSignals()
    {
        QVERIFY(waitForStatus(QStringLiteral("Stopped")));
        // Known values, both different from what the first steps set, so that those steps are real
        // changes. The marker call then lets the resulting signals pass before counting starts.
        player->setVolume(0.5f);
        player->setRepeatMode(RepeatMode::Off);
        changesUpToMarker(observer->changes.size());

        struct Step
        {
            const char* what;
            std::function<void()> action;
            // One map for each expected signal, in order. An empty list means that the step must
            // stay silent.
            QList<QVariantMap> expected; // Metadata compared by its art URL only
        };
        const QUrl current = player->currentTrack().url;
        // The steps build on one another: "same volume again" and "same cover" test silence
        // because the step before has set that value. The long decimal is 0.3f widened to double,
        // which is what goes over the bus.
        const QList<Step> steps{
            {"volume", [&] { player->setVolume(0.3f); }, {{{"Volume", 0.30000001192092896}}}},
            {"same volume again: nothing", [&] { player->setVolume(0.3f); }, {}},
            {"repeat all", [&] { player->setRepeatMode(RepeatMode::All); }, {{{"LoopStatus", "Playlist"}}}},
            {"repeat one", [&] { player->setRepeatMode(RepeatMode::One); }, {{{"LoopStatus", "Track"}}}},
            {"queue edit without a track change: nothing", [&] { player->enqueue({tracks[2]}); }, {}},
            {"metadata refresh", [&] { mpris->refreshMetadata(); }, {{{"Metadata", "file:///covers/1.png"}}}},
            {"new cover",
             [&] { player->setCurrentArt(current, QStringLiteral("file:///covers/new.png")); },
             {{{"Metadata", "file:///covers/new.png"}, {"CanGoNext", true}, {"CanGoPrevious", true}, {"CanPlay", true}}}},
            {"same cover: nothing", [&] { player->setCurrentArt(current, QStringLiteral("file:///covers/new.png")); }, {}},
        };
        for (const Step& step : steps) {
            const int from = observer->changes.size();
            // The window is opened just before the action, so a step is charged with its own
            // signals and not with those of its neighbours.
            step.action();
            const QList<Observer::Change> got = changesUpToMarker(from);
            QVERIFY2(got.size() == step.expected.size(),
                     qPrintable(QStringLiteral("%1: %2 signals").arg(QLatin1String(step.what)).arg(got.size())));
            for (int i = 0; i < got.size(); ++i) {
                QVariantMap props = got[i].props;
                if (props.contains(QStringLiteral("Metadata")))
                    props[QStringLiteral("Metadata")] =
                        metadataOf(props.value(QStringLiteral("Metadata"))).value(QStringLiteral("mpris:artUrl"));
                QVERIFY2(props == step.expected[i], step.what);
            }
        }
    }

    void openUriChangesNothing()
    {
        const QString before = getBusProperty(playerIface, QStringLiteral("Metadata")).out;
        const int queueSize = int(player->queue().size());
        // The call is answered with the empty reply of a success, yet neither the queue nor the
        // metadata may differ afterwards.
        const ToolResult r = gdbusCall(playerIface + QStringLiteral(".OpenUri"), {QStringLiteral("file:///etc/passwd")});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out, QStringLiteral("()"));
        QCOMPARE(player->queue().size(), queueSize);
        QCOMPARE(getBusProperty(playerIface, QStringLiteral("Metadata")).out, before);
    }

    void bareTrackMetadata()
    {
        const QString file = testsupport::testTmp() + QStringLiteral("/music/bare.flac");
        QVERIFY(testsupport::makeAudio(file, {}, 30.0));
        Track bare;
        bare.url = QUrl::fromLocalFile(file);
        player->playQueue({bare}, 0);
        QVERIFY(waitForStatus(QStringLiteral("Playing")));
        QTRY_VERIFY(player->duration() > 0);
        // The length reaches the metadata once the duration is known, so the key list is taken
        // after it has appeared.
        QTRY_VERIFY(mpris->metadata().contains(QStringLiteral("mpris:length")));
        QStringList keys = mpris->metadata().keys();
        keys.sort();
        // Missing tags are left out and not sent as empty strings; what remains is what the player
        // knows without tags.
        QCOMPARE(keys, (QStringList{"mpris:length", "mpris:trackid", "xesam:url"}));
        player->stop();
        QVERIFY(waitForStatus(QStringLiteral("Stopped")));
    }

    // Clients read both as URIs: blanks and letters outside ASCII encoded.
    void urlsAreEncoded()
    {
        const QString dir = testsupport::testTmp() + QStringLiteral("/my music");
        QDir().mkpath(dir);
        const QString file = dir + QStringLiteral("/\u00dcn\u00ef song.flac");
        QVERIFY(testsupport::makeAudio(file, {}, 30.0));
        Track t;
        t.url = QUrl::fromLocalFile(file);
        t.title = QStringLiteral("Spaced");
        // toString() gives the readable form with a real blank and letter, so the encoding seen on
        // the bus must have been done on the way there.
        t.artUrl = QUrl::fromLocalFile(QStringLiteral("/covers/my cover \u00f6.png")).toString();
        player->playQueue({t}, 0);
        QVERIFY(waitForStatus(QStringLiteral("Playing")));
        const QString encoded = QString::fromLatin1(QUrl::fromLocalFile(file).toEncoded());
        // Checks the expected text itself first: the blank is %20, and the two letters are their
        // UTF-8 bytes, %C3%9C and %C3%AF. An unencoded expectation would make the next check
        // worthless.
        QVERIFY2(encoded.endsWith(QStringLiteral("/my%20music/%C3%9Cn%C3%AF%20song.flac")), qPrintable(encoded));
        const QString raw = getBusProperty(playerIface, QStringLiteral("Metadata")).out;
        QVERIFY2(raw.contains(QStringLiteral("'xesam:url': <'%1'>").arg(encoded)), qPrintable(raw));
        QVERIFY2(raw.contains(QStringLiteral("'mpris:artUrl': <'file:///covers/my%20cover%20%C3%B6.png'>")), qPrintable(raw));
        player->stop();
        QVERIFY(waitForStatus(QStringLiteral("Stopped")));
    }

    // Tags from outside may be any length: clients get their beginning, cut
    // as the window cuts them, both from the property and in the change
    // signal.
    void hugeTagsAreCut_data()
    {
        QTest::addColumn<QString>("key");
        QTest::newRow("title") << QStringLiteral("xesam:title");
        QTest::newRow("artist") << QStringLiteral("xesam:artist");
        QTest::newRow("album") << QStringLiteral("xesam:album");
    }
    void hugeTagsAreCut()
    {
        QFETCH(QString, key);
        const QString huge(1000000, QLatin1Char('h'));
        // A file without tags: the track's own stay what the player shows.
        const QString file = testsupport::testTmp() + QStringLiteral("/music/untagged.flac");
        // Made by the first row that gets here and used again by the others.
        QVERIFY(QFile::exists(file) || testsupport::makeAudio(file, {}, 30.0));
        Track t;
        t.url = QUrl::fromLocalFile(file);
        t.title = QStringLiteral("Title");
        t.artist = QStringLiteral("Artist");
        t.album = QStringLiteral("Album");
        // One tag is huge in each row while the others stay short, so a failure points at the tag
        // that was not cut.
        if (key == QLatin1String("xesam:title"))
            t.title = huge;
        else if (key == QLatin1String("xesam:artist"))
            t.artist = huge;
        else
            t.album = huge;
        const int from = observer->changes.size();
        player->playQueue({t}, 0);
        QVERIFY(waitForStatus(QStringLiteral("Playing")));
        const QList<Observer::Change> got = changesUpToMarker(from);
        // Ends up as the last metadata sent. If no signal carried any, it stays empty and the
        // check on the beginning of the text fails.
        QVariantMap sent;
        for (const Observer::Change& c : got) {
            if (c.props.contains(QStringLiteral("Metadata")))
                sent = metadataOf(c.props.value(QStringLiteral("Metadata")));
        }
        // Artists are a list on the bus, the other two plain strings. The list may come packed or
        // already converted, and value(0) gives an empty string when it has no entries.
        const auto textOf = [&](const QVariantMap& meta) {
            const QVariant v = meta.value(key);
            if (key != QLatin1String("xesam:artist"))
                return v.toString();
            if (v.canConvert<QDBusArgument>())
                return qdbus_cast<QStringList>(v.value<QDBusArgument>()).value(0);
            return v.toStringList().value(0);
        };
        for (const QString& shown : {textOf(mpris->metadata()), textOf(sent)}) {
            // Allows one character beyond maxShownChars. The next check makes sure that what is
            // left is the beginning of the tag and not just something short.
            QVERIFY2(shown.size() <= maxShownChars + 1, qPrintable(QString::number(shown.size())));
            QVERIFY(shown.startsWith(huge.left(100)));
        }
        player->stop();
        QVERIFY(waitForStatus(QStringLiteral("Stopped")));
    }

    // Clearing the queue leaves the track playing at no position; its id
    // must still be one the bus accepts, or no change reaches the desktop.
    void trackPlayingOnAfterTheQueueIsCleared()
    {
        player->playQueue(tracks, 1);
        QVERIFY(waitForStatus(QStringLiteral("Playing")));
        QTRY_VERIFY(player->duration() > 0);
        const int beforeClear = observer->changes.size();
        player->clearQueue();
        // An id built from this index would end in "-1", and the minus sign is not allowed in a
        // D-Bus object path.
        QCOMPARE(player->currentIndex(), -1);
        // Nothing is left to go to: clients are told so, though the track plays on.
        QVariantMap told;
        // Merges the signals into one map in which a later value replaces an earlier one. A
        // property that was not sent gives an invalid QVariant, which is not equal to false, so
        // silence fails the checks below.
        for (const Observer::Change& change : changesUpToMarker(beforeClear))
            told.insert(change.props);
        QCOMPARE(told.value(QStringLiteral("CanGoNext")), QVariant(false));
        QCOMPARE(told.value(QStringLiteral("CanGoPrevious")), QVariant(false));
        const int from = observer->changes.size();
        player->setCurrentArt(tracks[1].url, QStringLiteral("file:///covers/after-clear.png"));
        const QList<Observer::Change> got = changesUpToMarker(from);
        // The new cover is a change made after the clearing, and its arrival shows that metadata
        // signals still get out. The id falls back to the one ending in 0.
        QCOMPARE(got.size(), 1);
        const QVariantMap meta = metadataOf(got.first().props.value(QStringLiteral("Metadata")));
        QCOMPARE(meta.value(QStringLiteral("mpris:trackid")).value<QDBusObjectPath>().path(),
                 QStringLiteral("/org/zerurorerori/track/0"));
        QCOMPARE(meta.value(QStringLiteral("mpris:artUrl")).toString(), QStringLiteral("file:///covers/after-clear.png"));
        player->stop();
        QVERIFY(waitForStatus(QStringLiteral("Stopped")));
    }

    void secondInstanceAndQuit()
    {
        QProcess other;
        // Errors of the other process go straight to the output of the test run, while its
        // standard output stays readable here.
        other.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        other.start(QStringLiteral(TP_MPRISINSTANCE));
        QVERIFY(other.waitForStarted(5000));
        // Waits with the event loop running, so this player can still answer on the bus while the
        // other one starts.
        QVERIFY(QTest::qWaitFor([&] { return other.canReadLine(); }, 15000));
        const QString name = QString::fromUtf8(other.readLine()).trimmed();
        // The second instance adds its process id to the name: with id 4242 it ends in
        // ".instance4242". It prints that name as its first line.
        QCOMPARE(name, service + QStringLiteral(".instance%1").arg(other.processId()));

        const QStringList listed = playerctl({QStringLiteral("-l")}).out.split(QLatin1Char('\n'));
        QVERIFY(listed.contains(QStringLiteral("zerurorerori")));
        QVERIFY(listed.contains(QStringLiteral("zerurorerori.instance%1").arg(other.processId())));
        QCOMPARE(mpris->busName(), service);

        // Addressed to the second name. Sent to the default destination, Quit would reach the
        // player inside this test.
        const ToolResult quit = gdbusCall(QStringLiteral("org.mpris.MediaPlayer2.Quit"), {}, name);
        QCOMPARE(quit.exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(other.state(), QProcess::NotRunning, 10000);
        QCOMPARE(other.exitStatus(), QProcess::NormalExit);
        QCOMPARE(other.exitCode(), 0);
        // Repeated until the list is right, as the name may stay on the bus for a moment after the
        // process has ended.
        QTRY_COMPARE(playerctl({QStringLiteral("-l")}).out, QStringLiteral("zerurorerori"));
    }

    void noSessionBus()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Set for the child process alone; the connection of this test stays as it is. Nothing
        // listens at that address, so the child cannot connect.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
        const ToolResult r = runTool(QStringLiteral(TP_MPRISINSTANCE), {QStringLiteral("--once")}, env);
        // The program must run through and end normally without a bus. Its empty output means that
        // it had no bus name to print.
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out, QString());
    }
};

// Supplies an event loop without a window system, so the tests need a session bus but no display.
// The moc file below is included because both Q_OBJECT classes are defined in this source and not
// in a header.
QTEST_GUILESS_MAIN(TestMpris)
#include "tst_mpris.moc"
