#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QLatin1StringView>
#include <QString>
#include <QStringList>

#include <initializer_list>

// Reading the JSON lines that yt-dlp prints for an import, and the cover
// cache names of imported tracks. Helpers of the importer.
namespace importjson {

// The first value among keys that is a string and not blank, trimmed;
// numbers, booleans, arrays, objects and null count as missing.
QString firstOf(const QJsonObject& object, std::initializer_list<QLatin1StringView> keys);

// The artist of an entry, by the site its page belongs to.
QString artistFor(const QJsonObject& object, const QString& pageUrl);

// "duration" in seconds as milliseconds, truncated; 0 when missing, not a
// number, negative or out of range.
qint64 durationMsOf(const QJsonObject& object);

// A positive whole "release_year", else the year of "upload_date"; 0 when
// neither gives a positive year.
int yearOf(const QJsonObject& object);

// The cache file of a thumbnail URL: artDir/<sha1 of the URL>.png|.jpg.
QString coverFilePath(const QString& artDir, const QString& thumbnailUrl);

// Thumbnails are fetched only over http(s), never from local or inline sources.
bool isFetchableThumbnail(const QString& thumbnailUrl);

// What the listing run said of one entry. The metadata pass of a bare
// media file (a feed's enclosure) knows only the file's name, so these fill
// what it leaves generic.
struct EntryHint
{
    QString title;
    qint64 durationMs = 0;
    QString thumbnail;
};

// A listing run's JSON lines: the entry URLs in order of first appearance,
// the source's title (the first object that names one) and per entry what
// its first line said of it.
struct Listing
{
    QStringList entryUrls;
    QString title;
    QHash<QString, EntryHint> hints;
};
Listing parseListing(const QByteArray& out);

// Whether a title is only yt-dlp's stand-in for a page it knows nothing of:
// empty, the page URL, or the name of the URL's file with or without its
// extension.
bool isGenericTitle(const QString& title, const QString& pageUrl);

} // namespace importjson
