/*
 * Each test starts its own loopback server, registers canned responses by path, and sends real
 * requests through a QNetworkAccessManager. The QTRY macros run the event loop until the reply
 * finishes, which lets client and server work in the same thread. Checks then look at what the
 * client received and, in the plain test, at what the server recorded.
 */
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

#include "tests/support/httpserver.h"

using testsupport::HttpResponse;
using testsupport::HttpServer;

// The loopback server is the base of most network tests: prove it answers
// plain and TLS requests, honours delays and hangs, and records requests.
class TestHttpServer : public QObject
{
    Q_OBJECT

    static QNetworkReply* get(QNetworkAccessManager& nam, const QUrl& url)
    {
        // The limit aborts a stalled transfer, so the reply finishes with an error rather than
        // staying open.
        QNetworkRequest req(url);
        req.setTransferTimeout(5000);
        return nam.get(req);
    }

private slots:
    void plainRouteAndFallback()
    {
        HttpServer server;
        QVERIFY(server.listen());
        HttpResponse ok;
        ok.contentType = "text/plain";
        ok.body = "hello";
        server.route("/a b", ok);
        // The manager is the parent of its replies, so they are freed with it when the test
        // returns.
        QNetworkAccessManager nam;
        // The route is registered as "/a b", so this request matches only if the server decodes
        // %20 and leaves the query out of the lookup.
        QNetworkReply* r = get(nam, server.url(QStringLiteral("/a%20b?x=1")));
        QTRY_VERIFY(r->isFinished());
        QCOMPARE(r->readAll(), QByteArray("hello"));
        // value(0) gives a default entry when nothing was recorded, so the comparison fails
        // instead of reading out of range.
        QCOMPARE(server.requests().value(0).url.query(), QStringLiteral("x=1"));
        QNetworkReply* missing = get(nam, server.url(QStringLiteral("/nothing")));
        QTRY_VERIFY(missing->isFinished());
        QCOMPARE(missing->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);
        QCOMPARE(server.requestCount("/a b"), 1);
    }

    void hangEndsByTimeout()
    {
        HttpServer server;
        QVERIFY(server.listen());
        HttpResponse hang;
        hang.hang = true;
        server.route("/stall", hang);
        QNetworkAccessManager nam;
        QNetworkRequest req(server.url(QStringLiteral("/stall")));
        // The client gives up after 300 ms, far inside the 10-second wait below, and Qt reports
        // its own abort as OperationCanceledError.
        req.setTransferTimeout(300);
        QNetworkReply* r = nam.get(req);
        QTRY_VERIFY_WITH_TIMEOUT(r->isFinished(), 10000);
        QCOMPARE(r->error(), QNetworkReply::OperationCanceledError);
    }

    void tlsWithTrustedSelfSignedCertificate()
    {
        QSslCertificate cert;
        QSslKey key;
        QVERIFY(HttpServer::makeSelfSignedCertificate(&cert, &key));
        HttpServer server;
        QVERIFY(server.listenTls(cert, key));
        HttpResponse ok;
        // These 3145728 bytes need at least 192 TLS records of 16 KiB, so the size check covers a
        // body delivered in many pieces.
        ok.body = QByteArray(3 * 1024 * 1024, 'x');
        ok.delayMs = 50;
        server.route("/big", ok);
        QNetworkAccessManager nam;
        QNetworkRequest req(server.url(QStringLiteral("/big")));
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        // A self-signed certificate is its own issuer, so it has to be among the CA certificates
        // for the handshake to pass. Adding it to a copy of the default configuration leaves other
        // requests unaffected.
        conf.addCaCertificate(cert);
        req.setSslConfiguration(conf);
        QNetworkReply* r = nam.get(req);
        QTRY_VERIFY_WITH_TIMEOUT(r->isFinished(), 20000);
        QCOMPARE(r->error(), QNetworkReply::NoError);
        QCOMPARE(r->readAll().size(), 3 * 1024 * 1024);

        // Without trusting the certificate the request must fail (a fresh
        // manager: one that already accepted the peer may reuse its session).
        QNetworkAccessManager fresh;
        // get() sets no TLS configuration, so this request uses the defaults, which lack the
        // certificate.
        QNetworkReply* untrusted = get(fresh, server.url(QStringLiteral("/big")));
        QTRY_VERIFY_WITH_TIMEOUT(untrusted->isFinished(), 20000);
        QCOMPARE(untrusted->error(), QNetworkReply::SslHandshakeFailedError);
    }
};

// QTest runs here with a QCoreApplication, which supplies the event loop that networking needs
// without requiring a display.
QTEST_GUILESS_MAIN(TestHttpServer)
#include "tst_httpserver.moc"
