#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>

class QTcpServer;
class QTcpSocket;

namespace testsupport {

// A loopback Subsonic server for tests. It decodes query values form-style
// as real servers do ("+" is a blank), checks the authentication
// parameters of every request (u, t = md5(password + s), s, v, c, f),
// answers ping, getAlbumList2, getAlbum, getCoverArt and stream in the JSON
// form of the REST API, keeps connections alive like a real server, counts
// the getAlbum requests it holds open, and can fail or stall chosen requests.
class SubsonicStub : public QObject
{
    Q_OBJECT

public:
    enum class Fault {
        None,
        HttpError,   // HTTP 500 with an HTML body
        ServerError, // status "failed" envelope, code 70
        Stall,       // read the request and never answer
        Html,        // HTTP 200 with an HTML page instead of JSON
    };

    explicit SubsonicStub(QObject* parent = nullptr);
    ~SubsonicStub() override;

    bool listen();
    // The server URL to configure: "http://127.0.0.1:PORT" plus the base path.
    QUrl baseUrl() const;
    void setBasePath(const QString& path); // e.g. "/music"; before listen or after, either
    void setCredentials(const QString& user, const QString& password);

    // Generated library: album ids "al-00000"… in alphabetical order, each
    // with `songsPerAlbum` songs "so-00000-00"….
    void setLibrary(int albums, int songsPerAlbum);
    // Adds (or replaces) one album with the given song objects.
    void setAlbum(const QString& id, const QJsonArray& songs);
    // Raw album-list entries appended after the generated ones (e.g. an id
    // given as a number).
    void addRawAlbumEntry(const QJsonValue& entry);

    void setPingInfo(const QString& type, const QString& serverVersion);
    void setMethodFault(const QString& method, Fault fault);
    void setAlbumFault(const QString& albumId, Fault fault);
    // Every getAlbum answer waits this long (so requests pile up).
    void setAlbumDelay(int ms);

    // Observations.
    int requestCount(const QString& method) const { return counts.value(method); }
    int authFailures() const { return badAuth; }
    int albumsOpen() const { return openAlbums; }
    int maxAlbumsOpen() const { return maxOpenAlbums; }
    QList<int> listOffsets() const { return offsets; }
    QList<QUrl> requestUrls() const { return urls; }
    // The request targets as sent on the request line (path and query).
    QList<QByteArray> requestTargets() const { return targets; }
    QByteArray coverBytes(const QString& coverId) const;
    QByteArray streamBytes(const QString& songId) const;

    static QString albumId(int index);
    static QString songId(int album, int track);

signals:
    void requestSeen(const QString& method);

private:
    struct Conn
    {
        QByteArray buffer;
        bool albumOpen = false;
    };

    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);
    void handle(QTcpSocket* socket, const QByteArray& target);
    void answer(QTcpSocket* socket, int status, const QByteArray& contentType, const QByteArray& body);
    void answerJson(QTcpSocket* socket, const QJsonObject& payload);
    void answerFault(QTcpSocket* socket, Fault fault);
    void closeAlbum(QTcpSocket* socket);
    QJsonArray songsOf(const QString& albumId) const;

    QTcpServer* server = nullptr;
    QString basePath;
    QString user = QStringLiteral("alice");
    QString password = QStringLiteral("sesame");
    int generatedAlbums = 0;
    int generatedSongs = 0;
    QHash<QString, QJsonArray> customAlbums;
    QList<QString> customOrder;
    QJsonArray rawEntries;
    QString pingType;
    QString pingVersion;
    QHash<QString, Fault> methodFaults;
    QHash<QString, Fault> albumFaults;
    int albumDelayMs = 0;
    QHash<QTcpSocket*, Conn> conns;

    QHash<QString, int> counts;
    int badAuth = 0;
    int openAlbums = 0;
    int maxOpenAlbums = 0;
    QList<int> offsets;
    QList<QUrl> urls;
    QList<QByteArray> targets;
};

} // namespace testsupport
