/*
 * Runs MusicLibrary against a real SQLite file and checks both the signals it sends and the rows,
 * triggers and log lines it leaves behind. Requests are made on the library's thread, through
 * call() or a lambda given to onThread(). Answers come back as Relay signals that a QSignalSpy
 * records, while Inspect reads or alters the same file over a connection of its own. A test
 * therefore waits for a signal or calls sync() before it looks at the file. The database path and
 * the log capture are shared by the whole run, so init() resets both before each test. Several
 * tests build on an exact order: prepare the file, let the library open it, then compare.
 */
#include "tests/library/tst_musiclibraryharness.h"

#include "library/sqlitestatement.h"

#include <QFileInfo>
#include <QtTest>

using namespace harness;

namespace {

// Duration, bitrate and cover keep the defaults of Track, so a test that checks them sets them on
// the returned value. A track number or year of 0 stands for one that is not known.
Track localTrack(const QString& path, const QString& title, const QString& artist, const QString& album = {},
                 int trackNo = 0, int year = 0)
{
    Track t;
    t.url = QUrl::fromLocalFile(path);
    t.title = title;
    t.artist = artist;
    t.album = album;
    t.trackNo = trackNo;
    t.year = year;
    return t;
}

// Writes local rows through the scan's write path, on the library thread.
void upsertLocal(Library& library, const QList<Track>& tracks, qint64 mtime)
{
    MusicLibrary* lib = library.lib;
    // Carried out of the lambda because QVERIFY only returns from the function it is written in;
    // inside the lambda it would leave the lambda and let this helper go on.
    bool opened = false;
    library.onThread([&] {
        opened = lib->ensureDb();
        if (!opened)
            return;
        // This is the connection ensureDb() has just opened. Passing false keeps database() from
        // trying to open it again, and a Qt SQL connection may only be used in the thread that
        // created it, hence the lambda.
        QSqlDatabase db = QSqlDatabase::database(QStringLiteral("library"), false);
        db.transaction();
        // One prepared statement is bound again for each track, and all the rows go into a single
        // transaction.
        QSqlQuery q = lib->prepareUpsert();
        for (const Track& t : tracks)
            lib->upsert(q, t, mtime);
        db.commit();
    });
    // A failure here returns from this helper only. It is recorded, but the calling test carries
    // on with its next line.
    QVERIFY(opened);
}

// Returns an empty list when the database cannot be opened, the same as for an empty library. If a
// map is given, it receives the modification time of each local row under its path. The locals are
// captured by reference, so this relies on onThread() returning only after the lambda has run.
QList<Track> loadAll(Library& library, QHash<QString, qint64>* map = nullptr)
{
    QList<Track> result;
    MusicLibrary* lib = library.lib;
    library.onThread([&] {
        if (lib->ensureDb())
            result = lib->loadAll(map);
    });
    return result;
}

// Keeps the order of the tracks, so that a caller can compare the display order; callers that
// don't care about order sort the result.
QStringList titles(const QList<Track>& tracks)
{
    QStringList out;
    for (const Track& t : tracks)
        out.append(t.title);
    return out;
}

// An INSERT into the column named after the table is how FTS5 takes commands; no row is added. The
// rank value 1 makes the check compare the index with the content table as well, not just its own
// structure. A mismatch is reported as an SQL error, so exec() returns false.
bool ftsIntact(Inspect& inspect)
{
    return inspect.exec(QStringLiteral("INSERT INTO tracks_fts(tracks_fts, rank) VALUES('integrity-check', 1)"));
}

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data supplies
// the rows for the slot of the same name, and init() runs again before each of those rows, so
// every row starts with its own empty library.
class TestMusicLibrary : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void readsTakeTheProvenPath();

    void freshDatabaseSchema();
    void rebuildKeepsRemoteRowsAndImports_data();
    void rebuildKeepsRemoteRowsAndImports();
    void droppedIndexRebuiltAndVersionOneKept();
    void unopenableDatabaseAnswersNothingThenRecovers();
    void emptyInputsDoNotOpenDatabase();

    void localUpsertKeepsOrClearsArt();
    void remoteRowsStoreNullsAndKeepLocalColumns();
    void displayOrderAndTitleFallback();
    void storedKeysReadBackAsTheirUrls_data();
    void storedKeysReadBackAsTheirUrls();
    void enrichMetadataFillsOnlyGivenTags();
    void removeTracksDeletesOnlyRemoteRows();
    void subsonicSyncPrunesOnlyItsServer();
    void syncBatchesCoalesceReloads();
    void fullTextIndexStaysConsistent();

    void matchExpression_data();
    void matchExpression();
    void search_data();
    void search();
    void searchAnswersEachRequestEvenWhenQueryFails();
};

// Runs once, ahead of the first init(). Qt builds its per-application paths from the two names, so
// they have to be set before a data path is asked for. Types passed through queued calls and
// signals must be registered before the first one is sent.
void TestMusicLibrary::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
    QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
    registerTrackMetaTypes();
    LogCapture::instance().install();
}

// The build proves whether Qt's SQLite driver shares this program's
// libsqlite3; only then do reads use the driver's handle. This suite also
// runs with TP_SQLITE_PORTABLE set, on the QSqlQuery path.
void TestMusicLibrary::readsTakeTheProvenPath()
{
    // Direct access is expected only if the variable is unset and the build enabled it. With
    // TP_SQLITE_PORTABLE set, the expected value is false whatever the build found.
    const bool portable = qEnvironmentVariableIsSet("TP_SQLITE_PORTABLE");
    QCOMPARE(SqliteStatement::direct(), !portable && TP_SQLITE_DIRECT_BUILT);
    {
        // The block makes sure that the connection object and both statements are gone before
        // removeDatabase(), which warns and leaves queries unusable if the connection is still in
        // use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("probe"));
        db.setDatabaseName(QStringLiteral(":memory:"));
        QVERIFY(db.open());
        QCOMPARE(SqliteStatement::handle(db) != nullptr, SqliteStatement::direct());
        // Parameters are numbered from 0 here. The text "41" is bound on purpose: SQLite turns it
        // into a number for the addition, giving 1 + 41 = 42 on either path. The accented letter
        // shows that text beyond ASCII survives both binding and reading.
        SqliteStatement q(db, QStringLiteral("SELECT 1 + ?, 'x' || ?"));
        q.bind(0, QStringLiteral("41"));
        q.bind(1, QStringLiteral("\u00e9"));
        QVERIFY(q.next());
        QCOMPARE(q.integer(0), 42);
        QCOMPARE(q.text(1), QStringLiteral("x\u00e9"));
        // next() returns false both at the end of the rows and on an error; failed() is what tells
        // them apart. Here it stays false, and for the missing table below it is true.
        QVERIFY(!q.next());
        QVERIFY(!q.failed());
        // Bad SQL does not surface at construction but through next() and failed(), with SQLite's
        // message, which names the missing table, in errorText().
        SqliteStatement bad(db, QStringLiteral("SELECT * FROM missing"));
        QVERIFY(!bad.next());
        QVERIFY(bad.failed());
        QVERIFY2(bad.errorText().contains(QLatin1String("missing")), qPrintable(bad.errorText()));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("probe"));
}

// Clearing the log matters as much as removing the files: contains() and count() look through
// everything captured so far and would find lines of an earlier test.
void TestMusicLibrary::init()
{
    wipeDataDir();
    LogCapture::instance().clear();
}

// The search is only there to make the library open its database. Its answer shows that the
// opening is finished and the file can be examined.
void TestMusicLibrary::freshDatabaseSchema()
{
    Library library;
    QSignalSpy results(library.relay.get(), &Relay::searchResults);
    library.call(&MusicLibrary::search, QStringLiteral("x"), 0);
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 10000);

    QVERIFY(QFileInfo::exists(dbPath()));
    // SQLite reports user_version 0 for a new file, so a fresh database goes through the same
    // upgrade step as an outdated one and has nothing to salvage.
    QVERIFY(LogCapture::instance().contains(QStringLiteral("[db] schema v0 -> v1; salvaged 0 remote row(s)")));

    int synchronous = -1;
    // The synchronous setting belongs to a connection and is not stored in the file. It has to be
    // read over the library's own connection, as Inspect would only see its own setting. The
    // version and the WAL mode below are stored in the file, so Inspect can read them.
    library.onThread([&] {
        QSqlQuery q(QSqlDatabase::database(QStringLiteral("library"), false));
        if (q.exec(QStringLiteral("PRAGMA synchronous")) && q.next())
            synchronous = q.value(0).toInt();
    });
    QCOMPARE(synchronous, 1); // NORMAL

    Inspect inspect;
    QVERIFY(inspect.open);
    QCOMPARE(inspect.value(QStringLiteral("PRAGMA user_version")).toInt(), 1);
    QCOMPARE(inspect.value(QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("wal"));
    QStringList names;
    // Asks for the expected names only, because FTS5 creates further tables of its own behind
    // tracks_fts that would otherwise turn up in the list.
    for (const auto& row : inspect.rows(QStringLiteral(
             "SELECT name FROM sqlite_master WHERE name IN ('tracks','tracks_fts','imports_resume','tracks_ai',"
             "'tracks_ad','tracks_au','tracks_path') ORDER BY name")))
        names.append(row.first().toString());
    QCOMPARE(names, QStringList({ "imports_resume", "tracks", "tracks_ad", "tracks_ai", "tracks_au", "tracks_fts",
                                  "tracks_path" }));
}

// Neither version is 1, so both lead to a rebuild: one from below, one from above. The second row
// also has a column the library does not know and an index with a trigger that must give way to
// the new ones.
void TestMusicLibrary::rebuildKeepsRemoteRowsAndImports_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<bool>("withBitrate");
    QTest::newRow("version 0, no bitrate column") << 0 << false;
    QTest::newRow("version 2, extra column and old index") << 2 << true;
}

// Builds a file with an older or newer layout by hand, lets the library open it, then compares
// what is left. Remote rows and the import queue have to survive; the local row does not, and
// neither do the path, modification time and bitrate of the remote rows.
void TestMusicLibrary::rebuildKeepsRemoteRowsAndImports()
{
    QFETCH(int, version);
    QFETCH(bool, withBitrate);
    // SQLite creates a missing file but not a missing directory, and no Library has run yet that
    // could have made it.
    QDir().mkpath(dataDir());
    {
        Inspect fixture;
        QVERIFY(fixture.open);
        // These definitions are put in place of %1 at the end of the CREATE TABLE statement; for
        // version 0 nothing is added and the table has no bitrate column.
        const QString columns = withBitrate ? QStringLiteral(", bitrate INTEGER DEFAULT 0, rating INTEGER") : QString();
        QVERIFY(fixture.exec(QStringLiteral(
            "CREATE TABLE tracks(uri TEXT PRIMARY KEY, path TEXT, remote INTEGER NOT NULL DEFAULT 0, "
            "mtime INTEGER NOT NULL DEFAULT 0, artist TEXT, title TEXT, album TEXT, duration INTEGER DEFAULT 0, "
            "track_no INTEGER DEFAULT 0, year INTEGER DEFAULT 0, art_url TEXT%1)").arg(columns)));
        if (withBitrate) {
            // The index and its trigger come before the inserts, so the old index already has
            // entries when the library takes over.
            QVERIFY(fixture.exec(QStringLiteral("CREATE VIRTUAL TABLE tracks_fts USING fts5(title, artist, album, "
                                                "content='tracks', content_rowid='rowid')")));
            QVERIFY(fixture.exec(QStringLiteral("CREATE TRIGGER tracks_ai AFTER INSERT ON tracks BEGIN INSERT INTO "
                                                "tracks_fts(rowid, title, artist, album) VALUES (new.rowid, "
                                                "new.title, new.artist, new.album); END")));
        }
        // Both variants take the same eleven bound values. The bitrate 320 is written into the
        // SQL, and the rebuilt row is expected to hold 0, which shows that it is not carried over.
        const QString insert = withBitrate
            ? QStringLiteral("INSERT INTO tracks(uri, path, remote, mtime, artist, title, album, duration, track_no, "
                             "year, art_url, bitrate) VALUES(?,?,?,?,?,?,?,?,?,?,?,320)")
            : QStringLiteral("INSERT INTO tracks(uri, path, remote, mtime, artist, title, album, duration, track_no, "
                             "year, art_url) VALUES(?,?,?,?,?,?,?,?,?,?,?)");
        // The local row, the one expected to disappear: three rows go in and the log reports two
        // salvaged.
        QVERIFY(fixture.exec(insert, { "file:///music/a.flac", "/music/a.flac", 0, 5, "Local", "Local Song", "LA",
                                       1000, 1, 2001, QVariant() }));
        // The path "/stale" and the time 77 are planted to show that they are reset: the
        // comparison below expects a NULL path and 0.
        QVERIFY(fixture.exec(insert, { "https://example.org/watch?v=1", "/stale", 1, 77, "Art", "Remote One", "Alb",
                                       1234, 3, 1999, "file:///art/x.jpg" }));
        QVERIFY(fixture.exec(insert, { "subsonic://abc/9", QVariant(), 1, 150, QVariant(), "Sub Song", "SA", 99, 0,
                                       0, "subsonic-cover:abc:9" }));
        QVERIFY(fixture.exec(QStringLiteral(
            "CREATE TABLE imports_resume(job_id TEXT NOT NULL, entry_url TEXT NOT NULL, track_uri TEXT, seq INTEGER, "
            "create_pl TEXT, append_pl TEXT, status INTEGER NOT NULL DEFAULT 0, attempts INTEGER NOT NULL DEFAULT 0, "
            "PRIMARY KEY(job_id, entry_url))")));
        // The first entry is still open, with status 0 and two attempts; the next one is finished,
        // with status 1 and a stored track. Only the first may be resumed at the end of the test.
        QVERIFY(fixture.exec(QStringLiteral("INSERT INTO imports_resume VALUES('j1','https://e/1',NULL,0,'New',NULL,0,2)")));
        QVERIFY(fixture.exec(QStringLiteral(
            "INSERT INTO imports_resume VALUES('j1','https://e/2','https://e/2',1,'New',NULL,1,0)")));
        QVERIFY(fixture.exec(QStringLiteral("PRAGMA user_version=%1").arg(version)));
    }

    Library library;
    QSignalSpy results(library.relay.get(), &Relay::searchResults);
    library.call(&MusicLibrary::search, QStringLiteral("remote"), 0);
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 10000);
    // The rebuilt index covers the salvaged rows.
    QCOMPARE(urls(results.first().at(1).value<QList<Track>>()), QStringList({ "https://example.org/watch?v=1" }));
    QVERIFY(LogCapture::instance().contains(
        QStringLiteral("[db] schema v%1 -> v1; salvaged 2 remote row(s)").arg(version)));

    Inspect inspect;
    QCOMPARE(inspect.value(QStringLiteral("PRAGMA user_version")).toInt(), 1);
    const auto rows = inspect.rows(QStringLiteral(
        "SELECT uri, path IS NULL, remote, mtime, artist, title, album, duration, track_no, year, art_url, bitrate "
        "FROM tracks ORDER BY uri"));
    QCOMPARE(rows.size(), 2);
    // Reads in the order of the SELECT: the URL, then 1 for a NULL path, 1 for remote and 0 for
    // the time that was 77. The closing 0 is the bitrate. QVariant compares integers by value, so
    // plain int literals match SQLite's 64-bit results.
    QCOMPARE(rows.at(0), QVariantList({ "https://example.org/watch?v=1", 1, 1, 0, "Art", "Remote One", "Alb", 1234, 3,
                                        1999, "file:///art/x.jpg", 0 }));
    QCOMPARE(rows.at(1).at(0).toString(), QStringLiteral("subsonic://abc/9"));
    QVERIFY(rows.at(1).at(4).isNull()); // no artist stays NULL
    QCOMPARE(rows.at(1).at(3).toInt(), 0);
    QCOMPARE(rows.at(1).at(10).toString(), QStringLiteral("subsonic-cover:abc:9"));

    const auto imports = inspect.rows(QStringLiteral(
        "SELECT job_id, entry_url, track_uri, seq, create_pl, append_pl, status, attempts FROM imports_resume "
        "ORDER BY seq"));
    QCOMPARE(imports.size(), 2);
    QCOMPARE(imports.at(0), QVariantList({ "j1", "https://e/1", QVariant(), 0, "New", QVariant(), 0, 2 }));
    QCOMPARE(imports.at(1), QVariantList({ "j1", "https://e/2", "https://e/2", 1, "New", QVariant(), 1, 0 }));
    QVERIFY(ftsIntact(inspect));

    // The pending entry is still handed back.
    QSignalSpy resumed(library.relay.get(), &Relay::resumeImportJob);
    library.call(&MusicLibrary::loadPendingImports);
    QTRY_COMPARE_WITH_TIMEOUT(resumed.size(), 1, 10000);
    // Argument 3 of the signal holds the entry URLs that still need work. The entry with status 1
    // is absent although it belongs to the same job.
    QCOMPARE(resumed.first().at(3).toStringList(), QStringList({ "https://e/1" }));
}

// Covers a file whose version number is right but whose full-text index is damaged. The library
// has to restore the index and leave the tracks table alone: a rebuild by version would drop the
// local row, as the previous test shows.
void TestMusicLibrary::droppedIndexRebuiltAndVersionOneKept()
{
    {
        // This first library lives only within the block, so it has closed before the schema is
        // altered. It leaves one local and one remote row.
        Library library;
        upsertLocal(library, { localTrack("/music/kept.flac", "Kept Song", "Keeper") }, 4242);
        QSignalSpy loaded(library.relay.get(), &Relay::libraryLoaded);
        library.call(&MusicLibrary::importTracks, QList<Track>{ webTrack("https://e/x", "Web Song", "Webber") });
        QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 1, 10000);
    }
    {
        Inspect inspect;
        // Only the update trigger is dropped along with the index. The insert and delete triggers
        // stay, so the repair starts from a set that is partly there.
        QVERIFY(inspect.exec(QStringLiteral("DROP TRIGGER tracks_au")));
        QVERIFY(inspect.exec(QStringLiteral("DROP TABLE tracks_fts")));
    }
    // The first library logged a schema line when it created the file. Without this, the check
    // further down that no such line exists would fail.
    LogCapture::instance().clear();

    Library library;
    QSignalSpy results(library.relay.get(), &Relay::searchResults);
    library.call(&MusicLibrary::search, QStringLiteral("song"), 0);
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 10000);
    QStringList found = titles(results.first().at(1).value<QList<Track>>());
    found.sort();
    QCOMPARE(found, QStringList({ "Kept Song", "Web Song" }));
    QVERIFY(!LogCapture::instance().contains(QStringLiteral("[db] schema")));

    Inspect inspect;
    // The time given to the first upsert is unchanged, so the row was neither rebuilt nor written
    // anew.
    QCOMPARE(inspect.value(QStringLiteral("SELECT mtime FROM tracks WHERE path='/music/kept.flac'")).toInt(), 4242);
    QCOMPARE(inspect.value(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name='tracks_au'")).toInt(), 1);
    // The recreated update trigger keeps the index in step.
    library.call(&MusicLibrary::enrichMetadata, QStringLiteral("/music/kept.flac"),
                 QStringLiteral("Renamed"), QString(), QString(),
                 0, qlonglong(0));
    // enrichMetadata() sends no signal to wait for, so sync() is what makes sure the update is
    // done.
    library.sync();
    QVERIFY(ftsIntact(inspect));
}

// Sends one request of each kind, and a search by text as well as by year, while the database
// cannot be opened. None may answer, and the same library object must work again once the obstacle
// is gone.
void TestMusicLibrary::unopenableDatabaseAnswersNothingThenRecovers()
{
    // Tests run as root, so a directory in the file's place is the obstacle.
    QVERIFY(QDir().mkpath(dbPath()));
    Library library;
    library.call(&MusicLibrary::search, QStringLiteral("x"), 0);
    library.call(&MusicLibrary::search, QStringLiteral("1999"), 4);
    library.call(&MusicLibrary::importTracks, QList<Track>{ webTrack("https://e/1") });
    library.call(&MusicLibrary::removeTracks, QStringList{ "https://e/1" });
    library.call(&MusicLibrary::syncSubsonic, QStringLiteral("s"), QList<Track>{},
                 qlonglong(5), true);
    library.call(&MusicLibrary::loadPendingImports);
    library.call(&MusicLibrary::cancelImportJobs, QStringList{ "j" }, false);
    library.call(&MusicLibrary::beginImportJob, QStringLiteral("j"), QString(),
                 QString(), QStringList{ "https://e/1" });
    library.call(&MusicLibrary::commitImportedTrack, QStringLiteral("j"), QStringLiteral("https://e/1"),
                 webTrack("https://e/1"));
    library.call(&MusicLibrary::failImportEntries, QStringLiteral("j"), QStringList{ "https://e/1" });
    library.call(&MusicLibrary::enrichMetadata, QStringLiteral("/m/a.flac"), QStringLiteral("T"), QString(),
                 QString(), 1, qlonglong(1));
    library.sync();
    // Not even an empty search result is sent. That differs from a query that fails on an open
    // database, which is answered with an empty list.
    QCOMPARE(library.relay->order, QStringList());
    // Eleven requests were sent above, and each one tries to open the file again and logs one
    // line. A request added to the list changes this number.
    QCOMPARE(LogCapture::instance().count(QStringLiteral("Failed to open library DB:")), 11);

    // No new Library is created afterwards: the next search succeeds on the same object, so an
    // earlier failure to open is not remembered.
    QVERIFY(QDir(dbPath()).removeRecursively());
    QSignalSpy results(library.relay.get(), &Relay::searchResults);
    library.call(&MusicLibrary::search, QStringLiteral("x"), 0);
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 10000);
    QVERIFY(QFileInfo(dbPath()).isFile());
}

// Requests with nothing to do must return before they open the database. The missing file proves
// it, since opening would have created it.
void TestMusicLibrary::emptyInputsDoNotOpenDatabase()
{
    Library library;
    library.call(&MusicLibrary::importTracks, QList<Track>{});
    library.call(&MusicLibrary::removeTracks, QStringList{});
    library.call(&MusicLibrary::beginImportJob, QStringLiteral("j"), QString(),
                 QString(), QStringList{});
    library.call(&MusicLibrary::failImportEntries, QStringLiteral("j"), QStringList{});
    library.sync();
    QVERIFY(!QFileInfo::exists(dbPath()));
    QCOMPARE(library.relay->order, QStringList());

    // An empty, non-final sync batch opens the database and does nothing else.
    library.call(&MusicLibrary::syncSubsonic, QStringLiteral("s"), QList<Track>{},
                 qlonglong(5), false);
    library.sync();
    QVERIFY(QFileInfo::exists(dbPath()));
    QCOMPARE(library.relay->order, QStringList());
}

// A local row written again with the same modification time keeps its cover; with another time the
// cover is cleared. Here 100 followed by 100 keeps it and 200 sets it to NULL. The other columns
// take the new values in both cases.
void TestMusicLibrary::localUpsertKeepsOrClearsArt()
{
    Library library;
    Track t = localTrack("/music/a/song.flac", "Song", "Artist", "Album", 4, 2001);
    t.durationMs = 180000;
    t.bitrate = 900;
    upsertLocal(library, { t }, 100);

    Inspect inspect;
    const QString select = QStringLiteral(
        "SELECT rowid, path, remote, mtime, artist, title, album, duration, track_no, year, bitrate, art_url "
        "FROM tracks WHERE uri=?");
    const QVariantList key { indexKey(t) };
    auto row = inspect.rows(select, key);
    QCOMPARE(row.size(), 1);
    const qlonglong rowid = row.first().at(0).toLongLong();
    // mid(1) leaves out the rowid, which is saved above and compared on its own after the last
    // write.
    QCOMPARE(row.first().mid(1), QVariantList({ "/music/a/song.flac", 0, 100, "Artist", "Song", "Album", 180000, 4,
                                                2001, 900, QVariant() }));

    // The scan's write leaves the cover NULL for this track, so one is planted over the second
    // connection.
    QVERIFY(inspect.exec(QStringLiteral("UPDATE tracks SET art_url='file:///art/c.jpg'")));
    t.title = QStringLiteral("Song (remaster)");
    upsertLocal(library, { t }, 100);
    row = inspect.rows(select, key);
    QCOMPARE(row.first().at(5).toString(), QStringLiteral("Song (remaster)"));
    QCOMPARE(row.first().at(11).toString(), QStringLiteral("file:///art/c.jpg"));

    // Title and artist are empty and the remaining values are 0. For a local row, empty text is
    // stored as "" and not as NULL, unlike the remote rows in the next test.
    Track changed = localTrack("/music/a/song.flac", QString(), QString());
    upsertLocal(library, { changed }, 200);
    row = inspect.rows(select, key);
    // The full-text index refers to tracks by rowid, so replacing the row under a new number would
    // separate it from its index entry.
    QCOMPARE(row.first().at(0).toLongLong(), rowid); // updated in place
    QCOMPARE(row.first().mid(1), QVariantList({ "/music/a/song.flac", 0, 200, "", "", "", 0, 0, 0, 0, QVariant() }));
    QVERIFY(ftsIntact(inspect));
}

// Follows the columns that a remote write sets and those it ignores, first for a new row, then
// over an existing local one.
void TestMusicLibrary::remoteRowsStoreNullsAndKeepLocalColumns()
{
    Library library;
    QSignalSpy loaded(library.relay.get(), &Relay::libraryLoaded);
    Track web = webTrack("https://e/watch?v=1", "Web");
    web.bitrate = 320;
    web.durationMs = 5000;
    library.call(&MusicLibrary::importTracks, QList<Track>{ web });
    QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 1, 10000);
    const QList<Track> list = loaded.first().first().value<QList<Track>>();
    QCOMPARE(list.size(), 1);
    // An empty and a null QString compare equal, so this cannot show how the value is stored. The
    // query with IS NULL below does that.
    QCOMPARE(list.first().artist, QString());
    QCOMPARE(list.first().artUrl, QString());
    QCOMPARE(list.first().durationMs, 5000);
    QVERIFY(LogCapture::instance().contains(QStringLiteral("[import] stored 1 remote track(s) in the library")));

    Inspect inspect;
    auto row = inspect.rows(QStringLiteral("SELECT artist IS NULL, art_url IS NULL, bitrate, path IS NULL, remote, "
                                           "mtime FROM tracks"));
    // Artist and cover are NULL, and the bitrate is 0 although the track came with 320. The path
    // is NULL, the row is marked remote, and its time is 0.
    QCOMPARE(row.first(), QVariantList({ 1, 1, 0, 1, 1, 0 }));

    // A remote write over an existing row keeps path, remote and bitrate and
    // replaces the rest, a set cover with NULL included.
    Track local = localTrack("/music/l.flac", "Local", "L");
    local.bitrate = 900;
    upsertLocal(library, { local }, 10);
    QVERIFY(inspect.exec(QStringLiteral("UPDATE tracks SET art_url='file:///a.jpg' WHERE path='/music/l.flac'")));
    // Same URL as the stored local row, so the import hits that row's key instead of adding one.
    // Bitrate 1 is ignored and 900 stays, while the title changes and the time goes from 10 to 0.
    Track over = local;
    over.title = QStringLiteral("Over");
    over.artist = QString();
    over.bitrate = 1;
    library.call(&MusicLibrary::importTracks, QList<Track>{ over });
    QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 2, 10000);
    row = inspect.rows(QStringLiteral("SELECT path, remote, bitrate, title, artist IS NULL, art_url IS NULL, mtime "
                                      "FROM tracks WHERE path='/music/l.flac'"));
    QCOMPARE(row.first(), QVariantList({ "/music/l.flac", 0, 900, "Over", 1, 1, 0 }));

    // A track without URL is never stored.
    library.call(&MusicLibrary::importTracks, QList<Track>{ Track() });
    // A reload is sent even though nothing was stored, which makes it possible to wait here. The
    // two rows counted next are the web track and the local one.
    QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 3, 10000);
    QCOMPARE(inspect.value(QStringLiteral("SELECT COUNT(*) FROM tracks")).toInt(), 2);
}

// Also shows where a missing title comes from: a local row uses its file name without the last
// suffix, so "Song.name.flac" becomes "Song.name", while a remote row stays untitled.
void TestMusicLibrary::displayOrderAndTitleFallback()
{
    Library library;
    QHash<QString, qint64> map;
    QCOMPARE(loadAll(library, &map).size(), 0);

    // Inserted out of display order on purpose. Track numbers 2 and 10 reveal a comparison as
    // text, which would put "10" before "2".
    upsertLocal(library,
                { localTrack("/music/b/01 Intro.mp3", QString(), "beta", "X", 1),
                  localTrack("/music/a/ten.flac", "Ten", "Alpha", "A", 10),
                  localTrack("/music/a/two.flac", "Two", "Alpha", "A", 2),
                  localTrack("/music/n/Song.name.flac", QString(), QString(), "N", 1) },
                7);
    QSignalSpy loaded(library.relay.get(), &Relay::libraryLoaded);
    library.call(&MusicLibrary::importTracks, QList<Track>{ webTrack("https://e/untitled") });
    QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 1, 10000);

    const QList<Track> all = loadAll(library, &map);
    // NULL artist (remote) before empty text (local), then NOCASE, then numeric track order.
    QCOMPARE(titles(all), QStringList({ "", "Song.name", "Two", "Ten", "01 Intro" }));
    QCOMPARE(indexKey(all.first()), QStringLiteral("https://e/untitled"));
    QCOMPARE(titles(loaded.first().first().value<QList<Track>>()), titles(all));
    // Five tracks were loaded but only the four local ones are in the map. The remote row has no
    // path and must not leave an entry under an empty key.
    QCOMPARE(map.size(), 4);
    QCOMPARE(map.value(QStringLiteral("/music/b/01 Intro.mp3")), 7);
    QVERIFY(!map.contains(QString()));
}

// A local row's URL is read back as the URL its key names, whatever the
// key's spelling: paths with characters a URL escapes come back as written
// by the scan, and a key that is not the plain file URL of its path (another
// host, an escaped slash, lower-case escapes) as that key, not as its path.
void TestMusicLibrary::storedKeysReadBackAsTheirUrls_data()
{
    QTest::addColumn<QString>("key"); // empty: the scan's own key for the path
    QTest::addColumn<QString>("path");

    // The path is an argument to "%s" and not the format itself, because some of these names
    // contain percent signs.
    for (const char* path : { "/music/plain/Song.flac", "/music/with space/a b.mp3", "/music/Bj\u00f6rk/J\u00f3ga.ogg",
                              "/music/\u65e5\u672c/\u66f2.flac", "/m/100% pure.mp3", "/m/what?.mp3",
                              "/m/#1 hit.mp3", "/m/[live] & more;+=@:,!$'().flac", "/m/tab\there.mp3",
                              "/m/quote\"back\\slash{}|^`<>.mp3", "/m/%41 stays.mp3", "/m/emoji \U0001F3B5.mp3" })
        QTest::addRow("%s", path) << QString() << QString::fromUtf8(path);
    // From here on, key and path disagree, and the key decides. "%2F" is a slash inside a file
    // name, while the path column shows a plain separator; a URL built from that path would name
    // another file.
    QTest::newRow("escaped slash") << QStringLiteral("file:///m/a%2Fb.mp3") << QStringLiteral("/m/a/b.mp3");
    QTest::newRow("lower-case escape") << QStringLiteral("file:///m/a%c3%a9.mp3") << QStringLiteral("/m/a\u00e9.mp3");
    QTest::newRow("escaped letter") << QStringLiteral("file:///m/%41.mp3") << QStringLiteral("/m/A.mp3");
    QTest::newRow("other host") << QStringLiteral("file://host/m/x.mp3") << QStringLiteral("/m/x.mp3");
    QTest::newRow("query in key") << QStringLiteral("file:///m/x.mp3?v=1") << QStringLiteral("/m/x.mp3");
    // In this pair one text is the beginning of the other, once with the path shorter and once
    // with the key shorter. A comparison that stops at the end of the shorter one would take them
    // for equal.
    QTest::newRow("shorter path") << QStringLiteral("file:///m/x.mp3") << QStringLiteral("/m/x");
    QTest::newRow("longer path") << QStringLiteral("file:///m/x") << QStringLiteral("/m/x.mp3");
}

// Rows reach the table in two ways: through the scan's write path if no key is given, otherwise by
// a direct INSERT, since the scan would not produce these spellings. Both a full load and a search
// must then return the URL of the key.
void TestMusicLibrary::storedKeysReadBackAsTheirUrls()
{
    QFETCH(QString, key);
    QFETCH(QString, path);
    Library library;
    if (key.isEmpty()) {
        upsertLocal(library, { localTrack(path, QStringLiteral("T"), QStringLiteral("A")) }, 5);
        // Gives the rest of the test the key the scan is expected to have stored for this path.
        key = indexKey(QUrl::fromLocalFile(path));
    } else {
        QVERIFY(loadAll(library).isEmpty()); // opens the database
        Inspect inspect;
        QSqlQuery q(inspect.db);
        // Remote is 0, so the library treats the row as a local file although its key was written
        // by hand. The title is T in both branches, which the search below depends on.
        q.prepare(QStringLiteral("INSERT INTO tracks(uri, path, remote, mtime, artist, title, album) "
                                 "VALUES(?, ?, 0, 5, 'A', 'T', '')"));
        q.addBindValue(key);
        q.addBindValue(path);
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        q.finish();
    }
    const QUrl expected(key, QUrl::TolerantMode);

    QHash<QString, qint64> map;
    const QList<Track> all = loadAll(library, &map);
    QCOMPARE(all.size(), 1);
    QCOMPARE(all.first().url, expected);
    QCOMPARE(indexKey(all.first()), indexKey(expected));
    // The map is filled from the path column and not from the URL. For "shorter path" it holds
    // "/m/x" although the URL names "/m/x.mp3".
    QCOMPARE(map.keys(), QStringList { path });

    // The search reads rows the same way.
    QSignalSpy answered(library.relay.get(), &Relay::searchResults);
    library.call(&MusicLibrary::search, QStringLiteral("T"), int(MusicLibrary::SearchTitle));
    QTRY_COMPARE_WITH_TIMEOUT(answered.size(), 1, 10000);
    const QList<Track> found = answered.first().at(1).value<QList<Track>>();
    QCOMPARE(found.size(), 1);
    QCOMPARE(found.first().url, expected);
}

// An empty text or a 0 means that a tag is not given and the stored value stays. The year has no
// parameter and is still 1999 at the end.
void TestMusicLibrary::enrichMetadataFillsOnlyGivenTags()
{
    Library library;
    Track t = localTrack("/music/e.flac", "Title", "Old", "Album", 3, 1999);
    t.durationMs = 1000;
    upsertLocal(library, { t }, 1);
    // Only the artist is given, so "Old" becomes "X" and the title, album, track number 3 and
    // duration 1000 remain.
    library.call(&MusicLibrary::enrichMetadata, QStringLiteral("/music/e.flac"), QString(),
                 QStringLiteral("X"), QString(), 0, qlonglong(0));
    // No row has this path. The call must not create one, which the next query would show, since
    // it reads the whole table.
    library.call(&MusicLibrary::enrichMetadata, QStringLiteral("/music/none.flac"),
                 QStringLiteral("Nobody"), QStringLiteral("Nobody"),
                 QString(), 1, qlonglong(5));
    library.sync();
    Inspect inspect;
    QCOMPARE(inspect.rows(QStringLiteral("SELECT title, artist, album, track_no, duration, year FROM tracks")),
             QList<QVariantList>({ { "Title", "X", "Album", 3, 1000, 1999 } }));

    library.call(&MusicLibrary::enrichMetadata, QStringLiteral("/music/e.flac"),
                 QStringLiteral("New"), QString(),
                 QStringLiteral("Alb2"), 7, qlonglong(2500));
    library.sync();
    QCOMPARE(inspect.rows(QStringLiteral("SELECT title, artist, album, track_no, duration, year FROM tracks")),
             QList<QVariantList>({ { "New", "X", "Alb2", 7, 2500, 1999 } }));
    // Neither the matching calls nor the one without a row reload the library.
    QCOMPARE(library.relay->order, QStringList());
}

void TestMusicLibrary::removeTracksDeletesOnlyRemoteRows()
{
    Library library;
    const Track local = localTrack("/music/keep.flac", "Keep", "K");
    upsertLocal(library, { local }, 1);
    QSignalSpy loaded(library.relay.get(), &Relay::libraryLoaded);
    library.call(&MusicLibrary::importTracks, QList<Track>{ webTrack("https://e/a%2Fb?x=1"), webTrack("https://e/2") });
    QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 1, 10000);

    // One stored remote URL, the key of a local row and a text that is no URL. The first contains
    // "%2F" and a query, so it is only found if the key is compared as written and not decoded.
    library.call(&MusicLibrary::removeTracks,
                 QStringList{ QStringLiteral("https://e/a%2Fb?x=1"), indexKey(local), "not a uri" });
    QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 2, 10000);
    // The local row is still there. The remote one comes first because its artist is NULL.
    QCOMPARE(urls(loaded.last().first().value<QList<Track>>()), QStringList({ "https://e/2", indexKey(local) }));
    QVERIFY(LogCapture::instance().contains(QStringLiteral("[remove] removed 3 remote track(s)")));
}

// The epoch of a sync is stored as the modification time of the rows it writes. The final batch
// then deletes the rows of the same server that carry an earlier one, and reports how many tracks
// remain.
void TestMusicLibrary::subsonicSyncPrunesOnlyItsServer()
{
    // "a_c" would match "abc" through an unescaped LIKE wildcard.
    const QString a = QStringLiteral("a_c");
    const QString b = QStringLiteral("abc");
    auto song = [](const QString& server, int id) {
        Track t = webTrack(QStringLiteral("subsonic://%1/%2").arg(server).arg(id), QStringLiteral("S%1").arg(id));
        return t;
    };
    // The server name is the host part of the URL, so the underscore has to survive parsing.
    // Otherwise the two servers would not differ in the way this test needs.
    QCOMPARE(song(a, 1).url.host(), a);

    Library library;
    QSignalSpy synced(library.relay.get(), &Relay::subsonicSynced);
    // Sends a whole sync as two calls with one epoch: the tracks first, then an empty batch marked
    // as final.
    auto sync = [&](const QString& server, const QList<Track>& tracks, qlonglong epoch) {
        library.call(&MusicLibrary::syncSubsonic, server, QList<Track>(tracks), qlonglong(epoch),
                     false);
        library.call(&MusicLibrary::syncSubsonic, server, QList<Track>{}, qlonglong(epoch),
                     true);
    };
    // The other server goes first and with the lowest epoch, 50. Its row would be deleted by the
    // syncs at 100 and 200 if they matched it by mistake.
    sync(b, { song(b, 1) }, 50);
    sync(a, { song(a, 1), song(a, 2), song(a, 3) }, 100);
    QTRY_COMPARE_WITH_TIMEOUT(synced.size(), 2, 10000);
    QCOMPARE(synced.at(1), QVariantList({ a, 3 }));

    // Drops the signals of the first syncs, so that indexOf() below finds the one of this sync.
    library.relay->order.clear();
    // The last batch may carry tracks too: stored before the prune.
    library.call(&MusicLibrary::syncSubsonic, a, QList<Track>{ song(a, 1) }, qlonglong(200),
                 false);
    library.call(&MusicLibrary::syncSubsonic, a, QList<Track>{ song(a, 2) }, qlonglong(200),
                 true);
    QTRY_COMPARE_WITH_TIMEOUT(synced.size(), 3, 10000);
    // Songs 1 and 2 now carry 200. Song 3 still had 100 and was deleted, leaving two of the three.
    QCOMPARE(synced.at(2), QVariantList({ a, 2 }));
    // The final batch reloads right before it reports; a reload of the
    // coalescing timer may come at any time around them.
    const qsizetype syncedAt = library.relay->order.indexOf(QStringLiteral("subsonicSynced"));
    // Must be above 0 and not just found, because the next line reads the entry before it.
    QVERIFY(syncedAt > 0);
    QCOMPARE(library.relay->order.at(syncedAt - 1), QStringLiteral("libraryLoaded"));
    QVERIFY(LogCapture::instance().contains(QStringLiteral("[subsonic] sync done for a_c — 2 track(s)")));

    Inspect inspect;
    QCOMPARE(inspect.rows(QStringLiteral("SELECT uri, mtime FROM tracks ORDER BY uri")),
             QList<QVariantList>({ { "subsonic://a_c/1", 200 }, { "subsonic://a_c/2", 200 },
                                   { "subsonic://abc/1", 50 } }));
    QVERIFY(ftsIntact(inspect));
}

void TestMusicLibrary::syncBatchesCoalesceReloads()
{
    Library library;
    QSignalSpy loaded(library.relay.get(), &Relay::libraryLoaded);
    // Three batches well inside one wait, however loaded the machine is.
    MusicLibrary* lib = library.lib;
    // All three calls run within one lambda on the library's thread. Its event loop gets no turn
    // between them, so the timer cannot fire before the last batch is stored.
    library.onThread([lib] {
        for (int i = 0; i < 3; ++i)
            lib->syncSubsonic(QStringLiteral("s"), { webTrack(QStringLiteral("subsonic://s/%1").arg(i)) }, 1, false);
    });
    // This wait ends at the first reload and would not notice a surplus one. The check at the end
    // does: a second reload of the same batches would hold 3 tracks there, not 4.
    QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 1, 10000);
    QCOMPARE(loaded.first().first().value<QList<Track>>().size(), 3);

    // A batch after the timer has fired must start it again.
    library.call(&MusicLibrary::syncSubsonic, QStringLiteral("s"),
                 QList<Track>{ webTrack(QStringLiteral("subsonic://s/9")) }, qlonglong(1),
                 false);
    QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 2, 10000);
    QCOMPARE(loaded.at(1).first().value<QList<Track>>().size(), 4);
}

// Sends the rows through every kind of write these tests use: scan, import, tag update, removal,
// sync with deletion and an import job. Only then is the index compared with the table, so a
// trigger that misses one of them shows up.
void TestMusicLibrary::fullTextIndexStaysConsistent()
{
    Library library;
    QSignalSpy loaded(library.relay.get(), &Relay::libraryLoaded);
    upsertLocal(library, { localTrack("/m/1.flac", "One", "A"), localTrack("/m/2.flac", "Two", "B") }, 1);
    // Changes one existing row and adds a new one in the same transaction.
    upsertLocal(library, { localTrack("/m/1.flac", "Uno", "A"), localTrack("/m/3.flac", "Three", "C") }, 2);
    library.call(&MusicLibrary::importTracks, QList<Track>{ webTrack("https://e/1", "Web", "W") });
    library.call(&MusicLibrary::importTracks, QList<Track>{ webTrack("https://e/1", "Web again", "W") });
    library.call(&MusicLibrary::enrichMetadata, QStringLiteral("/m/2.flac"), QStringLiteral("Deux"),
                 QString(), QString(), 2, qlonglong(10));
    library.call(&MusicLibrary::removeTracks, QStringList{ "https://e/1" });
    // Stored with epoch 1 and deleted by the empty final batch with epoch 2 that follows, so
    // deletion through a sync is covered too.
    library.call(&MusicLibrary::syncSubsonic, QStringLiteral("s"),
                 QList<Track>{ webTrack("subsonic://s/1", "Sub") }, qlonglong(1), true);
    library.call(&MusicLibrary::syncSubsonic, QStringLiteral("s"), QList<Track>{}, qlonglong(2),
                 true);
    library.call(&MusicLibrary::beginImportJob, QStringLiteral("j"), QString(),
                 QString(), QStringList{ "https://e/j" });
    library.call(&MusicLibrary::commitImportedTrack, QStringLiteral("j"), QStringLiteral("https://e/j"),
                 Track(webTrack("https://e/j", "Imported")));
    library.sync();

    Inspect inspect;
    QVERIFY2(ftsIntact(inspect), qPrintable(inspect.lastError));
    QSignalSpy results(library.relay.get(), &Relay::searchResults);
    // Each word occurs in a title, but in four different rows. No row has all of them, so nothing
    // is found.
    library.call(&MusicLibrary::search, QStringLiteral("uno deux three imported"), 0);
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 10000);
    QCOMPARE(results.first().at(1).value<QList<Track>>().size(), 0); // all terms required

    // The check itself notices an index that fell behind.
    QVERIFY(inspect.exec(QStringLiteral("DROP TRIGGER tracks_au")));
    // With the update trigger gone, the table says "Changed" while the index still holds "Three".
    // Without this step, a check that succeeds regardless would go unnoticed.
    QVERIFY(inspect.exec(QStringLiteral("UPDATE tracks SET title='Changed' WHERE path='/m/3.flac'")));
    QVERIFY(!ftsIntact(inspect));
}

// The expected texts are FTS5 queries. Quotes turn each word into plain text, so AND or NEAR loses
// its meaning as an operator, and the star makes it match as a prefix. FTS5 reads terms separated
// by spaces as all required.
void TestMusicLibrary::matchExpression_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("scope");
    QTest::addColumn<QString>("expected");
    QTest::newRow("punctuation splits, all scope") << "Hello, World!" << 0 << R"("Hello"* "World"*)";
    // The parentheses are needed because a column filter in FTS5 otherwise applies only to the
    // first phrase after it.
    QTest::newRow("title scope") << "Hello, World!" << 1 << R"(title:("Hello"* "World"*))";
    QTest::newRow("artist scope") << "ac/dc" << 2 << R"(artist:("ac"* "dc"*))";
    QTest::newRow("album scope") << "x" << 3 << R"(album:("x"*))";
    QTest::newRow("unknown scope as all") << "x" << 7 << R"("x"*)";
    QTest::newRow("apostrophe and underscore") << "don't a_b" << 0 << R"("don"* "t"* "a"* "b"*)";
    QTest::newRow("accented letter stays") << "Beyoncé" << 0 << R"("Beyoncé"*)";
    QTest::newRow("operator word is a term") << "Simon AND Garfunkel" << 0 << R"("Simon"* "AND"* "Garfunkel"*)";
    QTest::newRow("quotes and colons dropped") << R"(title:"x" NEAR)" << 0 << R"("title"* "x"* "NEAR"*)";
    QTest::newRow("non-BMP character separates") << QStringLiteral("a\U0001D49Cb") << 0 << R"("a"* "b"*)";
    // With no term left the result is empty, also for the title scope in the next row, where no
    // bare "title:()" may remain.
    QTest::newRow("only punctuation") << " ?!  " << 0 << "";
    QTest::newRow("empty, title scope") << "" << 1 << "";
    // Case is ignored when looking for repeats, and the first spelling is kept.
    QTest::newRow("repeated term, any case, once") << "a A a  a" << 0 << R"("a"*)";
    QTest::newRow("10 kB of one term is one term") << QString(QStringLiteral("a ").repeated(5000)) << 0 << R"("a"*)";
    // Whatever matches "Beatles" as a prefix also matches "bea", so the shorter term adds no
    // condition. The comparison ignores case here too.
    QTest::newRow("term that begins another dropped") << "bea Beatles abbey" << 0 << R"("Beatles"* "abbey"*)";
    QTest::newRow("decomposed accent composed") << QStringLiteral("Beyonce\u0301") << 2
                                                << QStringLiteral("artist:(\"Beyonc\u00e9\"*)");
    QTest::newRow("combining mark without composed form stays in the word")
        << QStringLiteral("x\u0301y z") << 0 << QStringLiteral("\"x\u0301y\"* \"z\"*");
    // Two digits with a leading zero, w00 to w39, keep any term from being the beginning of
    // another. Only the limit shortens the list, which ends at w23.
    QStringList many;
    QStringList first;
    for (int i = 0; i < 40; ++i) {
        many << QStringLiteral("w%1").arg(i, 2, 10, QLatin1Char('0'));
        if (i < 24)
            first << QStringLiteral("\"w%1\"*").arg(i, 2, 10, QLatin1Char('0'));
    }
    QTest::newRow("at most 24 terms") << many.join(u' ') << 0 << first.join(u' ');
}

void TestMusicLibrary::matchExpression()
{
    QFETCH(QString, text);
    QFETCH(int, scope);
    QFETCH(QString, expected);
    QCOMPARE(MusicLibrary::buildMatchQuery(text, scope), expected);
}

// The expectations refer to the eight tracks that search() stores; changing a track there can
// change several rows here. Scope 4 looks at the year, the others at text.
void TestMusicLibrary::search_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("scope");
    QTest::addColumn<QStringList>("expected"); // titles; in order for the year scope, sorted otherwise

    QTest::newRow("prefix, all columns") << "box" << 0 << QStringList { "The Boxer" };
    QTest::newRow("two terms over two columns") << "simon boxer" << 0 << QStringList { "The Boxer" };
    // Found because the artist contains the word "and". The row with OR finds nothing for the same
    // reason: the word is a required term, and no track has all three.
    QTest::newRow("AND between words") << "Simon AND Garfunkel" << 0 << QStringList { "The Boxer" };
    QTest::newRow("and in lower case") << "simon and" << 0 << QStringList { "The Boxer" };
    QTest::newRow("OR between words misses") << "Simon OR Halo" << 0 << QStringList();
    QTest::newRow("slash") << "AC/DC" << 0 << QStringList { "Back In Black" };
    QTest::newRow("NOT") << "NOT" << 0 << QStringList { "NOT Now" };
    // Matches the album "Near Far" of this track, not its title.
    QTest::newRow("NEAR") << "NEAR" << 0 << QStringList { "NOT Now" };
    QTest::newRow("OR prefix") << "OR" << 0 << QStringList { "Orbit" };
    QTest::newRow("colon") << "key:" << 0 << QStringList { "Key: Value" };
    QTest::newRow("unbalanced quote") << "\"here" << 0 << QStringList { "Key: Value" };
    QTest::newRow("title scope") << "back" << 1 << QStringList { "Back In Black" };
    QTest::newRow("album scope") << "bridge" << 3 << QStringList { "The Boxer" };
    QTest::newRow("artist scope misses title words") << "black" << 2 << QStringList();
    QTest::newRow("artist scope, accented prefix") << "beyon" << 2 << QStringList { "Halo" };
    // The title is empty in the database, so the name shown comes from "Secret Song.flac"; the
    // match itself is on the artist.
    QTest::newRow("artist scope finds untitled local by file name") << "hidden" << 2 << QStringList { "Secret Song" };
    QTest::newRow("scope 7 as all") << "halo" << 7 << QStringList { "Halo" };
    QTest::newRow("punctuation only") << "!?" << 0 << QStringList();
    QTest::newRow("year prefix 19, by year") << "19" << 4
                                             << QStringList { "The Boxer", "Back In Black", "Key: Value" };
    // The letter after the digits is ignored, which leaves 1990 and one track.
    QTest::newRow("year 1990s") << "1990s" << 4 << QStringList { "Key: Value" };
    // Two tracks are from 2005 and come in the order of their artists, Nobody before Zed; the one
    // from 2008 follows.
    QTest::newRow("year 2, by year then artist") << "2" << 4 << QStringList { "NOT Now", "Orbit", "Halo" };
    // The digits 05 are compared with the beginning of the year, so 2005 does not match.
    QTest::newRow("year '05") << "'05" << 4 << QStringList();
    QTest::newRow("year without digits") << "abc" << 4 << QStringList();
    QTest::newRow("year in Arabic-Indic digits") << QStringLiteral("\u0661\u0669") << 4 << QStringList();
    // Two of the tracks have year 0, meaning none, and must not be found by it.
    QTest::newRow("year 0 never matches") << "0" << 4 << QStringList();
    QTest::newRow("decomposed accent inside a word typed, composed tag")
        << QStringLiteral("mo\u0308tley") << 2 << QStringList { QStringLiteral("Cafe\u0301 Noir") };
    QTest::newRow("composed accent typed, decomposed tag") << QStringLiteral("caf\u00e9") << 0
                                                           << QStringList { QStringLiteral("Cafe\u0301 Noir") };
    QTest::newRow("decomposed accent typed, decomposed tag") << QStringLiteral("cafe\u0301 noir") << 1
                                                             << QStringList { QStringLiteral("Cafe\u0301 Noir") };
    // Twenty thousand characters that shrink to a single term.
    QTest::newRow("pasted page of repeats") << QStringLiteral("halo ").repeated(4000) << 0 << QStringList { "Halo" };
}

void TestMusicLibrary::search()
{
    QFETCH(QString, text);
    QFETCH(int, scope);
    QFETCH(QStringList, expected);

    Library library;
    upsertLocal(library,
                { localTrack("/m/boxer.flac", "The Boxer", "Simon and Garfunkel", "Bridge Over Troubled Water", 1, 1970),
                  localTrack("/m/bib.flac", "Back In Black", "AC/DC", "Back In Black", 1, 1980),
                  localTrack("/m/now.flac", "NOT Now", "Nobody", "Near Far", 1, 2005),
                  localTrack("/m/orbit.flac", "Orbit", "Zed", "Space", 1, 2005),
                  localTrack("/m/halo.flac", "Halo", "Beyoncé", "I Am... Sasha Fierce", 1, 2008),
                  localTrack("/m/kv.flac", "Key: Value", "Colon", "Quotes \"Here\"", 1, 1990),
                  localTrack("/m/x/Secret Song.flac", QString(), "Hidden", "Vault", 1, 0),
                  localTrack("/m/cafe.flac", QStringLiteral("Cafe\u0301 Noir"), QStringLiteral("M\u00f6tley"), "Accents", 1, 0) },
                1);
    QSignalSpy results(library.relay.get(), &Relay::searchResults);
    library.call(&MusicLibrary::search, text, scope);
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 10000);
    QCOMPARE(results.first().at(0).toString(), text);
    QStringList found = titles(results.first().at(1).value<QList<Track>>());
    // Only the year scope has its order compared; the expected lists of the other scopes are
    // written in sorted order.
    if (scope != 4)
        found.sort();
    QCOMPARE(found, expected);
    // A query that fails is answered with an empty list as well, so rows that expect nothing would
    // pass on a broken expression. The log tells the two cases apart.
    QVERIFY(!LogCapture::instance().contains(QStringLiteral("search failed")));
}

// A caller that waits for an answer must get one for each request, found or not, as long as the
// database is open.
void TestMusicLibrary::searchAnswersEachRequestEvenWhenQueryFails()
{
    Library library;
    upsertLocal(library, { localTrack("/m/a.flac", "Alpha", "A") }, 1);
    QSignalSpy results(library.relay.get(), &Relay::searchResults);
    // Both searches are sent before either answer is awaited. The answers arrive in the same
    // order, each with the text it belongs to.
    library.call(&MusicLibrary::search, QStringLiteral("alp"), 0);
    library.call(&MusicLibrary::search, QStringLiteral("zzz"), 0);
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 2, 10000);
    QCOMPARE(results.at(0).at(0).toString(), QStringLiteral("alp"));
    QCOMPARE(results.at(0).at(1).value<QList<Track>>().size(), 1);
    QCOMPARE(results.at(1).at(0).toString(), QStringLiteral("zzz"));
    QCOMPARE(results.at(1).at(1).value<QList<Track>>().size(), 0);

    {
        // The library still has its connection open, so the repair of a missing index that happens
        // on opening does not step in, and the next query fails.
        Inspect inspect;
        QVERIFY(inspect.exec(QStringLiteral("DROP TABLE tracks_fts")));
    }
    library.call(&MusicLibrary::search, QStringLiteral("alp"), 0);
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 3, 10000);
    QCOMPARE(results.at(2).at(1).value<QList<Track>>().size(), 0);
    QVERIFY(LogCapture::instance().contains(QStringLiteral("search failed:")));
}

// Creates a QCoreApplication, which gives the signals an event loop without needing a display. The
// generated moc code is included below because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestMusicLibrary)
#include "tst_musiclibrary.moc"
