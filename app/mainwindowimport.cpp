#include "app/mainwindowparts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSaveFile>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>

#include <csignal>

#include "dialogs/importdialog.h"
#include "dialogs/modalseam.h"

namespace {

// What the window wrote for each import handover that the library has not
// confirmed yet: the playlist and its size before the write (-1: no file).
// When a stop comes between the write and the library's record of it, the
// handover comes again at the next start and is checked against the
// playlist instead of being written twice.
QString handoverLogPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
        + QStringLiteral("/import-handovers.json");
}

QJsonObject readHandoverLog()
{
    QFile f(handoverLogPath());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

void writeHandoverLog(const QJsonObject& log)
{
    const QString path = handoverLogPath();
    if (log.isEmpty()) {
        QFile::remove(path);
        return;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile f(path);
    if (f.open(QIODevice::WriteOnly) && f.write(QJsonDocument(log).toJson(QJsonDocument::Compact)) > 0)
        f.commit();
}

// Lets a test stop the program at either side of a handover's playlist
// write, to kill it there.
void stopForTestAt(QLatin1StringView point)
{
    if (qEnvironmentVariable("TP_IMPORT_HANDOVER_STOP") == point)
        std::raise(SIGSTOP);
}

} // namespace

// URL imports and Subsonic syncs started from the window, and the playlist
// an import job ends in.
void MainWindow::importFromUrl()
{
    QSettings file;
    const QString appendTo = file.value(QStringLiteral("import/appendTo")).toString();
    const bool create = file.value(QStringLiteral("import/createPlaylist"), false).toBool();

    // On the heap and watched: the window may go away while the dialog's
    // own event loop runs, taking its child with it.
    QPointer<ImportDialog> dialog = new ImportDialog(store.names(), create, appendTo, this);
    const int result = dialog->exec();
    if (!dialog)
        return;
    const auto release = qScopeGuard([&dialog] { delete dialog.data(); });
    if (result != QDialog::Accepted || dialog->url().isEmpty())
        return;

    const bool createPlaylist = dialog->createPlaylist();
    const QString appendPlaylist = dialog->appendPlaylist();
    file.setValue(QStringLiteral("import/createPlaylist"), createPlaylist);
    file.setValue(QStringLiteral("import/appendTo"), appendPlaylist);

    const bool wasBusy = importer->isBusy();
    importer->start(dialog->url(), dialog->entryUrls(), createPlaylist, appendPlaylist, dialog->sourceTitle(),
                    dialog->entryHints());
    if (wasBusy)
        ToastArea::post(tr("Import queued — it'll start when the current one finishes."));
}

void MainWindow::cancelActiveImport()
{
    // Only the jobs stopped here: an earlier import that waits for a retry
    // at the next start is not the one being cancelled.
    const QStringList jobs = importer->jobIds();
    importer->cancelAll();

    ModalSeam::Question question;
    question.parent = this;
    question.icon = QMessageBox::Question;
    question.title = tr("Cancel import");
    question.text = tr("Import cancelled.");
    question.informativeText = tr("Keep the tracks already added to your library?");
    question.buttons = QMessageBox::NoButton;
    question.customButtons = {{tr("Keep"), QMessageBox::AcceptRole}, {tr("Remove"), QMessageBox::DestructiveRole}};
    question.defaultCustom = 0;
    const ModalSeam::Answer answer = ModalSeam::ask(question);
    // Closing the box keeps the tracks: only an explicit Remove deletes.
    emit cancelImports(jobs, answer.custom == 1);
}

void MainWindow::onImportJobFinished(const QString& createName, const QString& appendName,
                                     const QList<Track>& tracks, const QString& jobId, int pendingEntries,
                                     const QString& handover)
{
    if (tracks.isEmpty())
        return;
    stopForTestAt(QLatin1StringView("write"));

    QStringList keys;
    keys.reserve(tracks.size());
    for (const Track& track : tracks)
        keys.append(storedKey(track));

    QJsonObject log = handover.isEmpty() ? QJsonObject() : readHandoverLog();
    QString playlist;
    bool writtenBefore = false;
    const QJsonObject earlier = log.value(handover).toObject();
    if (!earlier.isEmpty()) {
        // Handed over again after a stop: written then when the playlist has
        // grown since and ends with exactly these entries.
        const QString name = earlier.value(QStringLiteral("playlist")).toString();
        const qint64 before = earlier.value(QStringLiteral("before")).toInteger(-1);
        const QFileInfo info(store.playlistPath(name));
        writtenBefore = !name.isEmpty() && info.isFile() && info.size() > before && store.endsWith(name, keys);
        if (writtenBefore)
            playlist = name;
    }
    bool written = true;
    if (!writtenBefore) {
        // A page title may well be the name of a playlist the user keeps.
        if (!createName.isEmpty())
            playlist = freePlaylistName(createName);
        else if (!appendName.isEmpty())
            playlist = appendName;
        if (!playlist.isEmpty()) {
            if (!handover.isEmpty()) {
                const QFileInfo info(store.playlistPath(playlist));
                log.insert(handover, QJsonObject{{QStringLiteral("playlist"), playlist},
                                                 {QStringLiteral("before"), info.exists() ? info.size() : -1}});
                writeHandoverLog(log);
            }
            written = createName.isEmpty() ? store.append(playlist, keys) : store.write(playlist, keys);
        }
    }
    stopForTestAt(QLatin1StringView("confirm"));

    refreshPlaylists();
    if (!written) {
        // The library keeps the tracks handed over; the next start offers
        // them again.
        qWarning().noquote() << QStringLiteral("[import] playlist “%1” could not be written; its %2 track(s) are "
                                               "handed over again at the next start")
                                    .arg(playlist, QString::number(tracks.size()));
        reportPlaylistWrite(false, playlist, playlist);
        return;
    }
    emit importHandoverWritten(jobId, handover, playlist);
    QString body = tr("Added %n track(s).", nullptr, int(tracks.size()));
    if (pendingEntries > 0)
        body += QLatin1Char(' ')
            + tr("%n entry(ies) could not be read; they will be tried again at the next start.", nullptr,
                 pendingEntries);
    Notifier::notify(tr("Import complete"), body);
}

void MainWindow::forgetImportHandover(const QString& handover)
{
    QJsonObject log = readHandoverLog();
    if (!log.contains(handover))
        return;
    log.remove(handover);
    writeHandoverLog(log);
}

QString MainWindow::freePlaylistName(const QString& name) const
{
    // Compared as stored: two names can share a file (forbidden characters,
    // the length cap), and a suffix cut off by the cap would never free one.
    const QString base = PlaylistStore::sanitize(name);
    QString candidate = base;
    for (int n = 2; store.exists(candidate); ++n) {
        const QString suffix = QStringLiteral(" (%1)").arg(n);
        QString stem = base;
        while (!stem.isEmpty() && PlaylistStore::sanitize(stem + suffix) != stem + suffix) {
            stem.chop(1);
            if (!stem.isEmpty() && stem.back().isHighSurrogate())
                stem.chop(1);
        }
        candidate = stem + suffix;
    }
    return candidate;
}

void MainWindow::startSubsonicSync(const QString& serverId)
{
    if (SubsonicClient::passwordState(serverId) == SubsonicClient::PasswordState::Loading) {
        SubsonicClient::whenPasswordSettled(serverId, this, [this, serverId] { startSubsonicSync(serverId); });
        return;
    }
    const SubsonicServer server = SubsonicClient::server(serverId);
    if (server.url.isEmpty() || server.user.isEmpty() || server.password.isEmpty()) {
        const QString text = SubsonicClient::passwordState(serverId) == SubsonicClient::PasswordState::Unreadable
                                 ? SubsonicClient::passwordUnreadableText()
                                 : tr("Subsonic server is not configured.");
        ToastArea::post(text);
        // The settings dialog that asked waits for an outcome.
        emit subsonicSyncEnded(serverId, false, text);
        return;
    }

    if (subsonicClient) {
        subsonicClient->cancelSync();
        subsonicClient->deleteLater();
        subsonicClient = nullptr;
    }

    auto* client = new SubsonicClient(server, this);
    subsonicClient = client;
    // Each handler answers only for the client of the running sync: a
    // replaced client's late signals must not reach the library or the
    // status line.
    const auto current = [this, client] { return subsonicClient == client; };
    const auto release = [this, client] {
        client->deleteLater();
        subsonicClient = nullptr;
    };

    connect(client, &SubsonicClient::syncStatus, this, [this, current](const QString& message) {
        if (!current())
            return;
        statusStack->post(0, message);
    });
    connect(client, &SubsonicClient::songsReady, this,
            [this, current](const QString& id, const QList<Track>& tracks, qlonglong epoch) {
                if (current())
                    emit syncSubsonicBatch(id, tracks, epoch, false);
            });
    connect(client, &SubsonicClient::syncFinished, this, [this, current, release](const QString& id, qlonglong epoch) {
        if (!current())
            return;
        // The final batch lets the library drop the server's rows that this
        // sync did not bring back.
        emit syncSubsonicBatch(id, QList<Track>(), epoch, true);
        release();
    });
    connect(client, &SubsonicClient::syncFailed, this,
            [this, current, release](const QString& id, const QString& message) {
                if (!current())
                    return;
                const QString text = tr("Subsonic sync failed — %1").arg(message);
                ToastArea::post(text);
                statusStack->post(0, QString());
                release();
                emit subsonicSyncEnded(id, false, text);
            });
    // What arrived is in the library; without the final batch nothing of
    // the server's is pruned.
    connect(client, &SubsonicClient::syncIncomplete, this,
            [this, current, release](const QString& id, const QString& message) {
                if (!current())
                    return;
                const QString text = tr("Subsonic sync incomplete — %1").arg(message);
                ToastArea::post(text);
                statusStack->post(0, QString());
                release();
                emit subsonicSyncEnded(id, false, text);
            });

    client->startSync();
}
