/*
 * refreshStream() defers to the subclass's resolveStream(); resolveArt() answers before it
 * returns.
 */
#include "sources/mediasource.h"

void MediaSource::refreshStream(const Track& track)
{
    resolveStream(track);
}

void MediaSource::resolveArt(const Track& track)
{
    emit artResolved(track, QUrl(track.artUrl, QUrl::TolerantMode));
}
