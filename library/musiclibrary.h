#pragma once

#include "core/track.h"

#include <QAtomicInt>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <memory>

class QTimer;
class SqliteStatement;

// The library database "library.db" and everything that reads or writes it.
// Lives on the library thread; driven by queued requests, answers only by
// signals. Every request except cancel() opens the database lazily and is
// dropped without any answer while it cannot be opened.
class MusicLibrary : public QObject
{
    Q_OBJECT

public:
    // The int passed to search(); the main window's scope chooser index.
    enum SearchScope { SearchAll = 0, SearchTitle = 1, SearchArtist = 2, SearchAlbum = 3, SearchYear = 4 };

    explicit MusicLibrary(QObject* parent = nullptr);
    ~MusicLibrary() override;

    // Reads a file's tags with TagLib; any thread. ok receives whether the file opened.
    static Track parseTags(const QString& path, bool* ok = nullptr);
    // The FTS5 match expression for a typed text; empty when it has no term.
    static QString buildMatchQuery(const QString& text, int scope);

    // --- Library thread only (used by the scan, art lookup, tests and bench) ---
    // Opens the database and ensures the schema once; false while it cannot be opened.
    bool ensureDb();
    // Prepares the local-row upsert once for many upsert() calls (caller owns the transaction).
    QSqlQuery prepareUpsert();
    // Binds and runs the local upsert for one local track; logs "upsert failed:" on error.
    void upsert(QSqlQuery& query, const Track& track, qint64 mtime);
    // Writes tracks as remote rows with stamp 0, in one transaction.
    void insertRemoteRows(const QList<Track>& tracks);
    // The whole library in display order; fills path -> stored mtime of local rows when given.
    QList<Track> loadAll(QHash<QString, qint64>* mtimes = nullptr);
    // Finds the cover of a local file (embedded picture cached in artDir, or a folder image).
    QString extractArt(const QString& path, qint64 mtime);

signals:
    void libraryLoaded(const QList<Track>& tracks);
    void tracksAppended(const QList<Track>& tracks);
    void scanProgress(int done, int total, const QString& sourceLabel, const QString& fileName);
    void scanStatus(const QString& message);
    void tracksNeedProbe(const QStringList& paths);
    void artResolved(const QString& path, const QString& artUrl);
    void searchResults(const QString& query, const QList<Track>& tracks);
    void resumeImportJob(const QString& jobId, const QString& createName, const QString& appendName,
                         const QStringList& entryUrls);
    // A job's pass has ended with tracks not yet handed to a playlist (in
    // entry order, each carrying only its URL). pendingEntries counts the
    // entries left for a retry at the next start; 0 means the job is done.
    // The tracks stay handed over until confirmImportHandover names the
    // handover; a handover still open at the next start comes again with
    // the same id, so the receiver can tell whether it already wrote it.
    void importJobFinished(const QString& createName, const QString& appendName, const QList<Track>& tracks,
                           const QString& jobId, int pendingEntries, const QString& handover);
    // The confirmation of the handover is stored.
    void importHandoverClosed(const QString& handover);
    // Just before resumeImportJob, for the pending entries that have hints.
    void importEntriesDescribed(const QString& jobId, const QStringList& entryUrls, const QList<Track>& hints);
    void importEntriesDropped(int count);
    void importsCancelled(int trackCount, bool removed);
    void subsonicSynced(const QString& serverId, int trackCount);

public slots:
    void scan(const QStringList& folders);
    // cancel() and stop() are the only members that may be called directly
    // from another thread. cancel() ends the running scan; the next scan
    // starts afresh.
    void cancel();
    // For shutdown: ends the running scan and every scan after it. Set once,
    // never cleared, so a scan still queued behind the running request
    // cannot start over and hold up the thread's end.
    void stop();
    void resolveArt(const QString& path);
    void search(const QString& text, int scope);
    void enrichMetadata(const QString& path, const QString& title, const QString& artist, const QString& album,
                        int trackNo, qlonglong durationMs);
    void importTracks(const QList<Track>& tracks);
    void removeTracks(const QStringList& uris);
    void beginImportJob(const QString& jobId, const QString& createName, const QString& appendName,
                        const QStringList& entryUrls);
    void commitImportedTrack(const QString& jobId, const QString& entryUrl, const Track& track);
    void failImportEntries(const QString& jobId, const QStringList& entryUrls);
    // Keeps what the listing said of the entries (hints[i] of entryUrls[i]),
    // handed back by importEntriesDescribed when the job is resumed.
    void describeImportEntries(const QString& jobId, const QStringList& entryUrls, const QList<Track>& hints);
    void loadPendingImports();
    // Forgets the given jobs; with removeTracks also deletes the tracks they
    // created that no playlist has received yet. Other unfinished jobs stay.
    void cancelImportJobs(const QStringList& jobIds, bool removeTracks);
    // The handover's tracks are in their playlist (named, when there is
    // one, for the job's later passes to extend).
    void confirmImportHandover(const QString& jobId, const QString& handover, const QString& playlist);
    void syncSubsonic(const QString& serverId, const QList<Track>& tracks, qlonglong epoch, bool finalPrune);

private:
    // The columns of a full track row, in the order trackFromRow reads them;
    // prefix qualifies them for joins ("t.").
    static QString trackColumns(const QString& prefix = QString());
    // A track from a row of trackColumns(); a local row without a title is
    // named after its file. Texts equal to those of previous share its
    // strings; localPath receives a local row's path (empty for a remote one).
    static Track trackFromRow(const SqliteStatement& row, const Track* previous = nullptr,
                              QString* localPath = nullptr);

    // loadAll(), with each row that is the same as a track of reuse taken
    // as that track, so that a reload shares the strings of the list it
    // replaces instead of holding a second copy of the library.
    QList<Track> loadRows(QHash<QString, qint64>* mtimes, const QList<Track>* reuse);

    void createTracksTable();
    void createFtsSchema();
    void createImportsTable();
    void rebuildSchema(int versionFound);
    QList<Track> salvageRemoteRows();
    // Writes remote rows inside the caller's transaction; returns the number written.
    int writeRemoteRows(const QList<Track>& tracks, qint64 stamp, const char* context);
    void scheduleImportRefresh();
    void onReloadTimer();
    void finalizeImportJobIfDone(const QString& jobId);
    // Hands a job's stored tracks that no handover holds yet to
    // importJobFinished (status 3 until confirmed); with nothing to hand over
    // and nothing pending, the job's rows go. Returns false when there was
    // nothing to hand over.
    bool deliverImportTracks(const QString& jobId, int pending);
    // The same, or with again set, the tracks of that open handover once more.
    bool offerImportTracks(const QString& jobId, int pending, const QString& again);
    void closeImportJobIfSettled(const QString& jobId);
    // The job's pending entries; -1 when they cannot be counted.
    int pendingImportEntries(const QString& jobId);
    void runScan(const QStringList& folders);
    // The running scan is to end: cancelled, or the library is stopping.
    bool scanStopped() const { return cancelFlag.loadRelaxed() != 0 || stopFlag.loadRelaxed() != 0; }
    // Announces the whole list again (libraryLoaded). During a scan this
    // also covers every row written so far, which the scan then leaves out
    // of its tracksAppended batches, so no listener gets a row twice.
    void reloadList();

    QSqlDatabase db;
    QString artDir;
    bool dbReady = false;
    bool scanning = false;
    QTimer* reloadTimer = nullptr;
    QAtomicInt cancelFlag { 0 };
    QAtomicInt stopFlag { 0 };
    // A scan asked for while one runs: the latest is run once the current one ends.
    bool rescanPending = false;
    QStringList pendingFolders;
    // Rows the running scan has written, and how many of them a reload
    // during the scan has already announced.
    int scanWritten = 0;
    int scanCovered = 0;
    // Jobs forgotten by cancelImportJobs in this run: a track still in flight
    // for one of them must not bring back what the user cancelled.
    QSet<QString> cancelledJobs;
    // The search's two statements, prepared once and run again for every
    // search (closed before the connection).
    std::unique_ptr<SqliteStatement> textSearch;
    std::unique_ptr<SqliteStatement> yearSearch;
    QThreadPool pool;
};
