#pragma once

#include <QList>
#include <QString>

#include "core/track.h"

// "m:ss", minutes not wrapped at 60; zero or negative gives "0:00".
QString formatTime(qint64 ms);
// As formatTime below an hour, "h:mm:ss" from one hour up (hours unwrapped).
QString formatDurationLong(qint64 ms);
qint64 totalDurationMs(const QList<Track>& tracks);
