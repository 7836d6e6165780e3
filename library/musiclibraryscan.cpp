#include "library/musiclibrary.h"

// Folder scan and cover art. Placeholder bodies until the scanner lands.

void MusicLibrary::scan(const QStringList& folders)
{
    Q_UNUSED(folders);
}

void MusicLibrary::resolveArt(const QString& path)
{
    Q_UNUSED(path);
}

Track MusicLibrary::parseTags(const QString& path, bool* ok)
{
    if (ok)
        *ok = false;
    Track track;
    track.url = QUrl::fromLocalFile(path);
    return track;
}

QString MusicLibrary::extractArt(const QString& path, qint64 mtime)
{
    Q_UNUSED(path);
    Q_UNUSED(mtime);
    return QString();
}
