#pragma once

#include <QDialog>
#include <QSet>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

#include "core/track.h"

class PlaylistStore;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QListWidget;
class NameComboBox;
class TrackListModel;

// The two-pane playlist editor: the library on the left, the playlist being
// edited on the right with a chooser above it. Saving keeps the dialog open;
// it closes only through reject(), which first offers to save changes. The
// opener hears of saves through playlistsChanged().
class PlaylistEditorDialog : public QDialog
{
    Q_OBJECT

public:
    using Resolver = std::function<QList<Track>(const QList<QString>&)>;

    PlaylistEditorDialog(const QList<Track>& library, PlaylistStore* store, Resolver resolver,
                         const QString& initialName, QWidget* parent = nullptr);
    ~PlaylistEditorDialog() override;

    void reject() override;

    void onModeChanged(int index);
    void applyLeftFilter();
    void refreshLeftFooter();
    void refreshRightFooter();
    void addSelected();
    void removeSelected();
    void appendTrack(const Track& track);
    QList<Track> rightTracks() const;
    void deduplicate();
    void rebuildPlaylistCombo(const QString& select);
    void onPlaylistSelected(int index);
    void onPlaylistActivated(int index);
    void startNewPlaylist();
    void loadPlaylistIntoRight(const QString& name);
    bool save();
    bool confirmDiscardIfDirty();
    void markDirty(bool on);

    QString editedName() const { return currentName; }
    bool isDirty() const { return dirty; }

    // What to tell the user when a typed playlist name is not stored as
    // typed: the rule of the store changed it, or the file is hidden (a
    // leading dot). Empty when the name is stored as typed.
    static QString storedNameNotice(const QString& typed);

signals:
    void playlistsChanged();

private:
    void onRowsChanged();
    void restoreChooser();
    // The chooser's entries show names cut to a length; the whole name is
    // kept with each.
    void addChooserEntry(const QString& name);
    QString entryName(int index) const;
    // Runs a change of many playlist rows with one refresh of the footer
    // and the changed mark at its end: each refresh reads every row.
    void changeRows(const std::function<void()>& change);
    // Deletes the rows (ascending, no repeats) in contiguous runs from the
    // bottom up, one model removal per run.
    void deleteRows(const QList<int>& rows);

    PlaylistStore* store = nullptr;
    Resolver resolveTracks;
    TrackListModel* model = nullptr;
    QComboBox* modeCombo = nullptr;
    QLineEdit* searchEdit = nullptr;
    QCheckBox* includeRemoteCheck = nullptr;
    QListView* libraryView = nullptr;
    QLabel* leftFooter = nullptr;
    NameComboBox* playlistCombo = nullptr;
    QListWidget* playlistList = nullptr;
    QLabel* rightFooter = nullptr;
    QString currentName;
    bool dirty = false;
    bool loading = false;
    // Index keys of the playlist rows while tracks are added, so that each
    // added track is looked up, not compared with every row.
    QSet<QString> rowKeys;
    bool batching = false;
    bool batchChanged = false;
};
