#include "app/mainwindowparts.h"

QList<Track> MainWindow::tracksForKeys(const QStringList& keys) const
{
    QList<Track> result;
    result.reserve(keys.size());
    for (const QString& key : keys) {
        if (key.isEmpty())
            continue;
        const QUrl url = urlFromStoredKey(key);
        const int row = trackIndex.value(indexKey(url), -1);
        if (row >= 0) {
            result.append(libraryTracks.at(row));
            continue;
        }
        Track bare;
        bare.url = url;
        bare.title = url.isLocalFile() ? url.fileName() : url.toString();
        result.append(bare);
    }
    return result;
}
