#include "remote/subsonicclient.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QSettings>
#include <QUrlQuery>
#include <QUuid>

namespace {
constexpr int defaultTransferTimeoutMs = 30000;
}

SubsonicClient::SubsonicClient(SubsonicServer server, QObject* parent)
    : QObject(parent), serverConfig(std::move(server)), net(new QNetworkAccessManager(this))
{
    net->setTransferTimeout(defaultTransferTimeoutMs);
}

void SubsonicClient::setTransferTimeout(int ms)
{
    net->setTransferTimeout(ms);
}

void SubsonicClient::ping() {}
void SubsonicClient::startSync() {}
void SubsonicClient::cancelSync() {}

QUrl SubsonicClient::restUrl(const SubsonicServer& server, const QString& method,
                             const QueryParams& params)
{
    QString base = server.url.trimmed();
    if (base.isEmpty())
        return {};
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    QUrl url(base + QStringLiteral("/rest/") + method + QStringLiteral(".view"), QUrl::TolerantMode);

    auto* rng = QRandomGenerator::global();
    const QString salt = QString::number(rng->generate(), 16) + QString::number(rng->generate(), 16);
    const QString token = QString::fromLatin1(
        QCryptographicHash::hash((server.password + salt).toUtf8(), QCryptographicHash::Md5).toHex());

    QUrlQuery query;
    for (const auto& [name, value] : params)
        query.addQueryItem(name, value);
    query.addQueryItem(QStringLiteral("u"), server.user);
    query.addQueryItem(QStringLiteral("t"), token);
    query.addQueryItem(QStringLiteral("s"), salt);
    query.addQueryItem(QStringLiteral("v"), QStringLiteral("1.16.1"));
    query.addQueryItem(QStringLiteral("c"), QStringLiteral("ZeruroRerori"));
    query.addQueryItem(QStringLiteral("f"), QStringLiteral("json"));
    url.setQuery(query);
    return url;
}

QString SubsonicClient::coverArtUrl(const SubsonicServer& server, const QString& coverId)
{
    return restUrl(server, QStringLiteral("getCoverArt"), {{QStringLiteral("id"), coverId}}).toString();
}

QString SubsonicClient::streamUrl(const QUrl& uri)
{
    const SubsonicServer s = server(uri.host(QUrl::FullyDecoded));
    if (s.url.isEmpty() || s.user.isEmpty() || s.password.isEmpty())
        return {};
    return restUrl(s, QStringLiteral("stream"), {{QStringLiteral("id"), songIdFromUri(uri)}}).toString();
}

QUrl SubsonicClient::trackUri(const QString& serverId, const QString& songId)
{
    QUrl url;
    url.setScheme(QStringLiteral("subsonic"));
    url.setHost(serverId, QUrl::DecodedMode);
    url.setPath(QLatin1Char('/') + songId, QUrl::DecodedMode);
    return url;
}

QString SubsonicClient::songIdFromUri(const QUrl& uri)
{
    QString path = uri.path(QUrl::FullyDecoded);
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    return path;
}

QString SubsonicClient::newId()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

QList<SubsonicServer> SubsonicClient::servers()
{
    return {};
}

SubsonicServer SubsonicClient::server(const QString& id)
{
    const QList<SubsonicServer> list = servers();
    for (const SubsonicServer& s : list) {
        if (s.id == id)
            return s;
    }
    return {};
}

void SubsonicClient::saveServers(const QList<SubsonicServer>&) {}

QString SubsonicClient::redactedUrl(const QUrl& url)
{
    QUrl out = url.adjusted(QUrl::RemoveUserInfo);
    QUrlQuery query(out);
    for (const QString& key : {QStringLiteral("t"), QStringLiteral("s"), QStringLiteral("p")}) {
        if (query.hasQueryItem(key)) {
            query.removeAllQueryItems(key);
            query.addQueryItem(key, QStringLiteral("***"));
        }
    }
    out.setQuery(query);
    return out.toString();
}

void SubsonicClient::getJson(const QUrl&, std::function<void(const QJsonObject&)>,
                             std::function<void(const QString&)> onError)
{
    onError(QObject::tr("Server not configured."));
}

void SubsonicClient::fetchAlbumPage(int) {}
void SubsonicClient::pumpAlbums() {}
void SubsonicClient::checkDone() {}

QString SubsonicClient::syncLabel() const
{
    return serverConfig.name.isEmpty() ? serverConfig.id : serverConfig.name;
}
