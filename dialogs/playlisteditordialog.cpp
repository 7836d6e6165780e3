/*
 * Edits playlists by moving tracks from a searchable library list on the left into the rows of the
 * playlist on the right. A right-hand row carries its whole Track as item data, and saving,
 * counting and deduplicating read the rows back, so there is no second copy to keep in step. Row
 * changes reach onRowsChanged, where the loading flag mutes the dialog's own refilling and the
 * batching flag folds many changes into one. The dirty flag that results is settled by
 * confirmDiscardIfDirty before another playlist is shown or the dialog closes. An empty
 * currentName stands for a new playlist that has not been saved.
 */
#include "dialogs/playlisteditordialog.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QPushButton>
#include <QSet>
#include <QToolButton>

#include "core/format.h"
#include "core/playliststore.h"
#include "dialogs/modalseam.h"
#include "dialogs/namecombobox.h"
#include "dialogs/tracklistmodel.h"

#include <algorithm>

namespace {

// Return in the search field only filters (which typing has done already):
// the field keeps the key, which it would otherwise hand on to the dialog,
// whose default button saves.
class KeepReturn final : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            // Returning true consumes the key, from the main block or the keypad, before the line
            // edit can pass it on.
            if (key == Qt::Key_Return || key == Qt::Key_Enter)
                return true;
        }
        return QObject::eventFilter(watched, event);
    }
};

// Each tag is cut before the two are joined, so that a huge one costs no
// more than a short one.
QString rowText(const Track& track)
{
    // Without an artist the title stands alone, with no dash in front.
    if (track.artist.isEmpty())
        return shownText(track.title);
    return shownText(shownText(track.artist) + QStringLiteral(" — ") + shownText(track.title));
}

// An item that holds no Track yet gives a default one, with an empty url and a duration of 0.
Track rowTrack(const QListWidgetItem* item)
{
    return item->data(Qt::UserRole).value<Track>();
}

} // namespace

// The store is used by later loads and saves and is not deleted here, so it must live as long as
// the dialog. The resolver turns the keys read from the store into tracks.
PlaylistEditorDialog::PlaylistEditorDialog(const QList<Track>& library, PlaylistStore* store, Resolver resolver,
                                           const QString& initialName, QWidget* parent)
    : QDialog(parent)
    , store(store)
    , resolveTracks(std::move(resolver))
{
    setObjectName(QStringLiteral("playlistEditor"));
    setWindowTitle(tr("Playlist Editor"));
    resize(820, 560);
    model = new TrackListModel(this);
    model->setSource(library);

    modeCombo = new QComboBox;
    modeCombo->setObjectName(QStringLiteral("modeCombo"));
    // The mode travels as item data, so onModeChanged does not depend on the order of these
    // entries.
    modeCombo->addItem(tr("Tracks"), int(TrackListModel::Tracks));
    modeCombo->addItem(tr("Albums"), int(TrackListModel::Albums));
    modeCombo->addItem(tr("Artists"), int(TrackListModel::Artists));

    searchEdit = new QLineEdit;
    searchEdit->setObjectName(QStringLiteral("searchEdit"));
    searchEdit->setPlaceholderText(tr("Search library…"));
    searchEdit->setClearButtonEnabled(true);
    searchEdit->installEventFilter(new KeepReturn(searchEdit));

    includeRemoteCheck = new QCheckBox(tr("Include remote"));
    includeRemoteCheck->setObjectName(QStringLiteral("includeRemoteCheck"));

    libraryView = new QListView;
    libraryView->setObjectName(QStringLiteral("libraryView"));
    libraryView->setModel(model);
    libraryView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // One size for all rows spares the view from measuring each one, which matters for a large
    // library.
    libraryView->setUniformItemSizes(true);
    libraryView->setEditTriggers(QAbstractItemView::NoEditTriggers);

    leftFooter = new QLabel;
    leftFooter->setObjectName(QStringLiteral("leftFooter"));
    leftFooter->setTextFormat(Qt::PlainText);

    playlistCombo = new NameComboBox;
    playlistCombo->setObjectName(QStringLiteral("playlistCombo"));

    playlistList = new QListWidget;
    playlistList->setObjectName(QStringLiteral("playlistList"));
    playlistList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Dragging reorders the rows in place. The list's model reports this like other row changes,
    // so a reorder also makes the playlist dirty.
    playlistList->setDragDropMode(QAbstractItemView::InternalMove);
    playlistList->setDefaultDropAction(Qt::MoveAction);

    rightFooter = new QLabel;
    rightFooter->setObjectName(QStringLiteral("rightFooter"));
    rightFooter->setTextFormat(Qt::PlainText);

    auto* addButton = new QToolButton;
    addButton->setObjectName(QStringLiteral("addButton"));
    addButton->setText(QStringLiteral("▶"));
    addButton->setToolTip(tr("Add selected to playlist"));
    auto* removeButton = new QToolButton;
    removeButton->setObjectName(QStringLiteral("removeButton"));
    removeButton->setText(QStringLiteral("◀"));
    removeButton->setToolTip(tr("Remove selected from playlist"));

    auto* dedupeButton = new QPushButton(tr("Deduplicate"));
    dedupeButton->setObjectName(QStringLiteral("dedupeButton"));
    dedupeButton->setToolTip(tr("Remove repeated tracks (same artist and title)."));
    dedupeButton->setAutoDefault(false);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Close);
    buttons->setObjectName(QStringLiteral("buttonBox"));
    // Enter in the search field must not start a save.
    for (QAbstractButton* b : buttons->buttons()) {
        if (auto* push = qobject_cast<QPushButton*>(b))
            push->setAutoDefault(false);
    }

    auto* leftTop = new QHBoxLayout;
    leftTop->addWidget(modeCombo, 0);
    leftTop->addWidget(searchEdit, 1);
    auto* left = new QVBoxLayout;
    left->addLayout(leftTop);
    left->addWidget(includeRemoteCheck);
    left->addWidget(libraryView, 1);
    left->addWidget(leftFooter);

    auto* middle = new QVBoxLayout;
    middle->addStretch();
    middle->addWidget(addButton);
    middle->addWidget(removeButton);
    middle->addStretch();

    auto* rightBottom = new QHBoxLayout;
    rightBottom->addWidget(rightFooter, 1);
    rightBottom->addWidget(dedupeButton, 0);
    auto* right = new QVBoxLayout;
    right->addWidget(playlistCombo);
    right->addWidget(playlistList, 1);
    right->addLayout(rightBottom);

    auto* row = new QHBoxLayout;
    row->addLayout(left, 1);
    row->addLayout(middle, 0);
    row->addLayout(right, 1);

    auto* outer = new QVBoxLayout(this);
    outer->addLayout(row, 1);
    outer->addWidget(buttons);

    // Connected after the mode entries were added, since filling an empty combo box already
    // changes its current index.
    connect(modeCombo, &QComboBox::currentIndexChanged, this, &PlaylistEditorDialog::onModeChanged);
    connect(searchEdit, &QLineEdit::textChanged, this, &PlaylistEditorDialog::applyLeftFilter);
    connect(includeRemoteCheck, &QCheckBox::toggled, this, &PlaylistEditorDialog::applyLeftFilter);
    connect(libraryView, &QListView::doubleClicked, this, &PlaylistEditorDialog::addSelected);
    connect(addButton, &QToolButton::clicked, this, &PlaylistEditorDialog::addSelected);
    connect(removeButton, &QToolButton::clicked, this, &PlaylistEditorDialog::removeSelected);
    connect(playlistCombo, &QComboBox::currentIndexChanged, this, &PlaylistEditorDialog::onPlaylistSelected);
    // Stored playlists are handled by currentIndexChanged and "New playlist…" by activated, which
    // also fires when the entry picked is already the current one. Each handler ignores the
    // other's entries.
    connect(playlistCombo, &QComboBox::activated, this, &PlaylistEditorDialog::onPlaylistActivated);
    connect(dedupeButton, &QPushButton::clicked, this, &PlaylistEditorDialog::deduplicate);
    QAbstractItemModel* rows = playlistList->model();
    connect(rows, &QAbstractItemModel::rowsInserted, this, &PlaylistEditorDialog::onRowsChanged);
    connect(rows, &QAbstractItemModel::rowsRemoved, this, &PlaylistEditorDialog::onRowsChanged);
    connect(rows, &QAbstractItemModel::rowsMoved, this, &PlaylistEditorDialog::onRowsChanged);
    // Saving leaves the dialog open; the result matters to confirmDiscardIfDirty, not here.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { save(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &PlaylistEditorDialog::reject);

    applyLeftFilter();
    rebuildPlaylistCombo(initialName);
    // The rebuild ran with loading set, so onPlaylistSelected did not react and the first playlist
    // has to be loaded here. An initialName not found in the store leaves the first entry current;
    // in an empty store that is "New playlist…".
    const int index = playlistCombo->currentIndex();
    if (index >= 0 && playlistCombo->itemData(index).toInt() != -1)
        loadPlaylistIntoRight(entryName(index));
    else
        refreshRightFooter();
}

PlaylistEditorDialog::~PlaylistEditorDialog()
{
    // The rows are deleted with the list widget, after the members that
    // their change handler reads are gone.
    playlistList->model()->disconnect(this);
}

// The Close button, Escape and closing the window all come through here. Cancel in the question,
// or a save that did not succeed, keeps the dialog open.
void PlaylistEditorDialog::reject()
{
    if (confirmDiscardIfDirty())
        QDialog::reject();
}

void PlaylistEditorDialog::onRowsChanged()
{
    // Loading is tested first: rows filled in from the store are not the user's edits and must not
    // set the dirty flag.
    if (loading)
        return;
    if (batching) {
        batchChanged = true;
        return;
    }
    markDirty(true);
    refreshRightFooter();
}

// Runs a change that touches many rows and reacts to it once. The footer sums up the whole list,
// so adding 500 tracks costs one pass, not 500. If no row changed, the dirty flag is left alone.
// Calls must not be nested, as the inner one would end the batch of the outer.
void PlaylistEditorDialog::changeRows(const std::function<void()>& change)
{
    batching = true;
    batchChanged = false;
    change();
    batching = false;
    if (batchChanged && !loading) {
        markDirty(true);
        refreshRightFooter();
    }
}

// Needs the row numbers ascending and without repeats. Neighbouring rows are removed in one call:
// for 1, 2, 5 the first call removes one row at 5, the second two rows at 1.
void PlaylistEditorDialog::deleteRows(const QList<int>& rows)
{
    QAbstractItemModel* model = playlistList->model();
    qsizetype end = rows.size();
    // Working from the end keeps the smaller row numbers valid after each removal.
    while (end > 0) {
        qsizetype start = end - 1;
        while (start > 0 && rows.at(start - 1) == rows.at(start) - 1)
            --start;
        model->removeRows(rows.at(start), int(end - start));
        end = start;
    }
}

void PlaylistEditorDialog::onModeChanged(int)
{
    model->setMode(TrackListModel::Mode(modeCombo->currentData().toInt()));
    refreshLeftFooter();
}

// Serves both the search field and the check box, so it ignores what the signals carry and reads
// both controls afresh.
void PlaylistEditorDialog::applyLeftFilter()
{
    model->setFilter(searchEdit->text(), includeRemoteCheck->isChecked());
    refreshLeftFooter();
}

void PlaylistEditorDialog::refreshLeftFooter()
{
    QString unit;
    switch (model->mode) {
    case TrackListModel::Albums:
        unit = tr("albums");
        break;
    case TrackListModel::Artists:
        unit = tr("artists");
        break;
    default:
        unit = tr("tracks");
        break;
    }
    // Passing the three texts to one arg call fills the places in a single pass, so a percent sign
    // in an inserted text is not taken for a place.
    leftFooter->setText(tr("%1 %2 · %3").arg(QString::number(model->rowCount()), unit,
                                            formatDurationLong(model->totalMs)));
}

void PlaylistEditorDialog::refreshRightFooter()
{
    // Summed from the rows as they stand, so it must run after a change is complete; changeRows
    // and the loading code see to that.
    rightFooter->setText(tr("%1 tracks · %2")
                             .arg(QString::number(playlistList->count()),
                                  formatDurationLong(totalDurationMs(rightTracks()))));
}

// Adds the tracks behind the selected library rows, for the button and for a double click. Tracks
// whose index key is already in the playlist are skipped; if that holds for the whole selection,
// the playlist stays unmodified.
void PlaylistEditorDialog::addSelected()
{
    const QModelIndexList selected = libraryView->selectionModel()->selectedIndexes();
    // Taken from the rows as they are now, whatever changed them since (a
    // drop fills its rows only after inserting them).
    rowKeys.clear();
    rowKeys.reserve(playlistList->count());
    for (int row = 0; row < playlistList->count(); ++row)
        rowKeys.insert(indexKey(rowTrack(playlistList->item(row))));
    changeRows([&] {
        for (const QModelIndex& index : selected) {
            // In the album and artist modes one row can stand for several tracks, hence a list.
            const QList<Track> tracks = model->tracksForRow(index.row());
            for (const Track& track : tracks)
                appendTrack(track);
        }
    });
}

void PlaylistEditorDialog::removeSelected()
{
    const QModelIndexList selected = playlistList->selectionModel()->selectedIndexes();
    QList<int> rows;
    rows.reserve(selected.size());
    for (const QModelIndex& index : selected)
        rows.append(index.row());
    // The selection comes in no promised order, while deleteRows needs ascending, distinct
    // numbers.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    changeRows([&] { deleteRows(rows); });
}

// Skips a track whose index key is in rowKeys. The caller has to make that set match the rows
// first: addSelected refills it and loadPlaylistIntoRight empties it with the list.
void PlaylistEditorDialog::appendTrack(const Track& track)
{
    const QString key = indexKey(track);
    if (rowKeys.contains(key))
        return;
    rowKeys.insert(key);
    auto* item = new QListWidgetItem(rowText(track));
    // The track is attached before the item joins the list, so that a handler reading the rows on
    // insertion finds it. The list then owns the item.
    item->setData(Qt::UserRole, QVariant::fromValue(track));
    playlistList->addItem(item);
}

QList<Track> PlaylistEditorDialog::rightTracks() const
{
    QList<Track> tracks;
    tracks.reserve(playlistList->count());
    for (int i = 0; i < playlistList->count(); ++i)
        tracks.append(rowTrack(playlistList->item(i)));
    return tracks;
}

void PlaylistEditorDialog::deduplicate()
{
    // The first row of each artist and title pair stays.
    QSet<QString> seen;
    QList<int> repeats;
    for (int row = 0; row < playlistList->count(); ++row) {
        const Track track = rowTrack(playlistList->item(row));
        // Case and outer blanks do not count: " Foo " with "Bar" equals "foo" with "bar". The
        // separator keeps the pairs apart; without it "ab" with "c" and "a" with "bc" would give
        // the same key. The URL plays no part, so copies of a song from different places are
        // repeats too.
        const QString key = (track.artist.trimmed() + QChar(0x1f) + track.title.trimmed()).toLower();
        if (seen.contains(key))
            repeats.append(row);
        else
            seen.insert(key);
    }
    // The rows were gathered from top to bottom, so they are already in the order deleteRows
    // needs.
    changeRows([&] { deleteRows(repeats); });
}

void PlaylistEditorDialog::rebuildPlaylistCombo(const QString& select)
{
    // Clearing and refilling change the current index. Without the flag onPlaylistSelected would
    // take that for the user's choice and load a playlist over the rows being edited.
    loading = true;
    playlistCombo->clear();
    const QStringList names = store->names();
    for (const QString& name : names)
        addChooserEntry(name);
    // The playlist being edited keeps an entry even when the store no longer lists it, so the
    // chooser can still show it.
    if (!currentName.isEmpty() && !names.contains(currentName, Qt::CaseSensitive))
        addChooserEntry(currentName);
    // The -1 marks this entry. Playlist entries keep their name under another role and have
    // nothing under this one, which reads as 0.
    playlistCombo->addItem(tr("New playlist…"), -1);
    int index = 0;
    for (int i = 0; i < playlistCombo->count(); ++i) {
        // The test for -1 matters when select is empty: the name of "New playlist…" also reads as
        // empty and would match. Without a match the first entry becomes current.
        if (playlistCombo->itemData(i).toInt() != -1 && entryName(i) == select) {
            index = i;
            break;
        }
    }
    playlistCombo->setCurrentIndex(index);
    // The flag is cleared, not put back to its former value, so a caller that needs it afterwards
    // has to set it again.
    loading = false;
}

void PlaylistEditorDialog::addChooserEntry(const QString& name)
{
    playlistCombo->addName(name);
}

QString PlaylistEditorDialog::entryName(int index) const
{
    return playlistCombo->nameAt(index);
}

void PlaylistEditorDialog::onPlaylistSelected(int index)
{
    if (loading || index < 0 || playlistCombo->itemData(index).toInt() == -1)
        return;
    // The entry is remembered by its text: a save in the question below
    // refills the chooser and may shift the positions.
    const QString chosen = entryName(index);
    // False means the user cancelled or the save did not succeed. The chooser has already moved by
    // then and is set back to the playlist still shown on the right.
    if (!confirmDiscardIfDirty()) {
        restoreChooser();
        return;
    }
    loadPlaylistIntoRight(chosen);
    // Saving in the question rebuilds the chooser and selects the playlist just saved. The rows
    // now belong to the chosen one, so the chooser is brought back in line with them.
    if (entryName(playlistCombo->currentIndex()) != chosen || playlistCombo->currentData().toInt() == -1)
        rebuildPlaylistCombo(currentName);
}

void PlaylistEditorDialog::restoreChooser()
{
    rebuildPlaylistCombo(currentName);
    // A new playlist has no entry of its own: it is the one behind
    // "New playlist…", not the first stored one.
    if (currentName.isEmpty()) {
        // Set again because the rebuild above has cleared it.
        loading = true;
        playlistCombo->setCurrentIndex(playlistCombo->count() - 1);
        loading = false;
    }
}

void PlaylistEditorDialog::onPlaylistActivated(int index)
{
    // Stored playlists are left to onPlaylistSelected; only the entry marked -1 goes on.
    if (loading || index < 0 || playlistCombo->itemData(index).toInt() != -1)
        return;
    if (confirmDiscardIfDirty())
        startNewPlaylist();
    else
        restoreChooser();
}

void PlaylistEditorDialog::startNewPlaylist()
{
    // The empty name makes save ask for one and check whether it is taken.
    currentName.clear();
    loading = true;
    playlistList->clear();
    // If the question before this ended in a save, the chooser stands on the saved playlist and
    // must return to its last entry.
    playlistCombo->setCurrentIndex(playlistCombo->count() - 1);
    loading = false;
    refreshRightFooter();
    markDirty(false);
}

void PlaylistEditorDialog::loadPlaylistIntoRight(const QString& name)
{
    currentName = name;
    const QList<Track> tracks = resolveTracks(store->readPaths(name));
    // Without the flag each appended row would mark the playlist as modified and sum up the footer
    // anew.
    loading = true;
    playlistList->clear();
    // Keys left from the previous playlist would make appendTrack skip tracks that both contain.
    rowKeys.clear();
    for (const Track& track : tracks)
        appendTrack(track);
    loading = false;
    refreshRightFooter();
    markDirty(false);
}

// Writes the rows under the current name, asking for a name first if the playlist is new. It
// returns true only after the store has written the list; confirmDiscardIfDirty passes this on, so
// a cancelled name or a failed write also stops the step that was waiting for it.
bool PlaylistEditorDialog::save()
{
    QString name = currentName;
    const bool isNew = name.isEmpty();
    if (isNew) {
        ModalSeam::TextRequest request;
        request.parent = this;
        request.title = tr("Save Playlist");
        request.label = tr("Playlist name:");
        // Cancelling and entering nothing but blanks both end as an empty name, and nothing is
        // saved.
        name = ModalSeam::getText(request).value_or(QString()).trimmed();
        if (name.isEmpty())
            return false;
        // Asked for a new playlist alone: one that was loaded is meant to replace its own stored
        // list.
        if (store->exists(name)) {
            if (!ModalSeam::confirm(this, tr("Playlist Editor"),
                                    tr("A playlist named “%1” already exists. Overwrite it?").arg(shortName(name))))
                return false;
        }
    }

    QStringList keys;
    const QList<Track> tracks = rightTracks();
    keys.reserve(tracks.size());
    // Local files are written as plain paths and other tracks as URLs, in row order;
    // urlFromStoredKey reads both forms.
    for (const Track& track : tracks)
        keys.append(storedKey(track));

    // On failure the name and the dirty flag stay as they were, so the rows are still guarded and
    // the save can be repeated.
    if (!store->write(name, keys)) {
        ModalSeam::tell(this, QMessageBox::Warning, tr("Playlist Editor"), tr("Could not save “%1”.").arg(shortName(name)));
        return false;
    }

    // A name too long for a file name is known by what was stored of it.
    currentName = PlaylistStore::fittedName(name);
    markDirty(false);
    // Needs the new currentName, which it selects. The signal follows when the store, the name and
    // the chooser agree, so a receiver finds the finished state.
    rebuildPlaylistCombo(currentName);
    emit playlistsChanged();
    if (isNew) {
        const QString notice = storedNameNotice(name);
        if (!notice.isEmpty()) {
            ModalSeam::tell(this, QMessageBox::Information, tr("Playlist Editor"), notice);
        }
    }
    return true;
}

// Tells the caller whether it may replace or close what is being edited. True means there was
// nothing to lose, the changes were saved, or the user gave them up.
bool PlaylistEditorDialog::confirmDiscardIfDirty()
{
    if (!dirty)
        return true;
    ModalSeam::Question question;
    question.parent = this;
    question.title = tr("Unsaved Changes");
    question.text = currentName.isEmpty() ? tr("Save changes to the new playlist?")
                                          : tr("Save changes to “%1”?").arg(shortName(currentName));
    question.buttons = QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel;
    switch (ModalSeam::ask(question).standard) {
    case QMessageBox::Save:
        return save();
    case QMessageBox::Discard:
        return true;
    // Covers Cancel and also a box closed without a button, which answers NoButton.
    default:
        return false;
    }
}

void PlaylistEditorDialog::markDirty(bool on)
{
    dirty = on;
}

// Explains how the stored name differs from the one typed, or returns an empty text when there is
// nothing to tell. The dot notice comes last, so it appears just for names that were stored
// unchanged.
QString PlaylistEditorDialog::storedNameNotice(const QString& typed)
{
    const QString trimmed = typed.trimmed();
    const QString stored = PlaylistStore::sanitize(typed);
    const bool shortened = !trimmed.isEmpty() && stored.size() < trimmed.size();
    // Compared with the start of the typed name at the stored length, so cutting alone does not
    // count as replacing. "abcdef" stored as "abcd" is shortened only; "a/b" stored as "a_b" has
    // the same length and is replaced only.
    const bool replaced = stored != trimmed.left(stored.size());
    if (shortened && replaced)
        return tr("The playlist is stored as “%1”: its name was too long for a file name and was shortened, and "
                  "file names cannot hold some of the characters typed.")
            .arg(shortName(stored));
    if (shortened)
        return tr("The playlist is stored as “%1”: its name was too long for a file name and was shortened.")
            .arg(shortName(stored));
    if (replaced)
        return tr("The playlist is stored as “%1”: file names cannot hold some of the characters typed.")
            .arg(shortName(stored));
    if (stored.startsWith(QLatin1Char('.')))
        return tr("The playlist “%1” is stored as a hidden file, since its name begins with a dot.")
            .arg(shortName(stored));
    return {};
}
