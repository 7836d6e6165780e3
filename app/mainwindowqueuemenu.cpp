/*
 * Fills the queue's two menus: the actions on the whole queue and the context menu of one row.
 * Whether an entry is enabled is settled when the menu opens, while the handlers read the queue
 * and the current playlist again when they run. What they store is the tracks' keys, in the
 * queue's own order and not in that of a sorted table.
 */
#include "app/mainwindowparts.h"

#include <QMenu>
#include <QSortFilterProxyModel>
#include <QTableView>

#include "core/format.h"
#include "dialogs/modalseam.h"

QAction* addPlaylistEntry(QMenu* menu, const QString& name)
{
    // A menu is as wide as its widest entry: a name of hundreds of
    // characters would make it a strip across the screen.
    const QString shown = shortName(name);
    QAction* action = menu->addAction(menuText(shown));
    if (shown != name) {
        // Qt menus don't show tool tips unless told to, so the first shortened name turns them on
        // for the whole menu.
        action->setToolTip(wrappedToolTipText(name));
        menu->setToolTipsVisible(true);
    }
    return action;
}

// The queue actions menu, rebuilt each time it opens so that its states and
// playlist names are those of that moment.
void MainWindow::buildQueueMenu()
{
    // clear() drops the actions only; the submenus of the last opening are
    // children of the menu and would pile up.
    queueMenu->clear();
    // Direct children only: a deeper submenu is deleted by its parent, and deleting it here as
    // well would free it twice.
    qDeleteAll(queueMenu->findChildren<QMenu*>(Qt::FindDirectChildrenOnly));
    const int n = int(player->queue().size());
    const QStringList names = store.names();

    QAction* clear = queueMenu->addAction(tr("Clear"));
    clear->setObjectName(QStringLiteral("queueClearAction"));
    clear->setEnabled(n > 0);
    connect(clear, &QAction::triggered, this, [this] {
        player->clearQueue();
        // Comes after clearQueue, so that a modified mark set by the queue change is taken back.
        setCurrentPlaylist(QString(), false);
    });

    QAction* dedupe = queueMenu->addAction(tr("Remove duplicates"));
    dedupe->setObjectName(QStringLiteral("queueDedupeAction"));
    dedupe->setEnabled(n > 1);
    connect(dedupe, &QAction::triggered, this, [this] {
        int removed = 0;
        removed = player->dedupeQueue();
        if (removed < 1)
            ToastArea::post(tr("No duplicates found."));
        else
            ToastArea::post(tr("Removed %n duplicate track(s).", nullptr, removed));
    });

    QAction* save = queueMenu->addAction(tr("Save"));
    save->setObjectName(QStringLiteral("queueSaveAction"));
    // Saving needs tracks, unsaved changes and a playlist to write to; a queue without a name can
    // only go through "Save As…".
    save->setEnabled(n > 0 && queueDirty && !currentPlaylist.isEmpty());
    connect(save, &QAction::triggered, this, [this] {
        const QString name = currentPlaylist;
        if (name.isEmpty())
            return;
        if (!store.write(name, queueStoredPaths())) {
            reportPlaylistWrite(false, name, name);
            return;
        }
        setCurrentPlaylist(name, false);
        refreshPlaylists();
    });

    QAction* saveAs = queueMenu->addAction(tr("Save As…"));
    saveAs->setObjectName(QStringLiteral("queueSaveAsAction"));
    saveAs->setEnabled(n > 0);
    connect(saveAs, &QAction::triggered, this, [this] {
        const QString name = ModalSeam::askLine(this, tr("Save playlist"), tr("Playlist name:"), currentPlaylist);
        if (name.isEmpty())
            return;
        // The current playlist's own name exists as well, so keeping the suggested name also asks
        // first.
        if (store.exists(name)) {
            if (!ModalSeam::confirm(this, tr("Overwrite playlist?"),
                                    tr("Playlist \"%1\" already exists. Overwrite it?").arg(shortName(name))))
                return;
        }
        const bool ok = store.write(name, queueStoredPaths());
        reportPlaylistWrite(ok, name, name);
        // After a failed write the queue keeps its old name and modified mark, so nothing looks
        // saved that isn't.
        if (!ok)
            return;
        // A name too long for a file name is known by what was stored of it.
        setCurrentPlaylist(PlaylistStore::fittedName(name), false);
        refreshPlaylists();
    });

    QMenu* appendTo = queueMenu->addMenu(tr("Append to"));
    appendTo->setObjectName(QStringLiteral("queueAppendMenu"));
    appendTo->setEnabled(n > 0 && !names.isEmpty());
    for (const QString& name : names) {
        // Appending leaves the queue's name and modified mark as they are; only the target's row
        // is read again.
        connect(addPlaylistEntry(appendTo, name), &QAction::triggered, this, [this, name] {
            if (!store.append(name, queueStoredPaths()))
                reportPlaylistWrite(false, name, name);
            refreshPlaylists();
        });
    }
}

void MainWindow::onQueueContextMenu(const QPoint& pos)
{
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("queueContextMenu"));
    if (!fillQueueContextMenu(&menu, pos))
        return;
    menu.exec(queueView->viewport()->mapToGlobal(pos));
}

// Returns false, with the menu left empty, when the position is on no row; the caller then shows
// nothing. Otherwise the row is mapped through the proxy, since the table may be sorted.
bool MainWindow::fillQueueContextMenu(QMenu* menu, const QPoint& pos)
{
    const QModelIndex index = queueView->indexAt(pos);
    if (!index.isValid())
        return false;
    const QModelIndex source = queueProxy->mapToSource(index);
    const QList<Track>& rows = queueModel->tracks();
    if (!source.isValid() || source.row() < 0 || source.row() >= rows.size())
        return false;
    // A copy, not a reference into the model: the handlers must keep this track even if the
    // table's rows are replaced while the menu is open.
    const Track track = rows.at(source.row());
    connect(menu->addAction(tr("Show info")), &QAction::triggered, this, [this, track] { showTrackDetails(track); });
    connect(menu->addAction(isLocalTrack(track) ? tr("Open directory") : tr("Open in browser")), &QAction::triggered,
            this, [this, track] { openTrackLocation(track); });
    const QString key = storedKey(track);
    addToPlaylistMenu(menu, [key] { return QStringList{key}; });
    return true;
}
