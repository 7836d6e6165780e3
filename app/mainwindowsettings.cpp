#include "app/mainwindowparts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include "core/keys.h"
#include "core/settings.h"
#include "core/theme.h"
#include "dialogs/modalseam.h"
#include "dialogs/settingsdialog.h"

#include <csignal>
#include <utility>

// The settings dialog and the factory reset.
namespace {
// Above the remote-track keys: a pending reset is what the line shows.
constexpr int resetStatusKey = 20;
} // namespace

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

// Guards the recursive delete: a path passes only if it is absolute, is neither the root nor the
// home folder, and ends in the organization and application names. With the names "Org" and "App",
// "/home/u/data/Org/App/" is cleaned to end in "/Org/App" and passes, while "/home/u/data/App"
// does not. An empty name is refused, as the suffix would then say too little.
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
    // A store that does not answer takes seconds to give up: the line says
    // why nothing else seems to happen, above any other status, until the
    // erase, the question or the refusal follows.
    statusStack->post(resetStatusKey, tr("Removing stored passwords…"));
    // The stored list names the servers whose passwords the secret store
    // holds: they go first. A store that answers and will not let them go
    // stops the reset, so that no secret is left behind unnamed; one that
    // cannot be reached at all would stop every reset, so the user decides.
    SubsonicClient::removeStoredPasswords(this, [this](const QString& error, bool unreachable) {
        resetStarting = false;
        statusStack->post(resetStatusKey, QString());
        if (error.isEmpty()) {
            eraseAndQuit();
            return;
        }
        if (unreachable) {
            qWarning().noquote() << QStringLiteral("[reset] the secret store could not be reached (%1)").arg(error);
            ModalSeam::Question question;
            question.parent = this;
            question.icon = QMessageBox::Warning;
            question.title = tr("Secret store not available");
            question.text = tr("The secret store could not be reached (%1), so the Subsonic passwords kept there "
                               "could not be removed.")
                                .arg(error);
            question.informativeText = tr("Erase the library, playlists, cached art and settings anyway? Passwords "
                                          "kept in the secret store may stay there.");
            question.buttons = QMessageBox::Cancel;
            question.defaultButton = QMessageBox::Cancel;
            question.customButtons = {{tr("Erase anyway"), QMessageBox::DestructiveRole}};
            if (ModalSeam::ask(question).custom == 0) {
                qWarning("[reset] erasing without removing the stored Subsonic passwords");
                eraseAndQuit();
            } else {
                qInfo("[reset] not done: cancelled while the secret store could not be reached");
            }
            return;
        }
        qWarning().noquote() << QStringLiteral(
            "[reset] not done: the stored Subsonic passwords could not be removed; nothing was erased");
        ModalSeam::tell(this, QMessageBox::Warning, tr("Reset not done"),
                        tr("The Subsonic passwords in the secret store could not be removed (%1). Nothing was "
                           "erased. Try the reset again once the secret store is available.")
                            .arg(error));
    });
}

QString MainWindow::resetMarkerPath(const QString& dataDir)
{
    return dataDir + QStringLiteral("/reset-pending");
}

bool MainWindow::eraseDataAndSettings(const QString& dataDir)
{
    bool whole = true;
    if (isOwnDataDirectory(dataDir)) {
        const QString marker = resetMarkerPath(dataDir);
        // Test seam: the process stops itself after this many entries (or,
        // with fewer there, once they are gone and before the settings go),
        // so that a test can kill it in the middle of the erase.
        bool pauseSet = false;
        const int pauseAfter = qEnvironmentVariableIntValue("TP_RESET_PAUSE_AFTER", &pauseSet);
        int removed = 0;
        const QFileInfoList entries =
            QDir(dataDir).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QFileInfo& entry : entries) {
            if (entry.absoluteFilePath() == marker)
                continue;
            const bool gone = entry.isDir() && !entry.isSymLink() ? QDir(entry.absoluteFilePath()).removeRecursively()
                                                                  : QFile::remove(entry.absoluteFilePath());
            if (!gone) {
                whole = false;
                qWarning().noquote() << QStringLiteral("[reset] could not remove %1").arg(entry.absoluteFilePath());
            }
            if (pauseSet && ++removed == pauseAfter)
                ::raise(SIGSTOP);
        }
        if (pauseSet && removed < pauseAfter)
            ::raise(SIGSTOP);
    } else if (!dataDir.isEmpty()) {
        qWarning().noquote()
            << QStringLiteral("[reset] %1 is not this program's data folder; nothing deleted there").arg(dataDir);
    }

    QSettings file;
    file.clear();
    file.sync();

    // Last: until the marker goes, the next start finishes the reset.
    if (isOwnDataDirectory(dataDir)) {
        QFile::remove(resetMarkerPath(dataDir));
        QDir().rmdir(dataDir);
    }
    return whole;
}

bool MainWindow::finishInterruptedReset()
{
    const QString dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (!isOwnDataDirectory(dataDir) || !QFileInfo::exists(resetMarkerPath(dataDir)))
        return false;
    const bool whole = eraseDataAndSettings(dataDir);
    // Logged after the erase, so that the line starts the new log file.
    qInfo("[reset] finished a factory reset that was cut short");
    if (!whole)
        qWarning().noquote() << QStringLiteral("[reset] could not remove everything in %1").arg(dataDir);
    return true;
}

void MainWindow::tellResetFinished()
{
    // After the window is shown, not in the middle of building it.
    QTimer::singleShot(0, this, [this] {
        ModalSeam::tell(this, QMessageBox::Information, tr("Reset finished"),
                        tr("The factory reset was interrupted the last time and has now been finished: the library, "
                           "playlists, cached art and settings were erased."));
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
        // Written before anything goes: a reset cut short here is finished
        // by the next start (finishInterruptedReset).
        QDir().mkpath(dataDir);
        QFile marker(resetMarkerPath(dataDir));
        if (!marker.open(QIODevice::WriteOnly) || !marker.flush())
            qWarning().noquote() << QStringLiteral("[reset] could not write %1").arg(marker.fileName());
        marker.close();
    }
    if (!eraseDataAndSettings(dataDir))
        qWarning().noquote() << QStringLiteral("[reset] could not remove everything in %1").arg(dataDir);
    QCoreApplication::quit();
}
