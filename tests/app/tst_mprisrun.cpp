// The real talven-player binary as the desktop drives it over MPRIS:
// gdbus calls with odd arguments, the Seeked signals seen on the bus, and the
// library database read after it quit.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QUuid>
#include <QtTest>

#include "tests/app/playerrun.h"
#include "tests/support/audiofiles.h"

namespace {

using playerbus::playerctl;

const QString mprisPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString playerIface = QStringLiteral("org.mpris.MediaPlayer2.Player");

// Runs the call through the gdbus tool and returns true when it exits with 0, which also means
// that the player did not answer with a D-Bus error. gdbus parses the args as GVariant text, so
// strings need their own quotes. The "--" ends option parsing; without it an argument like
// -5000000 would be taken for an option.
bool gdbusCall(const QString& method, const QStringList& args)
{
    int code = 0;
    runTool(QStringLiteral("gdbus"),
            QStringList{QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                        playerbus::busName, QStringLiteral("--object-path"), mprisPath, QStringLiteral("--method"),
                        method, QStringLiteral("--")}
                + args,
            &code, 5000);
    return code == 0;
}

// The artist column of each local row, by file name.
QMap<QString, QString> libraryArtists(const QString& dbPath)
{
    QMap<QString, QString> artists;
    // Qt keeps database connections by name for the whole process, and this runs more than once,
    // so a fresh name avoids clashes.
    const QString connection = QUuid::createUuid().toString();
    {
        // The inner block destroys the query and the handle before removeDatabase(), which would
        // otherwise warn that the connection is still in use. If opening fails the map stays
        // empty, and the callers' comparisons fail on an empty artist.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(dbPath);
        if (db.open()) {
            QSqlQuery q(db);
            q.exec(QStringLiteral("SELECT path, artist FROM tracks WHERE remote = 0"));
            while (q.next())
                artists.insert(QFileInfo(q.value(0).toString()).fileName(), q.value(1).toString());
        }
    }
    QSqlDatabase::removeDatabase(connection);
    return artists;
}

} // namespace

// The tests share one running player and depend on QtTest running them in declaration order: the
// seek test needs a player that has not played yet, the next one starts playback, and the odd
// calls work on the queue that leaves behind.
class MprisRunTest : public QObject
{
    Q_OBJECT

public slots:
    // Public because QtTest takes private slots for test functions.
    void onSeeked(qlonglong us) { seeked << us; }

private slots:
    void initTestCase();
    void cleanupTestCase();
    void seekWithNothingPlayingMovesNothing();
    void playStartsTheLibraryAndKeepsCommaArtists();
    void oddCalls_data();
    void oddCalls();

private:
    std::unique_ptr<PlayerRun> run;
    // Positions in microseconds, in order of arrival. Tests flush and then clear it just before
    // the call they check.
    QList<qlonglong> seeked;

    QString title() const { return playerctl({QStringLiteral("metadata"), QStringLiteral("xesam:title")}); }
    // Every signal the program sent before it answers this call has reached
    // us once the answer has: the bus keeps the messages between the program
    // and this connection in order.
    void flushSignals()
    {
        QDBusMessage get = QDBusMessage::createMethodCall(playerbus::busName, mprisPath,
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get << playerIface << QStringLiteral("PlaybackStatus");
        // The reply's value is ignored; its arrival is what counts. Blocking does not run the
        // slots, so the signals wait in the event queue until processEvents() hands them to
        // onSeeked().
        QDBusConnection::sessionBus().call(get, QDBus::Block, 5000);
        QCoreApplication::processEvents();
    }
};

// Starts the player twice: a first run that scans the folder and exits, so the stored artists can
// be checked before anything plays, then the run that the tests talk to.
void MprisRunTest::initTestCase()
{
    run = std::make_unique<PlayerRun>(QStringLiteral("mprisrun"));
    // Sorted by artist: the comma artist plays first, then the MP3 and the tone.
    const QList<QStringList> files{{"a.flac", "Alpha", "Earth, Wind & Fire"},
                                   {"b.mp3", "Beta", "Earth, Wind, Fire & Water"},
                                   {"c.flac", "Gamma", "Zed"}};
    // The length of 20 matters to the rows of oddCalls(): 3000000 us falls inside the track,
    // 60000000 us past its end.
    for (const QStringList& f : files)
        QVERIFY(testsupport::makeAudio(run->musicDir() + QLatin1Char('/') + f[0],
                                       {{QStringLiteral("title"), f[1]}, {QStringLiteral("artist"), f[2]}}, 20.0));
    run->setFolders({run->musicDir()});
    run->setEnv(QStringLiteral("TP_SCAN_QUIT"), QStringLiteral("1"));
    QVERIFY(run->start());
    QVERIFY2(run->waitForExit(60000), run->output().constData());
    QCOMPARE(run->libraryPaths().size(), 3);
    QCOMPARE(libraryArtists(run->libraryPath()).value(QStringLiteral("a.flac")), QStringLiteral("Earth, Wind & Fire"));
    // Otherwise the second run would get the variable too and quit instead of staying on the bus.
    run->unsetEnv(QStringLiteral("TP_SCAN_QUIT"));

    // The empty service name matches any sender, so the subscription can be in place before the
    // player owns its bus name.
    QVERIFY(QDBusConnection::sessionBus().connect(QString(), mprisPath, playerIface, QStringLiteral("Seeked"), this,
                                                  SLOT(onSeeked(qlonglong))));
    QVERIFY(run->start());
    QVERIFY2(playerbus::waitForName(30000), run->output().constData());
}

void MprisRunTest::cleanupTestCase()
{
    if (!run)
        return;
    playerbus::quit();
    QVERIFY(run->waitForExit(30000));
}

// Before anything has played: no track to move in, so a desktop's slider
// stays at the start whatever it asks for.
void MprisRunTest::seekWithNothingPlayingMovesNothing()
{
    QCOMPARE(playerctl({QStringLiteral("status")}), QStringLiteral("Stopped"));
    flushSignals();
    seeked.clear();
    // The first offset is the largest 64-bit value, which would overflow if added to any position
    // above 0; the second is an ordinary 5 seconds.
    for (const QString& offset : {QStringLiteral("9223372036854775807"), QStringLiteral("5000000")})
        QVERIFY(gdbusCall(playerIface + QStringLiteral(".Seek"), {offset}));
    flushSignals();
    QCOMPARE(seeked, QList<qlonglong>{});
    QCOMPARE(playerbus::property(QStringLiteral("Position")), QStringLiteral("(<int64 0>,)"));
    QCOMPARE(playerctl({QStringLiteral("status")}), QStringLiteral("Stopped"));
}

// After start-up the queue is empty and Play starts the library: a desktop
// must be told it can play. Playing a file must not rewrite its artist.
void MprisRunTest::playStartsTheLibraryAndKeepsCommaArtists()
{
    QTRY_COMPARE_WITH_TIMEOUT(playerbus::property(QStringLiteral("CanPlay")), QStringLiteral("(<true>,)"), 20000);
    QCOMPARE(playerctl({QStringLiteral("play")}), QString());
    QTRY_COMPARE_WITH_TIMEOUT(playerctl({QStringLiteral("status")}), QStringLiteral("Playing"), 20000);
    QCOMPARE(title(), QStringLiteral("Alpha"));
    // The backend's tags arrive once the stream is open.
    QTRY_VERIFY_WITH_TIMEOUT(playerctl({QStringLiteral("position")}).toDouble() > 1.0, 10000);
    QCOMPARE(playerctl({QStringLiteral("metadata"), QStringLiteral("xesam:artist")}), QStringLiteral("Earth, Wind & Fire"));
    QCOMPARE(playerctl({QStringLiteral("next")}), QString());
    QTRY_COMPARE_WITH_TIMEOUT(title(), QStringLiteral("Beta"), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(playerctl({QStringLiteral("position")}).toDouble() > 1.0, 10000);
    QCOMPARE(playerctl({QStringLiteral("metadata"), QStringLiteral("xesam:artist")}),
             QStringLiteral("Earth, Wind, Fire & Water"));

    // Checks the stored rows as well, since the metadata on the bus could be right while the
    // database had been rewritten.
    const QMap<QString, QString> artists = libraryArtists(run->libraryPath());
    QCOMPARE(artists.value(QStringLiteral("a.flac")), QStringLiteral("Earth, Wind & Fire"));
    QCOMPARE(artists.value(QStringLiteral("b.mp3")), QStringLiteral("Earth, Wind, Fire & Water"));
}

// Row order matters: "LoopStatus Playlist" changes the repeat mode, and the rows after it expect
// Playlist where the earlier ones expect None.
void MprisRunTest::oddCalls_data()
{
    QTest::addColumn<QString>("call"); // a method, or "Set PROPERTY"
    QTest::addColumn<QStringList>("args"); // "current" stands for the current track id
    QTest::addColumn<QString>("title");    // the track playing afterwards
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("loop");
    QTest::addColumn<qlonglong>("seekedUs"); // -1: no Seeked

    QTest::newRow("SetPosition with the current id seeks")
        << "SetPosition" << QStringList{"current", "3000000"} << "Alpha" << "Playing" << "None" << qlonglong(3000000);
    QTest::newRow("SetPosition with a stale id is ignored")
        << "SetPosition" << QStringList{"'/org/zerurorerori/track/2'", "3000000"} << "Alpha" << "Playing" << "None"
        << qlonglong(-1);
    QTest::newRow("SetPosition below 0 is ignored")
        << "SetPosition" << QStringList{"current", "-5000000"} << "Alpha" << "Playing" << "None" << qlonglong(-1);
    QTest::newRow("SetPosition past the length is ignored")
        << "SetPosition" << QStringList{"current", "60000000"} << "Alpha" << "Playing" << "None" << qlonglong(-1);
    // The angle brackets make a GVariant variant, the type Properties.Set takes. The call itself
    // must still succeed, though the value is unknown.
    QTest::newRow("LoopStatus with an unknown name changes nothing")
        << "Set LoopStatus" << QStringList{"<'Forever'>"} << "Alpha" << "Playing" << "None" << qlonglong(-1);
    QTest::newRow("LoopStatus Playlist") << "Set LoopStatus" << QStringList{"<'Playlist'>"} << "Alpha" << "Playing"
                                         << "Playlist" << qlonglong(-1);
    QTest::newRow("Rate 0 pauses") << "Set Rate" << QStringList{"<0.0>"} << "Alpha" << "Paused" << "Playlist"
                                   << qlonglong(-1);
    QTest::newRow("Seek by INT64_MAX is Next")
        << "Seek" << QStringList{"9223372036854775807"} << "Beta" << "Playing" << "Playlist" << qlonglong(-1);
}

// Each row starts on the first track, playing, with repeat as the last row left it.
void MprisRunTest::oddCalls()
{
    QFETCH(QString, call);
    QFETCH(QStringList, args);
    QFETCH(QString, title);
    QFETCH(QString, status);
    QFETCH(QString, loop);
    QFETCH(qlonglong, seekedUs);

    // The test before this one, or a row that skipped ahead, leaves Beta playing. "this->" is
    // needed because the fetched column hides the title() method.
    if (this->title() != QStringLiteral("Alpha"))
        QVERIFY(gdbusCall(QStringLiteral("org.mpris.MediaPlayer2.Player.Previous"), {}));
    QTRY_COMPARE_WITH_TIMEOUT(this->title(), QStringLiteral("Alpha"), 10000);
    playerctl({QStringLiteral("play")});
    QTRY_COMPARE_WITH_TIMEOUT(playerctl({QStringLiteral("status")}), QStringLiteral("Playing"), 10000);
    // The row that seeks past the end makes sense once the player knows the track's length.
    QTRY_VERIFY_WITH_TIMEOUT(playerbus::property(QStringLiteral("Metadata")).contains(QStringLiteral("mpris:length")), 10000);

    const QString id = playerctl({QStringLiteral("metadata"), QStringLiteral("mpris:trackid")});
    QCOMPARE(id, QStringLiteral("'/org/zerurorerori/track/0'")); // as gdbus takes it
    args.replaceInStrings(QStringLiteral("current"), id);
    // Going back and resuming may send signals of their own; they are drained here so that they
    // don't count against the row.
    flushSignals();
    seeked.clear();
    // The trailing space keeps "SetPosition" out of this branch. "Set LoopStatus" passes, and
    // mid(4) leaves "LoopStatus" as the property name.
    if (call.startsWith(QStringLiteral("Set "))) {
        QVERIFY(gdbusCall(QStringLiteral("org.freedesktop.DBus.Properties.Set"),
                          QStringList{playerIface, call.mid(4)} + args));
    } else {
        QVERIFY(gdbusCall(playerIface + QLatin1Char('.') + call, args));
    }

    QTRY_COMPARE_WITH_TIMEOUT(this->title(), title, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(playerctl({QStringLiteral("status")}), status, 10000);
    QCOMPARE(playerctl({QStringLiteral("loop")}), loop);
    // Needed for the rows that expect no signal: an empty list proves nothing until everything
    // sent so far has been delivered.
    flushSignals();
    if (seekedUs < 0) {
        QCOMPARE(seeked, QList<qlonglong>{});
    } else {
        // Comparing whole lists also rejects a second Seeked. Playback goes on meanwhile, so the
        // position may be past the target: at least 3000000 / 1e6 = 3.0 seconds.
        QTRY_COMPARE(seeked, QList<qlonglong>{seekedUs});
        QVERIFY(playerctl({QStringLiteral("position")}).toDouble() >= seekedUs / 1e6);
    }
}

// The moc file is included below because the Q_OBJECT class is defined in this source file, not in
// a header.
QTEST_MAIN(MprisRunTest)
#include "tst_mprisrun.moc"
