#include "sources/mediasources.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "core/artcache.h"
#include "remote/subsonicclient.h"
#include "sources/websource.h"

namespace {

// WebSource compares this with milliseconds from its clock: 1800000 / 60000 = 30 minutes, after
// which a kept stream URL is resolved again.
constexpr qint64 streamLifetimeMs = 1800000;

class FileSource : public MediaSource
{
public:
    using MediaSource::MediaSource;

    void resolveStream(const Track& track) override { emit streamResolved(track, track.url); }
};

class SubsonicSource : public MediaSource
{
public:
    using MediaSource::MediaSource;

    void resolveStream(const Track& track) override
    {
        // Answered within the call unless the password is still being read.
        const QString serverId = track.url.host(QUrl::FullyDecoded);
        SubsonicClient::whenPasswordSettled(serverId, this, [this, track, serverId] {
            const QString url = SubsonicClient::streamUrl(track.url);
            // An empty URL would leave the player waiting on nothing.
            if (url.isEmpty()) {
                if (SubsonicClient::passwordState(serverId) == SubsonicClient::PasswordState::Unreadable)
                    emit streamBlocked(track, SubsonicClient::passwordUnreadableText());
                else
                    emit streamFailed(track, QObject::tr("Subsonic server is not configured."));
                return;
            }
            emit streamResolved(track, QUrl(url, QUrl::TolerantMode));
        });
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

        const QString path = artcache::dir() + QLatin1Char('/') + artcache::digestName(ref.toUtf8())
            + QStringLiteral(".jpg");

        // A cached cover needs no server, even one since removed.
        if (QFileInfo::exists(path)) {
            emit artResolved(track, QUrl::fromLocalFile(path));
            return;
        }

        if (SubsonicClient::passwordState(serverId) == SubsonicClient::PasswordState::Loading) {
            // No cover until the password is there, then the download.
            emit artResolved(track, QUrl());
            SubsonicClient::whenPasswordSettled(serverId, this, [this, track] { resolveArt(track); });
            return;
        }
        const SubsonicServer server = SubsonicClient::server(serverId);
        if (server.url.isEmpty() || server.user.isEmpty() || server.password.isEmpty()) {
            emit artResolved(track, QUrl());
            return;
        }

        if (!network) {
            network = new QNetworkAccessManager(this);
            // A cover that never arrives fails like any other.
            network->setTransferTimeout(transferTimeoutMs);
        }

        // No cover while the download runs.
        emit artResolved(track, QUrl());

        const QNetworkRequest request(QUrl(SubsonicClient::coverArtUrl(server, coverId), QUrl::TolerantMode));
        QNetworkReply* reply = network->get(request);
        connect(reply, &QNetworkReply::finished, this, [this, reply, path, track] {
            reply->deleteLater();
            if (reply->error() != QNetworkReply::NoError)
                return;
            // A server that answers 200 may still send an error document.
            const QByteArray body = reply->readAll();
            if (!artcache::looksLikeImage(body) || !artcache::store(path, body))
                return;
            emit artResolved(track, QUrl::fromLocalFile(path));
        });
    }

    void setTransferTimeout(int ms)
    {
        transferTimeoutMs = ms;
        if (network)
            network->setTransferTimeout(ms);
    }

private:
    QNetworkAccessManager* network = nullptr;
    int transferTimeoutMs = MediaSources::defaultTransferTimeoutMs;
};

} // namespace

void MediaSources::setTransferTimeout(int ms)
{
    // The member is typed as MediaSource, but the constructor puts a SubsonicSource there; the
    // cast relies on that.
    static_cast<SubsonicSource*>(subsonicSource)->setTransferTimeout(ms);
}

MediaSources::MediaSources(StreamResolver* resolver, QObject* parent)
    : MediaSource(parent)
    , fileSource(new FileSource(this))
    , subsonicSource(new SubsonicSource(this))
    , webSource(new WebSource(resolver, this, streamLifetimeMs))
{
    for (MediaSource* source : {fileSource, subsonicSource, static_cast<MediaSource*>(webSource)}) {
        connect(source, &MediaSource::streamResolved, this, &MediaSource::streamResolved);
        connect(source, &MediaSource::streamFailed, this, &MediaSource::streamFailed);
        connect(source, &MediaSource::streamBlocked, this, &MediaSource::streamBlocked);
        connect(source, &MediaSource::artResolved, this, &MediaSource::artResolved);
    }
}

MediaSource* MediaSources::sourceFor(const Track& track) const
{
    // What is neither subsonic nor a local file falls through to the web source, a URL without a
    // scheme included.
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
