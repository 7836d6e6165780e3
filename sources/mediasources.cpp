#include "sources/mediasources.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QStandardPaths>

#include "remote/subsonicclient.h"
#include "sources/websource.h"

namespace {

constexpr qint64 streamLifetimeMs = 1800000;

class FileSource : public MediaSource
{
public:
    using MediaSource::MediaSource;

    void resolveStream(const Track& track) override { emit streamResolved(track, track.url); }
};

// A server that answers with status 200 may still send an error document;
// only bytes that start like a picture become a cover file.
bool looksLikeImage(const QByteArray& body)
{
    return body.startsWith("\xFF\xD8\xFF")                              // JPEG
        || body.startsWith("\x89PNG\r\n\x1A\n")                         // PNG
        || body.startsWith("GIF87a") || body.startsWith("GIF89a")       // GIF
        || (body.startsWith("RIFF") && body.mid(8, 4) == "WEBP")        // WebP
        || body.startsWith("BM");                                       // BMP
}

class SubsonicSource : public MediaSource
{
public:
    using MediaSource::MediaSource;

    void resolveStream(const Track& track) override
    {
        const QString url = SubsonicClient::streamUrl(track.url);
        // An empty URL would leave the player waiting on nothing.
        if (url.isEmpty()) {
            emit streamFailed(track, QObject::tr("Subsonic server is not configured."));
            return;
        }
        emit streamResolved(track, QUrl(url, QUrl::TolerantMode));
    }

    void resolveArt(const Track& track) override
    {
        static const QString prefix = QStringLiteral("subsonic-cover:");
        const QString ref = track.artUrl;
        if (!ref.startsWith(prefix)) {
            emit artResolved(track, QUrl());
            return;
        }
        const QString rest = ref.mid(prefix.size());
        const qsizetype colon = rest.indexOf(QLatin1Char(':'));
        if (colon < 0) {
            emit artResolved(track, QUrl());
            return;
        }
        const QString serverId = rest.left(colon);
        const QString coverId = rest.mid(colon + 1);

        const QString artDir =
            QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/art");
        const QString digest = QString::fromLatin1(
            QCryptographicHash::hash(ref.toUtf8(), QCryptographicHash::Sha1).toHex());
        const QString path = artDir + QLatin1Char('/') + digest + QStringLiteral(".jpg");

        // A cached cover needs no server, even one since removed.
        if (QFileInfo::exists(path)) {
            emit artResolved(track, QUrl::fromLocalFile(path));
            return;
        }

        const SubsonicServer server = SubsonicClient::server(serverId);
        if (server.url.isEmpty() || server.user.isEmpty() || server.password.isEmpty()) {
            emit artResolved(track, QUrl());
            return;
        }

        if (!network)
            network = new QNetworkAccessManager(this);
        QDir().mkpath(artDir);

        // No cover while the download runs.
        emit artResolved(track, QUrl());

        const QNetworkRequest request(QUrl(SubsonicClient::coverArtUrl(server, coverId), QUrl::TolerantMode));
        QNetworkReply* reply = network->get(request);
        connect(reply, &QNetworkReply::finished, this, [this, reply, path, track] {
            reply->deleteLater();
            if (reply->error() != QNetworkReply::NoError)
                return;
            const QByteArray body = reply->readAll();
            if (body.isEmpty() || !looksLikeImage(body))
                return;
            // Written whole or not at all: a torn file would be served forever.
            QSaveFile file(path);
            if (!file.open(QIODevice::WriteOnly))
                return;
            file.write(body);
            if (!file.commit())
                return;
            emit artResolved(track, QUrl::fromLocalFile(path));
        });
    }

private:
    QNetworkAccessManager* network = nullptr;
};

} // namespace

MediaSources::MediaSources(StreamResolver* resolver, QObject* parent)
    : MediaSource(parent)
    , fileSource(new FileSource(this))
    , subsonicSource(new SubsonicSource(this))
    , webSource(new WebSource(resolver, this, streamLifetimeMs))
{
    for (MediaSource* source : {fileSource, subsonicSource, static_cast<MediaSource*>(webSource)}) {
        connect(source, &MediaSource::streamResolved, this, &MediaSource::streamResolved);
        connect(source, &MediaSource::streamFailed, this, &MediaSource::streamFailed);
        connect(source, &MediaSource::artResolved, this, &MediaSource::artResolved);
    }
}

MediaSource* MediaSources::sourceFor(const Track& track) const
{
    if (track.url.scheme() == QLatin1String("subsonic"))
        return subsonicSource;
    if (track.url.isLocalFile())
        return fileSource;
    return webSource;
}

void MediaSources::resolveStream(const Track& track)
{
    sourceFor(track)->resolveStream(track);
}

void MediaSources::refreshStream(const Track& track)
{
    sourceFor(track)->refreshStream(track);
}

void MediaSources::resolveArt(const Track& track)
{
    sourceFor(track)->resolveArt(track);
}
