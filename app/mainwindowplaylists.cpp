#include "app/mainwindowparts.h"

#include <QListWidget>
#include <QMenu>
#include <QSettings>

// The Playlists tab: the list, loading and editing playlists. Only what the
// rest of the window relies on is here so far.
void MainWindow::refreshPlaylists()
{
}

void MainWindow::loadPlaylist(const QString& name)
{
    Q_UNUSED(name);
}

void MainWindow::playNow(const QList<Track>& tracks)
{
    if (tracks.isEmpty())
        return;
    suppressDirty = true;
    player->playQueue(tracks, 0);
    suppressDirty = false;
}

void MainWindow::setCurrentPlaylist(const QString& name, bool dirty)
{
    currentPlaylist = name;
    queueDirty = dirty;
    QSettings file;
    file.setValue(QStringLiteral("ui/currentPlaylist"), name);
    file.setValue(QStringLiteral("ui/queueDirty"), dirty);
    updateQueueTitle();
}

void MainWindow::addToPlaylistMenu(QMenu* menu, std::function<QStringList()> keys)
{
    Q_UNUSED(menu);
    Q_UNUSED(keys);
}

void MainWindow::createPlaylist()
{
}

void MainWindow::onPlaylistContextMenu(const QPoint& pos)
{
    Q_UNUSED(pos);
}

void MainWindow::openPlaylistEditor(const QString& preselect)
{
    Q_UNUSED(preselect);
}
