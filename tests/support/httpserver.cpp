/*
 * Serves scripted answers to HTTP requests on the loopback address, driven by the event loop of
 * the thread it lives in. The bytes of a connection gather in a property of its socket until one
 * whole request is there; onReadyRead() then records it, announces it by signal, picks a handler
 * by path and passes the answer to respond(). Handlers only describe an answer. Byte ranges are
 * worked out on that description first, so cutting, stalling and pacing act on what is left of the
 * body. One of the two listen functions has to succeed before the port and the URLs are of use.
 */
#include "tests/support/httpserver.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QProcess>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace testsupport {

// A status outside the table still gets a word, so the status line keeps its three parts.
static QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

HttpServer::HttpServer(QObject* parent)
    : QObject(parent)
{
    // Set from the start, because onReadyRead() calls the fallback without checking it, and
    // calling an empty std::function throws.
    fallback = [](const HttpRequest&) {
        HttpResponse r;
        r.status = 404;
        r.contentType = "text/plain";
        r.body = "not found";
        return r;
    };
}

HttpServer::~HttpServer() = default;

bool HttpServer::listen()
{
    server = new QTcpServer(this);
    connect(server, &QTcpServer::pendingConnectionAvailable, this, &HttpServer::onNewConnection);
    // Port 0 lets the system pick a free port, so tests running side by side do not collide;
    // port() reads back the choice.
    return server->listen(QHostAddress::LocalHost, 0);
}

bool HttpServer::listenTls(const QSslCertificate& cert, const QSslKey& key)
{
    auto* ssl = new QSslServer(this);
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setLocalCertificate(cert);
    conf.setPrivateKey(key);
    // The server asks the client for no certificate of its own.
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    ssl->setSslConfiguration(conf);
    server = ssl;
    tls = true;
    connect(server, &QTcpServer::pendingConnectionAvailable, this, &HttpServer::onNewConnection);
    return server->listen(QHostAddress::LocalHost, 0);
}

quint16 HttpServer::port() const
{
    return server ? server->serverPort() : 0;
}

QUrl HttpServer::baseUrl() const
{
    return QUrl(QStringLiteral("%1://127.0.0.1:%2").arg(tls ? QStringLiteral("https") : QStringLiteral("http")).arg(port()));
}

QUrl HttpServer::url(const QString& pathAndQuery) const
{
    // Plain joining of strings: the argument must begin with "/", or its text would run into the
    // port number.
    return QUrl(baseUrl().toString() + pathAndQuery);
}

void HttpServer::route(const QByteArray& path, HttpHandler handler)
{
    routes.insert(path, std::move(handler));
}

void HttpServer::route(const QByteArray& path, const HttpResponse& fixed)
{
    // The handler keeps its own copy and returns a fresh one each time, so the range changes made
    // in onReadyRead() do not carry over to the next request.
    routes.insert(path, [fixed](const HttpRequest&) { return fixed; });
}

void HttpServer::setFallback(HttpHandler handler)
{
    fallback = std::move(handler);
}

int HttpServer::requestCount(const QByteArray& path) const
{
    int n = 0;
    for (const HttpRequest& r : seen) {
        // The path comes without its query: "/a?x=1" and "/a?x=2" both count for "/a".
        if (r.url.path().toUtf8() == path)
            ++n;
    }
    return n;
}

void HttpServer::onNewConnection()
{
    // Takes every connection waiting, since several may have queued up by the time this runs.
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Data may already be buffered (the TLS handshake finished first).
        if (socket->bytesAvailable() > 0)
            QTimer::singleShot(0, socket, [this, socket] { onReadyRead(socket); });
    }
}

void HttpServer::onReadyRead(QTcpSocket* socket)
{
    // A request may arrive in several pieces. What has come so far stays with the socket and goes
    // when the socket is deleted.
    QByteArray buffer = socket->property("tp_buffer").toByteArray() + socket->readAll();
    socket->setProperty("tp_buffer", buffer);
    // One request per connection: later bytes are not parsed, and a queued call that comes after
    // the answer does not answer twice.
    if (socket->property("tp_done").toBool())
        return;
    const int headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    HttpRequest request;
    // "GET /a?b=1 HTTP/1.1" gives "GET" and "/a?b=1"; value() yields an empty string where a part
    // is absent.
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.target = first.value(1);
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    // Without the header the length is 0. With the head ending at 100 and a length of 5, the
    // request is whole at 109 bytes; until then the next readyRead starts the parsing over.
    const int length = request.headers.value("content-length").toInt();
    if (buffer.size() < headerEnd + 4 + length)
        return;
    request.body = buffer.mid(headerEnd + 4, length);
    request.url = baseUrl().resolved(QUrl::fromEncoded(request.target));
    socket->setProperty("tp_done", true);
    // Recorded before a handler is chosen, so requests that are left hanging or go to the fallback
    // are counted too.
    seen.append(request);
    emit requestReceived(request);

    const QByteArray path = request.url.path(QUrl::FullyDecoded).toUtf8();
    const auto it = routes.constFind(path);
    HttpResponse response = it != routes.constEnd() ? (*it)(request) : fallback(request);
    const QByteArray range = request.headers.value("range");
    if (response.ranges && response.status == 200 && range.startsWith("bytes=")) {
        const QByteArray spec = range.mid(6);
        bool ok = false;
        // "bytes=400-" on a body of 1000 gives status 206, "bytes 400-999/1000" and the last 600
        // bytes. A start of 0, one at or past the end, or "bytes=-500", where no number precedes
        // the dash, leaves the whole body with status 200.
        const qint64 from = spec.left(spec.indexOf('-')).toLongLong(&ok);
        if (ok && from > 0 && from < response.body.size()) {
            const qint64 total = response.body.size();
            response.status = 206;
            const QByteArray contentRange = "bytes " + QByteArray::number(from) + '-' + QByteArray::number(total - 1)
                + '/' + QByteArray::number(total);
            response.headers.append(qMakePair(QByteArray("Content-Range"), contentRange));
            response.body = response.body.mid(from);
            // Moves the limits to the shortened body: cutAfter 700 with a start of 400 becomes
            // 300. A start past the limit gives 0, which sends no body; -1 must stay as it is, as
            // it means no limit.
            if (response.cutAfter >= 0)
                response.cutAfter = qMax<qint64>(0, response.cutAfter - from);
            if (response.stallAfter >= 0)
                response.stallAfter = qMax<qint64>(0, response.stallAfter - from);
        }
    }
    if (response.ranges)
        response.headers.append(qMakePair(QByteArray("Accept-Ranges"), QByteArray("bytes")));
    if (response.hang)
        return;
    if (response.delayMs > 0) {
        // The client may leave during the delay, and the socket is then deleted; the guard turns
        // null and the answer is dropped.
        QPointer<QTcpSocket> guard(socket);
        QTimer::singleShot(response.delayMs, this, [this, guard, response] {
            if (guard)
                respond(guard, response);
        });
        return;
    }
    respond(socket, response);
}

void HttpServer::respond(QTcpSocket* socket, const HttpResponse& response)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    head += "Content-Type: " + response.contentType + "\r\n";
    // The length is that of the whole body, even when less is sent below; that is how a client can
    // tell that the answer was cut short.
    if (response.chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    head += "Connection: close\r\n";
    for (const auto& h : response.headers)
        head += h.first + ": " + h.second + "\r\n";
    head += "\r\n";
    socket->write(head);
    // Checked first, so a stall wins over cutAfter and bytesPerSecond.
    if (response.stallAfter >= 0) {
        // The connection closes only with the server.
        socket->write(response.body.left(response.stallAfter));
        return;
    }
    const QByteArray body = response.cutAfter >= 0 ? response.body.left(response.cutAfter) : response.body;
    // 32000 bytes a second makes pieces of 3200. Below 10 the division gives 0, and the minimum of
    // 1 keeps the offset moving so that the answer ends.
    if (response.bytesPerSecond > 0) {
        // Sent as an encoder on the server would make it, or over a slow
        // link: a piece every tenth of a second.
        const qsizetype piece = std::max<qsizetype>(1, response.bytesPerSecond / 10);
        // Owned by the socket, so the sending stops when the client leaves and the socket is
        // deleted.
        auto* timer = new QTimer(socket);
        auto at = std::make_shared<qsizetype>(0);
        const bool chunked = response.chunked;
        QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, body, piece, at, chunked] {
            // The end is noticed on the tick after the last piece; an empty body ends on the first
            // tick.
            if (*at >= body.size()) {
                timer->stop();
                if (chunked)
                    socket->write("0\r\n\r\n");
                socket->disconnectFromHost();
                return;
            }
            const QByteArray part = body.mid(*at, piece);
            *at += part.size();
            socket->write(chunked ? QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n" : part);
        });
        timer->start(100);
        return;
    }
    if (response.chunked) {
        // 40000 bytes go out as chunks of 16384, 16384 and 7232, their sizes written in hex: 4000,
        // 4000 and 1c40.
        constexpr qsizetype chunk = 16 * 1024;
        for (qsizetype at = 0; at < body.size(); at += chunk) {
            const QByteArray piece = body.mid(at, chunk);
            socket->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
        }
        // The chunk of size zero marks the end of the body; an empty body consists of it alone.
        socket->write("0\r\n\r\n");
    } else {
        socket->write(body);
    }
    // Closes only after the buffered bytes are written, so the answer is not lost.
    socket->disconnectFromHost();
}

bool HttpServer::makeSelfSignedCertificate(QSslCertificate* cert, QSslKey* key)
{
    QTemporaryDir dir;
    if (!dir.isValid())
        return false;
    const QString certPath = dir.filePath(QStringLiteral("cert.pem"));
    const QString keyPath = dir.filePath(QStringLiteral("key.pem"));
    QProcess p;
    // -nodes leaves the key unencrypted, so it can be read without a passphrase. The address is
    // also given as a subjectAltName, where clients look when they check an IP address.
    p.start(QStringLiteral("openssl"),
            {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
             QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
             QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"),
             QStringLiteral("-keyout"), keyPath, QStringLiteral("-out"), certPath});
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return false;
    QFile c(certPath), k(keyPath);
    if (!c.open(QIODevice::ReadOnly) || !k.open(QIODevice::ReadOnly))
        return false;
    *cert = QSslCertificate(c.readAll(), QSsl::Pem);
    *key = QSslKey(k.readAll(), QSsl::Rsa, QSsl::Pem);
    // Data that does not parse as PEM gives null objects, which count as failure.
    return !cert->isNull() && !key->isNull();
}

} // namespace testsupport
