#include "app/mainwindowparts.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include "core/keys.h"
#include "core/settings.h"
#include "core/theme.h"
#include "dialogs/modalseam.h"
#include "dialogs/settingsdialog.h"

#include <utility>

// The settings dialog and the factory reset.
void MainWindow::openSettings(bool startOnLibrary)
{
    Settings& settings = Settings::app();
    const Theme::Mode themeBefore = Theme::modeFromString(settings.get(keys::theme));
    const QString themeFileBefore = settings.get(keys::themeFile);
    const QByteArray deviceBefore = settings.get(keys::audioDevice);
    // What is drawn now, which with nothing stored is the visualizer's own
    // default: Cancel goes back to exactly that.
    const bool visualizerBefore = visualizerEnabled;
    const QString shaderBefore = visualizerShader.isEmpty() ? ShaderArt::defaultShader() : visualizerShader;

    SettingsDialog dialog(settings, ytDlpManager, this);
    if (startOnLibrary)
        dialog.selectLibraryTab();

    connect(&dialog, &SettingsDialog::syncRequested, this, [this] {
        // The folders in use: the list in the dialog is not accepted yet.
        if (!folders.isEmpty())
            emit requestScan(libraryFolderPaths(folders));
    });
    connect(&dialog, &SettingsDialog::themeChanged, this,
            [](Theme::Mode mode, const QString& file) { Theme::apply(mode, file); });
    connect(&dialog, &SettingsDialog::audioDeviceChanged, player, &PlayerController::setAudioDevice);
    connect(&dialog, &SettingsDialog::visualizerChanged, this,
            [this](bool on, const QString& shader) { applyVisualizer(on, shader); });
    connect(&dialog, &SettingsDialog::subsonicSyncRequested, this, &MainWindow::startSubsonicSync);
    connect(this, &MainWindow::subsonicSyncEnded, &dialog, &SettingsDialog::showSubsonicSyncOutcome);
    if (discordPresence)
        connect(&dialog, &SettingsDialog::discordEnabledChanged, discordPresence, &DiscordPresence::setEnabled);
    const bool discordBefore = settings.get(keys::discordEnabled);

    const int result = dialog.exec();

    if (result == QDialog::Accepted && dialog.resetRequested) {
        resetApplication();
        return;
    }
    if (result != QDialog::Accepted) {
        Theme::apply(themeBefore, themeFileBefore);
        player->setAudioDevice(deviceBefore);
        applyVisualizer(visualizerBefore, shaderBefore);
        if (discordPresence)
            discordPresence->setEnabled(discordBefore);
        return;
    }

    player->setAudioDevice(settings.get(keys::audioDevice));
    player->setPreferHq(settings.get(keys::preferHq));
    player->setIgnorePatterns(settings.get(keys::ignoreTitles));
    Theme::apply(Theme::modeFromString(settings.get(keys::theme)), settings.get(keys::themeFile));
    applyVisualizerSettings();

    const QList<LibraryFolder> chosen = dialog.folders();
    const bool samePaths = libraryFolderPaths(chosen) == libraryFolderPaths(folders);
    if (samePaths && folderLabels(chosen) == folderLabels(folders))
        return;
    folders = chosen;
    {
        QSettings file;
        file.beginWriteArray(QStringLiteral("library/folders"), int(folders.size()));
        for (int i = 0; i < folders.size(); ++i) {
            file.setArrayIndex(i);
            file.setValue(QStringLiteral("label"), folders.at(i).label);
            file.setValue(QStringLiteral("path"), folders.at(i).path);
        }
        file.endArray();
        // The older single-folder value would come back if the list were
        // ever emptied; the array is the one truth from now on.
        file.remove(QStringLiteral("library/folder"));
    }
    rebuildTree();
    if (!samePaths)
        emit requestScan(libraryFolderPaths(folders));
}

bool MainWindow::isOwnDataDirectory(const QString& path)
{
    const QString org = QCoreApplication::organizationName();
    const QString app = QCoreApplication::applicationName();
    if (path.isEmpty() || org.isEmpty() || app.isEmpty() || !QDir::isAbsolutePath(path))
        return false;
    const QString clean = QDir::cleanPath(path);
    if (clean == QDir::rootPath() || clean == QDir::cleanPath(QDir::homePath()))
        return false;
    return clean.endsWith(QLatin1Char('/') + org + QLatin1Char('/') + app);
}

void MainWindow::resetApplication()
{
    if (resetStarting || resetting)
        return;
    resetStarting = true;
    // The stored list names the servers whose passwords the secret store
    // holds: they go first, and when the store will not let them go nothing
    // else is erased either, so that no secret is left behind unnamed.
    SubsonicClient::removeStoredPasswords(this, [this](const QString& error) {
        resetStarting = false;
        if (!error.isEmpty()) {
            qWarning().noquote() << QStringLiteral(
                "[reset] not done: the stored Subsonic passwords could not be removed; nothing was erased");
            ModalSeam::tell(this, QMessageBox::Warning, tr("Reset not done"),
                            tr("The Subsonic passwords in the secret store could not be removed (%1). Nothing was "
                               "erased. Try the reset again once the secret store is available.")
                                .arg(error));
            return;
        }
        eraseAndQuit();
    });
}

void MainWindow::eraseAndQuit()
{
    qInfo("[reset] erasing library, playlists, art and settings; quitting");
    resetting = true;
    queueCacheTimer->stop();

    // Everything that writes into the data folder stops before it goes.
    if (importer && importer->isBusy())
        importer->cancelAll();
    if (SubsonicClient* client = std::exchange(subsonicClient, nullptr)) {
        client->cancelSync();
        client->deleteLater();
    }
    // A download in progress ends with its manager; nothing else keeps it.
    delete std::exchange(ytDlpManager, nullptr);

    if (libraryThread) {
        library->stop();
        libraryThread->quit();
        libraryThread->wait();
        libraryThread = nullptr;
    }

    const QString dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (isOwnDataDirectory(dataDir)) {
        if (!QDir(dataDir).removeRecursively())
            qWarning().noquote() << QStringLiteral("[reset] could not remove everything in %1").arg(dataDir);
    } else if (!dataDir.isEmpty()) {
        qWarning().noquote()
            << QStringLiteral("[reset] %1 is not this program's data folder; nothing deleted there").arg(dataDir);
    }

    QSettings file;
    file.clear();
    file.sync();
    QCoreApplication::quit();
}
