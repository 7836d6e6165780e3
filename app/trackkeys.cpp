#include "app/trackkeys.h"

#include <QFileInfo>

Track bareTrack(const QUrl& url)
{
    Track t;
    t.url = url;
    t.title = url.isLocalFile() ? QFileInfo(url.toLocalFile()).fileName() : url.toString();
    return t;
}

Track trackForStoredKey(const QString& key, const QList<Track>& library, const QHash<QString, int>& index)
{
    // A blank line would otherwise become the local path "" and so a track
    // with no URL at all, which nothing downstream can play or show.
    if (key.trimmed().isEmpty())
        return Track();
    const QUrl url = urlFromStoredKey(key);
    const int row = index.value(indexKey(url), -1);
    if (row >= 0 && row < library.size())
        return library.at(row);
    Track bare = bareTrack(url);
    // A line that is no valid URL has no URL text to show: the row shows the
    // line as written, so the user sees which entry it is.
    if (bare.title.isEmpty())
        bare.title = key.trimmed();
    return bare;
}

QList<Track> tracksForStoredKeys(const QStringList& keys, const QList<Track>& library,
                                 const QHash<QString, int>& index)
{
    QList<Track> out;
    out.reserve(keys.size());
    for (const QString& key : keys) {
        Track t = trackForStoredKey(key, library, index);
        if (!t.url.isEmpty())
            out.append(std::move(t));
    }
    return out;
}
