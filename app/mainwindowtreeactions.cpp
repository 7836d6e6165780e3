#include "app/mainwindowparts.h"

// What the library tree's clicks, double-clicks and context menu do.
void MainWindow::onTreeClicked(const QModelIndex& index)
{
    Q_UNUSED(index);
}

void MainWindow::onTreeActivated(const QModelIndex& index)
{
    Q_UNUSED(index);
}

void MainWindow::onTreeContextMenu(const QPoint& pos)
{
    Q_UNUSED(pos);
}

QStringList MainWindow::keysForIndex(const QModelIndex& index) const
{
    Q_UNUSED(index);
    return {};
}
