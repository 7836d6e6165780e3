/*
 * Stored keys become tracks through the window's library list and row index.
 */
#include "app/mainwindowparts.h"

#include "app/trackkeys.h"

QList<Track> MainWindow::tracksForKeys(const QStringList& keys) const
{
    return tracksForStoredKeys(keys, libraryTracks, trackIndex);
}
