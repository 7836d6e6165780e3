#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "core/track.h"

// Stored keys (playlist lines, the queue cache, the tree's menus) turn back
// into tracks here and nowhere else, so the stored and the index form of a
// track's identity never mix. The index key itself is core's indexKey().

// A track for a URL the library does not know: titled with the file name of
// a local path, else with the URL's text; every other field empty.
Track bareTrack(const QUrl& url);

// One stored key read back: the library's record when `index` (index key to
// row of `library`) knows its URL, else a bare track. A key that is empty or
// only blanks names no track and gives a track with an empty URL.
Track trackForStoredKey(const QString& key, const QList<Track>& library, const QHash<QString, int>& index);

// Stored keys to tracks, in key order, one per key that names a track;
// duplicates stay duplicates.
QList<Track> tracksForStoredKeys(const QStringList& keys, const QList<Track>& library,
                                 const QHash<QString, int>& index);
