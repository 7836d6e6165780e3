#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

#include "core/subsonicserver.h"
#include "core/track.h"

class QNetworkAccessManager;

// The one client of Subsonic/OpenSubsonic servers: authenticated REST
// requests, the connection test, a full library sync, stream and cover URLs
// and the stored server list (passwords live in the desktop's secret store).
// GUI thread only.
class SubsonicClient : public QObject
{
    Q_OBJECT

public:
    using QueryParams = QList<QPair<QString, QString>>;

    SubsonicClient(SubsonicServer server, QObject* parent);

    // Connection test, answered by pinged().
    void ping();

    // Full library sync; ignored while one runs.
    void startSync();
    // Stops a running sync without a final signal.
    void cancelSync();

    // Every request of this client fails once it has run this long without
    // finishing (30 s unless changed).
    void setTransferTimeout(int ms);

    // The authenticated REST URL of one API method; empty when the server's
    // URL is blank. Every call draws a fresh salt.
    static QUrl restUrl(const SubsonicServer& server, const QString& method,
                        const QueryParams& params = {});
    static QString coverArtUrl(const SubsonicServer& server, const QString& coverId);
    // The stream URL of a "subsonic://server/song" URI; empty when the server
    // is not configured.
    static QString streamUrl(const QUrl& uri);
    static QUrl trackUri(const QString& serverId, const QString& songId);
    static QString songIdFromUri(const QUrl& uri);
    static QString newId();

    // The stored server list, passwords included.
    static QList<SubsonicServer> servers();
    static SubsonicServer server(const QString& id);
    // Returns the names of the servers whose password the secret store did
    // not take: those are kept for this run only. Waits for the store, up
    // to its bound for each password: not for the window.
    static QStringList saveServers(const QList<SubsonicServer>& list);
    // The same without waiting: the settings file is written and the
    // passwords are known to this run at once; the store is asked in the
    // background, after the store calls of saves and resets still under way.
    // `done` runs once, from the event loop, when the store has answered or
    // its waits ran out, with the names of the servers whose password it did
    // not take and of the removed ones whose password it did not remove; not
    // at all once `context` is gone. GUI thread.
    static void saveServers(const QList<SubsonicServer>& list, QObject* context,
                            std::function<void(QStringList notStored, QStringList notRemoved)> done);

    // Starts reading the stored servers' passwords in the background. From
    // then on no lookup of this process waits for the secret store: a
    // password still being read, or one the store would not give, reads as
    // empty. GUI thread.
    static void loadPasswords();
    // The same, and `done` runs once, from the event loop, when every read
    // has ended, with the names of the servers whose password could not be
    // read; not at all once `context` is gone.
    static void loadPasswords(QObject* context, std::function<void(QStringList unreadable)> done);
    enum class PasswordState { Known, Loading, Unreadable };
    static PasswordState passwordState(const QString& id);
    // Runs `then` once the server's password is read or could not be: at
    // once (within the call) when no read of it is under way.
    static void whenPasswordSettled(const QString& id, QObject* context, std::function<void()> then);
    // Removes the stored password of every configured server, in the
    // background, after the store calls of saves still under way; `done`
    // gets an empty text on success, else the store's error and whether no
    // store could be reached at all (rather than one that refused); nothing
    // else is changed then. GUI thread.
    static void removeStoredPasswords(QObject* context, std::function<void(QString error, bool unreachable)> done);
    // What the user is told when a server's password could not be read.
    static QString passwordUnreadableText();

    // The record with a user name and password written into its URL
    // ("http://user:secret@host") taken out into its own fields, which they
    // replace, and the URL without them: the URL goes into the settings
    // file as it is. A URL without them is left as written.
    static SubsonicServer withoutUrlCredentials(SubsonicServer server);

    // A URL as it may appear in a log line or on screen: no user-info, and
    // the token, salt and any password parameter masked.
    static QString redactedUrl(const QUrl& url);

signals:
    void pinged(bool ok, QString message);
    void syncStatus(QString message);
    void songsReady(QString serverId, QList<Track> tracks, qlonglong epoch);
    void syncFinished(QString serverId, qlonglong epoch);
    void syncFailed(QString serverId, QString message);
    // The sync ended with some albums not fetched: the songs of the others
    // went out in songsReady; `message` says what arrived and what did not.
    // Nothing may be pruned after it.
    void syncIncomplete(QString serverId, QString message);

private:
    void getJson(const QUrl& url, std::function<void(const QJsonObject&)> onOk,
                 std::function<void(const QString&)> onError);
    void fetchAlbumPage(int offset);
    void pumpAlbums();
    void checkDone();
    QString syncLabel() const;

    SubsonicServer serverConfig;
    QNetworkAccessManager* net = nullptr;
    bool syncing = false;
    qint64 epoch = 0;
    QList<QString> albumQueue;
    int inFlight = 0;
    int albumsDone = 0;
    bool listDone = false;
    int albumsFailed = 0; // failed album requests of this sync: nothing is pruned then
    int songsSent = 0;    // songs of this sync that went out in songsReady
};
