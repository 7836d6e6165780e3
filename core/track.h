#pragma once

#include <QDataStream>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QUrl>

// One track, passed by value everywhere (alone, in lists, across threads).
// Producers fill the fields one by one; an empty url means "no track".
struct Track
{
    QUrl url;
    QString title;
    QString artist;
    QString album;
    QString artUrl;
    qint64 durationMs = 0;
    int trackNo = 0;
    int year = 0;
    int bitrate = 0;
};

// Every field, so a Track stored in an item's data survives a drag's
// payload (Qt streams item data into the drag and back out at the drop).
QDataStream& operator<<(QDataStream& out, const Track& track);
QDataStream& operator>>(QDataStream& in, Track& track);

Q_DECLARE_METATYPE(Track)
// Every member is relocatable, so lists of tracks grow by moving bytes.
Q_DECLARE_TYPEINFO(Track, Q_RELOCATABLE_TYPE);

// A local track is one whose URL is a local file URL; everything else is remote.
bool isLocalTrack(const Track& track);
bool isSubsonicTrack(const Track& track);

// The index key: the URL fully encoded. Database identity and the unit of
// de-duplication.
QString indexKey(const QUrl& url);
inline QString indexKey(const Track& track) { return indexKey(track.url); }

// The stored key: what playlist files and the queue cache hold.
QString storedKey(const Track& track);
QString storedKey(const QUrl& url);

// Reads a stored key back: trimmed, then a URL for http(s)/file/subsonic
// schemes, a local path otherwise.
QUrl urlFromStoredKey(const QString& key);

// Registers "Track" and "QList<Track>" for queued connections.
void registerTrackMetaTypes();
