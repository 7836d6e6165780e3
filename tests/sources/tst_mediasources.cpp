/*
 * Qt Test cases that check how MediaSources picks a source for a track and answers stream and
 * cover requests, with a scripted page resolver and a local Subsonic stub in place of real
 * services. Calls go in through resolveStream, refreshStream and resolveArt, and answers come back
 * as signals that a QSignalSpy records. Covers also leave a trace on disk, so the cover tests look
 * at the cache file and at the stub's request counter. The stub, the saved server list and the
 * resolver outlive a single test, so a test that alters the stub or the server list sets it up
 * again for those that follow.
 */
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <memory>

#include "core/track.h"
#include "remote/subsonicclient.h"
#include "sources/mediasources.h"
#include "sources/streamresolver.h"
#include "sources/websource.h"
#include "tests/support/stallmeter.h"
#include "tests/support/subsonicstub.h"

namespace {

// Upper limit for the waits on network work. The QTRY macros return as soon as their condition
// holds, so a large value costs time only when a test fails.
constexpr int waitMs = 30000;

// Notes each page it is asked for and never answers by itself. A test plays the answer by emitting
// resolved() when it wants to, which keeps web tests free of timing.
class ManualResolver : public StreamResolver
{
public:
    using StreamResolver::StreamResolver;
    void resolve(const QUrl& pageUrl) override { asked << pageUrl; }
    QList<QUrl> asked;
};

Track trackWith(const QUrl& url, const QString& artUrl = {}, const QString& title = {})
{
    Track t;
    t.url = url;
    t.artUrl = artUrl;
    t.title = title;
    return t;
}

QString artDir()
{
    // The path contains the organization and application names, so it is right only after
    // initTestCase() has set them.
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/art");
}

// Rebuilds the file name that the cover cache is expected to use: the SHA-1 of the whole reference
// as 40 hex digits plus ".jpg". The server id is part of the hashed text, so the same cover id on
// two servers gives two files. A change to the cache naming has to be made here as well.
QString cachePath(const QString& ref)
{
    return artDir() + QLatin1Char('/')
           + QString::fromLatin1(QCryptographicHash::hash(ref.toUtf8(), QCryptographicHash::Sha1).toHex())
           + QStringLiteral(".jpg");
}

// Gives an empty array both for a file that can't be opened and for one with no content.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// In streamResolved and artResolved the track is argument 0 and the URL argument 1. streamFailed
// also starts with the track, so titleOf() works on it too, but its argument 1 is the error text.
QUrl urlOf(const QList<QVariant>& args) { return args.at(1).toUrl(); }
QString titleOf(const QList<QVariant>& args) { return args.at(0).value<Track>().title; }

} // namespace

class TestMediaSources : public QObject
{
    Q_OBJECT

private:
    ManualResolver resolver;
    // Held by pointer so that a test can shut the server down and later put a new one in its
    // place.
    std::unique_ptr<testsupport::SubsonicStub> stub;
    SubsonicServer server;

    // Every download has finished and its reply is gone.
    QUrl songUrl() const { return SubsonicClient::trackUri(server.id, QStringLiteral("so-1")); }

    // The search covers the whole object tree below sources, so it sees replies owned by the
    // individual sources as well.
    static bool idle(const MediaSources& sources) { return sources.findChildren<QNetworkReply*>().isEmpty(); }

private slots:
    void initTestCase()
    {
        // The spies store Track values as QVariant and titleOf() reads them back, so the types are
        // registered before any test runs.
        registerTrackMetaTypes();
        QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
        QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));

        stub = std::make_unique<testsupport::SubsonicStub>();
        stub->setCredentials(QStringLiteral("alice"), QStringLiteral("sesame"));
        QVERIFY(stub->listen());
        server.id = SubsonicClient::newId();
        server.name = QStringLiteral("Home");
        server.url = stub->baseUrl().toString();
        server.user = QStringLiteral("alice");
        server.password = QStringLiteral("sesame");
        // A second saved entry with no password, used to show that being in the list is not enough
        // to get a stream. Its id isn't kept, so the test finds it by its user name.
        SubsonicServer noPassword;
        noPassword.id = SubsonicClient::newId();
        noPassword.url = server.url;
        noPassword.user = QStringLiteral("bob");
        SubsonicClient::saveServers({server, noPassword});
        // Reads the entry back by id, since the later tests depend on the saved list returning the
        // password intact.
        QCOMPARE(SubsonicClient::server(server.id).password, server.password);
    }

    // Runs before every test and every data row. Without it the cover cached at the end of one
    // failedCoverIsNotCached row would answer the next row, and the request that row waits for
    // would never be sent.
    void init() { QDir(artDir()).removeRecursively(); }

    void dispatchByKindOfTrack_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QString>("kind");
        QTest::newRow("subsonic URI") << QUrl(QStringLiteral("subsonic://abc/so-1")) << QStringLiteral("subsonic");
        QTest::newRow("local file") << QUrl::fromLocalFile(QStringLiteral("/music/a.flac")) << QStringLiteral("file");
        QTest::newRow("web page") << QUrl(QStringLiteral("https://www.example.org/watch?v=1")) << QStringLiteral("web");
        // This row and the next show that the web source is the fallback for whatever is neither a
        // local file nor a subsonic URI.
        QTest::newRow("empty URL") << QUrl() << QStringLiteral("web");
        QTest::newRow("scheme-less text") << QUrl(QStringLiteral("just-text")) << QStringLiteral("web");
        QTest::newRow("SUBSONIC in capitals is lower-cased by QUrl")
            << QUrl(QStringLiteral("SUBSONIC://abc/so-1")) << QStringLiteral("subsonic");
    }

    void dispatchByKindOfTrack()
    {
        QFETCH(QUrl, url);
        QFETCH(QString, kind);
        MediaSources sources(&resolver, nullptr);
        const Track file = trackWith(QUrl::fromLocalFile(QStringLiteral("/x.mp3")));
        const Track subsonic = trackWith(QUrl(QStringLiteral("subsonic://s/1")));
        const Track web = trackWith(QUrl(QStringLiteral("https://a.example/")));
        // The three reference sources must differ from one another first. If two were the same
        // object, the final comparison could pass for the wrong kind.
        QCOMPARE_NE(sources.sourceFor(file), sources.sourceFor(subsonic));
        QCOMPARE_NE(sources.sourceFor(file), sources.sourceFor(web));
        QCOMPARE_NE(sources.sourceFor(subsonic), sources.sourceFor(web));
        QVERIFY(qobject_cast<WebSource*>(sources.sourceFor(web)));

        const Track t = trackWith(url);
        MediaSource* expected = kind == QLatin1String("file")       ? sources.sourceFor(file)
                                : kind == QLatin1String("subsonic") ? sources.sourceFor(subsonic)
                                                                    : sources.sourceFor(web);
        QCOMPARE(sources.sourceFor(t), expected);
    }

    void localTrackAnswersAtOnce()
    {
        MediaSources sources(&resolver, nullptr);
        QSignalSpy streams(&sources, &MediaSource::streamResolved);
        QSignalSpy arts(&sources, &MediaSource::artResolved);
        // The space and the '#' check that the name survives as a path: fromLocalFile() encodes
        // the '#', so it doesn't start a fragment.
        const QUrl file = QUrl::fromLocalFile(QStringLiteral("/music/My Song #1.flac"));
        const Track t = trackWith(file, QUrl::fromLocalFile(QStringLiteral("/music/cover.jpg")).toString());

        sources.resolveStream(t);
        // No event loop runs between the call and this check, so the signal has to be emitted
        // inside resolveStream() itself.
        QCOMPARE(streams.size(), 1);
        QCOMPARE(urlOf(streams.at(0)), file);
        sources.refreshStream(t);
        QCOMPARE(streams.size(), 2);
        QCOMPARE(urlOf(streams.at(1)), file);

        sources.resolveArt(t);
        // A track without a cover still gets an answer, an empty URL, so a listener isn't left
        // waiting.
        sources.resolveArt(trackWith(file));
        QCOMPARE(arts.size(), 2);
        QCOMPARE(urlOf(arts.at(0)), QUrl::fromLocalFile(QStringLiteral("/music/cover.jpg")));
        QCOMPARE(urlOf(arts.at(1)), QUrl());
    }

    void webTrackGoesToTheResolver()
    {
        MediaSources sources(&resolver, nullptr);
        // The resolver is shared by the tests, so requests noted earlier are dropped before the
        // exact list is compared.
        resolver.asked.clear();
        const QUrl page(QStringLiteral("https://a.example/p"));
        sources.resolveStream(trackWith(page));
        QCOMPARE(resolver.asked, QList<QUrl>{page});
        QSignalSpy streams(&sources, &MediaSource::streamResolved);
        // The answer names the page, not the track, so the web source has to link it back to the
        // request made above.
        emit resolver.resolved(page, QUrl(QStringLiteral("https://cdn.example/s")));
        QCOMPARE(streams.size(), 1); // passed on by MediaSources
        QCOMPARE(urlOf(streams.at(0)), QUrl(QStringLiteral("https://cdn.example/s")));
    }

    void subsonicStreamReallyStreams()
    {
        MediaSources sources(&resolver, nullptr);
        QSignalSpy streams(&sources, &MediaSource::streamResolved);
        const QString song = testsupport::SubsonicStub::songId(3, 7);
        const Track t = trackWith(SubsonicClient::trackUri(server.id, song));
        sources.resolveStream(t);
        QCOMPARE(streams.size(), 1);
        const QUrl stream = urlOf(streams.at(0));
        QCOMPARE(stream.scheme(), QStringLiteral("http"));

        // Declared before the reply so that it is destroyed after it. The manager is the reply's
        // parent and would otherwise delete it first, leaving the unique_ptr to delete it again.
        QNetworkAccessManager net;
        std::unique_ptr<QNetworkReply> reply(net.get(QNetworkRequest(stream)));
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), waitMs);
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        // The request is built from the URL alone, so matching bytes show that the URL carries all
        // the login data the server needs.
        QCOMPARE(reply->readAll(), stub->streamBytes(song));
        QCOMPARE(stub->authFailures(), 0);

        // Fresh authentication for every request.
        sources.refreshStream(t);
        QCOMPARE(streams.size(), 2);
        QCOMPARE_NE(urlOf(streams.at(1)), stream);
    }

    void subsonicStreamWithoutServerFails_data()
    {
        QTest::addColumn<QString>("serverId");
        QTest::newRow("unknown server") << SubsonicClient::newId();
        QTest::newRow("server without password") << QString(); // filled in below
    }

    void subsonicStreamWithoutServerFails()
    {
        QFETCH(QString, serverId);
        if (serverId.isEmpty()) {
            // Looks up the entry saved without a password. It must still be in the list, so this
            // test has to stay ahead of subsonicCoverIsDownloadedThenServedFromTheCache(), which
            // saves the list again without it; Qt Test runs the slots in the order of declaration.
            for (const SubsonicServer& s : SubsonicClient::servers()) {
                if (s.user == QLatin1String("bob"))
                    serverId = s.id;
            }
        }
        QVERIFY(!serverId.isEmpty());
        MediaSources sources(&resolver, nullptr);
        QSignalSpy streams(&sources, &MediaSource::streamResolved);
        QSignalSpy failures(&sources, &MediaSource::streamFailed);
        sources.resolveStream(trackWith(SubsonicClient::trackUri(serverId, QStringLiteral("so-1")),
                                        {}, QStringLiteral("lost")));
        QCOMPARE(streams.size(), 0);
        QCOMPARE(failures.size(), 1);
        QCOMPARE(titleOf(failures.at(0)), QStringLiteral("lost"));
        QCOMPARE(failures.at(0).at(1).toString(), QStringLiteral("Subsonic server is not configured."));
    }

    void subsonicCoverWithoutDownload_data()
    {
        QTest::addColumn<QString>("artUrl");
        QTest::newRow("no cover") << QString();
        // A cover that would do for a local track is not used for a subsonic one: the answer is an
        // empty URL.
        QTest::newRow("file URL") << QUrl::fromLocalFile(QStringLiteral("/music/cover.jpg")).toString();
        QTest::newRow("prefix only") << QStringLiteral("subsonic-cover:");
        QTest::newRow("no colon after the prefix") << QStringLiteral("subsonic-cover:abc");
        QTest::newRow("prefix in capitals") << QStringLiteral("SUBSONIC-COVER:%1:al-1");
        QTest::newRow("unknown server") << QStringLiteral("subsonic-cover:0123456789abcdef0123456789abcdef:al-1");
    }

    void subsonicCoverWithoutDownload()
    {
        QFETCH(QString, artUrl);
        // Only the row in capitals holds the marker. It gets the id of a working server, so the
        // case of the prefix is all that sets it apart from a reference that would download.
        if (artUrl.contains(QLatin1String("%1")))
            artUrl = artUrl.arg(server.id);
        MediaSources sources(&resolver, nullptr);
        QSignalSpy arts(&sources, &MediaSource::artResolved);
        // The counter runs on across tests, so only the difference from this value means anything.
        const int before = stub->requestCount(QStringLiteral("getCoverArt"));
        sources.resolveArt(trackWith(QUrl(QStringLiteral("subsonic://%1/so-1").arg(server.id)), artUrl));
        QCOMPARE(arts.size(), 1);
        QCOMPARE(urlOf(arts.at(0)), QUrl());
        // Catches a request that was started but has not reached the stub yet, which the counter
        // alone would miss.
        QVERIFY(idle(sources));
        QCOMPARE(stub->requestCount(QStringLiteral("getCoverArt")), before);
    }

    // A server that takes the cover request and never answers: the download
    // ends as a failed one once the transfer timeout passes.
    void stalledSubsonicCoverEndsAfterTheTimeout()
    {
        stub->setMethodFault(QStringLiteral("getCoverArt"), testsupport::SubsonicStub::Fault::Stall);
        const QString ref = QStringLiteral("subsonic-cover:%1:al-stalled").arg(server.id);
        const int before = stub->requestCount(QStringLiteral("getCoverArt"));
        MediaSources sources(&resolver, nullptr);
        // Short enough for the download to give up well within the 10 second waits below.
        sources.setTransferTimeout(500);
        QSignalSpy arts(&sources, &MediaSource::artResolved);
        testsupport::StallMeter meter;
        sources.resolveArt(trackWith(songUrl(), ref, QStringLiteral("stalled")));
        QCOMPARE(arts.size(), 1); // no cover while it downloads
        // Waits until the request has arrived, so that the busy check after it looks at a download
        // the stub is really holding.
        QTRY_COMPARE_WITH_TIMEOUT(stub->requestCount(QStringLiteral("getCoverArt")), before + 1, 10000);
        QVERIFY(!idle(sources));
        QTRY_VERIFY_WITH_TIMEOUT(idle(sources), 10000);
        // The failure adds no second signal; the empty URL sent at the start remains the only
        // answer.
        QCOMPARE(arts.size(), 1);
        QCOMPARE(urlOf(arts.at(0)), QUrl());
        // The stub serves the following tests too, so the fault is taken off before this one ends.
        stub->setMethodFault(QStringLiteral("getCoverArt"), testsupport::SubsonicStub::Fault::None);
        std::fprintf(stderr, "stalled cover: longest stall of the event loop %lld ms\n",
                     static_cast<long long>(meter.longestMs()));
        // Waiting for the stalled server must not block the event loop: a longest stall of 999 ms
        // passes, 1000 ms fails.
        QVERIFY2(meter.longestMs() < 1000, qPrintable(QString::number(meter.longestMs())));
    }

    void subsonicCoverIsDownloadedThenServedFromTheCache()
    {
        // The cover id may hold colons: the server id ends at the first one.
        const QString ref = QStringLiteral("subsonic-cover:%1:al-7:front").arg(server.id);
        const Track t = trackWith(SubsonicClient::trackUri(server.id, QStringLiteral("so-1")), ref,
                                  QStringLiteral("cover"));
        {
            // This object lives only in the inner block. The one created later starts with nothing
            // in memory, so its answer can come only from the file on disk.
            MediaSources sources(&resolver, nullptr);
            QSignalSpy arts(&sources, &MediaSource::artResolved);
            sources.resolveArt(t);
            QCOMPARE(arts.size(), 1); // no cover while it downloads
            QCOMPARE(urlOf(arts.at(0)), QUrl());
            QTRY_COMPARE_WITH_TIMEOUT(arts.size(), 2, waitMs);
            QCOMPARE(titleOf(arts.at(1)), QStringLiteral("cover"));
            QCOMPARE(urlOf(arts.at(1)), QUrl::fromLocalFile(cachePath(ref)));
            QCOMPARE(readFile(cachePath(ref)), stub->coverBytes(QStringLiteral("al-7:front")));
        }

        // Server gone (and removed from the list): the cached file answers.
        stub.reset();
        SubsonicClient::saveServers({});
        MediaSources sources(&resolver, nullptr);
        QSignalSpy arts(&sources, &MediaSource::artResolved);
        sources.resolveArt(t);
        // One signal that already carries the file, unlike the first round, where an empty URL
        // came before it.
        QCOMPARE(arts.size(), 1);
        QCOMPARE(urlOf(arts.at(0)), QUrl::fromLocalFile(cachePath(ref)));

        // Bring the server back for the other tests.
        stub = std::make_unique<testsupport::SubsonicStub>();
        stub->setCredentials(QStringLiteral("alice"), QStringLiteral("sesame"));
        QVERIFY(stub->listen());
        // The new stub may listen on another port, so the URL is renewed while the id stays the
        // same and references built from it keep working. Only this server is saved again, not the
        // one without a password.
        server.url = stub->baseUrl().toString();
        SubsonicClient::saveServers({server});
    }

    void sameCoverTwiceDownloadsTwice()
    {
        const QString ref = QStringLiteral("subsonic-cover:%1:al-2").arg(server.id);
        MediaSources sources(&resolver, nullptr);
        QSignalSpy arts(&sources, &MediaSource::artResolved);
        const int before = stub->requestCount(QStringLiteral("getCoverArt"));
        sources.resolveArt(trackWith(songUrl(), ref, QStringLiteral("one")));
        sources.resolveArt(trackWith(songUrl(), ref, QStringLiteral("two")));
        // Each call gives an empty URL at once and the file later, so two calls make 2 + 2 = 4
        // signals.
        QTRY_COMPARE_WITH_TIMEOUT(arts.size(), 4, waitMs);
        // A second request for a cover still being fetched doesn't join the first download, and
        // each track gets its own answer.
        QCOMPARE(stub->requestCount(QStringLiteral("getCoverArt")), before + 2);
        QStringList files;
        for (const auto& a : arts) {
            if (!urlOf(a).isEmpty())
                files << titleOf(a);
        }
        // The two downloads may finish in either order.
        files.sort();
        QCOMPARE(files, (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
    }

    void failedCoverIsNotCached_data()
    {
        QTest::addColumn<int>("fault");
        // This row and the next arrive with status 200, so the status alone can't decide whether
        // the body is a cover worth storing.
        QTest::newRow("error envelope with status 200") << int(testsupport::SubsonicStub::Fault::ServerError);
        QTest::newRow("HTML page with status 200") << int(testsupport::SubsonicStub::Fault::Html);
        QTest::newRow("HTTP 500") << int(testsupport::SubsonicStub::Fault::HttpError);
    }

    void failedCoverIsNotCached()
    {
        QFETCH(int, fault);
        const QString ref = QStringLiteral("subsonic-cover:%1:al-3").arg(server.id);
        MediaSources sources(&resolver, nullptr);
        QSignalSpy arts(&sources, &MediaSource::artResolved);

        stub->setMethodFault(QStringLiteral("getCoverArt"), testsupport::SubsonicStub::Fault(fault));
        const int before = stub->requestCount(QStringLiteral("getCoverArt"));
        sources.resolveArt(trackWith(songUrl(), ref));
        // Seeing the request arrive first makes sure that the idle state below means a finished
        // download, not one that never began.
        QTRY_COMPARE_WITH_TIMEOUT(stub->requestCount(QStringLiteral("getCoverArt")), before + 1, waitMs);
        QTRY_VERIFY_WITH_TIMEOUT(idle(sources), waitMs);
        QCOMPARE(arts.size(), 1);
        QCOMPARE(urlOf(arts.at(0)), QUrl());
        QVERIFY(!QFileInfo::exists(cachePath(ref)));

        // The next request tries again and, with a healthy server, caches it.
        stub->setMethodFault(QStringLiteral("getCoverArt"), testsupport::SubsonicStub::Fault::None);
        sources.resolveArt(trackWith(songUrl(), ref));
        // Signal 0 is the empty answer to the failed try, signal 1 the empty one sent at the start
        // of the retry, and signal 2 carries the cached file.
        QTRY_COMPARE_WITH_TIMEOUT(arts.size(), 3, waitMs);
        QCOMPARE(urlOf(arts.at(2)), QUrl::fromLocalFile(cachePath(ref)));
        QCOMPARE(readFile(cachePath(ref)), stub->coverBytes(QStringLiteral("al-3")));
    }
};

// Runs the tests under a QCoreApplication, which supplies the event loop for network work without
// needing a display. The moc file is included below because the Q_OBJECT class is defined in this
// source file, not in a header.
QTEST_GUILESS_MAIN(TestMediaSources)
#include "tst_mediasources.moc"
