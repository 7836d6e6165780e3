#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QMediaMetaData>
#include <QMediaPlayer>
#include <QObject>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "core/track.h"
#include "playback/queueplanner.h"

class MediaEngine;
class MediaSources;
class QThread;

// The one owner of playback state, on the GUI thread. It holds the play queue
// (through its planner), turns tracks into streams through the media sources
// and drives the engine on the engine thread by queued command signals only;
// the engine's reports come back queued and are judged against whatever is
// current when they arrive.
class PlayerController : public QObject
{
    Q_OBJECT

public:
    // The sources are not owned and must outlive the controller.
    PlayerController(MediaSources* sources, QObject* parent);
    ~PlayerController() override;

    Track currentTrack() const { return current; }
    QList<Track> queue() const { return planner.queue; }
    int currentIndex() const { return planner.currentIndex; }
    // Whether play() would start something: the current track, the queue or,
    // with an empty queue, the library handed over by setReadyQueue.
    bool canStartPlayback() const
    {
        return !current.url.isEmpty() || !planner.queue.isEmpty() || !readyQueue.isEmpty();
    }
    bool shuffle() const { return planner.shuffle; }
    RepeatMode repeatMode() const { return planner.repeat; }
    float volume() const { return volumeLevel; }
    qint64 position() const { return positionMs; }
    qint64 duration() const { return durationMs; }
    QMediaPlayer::PlaybackState playbackState() const { return state; }

    // The intake filter every incoming list passes: ignore patterns and
    // prefer-higher-quality, both for local tracks only. start (may be null)
    // is an index into tracks, moved to the same track's (or its surviving
    // copy's) index in the result; that track is never dropped.
    QList<Track> filterIncoming(const QList<Track>& tracks, int* start) const;

public slots:
    void playQueue(const QList<Track>& tracks, int start);
    void enqueue(const QList<Track>& tracks);
    void jumpTo(int index);
    void clearQueue();
    int dedupeQueue();
    void setReadyQueue(const QList<Track>& tracks);

    void play();
    void pause();
    void stop();
    void togglePlayPause();
    void next();
    void previous();
    void setPosition(qlonglong ms);
    void setVolume(float linear);
    void setAudioDevice(const QByteArray& id);
    void setRepeatMode(RepeatMode mode);
    void setShuffle(bool on);
    void setPreferHq(int mode);
    void setIgnorePatterns(const QStringList& patterns);
    void setCurrentArt(const QUrl& url, const QString& artUrl);
    void setVisualizerActive(bool on);

signals:
    void currentTrackChanged(Track track);
    void queueChanged(QList<Track> queue);
    void readyQueueChanged();
    void trackError(QString trackName, QString message);
    void playbackStateChanged(bool playing);
    void remoteResolving(bool active);
    void remotePrefetching(bool active);
    void positionChanged(qlonglong ms);
    void durationChanged(qlonglong ms);
    void volumeChanged(float linear);
    void shuffleChanged(bool on);
    void repeatModeChanged(RepeatMode mode);
    void amplitudeChanged(float amplitude);
    void spectrumChanged(QList<float> bands);
    void metadataResolved(QUrl url, QString title, QString artist, QString album, int trackNo,
                          qlonglong durationMs);

    // Commands to the engine, queued to its thread in the order of emission.
    // loadId names this load in the engine's status and error reports.
    void engineLoad(QUrl url, bool autoplay, quint64 loadId);
    void enginePlay();
    void enginePause();
    void engineStop();
    void engineSetPosition(qlonglong ms);
    void engineSetVolume(float linear);
    void engineSetAudioDevice(QByteArray id);
    void engineSetVisualizerActive(bool on);

private slots:
    void onPositionChanged(qlonglong ms);
    void onDurationChanged(qlonglong ms);
    // Reports carry the load they belong to; those of an earlier load are
    // dropped, whatever the engine is doing now.
    void onMediaStatusChanged(QMediaPlayer::MediaStatus status, quint64 loadId);
    void onErrorOccurred(QMediaPlayer::Error error, const QString& errorString, quint64 loadId);
    void onPlaybackStateChanged(QMediaPlayer::PlaybackState newState);
    void onMetaDataChanged(const QMediaMetaData& md);
    void onStreamResolved(const Track& track, const QUrl& streamUrl);
    void onStreamFailed(const Track& track, const QString& message);
    void onStreamBlocked(const Track& track, const QString& message);

private:
    void playTrack(const Track& track);
    void apply(const NavResult& result);
    void maybePrefetch();
    bool reportBadTrack(const QString& logLine, const QString& message);
    void skipBadTrack(const QString& message);
    void failCurrentStream(const QString& message, bool halt = false);
    void haltOnTrack(const QString& message);
    void failPlayback(const QString& message);
    bool isStale(quint64 loadId) const;
    bool endedEarly() const;
    bool isCurrent(const Track& track) const;
    bool isIgnored(const QString& title) const;

    QThread* engineThread;
    MediaEngine* engine;
    MediaSources* sources;
    QMediaPlayer::PlaybackState state = QMediaPlayer::StoppedState;
    qint64 positionMs = 0;
    qint64 durationMs = 0;
    float volumeLevel = 0.8f;
    QueuePlanner planner;
    QList<Track> readyQueue;
    Track current;
    QUrl pendingUrl;
    QUrl refreshedUrl;
    // Fresh streams asked for since the current track started; bounded, so a
    // stream that fails each time it plays is skipped in the end.
    int refreshes = 0;
    // The id of the latest engineLoad.
    quint64 loadSerial = 0;
    // Since the latest load first reported playing (invalid until then), and
    // where it was last sent to: together they tell a stream that ended
    // long before its length from one that played out.
    QElapsedTimer playingSince;
    qint64 seekedToMs = 0;
    qint64 resumePositionMs = 0;
    bool prefetchDone = false;
    int consecutiveFailures = 0;
    int preferHqMode = 0;
    QList<QRegularExpression> ignorePatterns;
    // The same patterns as matched per title: the simple ones joined into one
    // alternation (one search per title instead of one per pattern), the
    // others one by one.
    QRegularExpression ignoreJoined;
    QList<QRegularExpression> ignoreSeparate;
    QUrl lastSkippedUrl;
    // The current track halted before anything was loaded for it: Play
    // starts it afresh rather than the engine's earlier source.
    bool haltedBeforeLoad = false;
    QUrl metadataReportedUrl;

    // The engine follows an open failure with an invalid-media report; that
    // second report belongs to the failure already handled. The load whose
    // error came last; 0: none.
    quint64 failedLoad = 0;
    // Counts track starts, so that work deferred for one start can tell
    // whether another has replaced it.
    quint64 startSerial = 0;
    // True while playTrack waits in resolveStream: failures answered within
    // that call are carried out from the event loop, not by recursion.
    bool resolvingInline = false;
};

// The quality de-duplication of local tracks with equal artist and title:
// mode 1 prefers lossless over lossy, mode 2 (or above) also the higher
// bitrate between copies of the same rank. The surviving copy keeps the
// first copy's position; start follows it.
QList<Track> applyPreferHq(const QList<Track>& tracks, int mode, int* start);

// -1 for a track that is not a local file, 2 for a lossless file suffix,
// 1 for any other local file.
int qualityTier(const Track& track);
