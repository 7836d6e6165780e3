/*
 * Plays a small Subsonic music server on the loopback interface, with a made-up library and faults
 * a test can switch on. Each connection has an entry in conns with its unparsed bytes; onReadyRead
 * cuts complete requests from it and handle records them, checks the login, applies a fault or
 * builds the reply. Replies are written by answer, which keeps the connection open for more
 * requests. The same entry notes whether an album request is pending, and closeAlbum turns that
 * into the count of albums open at once. Call listen before baseUrl, which otherwise carries port
 * 0.
 */
#include "tests/support/subsonicstub.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

namespace testsupport {

namespace {

QJsonObject envelope(const QString& status)
{
    return QJsonObject{{QStringLiteral("status"), status}, {QStringLiteral("version"), QStringLiteral("1.16.1")}};
}

// Protocol errors go out with HTTP status 200, so a client learns of them only from the status
// field in the JSON.
QJsonObject failedEnvelope(int code, const QString& message)
{
    QJsonObject e = envelope(QStringLiteral("failed"));
    e.insert(QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), code}, {QStringLiteral("message"), message}});
    return e;
}

// The query items of a request target decoded as servers decode them: form
// style, so "+" is a blank and only "%2B" is a plus.
QList<QPair<QString, QString>> formItems(const QByteArray& target)
{
    QByteArray query = target.mid(target.indexOf('?') + 1);
    // Without a "?" the search above gives -1 and mid(0) returns the whole target, so the path
    // would be taken for a query.
    if (!target.contains('?'))
        query.clear();
    if (const qsizetype hash = query.indexOf('#'); hash >= 0)
        query.truncate(hash);
    QList<QPair<QString, QString>> items;
    // Splitting an empty query still gives one empty piece, and "a=1&&b=2" gives one in the
    // middle; both are dropped.
    for (const QByteArray& pair : query.split('&')) {
        if (pair.isEmpty())
            continue;
        const qsizetype eq = pair.indexOf('=');
        // The plus signs are replaced before percent decoding, or a decoded "%2B" would turn into
        // a blank too: "a+b%2Bc" becomes "a b+c".
        const auto decode = [](QByteArray part) {
            part.replace('+', ' ');
            return QString::fromUtf8(QByteArray::fromPercentEncoding(part));
        };
        // Only the first "=" separates, so "a=b=c" has the value "b=c". An item without one
        // becomes a name with an empty value.
        items.append({decode(eq < 0 ? pair : pair.left(eq)), decode(eq < 0 ? QByteArray() : pair.mid(eq + 1))});
    }
    return items;
}

const QByteArray htmlPage = "<!DOCTYPE html><html><body><h1>It works</h1></body></html>";

} // namespace

SubsonicStub::SubsonicStub(QObject* parent)
    : QObject(parent)
{
}

SubsonicStub::~SubsonicStub() = default;

bool SubsonicStub::listen()
{
    server = new QTcpServer(this);
    connect(server, &QTcpServer::pendingConnectionAvailable, this, &SubsonicStub::onNewConnection);
    return server->listen(QHostAddress::LocalHost, 0);
}

QUrl SubsonicStub::baseUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server ? server->serverPort() : 0).arg(basePath));
}

void SubsonicStub::setBasePath(const QString& path)
{
    basePath = path;
    // Trailing slashes go because "/rest/" is appended later: "/music/" becomes "/music", and "/"
    // becomes empty.
    while (basePath.endsWith(QLatin1Char('/')))
        basePath.chop(1);
}

void SubsonicStub::setCredentials(const QString& u, const QString& p)
{
    user = u;
    password = p;
}

// Only the two numbers are stored. Albums and songs are computed from their index when asked for,
// so a large library costs no memory.
void SubsonicStub::setLibrary(int albums, int songsPerAlbum)
{
    generatedAlbums = albums;
    generatedSongs = songsPerAlbum;
}

void SubsonicStub::setAlbum(const QString& id, const QJsonArray& songs)
{
    // Setting an album again replaces its songs but keeps its place in the list, and it is never
    // listed twice.
    if (!customAlbums.contains(id))
        customOrder.append(id);
    customAlbums.insert(id, songs);
}

// The entry is listed exactly as given, after all other albums, so it can have a shape a real
// album would not. It adds nothing that getAlbum can look up.
void SubsonicStub::addRawAlbumEntry(const QJsonValue& entry)
{
    rawEntries.append(entry);
}

void SubsonicStub::setPingInfo(const QString& type, const QString& serverVersion)
{
    pingType = type;
    pingVersion = serverVersion;
}

// A fault set for a method takes precedence over one set for an album. Fault::None switches it off
// again.
void SubsonicStub::setMethodFault(const QString& method, Fault fault)
{
    methodFaults.insert(method, fault);
}

void SubsonicStub::setAlbumFault(const QString& albumId, Fault fault)
{
    albumFaults.insert(albumId, fault);
}

void SubsonicStub::setAlbumDelay(int ms)
{
    albumDelayMs = ms;
}

QByteArray SubsonicStub::coverBytes(const QString& coverId) const
{
    // The length is explicit: 4 leading bytes and the 7 of " cover ". The id at the end makes each
    // cover different and lets a test compute the expected bytes.
    return QByteArray("\xff\xd8\xff\xe0 cover ", 11) + coverId.toUtf8();
}

QByteArray SubsonicStub::streamBytes(const QString& songId) const
{
    return "audio of " + songId.toUtf8();
}

// The padding makes text order match number order up to 99999: index 7 gives "al-00007". The
// number is read back from the fourth character on, so the prefix must stay three characters long.
QString SubsonicStub::albumId(int index)
{
    return QStringLiteral("al-%1").arg(index, 5, 10, QLatin1Char('0'));
}

// Album 7 and track 3 give "so-00007-03". The track counts from 0 here, while the track number in
// the song data counts from 1.
QString SubsonicStub::songId(int album, int track)
{
    return QStringLiteral("so-%1-%2").arg(album, 5, 10, QLatin1Char('0')).arg(track, 2, 10, QLatin1Char('0'));
}

void SubsonicStub::onNewConnection()
{
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        conns.insert(socket, Conn{});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // Must come before the entry is removed, since closeAlbum finds its flag there.
            // Otherwise an album the client gave up on would count as open for good.
            closeAlbum(socket);
            conns.remove(socket);
            socket->deleteLater();
        });
    }
}

void SubsonicStub::onReadyRead(QTcpSocket* socket)
{
    auto it = conns.find(socket);
    if (it == conns.end())
        return;
    it->buffer += socket->readAll();
    // GET requests only: a request ends with its blank line.
    for (;;) {
        // Looked up anew in each round, because handling a request emits a signal whose receivers
        // may have closed the connection and removed the entry.
        it = conns.find(socket);
        if (it == conns.end())
            return;
        const qsizetype end = it->buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QByteArray head = it->buffer.left(end);
        // Taken out before the request is handled, so what remains begins with the next request if
        // the client sent several in a row.
        it->buffer.remove(0, end + 4);
        const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
        if (requestLine.size() < 2) {
            answer(socket, 400, "text/plain", "bad request");
            continue;
        }
        handle(socket, requestLine.at(1));
    }
}

// Order matters here: the request is recorded, then path, login and faults are checked, and only
// then is a normal reply built. Requests answered with 404 or a login error are therefore in the
// recorded lists as well.
void SubsonicStub::handle(QTcpSocket* socket, const QByteArray& target)
{
    const QUrl url = baseUrl().resolved(QUrl::fromEncoded(target));
    urls.append(url);
    targets.append(target);

    const QString prefix = basePath + QStringLiteral("/rest/");
    const QString path = url.path();
    if (!path.startsWith(prefix) || !path.endsWith(QLatin1String(".view"))) {
        answer(socket, 404, "text/plain", "not found");
        return;
    }
    // With the base path "/music", "/music/rest/ping.view" leaves "ping"; the 5 is the length of
    // ".view". The count goes up before the login check, so refused calls are included.
    const QString method = path.mid(prefix.size()).chopped(5);
    counts[method] += 1;
    emit requestSeen(method);

    // Authentication: the last six items are u, t, s, v, c, f in this order,
    // the token is md5(password + salt), and no clear password travels.
    const QList<QPair<QString, QString>> items = formItems(target);
    const QStringList authKeys{QStringLiteral("u"), QStringLiteral("t"), QStringLiteral("s"),
                               QStringLiteral("v"), QStringLiteral("c"), QStringLiteral("f")};
    // The method's own parameters come before the login items. With 8 items the loop checks
    // numbers 2 to 7, and it stops at the first key out of place.
    bool ok = items.size() >= authKeys.size();
    QHash<QString, QString> q;
    for (qsizetype i = 0; ok && i < authKeys.size(); ++i) {
        const auto& item = items.at(items.size() - authKeys.size() + i);
        ok = item.first == authKeys.at(i);
        q.insert(item.first, item.second);
    }
    for (const auto& item : items)
        ok = ok && item.first != QLatin1String("p");
    if (ok) {
        const QString salt = q.value(QStringLiteral("s"));
        // toHex writes lower-case digits and the comparison is exact, so a token in upper case is
        // refused.
        const QByteArray token =
            QCryptographicHash::hash((password + salt).toUtf8(), QCryptographicHash::Md5).toHex();
        ok = q.value(QStringLiteral("u")) == user && !salt.isEmpty()
             && q.value(QStringLiteral("t")).toLatin1() == token
             && q.value(QStringLiteral("v")) == QLatin1String("1.16.1")
             && q.value(QStringLiteral("c")) == QLatin1String("ZeruroRerori")
             && q.value(QStringLiteral("f")) == QLatin1String("json");
    }
    if (!ok) {
        ++badAuth;
        answerJson(socket, failedEnvelope(40, QStringLiteral("Wrong username or password.")));
        return;
    }

    // Gives the first item of that name, or an empty string, which toInt then reads as 0.
    const auto param = [&items](const char* name) {
        for (const auto& item : items)
            if (item.first == QLatin1String(name))
                return item.second;
        return QString();
    };

    const Fault methodFault = methodFaults.value(method, Fault::None);
    const bool isAlbum = method == QLatin1String("getAlbum");
    const Fault fault = methodFault != Fault::None ? methodFault
                        : isAlbum                  ? albumFaults.value(param("id"), Fault::None)
                                                   : Fault::None;
    // Counted before a fault is applied, so a stalled album stays open until its client
    // disconnects. The maximum shows how many album requests the client had running at once.
    if (isAlbum) {
        conns[socket].albumOpen = true;
        ++openAlbums;
        maxOpenAlbums = std::max(maxOpenAlbums, openAlbums);
    }
    if (fault != Fault::None) {
        answerFault(socket, fault);
        return;
    }

    if (method == QLatin1String("ping")) {
        QJsonObject e = envelope(QStringLiteral("ok"));
        if (!pingType.isEmpty())
            e.insert(QStringLiteral("type"), pingType);
        if (!pingVersion.isEmpty())
            e.insert(QStringLiteral("serverVersion"), pingVersion);
        answerJson(socket, e);
    } else if (method == QLatin1String("getAlbumList2")) {
        const int offset = param("offset").toInt();
        const int size = param("size").toInt();
        // Noted even if the request is then refused for its type, so a test sees each offset that
        // was asked for.
        offsets.append(offset);
        if (param("type") != QLatin1String("alphabeticalByName")) {
            answerJson(socket, failedEnvelope(10, QStringLiteral("Required parameter is missing: type")));
            return;
        }
        // The three sources form one list. With 3 generated albums, 2 custom ones and 1 raw entry,
        // offset 2 and size 3 give generated album 2 and both custom ones, and offset 5 gives the
        // raw entry. An offset at or past the end gives an empty page, which is still a success.
        const qsizetype total = generatedAlbums + customOrder.size() + rawEntries.size();
        QJsonArray page;
        // The sum is done in qsizetype so that a large offset and size do not overflow an int.
        for (qsizetype i = offset; i < total && i < qsizetype(offset) + size; ++i) {
            if (i < generatedAlbums) {
                page.append(QJsonObject{{QStringLiteral("id"), albumId(int(i))},
                                        {QStringLiteral("name"), QStringLiteral("Album %1").arg(i)}});
            } else if (i < generatedAlbums + customOrder.size()) {
                const QString id = customOrder.at(i - generatedAlbums);
                page.append(QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("name"), id}});
            } else {
                page.append(rawEntries.at(i - generatedAlbums - customOrder.size()));
            }
        }
        QJsonObject e = envelope(QStringLiteral("ok"));
        e.insert(QStringLiteral("albumList2"), QJsonObject{{QStringLiteral("album"), page}});
        answerJson(socket, e);
    } else if (isAlbum) {
        const QString id = param("id");
        QJsonObject e;
        // An id is known if it was set by the test or if its number lies below the generated
        // count.
        if (!customAlbums.contains(id) && !(id.startsWith(QLatin1String("al-")) && id.mid(3).toInt() < generatedAlbums)) {
            e = failedEnvelope(70, QStringLiteral("Album not found"));
        } else {
            e = envelope(QStringLiteral("ok"));
            e.insert(QStringLiteral("album"), QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("song"), songsOf(id)}});
        }
        if (albumDelayMs <= 0) {
            answerJson(socket, e);
        } else {
            // The reply is already built, so later changes to the library do not affect it. The
            // album counts as open during the wait, and the QPointer covers a client that leaves
            // before the timer fires.
            QTimer::singleShot(albumDelayMs, this, [this, s = QPointer<QTcpSocket>(socket), e] {
                if (s)
                    answerJson(s, e);
            });
        }
    } else if (method == QLatin1String("getCoverArt")) {
        answer(socket, 200, "image/jpeg", coverBytes(param("id")));
    } else if (method == QLatin1String("stream")) {
        answer(socket, 200, "audio/mpeg", streamBytes(param("id")));
    } else {
        answerJson(socket, failedEnvelope(0, QStringLiteral("Unknown method")));
    }
}

QJsonArray SubsonicStub::songsOf(const QString& id) const
{
    // Songs set by the test win even when the id has the form of a generated album.
    if (const auto it = customAlbums.constFind(id); it != customAlbums.constEnd())
        return *it;
    // For "al-00057" the third song has t = 2: id "so-00057-02", title "Song 57.3", artist "Artist
    // 7", 182 seconds, track 3 and year 2017. Artists repeat every 50 albums and years every 20.
    const int a = id.mid(3).toInt();
    QJsonArray songs;
    for (int t = 0; t < generatedSongs; ++t) {
        songs.append(QJsonObject{
            {QStringLiteral("id"), songId(a, t)},
            {QStringLiteral("parent"), id},
            {QStringLiteral("title"), QStringLiteral("Song %1.%2").arg(a).arg(t + 1)},
            {QStringLiteral("artist"), QStringLiteral("Artist %1").arg(a % 50)},
            {QStringLiteral("album"), QStringLiteral("Album %1").arg(a)},
            {QStringLiteral("coverArt"), id},
            {QStringLiteral("duration"), 180 + t},
            {QStringLiteral("track"), t + 1},
            {QStringLiteral("year"), 2000 + a % 20},
            {QStringLiteral("suffix"), QStringLiteral("flac")},
        });
    }
    return songs;
}

// The faults fail at different layers: HttpError in the HTTP status, ServerError inside valid
// JSON, and Html with status 200 but a body that is not JSON. Stall writes nothing, so the
// client's own timeout has to end it.
void SubsonicStub::answerFault(QTcpSocket* socket, Fault fault)
{
    switch (fault) {
    case Fault::None:
        break;
    case Fault::HttpError:
        answer(socket, 500, "text/html", htmlPage);
        break;
    case Fault::ServerError:
        answerJson(socket, failedEnvelope(70, QStringLiteral("The requested data was not found.")));
        break;
    case Fault::Stall:
        break; // stays open until the client gives up
    case Fault::Html:
        answer(socket, 200, "text/html", htmlPage);
        break;
    }
}

void SubsonicStub::answerJson(QTcpSocket* socket, const QJsonObject& payload)
{
    const QJsonObject doc{{QStringLiteral("subsonic-response"), payload}};
    answer(socket, 200, "application/json", QJsonDocument(doc).toJson(QJsonDocument::Compact));
}

void SubsonicStub::answer(QTcpSocket* socket, int status, const QByteArray& contentType, const QByteArray& body)
{
    // Done before writing, so a client that sends its next album request on receiving this reply
    // is not counted as having two open.
    closeAlbum(socket);
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + (status == 200 ? " OK" : " Error") + "\r\n";
    head += "Content-Type: " + contentType + "\r\n";
    // The connection stays open, so this length is the only sign of where the body ends.
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    head += "Connection: keep-alive\r\n\r\n";
    socket->write(head + body);
}

void SubsonicStub::closeAlbum(QTcpSocket* socket)
{
    auto it = conns.find(socket);
    // The flag makes a second call harmless: an album that was answered is not subtracted again
    // when its connection closes.
    if (it != conns.end() && it->albumOpen) {
        it->albumOpen = false;
        --openAlbums;
    }
}

} // namespace testsupport
