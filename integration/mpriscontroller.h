#pragma once

#include <QPointer>
#include <QString>
#include <QVariantMap>

#include "integration/mediasession.h"

class MprisPlayerAdaptor;

// Publishes the player on the session bus as an MPRIS 2 media player and
// announces its changes with PropertiesChanged signals of its own.
class MprisController : public MediaSession
{
    Q_OBJECT

public:
    static constexpr const char* objectPath = "/org/mpris/MediaPlayer2";
    static constexpr const char* serviceName = "org.mpris.MediaPlayer2.zerurorerori";
    static constexpr const char* playerInterface = "org.mpris.MediaPlayer2.Player";

    MprisController(PlayerController* player, QObject* window, QObject* parent);

    void refreshMetadata() override;
    void emitSeeked(qint64 positionUs);

    QVariantMap metadata() const;
    QString playbackStatus() const;
    QString loopStatus() const;
    bool canGoNext() const;
    bool canGoPrevious() const;
    bool canPlay() const;
    // True when the id names the track playing now (never while none is).
    bool isCurrentTrackId(const QString& trackId) const;

    void pushPlayerProps(const QVariantMap& changed);

    // The well-known name taken, empty while unregistered.
    QString busName() const { return registeredName; }

    PlayerController* playerController() const;
    QObject* raiseTarget() const { return window; }

private slots:
    void onPlaybackStateChanged();
    void onCurrentTrackChanged();
    void onDurationChanged();
    void onVolumeChanged();
    void onShuffleChanged();
    void onRepeatModeChanged();
    void onPlayableChanged();

private:
    bool canGoNextOrPrevious() const;

    // Guarded: both go before this object when the window is destroyed.
    QPointer<PlayerController> player;
    QPointer<QObject> window;
    MprisPlayerAdaptor* playerAdaptor = nullptr;
    QString registeredName;
    // What clients were last told of CanPlay and CanGoNext/CanGoPrevious, so
    // that queue edits send them only when they flip.
    bool announcedCanPlay = false;
    bool announcedCanGo = false;
    bool playableCheckQueued = false;
};
