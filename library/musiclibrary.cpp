#include "library/musiclibrary.h"

#include "library/sqlitestatement.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlRecord>
#include <QStandardPaths>
#include <QTimer>

#include <array>
#include <string_view>

namespace {

const QString connectionName = QStringLiteral("library");
constexpr int schemaVersion = 1;

// Local rows always store text (never NULL), so that an empty artist sorts
// after the NULL artist of remote rows.
QVariant text(const QString& s)
{
    return s.isNull() ? QVariant(QStringLiteral("")) : QVariant(s);
}

// Null and empty text both become a typed NULL. SQLite sorts NULL first, so remote tracks without
// an artist lead the list that loadAll returns.
QVariant textOrNull(const QString& s)
{
    return s.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(s);
}

// Updates in place rather than replacing the row, because the search index refers to tracks by
// rowid and a replaced row would get a new one. On conflict, path and remote keep their stored
// values.
const char* remoteUpsertSql =
    "INSERT INTO tracks(uri, path, remote, mtime, artist, title, album, duration, track_no, year, art_url) "
    "VALUES(?, NULL, 1, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(uri) DO UPDATE SET mtime=excluded.mtime, artist=excluded.artist, title=excluded.title, "
    "album=excluded.album, duration=excluded.duration, track_no=excluded.track_no, year=excluded.year, "
    "art_url=excluded.art_url";

// Positions count only the placeholders of remoteUpsertSql: the literal NULL and 1 take none, so
// the stamp is 1 and the artist 2. The stamp lands in mtime, which for remote rows marks the sync
// that last wrote them.
void bindRemoteTrack(QSqlQuery& query, const Track& track, qint64 stamp)
{
    query.bindValue(0, indexKey(track));
    query.bindValue(1, stamp);
    query.bindValue(2, textOrNull(track.artist));
    query.bindValue(3, text(track.title));
    query.bindValue(4, text(track.album));
    query.bindValue(5, track.durationMs);
    query.bindValue(6, track.trackNo);
    query.bindValue(7, track.year);
    query.bindValue(8, textOrNull(track.artUrl));
}

// A query that fails also counts as "no such table".
bool tableExists(const QSqlDatabase& db, const QString& name)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?"));
    q.addBindValue(name);
    return q.exec() && q.next();
}

// Qt's SQLite driver runs one statement per exec, hence the list. A statement that fails does not
// stop those after it.
void execAll(const QSqlDatabase& db, std::initializer_list<const char*> statements)
{
    for (const char* sql : statements) {
        QSqlQuery q(db);
        q.exec(QString::fromLatin1(sql));
    }
}

// Escapes LIKE's wildcards so that the text only ever matches itself.
QString likeEscaped(const QString& s)
{
    // With "my_srv" the result is "my\_srv", which no longer matches "myXsrv". The backslash is
    // escaped too, as it is the escape character itself. The query must add ESCAPE '\' for this to
    // work.
    QString out;
    out.reserve(s.size());
    for (QChar c : s) {
        if (c == u'\\' || c == u'%' || c == u'_')
            out += u'\\';
        out += c;
    }
    return out;
}

} // namespace

MusicLibrary::MusicLibrary(QObject* parent)
    : QObject(parent)
    , reloadTimer(new QTimer(this))
{
    // Fires once per start; scheduleImportRefresh starts it again when there is something new to
    // show.
    reloadTimer->setSingleShot(true);
    reloadTimer->setInterval(300);
    connect(reloadTimer, &QTimer::timeout, this, &MusicLibrary::onReloadTimer);
    // Room beyond the default for TagLib's recursive readers on the parse threads.
    pool.setStackSize(16 * 1024 * 1024);
}

MusicLibrary::~MusicLibrary()
{
    textSearch.reset();
    yearSearch.reset();
    if (dbReady) {
        const QString name = db.connectionName();
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
    }
}

bool MusicLibrary::ensureDb()
{
    // Set only after the schema steps below have run, so a failed open is tried again by the next
    // request.
    if (dbReady)
        return true;

    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(dir);
    artDir = dir + QStringLiteral("/art");

    // A registration left by an earlier failed attempt is replaced.
    db = QSqlDatabase();
    if (QSqlDatabase::contains(connectionName))
        QSqlDatabase::removeDatabase(connectionName);
    db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
    db.setDatabaseName(dir + QStringLiteral("/library.db"));
    if (!db.open()) {
        qWarning() << "Failed to open library DB:" << db.lastError().text();
        return false;
    }

    // Run on each open because synchronous belongs to the connection, not the file. They also have
    // to come before rebuildSchema, since SQLite does not switch to WAL inside a transaction.
    execAll(db, { "PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL" });

    int version = 0;
    {
        // The block ends this query before the schema is touched; SQLite refuses to drop a table
        // while a read is still open on the same connection. A new file reports version 0 and so
        // takes the rebuild path, with nothing to salvage.
        QSqlQuery q(db);
        if (q.exec(QStringLiteral("PRAGMA user_version")) && q.next())
            version = q.value(0).toInt();
    }
    if (version == schemaVersion) {
        // The statements behind these calls use IF NOT EXISTS, so a complete file is left as it is
        // and a missing table, index or trigger is added.
        createTracksTable();
        createFtsSchema();
    } else {
        rebuildSchema(version);
    }
    // Kept outside the version check: a rebuild drops only the tracks tables, so imports still
    // waiting survive it.
    createImportsTable();

    dbReady = true;
    return true;
}

// The text primary key leaves the table its implicit integer rowid, which createFtsSchema uses to
// tie index entries to tracks.
void MusicLibrary::createTracksTable()
{
    execAll(db, {
        "CREATE TABLE IF NOT EXISTS tracks("
        "uri TEXT PRIMARY KEY, path TEXT, remote INTEGER NOT NULL DEFAULT 0, mtime INTEGER NOT NULL DEFAULT 0, "
        "artist TEXT, title TEXT, album TEXT, duration INTEGER DEFAULT 0, track_no INTEGER DEFAULT 0, "
        "year INTEGER DEFAULT 0, bitrate INTEGER DEFAULT 0, art_url TEXT)",
        // Art lookups, enrichment and pruning all filter by path.
        "CREATE INDEX IF NOT EXISTS tracks_path ON tracks(path)",
    });
}

// The index stores no copy of the text but reads it from tracks, so it depends on the triggers for
// every later change. Call it after createTracksTable, as the triggers need that table.
void MusicLibrary::createFtsSchema()
{
    const bool existed = tableExists(db, QStringLiteral("tracks_fts"));
    if (!existed) {
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("CREATE VIRTUAL TABLE IF NOT EXISTS tracks_fts USING fts5("
                                   "title, artist, album, content='tracks', content_rowid='rowid')"))) {
            // Without the index table the triggers would make every write fail;
            // keep the library writable and say once why search is gone.
            qWarning() << "[db] full-text search unavailable (SQLite without FTS5?):" << q.lastError().text();
            execAll(db, { "DROP TRIGGER IF EXISTS tracks_ai", "DROP TRIGGER IF EXISTS tracks_ad",
                          "DROP TRIGGER IF EXISTS tracks_au" });
            return;
        }
    }
    // FTS5 removes an entry through a special 'delete' insert that must repeat the old column
    // values exactly. An update is therefore a delete with the old values followed by an insert
    // with the new ones.
    execAll(db, {
        "CREATE TRIGGER IF NOT EXISTS tracks_ai AFTER INSERT ON tracks BEGIN "
        "INSERT INTO tracks_fts(rowid, title, artist, album) VALUES (new.rowid, new.title, new.artist, new.album); "
        "END",
        "CREATE TRIGGER IF NOT EXISTS tracks_ad AFTER DELETE ON tracks BEGIN "
        "INSERT INTO tracks_fts(tracks_fts, rowid, title, artist, album) "
        "VALUES ('delete', old.rowid, old.title, old.artist, old.album); "
        "END",
        "CREATE TRIGGER IF NOT EXISTS tracks_au AFTER UPDATE ON tracks BEGIN "
        "INSERT INTO tracks_fts(tracks_fts, rowid, title, artist, album) "
        "VALUES ('delete', old.rowid, old.title, old.artist, old.album); "
        "INSERT INTO tracks_fts(rowid, title, artist, album) VALUES (new.rowid, new.title, new.artist, new.album); "
        "END",
    });
    // A new index knows nothing of rows already in tracks, since the triggers see only later
    // writes; 'rebuild' reads them all in once.
    if (!existed)
        execAll(db, { "INSERT INTO tracks_fts(tracks_fts) VALUES('rebuild')" });
}

void MusicLibrary::createImportsTable()
{
    // created_track: 1 when the entry's commit inserted the track row, so that
    // cancelling with removal never deletes a track the library already had.
    // hint_*: what the listing said of the entry (title, length, picture
    // address), for a retry at a later start. handover: the id under which
    // the track went to the window for its playlist (status 3 until the
    // window confirms the write, then 2).
    execAll(db, {
        "CREATE TABLE IF NOT EXISTS imports_resume("
        "job_id TEXT NOT NULL, entry_url TEXT NOT NULL, track_uri TEXT, seq INTEGER, create_pl TEXT, "
        "append_pl TEXT, status INTEGER NOT NULL DEFAULT 0, attempts INTEGER NOT NULL DEFAULT 0, "
        "created_track INTEGER NOT NULL DEFAULT 0, hint_title TEXT, hint_ms INTEGER NOT NULL DEFAULT 0, "
        "hint_art TEXT, handover TEXT, PRIMARY KEY(job_id, entry_url))",
    });
    // Files written before a column existed get it with its default
    // (created_track 0: "keep the track"; no hints).
    QSqlQuery q(db);
    QSet<QString> columns;
    if (q.exec(QStringLiteral("PRAGMA table_info(imports_resume)"))) {
        while (q.next())
            columns.insert(q.value(1).toString());
    }
    if (!columns.contains(QStringLiteral("created_track")))
        execAll(db, { "ALTER TABLE imports_resume ADD COLUMN created_track INTEGER NOT NULL DEFAULT 0" });
    if (!columns.contains(QStringLiteral("hint_title")))
        execAll(db, { "ALTER TABLE imports_resume ADD COLUMN hint_title TEXT",
                      "ALTER TABLE imports_resume ADD COLUMN hint_ms INTEGER NOT NULL DEFAULT 0",
                      "ALTER TABLE imports_resume ADD COLUMN hint_art TEXT" });
    if (!columns.contains(QStringLiteral("handover")))
        execAll(db, { "ALTER TABLE imports_resume ADD COLUMN handover TEXT" });
}

void MusicLibrary::rebuildSchema(int versionFound)
{
    // One transaction: a crash half-way leaves the old file as it was, with
    // its remote rows.
    db.transaction();
    // Has to be read into memory before the drops below remove the table.
    const QList<Track> salvaged = salvageRemoteRows();
    execAll(db, { "DROP TRIGGER IF EXISTS tracks_ai", "DROP TRIGGER IF EXISTS tracks_ad",
                  "DROP TRIGGER IF EXISTS tracks_au", "DROP TABLE IF EXISTS tracks_fts",
                  "DROP TABLE IF EXISTS tracks" });
    // Table and triggers come before the salvaged rows are written, so that the triggers index
    // those rows as they go in.
    createTracksTable();
    createFtsSchema();
    if (!salvaged.isEmpty())
        writeRemoteRows(salvaged, 0, "insert remote row failed:");
    {
        // The version is part of the transaction as well, so the new number is never stored
        // without the new tables.
        QSqlQuery q(db);
        q.exec(QStringLiteral("PRAGMA user_version=%1").arg(schemaVersion));
    }
    db.commit();
    qInfo("[db] schema v%d -> v%d; salvaged %d remote row(s)", versionFound, schemaVersion,
          int(salvaged.size()));
}

QList<Track> MusicLibrary::salvageRemoteRows()
{
    QList<Track> result;
    if (!tableExists(db, QStringLiteral("tracks")))
        return result;
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.exec(QStringLiteral("SELECT * FROM tracks WHERE remote=1"))) {
        qWarning() << "[db] salvage failed:" << q.lastError().text();
        return result;
    }
    // Columns are looked up by name because a table of another schema version may order them
    // differently or lack some. A missing one has index -1 and reads as null, so without a year
    // column every salvaged track gets year 0.
    const QSqlRecord rec = q.record();
    const int cUri = rec.indexOf(QStringLiteral("uri"));
    const int cArtist = rec.indexOf(QStringLiteral("artist"));
    const int cTitle = rec.indexOf(QStringLiteral("title"));
    const int cAlbum = rec.indexOf(QStringLiteral("album"));
    const int cDuration = rec.indexOf(QStringLiteral("duration"));
    const int cTrackNo = rec.indexOf(QStringLiteral("track_no"));
    const int cYear = rec.indexOf(QStringLiteral("year"));
    const int cArt = rec.indexOf(QStringLiteral("art_url"));
    auto value = [&q](int column) { return column < 0 ? QVariant() : q.value(column); };
    while (q.next()) {
        Track t;
        t.url = QUrl(value(cUri).toString(), QUrl::TolerantMode);
        t.artist = value(cArtist).toString();
        t.title = value(cTitle).toString();
        t.album = value(cAlbum).toString();
        t.durationMs = value(cDuration).toLongLong();
        t.trackNo = value(cTrackNo).toInt();
        t.year = value(cYear).toInt();
        t.artUrl = value(cArt).toString();
        result.append(t);
    }
    return result;
}

// One prepared statement serves all tracks, with each placeholder bound anew per row. A row that
// fails is logged and the rest go on; commitImportedTrack compares the count with 1 to learn
// whether its track was stored.
int MusicLibrary::writeRemoteRows(const QList<Track>& tracks, qint64 stamp, const char* context)
{
    QSqlQuery q(db);
    q.prepare(QString::fromLatin1(remoteUpsertSql));
    int written = 0;
    for (const Track& track : tracks) {
        if (track.url.isEmpty())
            continue; // a row without identity would be unreachable
        bindRemoteTrack(q, track, stamp);
        if (q.exec())
            ++written;
        else
            qWarning() << context << q.lastError().text();
    }
    return written;
}

// The art_url clause keeps a known cover only while the file is unchanged: stored mtime 100 and
// new mtime 100 keep it, a new mtime of 200 resets it to NULL, and resolveArt then searches again.
QSqlQuery MusicLibrary::prepareUpsert()
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral(
        "INSERT INTO tracks(uri, path, remote, mtime, artist, title, album, duration, track_no, year, bitrate) "
        "VALUES(?, ?, 0, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(uri) DO UPDATE SET path=excluded.path, mtime=excluded.mtime, artist=excluded.artist, "
        "title=excluded.title, album=excluded.album, duration=excluded.duration, track_no=excluded.track_no, "
        "year=excluded.year, bitrate=excluded.bitrate, "
        "art_url=CASE WHEN tracks.mtime=excluded.mtime THEN tracks.art_url ELSE NULL END"));
    return q;
}

// The query must come from prepareUpsert, whose ten placeholders these positions follow. All ten
// are bound on each call, so nothing carries over from the previous track.
void MusicLibrary::upsert(QSqlQuery& query, const Track& track, qint64 mtime)
{
    query.bindValue(0, indexKey(track));
    query.bindValue(1, track.url.toLocalFile());
    query.bindValue(2, mtime);
    query.bindValue(3, text(track.artist));
    query.bindValue(4, text(track.title));
    query.bindValue(5, text(track.album));
    query.bindValue(6, track.durationMs);
    query.bindValue(7, track.trackNo);
    query.bindValue(8, track.year);
    query.bindValue(9, track.bitrate);
    if (!query.exec())
        qWarning() << "upsert failed:" << query.lastError().text();
}

// Starts a transaction of its own, and SQLite does not nest them; code already inside one calls
// writeRemoteRows instead.
void MusicLibrary::insertRemoteRows(const QList<Track>& tracks)
{
    db.transaction();
    writeRemoteRows(tracks, 0, "insert remote row failed:");
    db.commit();
}

// Readers use fixed positions, such as 1 for path, 2 for remote and 3 for mtime, so inserting or
// moving a name here means renumbering trackFromRow and loadAll.
QString MusicLibrary::trackColumns(const QString& prefix)
{
    static const char* const names[] = {"uri",      "path",     "remote",  "mtime", "artist", "title",
                                        "album",    "duration", "track_no", "art_url", "year",  "bitrate"};
    QStringList columns;
    for (const char* name : names)
        columns.append(prefix + QLatin1String(name));
    return columns.join(QStringLiteral(", "));
}

namespace {

// The same text as the row before shares that row's string: rows come
// sorted by artist and album, so a whole album holds one copy of each. The
// column is compared as it is stored, so a repeated text is never made.
QString sharedText(const SqliteStatement& q, int column, const QString* previous)
{
    if (previous && q.textEquals(column, *previous))
        return *previous;
    return q.text(column);
}

// The ASCII characters a URL path holds unchanged in every form of the URL.
constexpr auto plainPathBytes = [] {
    std::array<bool, 256> table {};
    for (int c = 'a'; c <= 'z'; ++c)
        table[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c)
        table[c] = true;
    for (int c = '0'; c <= '9'; ++c)
        table[c] = true;
    for (const char c : std::string_view("-._~/!$&'()*+,;=:@"))
        table[uchar(c)] = true;
    return table;
}();

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Whether a stored key is the plain file URL of the stored path, as the
// scan writes it: "file://", then the path's bytes, each either as it is
// (a character a URL path holds unchanged) or, for a blank and for the
// bytes of non-ASCII characters, as an upper-case percent escape. Then the
// URL made from the path is the key's URL, and the key need not be parsed.
// Anything else (another host, a reserved character escaped) is left to
// the full parse.
bool keyIsPlainFileUrl(QByteArrayView key, QByteArrayView path)
{
    if (!key.startsWith("file:///") || path.size() < 1 || path[0] != '/' || path.startsWith("//"))
        return false;
    qsizetype k = 7;
    for (const char byte : path) {
        if (k >= key.size())
            return false;
        const char c = key[k];
        if (c == '%') {
            if (k + 2 >= key.size())
                return false;
            const int hi = hexDigit(key[k + 1]);
            const int lo = hexDigit(key[k + 2]);
            if (hi < 0 || lo < 0)
                return false;
            const auto decoded = uchar(hi * 16 + lo);
            if ((decoded != ' ' && decoded < 0x80) || decoded != uchar(byte))
                return false;
            k += 3;
        } else {
            if (c != byte || !plainPathBytes[uchar(c)])
                return false;
            ++k;
        }
    }
    return k == key.size();
}

const QString& fileScheme()
{
    static const QString scheme = QStringLiteral("file");
    return scheme;
}

} // namespace

Track MusicLibrary::trackFromRow(const SqliteStatement& q, const Track* previous, QString* localPath)
{
    Track t;
    const bool local = q.integer(2) == 0;
    QString path;
    if (local) {
        // The URL made from the path column keeps the column's own string;
        // parsing the stored key would leave the path in a buffer several
        // times its length, and costs more.
        const QByteArrayView pathBytes = q.utf8(1);
        path = QString::fromUtf8(pathBytes);
        if (keyIsPlainFileUrl(q.utf8(0), pathBytes)) {
            // QUrl::fromLocalFile(path), less its work for a path that holds
            // no '%' and does not begin with "//", which the check ensures.
            t.url.setScheme(fileScheme());
            t.url.setPath(path, QUrl::TolerantMode);
        } else {
            t.url = QUrl(q.text(0), QUrl::TolerantMode);
            QUrl fromPath = QUrl::fromLocalFile(path);
            if (fromPath == t.url)
                t.url = std::move(fromPath);
        }
    } else {
        t.url = QUrl(q.text(0), QUrl::TolerantMode);
    }
    t.artist = sharedText(q, 4, previous ? &previous->artist : nullptr);
    t.title = q.text(5);
    t.album = sharedText(q, 6, previous ? &previous->album : nullptr);
    t.durationMs = q.integer(7);
    t.trackNo = int(q.integer(8));
    t.artUrl = sharedText(q, 9, previous ? &previous->artUrl : nullptr);
    t.year = int(q.integer(10));
    t.bitrate = int(q.integer(11));
    if (t.title.isEmpty() && local)
        t.title = QFileInfo(path).completeBaseName();
    if (localPath)
        *localPath = path;
    return t;
}

namespace {

bool sameTrack(const Track& a, const Track& b)
{
    return a.durationMs == b.durationMs && a.trackNo == b.trackNo && a.year == b.year && a.bitrate == b.bitrate
        && a.title == b.title && a.artist == b.artist && a.album == b.album && a.artUrl == b.artUrl && a.url == b.url;
}

} // namespace

QList<Track> MusicLibrary::loadAll(QHash<QString, qint64>* mtimes)
{
    return loadRows(mtimes, nullptr);
}

QList<Track> MusicLibrary::loadRows(QHash<QString, qint64>* mtimes, const QList<Track>* reuse)
{
    QList<Track> result;
    SqliteStatement q(db, QStringLiteral("SELECT %1 FROM tracks ORDER BY artist COLLATE NOCASE, album COLLATE NOCASE, "
                                         "track_no, title COLLATE NOCASE")
                              .arg(trackColumns()));
    // Sized once, when the first row is taken: a list grown row by row ends
    // up to twice the room it needs.
    qsizetype rows = 0;
    {
        SqliteStatement count(db, QStringLiteral("SELECT COUNT(*) FROM tracks"));
        if (count.next())
            rows = qsizetype(count.integer(0));
    }
    const auto take = [&](Track&& t) {
        if (result.capacity() == 0)
            result.reserve(rows);
        result.append(std::move(t));
    };
    // The rows of reuse come in the same order, less the rows that changed:
    // each row is looked for where the previous one was found, and by its
    // URL only when it is not there.
    qsizetype next = 0;
    QHash<QUrl, qsizetype> byUrl;
    const auto findReused = [&](const Track& t) -> const Track* {
        if (next < reuse->size() && sameTrack(reuse->at(next), t))
            return &reuse->at(next++);
        if (byUrl.isEmpty()) {
            byUrl.reserve(reuse->size());
            for (qsizetype i = 0; i < reuse->size(); ++i)
                byUrl.insert(reuse->at(i).url, i);
        }
        const auto it = byUrl.constFind(t.url);
        if (it == byUrl.constEnd() || !sameTrack(reuse->at(it.value()), t))
            return nullptr;
        next = it.value() + 1;
        return &reuse->at(it.value());
    };
    // While every row is the track at the same place of reuse, the list is
    // not built: when that holds to the end, reuse itself is the answer and
    // no second list exists at all.
    qsizetype same = 0;
    const bool reusing = reuse && !reuse->isEmpty();
    QString path;
    while (q.next()) {
        const Track* previous = result.isEmpty() ? (same > 0 ? &reuse->at(same - 1) : nullptr) : &result.constLast();
        Track t = trackFromRow(q, previous, &path);
        if (mtimes && q.integer(2) == 0)
            mtimes->insert(path, q.integer(3));
        if (reusing) {
            const bool inStep = result.isEmpty() && next == same;
            if (const Track* found = findReused(t)) {
                if (inStep && found == &reuse->at(same)) {
                    ++same;
                    continue;
                }
                t = *found;
            }
            if (result.isEmpty()) {
                for (qsizetype i = 0; i < same; ++i)
                    take(Track(reuse->at(i)));
            }
        }
        take(std::move(t));
    }
    // A failing read yields what it got so far; an unusable statement, nothing.
    if (q.failed())
        return {};
    if (result.isEmpty() && same > 0)
        return same == reuse->size() ? *reuse : reuse->mid(0, same);
    return result;
}

void MusicLibrary::cancel()
{
    // Only raises the flag and returns at once, without waiting for running work to notice it.
    cancelFlag.storeRelaxed(1);
}

void MusicLibrary::stop()
{
    stopFlag.storeRelaxed(1);
}

void MusicLibrary::enrichMetadata(const QString& path, const QString& title, const QString& artist,
                                  const QString& album, int trackNo, qlonglong durationMs)
{
    if (!ensureDb())
        return;
    QSqlQuery q(db);
    // Blank or zero arguments leave the stored value alone: NULLIF turns '' into NULL and COALESCE
    // then falls back to the column, while a track number of 0 fails the "> 0" test. Number and
    // duration are bound twice, once for the test and once for the value.
    q.prepare(QStringLiteral(
        "UPDATE tracks SET title=COALESCE(NULLIF(?, ''), title), artist=COALESCE(NULLIF(?, ''), artist), "
        "album=COALESCE(NULLIF(?, ''), album), "
        "track_no=CASE WHEN ? > 0 THEN ? ELSE track_no END, duration=CASE WHEN ? > 0 THEN ? ELSE duration END "
        "WHERE path=? AND remote=0"));
    q.addBindValue(title);
    q.addBindValue(artist);
    q.addBindValue(album);
    q.addBindValue(trackNo);
    q.addBindValue(trackNo);
    q.addBindValue(durationMs);
    q.addBindValue(durationMs);
    q.addBindValue(path);
    if (!q.exec())
        qWarning() << "enrichMetadata failed:" << q.lastError().text();
}

void MusicLibrary::importTracks(const QList<Track>& tracks)
{
    if (tracks.isEmpty() || !ensureDb())
        return;
    insertRemoteRows(tracks);
    qInfo("[import] stored %lld remote track(s) in the library", qlonglong(tracks.size()));
    reloadList();
}

void MusicLibrary::removeTracks(const QStringList& uris)
{
    if (uris.isEmpty() || !ensureDb())
        return;
    db.transaction();
    QSqlQuery q(db);
    // The remote condition protects local tracks: a local uri in the list matches nothing.
    q.prepare(QStringLiteral("DELETE FROM tracks WHERE uri=? AND remote=1"));
    for (const QString& uri : uris) {
        q.bindValue(0, uri);
        if (!q.exec())
            qWarning() << "[remove] delete failed:" << q.lastError().text();
    }
    db.commit();
    qInfo("[remove] removed %lld remote track(s)", qlonglong(uris.size()));
    reloadList();
}

// Marks and then sweeps. Each batch stamps its rows with epoch, and the call with finalPrune
// deletes this server's rows bearing another stamp. If A and B hold 6 and a sync with epoch 7
// sends only A, A becomes 7 and B is deleted. All batches of one sync must share an epoch that
// differs from the previous one. The final call may bring no tracks.
void MusicLibrary::syncSubsonic(const QString& serverId, const QList<Track>& tracks, qlonglong epoch,
                                bool finalPrune)
{
    if (!ensureDb())
        return;
    if (!tracks.isEmpty()) {
        db.transaction();
        writeRemoteRows(tracks, epoch, "[subsonic] upsert failed:");
        db.commit();
        scheduleImportRefresh();
    }
    if (!finalPrune)
        return;

    // The slash before the wildcard ends the server id, so pruning "home" leaves the rows of
    // "home2" alone.
    const QString pattern = QStringLiteral("subsonic://") + likeEscaped(serverId) + QStringLiteral("/%");
    db.transaction();
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("DELETE FROM tracks WHERE remote=1 AND uri LIKE ? ESCAPE '\\' AND mtime<>?"));
        q.addBindValue(pattern);
        q.addBindValue(epoch);
        q.exec();
    }
    db.commit();
    int count = 0;
    {
        // Counted after the prune, so the number covers all tracks the server now has here, not
        // just the last batch.
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT COUNT(*) FROM tracks WHERE remote=1 AND uri LIKE ? ESCAPE '\\'"));
        q.addBindValue(pattern);
        if (q.exec() && q.next())
            count = q.value(0).toInt();
    }
    qInfo("[subsonic] sync done for %s — %d track(s)", qUtf8Printable(serverId), count);
    reloadList();
    emit subsonicSynced(serverId, count);
}

void MusicLibrary::scheduleImportRefresh()
{
    // A running timer is not restarted, so steady writes cannot push the refresh back forever:
    // calls at 0, 100 and 200 ms lead to one reload at about 300 ms.
    if (!reloadTimer->isActive())
        reloadTimer->start();
}

void MusicLibrary::onReloadTimer()
{
    if (dbReady)
        reloadList();
}
