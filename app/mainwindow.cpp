/*
 * Builds the window's object graph, starts its two worker threads, and joins them again at the
 * end. Requests travel to the library as signals of the window, and results come back as signals
 * served on the window's thread. Tags reach applyResolvedMetadata by two routes, from the player
 * and from the probe, which the library feeds directly. The wiring depends on order: widgets exist
 * before the player is connected, and the threads run before settings are restored. Scan progress
 * is the one path here that crosses threads through a shared record under a mutex instead of
 * queued arguments.
 */
#include "app/mainwindowparts.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMutex>
#include <QSlider>
#include <QThread>
#include <QToolButton>

#include <cmath>
#include <memory>
#include <utility>

#include "core/keys.h"
#include "core/settings.h"

MainWindow::MainWindow(QWidget* parent)
    : QWidget(parent)
{
    // The window never waits for the secret store: the Subsonic passwords
    // arrive in the background, and whoever needs one waits for it alone.
    SubsonicClient::loadPasswords(this, [](const QStringList& unreadable) {
        // Said once at start-up, not by every track or sync that then fails.
        if (!unreadable.isEmpty())
            ToastArea::post(SubsonicClient::passwordUnreadableText());
    });
    queueModel = new PlaylistModel(this);
    queueModel->shareKeysWith(&trackIndex);
    // The resolver belongs to the window; the sources only borrow it.
    auto* resolver = new RemoteResolver(this);
    // The player is built on the sources and the sources on the resolver, which fixes the order of
    // these three.
    sources = new MediaSources(resolver, this);
    player = new PlayerController(sources, this);

    // Before connectPlayer, whose handlers use statusStack, shuffleButton and volumeSlider without
    // a null check.
    buildUi();
    connectPlayer();

    mediaSession = MediaSession::create(player, this, this);
    discordPresence = new DiscordPresence(player, this);
    ytDlpManager = new YtDlpManager(this);
    // Connected before checkLatest is called, so the answer has a receiver. The toast is shown
    // only when the managed copy is installed, since Settings could not update another one.
    connect(ytDlpManager, &YtDlpManager::latestVersion, this, [](const QString& tag, bool updateAvailable) {
        if (updateAvailable && YtDlpManager::isManagedInstalled()) {
            ToastArea::post(tr("yt-dlp update available (%1) — update in Settings").arg(tag));
        }
    });
    if (Settings::app().get(keys::ytUseManaged))
        ytDlpManager->checkLatest();

    // Before restoreSettings: a scan requested while requestScan has no receiver would be lost.
    startLibraryThread();
    restoreSettings();

    // aboutToQuit comes while the event loop is ending, when the window and its widgets are still
    // whole. The destructor would be later than that.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &MainWindow::saveUiState);
    connect(qApp, &QCoreApplication::aboutToQuit, this, &MainWindow::flushQueueCache);
}

// Both threads must have ended before the QObject base deletes its children, because destroying a
// QThread that still runs aborts the program. The library goes first, as it is the one that hands
// work to the probe.
MainWindow::~MainWindow()
{
    if (libraryThread) {
        // A running scan reads the flag before each row, and a scan still
        // queued behind it does not start, so the thread's event loop gets
        // to see the quit soon.
        library->stop();
        libraryThread->quit();
        // quit() only asks the event loop to return, and a slot already running finishes first.
        // wait() therefore blocks for as long as that slot takes.
        libraryThread->wait();
    }
    if (probeThread) {
        probeThread->quit();
        probeThread->wait();
    }
}

void MainWindow::connectPlayer()
{
    connect(sources, &MediaSource::artResolved, this, &MainWindow::onCoverResolved);
    connect(player, &PlayerController::currentTrackChanged, this, &MainWindow::onCurrentTrackChanged);
    connect(player, &PlayerController::queueChanged, this, &MainWindow::onQueueChanged);
    connect(player, &PlayerController::playbackStateChanged, this, &MainWindow::onPlaybackStateChanged);
    connect(player, &PlayerController::remoteResolving, this, [this](bool active) {
        statusStack->post(10, active ? tr("Fetching remote track…") : QString());
    });
    connect(player, &PlayerController::remotePrefetching, this, [this](bool active) {
        statusStack->post(5, active ? tr("Prefetching remote track…") : QString());
    });
    connect(player, &PlayerController::positionChanged, this, &MainWindow::onPositionChanged);
    connect(player, &PlayerController::durationChanged, this, &MainWindow::onDurationChanged);
    connect(player, &PlayerController::trackError, this, [](const QString& trackName, const QString& message) {
        ToastArea::post(tr("Skipped %1 — %2").arg(trackName, message));
    });
    // The last argument marks the tags as coming from the player. The probe's connection in
    // startLibraryThread passes false.
    connect(player, &PlayerController::metadataResolved, this,
            [this](const QUrl& url, const QString& title, const QString& artist, const QString& album, int trackNo,
                   qlonglong durationMs) {
                applyResolvedMetadata(url, title, artist, album, trackNo, durationMs, true);
            });
    // Mirroring the player into a widget must not send the value back to it.
    connect(player, &PlayerController::shuffleChanged, this, [this](bool on) {
        {
            const QSignalBlocker blocker(shuffleButton);
            shuffleButton->setChecked(on);
        }
        Settings::app().set(keys::shuffle, on);
    });
    connect(player, &PlayerController::volumeChanged, this, [this](float linear) {
        {
            const QSignalBlocker blocker(volumeSlider);
            // Rounded, not truncated: 0.29 held as a float gives 28.999999 after the
            // multiplication, which a plain cast would show as 28 instead of 29.
            volumeSlider->setValue(static_cast<int>(std::lround(double(linear) * 100.0)));
        }
        // The blocked slider emitted no valueChanged, so the icon is brought up to date by hand.
        updateVolumeIcon();
    });
    connect(player, &PlayerController::repeatModeChanged, this, [this](RepeatMode mode) {
        // Stored first, because updateRepeatButton takes no argument.
        repeatMode = static_cast<int>(mode);
        updateRepeatButton();
        Settings::app().set(keys::repeatMode, repeatMode);
    });
}

namespace {

// The newest scan report, between the library thread and this one.
struct PendingScanProgress
{
    // Guards all the fields below: the library thread writes them for each row, the window's
    // thread takes them out.
    QMutex mutex;
    int done = 0;
    int total = 0;
    QString sourceLabel;
    QString fileName;
    bool posted = false; // a call to show it is waiting
    // Invalid until the first post, which lets the very first report through without a wait.
    QElapsedTimer sincePost;
};

constexpr qint64 scanProgressGapMs = 40;

} // namespace

void MainWindow::startLibraryThread()
{
    libraryThread = new QThread(this);
    libraryThread->setObjectName(QStringLiteral("library"));
    // Created without a parent, since an object with a parent cannot be moved to another thread.
    // The finished connection below deletes it instead.
    library = new MusicLibrary;
    library->moveToThread(libraryThread);
    connect(libraryThread, &QThread::finished, library, &QObject::deleteLater);

    // The receiver lives in another thread, so these connections are queued: arguments are copied
    // and the library serves one request at a time. The argument types must be known to Qt's
    // meta-type system, which is why main registers Track and its list.
    connect(this, &MainWindow::requestScan, library, &MusicLibrary::scan);
    connect(this, &MainWindow::enrichTrack, library, &MusicLibrary::enrichMetadata);
    connect(this, &MainWindow::requestArt, library, &MusicLibrary::resolveArt);
    connect(library, &MusicLibrary::artResolved, this, &MainWindow::onArtResolved);
    connect(this, &MainWindow::requestSearch, library, &MusicLibrary::search);
    connect(library, &MusicLibrary::searchResults, this, &MainWindow::onSearchResults);
    connect(library, &MusicLibrary::libraryLoaded, this, &MainWindow::onLibraryLoaded);
    connect(library, &MusicLibrary::tracksAppended, this, &MainWindow::onTracksAppended);
    // The library reports every written row. Queued one by one, a scan of
    // many files would leave thousands of events (each with its texts)
    // waiting for this thread. Only the newest report is kept; one call is
    // waiting at most, posted at most every scanProgressGapMs, and the last
    // row of a scan is always posted, so the line advances and ends right.
    auto progress = std::make_shared<PendingScanProgress>();
    // Connected directly, so this lambda runs on the library thread and must not touch widgets.
    // Both lambdas hold the shared pointer, which keeps the record alive for whichever thread lets
    // go of it last.
    connect(
        library, &MusicLibrary::scanProgress, this,
        [this, progress](int done, int total, const QString& sourceLabel, const QString& fileName) {
            {
                const QMutexLocker lock(&progress->mutex);
                progress->done = done;
                progress->total = total;
                progress->sourceLabel = sourceLabel;
                progress->fileName = fileName;
                // The waiting call reads the record when it runs, so it will show the values just
                // stored.
                if (progress->posted)
                    return;
                // With 500 rows, a report at 0 ms is posted, those at 10 and 25 ms only overwrite
                // the record, and one at 41 ms is posted again. Row 500 passes at once, even 5 ms
                // after the last post.
                if (done != total && progress->sincePost.isValid()
                    && !progress->sincePost.hasExpired(scanProgressGapMs))
                    return;
                progress->posted = true;
                progress->sincePost.start();
            }
            QMetaObject::invokeMethod(
                this,
                [this, progress] {
                    int done = 0;
                    int total = 0;
                    QString sourceLabel;
                    QString fileName;
                    {
                        const QMutexLocker lock(&progress->mutex);
                        // Cleared under the same lock as the copy: a report that comes later sees
                        // false and can post a new call, so none is stranded.
                        progress->posted = false;
                        done = progress->done;
                        total = progress->total;
                        sourceLabel = std::exchange(progress->sourceLabel, QString());
                        fileName = std::exchange(progress->fileName, QString());
                    }
                    // Called after the lock is released, so the scan does not wait while widgets
                    // are updated.
                    onScanProgress(done, total, sourceLabel, fileName);
                },
                Qt::QueuedConnection);
        },
        Qt::DirectConnection);
    connect(library, &MusicLibrary::scanStatus, this, &MainWindow::onScanStatus);
    connect(this, &MainWindow::removeTracks, library, &MusicLibrary::removeTracks);
    connect(this, &MainWindow::syncSubsonicBatch, library, &MusicLibrary::syncSubsonic);
    connect(library, &MusicLibrary::subsonicSynced, this, [this](const QString& serverId, int trackCount) {
        const QString message = tr("Subsonic sync complete — %n track(s).", nullptr, trackCount);
        ToastArea::post(message);
        emit subsonicSyncEnded(serverId, true, message);
    });

    // The thread runs from here, but this method asks the library for nothing until its last call,
    // when the links to the probe and the importer exist.
    libraryThread->start(QThread::InheritPriority);

    probeThread = new QThread(this);
    probeThread->setObjectName(QStringLiteral("probe"));
    probe = new MetadataProbe;
    probe->moveToThread(probeThread);
    connect(probeThread, &QThread::finished, probe, &QObject::deleteLater);
    // Runs init on the probe's own thread. The connection has to be made before start(), or the
    // signal could be missed.
    connect(probeThread, &QThread::started, probe, &MetadataProbe::init);
    connect(library, &MusicLibrary::tracksNeedProbe, probe, &MetadataProbe::enqueue);
    connect(probe, &MetadataProbe::resolved, this,
            [this](const QString& path, const QString& title, const QString& artist, const QString& album,
                   int trackNo, qlonglong durationMs) {
                applyResolvedMetadata(QUrl::fromLocalFile(path), title, artist, album, trackNo, durationMs, false);
            });
    probeThread->start(QThread::InheritPriority);

    importer = new Importer(this);
    connect(importer, &Importer::status, this, &MainWindow::onScanStatus);
    connect(importer, &Importer::trackFailed, this, [](const QString& message) {
        ToastArea::post(message);
    });
    connect(importer, &Importer::failed, this, [](const QString& message) {
        Notifier::notify(tr("Import failed"), message);
    });
    // Job state is kept by the library. The importer's signals reach it in the order they were
    // emitted, so a job is begun before its tracks are committed.
    connect(importer, &Importer::enumerated, library, &MusicLibrary::beginImportJob);
    connect(importer, &Importer::trackImported, library, &MusicLibrary::commitImportedTrack);
    connect(importer, &Importer::importEntriesFailed, library, &MusicLibrary::failImportEntries);
    connect(library, &MusicLibrary::resumeImportJob, importer, &Importer::resumeImportJob);
    connect(library, &MusicLibrary::importEntriesDropped, this, [](int count) {
        ToastArea::post(tr("%n track(s) couldn't be imported", nullptr, count));
    });
    connect(importer, &Importer::importActiveChanged, this, [this](bool active) {
        cancelImportButton->setVisible(active);
    });
    connect(this, &MainWindow::cancelImports, library, &MusicLibrary::cancelImportJobs);
    // The handover closes in two steps: the window reports the playlist as written, the library
    // confirms, and only then does forgetImportHandover run.
    connect(this, &MainWindow::importHandoverWritten, library, &MusicLibrary::confirmImportHandover);
    connect(library, &MusicLibrary::importHandoverClosed, this, &MainWindow::forgetImportHandover);
    connect(importer, &Importer::entriesDescribed, library, &MusicLibrary::describeImportEntries);
    connect(library, &MusicLibrary::importEntriesDescribed, importer, &Importer::describeResumedEntries);
    connect(library, &MusicLibrary::importsCancelled, this, [](int trackCount, bool removed) {
        // A count of 0 gives the plain text whatever the flag says. With 3 tracks the flag chooses
        // between "removed 3" and "kept 3".
        if (trackCount < 1)
            ToastArea::post(tr("Import cancelled."));
        else if (removed)
            ToastArea::post(tr("Import cancelled — removed %n track(s).", nullptr, trackCount));
        else
            ToastArea::post(tr("Import stopped — kept %n track(s).", nullptr, trackCount));
    });
    connect(library, &MusicLibrary::importJobFinished, this, &MainWindow::onImportJobFinished);

    // Queued, so that it is the first request the library thread serves:
    // unfinished imports resume before the scan that restoreSettings asks for.
    QMetaObject::invokeMethod(library, "loadPendingImports", Qt::QueuedConnection);
}
