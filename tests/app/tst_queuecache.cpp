// The queue cache of the real talven-player binary: a queue change less than
// 800 ms before an MPRIS Quit still reaches the cache file, and the next
// start plays from the queue read back from it; a start that only restores
// the queue leaves the file alone.
#include <QElapsedTimer>
#include <QFile>
#include <QtTest>

#include <sys/stat.h>

#include "tests/app/playerrun.h"
#include "tests/support/audiofiles.h"
#include "tests/support/testsupport.h"

using testsupport::readRaw;

namespace {

// Inode and modification time: a rewrite of the file changes at least one.
QString fileStamp(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("<missing>");
    return QStringLiteral("%1 %2.%3").arg(st.st_ino).arg(st.st_mtim.tv_sec).arg(st.st_mtim.tv_nsec);
}

} // namespace

class QueueCacheTest : public QObject
{
    Q_OBJECT

private slots:
    void changeJustBeforeQuitIsCachedAndReadBack();
    void restoreWithScanKeepsQueueAndFile();
};

void QueueCacheTest::changeJustBeforeQuitIsCachedAndReadBack()
{
    PlayerRun run(QStringLiteral("queuecache"));
    const QString first = run.musicDir() + QStringLiteral("/a.flac");
    const QString second = run.musicDir() + QStringLiteral("/b.flac");
    QVERIFY(testsupport::makeAudio(first, {{QStringLiteral("title"), QStringLiteral("Early")},
                                           {QStringLiteral("artist"), QStringLiteral("Alder")}},
                                   30.0));
    QVERIFY(testsupport::makeAudio(second, {{QStringLiteral("title"), QStringLiteral("Late")},
                                            {QStringLiteral("artist"), QStringLiteral("Birch")}},
                                   30.0));
    run.setFolders({run.musicDir()});
    // Scanned once beforehand, so that auto-play has tracks at once.
    run.setEnv(QStringLiteral("TP_SCAN_QUIT"), QStringLiteral("1"));
    QVERIFY(run.start());
    QVERIFY2(run.waitForExit(60000), run.output().constData());
    QCOMPARE(run.exitCode(), 0);
    run.unsetEnv(QStringLiteral("TP_SCAN_QUIT"));
    QFile::remove(run.queueCachePath());

    // Auto-play fills the queue: a change. Quit as soon as it shows, well
    // within the 800 ms after which the cache would be written anyway.
    run.setSetting(QStringLiteral("ui/autoPlay"), true);
    QVERIFY(run.start());
    QElapsedTimer clock;
    clock.start();
    while (playerbus::property(QStringLiteral("CanGoNext")) != QStringLiteral("(<true>,)") && clock.elapsed() < 30000)
        QTest::qWait(10);
    QVERIFY2(clock.elapsed() < 30000, run.output().constData());
    QVERIFY(playerbus::quit());
    QVERIFY2(run.waitForExit(30000), run.output().constData());
    QVERIFY(!run.crashed());
    QCOMPARE(run.exitCode(), 0);
    const QByteArray cached = readRaw(run.queueCachePath());
    QCOMPARE(cached, (first + QLatin1Char('\n') + second + QLatin1Char('\n')).toUtf8());

    // The next start reads it back: the restored queue plays from its top.
    run.setSetting(QStringLiteral("ui/autoPlay"), false);
    QVERIFY(run.start());
    QTRY_COMPARE_WITH_TIMEOUT(playerbus::property(QStringLiteral("CanGoNext")), QStringLiteral("(<true>,)"), 30000);
    QCOMPARE(playerbus::playerctl({QStringLiteral("status")}), QStringLiteral("Stopped"));
    playerbus::playerctl({QStringLiteral("play")});
    QTRY_COMPARE_WITH_TIMEOUT(playerbus::playerctl({QStringLiteral("metadata"), QStringLiteral("xesam:title")}),
                              QStringLiteral("Early"), 20000);
    QVERIFY(playerbus::quit());
    QVERIFY2(run.waitForExit(30000), run.output().constData());
    QCOMPARE(run.exitCode(), 0);
    QCOMPARE(readRaw(run.queueCachePath()), cached);
}

// The start-up scan that adds files reports the library a second time; the
// saved queue is restored from the first report only, and since the queue
// then equals the cache, the cache file is not written at all.
void QueueCacheTest::restoreWithScanKeepsQueueAndFile()
{
    PlayerRun run(QStringLiteral("queuerestore"));
    const QString first = run.musicDir() + QStringLiteral("/a.flac");
    const QString second = run.musicDir() + QStringLiteral("/b.flac");
    QVERIFY(testsupport::makeAudio(first, {{QStringLiteral("title"), QStringLiteral("Early")}}, 2.0));
    QVERIFY(testsupport::makeAudio(second, {{QStringLiteral("title"), QStringLiteral("Late")}}, 2.0));
    run.setFolders({run.musicDir()});
    run.setSetting(QStringLiteral("ui/autoPlay"), false);
    run.setEnv(QStringLiteral("TP_SCAN_QUIT"), QStringLiteral("1"));
    QVERIFY(run.start());
    QVERIFY2(run.waitForExit(60000), run.output().constData());
    QCOMPARE(run.exitCode(), 0);

    const QByteArray saved = (first + QLatin1Char('\n') + second + QLatin1Char('\n')).toUtf8();
    {
        QFile cache(run.queueCachePath());
        QVERIFY(cache.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(cache.write(saved), saved.size());
    }
    const QString stamp = fileStamp(run.queueCachePath());
    QStringList added;
    for (const char* name : {"c.flac", "d.flac", "e.flac"}) {
        added << run.musicDir() + QLatin1Char('/') + QLatin1String(name);
        QVERIFY(testsupport::makeAudio(added.last(), {{QStringLiteral("title"), QLatin1String(name)}}, 2.0));
    }

    // Restores the queue, scans the three new files in, quits at the scan's end.
    QVERIFY(run.start());
    QVERIFY2(run.waitForExit(60000), run.output().constData());
    QCOMPARE(run.exitCode(), 0);
    QCOMPARE(run.libraryPaths(), (QStringList{first, second} + added));
    QCOMPARE(readRaw(run.queueCachePath()), saved);
    QCOMPARE(fileStamp(run.queueCachePath()), stamp);

    // A start with nothing new at all leaves it alone as well.
    QVERIFY(run.start());
    QVERIFY2(run.waitForExit(60000), run.output().constData());
    QCOMPARE(run.exitCode(), 0);
    QCOMPARE(fileStamp(run.queueCachePath()), stamp);
}

QTEST_GUILESS_MAIN(QueueCacheTest)
#include "tst_queuecache.moc"
