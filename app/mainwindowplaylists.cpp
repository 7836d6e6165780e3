/*
 * Lists the stored playlists and carries out what the user does with them. The store keeps each
 * playlist as a list of keys; tracksForKeys turns these into tracks, which reach the player as a
 * new queue. List rows hold copies of what was read from the store, so the handlers that write to
 * it call refreshPlaylists afterwards. The name and modified mark of the queue are set together by
 * setCurrentPlaylist, which has to run after the player has taken the new queue, because the title
 * it redraws counts that queue.
 */
#include "app/mainwindowparts.h"

#include <QApplication>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QRandomGenerator>
#include <QSettings>
#include <QStyledItemDelegate>

#include "core/format.h"
#include "dialogs/modalseam.h"
#include "dialogs/playlisteditordialog.h"

namespace {

// Qt::UserRole itself holds the playlist's full name, so the caption takes the next role.
constexpr int captionRole = Qt::UserRole + 1;

// Name on the left, "(entries - length)" on the right, the name elided
// first when the row is narrow.
class PlaylistItemDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    ~PlaylistItemDelegate() override = default;

    // The name is elided into the row, so it asks for no more than a short
    // name's width: a row as wide as a long name would push the list into
    // scrolling sideways, its caption out of view.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        const QFontMetrics metrics(option.font);
        const int caption = metrics.horizontalAdvance(index.data(captionRole).toString());
        // The 20 pixels are the two margins of 6 and the gap of 8 that paint() leaves. With
        // characters 7 pixels wide and a caption of 70, the cap is 112 + 70 + 20 = 202.
        size.setWidth(qMin(size.width(), metrics.averageCharWidth() * 16 + caption + 20));
        return size;
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const QString name = index.data(Qt::DisplayRole).toString();
        const QString caption = index.data(captionRole).toString();
        // With the text emptied the style draws only the row's background and state; name and
        // caption, read from the index above, are painted over it.
        opt.text.clear();
        QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);

        const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, opt.widget);
        painter->save();
        painter->setFont(opt.font);
        painter->setPen(opt.palette.color((opt.state & QStyle::State_Selected) ? QPalette::HighlightedText
                                                                              : QPalette::Text));
        const QFontMetrics metrics(opt.font);
        const int captionWidth = metrics.horizontalAdvance(caption);
        const int captionRight = textRect.right() - 6;
        // QRect's right edge is the last pixel inside, hence the + 1. For a text area from 0 to
        // 199 and a caption 70 wide, the caption covers 124 to 193 and the name gets 124 - 8 - 6 =
        // 110 pixels, from 6 to 115.
        const QRect captionRect(captionRight - captionWidth + 1, textRect.top(), captionWidth, textRect.height());
        painter->drawText(captionRect, Qt::AlignRight | Qt::AlignVCenter, caption);

        const int nameLeft = textRect.left() + 6;
        // A caption wider than the row would make this negative; it is held at 0 and the name
        // gives way first.
        const int nameWidth = qMax(0, captionRect.left() - 8 - nameLeft);
        const QRect nameRect(nameLeft, textRect.top(), nameWidth, textRect.height());
        painter->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                          metrics.elidedText(name, Qt::ElideRight, nameWidth));
        painter->restore();
    }
};

// Whether two playlist names name one file.
bool sameStoredName(const QString& a, const QString& b)
{
    // Compares the names in their stored form, so two spellings that end up as one file count as
    // equal. An empty name matches nothing: an empty currentPlaylist means that the queue belongs
    // to no playlist.
    return !a.isEmpty() && !b.isEmpty() && PlaylistStore::sanitize(a) == PlaylistStore::sanitize(b);
}

} // namespace

void MainWindow::installPlaylistDelegate()
{
    // The view does not take ownership of a delegate; the list as parent deletes it.
    playlistList->setItemDelegate(new PlaylistItemDelegate(playlistList));
}

void MainWindow::refreshPlaylists()
{
    if (!playlistList)
        return;
    playlistList->clear();
    const QStringList names = store.names();
    for (const QString& name : names) {
        const QStringList keys = store.readPaths(name);
        qint64 totalMs = 0;
        for (const QString& key : keys) {
            // A key the library doesn't know gives -1 and adds no time, yet still counts as an
            // entry. Three keys, two of them known with 180000 and 240000 ms, show 3 entries and
            // the length of 420000 ms.
            const int row = trackIndex.value(indexKey(urlFromStoredKey(key)), -1);
            if (row >= 0 && row < libraryTracks.size())
                totalMs += libraryTracks.at(row).durationMs;
        }
        auto* item = new QListWidgetItem(name);
        item->setData(Qt::UserRole, name);
        item->setData(captionRole,
                      QStringLiteral("(%1 - %2)").arg(QString::number(keys.size()), formatDurationLong(totalMs)));
        playlistList->addItem(item);
    }
}

// A failure is always told. After a success there is a message only when storedNameNotice has
// something to say about the typed name, so callers that append to a listed playlist report
// failures alone.
void MainWindow::reportPlaylistWrite(bool ok, const QString& name, const QString& typed)
{
    if (!ok) {
        ToastArea::post(
            tr("Could not save playlist “%1” — is the disk full or the folder read-only?").arg(shortName(name)));
        return;
    }
    const QString notice = PlaylistEditorDialog::storedNameNotice(typed);
    if (!notice.isEmpty())
        ToastArea::post(notice);
}

void MainWindow::loadPlaylist(const QString& name)
{
    const QList<Track> tracks = tracksForKeys(store.readPaths(name));
    if (tracks.isEmpty())
        return;
    // Replacing the queue is not an edit by the user: while this flag is set, onQueueChanged
    // leaves the modified mark alone. It must be lowered again right after the call, or later
    // edits would go unmarked.
    suppressDirty = true;
    player->playQueue(tracks, 0);
    suppressDirty = false;
    setCurrentPlaylist(name, false);
}

void MainWindow::playNow(const QList<Track>& tracks)
{
    if (tracks.isEmpty())
        return;
    // bounded(n) gives 0 to n - 1 and needs n above 0, which the check for an empty list ensures.
    // Without shuffle, play starts at the first track.
    const int start = player->shuffle() ? int(QRandomGenerator::global()->bounded(qsizetype(tracks.size()))) : 0;
    suppressDirty = true;
    player->playQueue(tracks, start);
    suppressDirty = false;
    setCurrentPlaylist(QString(), false);
}

// Name and mark are also written to the settings, so both stay in step with the members. The title
// comes last because it reads them.
void MainWindow::setCurrentPlaylist(const QString& name, bool dirty)
{
    currentPlaylist = name;
    queueDirty = dirty;
    QSettings file;
    file.setValue(QStringLiteral("ui/currentPlaylist"), name);
    file.setValue(QStringLiteral("ui/queueDirty"), dirty);
    updateQueueTitle();
}

// The keys are asked for when an entry is chosen, not when the menu is built, and an empty answer
// ends the action before any dialog or write. The handlers copy the callback, since they run after
// this method has returned.
void MainWindow::addToPlaylistMenu(QMenu* menu, std::function<QStringList()> keys)
{
    QMenu* sub = menu->addMenu(tr("Add to playlist"));
    sub->setObjectName(QStringLiteral("addToPlaylistMenu"));
    connect(sub->addAction(tr("New playlist…")), &QAction::triggered, this, [this, keys] {
        const QStringList chosen = keys();
        if (chosen.isEmpty())
            return;
        const QString name = ModalSeam::askLine(this, tr("New playlist"), tr("Playlist name:"));
        if (name.isEmpty())
            return;
        // An existing playlist of that name grows; nothing is replaced.
        const bool ok = store.exists(name) ? store.append(name, chosen) : store.write(name, chosen);
        reportPlaylistWrite(ok, name, name);
        refreshPlaylists();
    });
    const QStringList names = store.names();
    if (names.isEmpty())
        return;
    sub->addSeparator();
    for (const QString& name : names) {
        connect(addPlaylistEntry(sub, name), &QAction::triggered, this, [this, keys, name] {
            const QStringList chosen = keys();
            if (chosen.isEmpty())
                return;
            if (!store.append(name, chosen))
                reportPlaylistWrite(false, name, name);
            // Its row counts what the file holds now.
            refreshPlaylists();
        });
    }
}

void MainWindow::createPlaylist()
{
    const QString name = ModalSeam::askLine(this, tr("New playlist"), tr("Playlist name:"));
    if (name.isEmpty())
        return;
    // Unlike the "New playlist…" entry of addToPlaylistMenu, which appends to an existing
    // playlist, this stops here: there are no tracks to add, and the write below would store an
    // empty list under that name.
    if (store.exists(name)) {
        ModalSeam::tell(this, QMessageBox::Information, tr("Playlist exists"),
                        tr("A playlist named \"%1\" already exists.").arg(shortName(name)));
        return;
    }
    reportPlaylistWrite(store.write(name, {}), name, name);
    refreshPlaylists();
}

void MainWindow::fillPlaylistMenu(QMenu* menu, const QString& name)
{
    connect(menu->addAction(tr("Play")), &QAction::triggered, this, [this, name] { loadPlaylist(name); });
    connect(menu->addAction(tr("Edit…")), &QAction::triggered, this, [this, name] { openPlaylistEditor(name); });
    connect(menu->addAction(tr("Rename…")), &QAction::triggered, this, [this, name] {
        const QString newName = ModalSeam::askLine(this, tr("Rename playlist"), tr("New name:"), name);
        if (newName.isEmpty() || newName == name)
            return;
        // A name that is stored as this playlist's own file name (a longer one
        // cut back to it) renames nothing; the notice says what it is stored as.
        if (sameStoredName(name, newName) || store.rename(name, newName)) {
            // A name too long for a file name is known by what was stored of it.
            if (sameStoredName(currentPlaylist, name))
                setCurrentPlaylist(PlaylistStore::fittedName(newName), queueDirty);
            // Passes true just to get the notice about the stored name; the rename has already
            // succeeded.
            reportPlaylistWrite(true, newName, newName);
        } else {
            ToastArea::post(store.exists(newName)
                                ? tr("Could not rename “%1”: a playlist named “%2” already exists.")
                                      .arg(shortName(name), shortName(newName))
                                : tr("Could not rename “%1” to “%2”.").arg(shortName(name), shortName(newName)));
        }
        refreshPlaylists();
    });
    connect(menu->addAction(tr("Delete")), &QAction::triggered, this, [this, name] {
        if (!ModalSeam::confirm(this, tr("Delete playlist"), tr("Delete playlist \"%1\"?").arg(shortName(name))))
            return;
        if (store.remove(name)) {
            // The queue itself stays and keeps its modified mark; it only loses its name, so the
            // title falls back to "Queue". After a failed delete the name stays too.
            if (sameStoredName(currentPlaylist, name))
                setCurrentPlaylist(QString(), queueDirty);
        } else {
            ToastArea::post(tr("Could not delete playlist “%1”.").arg(shortName(name)));
        }
        refreshPlaylists();
    });
}

void MainWindow::onPlaylistContextMenu(const QPoint& pos)
{
    QListWidgetItem* item = playlistList->itemAt(pos);
    if (!item)
        return;
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("playlistMenu"));
    // The entries get the name by value: their handlers call refreshPlaylists, which clears the
    // list and deletes this item.
    fillPlaylistMenu(&menu, item->data(Qt::UserRole).toString());
    menu.exec(playlistList->viewport()->mapToGlobal(pos));
}

void MainWindow::openPlaylistEditor(const QString& preselect)
{
    PlaylistEditorDialog dialog(
        libraryTracks, &store, [this](const QList<QString>& keys) { return tracksForKeys(keys); }, preselect, this);
    // The list follows changes while the dialog is still open; the connection ends with the dialog
    // at the end of this method.
    connect(&dialog, &PlaylistEditorDialog::playlistsChanged, this, &MainWindow::refreshPlaylists);
    dialog.exec();
}
