#include "integration/mprisplayeradaptor.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "integration/mpriscontroller.h"
#include "playback/playercontroller.h"

namespace {

// Positions go out in microseconds: a target is kept where its microseconds
// still fit in 64 bits, whatever offset a client sends.
constexpr qint64 maxPositionMs = std::numeric_limits<qint64>::max() / 1000;

} // namespace

MprisPlayerAdaptor::MprisPlayerAdaptor(MprisController* controller)
    : QDBusAbstractAdaptor(controller), controller(controller)
{
}

QString MprisPlayerAdaptor::playbackStatus() const
{
    return controller->playbackStatus();
}

QString MprisPlayerAdaptor::loopStatus() const
{
    return controller->loopStatus();
}

// Clients are free to send anything: a name that is not one of the three
// changes nothing.
void MprisPlayerAdaptor::setLoopStatus(const QString& name)
{
    PlayerController* player = controller->playerController();
    if (!player)
        return;
    if (name == QLatin1String("Track"))
        player->setRepeatMode(RepeatMode::One);
    else if (name == QLatin1String("Playlist"))
        player->setRepeatMode(RepeatMode::All);
    else if (name == QLatin1String("None"))
        player->setRepeatMode(RepeatMode::Off);
}

// The only rate is 1.0; a rate of 0 asks for a pause.
void MprisPlayerAdaptor::setRate(double rate)
{
    PlayerController* player = controller->playerController();
    if (player && rate == 0.0)
        player->pause();
}

bool MprisPlayerAdaptor::shuffle() const
{
    PlayerController* player = controller->playerController();
    return player && player->shuffle();
}

void MprisPlayerAdaptor::setShuffle(bool on)
{
    if (PlayerController* player = controller->playerController())
        player->setShuffle(on);
}

QVariantMap MprisPlayerAdaptor::metadata() const
{
    return controller->metadata();
}

double MprisPlayerAdaptor::volume() const
{
    PlayerController* player = controller->playerController();
    return player ? double(player->volume()) : 0.0;
}

// Not a number is no volume: it changes nothing rather than muting.
void MprisPlayerAdaptor::setVolume(double value)
{
    PlayerController* player = controller->playerController();
    if (!player || std::isnan(value))
        return;
    player->setVolume(float(std::clamp(value, 0.0, 1.0)));
}

// Never past the known length: a desktop draws its slider from the two.
qlonglong MprisPlayerAdaptor::position() const
{
    PlayerController* player = controller->playerController();
    if (!player)
        return 0;
    qint64 ms = std::max<qint64>(player->position(), 0);
    if (player->duration() > 0)
        ms = std::min(ms, player->duration());
    return std::min(ms, maxPositionMs) * 1000;
}

bool MprisPlayerAdaptor::canGoNext() const
{
    return controller->canGoNext();
}

bool MprisPlayerAdaptor::canGoPrevious() const
{
    return controller->canGoPrevious();
}

bool MprisPlayerAdaptor::canPlay() const
{
    return controller->canPlay();
}

void MprisPlayerAdaptor::Next()
{
    if (PlayerController* player = controller->playerController())
        player->next();
}

void MprisPlayerAdaptor::Previous()
{
    if (PlayerController* player = controller->playerController())
        player->previous();
}

void MprisPlayerAdaptor::Pause()
{
    if (PlayerController* player = controller->playerController())
        player->pause();
}

void MprisPlayerAdaptor::PlayPause()
{
    if (PlayerController* player = controller->playerController())
        player->togglePlayPause();
}

void MprisPlayerAdaptor::Stop()
{
    if (PlayerController* player = controller->playerController())
        player->stop();
}

void MprisPlayerAdaptor::Play()
{
    if (PlayerController* player = controller->playerController())
        player->play();
}

void MprisPlayerAdaptor::Seek(qlonglong Offset)
{
    PlayerController* player = controller->playerController();
    // With nothing loaded there is no track to move in.
    if (!player || player->currentTrack().url.isEmpty())
        return;
    const qint64 target = std::clamp<qint64>(Offset / 1000 + std::min(player->position(), maxPositionMs), 0,
                                             maxPositionMs);
    // Past the end of a track of known length is the next track.
    if (player->duration() > 0 && target > player->duration()) {
        player->next();
        return;
    }
    player->setPosition(target);
    controller->emitSeeked(target * 1000);
}

// A position for another track than the current one is stale, and one
// outside the track does not exist: both are ignored.
void MprisPlayerAdaptor::SetPosition(const QDBusObjectPath& TrackId, qlonglong Position)
{
    PlayerController* player = controller->playerController();
    if (!player || !controller->isCurrentTrackId(TrackId.path()) || Position < 0)
        return;
    if (player->duration() > 0 && Position > player->duration() * 1000)
        return;
    player->setPosition(Position / 1000);
    controller->emitSeeked(Position);
}

void MprisPlayerAdaptor::OpenUri(const QString& Uri)
{
    Q_UNUSED(Uri);
}
