#include "app/mainwindowparts.h"

#include <QMenu>

// The queue actions menu and the table's context menu come with the
// playlists work; until then the menu stays empty.
void MainWindow::buildQueueMenu()
{
    queueMenu->clear();
}

void MainWindow::onQueueContextMenu(const QPoint& pos)
{
    Q_UNUSED(pos);
}
