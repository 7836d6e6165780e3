/*
 * Puts the player on the session bus and tells desktop clients when its state changes. The
 * constructor attaches the adaptors, registers the object, takes a bus name and only then connects
 * the player's signals; a failed step ends the setup there. Each connected slot turns a player
 * signal into a PropertiesChanged message through pushPlayerProps(), with values from the same
 * getters that are public here. Whether play, next and previous are possible is remembered as last
 * announced, so queue changes are sent only when an answer flips.
 */
#include "integration/mpriscontroller.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QMediaPlayer>
#include <QUrl>

#include "core/format.h"
#include "core/track.h"
#include "integration/mprisplayeradaptor.h"
#include "integration/mprisproperties.h"
#include "integration/mprisrootadaptor.h"
#include "playback/playercontroller.h"

namespace {

bool requestName(QDBusConnectionInterface* bus, const QString& name)
{
    // A taken name is refused at once instead of queued for, which lets the caller move on to its
    // fallback. Once held, the name cannot be taken over by another process. A bus error also
    // counts as not registered.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
        bus->registerService(name, QDBusConnectionInterface::DontQueueService,
                             QDBusConnectionInterface::DontAllowReplacement);
    return reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered;
}

// A queue position as a track id; a position below 0 (the track that plays
// on after the queue was cleared) is written as 0, an id the bus accepts.
QString trackIdOf(int index)
{
    return QStringLiteral("/org/zerurorerori/track/%1").arg(qMax(0, index));
}

// Clients read these as URIs: blanks and non-ASCII letters percent-encoded.
// A bare path (a cover reference may be one) becomes a file URL.
QString encodedArtUrl(const QString& ref)
{
    if (ref.isEmpty())
        return {};
    if (ref.startsWith(QLatin1Char('/')))
        return QUrl::fromLocalFile(ref).toString(QUrl::FullyEncoded);
    const QUrl url(ref, QUrl::TolerantMode);
    return url.isValid() ? url.toString(QUrl::FullyEncoded) : QString();
}

} // namespace

MprisController::MprisController(PlayerController* player, QObject* window, QObject* parent)
    : MediaSession(parent), player(player), window(window)
{
    // The adaptors belong to this object, and ExportAdaptors below publishes their interfaces
    // rather than this object's own slots.
    new MprisRootAdaptor(this);
    playerAdaptor = new MprisPlayerAdaptor(this);
    new MprisPropertiesAdaptor(this);

    QDBusConnection bus = QDBusConnection::sessionBus();
    // The object is registered before the name is requested, so a client that sees the name appear
    // finds the object already there.
    if (!bus.isConnected() || !bus.registerObject(QLatin1String(objectPath), this, QDBusConnection::ExportAdaptors))
        return;
    QDBusConnectionInterface* daemon = bus.interface();
    if (!daemon)
        return;
    const QString primary = QLatin1String(serviceName);
    // The process ID keeps a second running instance apart: process 4321 asks for the primary name
    // followed by ".instance4321".
    const QString fallback = primary + QStringLiteral(".instance%1").arg(QCoreApplication::applicationPid());
    if (requestName(daemon, primary))
        registeredName = primary;
    else if (requestName(daemon, fallback))
        registeredName = fallback;
    else
        return;

    if (!player)
        return;
    connect(player, &PlayerController::playbackStateChanged, this, &MprisController::onPlaybackStateChanged);
    connect(player, &PlayerController::currentTrackChanged, this, &MprisController::onCurrentTrackChanged);
    connect(player, &PlayerController::durationChanged, this, &MprisController::onDurationChanged);
    connect(player, &PlayerController::volumeChanged, this, &MprisController::onVolumeChanged);
    connect(player, &PlayerController::shuffleChanged, this, &MprisController::onShuffleChanged);
    connect(player, &PlayerController::repeatModeChanged, this, &MprisController::onRepeatModeChanged);
    connect(player, &PlayerController::queueChanged, this, &MprisController::onPlayableChanged);
    connect(player, &PlayerController::readyQueueChanged, this, &MprisController::onPlayableChanged);
    // The starting point for onPlayableChanged(), which announces CanPlay only once it differs
    // from this.
    announcedCanPlay = canPlay();
}

PlayerController* MprisController::playerController() const
{
    return player;
}

void MprisController::refreshMetadata()
{
    pushPlayerProps({{QStringLiteral("Metadata"), metadata()}});
}

void MprisController::emitSeeked(qint64 positionUs)
{
    // The position is in microseconds. A jump has its own signal because MPRIS does not announce
    // Position through PropertiesChanged.
    if (playerAdaptor)
        emit playerAdaptor->Seeked(positionUs);
}

QVariantMap MprisController::metadata() const
{
    const Track track = player ? player->currentTrack() : Track();
    // Without a track the map holds just the NoTrack path that MPRIS reserves for this case, so
    // clients still get a valid track id.
    if (track.url.isEmpty())
        return {{QStringLiteral("mpris:trackid"),
                 QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/mpris/MediaPlayer2/TrackList/NoTrack")))}};

    QVariantMap map;
    map.insert(QStringLiteral("mpris:trackid"), QVariant::fromValue(QDBusObjectPath(trackIdOf(player->currentIndex()))));
    // The player counts in milliseconds and MPRIS in microseconds: 215000 becomes 215000000. A
    // length of 0 is left out rather than sent as a track without duration.
    const qint64 lengthUs = player->duration() * 1000;
    if (lengthUs > 0)
        map.insert(QStringLiteral("mpris:length"), qlonglong(lengthUs));
    // Tags go out cut as the window shows them: a client draws them too, and
    // a megabyte of title would go out with every change of the metadata.
    if (!track.title.isEmpty())
        map.insert(QStringLiteral("xesam:title"), shownText(track.title));
    if (!track.artist.isEmpty())
        map.insert(QStringLiteral("xesam:artist"), QStringList{shownText(track.artist)});
    if (!track.album.isEmpty())
        map.insert(QStringLiteral("xesam:album"), shownText(track.album));
    if (track.trackNo > 0)
        map.insert(QStringLiteral("xesam:trackNumber"), track.trackNo);
    // An unusable reference comes back empty, and the key is then omitted.
    if (const QString art = encodedArtUrl(track.artUrl); !art.isEmpty())
        map.insert(QStringLiteral("mpris:artUrl"), art);
    map.insert(QStringLiteral("xesam:url"), track.url.toString(QUrl::FullyEncoded));
    return map;
}

QString MprisController::playbackStatus() const
{
    // These words are fixed by MPRIS and must not be translated. A player that is already gone
    // reads as stopped.
    switch (player ? player->playbackState() : QMediaPlayer::StoppedState) {
    case QMediaPlayer::PlayingState:
        return QStringLiteral("Playing");
    case QMediaPlayer::PausedState:
        return QStringLiteral("Paused");
    default:
        return QStringLiteral("Stopped");
    }
}

QString MprisController::loopStatus() const
{
    switch (player ? player->repeatMode() : RepeatMode::Off) {
    case RepeatMode::All:
        return QStringLiteral("Playlist");
    case RepeatMode::One:
        return QStringLiteral("Track");
    default:
        return QStringLiteral("None");
    }
}

bool MprisController::canGoNext() const
{
    // Next and previous share one answer that ignores the place in the queue, so both stay true on
    // its first and last track. This is why a single announcedCanGo covers the two properties.
    return canGoNextOrPrevious();
}

bool MprisController::canGoPrevious() const
{
    return canGoNextOrPrevious();
}

// Play starts the library when the queue is empty, so there is something
// to play whenever either holds a track.
bool MprisController::canPlay() const
{
    return player && player->canStartPlayback();
}

bool MprisController::canGoNextOrPrevious() const
{
    return player && !player->queue().isEmpty();
}

bool MprisController::isCurrentTrackId(const QString& trackId) const
{
    // The id is built just as in metadata(), so it stands for a queue position and stops matching
    // once the current index moves on.
    return player && !player->currentTrack().url.isEmpty() && trackId == trackIdOf(player->currentIndex());
}

void MprisController::pushPlayerProps(const QVariantMap& changed)
{
    QDBusMessage signal = QDBusMessage::createSignal(QLatin1String(objectPath),
                                                     QStringLiteral("org.freedesktop.DBus.Properties"),
                                                     QStringLiteral("PropertiesChanged"));
    // The arguments are the interface, the changed values and the names of invalidated properties.
    // The last list is empty because new values are always sent along, but it has to be present
    // for the signal's signature.
    signal << QLatin1String(playerInterface) << changed << QStringList();
    QDBusConnection::sessionBus().send(signal);
}

void MprisController::onPlaybackStateChanged()
{
    pushPlayerProps({{QStringLiteral("PlaybackStatus"), playbackStatus()}});
}

void MprisController::onCurrentTrackChanged()
{
    // Recorded before sending, so that a check queued by onPlayableChanged() finds nothing new.
    // When an empty queue is filled and its first track starts, CanGoNext goes out here as true
    // and the later check compares true with true.
    announcedCanGo = canGoNextOrPrevious();
    announcedCanPlay = canPlay();
    pushPlayerProps({{QStringLiteral("Metadata"), metadata()},
                     {QStringLiteral("CanGoNext"), announcedCanGo},
                     {QStringLiteral("CanGoPrevious"), announcedCanGo},
                     {QStringLiteral("CanPlay"), announcedCanPlay}});
}

// Looked at once the current change is through: a queue filled for a new
// track is announced with that track, not on its own as well.
void MprisController::onPlayableChanged()
{
    // One pending check is enough: 50 queue signals before the event loop runs again lead to a
    // single comparison with the final state.
    if (playableCheckQueued)
        return;
    playableCheckQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared first, so a change signalled from here on queues a check of its own. The
            // call is bound to this object and is dropped if the object is destroyed before it
            // runs.
            playableCheckQueued = false;
            QVariantMap changed;
            if (canPlay() != announcedCanPlay) {
                announcedCanPlay = canPlay();
                changed.insert(QStringLiteral("CanPlay"), announcedCanPlay);
            }
            if (canGoNextOrPrevious() != announcedCanGo) {
                announcedCanGo = canGoNextOrPrevious();
                changed.insert(QStringLiteral("CanGoNext"), announcedCanGo);
                changed.insert(QStringLiteral("CanGoPrevious"), announcedCanGo);
            }
            if (!changed.isEmpty())
                pushPlayerProps(changed);
        },
        Qt::QueuedConnection);
}

void MprisController::onDurationChanged()
{
    // The length is part of the metadata, so the whole map goes out again. A track announced while
    // its duration was still 0 gets its mpris:length this way.
    refreshMetadata();
}

void MprisController::onVolumeChanged()
{
    // MPRIS types Volume as a double, hence the conversion.
    pushPlayerProps({{QStringLiteral("Volume"), double(player ? player->volume() : 0.0f)}});
}

void MprisController::onShuffleChanged()
{
    pushPlayerProps({{QStringLiteral("Shuffle"), player && player->shuffle()}});
}

void MprisController::onRepeatModeChanged()
{
    pushPlayerProps({{QStringLiteral("LoopStatus"), loopStatus()}});
}
