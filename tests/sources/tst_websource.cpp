/*
 * Checks how WebSource caches streams and tracks its pending request, using a resolver answered by
 * hand and a clock that is a plain variable; only the last two tests use real time. A test asks
 * for a track, lets the resolver answer or fail for a page, then compares what was asked with what
 * was passed on. Signals are delivered directly, so results can be checked on the next line.
 * Source, resolver and spies are built anew for each test, so no cache entry carries over.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

#include "core/keys.h"
#include "core/settings.h"
#include "core/track.h"
#include "sources/remoteresolver.h"
#include "sources/websource.h"
#include "tests/support/testsupport.h"

namespace {

// In milliseconds: 30 minutes.
constexpr qint64 lifetime = 1800000;

// Answers only when the test says so, and may answer any page at any time.
class ManualResolver : public StreamResolver
{
public:
    using StreamResolver::StreamResolver;
    // Only records the request. Repeats are kept, so the list's size is the number of requests
    // sent.
    void resolve(const QUrl& pageUrl) override { asked << pageUrl; }
    void answer(const QUrl& page, const QUrl& stream) { emit resolved(page, stream); }
    void fail(const QUrl& page, const QString& message) { emit failed(page, message); }
    QList<QUrl> asked;
};

// Tracks with the same URL differ only in title, which lets a test tell whose request a signal
// answers.
Track webTrack(const QString& url, const QString& title = {})
{
    Track t;
    t.url = QUrl(url);
    t.title = title;
    return t;
}

// Fits streamResolved, whose second argument is the stream; in streamFailed that place holds the
// message. The two helpers below work for both signals.
QUrl streamOf(const QList<QVariant>& args) { return args.at(1).toUrl(); }
QString titleOf(const QList<QVariant>& args) { return args.at(0).value<Track>().title; }
QUrl pageOf(const QList<QVariant>& args) { return args.at(0).value<Track>().url; }

} // namespace

class TestWebSource : public QObject
{
    Q_OBJECT

private:
    ManualResolver* resolver = nullptr;
    WebSource* source = nullptr;
    qint64 now = 0;
    QSignalSpy* resolvedSpy = nullptr;
    QSignalSpy* failedSpy = nullptr;

    const QUrl a{QStringLiteral("https://a.example/watch?v=1")};
    const QUrl b{QStringLiteral("https://b.example/track/2")};
    const QUrl c{QStringLiteral("https://c.example/3")};
    const QUrl sa{QStringLiteral("https://cdn.example/a.m4a")};
    const QUrl sb{QStringLiteral("https://cdn.example/b.opus")};
    const QUrl sc{QStringLiteral("https://cdn.example/c.mp3")};

private slots:
    void initTestCase()
    {
        // The spies store Track arguments as QVariant, which needs the type to be registered.
        registerTrackMetaTypes();
        QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
        QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
    }

    void init()
    {
        resolver = new ManualResolver(this);
        source = new WebSource(resolver, this, lifetime);
        now = 1000;
        // The clock reads the member on each call, so a test moves time by adding to it.
        source->setClock([this] { return now; });
        resolvedSpy = new QSignalSpy(source, &MediaSource::streamResolved);
        failedSpy = new QSignalSpy(source, &MediaSource::streamFailed);
    }

    // The source goes before the resolver it was given. Deleting them here also takes them off
    // this object's list of children.
    void cleanup()
    {
        delete resolvedSpy;
        delete failedSpy;
        delete source;
        delete resolver;
    }

    // The answer is stored at 1000. At 1801000 its age is exactly 1800000 and it is still used; at
    // 1801001 it is stale. The hit in between doesn't extend the entry's life.
    void freshUntilTheLifetimeEnds()
    {
        source->resolveStream(webTrack(a.toString(), QStringLiteral("first")));
        QCOMPARE(resolver->asked, QList<QUrl>{a});
        resolver->answer(a, sa);
        QCOMPARE(resolvedSpy->size(), 1);
        QCOMPARE(streamOf(resolvedSpy->at(0)), sa);

        now += lifetime; // exactly the lifetime: still fresh
        source->resolveStream(webTrack(a.toString(), QStringLiteral("again")));
        QCOMPARE(resolvedSpy->size(), 2);
        // A cached answer carries the track of the current request, not the one that first fetched
        // the stream.
        QCOMPARE(titleOf(resolvedSpy->at(1)), QStringLiteral("again"));
        QCOMPARE(streamOf(resolvedSpy->at(1)), sa);
        QCOMPARE(resolver->asked.size(), 1);

        now += 1; // one millisecond later: stale, asked anew
        source->resolveStream(webTrack(a.toString()));
        QCOMPARE(resolvedSpy->size(), 2);
        QCOMPARE(resolver->asked, (QList<QUrl>{a, a}));
    }

    void repeatWhilePendingIsNotSentAgain()
    {
        source->resolveStream(webTrack(a.toString(), QStringLiteral("first")));
        source->resolveStream(webTrack(a.toString(), QStringLiteral("second")));
        QCOMPARE(resolver->asked.size(), 1);
        resolver->answer(a, sa);
        QCOMPARE(resolvedSpy->size(), 1);
        // The repeat is dropped together with its track, so the answer goes out with the first
        // one.
        QCOMPARE(titleOf(resolvedSpy->at(0)), QStringLiteral("first"));
    }

    // One page is pending at a time. Asking for B replaces A, yet A's late answer is still worth
    // keeping.
    void answerForAnAbandonedPageIsCachedOnly()
    {
        source->resolveStream(webTrack(a.toString()));
        source->resolveStream(webTrack(b.toString()));
        QCOMPARE(resolver->asked, (QList<QUrl>{a, b}));

        resolver->answer(a, sa); // no longer current
        QCOMPARE(resolvedSpy->size(), 0);

        // ...but kept: A now plays from the cache while B is still awaited.
        source->resolveStream(webTrack(a.toString(), QStringLiteral("a again")));
        QCOMPARE(resolvedSpy->size(), 1);
        QCOMPARE(streamOf(resolvedSpy->at(0)), sa);
        QCOMPARE(resolver->asked.size(), 2);

        resolver->fail(a, QStringLiteral("late failure")); // not pending: ignored
        QCOMPARE(failedSpy->size(), 0);

        resolver->answer(b, sb);
        QCOMPARE(resolvedSpy->size(), 2);
        QCOMPARE(pageOf(resolvedSpy->at(1)), b);
        QCOMPARE(streamOf(resolvedSpy->at(1)), sb);
    }

    // A hit is answered without touching the pending page; if it cleared or replaced B, B's answer
    // would be lost.
    void cacheHitLeavesThePendingRequestAlone()
    {
        source->resolveStream(webTrack(c.toString()));
        resolver->answer(c, sc);
        source->resolveStream(webTrack(b.toString()));
        source->resolveStream(webTrack(c.toString(), QStringLiteral("hit")));
        QCOMPARE(resolvedSpy->size(), 2);
        QCOMPARE(titleOf(resolvedSpy->at(1)), QStringLiteral("hit"));
        // B is still pending: a repeat is not sent, its answer is passed on.
        source->resolveStream(webTrack(b.toString()));
        QCOMPARE(resolver->asked, (QList<QUrl>{c, b}));
        resolver->answer(b, sb);
        QCOMPARE(resolvedSpy->size(), 3);
        QCOMPARE(streamOf(resolvedSpy->at(2)), sb);
    }

    // Unlike a repeated resolveStream, refreshStream sends a request even for the pending page,
    // and its track takes over: the answer arrives with "refresh 2", not "refresh" or "meanwhile".
    void refreshDropsTheEntryAndAsksAgain()
    {
        source->resolveStream(webTrack(a.toString()));
        resolver->answer(a, sa);
        source->refreshStream(webTrack(a.toString(), QStringLiteral("refresh")));
        QCOMPARE(resolver->asked, (QList<QUrl>{a, a}));
        QCOMPARE(resolvedSpy->size(), 1);

        // Until the new answer: no second request, and no stale answer.
        source->resolveStream(webTrack(a.toString(), QStringLiteral("meanwhile")));
        QCOMPARE(resolver->asked.size(), 2);
        QCOMPARE(resolvedSpy->size(), 1);

        // A refresh of the pending page asks once more.
        source->refreshStream(webTrack(a.toString(), QStringLiteral("refresh 2")));
        QCOMPARE(resolver->asked.size(), 3);

        const QUrl fresh(QStringLiteral("https://cdn.example/a-new.m4a"));
        resolver->answer(a, fresh);
        QCOMPARE(resolvedSpy->size(), 2);
        QCOMPARE(titleOf(resolvedSpy->at(1)), QStringLiteral("refresh 2"));
        QCOMPARE(streamOf(resolvedSpy->at(1)), fresh);

        source->resolveStream(webTrack(a.toString()));
        // The third result is there without another answer, so the new stream has replaced the old
        // entry.
        QCOMPARE(streamOf(resolvedSpy->at(2)), fresh);
    }

    void failureIsPassedOnOnceAndNotCached()
    {
        source->resolveStream(webTrack(a.toString(), QStringLiteral("t")));
        resolver->fail(a, QStringLiteral("ERROR: gone"));
        resolver->fail(a, QStringLiteral("ERROR: gone")); // no longer pending
        QCOMPARE(failedSpy->size(), 1);
        QCOMPARE(titleOf(failedSpy->at(0)), QStringLiteral("t"));
        QCOMPARE(failedSpy->at(0).at(1).toString(), QStringLiteral("ERROR: gone"));

        // Nothing was stored for the failed page, so it is asked again.
        source->resolveStream(webTrack(a.toString()));
        QCOMPARE(resolver->asked, (QList<QUrl>{a, a}));
    }

    // An empty URL is treated like any other page, so it can't double as the mark for nothing
    // pending: this first request would then look like a repeat.
    void emptyUrlGoesToTheResolver()
    {
        source->resolveStream(Track());
        QCOMPARE(resolver->asked, QList<QUrl>{QUrl()});
        resolver->fail(QUrl(), QStringLiteral("no"));
        QCOMPARE(failedSpy->size(), 1);
    }

    // The handler asks for B while A's failure is still being emitted. The source must drop A
    // before it emits; clearing the pending page afterwards would wipe out B and lose its answer.
    void nextTrackFromTheFailureHandler()
    {
        connect(source, &MediaSource::streamFailed, this,
                [this](const Track&, const QString&) { source->resolveStream(webTrack(b.toString())); });
        source->resolveStream(webTrack(a.toString()));
        resolver->fail(a, QStringLiteral("no"));
        QCOMPARE(resolver->asked, (QList<QUrl>{a, b}));
        resolver->answer(b, sb);
        QCOMPARE(resolvedSpy->size(), 1);
        QCOMPARE(pageOf(resolvedSpy->at(0)), b);
    }

    // The real clock, with a short lifetime: the entry does run out.
    void realClockExpires()
    {
        ManualResolver r;
        // No setClock call here, so the source's own clock runs against a 50 ms lifetime.
        WebSource s(&r, nullptr, 50);
        QSignalSpy spy(&s, &MediaSource::streamResolved);
        s.resolveStream(webTrack(a.toString()));
        r.answer(a, sa);
        QCOMPARE(spy.size(), 1);
        // Each poll asks again: a fresh entry gives a hit, an expired one a second request. That
        // request is never answered, so later polls are repeats of a pending page and the count
        // stays at 2.
        QTRY_VERIFY_WITH_TIMEOUT((s.resolveStream(webTrack(a.toString())), r.asked.size() == 2), 10000);
    }

    // With the real resolver (a stub program in yt-dlp's place): one run per
    // page within the lifetime, one more for a refresh.
    void throughTheRemoteResolver()
    {
        const QString tmp = testsupport::testTmp();
        const QString runs = tmp + QStringLiteral("/runs");
        const QString stub = tmp + QStringLiteral("/yt-dlp-stub");
        QFile f(stub);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Each run adds a line and prints a URL ending in the line count, so the stream tells
        // which run made it: 1 for the first, 2 for the refresh.
        f.write("#!/bin/bash\necho run >> '" + runs.toUtf8() + "'\n"
                "echo \"https://cdn.example/$(wc -l < '" + runs.toUtf8() + "')\"\n");
        // Closed first, because this writes out the buffer and Linux won't execute a file that is
        // open for writing.
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        Settings::app().set(keys::ytDlpPath, stub);

        RemoteResolver real;
        WebSource s(&real, nullptr, lifetime);
        QSignalSpy spy(&s, &MediaSource::streamResolved);
        s.resolveStream(webTrack(a.toString()));
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 30000);
        QCOMPARE(streamOf(spy.at(0)), QUrl(QStringLiteral("https://cdn.example/1")));

        s.resolveStream(webTrack(a.toString()));
        QCOMPARE(spy.size(), 2); // from the cache, at once
        QCOMPARE(streamOf(spy.at(1)), QUrl(QStringLiteral("https://cdn.example/1")));

        s.refreshStream(webTrack(a.toString()));
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 3, 30000);
        QCOMPARE(streamOf(spy.at(2)), QUrl(QStringLiteral("https://cdn.example/2")));
        // cleanup doesn't touch this setting, so the test empties it itself.
        Settings::app().set(keys::ytDlpPath, QString());
    }
};

// Creates a QCoreApplication, whose event loop the last two tests wait on. The include below
// brings in the meta-object code that a Q_OBJECT class in a .cpp file needs.
QTEST_GUILESS_MAIN(TestWebSource)
#include "tst_websource.moc"
