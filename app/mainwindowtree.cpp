/*
 * Builds and refreshes the library tree, which holds Subsonic tracks by server, artist and album,
 * other remote tracks by host and album, and library folders as they are on disk. Folders and
 * Subsonic albums fill late: they start with PopulatedRole false and, if they should have an
 * arrow, one blank child, which populateNode replaces with real rows on expansion. Item roles
 * carry all the state, so code that reads a node needs no pointer back to a track. Refreshing a
 * folder resets that role and fills again what was open.
 */
#include "app/mainwindowparts.h"

#include <QCollator>
#include <QDir>
#include <QFileInfo>
#include <QStandardItemModel>
#include <QSet>
#include <QStyle>
#include <QTreeView>

#include <algorithm>

#include "app/librarytree.h"
#include "core/folderlisting.h"
#include "core/format.h"

using namespace librarytree;

namespace {

// Joins two names into one hash key. Without it, "ab" with "c" and "a" with "bc" would both give
// "abc" and share a node.
constexpr QChar unitSeparator(0x1F);

// Defined by exclusion, so a Subsonic track never shows up a second time under the Remote branch.
bool isWebTrack(const Track& track)
{
    return !isLocalTrack(track) && !isSubsonicTrack(track);
}

// Symbolic links to folders are left out everywhere in the tree, so that a
// link back up the hierarchy cannot make a walk endless; links to files
// count as the files. Audio names match without regard to case.
constexpr FolderListing::Filters treeFilter = FolderListing::Folders | FolderListing::Files;

// Whether a folder would show anything when opened: one level, unsorted,
// stopping at the first hit. Names it skips are told when the folder itself
// is opened.
bool hasListableContent(const QString& path)
{
    return !FolderListing::read(path, treeFilter, audioGlobs(), 1).entries.isEmpty();
}

// Groups count as populated from the start because their children are attached directly, so
// populateNode leaves them alone. A Subsonic album sets the role back to false, since its rows
// come later. RemoteGroupRole is what refreshRemoteNode looks for when it removes branches.
QStandardItem* groupItem(const QIcon& icon, const QString& text)
{
    auto* item = new QStandardItem(icon, shownText(text));
    item->setEditable(false);
    item->setData(true, RemoteGroupRole);
    item->setData(true, PopulatedRole);
    return item;
}

// The view draws an arrow only for an item with children, so this blank row makes an unread node
// expandable. populateNode removes it before adding real rows.
void addPlaceholder(QStandardItem* item)
{
    auto* placeholder = new QStandardItem;
    placeholder->setEditable(false);
    item->appendRow(placeholder);
}

} // namespace

// A single index key means a track, and a path without the folder flag means a file. Groups,
// folders and placeholders are not leaves, nor is a Subsonic album, whose key list sits under a
// different role.
bool librarytree::isLeafNode(const QModelIndex& index)
{
    if (!index.data(IndexKeyRole).toString().isEmpty())
        return true;
    if (!index.data(PathRole).toString().isEmpty())
        return !index.data(IsDirRole).toBool();
    return false;
}

// Starts from nothing, so open nodes are closed afterwards. Both remote branches insert themselves
// at row 0, which puts Subsonic above Remote, and the folders follow in list order.
void MainWindow::rebuildTree()
{
    treeModel->clear();
    appendRemoteNode();
    appendSubsonicNodes();
    const QIcon dirIcon = style()->standardIcon(QStyle::SP_DirIcon);
    for (const LibraryFolder& folder : std::as_const(folders)) {
        auto* item = new QStandardItem(dirIcon, folder.label.isEmpty() ? folder.path : folder.label);
        item->setEditable(false);
        item->setData(folder.path, PathRole);
        item->setData(true, IsDirRole);
        item->setData(false, PopulatedRole);
        item->setToolTip(toolTipText(folder.path));
        // A folder that is not there now, such as one on an unmounted drive, keeps its row but
        // gets no arrow.
        if (QFileInfo(folder.path).isDir())
            addPlaceholder(item);
        treeModel->appendRow(item);
    }
}

// Replaces just the remote branches, so the folder nodes stay open as the user left them.
void MainWindow::refreshRemoteNode()
{
    // Runs backwards because removing a row shifts those after it.
    for (int row = treeModel->rowCount() - 1; row >= 0; --row) {
        const QStandardItem* item = treeModel->item(row);
        if (item && item->data(RemoteGroupRole).toBool() && item->data(PathRole).toString().isEmpty())
            treeModel->removeRow(row);
    }
    appendRemoteNode();
    appendSubsonicNodes();
}

void MainWindow::appendRemoteNode()
{
    // These pointers lead into libraryTracks and serve only within this call. The loop reads the
    // list as const, so it cannot detach and move its elements.
    QList<const Track*> web;
    for (const Track& track : std::as_const(libraryTracks)) {
        if (isWebTrack(track))
            web.append(&track);
    }
    if (web.isEmpty())
        return;

    const QIcon dirIcon = style()->standardIcon(QStyle::SP_DirIcon);
    const QIcon fileIcon = style()->standardIcon(QStyle::SP_FileIcon);
    QStandardItem* root = groupItem(dirIcon, tr("Remote"));
    QHash<QString, QStandardItem*> hosts;
    QHash<QString, QStandardItem*> albums;
    for (const Track* track : std::as_const(web)) {
        QString host = track->url.host(QUrl::FullyDecoded);
        if (host.isEmpty())
            host = tr("Unknown");
        const QString album = track->album.isEmpty() ? tr("Unknown") : track->album;

        // The reference names the hash slot itself: a new host yields a null pointer, and the
        // assignment below stores the node. It stays valid because nothing else is added to hosts
        // during this round.
        QStandardItem*& hostNode = hosts[host];
        if (!hostNode) {
            hostNode = groupItem(dirIcon, host);
            root->appendRow(hostNode);
        }
        // The host is part of the key, so albums of the same name on two hosts get separate nodes.
        QStandardItem*& albumNode = albums[host + unitSeparator + album];
        if (!albumNode) {
            albumNode = groupItem(dirIcon, album);
            hostNode->appendRow(albumNode);
        }
        auto* leaf = new QStandardItem(fileIcon, shownText(track->title));
        leaf->setEditable(false);
        leaf->setData(indexKey(track->url), IndexKeyRole);
        leaf->setToolTip(toolTipText(track->url.toString()));
        albumNode->appendRow(leaf);
    }
    // The branch enters the model once it is complete, so the view sees one insertion instead of
    // one per track.
    treeModel->insertRow(0, root);
}

// Creates server, artist and album nodes at once but no track rows. An album holds just the index
// keys of its tracks, and populateNode makes the rows when it is opened.
void MainWindow::appendSubsonicNodes()
{
    QHash<QString, QList<const Track*>> byServer;
    for (const Track& track : std::as_const(libraryTracks)) {
        if (isSubsonicTrack(track))
            byServer[track.url.host(QUrl::FullyDecoded)].append(&track);
    }
    if (byServer.isEmpty())
        return;

    const QIcon dirIcon = style()->standardIcon(QStyle::SP_DirIcon);
    QStandardItem* root = groupItem(dirIcon, tr("Subsonic"));
    // Keys are gathered here and stored on each node once at the end, which saves copying a
    // growing list out of and into the item for every track.
    QList<QPair<QStandardItem*, QStringList>> albumKeys;
    // The hash gives the servers in no fixed order; within one server the tracks keep their
    // library order.
    for (auto it = byServer.cbegin(); it != byServer.cend(); ++it) {
        // The label is the configured name, else the host of the configured address, else the host
        // found in the track URLs.
        const SubsonicServer server = SubsonicClient::server(it.key());
        QString label = server.name;
        if (label.isEmpty() && !server.url.isEmpty())
            label = QUrl(server.url, QUrl::TolerantMode).host(QUrl::FullyDecoded);
        if (label.isEmpty())
            label = it.key();
        QStandardItem* serverNode = groupItem(dirIcon, label);
        root->appendRow(serverNode);

        QHash<QString, QStandardItem*> artists;
        QHash<QString, int> albums; // position in albumKeys
        for (const Track* track : it.value()) {
            const QString artist = track->artist.isEmpty() ? tr("Unknown artist") : track->artist;
            const QString album = track->album.isEmpty() ? tr("Unknown album") : track->album;
            QStandardItem*& artistNode = artists[artist];
            if (!artistNode) {
                artistNode = groupItem(dirIcon, artist);
                serverNode->appendRow(artistNode);
            }
            const QString albumKey = artist + unitSeparator + album;
            auto found = albums.constFind(albumKey);
            if (found == albums.cend()) {
                QStandardItem* albumNode = groupItem(dirIcon, album);
                albumNode->setData(false, PopulatedRole);
                addPlaceholder(albumNode);
                artistNode->appendRow(albumNode);
                // The size before the append is the position the new entry will get: the first
                // album is stored as 0, then the list grows to 1. A position stays right when the
                // list reallocates, where a pointer would not.
                found = albums.insert(albumKey, int(albumKeys.size()));
                albumKeys.append(qMakePair(albumNode, QStringList()));
            }
            albumKeys[*found].second.append(indexKey(track->url));
        }
    }
    for (const auto& [node, keys] : std::as_const(albumKeys))
        node->setData(keys, IndexKeysRole);
    treeModel->insertRow(0, root);
}

void MainWindow::onTreeExpanded(const QModelIndex& index)
{
    populateNode(treeModel->itemFromIndex(index));
}

// Fills a node at most once until its PopulatedRole is reset. A key list marks a Subsonic album
// and is filled from memory; a path marks a folder and is read from disk.
void MainWindow::populateNode(QStandardItem* item)
{
    if (!item || item->data(PopulatedRole).toBool())
        return;

    const QStringList keys = item->data(IndexKeysRole).toStringList();
    if (!keys.isEmpty()) {
        item->setData(true, PopulatedRole);
        item->removeRows(0, item->rowCount());
        const QIcon fileIcon = style()->standardIcon(QStyle::SP_FileIcon);
        QList<QStandardItem*> leaves;
        leaves.reserve(keys.size());
        for (const QString& key : keys) {
            // A key no longer in the index gives -1, and the row then shows the key itself in
            // place of a title.
            const int row = trackIndex.value(key, -1);
            const QString text = row >= 0 && row < libraryTracks.size() ? libraryTracks.at(row).title : key;
            auto* leaf = new QStandardItem(fileIcon, shownText(text));
            leaf->setEditable(false);
            leaf->setData(key, IndexKeyRole);
            leaves.append(leaf);
        }
        for (QStandardItem* leaf : std::as_const(leaves))
            item->appendRow(leaf);
        return;
    }

    const QString path = item->data(PathRole).toString();
    if (path.isEmpty())
        return;
    item->setData(true, PopulatedRole);
    item->removeRows(0, item->rowCount());

    // One level only: a huge or deep folder costs one listing per expansion.
    const QDir dir(path);
    const QIcon dirIcon = style()->standardIcon(QStyle::SP_DirIcon);
    const QIcon fileIcon = style()->standardIcon(QStyle::SP_FileIcon);
    const FolderListing listing = FolderListing::read(path, treeFilter, audioGlobs());
    listing.warnSkipped("[tree]");
    // Folders first, each group by name as the locale orders it.
    QList<FolderListing::Entry> entries = listing.entries;
    const QCollator collator;
    // In a mixed pair the folder wins whatever the names, so folder "Zoo" stands before file
    // "abba".
    std::sort(entries.begin(), entries.end(), [&collator](const FolderListing::Entry& a, const FolderListing::Entry& b) {
        if (a.isFolder != b.isFolder)
            return a.isFolder;
        return collator.compare(a.name, b.name) < 0;
    });
    for (const FolderListing::Entry& entry : std::as_const(entries)) {
        const QString full = dir.absoluteFilePath(entry.name);
        auto* child = new QStandardItem(entry.isFolder ? dirIcon : fileIcon, entry.name);
        child->setEditable(false);
        child->setData(full, PathRole);
        child->setData(entry.isFolder, IsDirRole);
        if (entry.isFolder) {
            child->setData(false, PopulatedRole);
            // This looks one level ahead, so a sub-folder with nothing to show gets a row without
            // an arrow.
            if (hasListableContent(full))
                addPlaceholder(child);
        }
        item->appendRow(child);
    }
}

namespace {

// The folder paths of the open folders at or below an item.
void collectOpenFolders(const QTreeView* view, const QStandardItem* item, QSet<QString>* open)
{
    // Closed folders are not entered, so one left open beneath a closed parent is not recorded.
    // Paths are kept rather than items, because refilling deletes the items.
    for (int row = 0; row < item->rowCount(); ++row) {
        const QStandardItem* child = item->child(row);
        if (child && child->data(IsDirRole).toBool() && view->isExpanded(child->index())) {
            open->insert(child->data(PathRole).toString());
            collectOpenFolders(view, child, open);
        }
    }
}

} // namespace

void MainWindow::refreshFolderNodes()
{
    for (int row = 0; row < treeModel->rowCount(); ++row) {
        QStandardItem* item = treeModel->item(row);
        if (item && !item->data(PathRole).toString().isEmpty())
            refreshFolderNode(item);
    }
}

void MainWindow::refreshFolderNode(QStandardItem* item)
{
    const QString path = item->data(PathRole).toString();
    // A library folder gets an arrow when it exists at all, a sub-folder
    // only when it would show something.
    const bool topLevel = item->parent() == nullptr;
    const auto wantsArrow = [&] {
        return topLevel ? QFileInfo(path).isDir() : hasListableContent(path);
    };
    const QModelIndex index = item->index();
    const bool filled = item->data(PopulatedRole).toBool();
    // A closed or unread folder is only set back to its unread state; the disk listing waits for
    // the next expansion.
    if (!filled || !treeView->isExpanded(index)) {
        item->setData(false, PopulatedRole);
        item->removeRows(0, item->rowCount());
        if (wantsArrow())
            addPlaceholder(item);
        return;
    }

    // Must be collected before populateNode removes the child rows. The role is then reset, as
    // populateNode would otherwise return at once.
    QSet<QString> open;
    collectOpenFolders(treeView, item, &open);
    item->setData(false, PopulatedRole);
    populateNode(item);
    if (!treeView->isExpanded(index))
        treeView->expand(index);
    // Open again what was open and is still there; each fills afresh.
    QList<QStandardItem*> pending{item};
    while (!pending.isEmpty()) {
        QStandardItem* parent = pending.takeLast();
        for (int row = 0; row < parent->rowCount(); ++row) {
            QStandardItem* child = parent->child(row);
            if (!child || !child->data(IsDirRole).toBool() || !open.contains(child->data(PathRole).toString()))
                continue;
            treeView->expand(child->index());
            // Called directly so that filling does not depend on the view's signal. If the signal
            // has already filled the child, PopulatedRole makes this call return.
            populateNode(child);
            pending.append(child);
        }
    }
}

// A path that is not an existing folder comes back as it is, without a check that the file exists.
QStringList MainWindow::audioPathsForPath(const QString& path) const
{
    if (path.isEmpty())
        return {};
    if (!QFileInfo(path).isDir())
        return {path};
    // Walked level by level with the tree's own filters: hidden entries
    // are skipped and linked folders never entered, so a link loop ends.
    QStringList out;
    QStringList pending{path};
    while (!pending.isEmpty()) {
        const QString dir = pending.takeLast();
        const FolderListing listing = FolderListing::read(dir, treeFilter, audioGlobs());
        listing.warnSkipped("[tree]");
        // Folders join the list still to be walked and files join the result.
        for (const FolderListing::Entry& entry : listing.entries)
            (entry.isFolder ? pending : out).append(dir + QLatin1Char('/') + entry.name);
    }
    // The walk takes the folder found last first, so the paths need sorting to come out in a
    // steady order.
    std::sort(out.begin(), out.end(), [](const QString& a, const QString& b) {
        return a.compare(b, Qt::CaseInsensitive) < 0;
    });
    return out;
}
