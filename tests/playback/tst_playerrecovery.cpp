// Web tracks end to end: the real engine on a null sink, the real resolver
// running a stub yt-dlp (the configured path), and a loopback server that
// serves generated streams and can cut one short. A stream cut short
// makes the decoder fail part-way, the error a dropped connection gives in
// practice.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>

#include <algorithm>
#include <functional>
#include <memory>

#include "core/keys.h"
#include "core/settings.h"
#include "core/track.h"
#include "playback/playercontroller.h"
#include "sources/mediasources.h"
#include "sources/remoteresolver.h"
#include "tests/support/audiofiles.h"
#include "tests/support/httpserver.h"
#include "tests/support/testsupport.h"

using testsupport::HttpRequest;
using testsupport::HttpResponse;

namespace {

// What the server does with the n-th resolved stream of a page.
enum class Serve { Whole, Cut, Refuse };

} // namespace

class TestPlayerRecovery : public QObject
{
    Q_OBJECT

private:
    testsupport::HttpServer server;
    QString dir;
    QString logPath;
    QHash<QString, QByteArray> audio;                    // page name -> encoded bytes
    QHash<QString, QByteArray> types;                    // page name -> Content-Type
    QHash<QString, std::function<Serve(int)>> plans;     // page name -> what the n-th stream gets
    std::unique_ptr<RemoteResolver> resolver;
    std::unique_ptr<MediaSources> sources;
    std::unique_ptr<PlayerController> player;
    QStringList events; // the controller's signals of interest, in order
    QList<qint64> afterResume; // positions reported once playing again after a resume seek

    Track page(const QString& name)
    {
        Track t;
        t.url = server.url(QStringLiteral("/page/") + name);
        t.title = name;
        return t;
    }

    // How often the stub yt-dlp was asked for a page.
    int resolutions(const QString& name) const
    {
        QFile f(logPath);
        if (!f.open(QIODevice::ReadOnly))
            return 0;
        int n = 0;
        const QByteArray wanted = server.url(QStringLiteral("/page/") + name).toString().toUtf8();
        for (const QByteArray& line : f.readAll().split('\n'))
            n += line == wanted;
        return n;
    }

    // The byte offsets ffmpeg asked for on one stream.
    QList<qint64> rangesOf(const QString& name, int n) const
    {
        QList<qint64> out;
        for (const HttpRequest& r : server.requests()) {
            if (r.url.path() != QStringLiteral("/stream/") + name
                || QUrlQuery(r.url).queryItemValue(QStringLiteral("n")).toInt() != n)
                continue;
            const QByteArray range = r.headers.value("range");
            out << (range.startsWith("bytes=") ? range.mid(6, range.indexOf('-') - 6).toLongLong() : 0);
        }
        return out;
    }

    void addAudio(const QString& name, double seconds, const QString& format = QStringLiteral("flac"),
                  const QByteArray& type = "audio/flac")
    {
        const QString path = dir + QLatin1Char('/') + name + QLatin1Char('.') + format;
        QString error;
        QVERIFY2(testsupport::makeAudio(path, {}, seconds, &error), qPrintable(error));
        audio.insert(name, testsupport::readAll(path));
        types.insert(name, type);
    }

    Track localFile(const QString& name, double seconds)
    {
        const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".flac");
        QString error;
        if (!testsupport::makeAudio(path, {}, seconds, &error))
            qWarning() << error;
        Track t;
        t.url = QUrl::fromLocalFile(path);
        t.title = name;
        return t;
    }

    HttpResponse serveStream(const HttpRequest& request)
    {
        HttpResponse r;
        const QString path = request.url.path();
        const QString name = path.section(QLatin1Char('/'), -1);
        if (!path.startsWith(QStringLiteral("/stream/")) || !audio.contains(name)) {
            r.status = 404;
            return r;
        }
        const int n = QUrlQuery(request.url).queryItemValue(QStringLiteral("n")).toInt();
        const Serve how = plans.value(name, [](int) { return Serve::Whole; })(n);
        if (how == Serve::Refuse) {
            r.status = 403;
            r.contentType = "text/plain";
            r.body = "expired";
            return r;
        }
        r.contentType = types.value(name);
        r.body = audio.value(name);
        r.ranges = true;
        if (how == Serve::Cut)
            r.cutAfter = r.body.size() * 6 / 10;
        return r;
    }

    int count(const QString& prefix) const
    {
        int n = 0;
        for (const QString& e : events)
            n += e.startsWith(prefix);
        return n;
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
        QCoreApplication::setApplicationName(QStringLiteral("Talven Player recovery test"));
        registerTrackMetaTypes();
        dir = testsupport::testTmp() + QStringLiteral("/recovery");
        QVERIFY(QDir().mkpath(dir));
        logPath = dir + QStringLiteral("/resolved.log");

        QVERIFY(server.listen());
        server.setFallback([this](const HttpRequest& r) { return serveStream(r); });

        // The n-th resolution of a page gets stream ?n=N, so the server can
        // tell a first stream from a refreshed one.
        const QByteArray script = "page=\"${@: -1}\"\n"
                                  "printf '%s\\n' \"$page\" >> '" + logPath.toUtf8() + "'\n"
                                  "n=$(grep -cxF -- \"$page\" '" + logPath.toUtf8() + "')\n"
                                  "echo \"" + server.baseUrl().toString().toUtf8() + "/stream/${page##*/}?n=$n\"\n";
        const QString stub = testsupport::writeScript(dir + QStringLiteral("/yt-dlp"), script);
        QVERIFY(!stub.isEmpty());
        Settings::app().set(keys::ytDlpPath, stub);

        addAudio(QStringLiteral("long"), 24.0);
        addAudio(QStringLiteral("short"), 6.0);
        addAudio(QStringLiteral("cut.flac"), 12.0);
        addAudio(QStringLiteral("cut.mp3"), 12.0, QStringLiteral("mp3"), "audio/mpeg");
        addAudio(QStringLiteral("cut.ogg"), 12.0, QStringLiteral("ogg"), "audio/ogg");
        addAudio(QStringLiteral("cuttwice"), 12.0);
        addAudio(QStringLiteral("cutalways"), 4.0);
        for (const char* name : {"dead1", "dead2", "dead3"})
            addAudio(QString::fromLatin1(name), 3.0);
    }

    void init()
    {
        server.clearRequests();
        QFile::remove(logPath);
        events.clear();
        afterResume.clear();
        resolver = std::make_unique<RemoteResolver>();
        sources = std::make_unique<MediaSources>(resolver.get(), nullptr);
        player = std::make_unique<PlayerController>(sources.get(), nullptr);
        using P = PlayerController;
        auto* p = player.get();
        connect(p, &P::currentTrackChanged, p, [this](const Track& t) { events << "current " + t.title; });
        connect(p, &P::trackError, p, [this](const QString& n, const QString& m) { events << "error " + n + ": " + m; });
        connect(p, &P::playbackStateChanged, p, [this](bool on) { events << (on ? "playing" : "not playing"); });
        connect(p, &P::remoteResolving, p, [this](bool on) { events << (on ? "resolving" : "resolved"); });
        connect(p, &P::remotePrefetching, p, [this](bool on) { events << (on ? "prefetching" : "prefetch off"); });
        connect(p, &P::engineLoad, p, [this](const QUrl& u, bool) { events << "load " + u.path() + "?" + u.query(); });
        connect(p, &P::engineSetPosition, p, [this](qlonglong ms) { events << "seek " + QString::number(ms); });
        connect(p, &P::engineStop, p, [this] { events << "stop"; });
        connect(p, &P::positionChanged, p, [this](qlonglong ms) {
            const qsizetype seek = events.indexOf(QRegularExpression("seek \\d+")); // a whole-entry match
            if (seek >= 0 && events.lastIndexOf("playing") > seek)
                afterResume << ms;
            if (events.isEmpty() || !events.last().startsWith("position "))
                events << "position " + QString::number(ms);
            else
                events.last() = "position " + QString::number(ms);
        });
    }

    void cleanup()
    {
        if (QTest::currentTestFailed())
            qInfo().noquote() << "events:" << events.join(QStringLiteral(" | "));
        player.reset();
        sources.reset();
        resolver.reset();
    }

    void nextWebTrackIsPrefetchedOnce()
    {
        player->playQueue({page(QStringLiteral("long")), page(QStringLiteral("short"))}, 0);
        QTRY_VERIFY_WITH_TIMEOUT(events.contains("playing"), 15000);
        QCOMPARE(resolutions(QStringLiteral("short")), 0);

        // 24 s long: the next page is resolved once 4 s have played.
        QTRY_VERIFY_WITH_TIMEOUT(events.contains("prefetching"), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(events.filter("prefetch off").size(), 2, 10000); // the start's, then the answer's
        QCOMPARE(resolutions(QStringLiteral("short")), 1);
        QVERIFY(player->position() >= 4000);

        player->setPosition(22500);
        QTRY_COMPARE_WITH_TIMEOUT(player->currentTrack().title, QStringLiteral("short"), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(events.lastIndexOf("playing") > events.indexOf("current short"), 15000);
        // Started from the cached stream: yt-dlp was not asked again.
        QCOMPARE(resolutions(QStringLiteral("short")), 1);
        QCOMPARE(resolutions(QStringLiteral("long")), 1);
        QCOMPARE(count("prefetching"), 1);
        QCOMPARE(count("error"), 0);
    }

    void cutStreamIsRefreshedAndResumed_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("FLAC") << QStringLiteral("cut.flac");
        QTest::newRow("MP3") << QStringLiteral("cut.mp3");
        QTest::newRow("Ogg Vorbis") << QStringLiteral("cut.ogg");
    }

    void cutStreamIsRefreshedAndResumed()
    {
        QFETCH(QString, name);
        plans.insert(name, [](int n) { return n == 1 ? Serve::Cut : Serve::Whole; });
        const Track after = localFile(QStringLiteral("after"), 2.0);
        player->playQueue({page(name), after}, 0);
        QTRY_VERIFY_WITH_TIMEOUT(events.contains("playing"), 15000);

        // The decoder meets the cut part-way: one fresh stream, then a seek
        // to where playback had got to, once it has loaded.
        QTRY_COMPARE_WITH_TIMEOUT(resolutions(name), 2, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!events.filter(QRegularExpression("^seek ")).isEmpty(), 15000);
        const int resolving = int(events.lastIndexOf("resolving"));
        QVERIFY(resolving > 0);
        const QStringList before = events.mid(0, resolving).filter(QRegularExpression("^position "));
        QVERIFY(!before.isEmpty());
        const qint64 lastPosition = before.last().section(' ', 1).toLongLong();
        const QString seek = events.filter(QRegularExpression("^seek ")).first();
        QCOMPARE(seek, "seek " + QString::number(lastPosition));
        QVERIFY2(lastPosition > 500, qPrintable(seek));
        QVERIFY(events.indexOf("load /stream/" + name + "?n=2") < events.indexOf(seek));

        // The new stream plays on from that point, not from its start.
        QTRY_VERIFY_WITH_TIMEOUT(events.lastIndexOf("playing") > events.indexOf(seek), 15000);
        // Reports from just before the seek took hold may still start near 0;
        // the position then leaps to the resume point rather than playing there.
        QTRY_VERIFY_WITH_TIMEOUT(!afterResume.isEmpty() && afterResume.last() >= lastPosition, 10000);
        qint64 leap = 0;
        for (qsizetype i = 1; i < afterResume.size(); ++i)
            leap = std::max(leap, afterResume.at(i) - afterResume.at(i - 1));
        QVERIFY2(afterResume.first() >= lastPosition - 500 || leap >= lastPosition - 1000,
                 qPrintable(QStringLiteral("resume at %1, positions %2").arg(lastPosition).arg(afterResume.size())));
        QCOMPARE(player->currentTrack().title, name);
        QCOMPARE(count("error"), 0);

        // It plays to its end and the queue moves on.
        QTRY_COMPARE_WITH_TIMEOUT(player->currentTrack().title, QStringLiteral("after"), 20000);
        QCOMPARE(count("error"), 0);
    }

    void secondCutBeforePlayingAgainSkips()
    {
        plans.insert(QStringLiteral("cuttwice"), [](int n) { return n == 1 ? Serve::Cut : Serve::Refuse; });
        const Track after = localFile(QStringLiteral("next"), 3.0);
        player->playQueue({page(QStringLiteral("cuttwice")), after}, 0);
        QTRY_VERIFY_WITH_TIMEOUT(events.contains("current next"), 30000);
        QCOMPARE(resolutions(QStringLiteral("cuttwice")), 2);
        QCOMPARE(count("error"), 1);
        QVERIFY2(events.filter("error ").first().startsWith("error cuttwice: "), qPrintable(events.join(" | ")));
        QTRY_VERIFY_WITH_TIMEOUT(events.lastIndexOf("playing") > events.indexOf("current next"), 15000);
        QCOMPARE(count("stop"), 0);
    }

    void streamCutEveryTimeIsSkippedAfterItsRefreshes()
    {
        // Every fresh stream plays a while and is cut again: a few fresh
        // streams, then the track is skipped with the reason.
        plans.insert(QStringLiteral("cutalways"), [](int) { return Serve::Cut; });
        const Track after = localFile(QStringLiteral("later"), 3.0);
        player->playQueue({page(QStringLiteral("cutalways")), after}, 0);
        QTRY_VERIFY_WITH_TIMEOUT(events.contains("current later"), 60000);
        QCOMPARE(resolutions(QStringLiteral("cutalways")), 4);
        QCOMPARE(count("error"), 1);
        QVERIFY2(events.filter("error ").first().startsWith("error cutalways: "), qPrintable(events.join(" | ")));
        QTRY_VERIFY_WITH_TIMEOUT(events.lastIndexOf("playing") > events.indexOf("current later"), 15000);
        QCOMPARE(resolutions(QStringLiteral("cutalways")), 4);
    }

    void brokenLocalFilesAreSkippedOnceEach()
    {
        // Each broken file fails once; the good file after them is not
        // judged by a late report about the one before it.
        Track a, b;
        a.url = QUrl::fromLocalFile(dir + QStringLiteral("/missing.flac"));
        a.title = QStringLiteral("missing");
        b.url = QUrl::fromLocalFile(dir + QStringLiteral("/gone.flac"));
        b.title = QStringLiteral("gone");
        const Track good = localFile(QStringLiteral("good"), 3.0);
        player->playQueue({a, b, good}, 0);
        QTRY_VERIFY_WITH_TIMEOUT(events.contains("current good"), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(events.lastIndexOf("playing") > events.indexOf("current good"), 15000);
        QCOMPARE(count("error"), 2);
        QVERIFY(events.filter("error ").at(0).startsWith("error missing: "));
        QVERIFY(events.filter("error ").at(1).startsWith("error gone: "));
        QCOMPARE(player->currentTrack().title, QStringLiteral("good"));
        QCOMPARE(count("stop"), 0);
    }

    void failuresUpToQueueLengthStop()
    {
        for (const char* name : {"dead1", "dead2", "dead3"})
            plans.insert(QString::fromLatin1(name), [](int) { return Serve::Refuse; });
        player->playQueue({page("dead1"), page("dead2"), page("dead3")}, 0);
        QTRY_COMPARE_WITH_TIMEOUT(count("stop"), 1, 30000);
        QCOMPARE(count("error"), 3);
        // Each was given one fresh stream before it was skipped.
        QCOMPARE(resolutions("dead1"), 2);
        QCOMPARE(resolutions("dead2"), 2);
        QCOMPARE(resolutions("dead3"), 2);
        QCOMPARE(player->currentTrack().title, QStringLiteral("dead3"));
        QCOMPARE(count("playing"), 0);
        QVERIFY(events.last() == "stop" || !events.mid(events.indexOf("stop")).join(' ').contains("load"));
    }
};

QTEST_GUILESS_MAIN(TestPlayerRecovery)
#include "tst_playerrecovery.moc"
