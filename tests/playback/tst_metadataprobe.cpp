#include "playback/metadataprobe.h"

#include "tests/support/audiofiles.h"
#include "tests/support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <QThread>

#include <taglib/fileref.h>

using namespace testsupport;

namespace {

// One answer of resolved(). The lambda in ProbeThread fills it by position, so the member order
// has to match the braces there.
struct Found
{
    QString path, title, artist, album;
    int trackNo = 0;
    qlonglong durationMs = 0;
};

// A probe on its own thread, wired as the main window wires it; answers are
// collected on the test thread.
struct ProbeThread
{
    QThread thread;
    // Has no parent, because moveToThread() refuses an object that has one. The finished
    // connection below deletes it.
    MetadataProbe* probe = new MetadataProbe;
    // Lives on the test thread. As the receiver of resolved() it makes that connection a queued
    // one, so the lambda runs on the test thread and not on the probe's.
    QObject context;
    QList<Found> found;

    ProbeThread()
    {
        thread.setObjectName(QStringLiteral("probe"));
        probe->moveToThread(&thread);
        // started is emitted on the new thread, where the probe now lives, so init() runs directly
        // and before the event loop picks up a list posted by enqueue().
        QObject::connect(&thread, &QThread::started, probe, &MetadataProbe::init);
        // Deferred deletions are still carried out after finished, so the probe is destroyed on
        // its own thread.
        QObject::connect(&thread, &QThread::finished, probe, &QObject::deleteLater);
        QObject::connect(probe, &MetadataProbe::resolved, &context,
                         [this](const QString& path, const QString& title, const QString& artist, const QString& album,
                                int trackNo, qlonglong durationMs) {
                             found.append({ path, title, artist, album, trackNo, durationMs });
                         });
        thread.start();
    }
    ~ProbeThread()
    {
        // A QThread must not be destroyed while it runs, so the destructor blocks until the thread
        // has ended.
        thread.quit();
        thread.wait();
    }
    void enqueue(const QStringList& paths)
    {
        // The lambda runs later on the probe's thread, so it holds its own copies of the pointer
        // and the list.
        MetadataProbe* p = probe;
        QMetaObject::invokeMethod(probe, [p, paths] { p->enqueue(paths); });
    }
    QStringList paths() const
    {
        QStringList out;
        for (const Found& f : found)
            out << QFileInfo(f.path).fileName();
        return out;
    }
    // Waits until the probe has drained everything sent so far and nothing more arrives from it.
    bool settle(int expected, int timeoutMs = 30000)
    {
        // With expected at 0 this passes at once. Surplus answers pass too, so callers compare the
        // size or the names afterwards.
        if (!QTest::qWaitFor([&] { return found.size() >= expected; }, timeoutMs))
            return false;
        bool done = false;
        QObject* ctx = &context;
        // A marker goes to the probe's thread and back. It queues behind the lists posted earlier,
        // and its return queues behind the answers emitted by then, so those are in found before
        // done turns true.
        QMetaObject::invokeMethod(probe, [ctx, &done] { QMetaObject::invokeMethod(ctx, [&done] { done = true; }); });
        return QTest::qWaitFor([&] { return done; }, 10000);
    }
};

// Encodes a generated sine tone, so no sample files are needed. The container comes from format
// and not from the path's suffix, and each tag becomes one -metadata key=value pair.
bool makeEncoded(const QString& path, const QString& codec, const QString& format, int seconds, const Tags& tags)
{
    QStringList args = { QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                         QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                         QStringLiteral("-i"), QStringLiteral("sine=frequency=440:duration=%1").arg(seconds) };
    for (const auto& [key, value] : tags)
        args << QStringLiteral("-metadata") << key + QLatin1Char('=') + value;
    args << QStringLiteral("-c:a") << codec << QStringLiteral("-f") << format << path;
    QByteArray err;
    const bool ok = run(QStringLiteral("ffmpeg"), args, nullptr, &err, 60000) == 0;
    if (!ok)
        qWarning("%s", err.constData());
    return ok;
}

bool taglibRejects(const QString& path)
{
    return TagLib::FileRef(QFile::encodeName(path).constData()).isNull();
}

} // namespace

class TestMetadataProbe : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void readsWhatTagLibRejects();
    void corruptThenGoodGivesTheGoodTags();
    void duplicatesAndLateListsWaitTheirTurn();
    void emptyListLeavesItIdle();

private:
    QString dir;
    QString disguised;  // Matroska: the tag reader knows no such container
    QString albumOnly;  // Matroska with an album artist only
    QString untagged;   // raw AC3: no tags at all, only a length
    QString plain;      // an ordinary FLAC
    QString corrupt;
};

void TestMetadataProbe::initTestCase()
{
    dir = testTmp();
    disguised = dir + QStringLiteral("/tagged.mka");
    QVERIFY(makeEncoded(disguised, QStringLiteral("libvorbis"), QStringLiteral("matroska"), 1,
                        { { QStringLiteral("title"), QStringLiteral("In Disguise") },
                          { QStringLiteral("artist"), QStringLiteral("Probe, Artist & Co") }, // commas come back as they are
                          { QStringLiteral("album"), QStringLiteral("Probe Album") },
                          { QStringLiteral("track"), QStringLiteral("4") } }));
    albumOnly = dir + QStringLiteral("/albumartist.mka");
    QVERIFY(makeEncoded(albumOnly, QStringLiteral("libvorbis"), QStringLiteral("matroska"), 2,
                        { { QStringLiteral("title"), QStringLiteral("Only The Album Artist") },
                          { QStringLiteral("album_artist"), QStringLiteral("The Album Artist") } }));
    untagged = dir + QStringLiteral("/untagged.ac3");
    QVERIFY(makeEncoded(untagged, QStringLiteral("ac3"), QStringLiteral("ac3"), 1, {}));

    plain = dir + QStringLiteral("/plain.flac");
    QVERIFY(makeAudio(plain, { { QStringLiteral("title"), QStringLiteral("Plain") },
                               { QStringLiteral("artist"), QStringLiteral("Someone") } },
                      1.0));

    corrupt = dir + QStringLiteral("/corrupt.mp3");
    QFile f(corrupt);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(64 * 1024, '\x5a'));
    f.close();

    // The fixtures are what the probe is for: files the tag reader gives up on.
    QVERIFY(taglibRejects(disguised));
    QVERIFY(taglibRejects(albumOnly));
    QVERIFY(taglibRejects(untagged));
}

void TestMetadataProbe::readsWhatTagLibRejects()
{
    ProbeThread p;
    p.enqueue({ disguised, albumOnly, untagged });
    QVERIFY(p.settle(3));
    QCOMPARE(p.found.size(), 3);

    const Found& a = p.found.at(0);
    QCOMPARE(a.path, disguised);
    QCOMPARE(a.title, QStringLiteral("In Disguise"));
    QCOMPARE(a.artist, QStringLiteral("Probe, Artist & Co"));
    QCOMPARE(a.album, QStringLiteral("Probe Album"));
    QCOMPARE(a.trackNo, 4);
    QVERIFY2(qAbs(a.durationMs - 1000) < 150, qPrintable(QString::number(a.durationMs)));

    const Found& b = p.found.at(1);
    QCOMPARE(b.path, albumOnly);
    QCOMPARE(b.title, QStringLiteral("Only The Album Artist"));
    QCOMPARE(b.artist, QStringLiteral("The Album Artist")); // no contributing artist: the album artist
    QCOMPARE(b.album, QString());
    QCOMPARE(b.trackNo, 0);
    QVERIFY2(qAbs(b.durationMs - 2000) < 150, qPrintable(QString::number(b.durationMs)));

    // No text at all, but a length is worth reporting.
    const Found& c = p.found.at(2);
    QCOMPARE(c.path, untagged);
    QVERIFY(c.title.isEmpty() && c.artist.isEmpty() && c.album.isEmpty());
    QVERIFY2(qAbs(c.durationMs - 1000) < 150, qPrintable(QString::number(c.durationMs)));
}

void TestMetadataProbe::corruptThenGoodGivesTheGoodTags()
{
    // The corrupt file is reported twice by the player (an error, then invalid
    // media); the second report must not finish the good file before it loaded.
    ProbeThread p;
    p.enqueue({ corrupt, disguised, corrupt, plain });
    // Four paths but two answers: a file that cannot be read is passed over without a resolved().
    // The name comparison below proves that neither corrupt entry was reported.
    QVERIFY(p.settle(2));
    QCOMPARE(p.paths(), QStringList({ QStringLiteral("tagged.mka"), QStringLiteral("plain.flac") }));
    QCOMPARE(p.found.at(0).title, QStringLiteral("In Disguise"));
    QCOMPARE(p.found.at(1).title, QStringLiteral("Plain"));
    QCOMPARE(p.found.at(1).artist, QStringLiteral("Someone"));
}

void TestMetadataProbe::duplicatesAndLateListsWaitTheirTurn()
{
    ProbeThread p;
    p.enqueue({ plain, plain });
    p.enqueue({ disguised, plain }); // arrives while the first list is being probed
    // Within the per-file time-out: each copy is loaded again, not cut off by it.
    QVERIFY(p.settle(4, MetadataProbe::timeoutMs - 5000));
    QCOMPARE(p.paths(), QStringList({ QStringLiteral("plain.flac"), QStringLiteral("plain.flac"),
                                      QStringLiteral("tagged.mka"), QStringLiteral("plain.flac") }));
    // A copy answered without its tags would have the right path but fail here.
    for (const Found& f : std::as_const(p.found))
        QVERIFY2(!f.title.isEmpty(), qPrintable(f.path));
}

void TestMetadataProbe::emptyListLeavesItIdle()
{
    ProbeThread p;
    p.enqueue({});
    // Nothing is expected, so this goes straight to the round trip and ensures that the empty list
    // was handled before the check. The list after it must still start the probe.
    QVERIFY(p.settle(0));
    QVERIFY(p.found.isEmpty());
    p.enqueue({ plain });
    QVERIFY(p.settle(1));
    QCOMPARE(p.found.at(0).title, QStringLiteral("Plain"));
}

QTEST_GUILESS_MAIN(TestMetadataProbe)
#include "tst_metadataprobe.moc"
