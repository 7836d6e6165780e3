#include "core/track.h"

QDataStream& operator<<(QDataStream& out, const Track& track)
{
    return out << track.url << track.title << track.artist << track.album << track.artUrl << track.durationMs
               << qint32(track.trackNo) << qint32(track.year) << qint32(track.bitrate);
}

QDataStream& operator>>(QDataStream& in, Track& track)
{
    Track t;
    qint32 trackNo = 0;
    qint32 year = 0;
    qint32 bitrate = 0;
    in >> t.url >> t.title >> t.artist >> t.album >> t.artUrl >> t.durationMs >> trackNo >> year >> bitrate;
    t.trackNo = trackNo;
    t.year = year;
    t.bitrate = bitrate;
    if (in.status() == QDataStream::Ok)
        track = std::move(t);
    return in;
}

bool isLocalTrack(const Track& track)
{
    return track.url.isLocalFile();
}

bool isSubsonicTrack(const Track& track)
{
    return track.url.scheme() == QLatin1String("subsonic");
}

namespace {

// QUrl builds its strings in buffers several times larger than the text.
// Keys are kept by the ten thousand (in indexes, in the queue cache), so each
// is copied to a string of its own length; the large buffer is freed at once
// for the next key to reuse, where shrinking it in place would leave a hole.
QString exactCopy(const QString& text)
{
    return text.capacity() > text.size() ? QString(text.constData(), text.size()) : text;
}

} // namespace

QString indexKey(const QUrl& url)
{
    return exactCopy(url.toString(QUrl::FullyEncoded));
}

QString storedKey(const QUrl& url)
{
    return exactCopy(url.isLocalFile() ? url.toLocalFile() : url.toString());
}

QString storedKey(const Track& track)
{
    return storedKey(track.url);
}

QUrl urlFromStoredKey(const QString& key)
{
    const QString text = key.trimmed();
    static const QLatin1String schemes[] = {QLatin1String("http://"), QLatin1String("https://"),
                                            QLatin1String("file://"), QLatin1String("subsonic://")};
    for (const QLatin1String& s : schemes) {
        if (text.startsWith(s, Qt::CaseInsensitive))
            return QUrl(text);
    }
    return QUrl::fromLocalFile(text);
}

void registerTrackMetaTypes()
{
    qRegisterMetaType<Track>("Track");
    qRegisterMetaType<QList<Track>>("QList<Track>");
}
