#include "app/mainwindowparts.h"

// The "Track info" dialog and opening a track's location.
void MainWindow::showTrackDetails(const Track& track)
{
    Q_UNUSED(track);
}

void MainWindow::openTrackLocation(const Track& track)
{
    Q_UNUSED(track);
}
