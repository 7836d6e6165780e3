/*
 * Turns yt-dlp's JSON output into entry URLs, titles, durations, years and cover file paths,
 * keeping no state between calls. parseListing handles a whole listing run and builds each entry's
 * hint through firstOf and durationMsOf; the other functions work on a single object or URL.
 * Missing or malformed input gives an empty string, 0, false or a skipped line, not an error, so
 * callers must treat those values as unknown.
 */
#include "remote/importjson.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QSet>
#include <QUrl>

#include <cmath>

#include "core/artcache.h"

namespace importjson {

QString firstOf(const QJsonObject& object, std::initializer_list<QLatin1StringView> keys)
{
    // The order of the keys is their priority, and a blank value falls through like a missing one:
    // a "track" of spaces followed by a "title" of " Dawn " yields "Dawn".
    for (QLatin1StringView key : keys) {
        const QJsonValue value = object.value(key);
        if (!value.isString())
            continue;
        const QString text = value.toString().trimmed();
        if (!text.isEmpty())
            return text;
    }
    return {};
}

QString artistFor(const QJsonObject& object, const QString& pageUrl)
{
    // A plain substring test over the whole URL, as the sites' own URLs and
    // the extractor names are what yt-dlp gives us.
    const QString extractor = object.value(QLatin1StringView("extractor_key")).toString();
    // Either sign is enough, so an entry is still recognised by its extractor when the page URL
    // lacks the domain.
    const auto matches = [&](QLatin1StringView domain, QLatin1StringView extractorPrefix) {
        return pageUrl.contains(domain, Qt::CaseInsensitive)
            || extractor.startsWith(extractorPrefix, Qt::CaseInsensitive);
    };

    // YouTube's "uploader" is a channel name, not the performer.
    if (matches(QLatin1StringView("youtube.com"), QLatin1StringView("Youtube"))
        || pageUrl.contains(QLatin1StringView("youtu.be"), Qt::CaseSensitive))
        return firstOf(object, {QLatin1StringView("artist")});
    // The uploader comes first here, the reverse of the general order at the end.
    if (matches(QLatin1StringView("mixcloud.com"), QLatin1StringView("Mixcloud")))
        return firstOf(object, {QLatin1StringView("uploader"), QLatin1StringView("artist")});
    // HearThis fills "artist" with the uploader's handle.
    if (matches(QLatin1StringView("hearthis.at"), QLatin1StringView("HearThis")))
        return {};
    if (matches(QLatin1StringView("reverbnation.com"), QLatin1StringView("ReverbNation")))
        return firstOf(object, {QLatin1StringView("uploader"), QLatin1StringView("artist")});
    return firstOf(object, {QLatin1StringView("artist"), QLatin1StringView("uploader"),
                            QLatin1StringView("channel"), QLatin1StringView("creator")});
}

qint64 durationMsOf(const QJsonObject& object)
{
    const QJsonValue value = object.value(QLatin1StringView("duration"));
    if (!value.isDouble())
        return 0;
    // Fractions of a millisecond are dropped: 215.4567 s becomes 215456.
    const double ms = std::trunc(value.toDouble() * 1000.0);
    // Out-of-range doubles must not reach the integer conversion.
    if (!std::isfinite(ms) || ms <= 0.0 || ms >= 9.0e18)
        return 0;
    return static_cast<qint64>(ms);
}

int yearOf(const QJsonObject& object)
{
    // A fractional number or a string such as "2019" yields 0 here and so falls through to the
    // upload date.
    const int releaseYear = object.value(QLatin1StringView("release_year")).toInt(0);
    if (releaseYear > 0)
        return releaseYear;
    bool ok = false;
    // The date starts with the year, so "20190504" gives 2019; an empty or non-numeric start
    // leaves ok false.
    const int year = firstOf(object, {QLatin1StringView("upload_date")}).left(4).toInt(&ok, 10);
    return ok && year > 0 ? year : 0;
}

QString coverFilePath(const QString& artDir, const QString& thumbnailUrl)
{
    const QString digest = artcache::digestName(thumbnailUrl.toUtf8());
    // The path excludes the query, so "/a/cover.PNG?w=200" still yields the suffix "png", while
    // the digest covers the whole URL text.
    const QString path = QUrl(thumbnailUrl, QUrl::TolerantMode).path(QUrl::FullyDecoded);
    const QString lastSegment = path.section(QLatin1Char('/'), -1);
    const qsizetype dot = lastSegment.lastIndexOf(QLatin1Char('.'));
    const QString suffix = dot < 0 ? QString() : lastSegment.mid(dot + 1).toLower();
    // Anything but png, including webp or no suffix, is named jpg, so the extension does not prove
    // the image format.
    const QString extension = suffix == QLatin1StringView("png") ? QStringLiteral("png") : QStringLiteral("jpg");
    return artDir + QLatin1Char('/') + digest + QLatin1Char('.') + extension;
}

bool isFetchableThumbnail(const QString& thumbnailUrl)
{
    const QUrl url(thumbnailUrl, QUrl::TolerantMode);
    const QString scheme = url.scheme();
    return url.isValid() && !url.host().isEmpty()
        && (scheme == QLatin1StringView("http") || scheme == QLatin1StringView("https"));
}

Listing parseListing(const QByteArray& out)
{
    Listing listing;
    QSet<QString> known;
    for (const QByteArray& line : out.split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        // A line that is not a JSON object costs only itself; the remaining lines are still read.
        if (error.error != QJsonParseError::NoError || !doc.isObject())
            continue;
        const QJsonObject object = doc.object();
        const QString entry = firstOf(object, {QLatin1StringView("url"), QLatin1StringView("webpage_url"),
                                               QLatin1StringView("original_url")});
        // The first line for a URL wins: a repeat changes neither its position nor its hint.
        if (!entry.isEmpty() && !known.contains(entry)) {
            known.insert(entry);
            listing.entryUrls.append(entry);
            EntryHint hint;
            hint.title = firstOf(object, {QLatin1StringView("track"), QLatin1StringView("title"),
                                          QLatin1StringView("fulltitle")});
            hint.durationMs = durationMsOf(object);
            hint.thumbnail = firstOf(object, {QLatin1StringView("thumbnail")});
            listing.hints.insert(entry, hint);
        }
        // Outside the block above on purpose of reach: an object without a URL, or a repeated one,
        // can still name the source.
        if (listing.title.isEmpty())
            listing.title = firstOf(object, {QLatin1StringView("playlist_title"), QLatin1StringView("playlist"),
                                             QLatin1StringView("title")});
    }
    return listing;
}

bool isGenericTitle(const QString& title, const QString& pageUrl)
{
    if (title.isEmpty() || title == pageUrl)
        return true;
    // Decoded to compare with readable titles: for ".../ep%201.mp3" both "ep 1.mp3" and "ep 1"
    // count as generic.
    const QString file = QUrl(pageUrl, QUrl::TolerantMode).path(QUrl::FullyDecoded).section(QLatin1Char('/'), -1);
    if (file.isEmpty())
        return false;
    const qsizetype dot = file.lastIndexOf(QLatin1Char('.'));
    return title == file || (dot > 0 && title == file.left(dot));
}

} // namespace importjson
