#include "remote/subsonicclient.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDebug>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QUrlQuery>
#include <QUuid>

#include <memory>

#include "remote/secretstore.h"

namespace {

constexpr int defaultTransferTimeoutMs = 30000;
// Also the test for the end of the list: a page with fewer entries is taken as the last one.
constexpr int albumPageSize = 500;
// Upper limit of getAlbum requests running at once; pumpAlbums refills the free places as replies
// arrive.
constexpr int maxAlbumsInFlight = 6;

const QString serversArray = QStringLiteral("subsonic/servers");

// Passwords read from or written to the secret store in this process, so
// stream and cover URLs do not ask the bus each time. `stored` tells whether
// the store holds exactly this value; false means it lives only in memory for
// this run. An id missing here has an unknown password, which is not the
// same as an empty one.
struct CachedPassword
{
    QString password;
    bool stored = false;
};

// Callers hold iterators into this table, so an insert must not come between finding an entry and
// reading it.
QHash<QString, CachedPassword>& passwordCache()
{
    static QHash<QString, CachedPassword> cache;
    return cache;
}

// Servers whose password lookup found the store not answering: it is not
// asked again for them until the deadline passes or the user saves the list,
// so a hung store costs the window one wait, not one on every lookup.
constexpr int storeRetryMs = 10 * 60 * 1000;

QHash<QString, QDeadlineTimer>& storeBackoff()
{
    static QHash<QString, QDeadlineTimer> backoff;
    return backoff;
}

// True while the store should be left alone for this server. An expired delay is dropped on the
// way, so the next lookup asks the store again.
bool storeBackingOff(const QString& id)
{
    auto& backoff = storeBackoff();
    const auto it = backoff.constFind(id);
    if (it == backoff.constEnd())
        return false;
    if (!it->hasExpired())
        return true;
    backoff.erase(it);
    return false;
}

// A timeout starts the ten-minute delay, or starts it anew. Any real answer, NotFound included,
// ends it. A prompt failure such as a locked store changes nothing, so it causes no delay of its
// own and the next lookup tries again.
void noteStoreResult(const QString& id, const SecretStore::Result& r)
{
    if (r.timedOut)
        storeBackoff().insert(id, QDeadlineTimer(storeRetryMs));
    else if (r.status != SecretStore::Status::Failed)
        storeBackoff().remove(id);
}

// Asynchronous lookups, once the program asked for them (loadPasswords):
// the ids whose read is under way, with who waits for each, and the ids
// whose last read failed, with the store's error.
bool asyncLookups = false;

struct Waiter
{
    QPointer<QObject> context;
    std::function<void()> then;
};

QHash<QString, QList<Waiter>>& readsUnderWay()
{
    static QHash<QString, QList<Waiter>> reads;
    return reads;
}

QHash<QString, QString>& unreadablePasswords()
{
    static QHash<QString, QString> failed;
    return failed;
}

void warnStoreUnavailable(const QString& error);

void startAsyncRead(const QString& id)
{
    auto& reads = readsUnderWay();
    if (reads.contains(id))
        return;
    reads.insert(id, {});
    SecretStore::readAsync(id, qApp, [id](const SecretStore::Result& r) {
        noteStoreResult(id, r);
        // A store that refused is not asked again on every lookup either:
        // each would report the same failure, and a lookup meanwhile would
        // find the password being read rather than unreadable.
        if (r.status == SecretStore::Status::Failed)
            storeBackoff().insert(id, QDeadlineTimer(storeRetryMs));
        auto& cache = passwordCache();
        // A save while the read was under way knows better.
        if (!cache.contains(id)) {
            if (r.status == SecretStore::Status::Ok)
                cache.insert(id, {r.secret, true});
            else if (r.status == SecretStore::Status::NotFound)
                cache.insert(id, {QString(), true});
        }
        if (r.status == SecretStore::Status::Failed && !cache.contains(id)) {
            unreadablePasswords().insert(id, r.error);
            qWarning().noquote()
                << QStringLiteral("[subsonic] password of server %1 could not be read (%2)").arg(id, r.error);
            warnStoreUnavailable(r.error);
        } else {
            unreadablePasswords().remove(id);
        }
        const QList<Waiter> waiting = readsUnderWay().take(id);
        for (const Waiter& w : waiting) {
            if (w.context)
                w.then();
        }
    });
}

// The password an entry of the settings file holds in clear: its "password"
// value, else one written into its URL by an earlier version.
QString clearPasswordOf(const QSettings& entry)
{
    const QString clear = entry.value(QStringLiteral("password")).toString();
    if (!clear.isEmpty())
        return clear;
    return QUrl(entry.value(QStringLiteral("url")).toString(), QUrl::TolerantMode).password(QUrl::FullyDecoded);
}

// Removes a clear-text password from the settings file once the store
// holds that very value: the value itself, and the URL's user-info that
// carries it.
void dropClearPassword(const QString& id, const QString& clear)
{
    QSettings settings;
    const int size = settings.beginReadArray(serversArray);
    QList<int> moved;
    QHash<int, SubsonicServer> apart; // entries whose URL holds that password, without it
    for (int i = 0; i < size; ++i) {
        settings.setArrayIndex(i);
        if (settings.value(QStringLiteral("id")).toString() != id)
            continue;
        if (settings.value(QStringLiteral("password")).toString() == clear)
            moved.append(i);
        SubsonicServer s;
        s.url = settings.value(QStringLiteral("url")).toString();
        s.user = settings.value(QStringLiteral("user")).toString();
        if (QUrl(s.url, QUrl::TolerantMode).password(QUrl::FullyDecoded) == clear)
            apart.insert(i, SubsonicClient::withoutUrlCredentials(s));
    }
    settings.endArray();
    for (int i : std::as_const(moved))
        settings.remove(QStringLiteral("%1/%2/password").arg(serversArray).arg(i + 1));
    for (auto it = apart.cbegin(); it != apart.cend(); ++it) {
        settings.setValue(QStringLiteral("%1/%2/url").arg(serversArray).arg(it.key() + 1), it->url);
        settings.setValue(QStringLiteral("%1/%2/user").arg(serversArray).arg(it.key() + 1), it->user);
    }
}

// Moves a password found in clear in the settings file to the store; the
// clear value leaves the file once the store took it.
void startAsyncMigration(const QString& id, const QString& clear)
{
    static QSet<QString> underWay;
    if (underWay.contains(id))
        return;
    underWay.insert(id);
    SecretStore::writeAsync(id, clear, qApp, [id, clear](const SecretStore::Result& r) {
        underWay.remove(id);
        noteStoreResult(id, r);
        if (r.status != SecretStore::Status::Ok) {
            warnStoreUnavailable(r.error);
            return;
        }
        passwordCache().insert(id, {clear, true});
        dropClearPassword(id, clear);
    });
}

// The store writes and removals that saves and the reset ask for, one at
// a time and in the order asked: a password saved later never lands before
// one saved earlier, the reset's removals come after the writes of a save
// before it, and once one call hangs the rest fail at once instead of
// queueing behind it.
struct StoreCall
{
    bool write = false;
    QString id;
    QString secret;
    SecretStore::Callback done;
};

QList<StoreCall>& storeCalls()
{
    static QList<StoreCall> calls;
    return calls;
}

bool storeCallRunning = false;

void runNextStoreCall()
{
    auto& calls = storeCalls();
    if (storeCallRunning || calls.isEmpty())
        return;
    storeCallRunning = true;
    StoreCall call = calls.takeFirst();
    // The next call starts before this one's answer is handled: that may
    // show a modal box, which must not hold the queue.
    auto answered = [done = std::move(call.done)](const SecretStore::Result& r) {
        storeCallRunning = false;
        runNextStoreCall();
        done(r);
    };
    if (call.write)
        SecretStore::writeAsync(call.id, call.secret, qApp, std::move(answered));
    else
        SecretStore::removeAsync(call.id, qApp, std::move(answered));
}

void queueStoreCall(bool write, const QString& id, const QString& secret, SecretStore::Callback done)
{
    storeCalls().append({write, id, secret, std::move(done)});
    runNextStoreCall();
}

// One change to the stored passwords that saving the server list asks for.
struct SecretChange
{
    enum class Kind {
        Write,  // a new or changed password
        Clear,  // the user emptied a known password
        Forget, // the server left the list
    };
    Kind kind = Kind::Write;
    QString id;
    QString name; // the server as the user is told of it
    QString secret;
};

QString displayName(const QString& name, const QString& url)
{
    return name.isEmpty() ? url : name;
}

// Writes the server list to the settings file and the passwords to the
// cache, and returns what the store is to be asked. A password already in
// the file in clear stays there until the store takes it; a new one is
// never written in clear.
QList<SecretChange> writeServerList(const QList<SubsonicServer>& given)
{
    QList<SubsonicServer> list;
    list.reserve(given.size());
    for (const SubsonicServer& s : given)
        list.append(SubsonicClient::withoutUrlCredentials(s));
    QSettings settings;
    QStringList oldIds;
    QHash<QString, QString> oldNames;
    QHash<QString, QString> oldClear; // clear-text passwords not yet moved to the store
    const int size = settings.beginReadArray(serversArray);
    for (int i = 0; i < size; ++i) {
        settings.setArrayIndex(i);
        const QString id = settings.value(QStringLiteral("id")).toString();
        oldIds.append(id);
        oldNames.insert(id, displayName(settings.value(QStringLiteral("name")).toString(),
                                        settings.value(QStringLiteral("url")).toString()));
        const QString clear = clearPasswordOf(settings);
        if (!id.isEmpty() && !clear.isEmpty())
            oldClear.insert(id, clear);
    }
    settings.endArray();

    QList<SecretChange> changes;
    auto& cache = passwordCache();
    QSet<QString> newIds;
    QSet<QString> keepClear;
    for (const SubsonicServer& s : list) {
        if (s.id.isEmpty())
            continue;
        newIds.insert(s.id);
        // The user saved: the store is asked again, whatever it did before.
        storeBackoff().remove(s.id);
        const auto cached = cache.constFind(s.id);
        if (!s.password.isEmpty()) {
            if (cached != cache.constEnd() && cached->stored && cached->password == s.password
                && !oldClear.contains(s.id))
                continue;
            // In memory at once, so this run goes on with it whatever the store does.
            cache.insert(s.id, {s.password, false});
            unreadablePasswords().remove(s.id);
            if (oldClear.value(s.id) == s.password)
                keepClear.insert(s.id);
            changes.append({SecretChange::Kind::Write, s.id, displayName(s.name, s.url), s.password});
        } else if (cached != cache.constEnd()) {
            // Known and now empty: the user cleared it. An unknown password
            // (the store could not be read) reads as empty too, but must not
            // cost the user the stored secret.
            cache.insert(s.id, {QString(), false});
            changes.append({SecretChange::Kind::Clear, s.id, displayName(s.name, s.url), QString()});
        }
    }
    for (const QString& id : std::as_const(oldIds)) {
        if (id.isEmpty() || newIds.contains(id))
            continue;
        cache.remove(id);
        storeBackoff().remove(id);
        changes.append({SecretChange::Kind::Forget, id, oldNames.value(id), QString()});
    }

    settings.remove(serversArray);
    settings.beginWriteArray(serversArray, int(list.size()));
    for (int i = 0; i < list.size(); ++i) {
        const SubsonicServer& s = list.at(i);
        settings.setArrayIndex(i);
        settings.setValue(QStringLiteral("id"), s.id);
        settings.setValue(QStringLiteral("name"), s.name);
        settings.setValue(QStringLiteral("url"), s.url);
        settings.setValue(QStringLiteral("user"), s.user);
        if (keepClear.contains(s.id))
            settings.setValue(QStringLiteral("password"), oldClear.value(s.id));
    }
    settings.endArray();
    return changes;
}

// Takes the store's answer to one change. A server whose password the
// store did not take goes to `notStored`, a removed one whose password it
// did not remove to `notRemoved`.
void settleChange(const SecretChange& change, const SecretStore::Result& r, QStringList& notStored,
                  QStringList& notRemoved)
{
    auto& cache = passwordCache();
    switch (change.kind) {
    case SecretChange::Kind::Write: {
        noteStoreResult(change.id, r);
        if (r.status != SecretStore::Status::Ok) {
            warnStoreUnavailable(r.error);
            notStored.append(change.name);
            return;
        }
        // A later save of another value knows better.
        const auto it = cache.find(change.id);
        if (it != cache.end() && it->password == change.secret)
            it->stored = true;
        dropClearPassword(change.id, change.secret);
        return;
    }
    case SecretChange::Kind::Clear: {
        noteStoreResult(change.id, r);
        if (r.status == SecretStore::Status::Failed) {
            warnStoreUnavailable(r.error);
            return;
        }
        const auto it = cache.find(change.id);
        if (it != cache.end() && it->password.isEmpty())
            it->stored = true;
        return;
    }
    case SecretChange::Kind::Forget:
        if (r.status == SecretStore::Status::Failed) {
            qWarning().noquote()
                << QStringLiteral("[subsonic] password of a removed server not removed (%1)").arg(r.error);
            warnStoreUnavailable(r.error);
            notRemoved.append(change.name);
        }
        return;
    }
}

// Logs once per process, with the error of the first failure, since each lookup could otherwise
// repeat it.
void warnStoreUnavailable(const QString& error)
{
    static bool warned = false;
    if (warned)
        return;
    warned = true;
    qWarning().noquote() << QStringLiteral(
        "[subsonic] secret store unavailable (%1): Subsonic passwords are kept for this run only")
        .arg(error);
}

// A body that is not JSON, or lacks the wrapper object, gives an empty object. Its status then
// differs from "ok", so callers treat it as a refusal without a separate parse check.
QJsonObject envelopeOf(const QByteArray& body)
{
    return QJsonDocument::fromJson(body).object().value(QStringLiteral("subsonic-response")).toObject();
}

// Empty when the server gave no message; callers that show the text need a fallback of their own.
QString serverErrorOf(const QJsonObject& envelope)
{
    return envelope.value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString();
}

// Qt reports its own transfer timeout as a cancelled operation; this client
// never aborts a reply itself, so that error always means the timeout.
// Qt's other error texts may quote the request URL, whose token and salt are
// as good as the password for anyone who reads the log or the message.
QString replyErrorText(const QNetworkReply* reply, int timeoutMs)
{
    // Rounded up to whole seconds, so a short timeout never reads as 0 s: 500 ms gives 1, 1500
    // gives 2 and 30000 stays 30.
    if (reply->error() == QNetworkReply::OperationCanceledError)
        return QObject::tr("The server did not answer within %1 s.").arg((timeoutMs + 999) / 1000);
    // The name must follow "?" or "&" directly and be followed by "=", so "&s=12ab" becomes
    // "&s=***" while "&size=500" is left alone.
    static const QRegularExpression secretParam(QStringLiteral("([?&](?:t|s|p)=)[^&#\\s]*"));
    // Removes a user name and password written into the address itself, keeping the scheme in
    // front of them.
    static const QRegularExpression userInfo(QStringLiteral("([a-zA-Z][a-zA-Z0-9+.-]*://)[^/@\\s]*@"));
    QString text = reply->errorString();
    text.replace(secretParam, QStringLiteral("\\1***"));
    text.replace(userInfo, QStringLiteral("\\1"));
    return text;
}

// What a failed reply's log line names: the server's HTTP status when it
// answered, else Qt's name for the failure (its number means nothing to a
// reader, and reads like a status: 401 is Qt's "internal server error").
QString failureCode(const QNetworkReply* reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() > 0)
        return QStringLiteral("HTTP %1").arg(status.toInt());
    const char* name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(int(reply->error()));
    return name ? QString::fromLatin1(name) : QString::number(int(reply->error()));
}

// Missing text fields become empty and missing numbers 0; a song is not rejected for them. The
// server id goes into both the track's URI and its cover reference, so either can be resolved
// later without further context.
Track trackFromSong(const QString& serverId, const QJsonObject& song)
{
    Track t;
    t.url = SubsonicClient::trackUri(serverId, song.value(QStringLiteral("id")).toString());
    t.title = song.value(QStringLiteral("title")).toString();
    t.artist = song.value(QStringLiteral("artist")).toString();
    t.album = song.value(QStringLiteral("album")).toString();
    const QString cover = song.value(QStringLiteral("coverArt")).toString();
    // A reference, not a URL: it holds no token, and coverArtUrl can build a freshly signed
    // address when the picture is wanted.
    if (!cover.isEmpty())
        t.artUrl = QStringLiteral("subsonic-cover:%1:%2").arg(serverId, cover);
    const QJsonValue duration = song.value(QStringLiteral("duration"));
    // A value no qint64 can hold (or a negative one) would be undefined to cast.
    if (duration.isDouble()) {
        // The server counts in seconds, so 215 becomes 215000 ms. The limit lies just under the
        // largest qint64, about 9.22e18.
        const double ms = duration.toDouble() * 1000.0;
        if (ms > 0 && ms < 9.0e18)
            t.durationMs = static_cast<qint64>(ms);
    }
    t.trackNo = song.value(QStringLiteral("track")).toInt();
    t.year = song.value(QStringLiteral("year")).toInt();
    return t;
}

} // namespace

SubsonicClient::SubsonicClient(SubsonicServer server, QObject* parent)
    : QObject(parent), serverConfig(std::move(server)), net(new QNetworkAccessManager(this))
{
    net->setTransferTimeout(defaultTransferTimeoutMs);
}

// Applies to requests sent from now on; replies already running keep the timeout they started
// with.
void SubsonicClient::setTransferTimeout(int ms)
{
    net->setTransferTimeout(ms);
}

void SubsonicClient::ping()
{
    const QUrl url = restUrl(serverConfig, QStringLiteral("ping"));
    if (url.isEmpty()) {
        emit pinged(false, QObject::tr("Set the server URL, username and password first."));
        return;
    }
    const QString tried = redactedUrl(url.adjusted(QUrl::RemoveQuery));
    qInfo().noquote() << QStringLiteral("[subsonic] ping %1").arg(redactedUrl(url));

    QNetworkReply* reply = net->get(QNetworkRequest(url));
    const int timeoutMs = net->transferTimeout();
    connect(reply, &QNetworkReply::finished, this, [this, reply, tried, timeoutMs] {
        reply->deleteLater();
        if (reply->error() != QNetworkReply::NoError) {
            const QString error = replyErrorText(reply, timeoutMs);
            // One arg() call: a text holding "%2" must not be filled in again.
            qWarning().noquote() << QStringLiteral("[subsonic] ping failed: %1 (%2) -> %3")
                                        .arg(error, failureCode(reply), tried);
            emit pinged(false, QObject::tr("%1 (tried %2)").arg(error, tried));
            return;
        }
        const QJsonObject envelope = envelopeOf(reply->readAll());
        if (envelope.value(QStringLiteral("status")).toString() == QLatin1String("ok")) {
            const QString type = envelope.value(QStringLiteral("type")).toString();
            const QString version = envelope.value(QStringLiteral("serverVersion")).toString();
            QString message;
            if (!type.isEmpty() && !version.isEmpty())
                message = type + QLatin1Char(' ') + version;
            else if (!type.isEmpty())
                message = type;
            else if (!version.isEmpty())
                message = version;
            else
                message = QObject::tr("Connected.");
            emit pinged(true, message);
            return;
        }
        const QString message = serverErrorOf(envelope);
        emit pinged(false, message.isEmpty() ? QObject::tr("Server rejected the request.") : message);
    });
}

void SubsonicClient::startSync()
{
    if (syncing)
        return;
    if (serverConfig.url.isEmpty() || serverConfig.user.isEmpty() || serverConfig.password.isEmpty()) {
        emit syncFailed(serverConfig.id, QObject::tr("Server not configured."));
        return;
    }
    syncing = true;
    epoch = QDateTime::currentSecsSinceEpoch();
    albumQueue.clear();
    listDone = false;
    inFlight = 0;
    albumsDone = 0;
    albumsFailed = 0;
    songsSent = 0;
    qInfo().noquote() << QStringLiteral("[subsonic] sync start: %1 (%2)")
                             .arg(redactedUrl(QUrl(serverConfig.url, QUrl::TolerantMode)), syncLabel());
    emit syncStatus(QObject::tr("Syncing %1…").arg(syncLabel()));
    fetchAlbumPage(0);
}

// Stops the sync without emitting syncFinished or syncFailed. Running requests are not aborted: a
// reply that arrives while syncing is false emits no songs and asks for no further albums.
void SubsonicClient::cancelSync()
{
    if (!syncing)
        return;
    syncing = false;
    albumQueue.clear();
    // The empty text clears the progress message.
    emit syncStatus(QString());
}

QUrl SubsonicClient::restUrl(const SubsonicServer& server, const QString& method,
                             const QueryParams& params)
{
    QString base = server.url.trimmed();
    if (base.isEmpty())
        return {};
    // All trailing slashes go, so "host/music//" and "host/music" both lead to
    // "host/music/rest/ping.view".
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    QUrl url(base + QStringLiteral("/rest/") + method + QStringLiteral(".view"), QUrl::TolerantMode);

    auto* rng = QRandomGenerator::global();
    // Each call draws a new salt, up to 16 hex digits from two 32-bit numbers. The same request
    // therefore gets a different URL each time, so the result is no use as a cache key.
    const QString salt = QString::number(rng->generate(), 16) + QString::number(rng->generate(), 16);
    // The server can repeat this hash from the password it knows and the salt sent along, so the
    // password itself does not travel.
    const QString token = QString::fromLatin1(
        QCryptographicHash::hash((server.password + salt).toUtf8(), QCryptographicHash::Md5).toHex());

    // Servers decode the query form-style, so "+" must travel as "%2B" (and
    // so must every other reserved character); QUrlQuery leaves "+" as it is.
    QList<std::pair<QString, QString>> items = params;
    items.append({QStringLiteral("u"), server.user});
    items.append({QStringLiteral("t"), token});
    items.append({QStringLiteral("s"), salt});
    items.append({QStringLiteral("v"), QStringLiteral("1.16.1")});
    items.append({QStringLiteral("c"), QStringLiteral("ZeruroRerori")});
    // Without this, servers answer in XML, which envelopeOf would read as an empty object.
    items.append({QStringLiteral("f"), QStringLiteral("json")});
    QByteArray query;
    for (const auto& [name, value] : std::as_const(items)) {
        if (!query.isEmpty())
            query += '&';
        // Encoding name and value separately keeps an "&" or "=" inside a value from splitting it:
        // "a&b=c" travels as "a%26b%3Dc".
        query += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    }
    // The text is fully encoded already, so it is taken strictly, with no attempt to repair it.
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return url;
}

QString SubsonicClient::coverArtUrl(const SubsonicServer& server, const QString& coverId)
{
    // Fully encoded, so that reading the text back as a URL cannot change it.
    return restUrl(server, QStringLiteral("getCoverArt"), {{QStringLiteral("id"), coverId}})
        .toString(QUrl::FullyEncoded);
}

// The URI's host is the server id and its path the song id, as trackUri wrote them. The result is
// empty when the server is no longer configured or its password is unknown. Looking the server up
// can wait for the secret store.
QString SubsonicClient::streamUrl(const QUrl& uri)
{
    const SubsonicServer s = server(uri.host(QUrl::FullyDecoded));
    if (s.url.isEmpty() || s.user.isEmpty() || s.password.isEmpty())
        return {};
    return restUrl(s, QStringLiteral("stream"), {{QStringLiteral("id"), songIdFromUri(uri)}})
        .toString(QUrl::FullyEncoded);
}

// Decoded mode takes the ids literally, so a "%" inside one is escaped and songIdFromUri gives
// back the same text: "a%2Fb" is stored as "a%252Fb" and read as "a%2Fb". QUrl lowercases hosts,
// so a server id must hold no capitals or streamUrl would not find it again.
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
    // Removes just the one slash that trackUri added; a further slash belongs to the song id.
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    return path;
}

// Thirty-two lowercase hex digits without braces or hyphens, which suits both the host of a track
// URI and the colon-separated cover reference.
QString SubsonicClient::newId()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

QList<SubsonicServer> SubsonicClient::servers()
{
    QSettings settings;
    QList<SubsonicServer> list;
    QList<QPair<QString, QString>> migrated; // ids and clear-text passwords the store took
    const int size = settings.beginReadArray(serversArray);
    for (int i = 0; i < size; ++i) {
        settings.setArrayIndex(i);
        SubsonicServer s;
        s.id = settings.value(QStringLiteral("id")).toString();
        if (s.id.isEmpty())
            continue;
        s.name = settings.value(QStringLiteral("name")).toString();
        s.url = settings.value(QStringLiteral("url")).toString();
        s.user = settings.value(QStringLiteral("user")).toString();
        // A user name and password an earlier version left in the URL: no
        // request carries them, and the password moves like a clear one.
        const QString clear = clearPasswordOf(settings);
        const SubsonicServer apart = withoutUrlCredentials(s);
        s.url = apart.url;
        s.user = apart.user;

        auto& cache = passwordCache();
        if (!clear.isEmpty()) {
            s.password = clear;
            if (asyncLookups) {
                cache.insert(s.id, {clear, false});
                if (!storeBackingOff(s.id))
                    startAsyncMigration(s.id, clear);
                list.append(s);
                continue;
            }
            if (storeBackingOff(s.id)) {
                // Moved once the store answers again.
                cache.insert(s.id, {clear, false});
                list.append(s);
                continue;
            }
            const SecretStore::Result r = SecretStore::write(s.id, clear);
            noteStoreResult(s.id, r);
            if (r.status == SecretStore::Status::Ok) {
                cache.insert(s.id, {clear, true});
                migrated.append({s.id, clear});
            } else {
                cache.insert(s.id, {clear, false});
                warnStoreUnavailable(r.error);
            }
        } else if (const auto it = cache.constFind(s.id); it != cache.constEnd()) {
            s.password = it->password;
        } else if (asyncLookups) {
            // Empty until the store answers; whoever needs it waits for that.
            if (!storeBackingOff(s.id))
                startAsyncRead(s.id);
        } else if (!storeBackingOff(s.id)) {
            const SecretStore::Result r = SecretStore::read(s.id);
            noteStoreResult(s.id, r);
            if (r.status == SecretStore::Status::Ok)
                cache.insert(s.id, {r.secret, true});
            else if (r.status == SecretStore::Status::NotFound)
                cache.insert(s.id, {QString(), true});
            else
                warnStoreUnavailable(r.error); // unknown: asked again next time
            s.password = r.secret;
        }
        list.append(s);
    }
    settings.endArray();
    for (const auto& [id, clear] : std::as_const(migrated))
        dropClearPassword(id, clear);
    return list;
}

// An empty or unknown id gives a default server, which callers recognise by its empty url. The
// list is read anew each time, including the password lookups for the other servers.
SubsonicServer SubsonicClient::server(const QString& id)
{
    if (id.isEmpty())
        return {};
    const QList<SubsonicServer> list = servers();
    for (const SubsonicServer& s : list) {
        if (s.id == id)
            return s;
    }
    return {};
}

QStringList SubsonicClient::saveServers(const QList<SubsonicServer>& list)
{
    QStringList notStored;
    QStringList notRemoved;
    const QList<SecretChange> changes = writeServerList(list);
    for (const SecretChange& change : changes) {
        const SecretStore::Result r = change.kind == SecretChange::Kind::Write
                                          ? SecretStore::write(change.id, change.secret)
                                          : SecretStore::remove(change.id);
        settleChange(change, r, notStored, notRemoved);
    }
    return notStored;
}

void SubsonicClient::saveServers(const QList<SubsonicServer>& list, QObject* context,
                                 std::function<void(QStringList notStored, QStringList notRemoved)> done)
{
    const QList<SecretChange> changes = writeServerList(list);
    struct Outcome
    {
        QStringList notStored;
        QStringList notRemoved;
        qsizetype left = 0;
    };
    auto outcome = std::make_shared<Outcome>();
    outcome->left = changes.size();
    const QPointer<QObject> guard(context);
    auto finish = [guard, outcome, done = std::move(done)] {
        if (guard)
            done(outcome->notStored, outcome->notRemoved);
    };
    if (changes.isEmpty()) {
        QMetaObject::invokeMethod(qApp, finish, Qt::QueuedConnection);
        return;
    }
    for (const SecretChange& change : changes) {
        queueStoreCall(change.kind == SecretChange::Kind::Write, change.id, change.secret,
                       [change, outcome, finish](const SecretStore::Result& r) {
                           settleChange(change, r, outcome->notStored, outcome->notRemoved);
                           if (--outcome->left == 0)
                               finish();
                       });
    }
}

void SubsonicClient::loadPasswords()
{
    asyncLookups = true;
    servers();
}

void SubsonicClient::loadPasswords(QObject* context, std::function<void(QStringList unreadable)> done)
{
    asyncLookups = true;
    const QList<SubsonicServer> list = servers();
    struct Pending
    {
        QList<SubsonicServer> list;
        qsizetype left = 0;
    };
    auto pending = std::make_shared<Pending>();
    pending->list = list;
    pending->left = list.size() + 1;
    const QPointer<QObject> guard(context);
    auto settled = [pending, guard, done = std::move(done)] {
        if (--pending->left > 0)
            return;
        QStringList unreadable;
        for (const SubsonicServer& s : std::as_const(pending->list)) {
            if (passwordState(s.id) == PasswordState::Unreadable)
                unreadable.append(displayName(s.name, s.url));
        }
        QMetaObject::invokeMethod(qApp, [guard, done, unreadable] {
            if (guard)
                done(unreadable);
        }, Qt::QueuedConnection);
    };
    for (const SubsonicServer& s : list)
        whenPasswordSettled(s.id, qApp, settled);
    settled();
}

SubsonicClient::PasswordState SubsonicClient::passwordState(const QString& id)
{
    if (passwordCache().contains(id))
        return PasswordState::Known;
    if (readsUnderWay().contains(id))
        return PasswordState::Loading;
    if (unreadablePasswords().contains(id))
        return PasswordState::Unreadable;
    return PasswordState::Known;
}

void SubsonicClient::whenPasswordSettled(const QString& id, QObject* context, std::function<void()> then)
{
    // The lookup starts the read when none is under way yet.
    if (asyncLookups && !passwordCache().contains(id))
        server(id);
    auto& reads = readsUnderWay();
    const auto it = reads.find(id);
    if (it == reads.end()) {
        then();
        return;
    }
    it->append({context, std::move(then)});
}

QString SubsonicClient::passwordUnreadableText()
{
    return QObject::tr("The Subsonic password could not be read from the secret store.");
}

void SubsonicClient::removeStoredPasswords(QObject* context, std::function<void(QString error, bool unreachable)> done)
{
    QStringList ids;
    {
        QSettings settings;
        const int size = settings.beginReadArray(serversArray);
        for (int i = 0; i < size; ++i) {
            settings.setArrayIndex(i);
            const QString id = settings.value(QStringLiteral("id")).toString();
            if (!id.isEmpty() && !ids.contains(id))
                ids.append(id);
        }
        settings.endArray();
    }
    // One at a time: a store that hangs on the first is not asked more.
    // Behind the store calls of any save still under way, so that no
    // password that save writes is left behind.
    const QPointer<QObject> guard(context);
    auto step = std::make_shared<std::function<void()>>();
    *step = [ids, guard, done, step, next = qsizetype(0)]() mutable {
        if (next == ids.size()) {
            // Ending the cycle of the shared step destroys this very lambda.
            const auto finish = done;
            *step = nullptr;
            finish(QString(), false);
            return;
        }
        const QString id = ids.at(next++);
        queueStoreCall(false, id, QString(), [id, guard, done, step](const SecretStore::Result& r) {
            if (!guard) {
                *step = nullptr;
                return;
            }
            if (r.status == SecretStore::Status::Failed) {
                qWarning().noquote() << QStringLiteral("[subsonic] stored password not removed (%1)").arg(r.error);
                *step = nullptr;
                done(r.error, r.unreachable);
                return;
            }
            passwordCache().remove(id);
            (*step)();
        });
    };
    (*step)();
}

SubsonicServer SubsonicClient::withoutUrlCredentials(SubsonicServer server)
{
    const QUrl url(server.url, QUrl::TolerantMode);
    if (url.userInfo().isEmpty())
        return server;
    const QString user = url.userName(QUrl::FullyDecoded);
    const QString password = url.password(QUrl::FullyDecoded);
    if (!user.isEmpty())
        server.user = user;
    if (!password.isEmpty())
        server.password = password;
    server.url = url.adjusted(QUrl::RemoveUserInfo).toString();
    return server;
}

// For logs and messages, not for requests: the values of t, s and p become "***" and move to the
// end of the query. Other items, the user name among them, stay readable.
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

void SubsonicClient::getJson(const QUrl& url, std::function<void(const QJsonObject&)> onOk,
                             std::function<void(const QString&)> onError)
{
    if (url.isEmpty()) {
        onError(QObject::tr("Server not configured."));
        return;
    }
    qInfo().noquote() << QStringLiteral("[subsonic] GET %1").arg(redactedUrl(url));
    QNetworkReply* reply = net->get(QNetworkRequest(url));
    const int timeoutMs = net->transferTimeout();
    connect(reply, &QNetworkReply::finished, this,
            [reply, timeoutMs, onOk = std::move(onOk), onError = std::move(onError)] {
                reply->deleteLater();
                if (reply->error() != QNetworkReply::NoError) {
                    const QString error = replyErrorText(reply, timeoutMs);
                    qWarning().noquote()
                        << QStringLiteral("[subsonic] network error: %1 (%2)").arg(error, failureCode(reply));
                    onError(error);
                    return;
                }
                const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                if (status != 0 && status != 200)
                    qWarning().noquote() << QStringLiteral("[subsonic] HTTP %1").arg(status);
                const QJsonObject envelope = envelopeOf(reply->readAll());
                if (envelope.value(QStringLiteral("status")).toString() == QLatin1String("ok"))
                    onOk(envelope);
                else
                    onError(serverErrorOf(envelope));
            });
}

// Asks for one page and, if it was full, for the next, one after another. Alphabetical order gives
// the offsets a stable meaning from page to page.
void SubsonicClient::fetchAlbumPage(int offset)
{
    const QUrl url = restUrl(serverConfig, QStringLiteral("getAlbumList2"),
                             {{QStringLiteral("type"), QStringLiteral("alphabeticalByName")},
                              {QStringLiteral("size"), QString::number(albumPageSize)},
                              {QStringLiteral("offset"), QString::number(offset)}});
    getJson(
        url,
        [this, offset](const QJsonObject& envelope) {
            // The sync may have been cancelled while this page was under way; its albums must not
            // enter the queue then.
            if (!syncing)
                return;
            const QJsonArray albums =
                envelope.value(QStringLiteral("albumList2")).toObject().value(QStringLiteral("album")).toArray();
            for (const QJsonValue& album : albums) {
                const QString id = album.toObject().value(QStringLiteral("id")).toString();
                if (!id.isEmpty())
                    albumQueue.append(id);
            }
            // With exactly 1000 albums, the pages at 0 and 500 are full and a third at 1000 comes
            // back empty and ends the list. The count includes entries without an id, since the
            // offset refers to the server's list.
            if (albums.size() >= albumPageSize)
                fetchAlbumPage(offset + albumPageSize);
            else
                listDone = true;
            // Albums are fetched while later pages are still loading. The check that follows is
            // needed for an empty library, where no album reply would ever trigger it.
            pumpAlbums();
            checkDone();
        },
        [this](const QString& message) {
            // A lost page leaves the list incomplete, so the whole sync fails at once, unlike a
            // single failed album, which is counted and reported at the end.
            if (!syncing)
                return;
            syncing = false;
            emit syncStatus(QString());
            emit syncFailed(serverConfig.id, message);
        });
}

void SubsonicClient::pumpAlbums()
{
    if (!syncing)
        return;
    const QString label = syncLabel();
    while (inFlight < maxAlbumsInFlight && !albumQueue.isEmpty()) {
        const QString albumId = albumQueue.takeFirst();
        ++inFlight;
        getJson(
            restUrl(serverConfig, QStringLiteral("getAlbum"), {{QStringLiteral("id"), albumId}}),
            [this, label](const QJsonObject& envelope) {
                --inFlight;
                ++albumsDone;
                if (syncing) {
                    const QJsonArray songs =
                        envelope.value(QStringLiteral("album")).toObject().value(QStringLiteral("song")).toArray();
                    QList<Track> tracks;
                    tracks.reserve(songs.size());
                    for (const QJsonValue& song : songs)
                        tracks.append(trackFromSong(serverConfig.id, song.toObject()));
                    if (!tracks.isEmpty()) {
                        songsSent += int(tracks.size());
                        emit songsReady(serverConfig.id, tracks, epoch);
                    }
                    emit syncStatus(QObject::tr("Syncing %1 — %n album(s)…", nullptr, albumsDone).arg(label));
                }
                pumpAlbums();
                checkDone();
            },
            [this](const QString&) {
                --inFlight;
                ++albumsDone;
                if (syncing)
                    ++albumsFailed;
                pumpAlbums();
                checkDone();
            });
        if (!syncing)
            return;
    }
}

void SubsonicClient::checkDone()
{
    if (!syncing || !listDone || !albumQueue.isEmpty() || inFlight != 0)
        return;
    syncing = false;
    emit syncStatus(QString());
    if (albumsFailed > 0) {
        // Finishing would let the library prune every song this sync did not
        // deliver, including those of the albums that failed, so it ends
        // without the prune, saying what came and what did not.
        const int albumsFetched = albumsDone - albumsFailed;
        qWarning().noquote() << QStringLiteral("[subsonic] sync of %1 incomplete: %2 songs of %3 albums arrived, "
                                               "%4 of %5 albums failed")
                                    .arg(syncLabel(), QString::number(songsSent), QString::number(albumsFetched),
                                         QString::number(albumsFailed), QString::number(albumsDone));
        const QString arrived = albumsFetched > 0
                                    ? QObject::tr("%1 from %2 arrived")
                                          .arg(QObject::tr("%n song(s)", nullptr, songsSent),
                                               QObject::tr("%n album(s)", nullptr, albumsFetched))
                                    : QObject::tr("no album arrived");
        emit syncIncomplete(serverConfig.id,
                            QObject::tr("%1; %2 could not be fetched.")
                                .arg(arrived, QObject::tr("%n album(s)", nullptr, albumsFailed)));
        return;
    }
    emit syncFinished(serverConfig.id, epoch);
}

QString SubsonicClient::syncLabel() const
{
    return serverConfig.name.isEmpty() ? serverConfig.id : serverConfig.name;
}
