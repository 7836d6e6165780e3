/*
 * Creates the MPRIS controller as a child of parent, which owns it.
 */
#include "integration/mediasession.h"

#include "integration/mpriscontroller.h"

MediaSession* MediaSession::create(PlayerController* player, QObject* window, QObject* parent)
{
    return new MprisController(player, window, parent);
}
