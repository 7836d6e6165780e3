#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QSslCertificate>
#include <QSslKey>
#include <QUrl>

#include <functional>

class QTcpServer;
class QTcpSocket;

namespace testsupport {

struct HttpRequest
{
    QByteArray method;
    QByteArray target; // path with query, as sent
    QUrl url;          // target resolved against the server's base URL
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

struct HttpResponse
{
    int status = 200;
    QByteArray contentType = "application/octet-stream";
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    int delayMs = 0;   // answer this much later
    bool hang = false; // accept the request and never answer
    // Media streams: answer "Range: bytes=N-" with 206 and the rest of the body.
    bool ranges = false;
    // A stream cut short: announce the whole body but send only its first
    // cutAfter bytes (counted from the start of the body, also in a range
    // answer), then close. -1: send it all.
    qint64 cutAfter = -1;
    // A server that stops sending: announce the whole body, send only its
    // first stallAfter bytes, then keep the connection open and silent.
    // -1: send it all.
    qint64 stallAfter = -1;
    // A live stream: the body in chunks, with no length announced.
    bool chunked = false;
    // Send the body at this pace (as it is encoded, or over a slow link); 0: at once.
    qint64 bytesPerSecond = 0;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// A loopback HTTP (or HTTPS) server that lives in the test's event loop.
// Every answer closes its connection, which keeps the parsing trivial.
class HttpServer : public QObject
{
    Q_OBJECT

public:
    explicit HttpServer(QObject* parent = nullptr);
    ~HttpServer() override;

    bool listen();                                                   // http on 127.0.0.1, free port
    bool listenTls(const QSslCertificate& cert, const QSslKey& key); // https on 127.0.0.1, free port

    quint16 port() const;
    QUrl baseUrl() const; // "http://127.0.0.1:PORT" (or https)
    QUrl url(const QString& pathAndQuery) const;

    // Exact path match (query ignored); a later route for the same path wins.
    void route(const QByteArray& path, HttpHandler handler);
    void route(const QByteArray& path, const HttpResponse& fixed);
    // Used when no route matches; the default answers 404.
    void setFallback(HttpHandler handler);

    QList<HttpRequest> requests() const { return seen; }
    int requestCount(const QByteArray& path) const;
    void clearRequests() { seen.clear(); }

    // Makes a self-signed certificate for 127.0.0.1 with openssl; empty on failure.
    static bool makeSelfSignedCertificate(QSslCertificate* cert, QSslKey* key);

signals:
    void requestReceived(const testsupport::HttpRequest& request);

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);
    void respond(QTcpSocket* socket, const HttpResponse& response);

    QTcpServer* server = nullptr;
    bool tls = false;
    QMap<QByteArray, HttpHandler> routes;
    HttpHandler fallback;
    QList<HttpRequest> seen;
};

} // namespace testsupport
