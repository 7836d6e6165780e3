/*
 * Exercises YtDlp, which finds a yt-dlp program and runs it as a child process, mostly with small
 * shell scripts in the program's place. A run test points the lookup at its script through the
 * settings, starts the runner and waits for a finished or startFailed signal. It then waits until
 * the runner has no QProcess children, because only then can a second or late report be ruled out.
 * The settings, PATH and the files at the managed and home locations are shared by the whole
 * process, so cleanup() puts them back after each test. The remaining tests cover the lookup order
 * and the check on page addresses.
 */
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <memory>

#include "core/keys.h"
#include "core/settings.h"
#include "remote/ytdlp.h"
#include "remote/ytdlpmanager.h"
#include "tests/support/testsupport.h"

namespace {

// An upper limit only: the QTRY macros return as soon as their condition holds, so a passing test
// does not spend this time.
constexpr int waitMs = 30000;

using testsupport::writeScript;

// Sets both keys on every call, so a test never inherits half of an earlier test's setup. An empty
// path means that nothing is configured, and YtDlp::path() goes on to the managed copy or the
// system lookup.
void configure(const QString& path, bool useManaged = false)
{
    Settings::app().set(keys::ytDlpPath, path);
    Settings::app().set(keys::ytUseManaged, useManaged);
}

// The processes a runner made are its children until they are deleted;
// once none is left, every report of theirs has been delivered or dropped.
bool noProcessLeft(const YtDlp& runner)
{
    return runner.findChildren<QProcess*>().isEmpty();
}

} // namespace

class TestYtDlp : public QObject
{
    Q_OBJECT

private:
    QString tmp;
    QString stubDir;
    // PATH as it was at the start. Tests replace it for the whole process, and a changed value
    // left behind would alter the lookup in the tests that follow.
    QByteArray savedPath;

private slots:
    void initTestCase()
    {
        // The names come first because Qt builds the AppData location from them, and the managed
        // copy lies below it.
        QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
        QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
        tmp = testsupport::testTmp();
        stubDir = tmp + QStringLiteral("/stubs");
        QDir().mkpath(stubDir);
        savedPath = qgetenv("PATH");
    }

    // Qt Test calls this after each test function and data row, also after a failure or a skip.
    // Both files are removed because a copy left in either place could be found by a later test
    // that expects none.
    void cleanup()
    {
        qputenv("PATH", savedPath);
        configure({});
        QFile::remove(YtDlpManager::managedPath());
        QFile::remove(QDir::homePath() + QStringLiteral("/.local/bin/yt-dlp"));
    }

    void configuredPathIsUsedUnchanged()
    {
        // The blanks are part of the value: a lookup that trimmed the path would fail the
        // comparison below.
        const QString withBlanks = QStringLiteral("  /no/such/yt-dlp ");
        configure(withBlanks, true);
        QCOMPARE(YtDlp::path(), withBlanks);

        // Not tested beforehand: the process's own error decides.
        YtDlp runner;
        QSignalSpy failed(&runner, &YtDlp::startFailed);
        QSignalSpy finished(&runner, &YtDlp::finished);
        runner.run({QStringLiteral("--version")});
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, waitMs);
        QVERIFY(!failed.at(0).at(0).toString().isEmpty());
        // That text belongs to the case where no program was found at all. Here a path is set, so
        // the message has to come from the failed start of the process.
        QVERIFY(failed.at(0).at(0).toString() != QStringLiteral("yt-dlp not found — set its path in Settings"));
        // Waits until the process object is gone before counting, so that a finished signal
        // following the error, or a second error, would be seen.
        QTRY_VERIFY(noProcessLeft(runner));
        QCOMPARE(finished.size(), 0);
        QCOMPARE(failed.size(), 1);
    }

    void managedCopyWhenChosenAndPresent()
    {
        const QString onPath = writeScript(stubDir + QStringLiteral("/path1/yt-dlp"), "exit 0");
        // PATH holds nothing but the stub folder, so a yt-dlp installed elsewhere on the machine's
        // PATH cannot be found in its place.
        qputenv("PATH", QFile::encodeName(QFileInfo(onPath).absolutePath()));

        configure({}, true);
        QCOMPARE(YtDlp::path(), onPath); // chosen, but not installed

        QVERIFY(!writeScript(YtDlpManager::managedPath(), "exit 0").isEmpty());
        QCOMPARE(YtDlp::path(), YtDlpManager::managedPath());

        configure({}, false);
        QCOMPARE(YtDlp::path(), onPath); // installed, but not chosen
    }

    void pathThenHomeFolder()
    {
        const QString home = QDir::homePath() + QStringLiteral("/.local/bin/yt-dlp");
        // These folders are searched even when PATH does not name them, so replacing PATH cannot
        // hide a yt-dlp that lies there. The expected results below hold only when none does.
        for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"}) {
            if (QFileInfo::exists(QString::fromLatin1(dir) + QStringLiteral("/yt-dlp")))
                QSKIP("a yt-dlp in a fixed system folder would win over the home folder");
        }
        const QString empty = stubDir + QStringLiteral("/emptydir");
        QDir().mkpath(empty);
        qputenv("PATH", QFile::encodeName(empty));
        configure({});

        QCOMPARE(YtDlp::systemPath(), QString());
        QCOMPARE(YtDlp::path(), QString());

        // The last argument leaves the script without its execute permission; setPermissions()
        // grants it afterwards, and the same file is then found.
        writeScript(home, "exit 0", false);
        QCOMPARE(YtDlp::systemPath(), QString()); // not executable: skipped

        QFile::setPermissions(home, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(YtDlp::systemPath(), home);
        QCOMPARE(YtDlp::path(), home);

        const QString onPath = writeScript(stubDir + QStringLiteral("/path2/yt-dlp"), "exit 0");
        // The first folder on PATH is empty, so the search has to go on to the second. The copy in
        // the home folder is still there, which also shows that PATH comes before it.
        qputenv("PATH", QFile::encodeName(empty + QLatin1Char(':') + QFileInfo(onPath).absolutePath()));
        QCOMPARE(YtDlp::systemPath(), onPath);
    }

    // The managed copy is chosen but not installed, and PATH leads to an empty folder, so there is
    // nothing to start. The signal count is compared straight after run(), without an event loop
    // turn: startFailed must be emitted inside the call, and no process may have been created.
    void notFoundFailsBeforeRunReturns()
    {
        const QString empty = stubDir + QStringLiteral("/emptydir");
        QDir().mkpath(empty);
        qputenv("PATH", QFile::encodeName(empty));
        configure({}, true);
        if (!YtDlp::systemPath().isEmpty())
            QSKIP("a yt-dlp in a fixed system folder is found");

        YtDlp runner;
        QSignalSpy failed(&runner, &YtDlp::startFailed);
        runner.run({QStringLiteral("--version")});
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("yt-dlp not found — set its path in Settings"));
        QVERIFY(noProcessLeft(runner));
    }

    // An exitCode of -1 marks a run ended by a signal; for those rows the test compares only the
    // two outputs.
    void outputsAndExitCode_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<QByteArray>("err");

        QTest::newRow("non-zero exit is still finished, with both outputs")
            << QByteArray("printf 'line one\\nline two\\n'; printf 'oops\\n' >&2; exit 1") << QByteArray()
            << 1 << QByteArray("line one\nline two\n") << QByteArray("oops\n");
        // The script prints each argument in brackets. "a b" has to stay in one pair, and "$(touch
        // x)" has to arrive as plain text, which shows that no shell expands the arguments on the
        // way.
        QTest::newRow("arguments arrive as given, one each")
            << QByteArray("for a in \"$@\"; do printf '[%s]' \"$a\"; done") << QByteArray() << 0
            << QByteArray("[-f][a b][--][$(touch x)]") << QByteArray();
        // cat ends only when its input ends, so without closing the input after the bytes this row
        // would wait until the timeout.
        QTest::newRow("stdin bytes are written and the input closed")
            << QByteArray("cat") << QByteArray("https://a.example/1\nhttps://a.example/2\n") << 0
            << QByteArray("https://a.example/1\nhttps://a.example/2\n") << QByteArray();
        // The exit status of read tells the two cases apart. A timeout on an open input gives 142,
        // which is 128 plus 14, the number of SIGALRM; a closed input would end the read at once
        // with status 1.
        QTest::newRow("without stdin bytes the input stays open")
            << QByteArray("if read -t 1 x; then echo data; else echo \"status $?\"; fi") << QByteArray() << 0
            << QByteArray("status 142\n") << QByteArray();
        // The shell sends the signal to itself, so the process ends by a signal and not by an exit
        // code. The output written before that is still reported, and the fixed text fills in for
        // the empty error output.
        QTest::newRow("a crash without error output reads as crashed")
            << QByteArray("printf partial; kill -SEGV $$") << QByteArray() << -1 << QByteArray("partial")
            << QByteArray("yt-dlp crashed");
        QTest::newRow("a crash keeps the program's own error output")
            << QByteArray("echo dying >&2; kill -KILL $$") << QByteArray() << -1 << QByteArray()
            << QByteArray("dying\n");
    }

    void outputsAndExitCode()
    {
        QFETCH(QByteArray, script);
        QFETCH(QByteArray, input);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, out);
        QFETCH(QByteArray, err);

        configure(writeScript(stubDir + QStringLiteral("/script"), script));
        YtDlp runner;
        QSignalSpy finished(&runner, &YtDlp::finished);
        QSignalSpy failed(&runner, &YtDlp::startFailed);
        const QStringList args{QStringLiteral("-f"), QStringLiteral("a b"), QStringLiteral("--"),
                               QStringLiteral("$(touch x)")};
        runner.run(args, input);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, waitMs);
        // finished has already arrived; this second wait gives a wrong extra report time to show
        // up in the counts below.
        QTRY_VERIFY(noProcessLeft(runner));
        QCOMPARE(failed.size(), 0);
        QCOMPARE(finished.size(), 1);
        const QList<QVariant> args0 = finished.at(0);
        // A crash has no exit code of its own worth comparing.
        if (exitCode >= 0)
            QCOMPARE(args0.at(0).toInt(), exitCode);
        QCOMPARE(args0.at(1).toByteArray(), out);
        QCOMPARE(args0.at(2).toByteArray(), err);
    }

    // The script sleeps for its first argument in seconds and then prints the second. The second
    // run starts while the first has 20 seconds ahead of it, so the single report must carry
    // "second" and nothing may come from the replaced process, even once it is gone.
    void secondRunReplacesFirst()
    {
        configure(writeScript(stubDir + QStringLiteral("/slow"), "sleep \"$1\"; echo \"$2\""));
        YtDlp runner;
        QSignalSpy finished(&runner, &YtDlp::finished);
        QSignalSpy failed(&runner, &YtDlp::startFailed);
        runner.run({QStringLiteral("20"), QStringLiteral("first")});
        runner.run({QStringLiteral("0"), QStringLiteral("second")});
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, waitMs);
        QTRY_VERIFY_WITH_TIMEOUT(noProcessLeft(runner), waitMs);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(failed.size(), 0);
        QCOMPARE(finished.at(0).at(1).toByteArray(), QByteArray("second\n"));
    }

    void cancelReportsNothing()
    {
        configure(writeScript(stubDir + QStringLiteral("/slow"), "sleep \"$1\"; echo \"$2\""));
        YtDlp runner;
        QSignalSpy finished(&runner, &YtDlp::finished);
        QSignalSpy failed(&runner, &YtDlp::startFailed);
        runner.cancel(); // nothing running: nothing happens
        // No event loop turn lies between run() and cancel(), so the cancel meets a process that
        // has only just been started. The second cancel shows that repeating it does no harm.
        runner.run({QStringLiteral("20"), QStringLiteral("x")});
        runner.cancel();
        runner.cancel();
        QTRY_VERIFY_WITH_TIMEOUT(noProcessLeft(runner), waitMs);
        QCOMPARE(finished.size(), 0);
        QCOMPARE(failed.size(), 0);

        // A cancelled runner has to stay usable: this run must report as usual.
        runner.run({QStringLiteral("0"), QStringLiteral("y")});
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, waitMs);
        runner.cancel(); // after the end: nothing happens
        QTRY_VERIFY(noProcessLeft(runner));
        QCOMPARE(finished.size(), 1);
    }

    void runAgainFromTheHandler()
    {
        configure(writeScript(stubDir + QStringLiteral("/echo"), "echo \"$1\""));
        YtDlp runner;
        QList<QByteArray> outs;
        // Starts the next run from inside the finished handler, when the runner is still in the
        // middle of reporting the first. The size check lets only the first report do so; without
        // it, each run would start another.
        connect(&runner, &YtDlp::finished, this, [&](int, const QByteArray& out, const QByteArray&) {
            outs << out;
            if (outs.size() == 1)
                runner.run({QStringLiteral("again")});
        });
        runner.run({QStringLiteral("once")});
        QTRY_COMPARE_WITH_TIMEOUT(outs.size(), 2, waitMs);
        QTRY_VERIFY(noProcessLeft(runner));
        QCOMPARE(outs, (QList<QByteArray>{"once\n", "again\n"}));
    }

    void destroyedWhileRunning()
    {
        const QString pidFile = tmp + QStringLiteral("/late.pid");
        // exec replaces the shell with sleep under the same process id. The number in the file is
        // therefore that of the long-running process, and killing it leaves no separate child
        // behind.
        configure(writeScript(stubDir + QStringLiteral("/late"), "echo $$ > \"$1\"; exec sleep 30"));
        // Lives outside the block below, so the lambdas can still count a report that arrives
        // during the runner's destruction or after it.
        int reports = 0;
        {
            YtDlp runner;
            connect(&runner, &YtDlp::finished, this, [&] { ++reports; });
            connect(&runner, &YtDlp::startFailed, this, [&] { ++reports; });
            runner.run({pidFile});
            // The script has written its id, so the runner is destroyed with a process that is
            // known to be running and not one still starting.
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(pidFile).size() > 0, waitMs);
        }
        QFile f(pidFile);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray pid = f.readAll().trimmed();
        QVERIFY(!pid.isEmpty());
        // Killed with the runner, not left running.
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(QStringLiteral("/proc/") + QString::fromLatin1(pid)), waitMs);
        // Delivers what is still queued, so that a late report would be counted before the
        // comparison.
        QCoreApplication::processEvents();
        QCOMPARE(reports, 0);
    }

    // A killed process whose end is not yet reported (here: a debugger holds
    // its exit) must not keep the runner's destruction waiting.
    void destructionDoesNotWaitForKilledProcess()
    {
        const QString gdb = QStandardPaths::findExecutable(QStringLiteral("gdb"));
        if (gdb.isEmpty())
            QSKIP("gdb is needed to hold a process's exit");
        const QString pidFile = tmp + QStringLiteral("/held.pid");
        configure(writeScript(stubDir + QStringLiteral("/held"), "echo $$ > \"$1\"; exec sleep 30"));
        auto runner = std::make_unique<YtDlp>();
        runner->run({pidFile});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(pidFile).size() > 0, waitMs);
        QFile f(pidFile);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString pid = QString::fromLatin1(f.readAll().trimmed());
        const QString status = QStringLiteral("/proc/") + pid + QStringLiteral("/status");
        // Traced by a debugger that sits at its prompt: the process dies on
        // SIGKILL, but its parent hears of it only once the debugger lets go.
        QProcess debugger;
        // "-nx" keeps gdb from reading its init files and "-p" attaches it to the process. Its
        // input is a pipe that stays open, so it waits at its prompt and keeps hold of the
        // process.
        debugger.start(gdb, {QStringLiteral("-q"), QStringLiteral("-nx"), QStringLiteral("-p"), pid});
        QVERIFY(debugger.waitForStarted(waitMs));
        // Reads the TracerPid field, which is 0 while nobody traces the process. "TracerPid:" is
        // 10 characters long, so "TracerPid:\t4711\n" yields "4711" and counts as traced. A status
        // file that cannot be opened counts as not traced.
        const auto traced = [&status] {
            QFile s(status);
            if (!s.open(QIODevice::ReadOnly))
                return false;
            const QByteArray text = s.readAll();
            const qsizetype at = text.indexOf("TracerPid:");
            return at >= 0 && text.mid(at + 10, text.indexOf('\n', at) - at - 10).trimmed() != "0";
        };
        QElapsedTimer attach;
        attach.start();
        // Ends early when gdb exits by itself, for instance because the system forbids attaching,
        // and otherwise after 15 seconds.
        while (!traced() && debugger.state() == QProcess::Running && attach.elapsed() < 15000)
            QTest::qWait(50);
        if (!traced()) {
            runner.reset();
            debugger.kill();
            debugger.waitForFinished(waitMs);
            QSKIP("the debugger could not attach here");
        }
        QElapsedTimer t;
        t.start();
        runner.reset();
        // Taken before the debugger is killed, because its end lets go of the process. Reading the
        // clock later would add the time spent on that cleanup.
        const qint64 destroyMs = t.elapsed();
        debugger.kill();
        debugger.waitForFinished(waitMs);
        // The process is reaped once its end is known, without the runner.
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(QStringLiteral("/proc/") + pid), waitMs);
        // Checked last, so that the debugger and the process are already gone when a slow
        // destruction fails the test.
        QVERIFY2(destroyMs < 300, qPrintable(QString::number(destroyMs)));
    }

    void pageUrlCheck_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("https page") << QStringLiteral("https://www.example.org/watch?v=abc") << true;
        QTest::newRow("http with port and %2F") << QStringLiteral("http://127.0.0.1:8080/a%2Fb.mp3") << true;
        QTest::newRow("blanks and non-ASCII in the path")
            << QStringLiteral("https://example.org/a b/\u00fcber") << true;
        // Text beginning with a dash could be read as an option if it reached the yt-dlp command
        // line, so it must not pass as a page address.
        QTest::newRow("option smuggled from JSON") << QStringLiteral("--exec=touch /tmp/pwned") << false;
        QTest::newRow("single dash") << QStringLiteral("-x") << false;
        QTest::newRow("relative path") << QStringLiteral("watch?v=abc") << false;
        QTest::newRow("empty") << QString() << false;
    }

    // An empty result from pageUrlProblem() means accepted. The text and QUrl overloads have to
    // agree on each row, and the message for a refused text must quote it.
    void pageUrlCheck()
    {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        QCOMPARE(YtDlp::pageUrlProblem(text).isEmpty(), accepted);
        QCOMPARE(YtDlp::pageUrlProblem(QUrl(text, QUrl::TolerantMode)).isEmpty(), accepted);
        if (!accepted)
            QVERIFY(YtDlp::pageUrlProblem(text).contains(text));
    }

    // The build root's yt-dlp: after "--" an option-looking argument is a URL.
    void realYtDlpTakesArgumentsAfterDoubleDashAsUrls()
    {
        const QString real = QStandardPaths::findExecutable(QStringLiteral("yt-dlp"));
        if (real.isEmpty())
            QSKIP("yt-dlp is not installed");
        configure(real);
        const QString marker = tmp + QStringLiteral("/pwned");
        YtDlp runner;
        QSignalSpy finished(&runner, &YtDlp::finished);
        // "--ignore-config" keeps settings of the machine out of the run. If the last argument
        // were taken as an option in spite of "--", its command could create the marker file,
        // whose absence is checked at the end.
        runner.run({QStringLiteral("--ignore-config"), QStringLiteral("-g"), QStringLiteral("--"),
                    QStringLiteral("--exec=touch ") + marker});
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 60000);
        QVERIFY(finished.at(0).at(0).toInt() != 0);
        QVERIFY2(finished.at(0).at(2).toByteArray().contains("is not a valid URL"),
                 finished.at(0).at(2).toByteArray().constData());
        QVERIFY(!QFileInfo::exists(marker));
    }
};

// Runs the slots with a QCoreApplication and no GUI. The .moc include after it is needed because
// the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestYtDlp)
#include "tst_ytdlp.moc"
