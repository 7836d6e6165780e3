/*
 * Puts the stored settings into the player, the controls and the queue state, then builds the
 * library tree, requests a scan and restores the window layout. Saving and restoring the layout
 * share four keys, whose values are byte arrays that Qt both makes and reads. restoreSettings
 * calls restoreUiState last, when the controls already hold their values.
 */
#include "app/mainwindowparts.h"

#include <QHeaderView>
#include <QSettings>
#include <QSlider>
#include <QSplitter>
#include <QTableView>
#include <QToolButton>

#include "core/keys.h"
#include "core/settings.h"

namespace {

const QString geometryKey = QStringLiteral("ui/geometry");
const QString splitterKey = QStringLiteral("ui/splitter");
const QString leftPanelKey = QStringLiteral("ui/leftPanel");
const QString tableHeaderKey = QStringLiteral("ui/tableHeader");

} // namespace

void MainWindow::restoreSettings()
{
    Settings& settings = Settings::app();
    // The slider's own handler hands the value to the player.
    volumeSlider->setValue(settings.get(keys::volume));
    player->setAudioDevice(settings.get(keys::audioDevice));
    player->setPreferHq(settings.get(keys::preferHq));
    player->setIgnorePatterns(settings.get(keys::ignoreTitles));
    shuffleButton->setChecked(settings.get(keys::shuffle));
    repeatMode = settings.get(keys::repeatMode);
    player->setRepeatMode(static_cast<RepeatMode>(repeatMode));
    updateRepeatButton();

    // With this setting off, the queue keys, the playlist name and the dirty flag keep the values
    // they had.
    if (settings.get(keys::restoreQueue)) {
        pendingQueueKeys = store.readQueueCache();
        QSettings file;
        // Earlier runs kept a name too long for a file name as typed.
        currentPlaylist = PlaylistStore::fittedName(file.value(QStringLiteral("ui/currentPlaylist")).toString());
        queueDirty = file.value(QStringLiteral("ui/queueDirty"), false).toBool();
    }
    autoPlayPending = settings.get(keys::autoPlay);
    updateQueueTitle();

    // The list is loaded first because both the tree and the scan request are built from it.
    folders = loadLibraryFolders();
    rebuildTree();
    // Also with no folders: the library then still reports what it holds.
    emit requestScan(libraryFolderPaths(folders));

    restoreUiState();
}

void MainWindow::saveUiState() const
{
    // eraseAndQuit sets this flag before the settings are cleared; a layout saved after that would
    // put keys back into the emptied store.
    if (resetting)
        return;
    QSettings file;
    file.setValue(geometryKey, saveGeometry());
    file.setValue(splitterKey, mainSplitter->saveState());
    file.setValue(leftPanelKey, leftSplitter->saveState());
    file.setValue(tableHeaderKey, queueView->horizontalHeader()->saveState());
}

void MainWindow::restoreUiState()
{
    QSettings file;
    // A key that was never written leaves its part of the window as it was built.
    if (file.contains(geometryKey))
        restoreGeometry(file.value(geometryKey).toByteArray());
    if (file.contains(splitterKey))
        mainSplitter->restoreState(file.value(splitterKey).toByteArray());
    if (file.contains(leftPanelKey))
        leftSplitter->restoreState(file.value(leftPanelKey).toByteArray());
    if (file.contains(tableHeaderKey)) {
        QHeaderView* header = queueView->horizontalHeader();
        header->restoreState(file.value(tableHeaderKey).toByteArray());
        // The saved state brings widths and order; the modes are the panel's.
        header->setSectionResizeMode(QHeaderView::Interactive);
        // The 0 is a logical index, so the same column stretches wherever the user has moved it.
        // An empty header has no such section to set.
        if (header->count() > 0)
            header->setSectionResizeMode(0, QHeaderView::Stretch);
        header->setStretchLastSection(false);
    }
}
