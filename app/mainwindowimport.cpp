#include "app/mainwindowparts.h"

// URL imports and Subsonic syncs started from the window.
void MainWindow::importFromUrl()
{
}

void MainWindow::cancelActiveImport()
{
    if (importer->isBusy())
        importer->cancelAll();
}

void MainWindow::startSubsonicSync(const QString& serverId)
{
    Q_UNUSED(serverId);
}

void MainWindow::onImportJobFinished(const QString& createName, const QString& appendName,
                                     const QList<Track>& tracks)
{
    Q_UNUSED(createName);
    Q_UNUSED(appendName);
    Q_UNUSED(tracks);
}
