/*
 * Runs a SubsonicClient against a SubsonicStub, a small HTTP server in the test, and checks the
 * URLs the client builds, its connection test and its library sync. A sync test fills the stub,
 * attaches a SyncRecorder, calls startSync(), waits for a closing signal, and then compares the
 * recorded signals with the stub's own request counts. A message handler gathers the client's log
 * lines into globals shared by all tests, so init() clears them before each test function and data
 * row. Log wording matters here: album requests are counted from it, and verifyNoSecrets()
 * searches it for the secrets found in the URLs the stub received.
 */
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QUrlQuery>

#include "remote/subsonicclient.h"
#include "tests/support/subsonicstub.h"

using testsupport::SubsonicStub;

namespace {

// Every log line of the run, and a live count of the album requests the
// client has issued but not yet handled (its own view, which a server cannot
// see past Qt's per-host connection limit).
QStringList logLines;
// Album requests seen in the log. The number open at a moment is this minus albumsHandled.
int albumGets = 0;
// Raised only by the songsReady connection in syncAlbums(). In the other tests it stays 0, so
// maxClientAlbumsOpen says nothing useful there.
int albumsHandled = 0;
// High-water mark of open requests. It is updated only when a request is logged, because the
// difference can grow at no other moment.
int maxClientAlbumsOpen = 0;
QtMessageHandler previousHandler = nullptr;

// Keeps the text of every message, whatever its type, so that tests can search debug and info
// lines as well as warnings.
void collectLog(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    logLines.append(message);
    // The ".view" right after "getAlbum" matters: it keeps the page requests, which go to
    // getAlbumList2, out of the count.
    if (message.startsWith(QLatin1String("[subsonic] GET ")) && message.contains(QLatin1String("/rest/getAlbum.view"))) {
        ++albumGets;
        // With three requests logged and one handled, 3 - 1 = 2 are open.
        maxClientAlbumsOpen = std::max(maxClientAlbumsOpen, albumGets - albumsHandled);
    }
    // Debug and info lines are collected but not passed on, which keeps the test output short.
    // Warnings and worse still reach the handler that was there before.
    if (type != QtInfoMsg && type != QtDebugMsg && previousHandler)
        previousHandler(type, context, message);
}

// Leaves previousHandler alone, since that belongs to the whole run and not to one test.
void resetCounters()
{
    logLines.clear();
    albumGets = 0;
    albumsHandled = 0;
    maxClientAlbumsOpen = 0;
}

// Describes the stub as a server the client can log in to: the stub accepts this user and password
// unless setCredentials() changed them. The address is read here, so the tests call listen()
// first. The id is fixed, so a second call gives the same id for comparison. An empty name makes
// the client show the id instead.
SubsonicServer serverFor(const SubsonicStub& stub, const QString& name = QStringLiteral("Home"))
{
    SubsonicServer s;
    s.id = QStringLiteral("0123456789abcdef0123456789abcdef");
    s.name = name;
    s.url = stub.baseUrl().toString();
    s.user = QStringLiteral("alice");
    s.password = QStringLiteral("sesame");
    return s;
}

// Keeps the order and any repeated key, so comparing the result with a list checks the order of
// the query and not just its contents.
QStringList queryKeys(const QUrl& url)
{
    QStringList keys;
    const auto items = QUrlQuery(url).queryItems();
    for (const auto& item : items)
        keys.append(item.first);
    return keys;
}

// The signals of one sync, in the order they came.
struct SyncRecorder
{
    // The spies record from this moment on, so a recorder must exist before startSync(), which can
    // emit syncFailed before it returns.
    explicit SyncRecorder(SubsonicClient* client)
        : status(client, &SubsonicClient::syncStatus),
          songs(client, &SubsonicClient::songsReady),
          finished(client, &SubsonicClient::syncFinished),
          failed(client, &SubsonicClient::syncFailed),
          incomplete(client, &SubsonicClient::syncIncomplete)
    {
    }
    // A sync closes with one of three signals: finished, failed, or incomplete when some albums
    // could not be fetched. Waiting for any of them lets a test that expects one outcome fail at
    // once on another, instead of running into the time limit. A cancelled sync sends none of
    // them, so it has to be awaited in another way.
    bool ended() const { return finished.size() + failed.size() + incomplete.size() > 0; }
    QStringList statusTexts() const
    {
        QStringList out;
        for (const auto& args : status)
            out.append(args.at(0).toString());
        return out;
    }
    // Joins the batches of all songsReady signals in the order they came. The list is the second
    // argument, between the server id and the time stamp of the sync.
    QList<Track> allTracks() const
    {
        QList<Track> out;
        for (const auto& args : songs)
            out += args.at(1).value<QList<Track>>();
        return out;
    }
    QSignalSpy status;
    QSignalSpy songs;
    QSignalSpy finished;
    QSignalSpy failed;
    QSignalSpy incomplete;
};

// Milliseconds. It is twice the client's default transfer timeout of 30 s, so a request that hangs
// shows up as the client's own error before the test gives up.
constexpr int longWait = 60000;

// No log line and no given text carries the password, or the token or salt
// of any request the server saw (they would let a reader replay it).
void verifyNoSecrets(const SubsonicStub& stub, const QStringList& texts = {})
{
    // A failed check returns from this helper only; the calling test is marked as failed but runs
    // on.
    const QStringList all = logLines + texts;
    // Without a single request the loop below would check nothing and still pass.
    QVERIFY(!stub.requestUrls().isEmpty());
    for (const QUrl& url : stub.requestUrls()) {
        const QUrlQuery q(url);
        QStringList secrets{q.queryItemValue("t")};
        // A short salt is left out because a few hex digits turn up by chance: a salt "12" would
        // be found in many port numbers or ids. From 12 digits on a match is no accident.
        if (q.queryItemValue("s").size() >= 12)
            secrets.append(q.queryItemValue("s"));
        // value(0) gives an empty string when the list is empty, so the message can be formed
        // whether or not there is a match.
        for (const QString& secret : std::as_const(secrets))
            QVERIFY2(all.filter(secret).isEmpty(), qPrintable(all.filter(secret).value(0)));
    }
    // The password is the same for all requests made with serverFor(), so one search is enough,
    // while token and salt are looked up per request.
    QVERIFY2(all.filter(QStringLiteral("sesame")).isEmpty(), qPrintable(all.filter(QStringLiteral("sesame")).value(0)));
}

} // namespace

// Qt Test runs the private slots in the order of their declaration. A slot ending in _data fills
// the table for the slot of the same name, which then runs once per row. A new test has to be
// declared here to be run at all.
class TestSubsonicClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void restUrl_data();
    void restUrl();
    void restUrlFreshSaltAndBlankServer();
    void coverArtUrlQueryOrder();
    void redactedUrl_data();
    void redactedUrl();
    void trackUriRoundTrip_data();
    void trackUriRoundTrip();
    void newIdForm();

    void ping_data();
    void ping();
    void pingConnectionRefused();
    void pingBlankUrl();

    void syncAlbums_data();
    void syncAlbums();
    void syncAlbumListEntries();
    void reservedCharactersReachTheServer();
    void logLinesKeepPercentTexts();
    void syncNotConfigured_data();
    void syncNotConfigured();
    void syncBlankUrl();
    void syncStartedTwice();
    void syncListFails_data();
    void syncListFails();
    void cancelWithRepliesOpen();
    void stalledRequestTimesOut_data();
    void stalledRequestTimesOut();
    void failedAlbumPrunesNothing_data();
    void failedAlbumPrunesNothing();
    void songMapping_data();
    void songMapping();
};

void TestSubsonicClient::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
    QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
    // Signal spies keep arguments as QVariant, and songsReady carries a list of tracks, so the
    // types are registered before the first spy is made.
    registerTrackMetaTypes();
    // Stays installed for the whole run. The handler it replaces is kept so that collectLog() can
    // forward warnings to it.
    previousHandler = qInstallMessageHandler(collectLog);
}

// Qt Test calls this before every data row too, so counts and log lines from one row cannot leak
// into the next.
void TestSubsonicClient::init()
{
    resetCounters();
}

void TestSubsonicClient::restUrl_data()
{
    QTest::addColumn<QString>("serverUrl");
    QTest::addColumn<QString>("expectedPrefix");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");

    QTest::newRow("plain") << "http://music.example:4040" << "http://music.example:4040/rest/getAlbum.view"
                           << "alice" << "sesame";
    // Both the blanks around the address and all three trailing slashes must go, or the path would
    // start with "////rest".
    QTest::newRow("blanks and trailing slashes trimmed")
        << "  http://music.example:4040///  " << "http://music.example:4040/rest/getAlbum.view" << "alice"
        << "sesame";
    QTest::newRow("base path kept") << "https://example.org/sub/" << "https://example.org/sub/rest/getAlbum.view"
                                    << "alice" << "sesame";
    // Only the address is trimmed. Blanks at the ends of the user name and the password belong to
    // them, and "&" and "=" must not split the query. The umlauts make the token depend on the
    // encoding, as each takes two bytes in UTF-8 but one in Latin-1.
    QTest::newRow("user and password used as stored, UTF-8 token")
        << "http://h" << "http://h/rest/getAlbum.view" << " bob&co=1 " << "pässwörd ";
}

void TestSubsonicClient::restUrl()
{
    QFETCH(QString, serverUrl);
    QFETCH(QString, expectedPrefix);
    QFETCH(QString, user);
    QFETCH(QString, password);

    SubsonicServer s;
    s.url = serverUrl;
    s.user = user;
    s.password = password;
    // The blank and the "&" in the id show whether a parameter value is escaped: left as it is,
    // the "&" would end the value after "a b".
    const QUrl url = SubsonicClient::restUrl(s, QStringLiteral("getAlbum"), {{QStringLiteral("id"), QStringLiteral("a b&c")}});
    QCOMPARE(url.adjusted(QUrl::RemoveQuery).toString(), expectedPrefix);

    const QUrlQuery q(url);
    // The caller's own parameters come first, followed by the login and protocol ones in a fixed
    // order.
    QCOMPARE(queryKeys(url), (QStringList{"id", "u", "t", "s", "v", "c", "f"}));
    // The default decoding can leave some percent sequences in place, so full decoding is asked
    // for wherever the value may hold reserved characters.
    QCOMPARE(q.queryItemValue("id", QUrl::FullyDecoded), QStringLiteral("a b&c"));
    QCOMPARE(q.queryItemValue("u", QUrl::FullyDecoded), user);
    QCOMPARE(q.queryItemValue("v"), QStringLiteral("1.16.1"));
    QCOMPARE(q.queryItemValue("c"), QStringLiteral("ZeruroRerori"));
    QCOMPARE(q.queryItemValue("f"), QStringLiteral("json"));

    const QString salt = q.queryItemValue("s");
    QVERIFY2(QRegularExpression("^[0-9a-f]{2,16}$").match(salt).hasMatch(), qPrintable(salt));
    const QString token = q.queryItemValue("t");
    QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(token).hasMatch());
    // The token is the MD5 of the password followed directly by the salt, both as UTF-8, in
    // lower-case hex. The salt is random, so the expected value is worked out from the one found
    // in the URL.
    QCOMPARE(token.toLatin1(), QCryptographicHash::hash((password + salt).toUtf8(), QCryptographicHash::Md5).toHex());
    // Searched without its outer blanks, so that the way a URL writes a blank cannot hide a match.
    QVERIFY(!url.toString().contains(password.trimmed()));
}

void TestSubsonicClient::restUrlFreshSaltAndBlankServer()
{
    SubsonicServer s;
    s.url = QStringLiteral("http://h");
    s.user = QStringLiteral("u");
    s.password = QStringLiteral("p");
    QSet<QString> salts;
    // A set drops duplicates, so a single repeated salt among the 20 URLs would leave 19 entries.
    for (int i = 0; i < 20; ++i) {
        const QUrlQuery q(SubsonicClient::restUrl(s, QStringLiteral("ping")));
        salts.insert(q.queryItemValue("s"));
    }
    QCOMPARE(salts.size(), 20);

    // An address of blanks only is empty once trimmed. Both builders then return an empty result
    // rather than a URL without a host.
    s.url = QStringLiteral("   ");
    QVERIFY(SubsonicClient::restUrl(s, QStringLiteral("ping")).isEmpty());
    QVERIFY(SubsonicClient::coverArtUrl(s, QStringLiteral("c1")).isEmpty());
}

void TestSubsonicClient::coverArtUrlQueryOrder()
{
    SubsonicServer s;
    s.url = QStringLiteral("http://h:4533/");
    // A cover URL needs no credentials to be built.
    const QUrl url(SubsonicClient::coverArtUrl(s, QStringLiteral("al-1")));
    QCOMPARE(url.path(), QStringLiteral("/rest/getCoverArt.view"));
    // The same order as in restUrl(). The login keys are present even though user and password are
    // empty here.
    QCOMPARE(queryKeys(url), (QStringList{"id", "u", "t", "s", "v", "c", "f"}));
    QCOMPARE(QUrlQuery(url).queryItemValue("id"), QStringLiteral("al-1"));
}

void TestSubsonicClient::redactedUrl_data()
{
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<QString>("expected");

    // The masked keys leave their place and are added again at the end, "t" before "s", while the
    // others keep their order. Tests that check how a request line in the log ends rely on this.
    QTest::newRow("token and salt masked, moved to the end")
        << QUrl("http://h/rest/getAlbum.view?id=7&u=alice&t=abcdef&s=12&v=1.16.1&c=ZeruroRerori&f=json")
        << "http://h/rest/getAlbum.view?id=7&u=alice&v=1.16.1&c=ZeruroRerori&f=json&t=***&s=***";
    QTest::newRow("clear password masked")
        << QUrl("http://h/rest/ping.view?u=alice&p=secret") << "http://h/rest/ping.view?u=alice&p=***";
    // User name and password in front of the host are dropped, but port and path stay. Only keys
    // that were in the URL are masked: there is no "s" here, so none is added.
    QTest::newRow("user-info stripped") << QUrl("https://alice:secret@h:8443/sub/rest/ping.view?t=x")
                                        << "https://h:8443/sub/rest/ping.view?t=***";
}

void TestSubsonicClient::redactedUrl()
{
    QFETCH(QUrl, url);
    QFETCH(QString, expected);
    QCOMPARE(SubsonicClient::redactedUrl(url), expected);
}

void TestSubsonicClient::trackUriRoundTrip_data()
{
    QTest::addColumn<QString>("songId");
    QTest::addColumn<QString>("expectedId");

    QTest::newRow("plain") << "so-1" << "so-1";
    QTest::newRow("slash and blank") << "dir/a song" << "dir/a song";
    // Unescaped, "#" or "?" would end the path, leaving "100%" as the id, and the lone "%" would
    // not be a valid escape.
    QTest::newRow("percent and hash") << "100%#x?y" << "100%#x?y";
    // The path is "//x": one slash separates host and id, the other belongs to the id. Reading the
    // id back may therefore remove exactly one slash.
    QTest::newRow("leading slash: two in the path, one kept") << "/x" << "/x";
    QTest::newRow("empty") << "" << "";
}

void TestSubsonicClient::trackUriRoundTrip()
{
    QFETCH(QString, songId);
    QFETCH(QString, expectedId);
    const QUrl uri = SubsonicClient::trackUri(QStringLiteral("0123456789abcdef0123456789abcdef"), songId);
    QCOMPARE(uri.scheme(), QStringLiteral("subsonic"));
    // The server id travels as the host of the URI. QUrl turns host names into lower case, so an
    // id must be lower case already to come back unchanged.
    QCOMPARE(uri.host(), QStringLiteral("0123456789abcdef0123456789abcdef"));
    QCOMPARE(SubsonicClient::songIdFromUri(uri), expectedId);
    // The index key survives a round trip through its text form.
    QCOMPARE(SubsonicClient::songIdFromUri(QUrl(indexKey(uri))), expectedId);
}

void TestSubsonicClient::newIdForm()
{
    const QString a = SubsonicClient::newId();
    const QString b = SubsonicClient::newId();
    // Lower-case hex, the form in which an id can serve as the host of a track URI unchanged.
    QVERIFY2(QRegularExpression("^[0-9a-f]{32}$").match(a).hasMatch(), qPrintable(a));
    QVERIFY(a != b);
}

void TestSubsonicClient::ping_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("version");
    QTest::addColumn<int>("fault");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("message"); // "%tried" stands for the tried URL

    // Faults go through the table as int and are cast back to the enum in ping().
    const int none = int(SubsonicStub::Fault::None);
    // Type and version are joined by a blank. If one is empty the other stands alone, and if both
    // are empty the message is "Connected.", as the next three rows show.
    QTest::newRow("ok with type and version")
        << "navidrome" << "0.53.3 (13af8ed4)" << none << "sesame" << true << "navidrome 0.53.3 (13af8ed4)";
    QTest::newRow("ok with type only") << "gonic" << "" << none << "sesame" << true << "gonic";
    QTest::newRow("ok with version only") << "" << "1.2.3" << none << "sesame" << true << "1.2.3";
    QTest::newRow("ok, plain Subsonic") << "" << "" << none << "sesame" << true << "Connected.";
    QTest::newRow("wrong password: server's message")
        << "" << "" << none << "wrong" << false << "Wrong username or password.";
    QTest::newRow("server error envelope")
        << "" << "" << int(SubsonicStub::Fault::ServerError) << "sesame" << false
        << "The requested data was not found.";
    // The request succeeds at HTTP level, but the body is no Subsonic answer and brings no
    // message, so the client uses a text of its own.
    QTest::newRow("HTML page with status 200")
        << "" << "" << int(SubsonicStub::Fault::Html) << "sesame" << false << "Server rejected the request.";
    // Only "%tried" has a meaning for ping(). The wording of the error comes from Qt, so it is not
    // compared; the test only asks that there is some.
    QTest::newRow("HTTP 500 is a reply error")
        << "" << "" << int(SubsonicStub::Fault::HttpError) << "sesame" << false << "%error (tried %tried)";
}

void TestSubsonicClient::ping()
{
    QFETCH(QString, type);
    QFETCH(QString, version);
    QFETCH(int, fault);
    QFETCH(QString, password);
    QFETCH(bool, ok);
    QFETCH(QString, message);

    SubsonicStub stub;
    stub.setBasePath(QStringLiteral("/music"));
    QVERIFY(stub.listen());
    stub.setPingInfo(type, version);
    stub.setMethodFault(QStringLiteral("ping"), SubsonicStub::Fault(fault));

    SubsonicServer s = serverFor(stub);
    // With the base path this gives ".../music//", which must still lead to
    // ".../music/rest/ping.view".
    s.url += QStringLiteral("//");
    s.password = password;
    SubsonicClient client(s, nullptr);
    QSignalSpy pinged(&client, &SubsonicClient::pinged);
    client.ping();
    QTRY_COMPARE_WITH_TIMEOUT(pinged.size(), 1, longWait);

    const QString tried = stub.baseUrl().toString() + QStringLiteral("/rest/ping.view");
    if (message.contains(QLatin1String("%tried"))) {
        QVERIFY2(pinged.at(0).at(1).toString().endsWith(QStringLiteral(" (tried %1)").arg(tried)),
                 qPrintable(pinged.at(0).at(1).toString()));
        // " (tried " has 8 characters and ")" has 1, so anything longer than the URL plus 9 means
        // that an error text stands in front.
        QVERIFY(pinged.at(0).at(1).toString().size() > tried.size() + 9);
        // Exactly one failure line names the tried URL, so the log tells the same as the signal
        // without repeating it.
        QVERIFY(logLines.filter(QStringLiteral("[subsonic] ping failed: ")).filter(tried).size() == 1);
    } else {
        QCOMPARE(pinged.at(0).at(1).toString(), message);
    }
    QCOMPARE(pinged.at(0).at(0).toBool(), ok);
    QCOMPARE(stub.requestCount(QStringLiteral("ping")), 1);
    QCOMPARE(stub.authFailures(), password == QLatin1String("sesame") ? 0 : 1);
    // The "http" after "ping " picks the line that announces the request; a "ping failed" line
    // does not match.
    const QStringList pingLines = logLines.filter(QStringLiteral("[subsonic] ping http"));
    QCOMPARE(pingLines.size(), 1);
    QVERIFY2(pingLines.first().endsWith(QLatin1String("&c=ZeruroRerori&f=json&t=***&s=***")), qPrintable(pingLines.first()));
    verifyNoSecrets(stub, {pinged.at(0).at(1).toString()});
}

void TestSubsonicClient::pingConnectionRefused()
{
    // A port that is bound but not listening refuses connections, and no
    // other test can take it meanwhile.
    QTcpSocket holder;
    QVERIFY(holder.bind(QHostAddress::LocalHost, 0));
    const quint16 port = holder.localPort();

    SubsonicServer s;
    s.id = QStringLiteral("x");
    // The base path is there to show that the message names the full URL that was tried, not just
    // the host.
    s.url = QStringLiteral("http://127.0.0.1:%1/sub").arg(port);
    s.user = QStringLiteral("alice");
    s.password = QStringLiteral("sesame");
    SubsonicClient client(s, nullptr);
    QSignalSpy pinged(&client, &SubsonicClient::pinged);
    client.ping();
    QTRY_COMPARE_WITH_TIMEOUT(pinged.size(), 1, longWait);
    QCOMPARE(pinged.at(0).at(0).toBool(), false);
    QCOMPARE(pinged.at(0).at(1).toString(),
             QStringLiteral("Connection refused (tried http://127.0.0.1:%1/sub/rest/ping.view)").arg(port));
}

void TestSubsonicClient::pingBlankUrl()
{
    SubsonicServer s;
    s.url = QStringLiteral("  ");
    SubsonicClient client(s, nullptr);
    QSignalSpy pinged(&client, &SubsonicClient::pinged);
    client.ping();
    QCOMPARE(pinged.size(), 1); // at once, before ping() returns
    QCOMPARE(pinged.at(0).at(0).toBool(), false);
    QCOMPARE(pinged.at(0).at(1).toString(), QStringLiteral("Set the server URL, username and password first."));
}

void TestSubsonicClient::syncAlbums_data()
{
    QTest::addColumn<int>("albums");
    QTest::addColumn<QList<int>>("offsets");

    QTest::newRow("no albums") << 0 << QList<int>{0};
    // Albums are listed in pages of 500, and a page that is not full ends the listing. After
    // exactly 500 albums the client cannot know that it is done, so it asks again at offset 500
    // and gets nothing. With 1,234 the third page holds 234 and is the last.
    QTest::newRow("exactly one full page") << 500 << QList<int>{0, 500};
    QTest::newRow("1,234 albums over three pages") << 1234 << QList<int>{0, 500, 1000};
}

void TestSubsonicClient::syncAlbums()
{
    QFETCH(int, albums);
    QFETCH(QList<int>, offsets);

    SubsonicStub stub;
    QVERIFY(stub.listen());
    stub.setLibrary(albums, 2);
    stub.setAlbumDelay(3); // lets requests pile up to the limit

    SubsonicClient client(serverFor(stub), nullptr);
    SyncRecorder rec(&client);
    // Each album here has songs and so sends one batch, which makes the signal a fair mark for
    // "handled". The batch must be sent before the client logs its next album request: the other
    // way round, the count would reach 7 with six requests allowed.
    connect(&client, &SubsonicClient::songsReady, this, [] { ++albumsHandled; });
    client.startSync();
    QTRY_VERIFY_WITH_TIMEOUT(rec.ended(), 120000);

    QCOMPARE(rec.failed.size(), 0);
    QCOMPARE(rec.finished.size(), 1);
    const qlonglong epoch = rec.finished.at(0).at(1).toLongLong();
    // Shows that the stamp is in seconds: a value in milliseconds would be about a thousand times
    // too large.
    QVERIFY(qAbs(epoch - QDateTime::currentSecsSinceEpoch()) < 600);
    QCOMPARE(rec.finished.at(0).at(0).toString(), serverFor(stub).id);

    QCOMPARE(rec.songs.size(), albums);
    QSet<QString> keys;
    for (const auto& args : std::as_const(rec.songs)) {
        QCOMPARE(args.at(0).toString(), serverFor(stub).id);
        // All batches of a sync carry the stamp that syncFinished reports, so batches and final
        // signal can be matched.
        QCOMPARE(args.at(2).toLongLong(), epoch);
        const auto tracks = args.at(1).value<QList<Track>>();
        QCOMPARE(tracks.size(), 2);
        for (const Track& t : tracks)
            keys.insert(indexKey(t));
    }
    // Counts distinct keys, so a page fetched twice or an album delivered in place of another
    // would show. For 1,234 albums that makes 2,468.
    QCOMPARE(keys.size(), albums * 2);

    QCOMPARE(stub.listOffsets(), offsets);
    QCOMPARE(stub.requestCount(QStringLiteral("getAlbum")), albums);
    QCOMPARE(stub.authFailures(), 0);
    // The first limit is checked as the server sees it and the second as the client's log shows
    // it. Qt may hold back requests, so the server's count alone could hide too many being issued.
    QVERIFY2(stub.maxAlbumsOpen() <= 6, qPrintable(QString::number(stub.maxAlbumsOpen())));
    QVERIFY2(maxClientAlbumsOpen <= 6, qPrintable(QString::number(maxClientAlbumsOpen)));
    if (albums >= 500)
        QCOMPARE(maxClientAlbumsOpen, 6); // the parallelism is really used

    const QStringList texts = rec.statusTexts();
    QCOMPARE(texts.first(), QStringLiteral("Syncing Home…"));
    QCOMPARE(texts.last(), QString());
    // One opening text, one per album and an empty one that clears the display: 1,236 texts for
    // 1,234 albums, and just 2 for none. The last progress text is therefore the one before the
    // end.
    QCOMPARE(texts.size(), albums + 2);
    if (albums > 0)
        QCOMPARE(texts.at(texts.size() - 2), QStringLiteral("Syncing Home — %1 album(s)…").arg(albums));

    verifyNoSecrets(stub);
}

void TestSubsonicClient::syncAlbumListEntries()
{
    SubsonicStub stub;
    QVERIFY(stub.listen());
    stub.setLibrary(2, 1);
    stub.setAlbum(QStringLiteral("empty"), QJsonArray{});
    // These three entries have an id that is a number, missing or empty. Of the six entries in the
    // list, only the two library albums and the empty one can be asked for.
    stub.addRawAlbumEntry(QJsonObject{{"id", 42}, {"name", "number id"}});
    stub.addRawAlbumEntry(QJsonObject{{"name", "no id"}});
    stub.addRawAlbumEntry(QJsonObject{{"id", ""}});

    SubsonicClient client(serverFor(stub), nullptr);
    SyncRecorder rec(&client);
    client.startSync();
    QTRY_VERIFY_WITH_TIMEOUT(rec.ended(), longWait);
    QCOMPARE(rec.finished.size(), 1);
    QCOMPARE(stub.requestCount(QStringLiteral("getAlbum")), 3); // entries without a string id skipped
    QCOMPARE(rec.songs.size(), 2);                                // the empty album sends no batch…
    QCOMPARE(rec.statusTexts().filter(QStringLiteral("album(s)")).size(), 3); // …but is counted
}

// The stand-in decodes form-style like real servers: a "+" left as it is
// would arrive as a blank. A user name and ids holding "+", a blank and "%"
// must reach it as they are, in every kind of request.
void TestSubsonicClient::reservedCharactersReachTheServer()
{
    const QString user = QStringLiteral("me+ my%music@mail.org");
    // The id holds the literal text "%2B". Encoding turns its "%" into "%25"; decoding once too
    // often would turn it into "+" and ask for another album.
    const QString album = QStringLiteral("al+ 1%2B");
    const QString song = QStringLiteral("so+ 1%");
    const QString cover = QStringLiteral("co+ 1%20");
    SubsonicStub stub;
    QVERIFY(stub.listen());
    stub.setCredentials(user, QStringLiteral("sesame"));
    stub.setAlbum(album, QJsonArray{QJsonObject{{"id", song}, {"title", "Plus"}, {"coverArt", cover}}});
    SubsonicServer s = serverFor(stub);
    // The stub was told to expect this user; the one from serverFor() would be refused.
    s.user = user;

    SubsonicClient client(s, nullptr);
    QSignalSpy pinged(&client, &SubsonicClient::pinged);
    client.ping();
    QTRY_COMPARE_WITH_TIMEOUT(pinged.size(), 1, longWait);
    QVERIFY2(pinged.at(0).at(0).toBool(), qPrintable(pinged.at(0).at(1).toString()));

    SyncRecorder rec(&client);
    client.startSync();
    QTRY_VERIFY_WITH_TIMEOUT(rec.ended(), longWait);
    QCOMPARE(rec.finished.size(), 1);
    QCOMPARE(rec.songs.size(), 1);
    const QList<Track> tracks = rec.songs.at(0).at(1).value<QList<Track>>();
    QCOMPARE(tracks.size(), 1);
    QCOMPARE(SubsonicClient::songIdFromUri(tracks.at(0).url), song);

    QNetworkAccessManager net;
    const auto fetch = [&net](const QString& url) {
        // Strict parsing takes the text as it stands. The tolerant mode would repair stray percent
        // signs and so hide a badly encoded URL.
        QNetworkReply* reply = net.get(QNetworkRequest(QUrl(url, QUrl::StrictMode)));
        QSignalSpy done(reply, &QNetworkReply::finished);
        // On failure the QTRY macros execute a plain return, which does not compile in a lambda
        // that returns data. The inner lambda returns nothing and gives them a place to do so.
        [&] { QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, longWait); }();
        // The reply is deleted only when control is back in the event loop, so it can still be
        // read in the next line.
        reply->deleteLater();
        return reply->readAll();
    };
    QCOMPARE(fetch(SubsonicClient::restUrl(s, QStringLiteral("stream"), {{QStringLiteral("id"), song}})
                       .toString(QUrl::FullyEncoded)),
             stub.streamBytes(song));
    QCOMPARE(fetch(SubsonicClient::coverArtUrl(s, cover)), stub.coverBytes(cover));
    QCOMPARE(stub.authFailures(), 0);

    // On the request line every reserved character is percent-encoded.
    const QList<QByteArray> targets = stub.requestTargets();
    // The checks by index below depend on this order. It is fixed because each request here is
    // sent only after the one before was answered.
    QCOMPARE(targets.size(), 5); // ping, album list, album, stream, cover
    for (const QByteArray& target : targets) {
        // With a "&" in front, even the first key can be searched for as "&key=", which keeps a
        // key from matching the tail of a longer one.
        const QByteArray query = '&' + target.mid(target.indexOf('?') + 1);
        QVERIFY2(query.contains("&u=me%2B%20my%25music%40mail.org&"), target.constData());
        QVERIFY2(!query.contains('+') && !query.contains(' '), target.constData());
    }
    // "al+ 1%2B" becomes "al", "%2B", "%20", "1", "%252B". The "&" at the end shows that nothing
    // else follows the value.
    QVERIFY(targets.at(2).contains("id=al%2B%201%252B&"));
    QVERIFY(targets.at(3).contains("id=so%2B%201%25&"));
    QVERIFY(targets.at(4).contains("id=co%2B%201%2520&"));
}

// Log lines are filled in one pass: a server name holding "%2", or an error
// text quoting "%2B" from a URL, is not filled in a second time.
void TestSubsonicClient::logLinesKeepPercentTexts()
{
    SubsonicStub stub;
    QVERIFY(stub.listen());
    // The "+" in the user name puts "%2B" into each request URL, and Qt's error text for a failed
    // request quotes that URL.
    stub.setCredentials(QStringLiteral("me+x"), QStringLiteral("sesame"));
    stub.setLibrary(2, 1);
    stub.setMethodFault(QStringLiteral("ping"), SubsonicStub::Fault::HttpError);
    stub.setAlbumFault(SubsonicStub::albumId(0), SubsonicStub::Fault::HttpError);
    // If the finished line were filled again, "%1" and "%2" in this name would be replaced by
    // other values.
    SubsonicServer s = serverFor(stub, QStringLiteral("Lab %2 %1"));
    s.user = QStringLiteral("me+x");
    SubsonicClient client(s, nullptr);

    QSignalSpy pinged(&client, &SubsonicClient::pinged);
    client.ping();
    QTRY_COMPARE_WITH_TIMEOUT(pinged.size(), 1, longWait);
    const QString tried = stub.baseUrl().toString() + QStringLiteral("/rest/ping.view");
    const QString message = pinged.at(0).at(1).toString();
    const QString suffix = QStringLiteral(" (tried %1)").arg(tried);
    QVERIFY2(message.endsWith(suffix), qPrintable(message));
    // Cutting off the known suffix leaves Qt's own error text, which is then expected word for
    // word in the log line.
    const QString error = message.chopped(suffix.size());
    QVERIFY2(error.contains(QLatin1String("%2B")), qPrintable(error));
    const QStringList pingFailed = logLines.filter(QStringLiteral("[subsonic] ping failed: "));
    // The server's own status, not Qt's error number (401 for any 500).
    QCOMPARE(pingFailed, QStringList{QStringLiteral("[subsonic] ping failed: ") + error
                                     + QStringLiteral(" (HTTP 500) -> ") + tried});

    SyncRecorder rec(&client);
    client.startSync();
    QTRY_VERIFY_WITH_TIMEOUT(rec.ended(), longWait);
    QCOMPARE(rec.incomplete.size(), 1);
    // Two albums with one song each, of which the first fails: one song of one album arrives, and
    // one of two albums is missing. The name must appear with its percent signs untouched.
    QCOMPARE(logLines.filter(QStringLiteral("[subsonic] sync of ")),
             QStringList{QStringLiteral(
                 "[subsonic] sync of Lab %2 %1 incomplete: 1 songs of 1 albums arrived, 1 of 2 albums failed")});
    const QStringList networkErrors = logLines.filter(QStringLiteral("[subsonic] network error: "));
    // The failed ping came earlier in the same log, so a count of 1 also shows that it is reported
    // only by its "ping failed" line.
    QCOMPARE(networkErrors.size(), 1);
    QVERIFY2(networkErrors.first().contains(QLatin1String("%2B")), qPrintable(networkErrors.first()));
    QVERIFY2(networkErrors.first().endsWith(QStringLiteral(" (HTTP 500)")), qPrintable(networkErrors.first()));
}

void TestSubsonicClient::syncNotConfigured_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::newRow("no URL") << "" << "alice" << "sesame";
    QTest::newRow("no user") << "http://127.0.0.1:1" << "" << "sesame";
    QTest::newRow("no password") << "http://127.0.0.1:1" << "alice" << "";
}

void TestSubsonicClient::syncNotConfigured()
{
    QFETCH(QString, url);
    QFETCH(QString, user);
    QFETCH(QString, password);
    SubsonicServer s;
    s.id = QStringLiteral("id1");
    s.url = url;
    s.user = user;
    s.password = password;
    SubsonicClient client(s, nullptr);
    SyncRecorder rec(&client);
    client.startSync();
    // Checked without waiting: the failure is reported before startSync() returns.
    QCOMPARE(rec.failed.size(), 1);
    QCOMPARE(rec.failed.at(0).at(0).toString(), QStringLiteral("id1"));
    QCOMPARE(rec.failed.at(0).at(1).toString(), QStringLiteral("Server not configured."));
    // With a setting left empty the client gives up before it announces anything, so there is no
    // status text to clear either.
    QCOMPARE(rec.status.size(), 0);
}

void TestSubsonicClient::syncBlankUrl()
{
    SubsonicServer s;
    s.id = QStringLiteral("id1");
    s.url = QStringLiteral("   ");
    s.user = QStringLiteral("alice");
    s.password = QStringLiteral("sesame");
    SubsonicClient client(s, nullptr);
    SyncRecorder rec(&client);
    client.startSync();
    // Blanks are not an empty setting, so the sync gets further than in syncNotConfigured(): it
    // announces itself, finds no usable address and clears the text again. The server has no name,
    // so its id is shown.
    QCOMPARE(rec.statusTexts(), (QStringList{"Syncing id1…", ""}));
    QCOMPARE(rec.failed.size(), 1);
    QCOMPARE(rec.failed.at(0).at(1).toString(), QStringLiteral("Server not configured."));
}

void TestSubsonicClient::syncStartedTwice()
{
    SubsonicStub stub;
    QVERIFY(stub.listen());
    stub.setLibrary(3, 1);
    SubsonicClient client(serverFor(stub, QString()), nullptr);
    SyncRecorder rec(&client);
    client.startSync();
    // A start during a running sync does nothing: one opening text, one list request and one final
    // signal, as the counts below show.
    client.startSync();
    QTRY_VERIFY_WITH_TIMEOUT(rec.ended(), longWait);
    QCOMPARE(rec.statusTexts().filter(QStringLiteral("Syncing 0123456789abcdef0123456789abcdef…")).size(), 1);
    QCOMPARE(stub.requestCount(QStringLiteral("getAlbumList2")), 1);
    QCOMPARE(rec.finished.size(), 1);
}

void TestSubsonicClient::syncListFails_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("message");
    QTest::newRow("server error") << int(SubsonicStub::Fault::ServerError) << "sesame"
                                  << "The requested data was not found.";
    QTest::newRow("wrong password") << int(SubsonicStub::Fault::None) << "nope" << "Wrong username or password.";
    // The same page gives ping() a text of its own, but here the message stays empty.
    QTest::newRow("HTML page: empty message") << int(SubsonicStub::Fault::Html) << "sesame" << "";
}

void TestSubsonicClient::syncListFails()
{
    QFETCH(int, fault);
    QFETCH(QString, password);
    QFETCH(QString, message);
    SubsonicStub stub;
    QVERIFY(stub.listen());
    stub.setLibrary(3, 1);
    stub.setMethodFault(QStringLiteral("getAlbumList2"), SubsonicStub::Fault(fault));
    SubsonicServer s = serverFor(stub);
    s.password = password;
    SubsonicClient client(s, nullptr);
    SyncRecorder rec(&client);
    client.startSync();
    QTRY_VERIFY_WITH_TIMEOUT(rec.ended(), longWait);
    QCOMPARE(rec.finished.size(), 0);
    QCOMPARE(rec.failed.size(), 1);
    QCOMPARE(rec.failed.at(0).at(1).toString(), message);
    // The empty text at the end matters on failure too, or "Syncing Home…" would stay on display.
    QCOMPARE(rec.statusTexts(), (QStringList{"Syncing Home…", ""}));
    QCOMPARE(stub.requestCount(QStringLiteral("getAlbum")), 0);
    verifyNoSecrets(stub, {message});
}

void TestSubsonicClient::cancelWithRepliesOpen()
{
    SubsonicStub stub;
    QVERIFY(stub.listen());
    // Far more than six albums, so a sync that ignored the cancel would send new requests as soon
    // as the first replies came in.
    stub.setLibrary(50, 3);
    // Long enough for all six requests to be open at once on a loaded machine.
    stub.setAlbumDelay(5000);

    SubsonicClient client(serverFor(stub), nullptr);
    // The client keeps its network manager as a child object. Its finished signal is the only sign
    // of when the open replies are back, since a cancelled sync reports nothing.
    auto* net = client.findChild<QNetworkAccessManager*>();
    QVERIFY(net);
    QSignalSpy replies(net, &QNetworkAccessManager::finished);
    SyncRecorder rec(&client);
    client.startSync();
    QTRY_COMPARE_WITH_TIMEOUT(stub.albumsOpen(), 6, longWait);
    QCOMPARE(rec.songs.size(), 0);

    client.cancelSync();
    // The status is cleared at once, before any of the open replies has returned.
    QCOMPARE(rec.statusTexts(), (QStringList{"Syncing Home…", ""}));

    // The list page and the six open albums still come back…
    QTRY_COMPARE_WITH_TIMEOUT(replies.size(), 7, longWait);
    // …and change nothing: no batch, no status, no final signal, no new request.
    QCOMPARE(rec.songs.size(), 0);
    QCOMPARE(rec.status.size(), 2);
    QCOMPARE(rec.finished.size(), 0);
    QCOMPARE(rec.failed.size(), 0);
    // Still the six that were open at the time of the cancel; none of the other 44 albums was
    // asked for.
    QCOMPARE(stub.requestCount(QStringLiteral("getAlbum")), 6);

    client.cancelSync(); // a second cancel is silent
    QCOMPARE(rec.status.size(), 2);
}

void TestSubsonicClient::stalledRequestTimesOut_data()
{
    QTest::addColumn<QString>("stalled"); // method
    QTest::newRow("album request") << "getAlbum";
    QTest::newRow("album list") << "getAlbumList2";
}

void TestSubsonicClient::stalledRequestTimesOut()
{
    QFETCH(QString, stalled);
    SubsonicStub stub;
    QVERIFY(stub.listen());
    stub.setLibrary(5, 2);
    // An album fault hits a single album and the sync goes on around it. A method fault hits every
    // call of that method, so here the list itself never arrives.
    if (stalled == QLatin1String("getAlbum"))
        stub.setAlbumFault(SubsonicStub::albumId(2), SubsonicStub::Fault::Stall);
    else
        stub.setMethodFault(stalled, SubsonicStub::Fault::Stall);

    SubsonicClient client(serverFor(stub), nullptr);
    // Every request of the client carries a 30 s transfer timeout by default.
    QCOMPARE(client.findChild<QNetworkAccessManager*>()->transferTimeout(), 30000);
    // Short for the test, yet far above what an answered request takes.
    client.setTransferTimeout(3000);
    // The shorter timeout is set before the sync starts, so all of its requests are sent with it.
    SyncRecorder rec(&client);
    client.startSync();
    QTRY_VERIFY_WITH_TIMEOUT(rec.ended(), longWait);
    QCOMPARE(rec.finished.size(), 0);
    QCOMPARE(rec.statusTexts().last(), QString());
    if (stalled == QLatin1String("getAlbum")) {
        // Five albums with two songs each, one of which hangs: four batches and 8 songs arrive.
        // One album lost makes the sync incomplete, not failed.
        QCOMPARE(rec.songs.size(), 4);
        QCOMPARE(rec.failed.size(), 0);
        QCOMPARE(rec.incomplete.size(), 1);
        QCOMPARE(rec.incomplete.at(0).at(1).toString(),
                 QStringLiteral("8 song(s) from 4 album(s) arrived; 1 album(s) could not be fetched."));
    } else {
        // Without the list there is nothing to fetch, so the sync as a whole fails. The 3 s in the
        // text are the 3000 ms set above.
        QCOMPARE(rec.failed.size(), 1);
        QCOMPARE(rec.songs.size(), 0);
        QCOMPARE(rec.failed.at(0).at(1).toString(), QStringLiteral("The server did not answer within 3 s."));
    }
    QCOMPARE(logLines.filter(QStringLiteral("[subsonic] network error: The server did not answer")).size(), 1);

    // The connection test ends the same way.
    stub.setMethodFault(QStringLiteral("ping"), SubsonicStub::Fault::Stall);
    // The same client is used again, which shows that a timed-out sync does not keep it from
    // sending other requests.
    QSignalSpy pinged(&client, &SubsonicClient::pinged);
    client.ping();
    QTRY_COMPARE_WITH_TIMEOUT(pinged.size(), 1, longWait);
    QCOMPARE(pinged.at(0).at(0).toBool(), false);
    QVERIFY(pinged.at(0).at(1).toString().startsWith(QLatin1String("The server did not answer within 3 s. (tried ")));
}

void TestSubsonicClient::failedAlbumPrunesNothing_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<int>("albums");
    QTest::addColumn<QList<int>>("failing");
    QTest::addColumn<QString>("told");
    // Eight albums with two songs each, without albums 1 and 6, leave 6 albums and 12 songs.
    const QString twoOfEight = QStringLiteral("12 song(s) from 6 album(s) arrived; 2 album(s) could not be fetched.");
    QTest::newRow("HTTP 500") << int(SubsonicStub::Fault::HttpError) << 8 << QList<int>{1, 6} << twoOfEight;
    QTest::newRow("server error envelope") << int(SubsonicStub::Fault::ServerError) << 8 << QList<int>{1, 6}
                                           << twoOfEight;
    QTest::newRow("HTML body") << int(SubsonicStub::Fault::Html) << 8 << QList<int>{1, 6} << twoOfEight;
    // Even with nothing delivered the outcome is "incomplete" and not "failed", because the list
    // did arrive. The text then says "no album" instead of counting zero songs.
    QTest::newRow("every album fails") << int(SubsonicStub::Fault::HttpError) << 2 << QList<int>{0, 1}
                                       << QStringLiteral("no album arrived; 2 album(s) could not be fetched.");
}

// The outcome says what arrived and what did not: it is neither a finished
// sync (which would prune) nor a failure of the whole of it.
void TestSubsonicClient::failedAlbumPrunesNothing()
{
    QFETCH(int, fault);
    QFETCH(int, albums);
    QFETCH(QList<int>, failing);
    QFETCH(QString, told);
    SubsonicStub stub;
    QVERIFY(stub.listen());
    stub.setLibrary(albums, 2);
    for (int album : std::as_const(failing))
        stub.setAlbumFault(SubsonicStub::albumId(album), SubsonicStub::Fault(fault));

    SubsonicClient client(serverFor(stub), nullptr);
    SyncRecorder rec(&client);
    client.startSync();
    QTRY_VERIFY_WITH_TIMEOUT(rec.ended(), longWait);

    // The songs that arrived are delivered, but the sync does not report
    // itself finished, so the library prunes nothing.
    QCOMPARE(rec.songs.size(), albums - failing.size());
    QCOMPARE(rec.finished.size(), 0);
    QCOMPARE(rec.failed.size(), 0);
    QCOMPARE(rec.incomplete.size(), 1);
    QCOMPARE(rec.incomplete.at(0).at(1).toString(), told);
    QCOMPARE(rec.statusTexts().last(), QString());
    // Progress counts the failed albums too: without them it would stop lower.
    int highest = 0;
    // The dash in front of the number is found only in progress texts, so the opening "Syncing
    // Home…" is passed over.
    const QRegularExpression count(QStringLiteral("— (\\d+) album"));
    for (const QString& text : rec.statusTexts()) {
        if (const auto m = count.match(text); m.hasMatch())
            highest = std::max(highest, m.captured(1).toInt());
    }
    // With 2 of 8 albums failing, counting successes alone would stop at 6, while at least 7 is
    // asked for. When every album fails there is no such check.
    if (failing.size() < albums)
        QVERIFY2(highest >= albums - 1, qPrintable(QString::number(highest)));
    // One request per album: a failed one is not tried again within the same sync.
    QCOMPARE(stub.requestCount(QStringLiteral("getAlbum")), albums);
    verifyNoSecrets(stub, {rec.incomplete.at(0).at(1).toString()});
}

void TestSubsonicClient::songMapping_data()
{
    QTest::addColumn<QJsonObject>("song");
    QTest::addColumn<QString>("songId");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("artist");
    QTest::addColumn<QString>("album");
    QTest::addColumn<QString>("artUrl");
    QTest::addColumn<qint64>("durationMs");
    QTest::addColumn<int>("trackNo");
    QTest::addColumn<int>("year");

    // A cover is kept as a reference made of server id and cover id, not as a web address, so no
    // token or salt ends up in the track.
    const QString cover = QStringLiteral("subsonic-cover:0123456789abcdef0123456789abcdef:%1");
    QTest::newRow("full song")
        << QJsonObject{{"id", "s1"}, {"title", "Tea"}, {"artist", "Ann"}, {"album", "Cups"}, {"coverArt", "al-9"},
                       {"duration", 245}, {"track", 3}, {"year", 1999}, {"bitRate", 320}}
        << "s1" << "Tea" << "Ann" << "Cups" << cover.arg("al-9") << qint64(245000) << 3 << 1999;
    // Seconds become milliseconds and the rest is cut off, not rounded: 0.9999 s is 999.9 ms and
    // gives 999.
    QTest::newRow("duration 0.9999 truncates to 999 ms")
        << QJsonObject{{"id", "s2"}, {"duration", 0.9999}} << "s2" << "" << "" << "" << "" << qint64(999) << 0 << 0;
    // 1e300 seconds do not fit into a 64-bit number of milliseconds, so the value has to be
    // checked before it is converted.
    QTest::newRow("duration beyond any length gives 0")
        << QJsonObject{{"id", "s7"}, {"duration", 1e300}} << "s7" << "" << "" << "" << "" << qint64(0) << 0 << 0;
    QTest::newRow("negative duration gives 0")
        << QJsonObject{{"id", "s8"}, {"duration", -3}} << "s8" << "" << "" << "" << "" << qint64(0) << 0 << 0;
    // A number sent as text is not converted; it counts as missing.
    QTest::newRow("duration as a string gives 0")
        << QJsonObject{{"id", "s3"}, {"duration", "245"}} << "s3" << "" << "" << "" << "" << qint64(0) << 0 << 0;
    // Only the first two colons of the reference separate its parts, so whoever splits it must
    // leave later ones in the cover id.
    QTest::newRow("cover id with a colon kept whole")
        << QJsonObject{{"id", "s4"}, {"coverArt", "mf:12"}} << "s4" << "" << "" << "" << cover.arg("mf:12")
        << qint64(0) << 0 << 0;
    QTest::newRow("empty or non-string cover gives no reference")
        << QJsonObject{{"id", "s5"}, {"coverArt", ""}} << "s5" << "" << "" << "" << "" << qint64(0) << 0 << 0;
    QTest::newRow("number cover id gives no reference")
        << QJsonObject{{"id", "s6"}, {"coverArt", 17}} << "s6" << "" << "" << "" << "" << qint64(0) << 0 << 0;
    // Unlike an album without a usable id, such a song is not skipped: the track is delivered with
    // its title and an empty song id.
    QTest::newRow("song id as a number: empty song id")
        << QJsonObject{{"id", 77}, {"title", "N"}} << "" << "N" << "" << "" << "" << qint64(0) << 0 << 0;
    // A track number must be a whole number: 2.5 is dropped rather than cut to 2.
    QTest::newRow("fractional track and string year give 0")
        << QJsonObject{{"id", "s8"}, {"track", 2.5}, {"year", "2001"}} << "s8" << "" << "" << "" << ""
        << qint64(0) << 0 << 0;
    QTest::newRow("strings of other types give empty")
        << QJsonObject{{"id", "s9"}, {"title", 5}, {"artist", QJsonArray{"x"}}, {"album", true}} << "s9" << ""
        << "" << "" << "" << qint64(0) << 0 << 0;
}

void TestSubsonicClient::songMapping()
{
    QFETCH(QJsonObject, song);
    QFETCH(QString, songId);
    QFETCH(QString, title);
    QFETCH(QString, artist);
    QFETCH(QString, album);
    QFETCH(QString, artUrl);
    QFETCH(qint64, durationMs);
    QFETCH(int, trackNo);
    QFETCH(int, year);

    SubsonicStub stub;
    QVERIFY(stub.listen());
    // One album with one song, so the mapping is tested through a whole sync and the single track
    // that arrives must be this one.
    stub.setAlbum(QStringLiteral("only"), QJsonArray{song});
    SubsonicClient client(serverFor(stub), nullptr);
    SyncRecorder rec(&client);
    client.startSync();
    QTRY_VERIFY_WITH_TIMEOUT(rec.ended(), longWait);
    QCOMPARE(rec.finished.size(), 1);
    const QList<Track> tracks = rec.allTracks();
    QCOMPARE(tracks.size(), 1);
    const Track& t = tracks.first();
    // The URI is built from server id and song id, and the next check reads the song id back from
    // it, also for the row where it is empty.
    QCOMPARE(t.url, SubsonicClient::trackUri(serverFor(stub).id, songId));
    QCOMPARE(SubsonicClient::songIdFromUri(t.url), songId);
    QCOMPARE(t.title, title);
    QCOMPARE(t.artist, artist);
    QCOMPARE(t.album, album);
    QCOMPARE(t.artUrl, artUrl);
    QCOMPARE(t.durationMs, durationMs);
    QCOMPARE(t.trackNo, trackNo);
    QCOMPARE(t.year, year);
    // Holds for the full song as well, whose "bitRate" of 320 is not taken over into the track.
    QCOMPARE(t.bitrate, 0);
}

// The client and the stub need an event loop but no display, so a core application is enough. The
// class is declared in a source file, so its generated moc code has to be included below it.
QTEST_GUILESS_MAIN(TestSubsonicClient)
#include "tst_subsonicclient.moc"
