/*
 * Runs local files one after another through a QMediaPlayer and emits the tags and duration it
 * reports. A non-empty currentPath marks a file in progress. startNext takes a path and loads it;
 * a media status, an error or the timeout then leads to finishCurrent, which emits the result and
 * queues the next startNext.
 */
#include "playback/metadataprobe.h"

#include <QMediaMetaData>
#include <QMediaPlayer>
#include <QTimer>
#include <QUrl>

MetadataProbe::MetadataProbe(QObject* parent)
    : QObject(parent)
{
}

void MetadataProbe::init()
{
    if (player)
        return;
    player = new QMediaPlayer(this);
    timeoutTimer = new QTimer(this);
    timeoutTimer->setSingleShot(true);
    timeoutTimer->setInterval(timeoutMs);
    connect(timeoutTimer, &QTimer::timeout, this, &MetadataProbe::finishCurrent);
    connect(player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        if (status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia
            || status == QMediaPlayer::InvalidMedia)
            finishCurrent();
    });
    connect(player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error error) {
        if (error != QMediaPlayer::NoError)
            finishCurrent();
    });
    // Paths enqueued before the player existed have only been stored, so they are started here.
    if (!pendingPaths.isEmpty() && currentPath.isEmpty())
        startNext();
}

void MetadataProbe::enqueue(QStringList paths)
{
    pendingPaths.append(paths);
    if (player && currentPath.isEmpty() && !nextQueued)
        startNext();
}

void MetadataProbe::startNext()
{
    nextQueued = false;
    if (!currentPath.isEmpty())
        return;
    if (pendingPaths.isEmpty()) {
        player->setSource(QUrl()); // release the last file
        return;
    }
    currentPath = pendingPaths.takeFirst();
    reported = false;
    // Path and timer are set before the source, so a report made from inside setSource already
    // finds a current file and a timer to stop.
    timeoutTimer->start();
    const QUrl url = QUrl::fromLocalFile(currentPath);
    // The player ignores a source equal to the one it has: the same path
    // twice in a row goes through an empty source to be read again.
    if (player->source() == url)
        player->setSource(QUrl());
    player->setSource(url);
}

QString MetadataProbe::tagText(const QMediaMetaData& md, QMediaMetaData::Key key)
{
    const QVariant value = md.value(key);
    if (value.typeId() == QMetaType::QStringList) {
        const QStringList parts = value.toStringList();
        const QString text = parts.join(QLatin1Char(','));
        // Two empty parts join to ",", whose size 1 equals 2 - 1, so the tag counts as empty; "a"
        // and "" give "a,", which is kept.
        return text.size() == parts.size() - 1 ? QString() : text; // nothing but commas
    }
    return md.stringValue(key);
}

void MetadataProbe::finishCurrent()
{
    // A second report for a file already finished, such as an error after InvalidMedia, ends here.
    if (currentPath.isEmpty())
        return;
    timeoutTimer->stop();
    if (!reported) {
        reported = true;
        const QMediaMetaData md = player->metaData();
        const QString title = tagText(md, QMediaMetaData::Title);
        QString artist = tagText(md, QMediaMetaData::ContributingArtist);
        if (artist.isEmpty())
            artist = tagText(md, QMediaMetaData::AlbumArtist);
        const QString album = tagText(md, QMediaMetaData::AlbumTitle);
        const int trackNo = md.value(QMediaMetaData::TrackNumber).toInt();
        const qlonglong durationMs = md.value(QMediaMetaData::Duration).toLongLong();
        // A duration alone is enough to report; a track number alone is not.
        if (!title.isEmpty() || !artist.isEmpty() || !album.isEmpty() || durationMs > 0)
            emit resolved(currentPath, title, artist, album, trackNo, durationMs);
    }
    currentPath.clear();
    nextQueued = true;
    // Queued even when no path is left, since that last startNext is what empties the player's
    // source.
    QMetaObject::invokeMethod(this, &MetadataProbe::startNext, Qt::QueuedConnection);
}
