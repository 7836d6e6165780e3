#include "app/mainwindowparts.h"

#include <QStandardItemModel>

// The library tree: folder nodes and the Remote and Subsonic branches. So
// far the folders are listed by label only.
void MainWindow::rebuildTree()
{
    treeModel->clear();
    for (const LibraryFolder& folder : std::as_const(folders)) {
        auto* item = new QStandardItem(folder.label.isEmpty() ? folder.path : folder.label);
        item->setToolTip(folder.path);
        item->setEditable(false);
        treeModel->appendRow(item);
    }
}

void MainWindow::refreshRemoteNode()
{
}

void MainWindow::onTreeExpanded(const QModelIndex& index)
{
    Q_UNUSED(index);
}
