#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include "core/track.h"

// Turns a track into a playable stream URL and its cover reference into a
// local image. Every answer carries the requesting track, so the receiver
// can tell whether it still matters.
class MediaSource : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

public slots:
    virtual void resolveStream(const Track& track) = 0;
    // Asked when a stream failed during playback; by default the same request again.
    virtual void refreshStream(const Track& track);
    // By default the track's own cover reference.
    virtual void resolveArt(const Track& track);

signals:
    void streamResolved(Track track, QUrl streamUrl);
    void streamFailed(Track track, QString message); // meant for the user
    // Neither this track nor, most likely, those after it can be had until
    // the user does something (a password the secret store would not give):
    // playback halts here instead of skipping on. Meant for the user.
    void streamBlocked(Track track, QString message);
    void artResolved(Track track, QUrl coverPath);   // empty: no cover (yet)
};
