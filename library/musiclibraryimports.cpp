/*
 * Carries import jobs through the table imports_resume, one row per entry, so that a job survives
 * a stop of the program at any step. A row's status goes from 0 (pending) to 1 (track stored), 3
 * (handed over to a playlist) and 2 (handover confirmed). A pass ends when no entry is pending or
 * when failures are reported; the stored tracks then go out together under one handover id. At the
 * next start, open handovers are offered again and pending entries are resumed. A job's rows are
 * deleted once all of them are confirmed, or at once when it is cancelled.
 */
#include "library/musiclibrary.h"

#include <QDebug>
#include <QSqlError>
#include <QUuid>

namespace {

// Empty names become SQL NULL, because offerImportTracks and confirmImportHandover find the rows
// that have a playlist by testing IS NOT NULL.
QVariant nameOrNull(const QString& s)
{
    return s.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(s);
}

} // namespace

// Both names are repeated on every row of the job, so they remain known when single entries are
// given up. A row that collides with an existing one is ignored, which leaves the status and
// attempts of the existing row untouched.
void MusicLibrary::beginImportJob(const QString& jobId, const QString& createName, const QString& appendName,
                                  const QStringList& entryUrls)
{
    if (entryUrls.isEmpty() || !ensureDb())
        return;
    db.transaction();
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT OR IGNORE INTO imports_resume(job_id, entry_url, seq, create_pl, append_pl) "
                             "VALUES(?,?,?,?,?)"));
    for (int i = 0; i < entryUrls.size(); ++i) {
        q.bindValue(0, jobId);
        q.bindValue(1, entryUrls.at(i));
        // The position in the list; handovers and resumed entries are read back in this order.
        q.bindValue(2, i);
        q.bindValue(3, nameOrNull(createName));
        q.bindValue(4, nameOrNull(appendName));
        if (!q.exec())
            qWarning() << "[import] begin job row failed:" << q.lastError().text();
    }
    db.commit();
    qInfo("[import] job %s — %lld entry(ies) queued", qUtf8Printable(jobId), qlonglong(entryUrls.size()));
}

// Stores the track and marks its entry in one transaction, so a stop cannot leave one without the
// other. If this was the last pending entry, the job's tracks are handed over before the call
// returns.
void MusicLibrary::commitImportedTrack(const QString& jobId, const QString& entryUrl, const Track& track)
{
    if (!ensureDb())
        return;
    if (track.url.isEmpty()) {
        qWarning().noquote() << QStringLiteral("[import] ignoring a track without URL for entry %1").arg(entryUrl);
        return;
    }
    // A download already under way can still arrive after cancelImportJobs has deleted the job's
    // rows; without this check the fallback insert below would create a new row for that job.
    if (cancelledJobs.contains(jobId)) {
        qInfo("[import] ignoring a track for job %s, which was cancelled", qUtf8Printable(jobId));
        return;
    }

    const QString key = indexKey(track);
    db.transaction();

    // Assumes the track was there until the query proves otherwise: if the lookup fails, created
    // stays 0 and a later cancel will not delete a track that may be older than the job.
    bool existed = true;
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT 1 FROM tracks WHERE uri=?"));
        q.addBindValue(key);
        if (q.exec())
            existed = q.next();
    }
    const bool stored = writeRemoteRows({ track }, 0, "[import] commit track failed:") == 1;
    // 1 only when this commit put the track into the library. A track that was already there is
    // rewritten but gets 0, which protects it in cancelImportJobs.
    const int created = (stored && !existed) ? 1 : 0;

    int marked = 0;
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("UPDATE imports_resume SET status=1, track_uri=?, created_track=? "
                                 "WHERE job_id=? AND entry_url=? AND status=0"));
        q.addBindValue(key);
        q.addBindValue(created);
        q.addBindValue(jobId);
        q.addBindValue(entryUrl);
        if (q.exec())
            marked = q.numRowsAffected();
        else
            qWarning() << "[import] mark imported failed:" << q.lastError().text();
    }
    // No pending row matched, for instance because the entry was given up or already committed.
    // The track then gets a row of its own under its key, without playlist names, so it is still
    // handed over.
    if (marked <= 0) {
        // The replaced row may be the one that created the track; keep that.
        QSqlQuery q(db);
        // MAX keeps an earlier claim: if the first commit created the track (1) and this one found
        // it present (0), the row stays at 1.
        q.prepare(QStringLiteral(
            "INSERT OR REPLACE INTO imports_resume(job_id, entry_url, track_uri, status, created_track) "
            "VALUES(?, ?, ?, 1, MAX(?, COALESCE((SELECT created_track FROM imports_resume "
            "WHERE job_id=? AND entry_url=?), 0)))"));
        q.addBindValue(jobId);
        q.addBindValue(key);
        q.addBindValue(key);
        q.addBindValue(created);
        q.addBindValue(jobId);
        q.addBindValue(key);
        q.exec();
    }
    db.commit();
    scheduleImportRefresh();
    // Must follow the commit and the marking above, since it counts the entries still at status 0.
    finalizeImportJobIfDone(jobId);
}

// Reports the entries that failed in a pass and thereby ends it. Each failure raises the entry's
// counter, and only entries still pending are touched, so a late report cannot undo a stored
// track.
void MusicLibrary::failImportEntries(const QString& jobId, const QStringList& entryUrls)
{
    if (entryUrls.isEmpty() || !ensureDb())
        return;
    db.transaction();
    int dropped = 0;
    QSqlQuery raise(db);
    raise.prepare(QStringLiteral(
        "UPDATE imports_resume SET attempts=attempts+1 WHERE job_id=? AND entry_url=? AND status=0"));
    QSqlQuery read(db);
    read.prepare(QStringLiteral("SELECT attempts FROM imports_resume WHERE job_id=? AND entry_url=? AND status=0"));
    QSqlQuery remove(db);
    remove.prepare(QStringLiteral("DELETE FROM imports_resume WHERE job_id=? AND entry_url=?"));
    for (const QString& url : entryUrls) {
        raise.bindValue(0, jobId);
        raise.bindValue(1, url);
        raise.exec();
        read.bindValue(0, jobId);
        read.bindValue(1, url);
        // The entry is unknown or no longer pending, so there is nothing to give up.
        if (!read.exec() || !read.next())
            continue;
        const int attempts = read.value(0).toInt();
        // Ends the read before the row is deleted and the statement is bound again.
        read.finish();
        // The third failure is the last: a counter going from 1 to 2 leaves the entry for another
        // start, from 2 to 3 deletes it.
        if (attempts > 2) {
            remove.bindValue(0, jobId);
            remove.bindValue(1, url);
            remove.exec();
            qWarning().noquote()
                << QStringLiteral("[import] giving up on entry after %1 attempts: %2").arg(QString::number(3), url);
            ++dropped;
        }
    }
    db.commit();
    if (dropped > 0)
        emit importEntriesDropped(dropped);
    // The pass is over: what arrived goes to its playlist now, and the
    // entries still pending follow when a later start recovers them.
    const int pending = pendingImportEntries(jobId);
    // A negative count means the query failed. Nothing is handed over then, and the stored tracks
    // keep status 1 for a later delivery.
    if (pending >= 0)
        deliverImportTracks(jobId, pending);
}

// A job without rows gives 0, the same as a finished one; only a failed query gives -1. Callers
// must keep the two apart, or an error would pass for a completed job.
int MusicLibrary::pendingImportEntries(const QString& jobId)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT COUNT(*) FROM imports_resume WHERE job_id=? AND status=0"));
    q.addBindValue(jobId);
    if (!q.exec() || !q.next())
        return -1;
    return q.value(0).toInt();
}

void MusicLibrary::finalizeImportJobIfDone(const QString& jobId)
{
    if (pendingImportEntries(jobId) == 0)
        deliverImportTracks(jobId, 0);
}

// The empty id selects a fresh handover in offerImportTracks.
bool MusicLibrary::deliverImportTracks(const QString& jobId, int pending)
{
    return offerImportTracks(jobId, pending, QString());
}

// A fresh handover takes the rows at status 1 and gives them a new id; a repeated one only reads
// the rows at status 3 that carry the id in again and changes nothing in the table.
bool MusicLibrary::offerImportTracks(const QString& jobId, int pending, const QString& again)
{
    const bool fresh = again.isEmpty();
    QList<Track> tracks;
    {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        q.prepare(fresh ? QStringLiteral("SELECT track_uri FROM imports_resume WHERE job_id=? AND status=1 "
                                         "AND track_uri IS NOT NULL ORDER BY seq")
                        : QStringLiteral("SELECT track_uri FROM imports_resume WHERE job_id=? AND status=3 "
                                         "AND handover=? AND track_uri IS NOT NULL ORDER BY seq"));
        q.addBindValue(jobId);
        if (!fresh)
            q.addBindValue(again);
        if (!q.exec())
            return false;
        while (q.next()) {
            Track t;
            t.url = QUrl(q.value(0).toString(), QUrl::TolerantMode);
            tracks.append(t);
        }
    }
    if (tracks.isEmpty()) {
        // Only a fresh call may close the job. With entries still pending the rows stay, even if
        // no track has arrived yet.
        if (fresh && pending == 0)
            closeImportJobIfSettled(jobId);
        return false;
    }

    // The names of what is still on its way: the pending entries and the
    // rows handed over now. Rows an earlier handover took do not count, so a
    // track that turns up after its job's playlist was made stands alone.
    QString createName;
    QString appendName;
    {
        QSqlQuery q(db);
        // One row is enough, as the named rows of a job carry the same names. This has to run
        // before the update to status 3 below, after which a fresh handover's own rows would no
        // longer match.
        q.prepare(fresh ? QStringLiteral("SELECT create_pl, append_pl FROM imports_resume WHERE job_id=? "
                                         "AND status IN (0, 1) AND (create_pl IS NOT NULL OR append_pl IS NOT NULL) "
                                         "LIMIT 1")
                        : QStringLiteral("SELECT create_pl, append_pl FROM imports_resume WHERE job_id=? "
                                         "AND (status=0 OR (status=3 AND handover=?)) "
                                         "AND (create_pl IS NOT NULL OR append_pl IS NOT NULL) LIMIT 1"));
        q.addBindValue(jobId);
        if (!fresh)
            q.addBindValue(again);
        if (q.exec() && q.next()) {
            createName = q.value(0).toString();
            appendName = q.value(1).toString();
        }
    }

    // The rows stay until the window says their playlist is written: a stop
    // before that leaves them to be handed over again at the next start.
    QString handover = again;
    if (fresh) {
        handover = QUuid::createUuid().toString(QUuid::Id128);
        QSqlQuery q(db);
        q.prepare(QStringLiteral("UPDATE imports_resume SET status=3, handover=? WHERE job_id=? AND status=1"));
        q.addBindValue(handover);
        q.addBindValue(jobId);
        // Without a stored id the handover could not be confirmed later, so it is not announced;
        // the rows keep status 1 and can be delivered another time.
        if (!q.exec()) {
            qWarning() << "[import] handover not stored:" << q.lastError().text();
            return false;
        }
    }
    if (!fresh)
        qInfo("[import] job %s — %lld track(s) handed over again", qUtf8Printable(jobId), qlonglong(tracks.size()));
    else if (pending == 0)
        qInfo("[import] job %s finished — %lld track(s)", qUtf8Printable(jobId), qlonglong(tracks.size()));
    else
        qInfo("[import] job %s — %lld track(s) delivered, %d entry(ies) left for a later start", qUtf8Printable(jobId),
              qlonglong(tracks.size()), pending);
    // The library list is announced ahead of the handover, whose tracks carry nothing but their
    // URL.
    reloadList();
    emit importJobFinished(createName, appendName, tracks, jobId, pending, handover);
    return true;
}

// Closes one handover and then looks for more to do: with nothing pending, tracks stored in the
// meantime go out under a new id, and if there are none the job's rows are deleted once no other
// handover is open.
void MusicLibrary::confirmImportHandover(const QString& jobId, const QString& handover, const QString& playlist)
{
    if (handover.isEmpty() || !ensureDb())
        return;
    db.transaction();
    int stored = 0;
    {
        QSqlQuery q(db);
        // The status test makes a repeated confirmation harmless: the second one matches no row.
        q.prepare(QStringLiteral("UPDATE imports_resume SET status=2 WHERE job_id=? AND handover=? AND status=3"));
        q.addBindValue(jobId);
        q.addBindValue(handover);
        if (q.exec())
            stored = q.numRowsAffected();
        else
            qWarning() << "[import] handover not confirmed:" << q.lastError().text();
    }
    if (!playlist.isEmpty()) {
        // Later passes extend the playlist this one made or grew.
        QSqlQuery q(db);
        // Turns creating into extending for the rest of the job: create_pl "Road" becomes NULL and
        // append_pl becomes the playlist's name. Rows without any name stay without one.
        q.prepare(QStringLiteral("UPDATE imports_resume SET create_pl=NULL, append_pl=? WHERE job_id=? "
                                 "AND (create_pl IS NOT NULL OR append_pl IS NOT NULL)"));
        q.addBindValue(playlist);
        q.addBindValue(jobId);
        if (!q.exec())
            qWarning() << "[import] playlist of job not stored:" << q.lastError().text();
    }
    db.commit();
    if (stored > 0)
        qInfo("[import] job %s — %d track(s) in their playlist", qUtf8Printable(jobId), stored);
    emit importHandoverClosed(handover);
    // Tracks that came while this handover was out, once nothing is pending.
    if (pendingImportEntries(jobId) == 0)
        deliverImportTracks(jobId, 0);
}

void MusicLibrary::closeImportJobIfSettled(const QString& jobId)
{
    // Nothing pending, nothing waiting for or out to a playlist: the job is over.
    QSqlQuery q(db);
    // Check and deletion are one statement. Rows at 2, 2 and 3 all stay, because one handover is
    // still open; at 2, 2 and 2 they all go.
    q.prepare(QStringLiteral("DELETE FROM imports_resume WHERE job_id=? AND NOT EXISTS (SELECT 1 FROM imports_resume "
                             "WHERE job_id=? AND status IN (0, 1, 3))"));
    q.addBindValue(jobId);
    q.addBindValue(jobId);
    q.exec();
}

// Only updates, so beginImportJob has to have created the rows; a URL without a row is passed over
// silently. When the lists differ in length, the surplus of the longer one is ignored.
void MusicLibrary::describeImportEntries(const QString& jobId, const QStringList& entryUrls,
                                         const QList<Track>& hints)
{
    if (entryUrls.isEmpty() || !ensureDb())
        return;
    db.transaction();
    QSqlQuery q(db);
    q.prepare(QStringLiteral("UPDATE imports_resume SET hint_title=?, hint_ms=?, hint_art=? "
                             "WHERE job_id=? AND entry_url=?"));
    for (qsizetype i = 0; i < entryUrls.size() && i < hints.size(); ++i) {
        q.bindValue(0, nameOrNull(hints.at(i).title));
        q.bindValue(1, hints.at(i).durationMs);
        q.bindValue(2, nameOrNull(hints.at(i).artUrl));
        q.bindValue(3, jobId);
        q.bindValue(4, entryUrls.at(i));
        if (!q.exec())
            qWarning() << "[import] entry description not stored:" << q.lastError().text();
    }
    db.commit();
}

// Picks up what the last run left: first the open handovers of a job, then its pending entries.
// Tracks at status 1 of a job that resumes wait until that pass ends.
void MusicLibrary::loadPendingImports()
{
    if (!ensureDb())
        return;
    // The ids are collected before any job is handled, because handling one can update or delete
    // rows of the table being read.
    QStringList jobs;
    {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        if (!q.exec(QStringLiteral("SELECT DISTINCT job_id FROM imports_resume")))
            return;
        while (q.next())
            jobs.append(q.value(0).toString());
    }
    for (const QString& jobId : std::as_const(jobs)) {
        QStringList pending;
        QString createName;
        QString appendName;
        QStringList described;
        QList<Track> hints;
        {
            QSqlQuery q(db);
            q.setForwardOnly(true);
            q.prepare(QStringLiteral("SELECT entry_url, create_pl, append_pl, hint_title, hint_ms, hint_art "
                                     "FROM imports_resume WHERE job_id=? AND status=0 ORDER BY seq"));
            q.addBindValue(jobId);
            if (!q.exec())
                continue;
            while (q.next()) {
                pending.append(q.value(0).toString());
                createName = q.value(1).toString();
                appendName = q.value(2).toString();
                Track hint;
                hint.title = q.value(3).toString();
                hint.durationMs = q.value(4).toLongLong();
                hint.artUrl = q.value(5).toString();
                // Entries without any hint are left out of both lists, which keeps described[i]
                // and hints[i] a pair.
                if (!hint.title.isEmpty() || hint.durationMs > 0 || !hint.artUrl.isEmpty()) {
                    described.append(pending.last());
                    hints.append(hint);
                }
            }
        }
        // Handovers a stop cut short: the window sees whether their
        // playlist was written and confirms them either way.
        QStringList handovers;
        {
            QSqlQuery q(db);
            q.setForwardOnly(true);
            // Handovers whose rows come first in the table are offered first.
            q.prepare(QStringLiteral("SELECT handover FROM imports_resume WHERE job_id=? AND status=3 "
                                     "AND handover IS NOT NULL GROUP BY handover ORDER BY MIN(rowid)"));
            q.addBindValue(jobId);
            if (q.exec()) {
                while (q.next())
                    handovers.append(q.value(0).toString());
            }
        }
        for (const QString& handover : std::as_const(handovers))
            offerImportTracks(jobId, int(pending.size()), handover);
        if (!pending.isEmpty()) {
            qInfo("[import] resuming job %s — %lld pending entry(ies)", qUtf8Printable(jobId),
                  qlonglong(pending.size()));
            if (!described.isEmpty())
                emit importEntriesDescribed(jobId, described, hints);
            emit resumeImportJob(jobId, createName, appendName, pending);
        } else {
            // Nothing left to fetch: tracks stored but never handed over go out now, and a job
            // with only confirmed rows is removed.
            finalizeImportJobIfDone(jobId);
        }
    }
}

// Works in three steps: note which tracks the jobs stored, delete the jobs' rows, then delete the
// tracks if asked. Tracks already handed over (status 3 or 2) are not collected and stay in the
// library.
void MusicLibrary::cancelImportJobs(const QStringList& jobIds, bool removeTracks)
{
    if (!ensureDb())
        return;
    // Tracks the cancelled jobs stored and have not handed to a playlist yet;
    // a key counts once however many of the jobs stored it.
    QStringList keys;
    QSet<QString> created;
    {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        q.prepare(QStringLiteral("SELECT track_uri, MAX(created_track) FROM imports_resume "
                                 "WHERE job_id=? AND status=1 AND track_uri IS NOT NULL GROUP BY track_uri"));
        for (const QString& jobId : jobIds) {
            // Marked even if the query below fails, so that later commits for the job are refused
            // in any case.
            cancelledJobs.insert(jobId);
            q.bindValue(0, jobId);
            if (!q.exec())
                continue;
            while (q.next()) {
                const QString key = q.value(0).toString();
                if (!keys.contains(key))
                    keys.append(key);
                if (q.value(1).toInt() != 0)
                    created.insert(key);
            }
        }
    }
    // The jobs' own rows have to go before the tracks are checked; otherwise the search for other
    // users of a track would find them and keep every track.
    db.transaction();
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("DELETE FROM imports_resume WHERE job_id=?"));
        for (const QString& jobId : jobIds) {
            q.bindValue(0, jobId);
            q.exec();
        }
    }
    int removed = 0;
    if (removeTracks) {
        // Only rows the cancelled jobs inserted, and none that another
        // unfinished job still accounts for; tracks the library had before stay.
        QSqlQuery other(db);
        other.prepare(QStringLiteral("SELECT 1 FROM imports_resume WHERE track_uri=? LIMIT 1"));
        QSqlQuery q(db);
        q.prepare(QStringLiteral("DELETE FROM tracks WHERE uri=? AND remote=1"));
        for (const QString& key : std::as_const(keys)) {
            if (!created.contains(key))
                continue;
            other.bindValue(0, key);
            // If the lookup fails, the track is kept rather than deleted on a guess.
            if (!other.exec() || other.next())
                continue;
            other.finish();
            q.bindValue(0, key);
            if (q.exec() && q.numRowsAffected() > 0)
                ++removed;
        }
    }
    db.commit();
    // With removal, the count is what was removed: tracks the library had
    // before the jobs were kept and are not reported as removed.
    const qsizetype count = removeTracks ? removed : keys.size();
    // With five stored tracks of which three were created by the jobs and deleted, this reports 3
    // removed; without removal it reports 5 kept.
    qInfo("[import] cancelled — %lld track(s) %s", qlonglong(count), removeTracks ? "removed" : "kept");
    reloadList();
    emit importsCancelled(int(count), removeTracks);
}
