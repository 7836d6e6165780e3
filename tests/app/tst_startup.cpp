// The real talven-player binary, started the way a user starts it: scanning
// a folder and quitting by itself (TP_SCAN_QUIT), and a first run.
#include <QDir>
#include <QFile>
#include <QtTest>

#include "tests/support/audiofiles.h"
#include "tests/app/playerrun.h"

using testsupport::makeAudio;

class StartupTest : public QObject
{
    Q_OBJECT

private slots:
    void scanQuitStoresTheFolderAndTheLayout();
    void scanQuitWithEmptyValueStillQuits();
};

namespace {

// QVERIFY returns from this helper alone: if the file cannot be opened, the test is marked as
// failed, yet the caller carries on.
void writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

} // namespace

void StartupTest::scanQuitStoresTheFolderAndTheLayout()
{
    PlayerRun run(QStringLiteral("scanquit"));
    const QString music = run.musicDir();
    QDir().mkpath(music + QStringLiteral("/Nested/Deeper"));
    QDir().mkpath(music + QStringLiteral("/.hidden"));
    QVERIFY(makeAudio(music + QStringLiteral("/one.flac"),
                      {{QStringLiteral("title"), QStringLiteral("First Light")},
                       {QStringLiteral("artist"), QStringLiteral("Orla Venn")}}));
    QVERIFY(makeAudio(music + QStringLiteral("/two.mp3"), {{QStringLiteral("title"), QStringLiteral("Second")}}));
    QVERIFY(makeAudio(music + QStringLiteral("/LOUD.OGG"), {{QStringLiteral("title"), QStringLiteral("Loud")}}));
    QVERIFY(makeAudio(music + QStringLiteral("/Nested/Deeper/four.m4a"),
                      {{QStringLiteral("title"), QStringLiteral("Four")}}));
    // A real audio file like the others, so its absence from the library below comes from the
    // hidden folder and not from its content.
    QVERIFY(makeAudio(music + QStringLiteral("/.hidden/secret.flac")));
    // Named as audio but holding none: the scan must get past it and the player still exit with 0.
    // Whether it is listed is left open, which is why the paths are checked with contains() and
    // not as a whole.
    writeBytes(music + QStringLiteral("/broken.mp3"), QByteArray(4096, '\x5a'));
    writeBytes(music + QStringLiteral("/notes.txt"), "not audio");
    run.setFolders({music});
    run.setEnv(QStringLiteral("TP_SCAN_QUIT"), QStringLiteral("1"));

    QVERIFY(run.start());
    QVERIFY2(run.waitForExit(60000), run.output().constData());
    // A crashed process has no meaningful exit code, so a crash is ruled out before the code is
    // compared.
    QVERIFY2(!run.crashed(), run.output().constData());
    QCOMPARE(run.exitCode(), 0);

    const QStringList paths = run.libraryPaths();
    for (const char* name : {"/one.flac", "/two.mp3", "/LOUD.OGG", "/Nested/Deeper/four.m4a"})
        QVERIFY2(paths.contains(music + QLatin1String(name)), qPrintable(paths.join(QLatin1Char('\n'))));
    QVERIFY(!paths.contains(music + QStringLiteral("/.hidden/secret.flac")));
    QVERIFY(!paths.contains(music + QStringLiteral("/notes.txt")));

    // The look is applied and logged before the start line, the scan after it.
    const QString log = run.log();
    const qsizetype theme = log.indexOf(QStringLiteral("[theme] "));
    const qsizetype start = log.indexOf(QStringLiteral("[app] Talven Player starting — Qt "));
    const qsizetype scan = log.indexOf(QStringLiteral("[scan] starting — 1 folder(s)"));
    const qsizetype done = log.indexOf(QStringLiteral("[scan] done — "));
    // indexOf() gives -1 for a missing line. With theme at 0 or more and each later position
    // greater than the one before, the chain proves both that the four lines exist and that they
    // come in this order.
    QVERIFY2(theme >= 0 && start > theme && scan > start && done > scan, qPrintable(log));
    QVERIFY(log.contains(QStringLiteral(", MPRIS on, Discord RPC on")));

    // The test does nothing to the window in this run, so these keys show that the layout is
    // stored even when the player quits by itself.
    for (const char* key : {"ui/geometry", "ui/splitter", "ui/leftPanel", "ui/tableHeader"})
        QVERIFY2(run.hasSetting(QLatin1String(key)), key);
}

void StartupTest::scanQuitWithEmptyValueStillQuits()
{
    // Present is what counts, not the value.
    PlayerRun run(QStringLiteral("emptyvalue"));
    QVERIFY(makeAudio(run.musicDir() + QStringLiteral("/only.wav")));
    run.setFolders({run.musicDir()});
    run.setEnv(QStringLiteral("TP_SCAN_QUIT"), QString());
    QVERIFY(run.start());
    QVERIFY2(run.waitForExit(60000), run.output().constData());
    QCOMPARE(run.exitCode(), 0);
    // With one good file in the folder the whole list can be compared, which also shows that its
    // entry was stored before the quit.
    QCOMPARE(run.libraryPaths(), QStringList{run.musicDir() + QStringLiteral("/only.wav")});
}

// The test itself needs no GUI application, as the windows belong to the player's own process.
QTEST_GUILESS_MAIN(StartupTest)
#include "tst_startup.moc"
