#pragma once

#include <QHash>
#include <QIcon>
#include <QList>
#include <QModelIndex>
#include <QPoint>
#include <QString>
#include <QStyle>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <functional>

#include "core/libraryfolder.h"
#include "core/playliststore.h"
#include "core/track.h"

class QComboBox;
class QEvent;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QResizeEvent;
class QSlider;
class QSortFilterProxyModel;
class QSplitter;
class QStackedWidget;
class QStandardItem;
class QStandardItemModel;
class QTabWidget;
class QTableView;
class QThread;
class QTimer;
class QToolButton;
class QTreeView;

class CoverLabel;
class DiscordPresence;
class Importer;
class MediaSession;
class MediaSources;
class MetadataProbe;
class MusicLibrary;
class PlayerController;
class PlaylistModel;
class ShaderArt;
class StatusStack;
class SubsonicClient;
class VisualizerWindow;
class YtDlpManager;

// The program's one window and the owner of its object graph: the player,
// the media sources, the desktop presence, the library and probe threads and
// the importer. Its regions live in files of their own (mainwindow*.cpp);
// construction, wiring and shutdown are in mainwindow.cpp.
class MainWindow : public QWidget
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Stored keys (playlist lines, queue cache, tree selections) back to
    // tracks: the library's record when it knows the track, else a bare one.
    QList<Track> tracksForKeys(const QStringList& keys) const;

    // The row of the queue table's model (queue or search results) that
    // shows the track with this URL, or -1.
    int playRowForKey(const QUrl& url) const;

    void saveUiState() const;

    // A factory reset that was cut short (the process killed mid-erase) is
    // finished here: called at start-up before anything reads the settings
    // or the data folder. True when one was finished.
    static bool finishInterruptedReset();
    // Tells the user, once the window is up, that such a reset was finished.
    void tellResetFinished();

signals:
    void requestScan(const QStringList& folders);
    void enrichTrack(const QString& path, const QString& title, const QString& artist, const QString& album,
                     int trackNo, qlonglong durationMs);
    void requestArt(const QString& path);
    void requestSearch(const QString& text, int scope);
    void removeTracks(const QStringList& uris);
    void syncSubsonicBatch(const QString& serverId, const QList<Track>& tracks, qlonglong epoch, bool finalPrune);
    // The import jobs the user cancelled, and whether their tracks go too.
    void cancelImports(const QStringList& jobIds, bool removeTracks);
    // The tracks of an import handover are in their playlist (the name
    // written, empty when the job has none).
    void importHandoverWritten(const QString& jobId, const QString& handover, const QString& playlist);
    // A Subsonic sync ended, with the text of its result toast.
    void subsonicSyncEnded(const QString& serverId, bool ok, const QString& message);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private slots:
    // Library loading and scan feedback.
    void onLibraryLoaded(const QList<Track>& tracks);
    void onTracksAppended(const QList<Track>& tracks);
    void onScanProgress(int done, int total, const QString& sourceLabel, const QString& fileName);
    void onScanStatus(const QString& message);

    // Queue panel.
    void scheduleSearch();
    void onSearchResults(const QString& query, const QList<Track>& tracks);
    void onTrackActivated(const QModelIndex& index);
    void onQueueChanged(const QList<Track>& queue);

    // Now-playing panel.
    void onCurrentTrackChanged(const Track& track);
    void onPlaybackStateChanged(bool playing);
    void onPositionChanged(qint64 ms);
    void onDurationChanged(qint64 ms);
    void onCoverResolved(const Track& track, const QUrl& coverPath);
    void onArtResolved(const QString& path, const QString& artUrl);

    // Library tree and its actions.
    void onTreeExpanded(const QModelIndex& index);
    void onTreeClicked(const QModelIndex& index);
    void onTreeActivated(const QModelIndex& index);
    void onTreeContextMenu(const QPoint& pos);

    // Playlists panel and queue menu.
    void createPlaylist();
    void onPlaylistContextMenu(const QPoint& pos);
    void openPlaylistEditor(const QString& preselect = QString());
    void onQueueContextMenu(const QPoint& pos);

    // Imports, Subsonic syncs, settings, visualizer.
    void importFromUrl();
    void cancelActiveImport();
    void startSubsonicSync(const QString& serverId);
    void openSettings(bool startOnLibrary = false);
    void resetApplication();
    void toggleVisualizerPopOut();

private:
    // Construction and lifecycle (mainwindow.cpp).
    // The reset deletes only a folder that ends in the program's
    // organisation and application names.
    static bool isOwnDataDirectory(const QString& path);
    // The second half of the reset, once the stored passwords are gone.
    void eraseAndQuit();
    // Erases the data folder (all but the reset marker) and the settings,
    // then the marker; false when something in the folder stayed.
    static bool eraseDataAndSettings(const QString& dataDir);
    static QString resetMarkerPath(const QString& dataDir);
    void connectPlayer();
    void startLibraryThread();

    // Frame (mainwindowframe.cpp).
    void buildUi();
    void applyCompact(bool on);
    QIcon themedIcon(const QString& path) const;
    QIcon themedStandardIcon(QStyle::StandardPixmap which) const;
    QIcon tintedIcon(const QIcon& icon) const;
    void updatePlayIcon();
    void refreshThemedIcons();

    // Queue panel (mainwindowqueue.cpp).
    QWidget* buildQueuePanel();
    void updateQueueTitle();
    void highlightPlaying(const QUrl& url, bool scroll);
    // The rows that show this URL's track and take its late tags and art:
    // the playing entry's row (a queue may hold one URL several times) and
    // the row the index finds.
    QList<int> rowsShowing(const QUrl& url) const;

    // Now-playing panel and transport bar (mainwindownowplaying.cpp).
    QWidget* buildTrackInfoPanel();
    QWidget* buildTransportBar();
    void ensureVisualizer();
    void showTrackInfo(const Track& track);
    void loadCover(const Track& track);
    void applyResolvedMetadata(const QUrl& url, const QString& title, const QString& artist, const QString& album,
                               int trackNo, qlonglong durationMs, bool fromPlayer);
    void updateWindowTitle(const Track& track);
    void onVolumeSliderChanged(int value);
    void toggleMute();
    void updateVolumeIcon();
    void updateRepeatButton();
    void cycleRepeat();

    // Settings restore and window state (mainwindowrestore.cpp).
    void restoreSettings();
    void restoreUiState();

    // Library loading (mainwindowlibraryload.cpp).
    void seedReadyQueue();
    // The title while nothing plays: what the library holds, or what is missing.
    void showIdleTitle();
    // Asks the allocator, off the GUI thread, to return what a replaced library list freed.
    void releaseFreedMemory();
    void startAutoPlay();
    // Fires an armed auto-play once there is something to play.
    void startArmedAutoPlay();

    // Library tree (mainwindowtree.cpp) and its actions (mainwindowtreeactions.cpp).
    void rebuildTree();
    void refreshRemoteNode();
    void appendRemoteNode();
    void appendSubsonicNodes();
    void populateNode(QStandardItem* item);
    // After a scan that changed the library's files: open folder nodes are
    // listed again at once, filled but closed ones on their next expansion.
    void refreshFolderNodes();
    void refreshFolderNode(QStandardItem* item);
    QStringList audioPathsForPath(const QString& path) const;
    QStringList keysForIndex(const QModelIndex& index) const;

    // Playlists panel (mainwindowplaylists.cpp).
    void refreshPlaylists();
    void loadPlaylist(const QString& name);
    void playNow(const QList<Track>& tracks);
    void setCurrentPlaylist(const QString& name, bool dirty);
    void addToPlaylistMenu(QMenu* menu, std::function<QStringList()> keys);
    void installPlaylistDelegate();
    void fillPlaylistMenu(QMenu* menu, const QString& name);
    // Tells the user of a failed playlist write, or of a name stored other
    // than typed.
    void reportPlaylistWrite(bool ok, const QString& name, const QString& typed);

    // Queue menu (mainwindowqueuemenu.cpp) and queue cache (mainwindowqueuecache.cpp).
    void buildQueueMenu();
    bool fillQueueContextMenu(QMenu* menu, const QPoint& pos);
    QStringList queueStoredPaths() const;
    void writeQueueCache();
    void flushQueueCache();

    // Import finished (mainwindowimport.cpp).
    void onImportJobFinished(const QString& createName, const QString& appendName, const QList<Track>& tracks,
                             const QString& jobId, int pendingEntries, const QString& handover);
    // The library has stored that the handover's playlist is written.
    void forgetImportHandover(const QString& handover);
    // name, or the first of "name (2)", "name (3)", … that no stored playlist uses.
    QString freePlaylistName(const QString& name) const;

    // Track details (mainwindowdetails.cpp).
    void showTrackDetails(const Track& track);
    void openTrackLocation(const Track& track);
    // Hands a folder to the desktop; a failure is told in a toast.
    void openDirectory(const QString& path);

    // Visualizer embedding (mainwindowvisualizer.cpp).
    void applyVisualizerSettings();
    void applyVisualizer(bool enabled, const QString& shader);
    void updateVisualizerCapture();

    // Components and workers.
    PlaylistModel* queueModel = nullptr;
    MediaSources* sources = nullptr;
    PlayerController* player = nullptr;
    MusicLibrary* library = nullptr;
    QThread* libraryThread = nullptr;
    MetadataProbe* probe = nullptr;
    QThread* probeThread = nullptr;
    Importer* importer = nullptr;
    SubsonicClient* subsonicClient = nullptr;
    QUrl coverUrl;
    MediaSession* mediaSession = nullptr;
    YtDlpManager* ytDlpManager = nullptr;
    DiscordPresence* discordPresence = nullptr;

    // Widgets.
    QSplitter* mainSplitter = nullptr;
    QSplitter* leftSplitter = nullptr;
    QTabWidget* leftTabs = nullptr;
    QLabel* queueTitle = nullptr;
    QToolButton* queueMenuButton = nullptr;
    QMenu* queueMenu = nullptr;
    QListWidget* playlistList = nullptr;
    CoverLabel* coverLabel = nullptr;
    QStackedWidget* artStack = nullptr;
    ShaderArt* visualizer = nullptr;
    ShaderArt* popOutVisualizer = nullptr;
    QToolButton* popOutButton = nullptr;
    VisualizerWindow* visualizerWindow = nullptr;
    QString visualizerShader;
    bool visualizerEnabled = false;
    QLabel* titleLabel = nullptr;
    QLabel* artistLabel = nullptr;
    QLabel* albumLabel = nullptr;
    QTableView* queueView = nullptr;
    QSortFilterProxyModel* queueProxy = nullptr;
    QTreeView* treeView = nullptr;
    QStandardItemModel* treeModel = nullptr;
    QLineEdit* searchEdit = nullptr;
    QComboBox* searchScope = nullptr;
    QTimer* searchTimer = nullptr;
    QTimer* queueCacheTimer = nullptr;
    StatusStack* statusStack = nullptr;
    QToolButton* cancelImportButton = nullptr;
    QSlider* seekSlider = nullptr;
    QLabel* positionLabel = nullptr;
    QLabel* durationLabel = nullptr;
    QToolButton* playButton = nullptr;
    QToolButton* previousButton = nullptr;
    QToolButton* nextButton = nullptr;
    // The play button shows "pause" while the player reports playing.
    bool showingPause = false;
    QToolButton* shuffleButton = nullptr;
    QToolButton* repeatButton = nullptr;
    QToolButton* muteButton = nullptr;
    QToolButton* settingsButton = nullptr;
    QSlider* volumeSlider = nullptr;

    // State.
    bool seeking = false;
    int lastVolume = 80;
    qint64 lastShownSecond = -1;
    QUrl lastPlayingUrl;
    QList<LibraryFolder> folders;
    int repeatMode = 0;
    bool compact = false;
    QList<Track> libraryTracks;
    QHash<QString, int> trackIndex;
    bool searchMode = false;
    PlaylistStore store;
    QString currentPlaylist;
    bool queueDirty = false;
    bool suppressDirty = false;
    bool resetting = false;
    // The reset waits for the secret store to remove the passwords.
    bool resetStarting = false;
    bool autoPlayPending = false;
    // Rows appended by a scan reach the ready queue together, this long after
    // the first batch of a burst.
    static constexpr int readySeedDelayMs = 250;
    bool readySeedQueued = false;
    QStringList pendingQueueKeys;

    friend class MainWindowTest;
    friend class LibraryTreeTest;
    friend class VisualizerEmbedTest;
    friend class TreeBench;
    friend class PlaylistsTest;
    friend class UndecodableNamesTest;
};
