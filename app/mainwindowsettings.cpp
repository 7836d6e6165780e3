#include "app/mainwindowparts.h"

// The settings dialog and the factory reset.
void MainWindow::openSettings(bool startOnLibrary)
{
    Q_UNUSED(startOnLibrary);
}

void MainWindow::resetApplication()
{
}
