// The real talven-player binary playing: driven over MPRIS on the test's
// private session bus, heard on the PulseAudio null sink's monitor, its window
// title read from the X server, and its files read after it quit.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QtTest>

#include <cmath>

#include <fcntl.h>
#include <unistd.h>

#include "tests/app/playerrun.h"
#include "tests/support/audiofiles.h"

class PlaythroughTest : public QObject
{
    Q_OBJECT

private slots:
    void autoPlayIsHeardSeenAndQuitsCleanly();
    void firstRunWithoutFoldersQuitsCleanly();
    void autoPlayOnAFirstStart();
    void quitDuringALargeScanEndsPromptly();
    void nameThatIsNotUtf8KeepsTheLibrary();
};

namespace {

using playerbus::playerctl;

// The result is xdotool's exit code, which is 0 when at least one window matched. The ^ and $ make
// the pattern cover the whole title, so "Talven Player" does not match a longer title containing
// it.
bool windowTitled(const QString& title)
{
    int code = 0;
    // xdotool reads --name as a pattern; the titles used here have no special characters.
    runTool(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--name"), QLatin1Char('^') + title + QLatin1Char('$')},
            &code, 5000);
    return code == 0;
}

// The loudest sample recorded from the null sink's monitor within the time.
int loudestRecorded(int timeoutMs)
{
    QProcess rec;
    // Raw mono s16le means two bytes a sample and no header, which the loop below relies on when
    // it reads the buffer as qint16.
    rec.start(QStringLiteral("parecord"),
              {QStringLiteral("--device=null.monitor"), QStringLiteral("--raw"), QStringLiteral("--format=s16le"),
               QStringLiteral("--channels=1"), QStringLiteral("--rate=44100"), QStringLiteral("--latency-msec=50")});
    // -1 can't be mistaken for silence, which gives 0; both fail the caller's threshold.
    if (!rec.waitForStarted(5000))
        return -1;
    QElapsedTimer clock;
    clock.start();
    QByteArray pending;
    int loudest = 0;
    // Ends early once a sample reaches 1000, the caller's threshold, so the full time is spent
    // only when the sound is missing or too quiet. The result is then the peak so far, not that of
    // the whole period.
    while (clock.elapsed() < timeoutMs && loudest < 1000) {
        rec.waitForReadyRead(200);
        pending += rec.readAllStandardOutput();
        // Rounds down to whole samples: of 4097 bytes, 4096 are read as 2048 samples and the odd
        // byte stays in pending until its other half arrives. Dropping it would shift every later
        // sample by one byte.
        const qsizetype usable = pending.size() & ~qsizetype(1);
        const auto* samples = reinterpret_cast<const qint16*>(pending.constData());
        for (qsizetype i = 0; i < usable / 2; ++i)
            loudest = std::max(loudest, std::abs(int(samples[i])));
        pending.remove(0, usable);
    }
    // parecord goes on recording until it is stopped; waiting afterwards lets the process end
    // before its QProcess is destroyed.
    rec.kill();
    rec.waitForFinished(2000);
    return loudest;
}

} // namespace

// Three starts: one that only scans and quits, one that auto-plays and is checked by ear, title
// and position, and one that must restore the queue without playing or changing it.
void PlaythroughTest::autoPlayIsHeardSeenAndQuitsCleanly()
{
    PlayerRun run(QStringLiteral("autoplay"));
    // Sorted by artist, so the tone plays first. Its sine peaks near 4096;
    // silence records as 0.
    QVERIFY(testsupport::makeAudio(run.musicDir() + QStringLiteral("/tone.flac"),
                                   {{QStringLiteral("title"), QStringLiteral("Morning Tone")},
                                    {QStringLiteral("artist"), QStringLiteral("Aster Field")},
                                    {QStringLiteral("album"), QStringLiteral("Signals")}},
                                   30.0));
    QVERIFY(testsupport::makeAudio(run.musicDir() + QStringLiteral("/second.ogg"),
                                   {{QStringLiteral("title"), QStringLiteral("Evening")},
                                    {QStringLiteral("artist"), QStringLiteral("Zed Quiet")}},
                                   5.0));
    run.setFolders({run.musicDir()});
    // Scanned once beforehand: this start plays from the stored list.
    run.setEnv(QStringLiteral("TP_SCAN_QUIT"), QStringLiteral("1"));
    QVERIFY(run.start());
    QVERIFY2(run.waitForExit(60000), run.output().constData());
    QCOMPARE(run.exitCode(), 0);
    QCOMPARE(run.libraryPaths().size(), 2);
    // Left set, the variable would make the next start quit after its scan too, before playback
    // could be observed.
    run.unsetEnv(QStringLiteral("TP_SCAN_QUIT"));

    run.setSetting(QStringLiteral("ui/autoPlay"), true);
    QVERIFY(run.start());
    QVERIFY2(playerbus::waitForName(30000), run.output().constData());

    QTRY_COMPARE_WITH_TIMEOUT(playerctl({QStringLiteral("status")}), QStringLiteral("Playing"), 30000);
    QCOMPARE(playerctl({QStringLiteral("metadata"), QStringLiteral("xesam:title")}), QStringLiteral("Morning Tone"));
    const double first = playerctl({QStringLiteral("position")}).toDouble();
    // A growing position shows that playback really advances; the status alone could say Playing
    // while nothing moves.
    QTRY_VERIFY_WITH_TIMEOUT(playerctl({QStringLiteral("position")}).toDouble() > first + 0.5, 10000);

    const int loudest = loudestRecorded(10000);
    // 1000 is about a quarter of the tone's peak of 4096, which leaves room for some loss of level
    // and still excludes silence.
    QVERIFY2(loudest >= 1000, qPrintable(QStringLiteral("loudest sample %1").arg(loudest)));

    QTRY_VERIFY_WITH_TIMEOUT(windowTitled(QStringLiteral("Aster Field — Morning Tone")), 10000);

    QVERIFY(playerbus::quit());
    QVERIFY2(run.waitForExit(30000), run.output().constData());
    QVERIFY(!run.crashed());
    QCOMPARE(run.exitCode(), 0);
    QVERIFY(run.hasSetting(QStringLiteral("ui/geometry")));
    QFile cache(run.queueCachePath());
    QVERIFY(cache.open(QIODevice::ReadOnly));
    const QByteArray cached = cache.readAll();
    cache.close();
    // Trimmed first, because a final newline would make split() return an empty third entry.
    const QList<QByteArray> lines = cached.trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    QCOMPARE(QString::fromUtf8(lines.at(0)), run.musicDir() + QStringLiteral("/tone.flac"));
    // Auto-play filled the queue, a change of the user's kind.
    QVERIFY(run.setting(QStringLiteral("ui/queueDirty")).toBool());

    // The next start restores the queue and leaves it unmodified.
    run.setSetting(QStringLiteral("ui/autoPlay"), false);
    // Reset between the runs, so that a true value after the third one could only have been
    // written by that run.
    run.setSetting(QStringLiteral("ui/queueDirty"), false);
    QVERIFY(run.start());
    QVERIFY2(playerbus::waitForName(30000), run.output().constData());
    // The text is a one-element tuple holding a boolean variant. Without auto-play, a next track
    // can only come from the restored queue, so this also marks the moment the restore is done.
    QTRY_COMPARE_WITH_TIMEOUT(playerbus::property(QStringLiteral("CanGoNext")), QStringLiteral("(<true>,)"), 20000);
    QCOMPARE(playerctl({QStringLiteral("status")}), QStringLiteral("Stopped"));
    QVERIFY(playerbus::quit());
    QVERIFY2(run.waitForExit(30000), run.output().constData());
    QCOMPARE(run.exitCode(), 0);
    QVERIFY(!run.setting(QStringLiteral("ui/queueDirty")).toBool());
    QVERIFY(cache.open(QIODevice::ReadOnly));
    // Compared byte for byte with the second run's file: restoring and quitting must neither
    // reorder nor lose entries.
    QCOMPARE(cache.readAll(), cached);
}

void PlaythroughTest::firstRunWithoutFoldersQuitsCleanly()
{
    PlayerRun run(QStringLiteral("firstrun"));
    // Present but without folders, it must not quit by itself.
    run.setEnv(QStringLiteral("TP_SCAN_QUIT"), QStringLiteral("1"));
    QVERIFY(run.start());
    QVERIFY2(playerbus::waitForName(30000), run.output().constData());
    QTRY_VERIFY_WITH_TIMEOUT(windowTitled(QStringLiteral("Talven Player")), 10000);
    // Seen before the next check, so that the second of waiting there begins when the scan has
    // already started and a wrong exit would have its chance to happen.
    QTRY_VERIFY_WITH_TIMEOUT(run.log().contains(QStringLiteral("[scan] starting — 0 folder(s)")), 10000);
    QVERIFY(!run.waitForExit(1000));
    QVERIFY(playerbus::quit());
    QVERIFY2(run.waitForExit(30000), run.output().constData());
    QVERIFY(!run.crashed());
    QCOMPARE(run.exitCode(), 0);
    QVERIFY(run.hasSetting(QStringLiteral("ui/tableHeader")));
    // No track was ever queued, so no cache file may appear, while the table header above is
    // stored even on an empty run.
    QVERIFY(!QFile::exists(run.queueCachePath()));
}

// A fresh home: the library's first list is the empty stored one, and the
// first scan's rows arrive after it. Auto-play waits for them.
void PlaythroughTest::autoPlayOnAFirstStart()
{
    PlayerRun run(QStringLiteral("firstautoplay"));
    QVERIFY(testsupport::makeAudio(run.musicDir() + QStringLiteral("/first.flac"),
                                   {{QStringLiteral("title"), QStringLiteral("First Light")},
                                    {QStringLiteral("artist"), QStringLiteral("Aster Field")}},
                                   30.0));
    QVERIFY(testsupport::makeAudio(run.musicDir() + QStringLiteral("/later.ogg"),
                                   {{QStringLiteral("title"), QStringLiteral("Later")},
                                    {QStringLiteral("artist"), QStringLiteral("Zed Quiet")}},
                                   5.0));
    run.setFolders({run.musicDir()});
    run.setSetting(QStringLiteral("ui/autoPlay"), true);
    QVERIFY(!QFile::exists(run.libraryPath()));
    QVERIFY(run.start());
    QVERIFY2(playerbus::waitForName(30000), run.output().constData());
    QTRY_COMPARE_WITH_TIMEOUT(playerctl({QStringLiteral("status")}), QStringLiteral("Playing"), 30000);
    QCOMPARE(playerctl({QStringLiteral("metadata"), QStringLiteral("xesam:title")}), QStringLiteral("First Light"));
    QVERIFY(playerbus::quit());
    QVERIFY2(run.waitForExit(30000), run.output().constData());
    QCOMPARE(run.exitCode(), 0);
}

void PlaythroughTest::quitDuringALargeScanEndsPromptly()
{
    PlayerRun run(QStringLiteral("largescan"));
    // Each file is a long run of zeros with an MPEG suffix: TagLib searches
    // all of it for an audio frame, so every file costs a good part of a
    // second and the whole scan minutes, far past the time the quit is
    // given. The files are sparse, so they take no room on disk.
    for (int d = 0; d < 10; ++d) {
        const QString dir = run.musicDir() + QStringLiteral("/d%1").arg(d);
        QDir().mkpath(dir);
        for (int i = 0; i < 30; ++i) {
            QFile f(dir + QStringLiteral("/t%1.mp3").arg(i));
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.resize(16 * 1024 * 1024));
        }
    }
    run.setFolders({run.musicDir()});
    QVERIFY(run.start());
    QVERIFY2(playerbus::waitForName(30000), run.output().constData());
    QTRY_VERIFY_WITH_TIMEOUT(run.log().contains(QStringLiteral("[scan] starting")), 10000);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(playerbus::quit());
    QVERIFY2(run.waitForExit(30000), run.output().constData());
    QCOMPARE(run.exitCode(), 0);
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!run.log().contains(QStringLiteral("[scan] done")));
}

void PlaythroughTest::nameThatIsNotUtf8KeepsTheLibrary()
{
    // The library scanned, then a file whose name is not valid UTF-8 turns
    // up at the top of its folder: the next start still lists every other
    // file and prunes nothing.
    PlayerRun run(QStringLiteral("oddname"));
    const QString seed = run.dir() + QStringLiteral("/seed.wav");
    QVERIFY(testsupport::makeAudio(seed, {}, 0.2));
    const QByteArray bytes = testsupport::readAll(seed);
    const auto write = [&bytes](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    };
    QDir().mkpath(run.musicDir() + QStringLiteral("/Album"));
    for (int i = 0; i < 30; ++i) {
        QVERIFY(write(run.musicDir() + QStringLiteral("/t%1.wav").arg(i)));
        QVERIFY(write(run.musicDir() + QStringLiteral("/Album/a%1.wav").arg(i)));
    }
    run.setFolders({run.musicDir()});
    run.setEnv(QStringLiteral("TP_SCAN_QUIT"), QStringLiteral("1"));
    QVERIFY(run.start());
    QVERIFY2(run.waitForExit(60000), run.output().constData());
    QCOMPARE(run.exitCode(), 0);
    QCOMPARE(run.libraryPaths().size(), 60);

    const QByteArray odd = QFile::encodeName(run.musicDir()) + "/bad_\xff name.wav";
    const int fd = ::open(odd.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    QVERIFY(fd >= 0);
    const auto removeOdd = qScopeGuard([&odd] { ::unlink(odd.constData()); });
    QCOMPARE(::write(fd, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
    ::close(fd);
    QVERIFY(write(run.musicDir() + QStringLiteral("/new.wav")));

    QVERIFY(run.start());
    QVERIFY2(run.waitForExit(60000), run.output().constData());
    QCOMPARE(run.exitCode(), 0);
    QCOMPARE(run.libraryPaths().size(), 61);
    QVERIFY(run.libraryPaths().contains(run.musicDir() + QStringLiteral("/new.wav")));
    QVERIFY(run.log().contains(QStringLiteral("not valid UTF-8")));
    QVERIFY(run.log().contains(QStringLiteral("pruned 0")));
}

// No GUI application is needed in this process, since the window belongs to the player it starts.
QTEST_GUILESS_MAIN(PlaythroughTest)
#include "tst_playthrough.moc"
