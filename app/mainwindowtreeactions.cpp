/*
 * Turns clicks, activation and the context menu on the library tree into playback, queue, playlist
 * and removal actions. Each goes through keysForIndex, which reduces a node to stored track keys,
 * and mostly on to tracksForKeys. Menu actions look the keys up when they are chosen, not when the
 * menu is built. Removal converts the stored keys back to index keys before it emits removeTracks.
 */
#include "app/mainwindowparts.h"

#include <QMenu>
#include <QPersistentModelIndex>
#include <QStandardItemModel>
#include <QTreeView>

#include "app/librarytree.h"
#include "dialogs/modalseam.h"

using namespace librarytree;

namespace {

QString storedKeyOfIndexKey(const QString& key)
{
    return storedKey(QUrl(key, QUrl::TolerantMode));
}

} // namespace

QStringList MainWindow::keysForIndex(const QModelIndex& index) const
{
    if (!index.isValid())
        return {};
    // The key list is checked before the children, so an unopened album, whose only child is a
    // placeholder, still gives all its tracks.
    const QStringList indexKeys = index.data(IndexKeysRole).toStringList();
    if (!indexKeys.isEmpty()) {
        QStringList out;
        out.reserve(indexKeys.size());
        for (const QString& key : indexKeys)
            out.append(storedKeyOfIndexKey(key));
        return out;
    }
    const QString path = index.data(PathRole).toString();
    // A folder is walked on disk to its full depth, whatever the tree shows of it.
    if (!path.isEmpty())
        return audioPathsForPath(path);
    const QString key = index.data(IndexKeyRole).toString();
    if (!key.isEmpty())
        return {storedKeyOfIndexKey(key)};
    // Groups gather their children, Subsonic albums through their key lists,
    // so the answer never depends on what has been expanded.
    QStringList out;
    const QAbstractItemModel* model = index.model();
    // A placeholder met here adds nothing, having neither roles nor children.
    for (int row = 0; row < model->rowCount(index); ++row)
        out += keysForIndex(model->index(row, 0, index));
    return out;
}

void MainWindow::onTreeClicked(const QModelIndex& index)
{
    // The view is taken from the signal's sender, so a direct call to this slot does nothing.
    auto* view = qobject_cast<QTreeView*>(sender());
    if (!view || !index.isValid() || isLeafNode(index))
        return;
    view->setExpanded(index, !view->isExpanded(index));
}

void MainWindow::onTreeActivated(const QModelIndex& index)
{
    if (!index.isValid() || !isLeafNode(index))
        return;
    const QList<Track> tracks = tracksForKeys(keysForIndex(index));
    if (tracks.isEmpty())
        return;
    // With something queued, the tracks join the queue and playback is left alone; an empty queue
    // starts them at once.
    if (!player->queue().isEmpty())
        player->enqueue(tracks);
    else
        playNow(tracks);
}

void MainWindow::onTreeContextMenu(const QPoint& pos)
{
    auto* view = qobject_cast<QTreeView*>(sender());
    if (!view)
        return;
    const QModelIndex index = view->indexAt(pos);
    if (!index.isValid())
        return;

    QMenu menu(this);
    // A plain index would go stale when the model changes, while this one follows its row or
    // becomes invalid. The lambdas hold their own copies.
    const QPersistentModelIndex node(index);
    // The node may vanish while the menu is open (a new library list
    // rebuilds the remote branches): then it yields no keys at all.
    auto nodeKeys = [this, node] { return node.isValid() ? keysForIndex(node) : QStringList(); };
    auto removeNode = [this, nodeKeys](bool ask) {
        // The keys are gathered before the question, so the number confirmed is the number removed
        // even if the tree changes meanwhile.
        QStringList keys;
        for (const QString& key : nodeKeys())
            keys.append(indexKey(urlFromStoredKey(key)));
        if (keys.isEmpty())
            return;
        if (ask) {
            if (!ModalSeam::confirm(this, tr("Remove"),
                                    tr("Remove %n remote track(s) from the library?", nullptr, int(keys.size()))))
                return;
        }
        emit removeTracks(keys);
    };

    if (isLeafNode(index)) {
        const QList<Track> tracks = tracksForKeys(keysForIndex(index));
        if (!tracks.isEmpty()) {
            // Copied into the actions, so info and location still work for this track if its node
            // vanishes while the menu is open.
            const Track track = tracks.first();
            menu.addAction(tr("Show info"), this, [this, track] { showTrackDetails(track); });
            const bool local = isLocalTrack(track);
            menu.addAction(local ? tr("Open directory") : tr("Open in browser"), this,
                           [this, track] { openTrackLocation(track); });
            // Removal is offered for remote tracks alone; a single one goes without a question,
            // while a group asks first.
            if (!local) {
                menu.addSeparator();
                menu.addAction(tr("Remove"), this, [removeNode] { removeNode(false); });
            }
        }
    } else {
        menu.addAction(tr("Play now"), this, [this, nodeKeys] { playNow(tracksForKeys(nodeKeys())); });
        menu.addAction(tr("Add to queue"), this, [this, nodeKeys] {
            const QList<Track> tracks = tracksForKeys(nodeKeys());
            if (!tracks.isEmpty())
                player->enqueue(tracks);
        });
        const QString path = index.data(PathRole).toString();
        if (!path.isEmpty()) {
            menu.addAction(tr("Open directory"), this, [this, path] { openDirectory(path); });
        } else if (index.data(RemoteGroupRole).toBool()) {
            menu.addAction(tr("Open in browser"), this, [this, nodeKeys] {
                const QList<Track> tracks = tracksForKeys(nodeKeys());
                // A group may span many pages, so just its first track is opened.
                if (!tracks.isEmpty())
                    openTrackLocation(tracks.first());
            });
            menu.addSeparator();
            menu.addAction(tr("Remove"), this, [removeNode] { removeNode(true); });
        }
    }
    addToPlaylistMenu(&menu, nodeKeys);
    // The position is relative to the viewport, as indexAt expects, so the viewport must do the
    // mapping to the screen.
    menu.exec(view->viewport()->mapToGlobal(pos));
}
