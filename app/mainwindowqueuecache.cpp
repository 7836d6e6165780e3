#include "app/mainwindowparts.h"

#include <QTimer>

QStringList MainWindow::queueStoredPaths() const
{
    QStringList paths;
    const QList<Track> queue = player->queue();
    paths.reserve(queue.size());
    for (const Track& track : queue)
        paths.append(storedKey(track));
    return paths;
}

void MainWindow::writeQueueCache()
{
    const QList<Track> queue = player->queue();
    store.saveQueueCache(queue.size(), [&queue](qsizetype i) { return storedKey(queue.at(i)); });
}

void MainWindow::flushQueueCache()
{
    // Only a change not yet written is flushed; a reset leaves nothing behind.
    if (resetting || !queueCacheTimer->isActive())
        return;
    queueCacheTimer->stop();
    writeQueueCache();
}
