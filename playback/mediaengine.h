#pragma once

#include "playback/bandanalyzer.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QMediaMetaData>
#include <QMediaPlayer>
#include <QObject>
#include <QUrl>

#include <memory>
#include <vector>

class QAudioBuffer;
class StreamBuffer;
class QAudioBufferOutput;
class QAudioOutput;
class QMediaDevices;

// Plays one source at a time on the engine thread, on the output device the
// user chose, and while capture is on turns the decoded audio into an
// amplitude and 64 spectrum bands. It decides nothing about queues or errors:
// commands come in queued from the player, reports go back as signals.
class MediaEngine : public QObject
{
    Q_OBJECT

public:
    explicit MediaEngine(QObject* parent = nullptr);
    ~MediaEngine() override;

public slots:
    // Creates every multimedia object; runs on the engine thread when it starts.
    void init();
    // loadId comes back with every status and error report of this source,
    // so the player can tell them from late reports of the one before.
    void load(QUrl url, bool autoplay, quint64 loadId);
    void play();
    void pause();
    void stop();
    void setPosition(qlonglong ms);
    // level is on the perceived (logarithmic) scale 0..1.
    void setVolume(float level);
    // An empty id means the system default.
    void setAudioDevice(QByteArray id);
    void setVisualizerActive(bool on);

signals:
    void positionChanged(qlonglong ms);
    void durationChanged(qlonglong ms);
    void mediaStatusChanged(QMediaPlayer::MediaStatus status, quint64 loadId);
    void playbackStateChanged(QMediaPlayer::PlaybackState state);
    void errorOccurred(QMediaPlayer::Error error, QString errorString, quint64 loadId);
    void metaDataChanged(QMediaMetaData metaData);
    void amplitudeChanged(float amplitude);
    void spectrumChanged(QList<float> bands);

private slots:
    void onAudioBuffer(const QAudioBuffer& buffer);

private:
    void applyOutputDevice();
    void onStatus(QMediaPlayer::MediaStatus status);
    void onError(QMediaPlayer::Error error, const QString& errorString);
    bool takeFailure();
    QString streamFailureText() const;
    bool reopenWaiting();
    void reportWherePlaybackGotTo();

    QMediaPlayer* player = nullptr;
    QAudioOutput* audioOutput = nullptr;
    QAudioBufferOutput* bufferOutput = nullptr;
    QMediaDevices* devices = nullptr;
    float volume = 0.8f;
    QByteArray deviceId;
    bool visualizerWanted = false;
    SpectrumAnalyzer analyzer;
    std::vector<float> monoBuffer;
    // A backend may report one bad source twice (invalid media and an error):
    // only the first report of a load goes out, so the player never judges a
    // stale second report against the track it moved on to.
    bool failureReported = false;
    quint64 loadId = 0;
    // The download behind an http(s) source; null for other sources.
    std::unique_ptr<StreamBuffer> stream;
    QUrl streamUrl;
    // Stopped with its download let go: a Play loads the stream afresh.
    bool streamReleased = false;
    // The stream has loaded once; it was opened again after its analysis
    // was cut short, and the reports of the failed opening are dropped.
    bool streamLoaded = false;
    bool reopened = false;
    bool reopening = false;
    bool autoplayWanted = false;
    // The latest position report of this source, and when it came.
    qint64 lastPositionMs = 0;
    QElapsedTimer lastPositionAt;
};
