#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include "core/track.h"
#include "remote/importjson.h"
#include "remote/ytdlp.h"

class QNetworkAccessManager;
class QNetworkReply;
class QProcess;

// Turns web URLs (a track's page or a whole playlist) into remote tracks:
// lists the entries with yt-dlp, reads their details in one metadata pass,
// caches their thumbnails and reports each track. Jobs run one at a time,
// first in first out. GUI thread only.
class Importer : public QObject
{
    Q_OBJECT

public:
    struct Job
    {
        QString jobId;
        QString url;
        bool createPlaylist = false;
        QString createName;
        QString appendName;
        QStringList entryUrls;
        QString title;
        bool needsEnumerate = false;
        bool entriesKnown = false;
        bool resumed = false;
        // What the listing said of each entry, by entry URL; empty for a
        // resumed job.
        QHash<QString, importjson::EntryHint> hints;
    };

    explicit Importer(QObject* parent = nullptr);

    void start(const QString& url, bool createPlaylist, const QString& appendName);
    void start(const QString& url, const QStringList& entryUrls, bool createPlaylist, const QString& appendName,
               const QString& title, const QHash<QString, importjson::EntryHint>& hints = {});
    bool isBusy() const { return busy || !queue.isEmpty(); }
    // The running job and the waiting ones, which cancelAll() stops.
    QStringList jobIds() const;
    // How long a cover download may go without any data before it counts as
    // failed (30 s unless changed).
    void setTransferTimeout(int ms);
    static constexpr int defaultTransferTimeoutMs = 30000;

public slots:
    void resumeImportJob(const QString& jobId, const QString& createName, const QString& appendName,
                         const QStringList& entryUrls);
    // What the listing said of a job's entries, handed back before the job
    // is resumed (see entriesDescribed).
    void describeResumedEntries(const QString& jobId, const QStringList& entryUrls, const QList<Track>& hints);
    void cancelAll();

signals:
    void status(const QString& message);
    void trackFailed(const QString& message);
    void failed(const QString& message);
    void importActiveChanged(bool active);
    void enumerated(const QString& jobId, const QString& createName, const QString& appendName,
                    const QStringList& entryUrls);
    // Right after enumerated, for the entries the listing said something of:
    // hints[i] describes entryUrls[i] by its title, durationMs and artUrl
    // (the picture's web address). Kept with the job, so a later start that
    // retries an entry still has them.
    void entriesDescribed(const QString& jobId, const QStringList& entryUrls, const QList<Track>& hints);
    void trackImported(const QString& jobId, const QString& entryUrl, const Track& track);
    void importEntriesFailed(const QString& jobId, const QStringList& entryUrls);

private:
    void enqueue(Job job);
    void pump();
    void setActive(bool value);
    void clearProc();
    bool stillRunning(const QString& jobId) const;
    void endJob();
    void onEnumerateStartFailed(const QString& error);

    void startEnumerate();
    void onEnumerateDone(int exitCode, const QByteArray& out, const QByteArray& err);
    void beginHydrateJob();

    void startHydrate();
    void onHydrateStarted();
    void onHydrateStdout();
    void parseHydratedLine(const QByteArray& line);
    void emitImported(const QString& entryUrl, const Track& track);
    void onHydrateFinished();
    void finishHydratePassIfReady();
    void onHydrateError(int error);

    void startCover(const QString& entryUrl, Track track, const QString& thumbnailUrl);

    QProcess* hydrateProc = nullptr;
    YtDlp ytdlp;
    QNetworkAccessManager* net = nullptr;
    QByteArray lineBuffer;
    QString artDir;
    QList<Job> queue;
    Job current;
    bool busy = false;
    bool active = false;
    bool cancelled = false;
    QSet<QNetworkReply*> coverReplies;
    QString sourceTitle;
    QSet<QString> pendingEntries;
    QSet<QString> seenUris;
    int importedCount = 0;
    int pendingCovers = 0;
    bool hydrateDone = false;
    // Hints of jobs about to be resumed, by job id, until the job is queued.
    QHash<QString, QHash<QString, importjson::EntryHint>> resumedHints;
};
