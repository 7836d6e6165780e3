/*
 * Translates MPRIS calls from the bus into player calls. Text and metadata come from the
 * controller, which also uses them for its change signals, while volume, shuffle, position and the
 * transport methods fetch the player from it. That pointer is fetched anew on each call and
 * tested, because the player may be destroyed first; reads then give a neutral value and commands
 * do nothing. Times are microseconds on the bus and milliseconds in the player.
 */
#include "integration/mprisplayeradaptor.h"

#include <algorithm>
#include <cmath>

#include "integration/mpriscontroller.h"
#include "playback/playercontroller.h"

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

// The inverse of MprisController::loopStatus(). "None" and any unknown text turn repeat off.
void MprisPlayerAdaptor::setLoopStatus(const QString& status)
{
    PlayerController* player = controller->playerController();
    if (!player)
        return;
    if (status == QLatin1String("Track"))
        player->setRepeatMode(RepeatMode::One);
    else if (status == QLatin1String("Playlist"))
        player->setRepeatMode(RepeatMode::All);
    else
        player->setRepeatMode(RepeatMode::Off);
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

void MprisPlayerAdaptor::setVolume(double value)
{
    PlayerController* player = controller->playerController();
    if (!player)
        return;
    // NaN is caught first because clamp() would pass it through, all comparisons with it being
    // false. Other values are limited: 1.7 becomes 1.0 and -0.3 becomes 0.0.
    const double v = std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
    player->setVolume(float(v));
}

qlonglong MprisPlayerAdaptor::position() const
{
    PlayerController* player = controller->playerController();
    // A position of 65000 ms is reported as 65000000.
    return player ? player->position() * 1000 : 0;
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

// Moves relative to the current position, with a negative offset going back. At 4000 ms an offset
// of -10000000 gives -10000 + 4000 = -6000, which is raised to 0.
void MprisPlayerAdaptor::Seek(qlonglong Offset)
{
    PlayerController* player = controller->playerController();
    if (!player)
        return;
    const qint64 target = qMax<qint64>(0, Offset / 1000 + player->position());
    player->setPosition(target);
    // Clients advance the position on their own between reads, so a jump has to be announced. The
    // signal carries the target after the limit, not the requested offset.
    controller->emitSeeked(target * 1000);
}

void MprisPlayerAdaptor::SetPosition(const QDBusObjectPath& TrackId, qlonglong Position)
{
    Q_UNUSED(TrackId);
    PlayerController* player = controller->playerController();
    if (!player)
        return;
    // The division drops the part below a millisecond: 1500999 seeks to 1500.
    player->setPosition(Position / 1000);
    controller->emitSeeked(Position);
}

void MprisPlayerAdaptor::OpenUri(const QString& Uri)
{
    Q_UNUSED(Uri);
}
