#include "app/mainwindowparts.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLocale>
#include <QRandomGenerator64>
#include <QTimer>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

bool nothingCurrent(PlayerController* player)
{
    return player->currentTrack().url.isEmpty();
}

// Whether two library lists name other local files, in order: then a scan
// found files added, removed or moved on disk.
bool localFilesDiffer(const QList<Track>& before, const QList<Track>& after)
{
    auto a = before.cbegin();
    auto b = after.cbegin();
    for (;;) {
        while (a != before.cend() && !a->url.isLocalFile())
            ++a;
        while (b != after.cend() && !b->url.isLocalFile())
            ++b;
        if (a == before.cend() || b == after.cend())
            return (a == before.cend()) != (b == after.cend());
        if (a->url != b->url)
            return true;
        ++a;
        ++b;
    }
}

} // namespace

void MainWindow::onLibraryLoaded(const QList<Track>& tracks)
{
    const bool filesChanged = localFilesDiffer(libraryTracks, tracks);
    libraryTracks = tracks;
    trackIndex.clear();
    trackIndex.reserve(libraryTracks.size());
    for (int row = 0; row < libraryTracks.size(); ++row)
        trackIndex.insert(indexKey(libraryTracks.at(row).url), row);

    refreshPlaylists();
    refreshRemoteNode();
    if (filesChanged)
        refreshFolderNodes();

    if (!pendingQueueKeys.isEmpty()) {
        const QList<Track> restored = tracksForKeys(pendingQueueKeys);
        pendingQueueKeys.clear();
        if (!restored.isEmpty()) {
            suppressDirty = true;
            player->enqueue(restored);
            suppressDirty = false;
            updateQueueTitle();
        }
    }

    seedReadyQueue();
    startArmedAutoPlay();
    showIdleTitle();
    releaseFreedMemory();
}

void MainWindow::releaseFreedMemory()
{
#ifdef __GLIBC__
    // The list just replaced is gone once the library thread has let go of
    // it too, which it has when it serves this. The allocator keeps what a
    // library's worth of rows freed unless asked to hand it back.
    if (library)
        QMetaObject::invokeMethod(library, [] { malloc_trim(0); }, Qt::QueuedConnection);
#endif
}

void MainWindow::startArmedAutoPlay()
{
    // A first start's first list is the empty stored one: auto-play waits
    // for a list with rows (the first scan's whole list at its end, so the
    // queue it makes holds the whole library, not a first batch).
    if (!autoPlayPending || !nothingCurrent(player))
        return;
    if (player->queue().isEmpty() && libraryTracks.isEmpty())
        return;
    autoPlayPending = false;
    startAutoPlay();
}

void MainWindow::showIdleTitle()
{
    if (!nothingCurrent(player))
        return;
    if (!libraryTracks.isEmpty())
        titleLabel->setText(tr("Nothing playing"));
    else if (folders.isEmpty())
        titleLabel->setText(tr("Open settings to add a music folder"));
    else
        titleLabel->setText(tr("No audio found in this folder"));
}

void MainWindow::seedReadyQueue()
{
    if (nothingCurrent(player))
        player->setReadyQueue(libraryTracks);
}

void MainWindow::startAutoPlay()
{
    const qsizetype n = player->queue().size();
    if (n > 0) {
        const qsizetype start = player->shuffle() ? qsizetype(QRandomGenerator64::global()->bounded(quint64(n))) : 0;
        player->jumpTo(int(start));
        return;
    }
    if (libraryTracks.isEmpty())
        return;
    const qsizetype size = libraryTracks.size();
    const qsizetype start = player->shuffle() ? qsizetype(QRandomGenerator64::global()->bounded(quint64(size))) : 0;
    player->playQueue(libraryTracks, int(start));
}

void MainWindow::onTracksAppended(const QList<Track>& tracks)
{
    const qsizetype first = libraryTracks.size();
    libraryTracks.append(tracks);
    for (qsizetype row = first; row < libraryTracks.size(); ++row)
        trackIndex.insert(indexKey(libraryTracks.at(row).url), int(row));

    // A first scan hands its rows over in batches after a load that found
    // none: Play must start them and the title must stop saying there is no
    // audio. Seeding copies the list, so batches are taken together.
    if (!readySeedQueued) {
        readySeedQueued = true;
        QTimer::singleShot(readySeedDelayMs, this, [this] {
            readySeedQueued = false;
            seedReadyQueue();
            showIdleTitle();
        });
    }
}

void MainWindow::onScanProgress(int done, int total, const QString& sourceLabel, const QString& fileName)
{
    // Without a positive total there is no count to show, and the status line stays as it was.
    if (total <= 0)
        return;
    const QString label = sourceLabel.isEmpty() ? tr("library") : sourceLabel;
    const QLocale locale;
    statusStack->post(0, tr("Importing from %1 (%2/%3): %4")
                             .arg(label, locale.toString(done), locale.toString(total), fileName));
}

void MainWindow::onScanStatus(const QString& message)
{
    statusStack->post(0, message);
    if (message.isEmpty() && qEnvironmentVariableIsSet("TP_SCAN_QUIT"))
        QCoreApplication::quit();
}
