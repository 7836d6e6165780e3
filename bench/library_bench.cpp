// Library benchmark: fills a library of synthetic rows through the library's
// own write path, then measures loadAll, searches end to end (request signal
// to searchResults on this thread) against the same statement run bare on the
// same file, and a 1,000-entry import job (time and number of reloads).
//
//   library_bench [--rows N] [--queries Q] [--import-entries E]

#include "core/track.h"
#include "library/musiclibrary.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <random>

namespace {


// Sends requests to the library the way the main window does: by a queued signal.
class Client : public QObject
{
    Q_OBJECT
signals:
    // Text and scope travel unchanged into MusicLibrary::search; scope is 0 for the plain queries,
    // 2 for the artist queries and 4 for the year queries.
    void requestSearch(const QString& text, int scope);
    void beginImportJob(const QString& jobId, const QString& createName, const QString& appendName,
                        const QStringList& entryUrls);
    // entryUrl carries the very string listed in beginImportJob, not one rebuilt from track.url,
    // because a QUrl may spell the same address differently.
    void commitImportedTrack(const QString& jobId, const QString& entryUrl, const Track& track);
};

// Median and 95th percentile of one series. The unit is the caller's: main uses it for
// milliseconds and for library/bare ratios alike.
struct Stats
{
    double p50 = 0;
    double p95 = 0;
};

// Picks by rank without interpolating, so each result is a value that was really measured. It
// takes a copy because it sorts, and callers keep their series in run order. An empty series gives
// zeros.
Stats stats(QList<double> v)
{
    std::sort(v.begin(), v.end());
    // The index is q times the size, cut down to a whole number. With 9 runs, 0.50 gives index 4,
    // the middle one, and 0.95 gives index 8, so the p95 of so short a series is its maximum.
    auto at = [&](double q) { return v.isEmpty() ? 0.0 : v.at(std::min<qsizetype>(v.size() - 1, qsizetype(q * v.size()))); };
    return { at(0.50), at(0.95) };
}

// Makes a capitalised word of two or three syllables, hence 4 to 9 letters: "ka" + "lo" gives
// "Kalo". The lower bound matters, since the query prefixes of up to 4 letters then stay inside
// the first word. Each call advances the shared generator, so an extra call anywhere changes all
// data and queries drawn after it.
QString word(std::mt19937& rng)
{
    static const char* syllables[] = { "ka", "lo", "mi", "ra", "den", "tor", "vel", "su", "bri", "an", "gor", "ne",
                                       "shi", "pa", "quo", "ex", "lu", "ma", "zen", "ho", "fi", "do", "ri", "cal" };
    std::uniform_int_distribution<int> count(2, 3);
    std::uniform_int_distribution<int> pick(0, int(std::size(syllables)) - 1);
    QString w;
    const int n = count(rng);
    for (int i = 0; i < n; ++i)
        w += QLatin1String(syllables[pick(rng)]);
    w[0] = w[0].toUpper();
    return w;
}

// One search to time. The kind groups its figures and has to match an entry of the kinds list in
// main to get a table row; text and scope go to the library and choose the bare statement.
struct Query
{
    QString kind;
    QString text;
    int scope;
};

// The baselines are only fair while they select the same columns in the same order as the
// library's own statements, so a change there belongs here too. This one yields 12 columns, the
// two search statements 11, as they leave out mtime; runBare is told these counts.
const char* loadAllSql =
    "SELECT uri, path, remote, mtime, artist, title, album, duration, track_no, art_url, year, bitrate "
    "FROM tracks ORDER BY artist COLLATE NOCASE, album COLLATE NOCASE, track_no, title COLLATE NOCASE";
// The index and the table are joined by rowid. Rank is lower for better matches, so ascending
// order puts the best first.
const char* ftsSql =
    "SELECT t.uri, t.path, t.remote, t.artist, t.title, t.album, t.duration, t.track_no, t.art_url, t.year, t.bitrate "
    "FROM tracks_fts f JOIN tracks t ON t.rowid = f.rowid WHERE f.tracks_fts MATCH ? ORDER BY f.rank";
// The year is compared as text so that a partial year works: "199%" finds 1990 to 1999. Year 0
// stands for none and is kept out.
const char* yearSql =
    "SELECT t.uri, t.path, t.remote, t.artist, t.title, t.album, t.duration, t.track_no, t.art_url, t.year, t.bitrate "
    "FROM tracks t WHERE t.year > 0 AND CAST(t.year AS TEXT) LIKE ? ORDER BY t.year, t.artist COLLATE NOCASE";

// Runs a statement with the C API and touches every column of every row;
// returns the number of rows.
qlonglong runBare(sqlite3* db, const char* sql, const QString& parameter, int columns)
{
    sqlite3_stmt* stmt = nullptr;
    // A statement that does not compile, for example after a schema change, gives -1 instead of a
    // row count.
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
        return -1;
    const QByteArray p = parameter.toUtf8();
    // A null string means that the statement has no placeholder, as with loadAllSql. An empty
    // string that is not null would still be bound.
    if (!parameter.isNull())
        sqlite3_bind_text(stmt, 1, p.constData(), int(p.size()), SQLITE_TRANSIENT);
    qlonglong n = 0;
    // Volatile, so that the compiler cannot drop the column reads whose cost is being measured.
    volatile qint64 sink = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int c = 0; c < columns; ++c) {
            // Text is fetched as bytes plus its first character, which for an empty string is the
            // terminator. Everything else is read as an integer, with NULL giving 0.
            if (sqlite3_column_type(stmt, c) == SQLITE_TEXT)
                sink += sqlite3_column_bytes(stmt, c) + *sqlite3_column_text(stmt, c);
            else
                sink += sqlite3_column_int64(stmt, c);
        }
        ++n;
    }
    sqlite3_finalize(stmt);
    return n;
}

} // namespace

int main(int argc, char** argv)
{
    // Declared first, so destroyed last, after the library thread has ended and let go of the
    // database file inside it.
    QTemporaryDir data;
    // Has to be set before a data path is looked up: on Linux AppDataLocation is built from it
    // plus the organization and application names below, which puts the database in the temporary
    // directory.
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
    QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
    registerTrackMetaTypes();
    // Debug and info messages match neither condition and print nothing, which keeps them out of
    // the figures.
    qSetMessagePattern(QStringLiteral("%{if-warning}%{message}%{endif}%{if-critical}%{message}%{endif}"));

    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({ QStringLiteral("rows"), QStringLiteral("Library rows (default 100000)."), QStringLiteral("N"),
                       QStringLiteral("100000") });
    parser.addOption({ QStringLiteral("queries"), QStringLiteral("Queries per kind (default 40)."), QStringLiteral("Q"),
                       QStringLiteral("40") });
    parser.addOption({ QStringLiteral("import-entries"), QStringLiteral("Entries of the import job (default 1000)."),
                       QStringLiteral("E"), QStringLiteral("1000") });
    parser.process(app);
    const int rows = parser.value(QStringLiteral("rows")).toInt();
    // At least 1, because the average hit count divides by it. For import entries 0 is allowed and
    // skips the import part.
    const int perKind = std::max(1, parser.value(QStringLiteral("queries")).toInt());
    const int importEntries = parser.value(QStringLiteral("import-entries")).toInt();

    QThread thread;
    thread.setObjectName(QStringLiteral("library"));
    // Created without a parent, since an object with one cannot be moved to another thread. Once
    // moved, its slots run on the library thread, and deleteLater on finished destroys it there
    // too.
    auto* lib = new MusicLibrary;
    lib->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, lib, &QObject::deleteLater);
    thread.start();

    // Synthetic library: artists, albums and titles from a syllable pool.
    std::mt19937 rng(20261221);
    QStringList artists, albums;
    for (int i = 0; i < 3000; ++i)
        artists.append(word(rng) + u' ' + word(rng));
    for (int i = 0; i < 8000; ++i)
        albums.append(word(rng) + u' ' + word(rng));
    std::uniform_int_distribution<int> pickArtist(0, int(artists.size()) - 1);
    std::uniform_int_distribution<int> pickAlbum(0, int(albums.size()) - 1);
    std::uniform_int_distribution<int> pickYear(1950, 2025);

    QElapsedTimer clock;
    clock.start();
    // Runs on the library thread because a Qt SQL connection may only be used in the thread that
    // made it. The blocking call lets the lambda use rng and the name lists by reference: this
    // thread stands still until it returns.
    QMetaObject::invokeMethod(
        lib,
        [&] {
            if (!lib->ensureDb())
                return;
            // False means that the connection is looked up without being opened; ensureDb has to
            // come first.
            QSqlDatabase db = QSqlDatabase::database(QStringLiteral("library"), false);
            db.transaction();
            QSqlQuery upsert = lib->prepareUpsert();
            for (int i = 0; i < rows; ++i) {
                Track t;
                t.artist = artists.at(pickArtist(rng));
                t.album = albums.at(pickAlbum(rng));
                t.title = word(rng) + u' ' + word(rng);
                t.trackNo = 1 + i % 14;
                // Every tenth row has no year, so the year search has rows to leave out.
                t.year = (i % 10 == 0) ? 0 : pickYear(rng);
                t.durationMs = 120000 + (i % 300) * 1000;
                t.bitrate = 320;
                t.url = QUrl::fromLocalFile(QStringLiteral("/music/%1/%2/%3 %4.flac")
                                                .arg(t.artist, t.album)
                                                .arg(t.trackNo, 2, 10, QLatin1Char('0'))
                                                .arg(t.title));
                lib->upsert(upsert, t, 1700000000 + i);
                // With 600 rows this commits after 250 and 500, and the commit behind the loop
                // stores the last 100.
                if ((i + 1) % 250 == 0) {
                    db.commit();
                    db.transaction();
                }
            }
            db.commit();
        },
        Qt::BlockingQueuedConnection);
    std::printf("fill: %d rows in %lld ms (upsert, 250 per transaction)\n", rows, clock.elapsed());

    // The bare side: its own SQLite connection on the same file.
    sqlite3* bareDb = nullptr;
    const QByteArray file = (QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
                             QStringLiteral("/library.db")).toUtf8();
    // Read-only also means that SQLite will not create a missing file, so a failed fill cannot be
    // mistaken for an empty library.
    if (sqlite3_open_v2(file.constData(), &bareDb, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "cannot open %s\n", file.constData());
        return 1;
    }

    // loadAll on the library thread, as a reload (no map) and as the scan
    // calls it, each run followed by the bare statement, so that both sides
    // see the same load of a shared machine.
    QList<double> loadTimes, mapTimes, bareLoad, ratios;
    qsizetype loaded = 0;
    // Even runs load without the map and are paired with a bare run, odd runs fill a fresh map: 9
    // of each.
    for (int i = 0; i < 18; ++i) {
        double ms = 0;
        QMetaObject::invokeMethod(
            lib,
            [&] {
                // The clock runs inside the lambda, so the hop between the threads is not counted;
                // ms is read only after the blocking call has returned.
                QElapsedTimer t;
                t.start();
                QHash<QString, qint64> map;
                const QList<Track> all = lib->loadAll(i % 2 ? &map : nullptr);
                ms = t.nsecsElapsed() / 1e6;
                loaded = all.size();
            },
            Qt::BlockingQueuedConnection);
        (i % 2 ? mapTimes : loadTimes).append(ms);
        if (i % 2 == 0) {
            QElapsedTimer t;
            t.start();
            runBare(bareDb, loadAllSql, QString(), 12);
            const double bareMs = t.nsecsElapsed() / 1e6;
            bareLoad.append(bareMs);
            ratios.append(bareMs > 0 ? ms / bareMs : 0.0);
        }
    }
    const Stats load = stats(loadTimes);
    const Stats withMap = stats(mapTimes);
    std::printf("loadAll: %lld tracks, p50 %.1f ms, p95 %.1f ms; with the mtime map p50 %.1f ms, p95 %.1f ms "
                "(9 runs each)\n",
                qlonglong(loaded), load.p50, load.p95, withMap.p50, withMap.p95);
    {
        const Stats b = stats(bareLoad);
        // The median of the paired ratios, not the ratio of the two medians, so a slow spell that
        // hits both halves of a pair largely cancels out.
        const double ratio = stats(ratios).p50;
        std::printf("loadAll statement bare: p50 %.1f ms, p95 %.1f ms (library/bare %.2fx p50 of %lld runs in "
                    "turn; target 1.15x: %s)\n",
                    b.p50, b.p95, ratio, qlonglong(ratios.size()), ratio <= 1.15 ? "met" : "MISSED");
    }

    // Query sets.
    QList<Query> queries;
    auto prefix = [&](int n) { return word(rng).left(n).toLower(); };
    for (int i = 0; i < perKind; ++i) {
        queries.append({ QStringLiteral("1-letter"), prefix(1), 0 });
        queries.append({ QStringLiteral("2-letter"), prefix(2), 0 });
        queries.append({ QStringLiteral("3-letter"), prefix(3), 0 });
        queries.append({ QStringLiteral("two-term"), prefix(3) + u' ' + prefix(2), 0 });
        queries.append({ QStringLiteral("artist scope"), artists.at(pickArtist(rng)).left(4), 2 });
        // Three digits cover a decade: 1987 becomes "198", which the bare side turns into "198%".
        queries.append({ QStringLiteral("year scope"), QString::number(pickYear(rng)).left(3), 4 });
        // Texts a user can paste: 10 kB of one term, 10 kB of short prefixes,
        // and as many distinct one-letter terms as are kept.
        queries.append({ QStringLiteral("paste: a x5000"), QStringLiteral("a ").repeated(5000) + QString::number(i), 0 });
        QString pasted;
        // Each step adds three characters, so the text ends at 10,002 before its number is added.
        while (pasted.size() < 10000)
            pasted += prefix(2) + u' ';
        queries.append({ QStringLiteral("paste: 10kB"), pasted + QString::number(i), 0 });
        QString letters;
        // The start shifts with i: query 0 runs from a to z, query 1 from b round to a.
        for (int k = 0; k < 26; ++k)
            letters += QChar(u'a' + (k + i) % 26) + QStringLiteral(" ");
        queries.append({ QStringLiteral("paste: a-z"), letters + QString::number(i), 0 });
    }
    // Fixes the order of the table, which a QHash does not keep. A name that differs from those
    // used above would print a row of zeros.
    const QStringList kinds { "1-letter",       "2-letter",    "3-letter",  "two-term", "artist scope",
                              "year scope",     "paste: a x5000", "paste: 10kB", "paste: a-z" };

    Client client;
    QObject::connect(&client, &Client::requestSearch, lib, &MusicLibrary::search);
    QHash<QString, QList<double>> endToEnd, bare, pairRatios;
    QHash<QString, qlonglong> hits;
    QEventLoop loop;
    QString awaited;
    // With the loop as context the lambda is queued to this thread, so it shares awaited without a
    // lock. The library has to hand back the text unchanged, as the comparison with awaited is
    // what ends the wait.
    QObject::connect(lib, &MusicLibrary::searchResults, &loop, [&](const QString& text, const QList<Track>& tracks) {
        if (text == awaited) {
            hits[QStringLiteral("last")] = tracks.size();
            loop.quit();
        }
    });

    // One warm-up pass of each so both sides start with a hot page cache.
    for (int round = 0; round < 2; ++round) {
        for (const Query& query : std::as_const(queries)) {
            awaited = query.text;
            QElapsedTimer t;
            t.start();
            // The answer can only be delivered once the loop runs, so it cannot slip in between
            // the emit and exec. The time covers both thread crossings as well as the search.
            emit client.requestSearch(query.text, query.scope);
            loop.exec();
            const double libMs = t.nsecsElapsed() / 1e6;

            t.restart();
            // The library's own query builder supplies the MATCH expression, so both sides search
            // for the same thing; building it counts towards the bare time.
            const qlonglong n = query.scope == MusicLibrary::SearchYear
                ? runBare(bareDb, yearSql, query.text + u'%', 11)
                : runBare(bareDb, ftsSql, MusicLibrary::buildMatchQuery(query.text, query.scope), 11);
            const double bareMs = t.nsecsElapsed() / 1e6;
            // Round 0 is the warm-up and leaves no figures.
            if (round == 1) {
                endToEnd[query.kind].append(libMs);
                bare[query.kind].append(bareMs);
                pairRatios[query.kind].append(bareMs > 0 ? libMs / bareMs : 0.0);
                hits[query.kind] += n;
            }
        }
    }
    std::printf("search (%d queries per kind, %d rows):\n", perKind, rows);
    std::printf("  %-13s %9s %9s %9s %9s %7s %9s\n", "kind", "lib p50", "lib p95", "bare p50", "bare p95", "ratio",
                "avg hits");
    // The ratio is the median of each search's time over its own bare run
    // right after it.
    double worstRatio = 0;
    QString worstRatioKind;
    for (const QString& kind : kinds) {
        const Stats l = stats(endToEnd.value(kind));
        const Stats b = stats(bare.value(kind));
        const double ratio = stats(pairRatios.value(kind)).p50;
        if (ratio > worstRatio) {
            worstRatio = ratio;
            worstRatioKind = kind;
        }
        std::printf("  %-13s %7.2fms %7.2fms %7.2fms %7.2fms %6.2fx %9lld\n", qPrintable(kind), l.p50, l.p95, b.p50,
                    b.p95, ratio, hits.value(kind) / perKind);
    }
    std::printf("  worst kind over its bare statement: %.2fx (%s; target 1.4x: %s)\n", worstRatio,
                qPrintable(worstRatioKind), worstRatio <= 1.4 ? "met" : "MISSED");
    double worst = 0;
    QString worstKind;
    // Looks at single times, not percentiles, so one outlier shows up here even when p95 hides it.
    for (auto it = endToEnd.cbegin(); it != endToEnd.cend(); ++it) {
        for (double ms : it.value()) {
            if (ms > worst) {
                worst = ms;
                worstKind = it.key();
            }
        }
    }
    std::printf("  slowest single search: %.2f ms (%s)\n", worst, qPrintable(worstKind));

    // A 1,000-entry import job sent as the importer sends it: begin, then one
    // commit per entry, finished when the last one is stored. Run once with the
    // commits back to back and once paced, one every 2 ms, as a stream.
    if (importEntries > 0) {
        QObject::connect(&client, &Client::beginImportJob, lib, &MusicLibrary::beginImportJob);
        QObject::connect(&client, &Client::commitImportedTrack, lib, &MusicLibrary::commitImportedTrack);
        // Runs one whole job and prints its line. Signals to the library are queued in the order
        // sent, so it sees the begin before any commit.
        auto runImport = [&](const QString& jobId, int paceMs) {
            int reloads = 0;
            int reloadsBeforeFinish = 0;
            bool finished = false;
            qint64 finishMs = 0;
            QElapsedTimer t;
            // Context of the connections below. It dies with this call and takes them along, so
            // the second job cannot call lambdas that refer to the first job's locals.
            QObject guard;
            QObject::connect(lib, &MusicLibrary::libraryLoaded, &guard, [&] { ++reloads; });
            QObject::connect(lib, &MusicLibrary::importJobFinished, &guard,
                             [&](const QString&, const QString&, const QList<Track>& tracks) {
                                 // The job only counts as complete when it hands back as many
                                 // tracks as there were entries.
                                 finished = tracks.size() == importEntries;
                                 finishMs = t.elapsed();
                                 // Copied now because reloads goes on counting during the extra
                                 // wait after the finish.
                                 reloadsBeforeFinish = reloads;
                                 loop.quit();
                             });
            QStringList entries;
            // The job id is part of each URL, so the paced run brings new tracks and does not meet
            // those of the burst run.
            for (int i = 0; i < importEntries; ++i)
                entries.append(QStringLiteral("https://video.example/watch?list=PL%2F1&v=") + jobId +
                               QString::number(i));
            auto commitOne = [&](int i) {
                Track track;
                track.url = QUrl(entries.at(i));
                track.title = QStringLiteral("Imported ") + QString::number(i);
                track.artist = QStringLiteral("Uploader");
                emit client.commitImportedTrack(jobId, entries.at(i), track);
            };
            t.start();
            emit client.beginImportJob(jobId, QStringLiteral("Bench"), QString(), entries);
            // The timer and the counter live outside the branch because the ticks arrive later,
            // while the loop runs.
            QTimer pacer;
            int next = 0;
            if (paceMs <= 0) {
                for (int i = 0; i < importEntries; ++i)
                    commitOne(i);
            } else {
                pacer.setInterval(paceMs);
                pacer.setTimerType(Qt::PreciseTimer);
                // The first tick comes after one full interval, so 1,000 entries at 2 ms take at
                // least about 2 s however fast the library is. Stopping at the last entry keeps
                // commitOne from reading past the list.
                QObject::connect(&pacer, &QTimer::timeout, &guard, [&] {
                    commitOne(next++);
                    if (next == importEntries)
                        pacer.stop();
                });
                pacer.start();
            }
            QTimer::singleShot(600000, &loop, &QEventLoop::quit);
            loop.exec();
            // The reload scheduled by the last commits follows within 300 ms.
            QTimer::singleShot(1500, &loop, &QEventLoop::quit);
            loop.exec();
            std::printf("import job (%s): %d entries into %d rows, finished %s in %lld ms; %d library reload(s) up "
                        "to the finish (its own included), %d in all\n",
                        paceMs > 0 ? "one commit per 2 ms" : "commits back to back", importEntries, rows,
                        finished ? "with every track" : "INCOMPLETE", finishMs, reloadsBeforeFinish, reloads);
        };
        runImport(QStringLiteral("burst"), 0);
        runImport(QStringLiteral("paced"), 2);
    }

    sqlite3_close(bareDb);
    thread.quit();
    // The thread has to be over before its QThread object goes out of scope, and the library is
    // deleted as it finishes.
    thread.wait();
    return 0;
}

#include "library_bench.moc"
