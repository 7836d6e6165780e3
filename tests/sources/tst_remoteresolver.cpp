/*
 * Runs RemoteResolver against the installed yt-dlp and against small shell stubs, and checks which
 * signal comes out, resolved or failed, and with what page, stream URL or message. Most tests
 * choose the program by writing its path to the keys::ytDlpPath setting before they call resolve,
 * and cleanup empties that setting after each test. The tests with the real program use pages from
 * an HTTP server filled once in initTestCase, and skip when yt-dlp is not installed. Some scripts
 * leave their arguments or process id in files under the shared temporary folder, which the tests
 * remove first so that no old content can pass.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTcpServer>
#include <QStandardPaths>
#include <QTest>

#include <algorithm>

#include "core/keys.h"
#include "core/settings.h"
#include "sources/remoteresolver.h"
#include "tests/support/httpserver.h"
#include "tests/support/testsupport.h"

namespace {

constexpr int realWaitMs = 90000; // the real yt-dlp starts a Python interpreter
// An upper limit, not a delay: the QTRY macros go on as soon as their condition holds, so the full
// time is spent only when a test fails.
constexpr int stubWaitMs = 30000;

// Compared whole with the emitted message, so new wording in the resolver has to be repeated here.
const QString drmText = QStringLiteral("This track is DRM-protected and can't be streamed");
const QString notFoundText = QStringLiteral("yt-dlp not found — set its path in Settings");

using testsupport::writeScript;

// A file that cannot be opened reads as empty, the same as a file without content. Callers that
// need the difference check the result themselves, as initTestCase does with the audio body.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Grows through the whole run. realProgram clears it right before its resolve call, so that lines
// from an earlier row cannot satisfy its checks.
QStringList logLines;
// The handler that was in place before captureLog; cleanupTestCase puts it back.
QtMessageHandler previousHandler = nullptr;

// Keeps the bare message text, without the type or category that Qt's formatting may add, so a
// test can match a line from its first character. Passing the message on keeps the usual log
// output.
void captureLog(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    logLines << message;
    if (previousHandler)
        previousHandler(type, context, message);
}

// Needs a Linux-style /proc. An ended child keeps its entry there until its parent has collected
// it, so true means both ended and collected. An empty pid gives false, so a pid that was never
// read does not count as a finished process.
bool processGone(const QByteArray& pid)
{
    return !pid.isEmpty() && !QFileInfo::exists(QStringLiteral("/proc/") + QString::fromLatin1(pid));
}

} // namespace

class TestRemoteResolver : public QObject
{
    Q_OBJECT

private:
    QString tmp;
    // Looked up once at the start, before noYtDlpAnywhere changes PATH. Empty when PATH holds no
    // yt-dlp.
    QString realYtDlp;
    testsupport::HttpServer http;

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
        QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
        tmp = testsupport::testTmp();
        realYtDlp = QStandardPaths::findExecutable(QStringLiteral("yt-dlp"));
        previousHandler = qInstallMessageHandler(captureLog);

        // A real (tiny) audio file, made here.
        const QString wav = tmp + QStringLiteral("/tone.wav");
        QByteArray err;
        // There is no input file (-n): sox synthesises 0.5 s at 8000 samples a second on one
        // channel, which is 4000 samples.
        const int rc = testsupport::run(QStringLiteral("sox"),
                                        {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("8000"),
                                         QStringLiteral("-c"), QStringLiteral("1"), wav, QStringLiteral("synth"),
                                         QStringLiteral("0.5"), QStringLiteral("sine"), QStringLiteral("440")},
                                        nullptr, &err);
        // A failed check in initTestCase makes Qt Test run none of the test functions, so the
        // tests can rely on the audio file and the server being there.
        QVERIFY2(rc == 0, err.constData());
        testsupport::HttpResponse audio;
        audio.contentType = "audio/x-wav";
        audio.body = readFile(wav);
        QVERIFY(!audio.body.isEmpty());
        http.route("/media/tone.wav", audio);

        QVERIFY(http.listen());
        testsupport::HttpResponse page;
        page.contentType = "text/html; charset=utf-8";
        // The src has no host, so yt-dlp must complete it from the page's own address. The
        // expected stream is therefore the same server's URL for /media/tone.wav.
        page.body = "<!DOCTYPE html><html><head><title>A tone</title></head><body>"
                    "<audio controls src=\"/media/tone.wav\"></audio></body></html>";
        http.route("/page.html", page);
        // Everything else, "/gone%2Fpage" included, answers 404.
    }

    void cleanupTestCase() { qInstallMessageHandler(previousHandler); }

    // Qt Test calls this after each data row too, and also after a failed one, so no stub path
    // leaks into the next test. noYtDlpAnywhere counts on that, as it sets no path of its own.
    void cleanup() { Settings::app().set(keys::ytDlpPath, QString()); }

    // The real program against pages served here.
    void realProgram_data()
    {
        QTest::addColumn<QString>("path");   // "refused:PATH": on a port where nothing listens
        QTest::addColumn<QString>("stream"); // empty: a failure is expected
        // Compared whole with the text of the failed signal; rows that expect a stream leave it
        // empty and it is not looked at.
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("logged"); // in the log's failure line: yt-dlp's own words
        QTest::newRow("direct audio file") << QStringLiteral("/media/tone.wav") << QStringLiteral("/media/tone.wav")
                                           << QString() << QString();
        QTest::newRow("page with an audio element") << QStringLiteral("/page.html") << QStringLiteral("/media/tone.wav")
                                                    << QString() << QString();
        QTest::newRow("404 is told as not found") << QStringLiteral("/gone%2Fpage") << QString()
                                                  << QStringLiteral("not found") << QStringLiteral("HTTP Error 404");
        QTest::newRow("a refused connection is told as unreachable")
            << QStringLiteral("refused:/a.mp3") << QString() << QStringLiteral("could not be reached")
            << QStringLiteral("Connection refused");
    }

    void realProgram()
    {
        if (realYtDlp.isEmpty())
            QSKIP("yt-dlp is not installed");
        QFETCH(QString, path);
        QFETCH(QString, stream);
        QFETCH(QString, message);
        QFETCH(QString, logged);
        Settings::app().set(keys::ytDlpPath, realYtDlp);

        QString base = http.baseUrl().toString();
        if (path.startsWith(QLatin1String("refused:"))) {
            // The prefix is 8 characters long, so "refused:/a.mp3" becomes "/a.mp3".
            path = path.mid(8);
            QTcpServer closed;
            // With no port given the system picks a free one. The number must be read before
            // close, since a closed server reports port 0.
            QVERIFY(closed.listen(QHostAddress::LocalHost));
            base = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
            closed.close();
        }
        RemoteResolver resolver;
        // The spies must be connected before resolve, because a refusal can be emitted inside that
        // very call.
        QSignalSpy resolved(&resolver, &StreamResolver::resolved);
        QSignalSpy failed(&resolver, &StreamResolver::failed);
        const QUrl page(base + path, QUrl::TolerantMode);
        logLines.clear();
        resolver.resolve(page);
        // Waiting for the sum ends at whichever signal comes first, so a wrong outcome fails in
        // the checks below and not after the full wait.
        QTRY_COMPARE_WITH_TIMEOUT(resolved.size() + failed.size(), 1, realWaitMs);

        if (!stream.isEmpty()) {
            // The description can be evaluated even when the check passes, so failed.at(0) must
            // not be reached while the list is empty.
            QVERIFY2(failed.isEmpty(), failed.isEmpty() ? "" : qPrintable(failed.at(0).at(1).toString()));
            QCOMPARE(resolved.at(0).at(0).toUrl(), page);
            QCOMPARE(resolved.at(0).at(1).toUrl(), http.url(stream));
            QVERIFY(logLines.contains(QStringLiteral("[resolve] ok ") + page.toString()));
        } else {
            // Exactly one signal has arrived by now, so none here means failed holds one entry and
            // at(0) is valid.
            QCOMPARE(resolved.size(), 0);
            QCOMPARE(failed.at(0).at(0).toUrl(), page);
            QCOMPARE(failed.at(0).at(1).toString(), message);
            // Filled by a single arg call: a second one would take the "%2" of an inserted
            // "/gone%2Fpage" for a place marker.
            const QString head = QStringLiteral("[resolve] failed %1 — ERROR:").arg(page.toString());
            const auto line = std::find_if(logLines.cbegin(), logLines.cend(),
                                           [&head](const QString& l) { return l.startsWith(head); });
            // The URL (its "%2F" too) survives the filling of the log line.
            QVERIFY2(line != logLines.cend(), qPrintable(logLines.join(QLatin1Char('\n'))));
            QVERIFY2(line->contains(logged), qPrintable(*line));
        }
        // The line for the start of a request is expected whatever its outcome.
        QVERIFY(logLines.contains(QStringLiteral("[resolve] ") + page.toString()));
    }

    // A page URL that yt-dlp could read as an option never reaches it.
    void optionLikePageIsRefused_data()
    {
        // The %1 takes the path of a marker file. With /tmp/t as the temporary folder the first
        // row gives "--exec=touch /tmp/t/pwned", a command that would create the marker if it were
        // run.
        QTest::addColumn<QString>("text");
        QTest::newRow("--exec") << QStringLiteral("--exec=touch %1");
        QTest::newRow("-o") << QStringLiteral("-o%1");
        // No leading dash here: an address without a scheme has to be refused as well.
        QTest::newRow("relative") << QStringLiteral("watch?v=%1");
    }

    void optionLikePageIsRefused()
    {
        if (realYtDlp.isEmpty())
            QSKIP("yt-dlp is not installed");
        QFETCH(QString, text);
        // The real program behind a wrapper that notes every start.
        const QString runs = tmp + QStringLiteral("/real-runs");
        QFile::remove(runs);
        // The wrapper adds its arguments to the file as one line, then exec puts yt-dlp in the
        // shell's place, so output and exit code reach the resolver as if yt-dlp had been started
        // directly.
        Settings::app().set(keys::ytDlpPath,
                            writeScript(tmp + QStringLiteral("/real-wrapper"),
                                      "echo \"$@\" >> '" + runs.toUtf8() + "'\nexec '" + realYtDlp.toUtf8()
                                          + "' \"$@\""));
        const QString marker = tmp + QStringLiteral("/pwned");
        const QUrl page(text.arg(marker), QUrl::TolerantMode);

        RemoteResolver resolver;
        QSignalSpy resolved(&resolver, &StreamResolver::resolved);
        QSignalSpy failed(&resolver, &StreamResolver::failed);
        resolver.resolve(page);
        // Answered before resolve returns, and nothing was started.
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.at(0).at(0).toUrl(), page);
        QVERIFY(!failed.at(0).at(1).toString().isEmpty());
        QCOMPARE(resolved.size(), 0);

        // The same resolver and wrapper do run for a proper page.
        const QUrl good = http.url(QStringLiteral("/media/tone.wav"));
        resolver.resolve(good);
        QTRY_COMPARE_WITH_TIMEOUT(resolved.size(), 1, realWaitMs);
        // Comparing the whole file also proves that the refused page left no line. The "--" ends
        // yt-dlp's options, so what follows it is read as an address.
        QCOMPARE(readFile(runs), "-f bestaudio/best -g -- " + good.toString().toUtf8() + "\n");
        // Still the one failure of the refused page; the good page added none.
        QCOMPARE(failed.size(), 1);
        QVERIFY(!QFileInfo::exists(marker));
    }

    void answerParsing_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("stream");  // expected stream URL, or empty
        QTest::addColumn<QString>("message"); // expected failure, or empty

        // The script prints an empty line, one of two spaces, a URL with spaces around it and a
        // second URL. The first line with any text counts, without its padding.
        QTest::newRow("blank lines, then a padded URL, then another")
            << QByteArray("printf '\\n  \\n  https://cdn.example/a.m4a?sig=1  \\nhttps://cdn.example/b\\n'")
            << QStringLiteral("https://cdn.example/a.m4a?sig=1") << QString();
        // A URL on standard output outweighs both the exit code and the text on the error output.
        QTest::newRow("exit code 1 with a URL still resolves")
            << QByteArray("echo https://cdn.example/x.opus; echo 'WARNING: late' >&2; exit 1")
            << QStringLiteral("https://cdn.example/x.opus") << QString();
        // The wording differs from drmText in case and in the words around it, yet has to end as
        // that fixed text.
        QTest::newRow("drm in lower case")
            << QByteArray("echo 'ERROR: [site] abc: this video is drm protected' >&2; exit 1") << QString()
            << drmText;
        QTest::newRow("an unsupported page is told in words")
            << QByteArray("printf '   ERROR: Unsupported URL: x   \\n' >&2; exit 1") << QString()
            << QStringLiteral("no audio found on the page");
        // The 404 of the warning would give "not found", as in realProgram, so this message shows
        // that the ERROR line decided.
        QTest::newRow("the error line counts, not the warning before it")
            << QByteArray("printf 'WARNING: HTTP Error 404\\nERROR: [youtube] abc: Video unavailable\\n' >&2; exit 1")
            << QString() << QStringLiteral("no longer available");
        QTest::newRow("an unknown error is no quote of it")
            << QByteArray("printf 'ERROR: <object at 0x7f00>: Something odd\\n' >&2; exit 1") << QString()
            << QStringLiteral("yt-dlp could not read it");
        // A clean exit code without a URL is still a failure.
        QTest::newRow("nothing at all") << QByteArray("exit 0") << QString()
                                        << QStringLiteral("yt-dlp failed to resolve the stream");
        // $$ is the script's own process id, so the started process ends by a signal and not with
        // an exit code.
        QTest::newRow("a crash without error output") << QByteArray("kill -SEGV $$") << QString()
                                                      << QStringLiteral("yt-dlp crashed");
    }

    void answerParsing()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, stream);
        QFETCH(QString, message);
        const QString argsFile = tmp + QStringLiteral("/args");
        QFile::remove(argsFile);
        // printf repeats its format for each argument, which puts every argument on a line of its
        // own. The row's script then runs in the same shell and gives the answer.
        Settings::app().set(keys::ytDlpPath,
                            writeScript(tmp + QStringLiteral("/stub"),
                                      "printf '%s\\n' \"$@\" > '" + argsFile.toUtf8() + "'\n" + script));

        RemoteResolver resolver;
        QSignalSpy resolved(&resolver, &StreamResolver::resolved);
        QSignalSpy failed(&resolver, &StreamResolver::failed);
        // The "?" and the "%2F" show that the page reaches the program as one unchanged argument.
        const QUrl page(QStringLiteral("https://www.example.org/watch?v=a%2Fb"));
        resolver.resolve(page);
        QTRY_COMPARE_WITH_TIMEOUT(resolved.size() + failed.size(), 1, stubWaitMs);

        // The page is the fifth argument, which is why the other stubs read it as $5. A new option
        // before it would shift that number and break them.
        QCOMPARE(readFile(argsFile),
                 "-f\nbestaudio/best\n-g\n--\n" + page.toString().toUtf8() + "\n");
        if (!stream.isEmpty()) {
            QCOMPARE(resolved.size(), 1);
            QCOMPARE(resolved.at(0).at(0).toUrl(), page);
            QCOMPARE(resolved.at(0).at(1).toUrl(), QUrl(stream));
        } else {
            QCOMPARE(failed.size(), 1);
            QCOMPARE(failed.at(0).at(0).toUrl(), page);
            QCOMPARE(failed.at(0).at(1).toString(), message);
        }
    }

    void laterRequestReplacesEarlier()
    {
        const QString pidFile = tmp + QStringLiteral("/slow.pid");
        QFile::remove(pidFile);
        // For a page with "slow" in it the stub notes its pid and sleeps; any other page is
        // answered at once with "/stream" added. As exec keeps the pid, the noted number is that
        // of the sleep itself.
        Settings::app().set(keys::ytDlpPath,
                            writeScript(tmp + QStringLiteral("/stub"),
                                      "case \"$5\" in *slow*) echo $$ > '" + pidFile.toUtf8()
                                          + "'; exec sleep 30;; esac\necho \"$5/stream\""));
        RemoteResolver resolver;
        QSignalSpy resolved(&resolver, &StreamResolver::resolved);
        QSignalSpy failed(&resolver, &StreamResolver::failed);
        const QUrl a(QStringLiteral("https://a.example/slow"));
        const QUrl b(QStringLiteral("https://b.example/fast"));
        resolver.resolve(a);
        // The second request must come while the first program is surely running, and a filled pid
        // file proves that. A new QFileInfo in each poll avoids a cached size.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(pidFile).size() > 0, stubWaitMs);
        const QByteArray pid = readFile(pidFile).trimmed();
        resolver.resolve(b);
        QTRY_COMPARE_WITH_TIMEOUT(resolved.size(), 1, stubWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), stubWaitMs);
        // Gives late events of the replaced run a chance to arrive before the signals are counted:
        // the earlier page must end without any signal.
        QCoreApplication::processEvents();
        QCOMPARE(resolved.size(), 1);
        QCOMPARE(failed.size(), 0);
        QCOMPARE(resolved.at(0).at(0).toUrl(), b);
        QCOMPARE(resolved.at(0).at(1).toUrl(), QUrl(QStringLiteral("https://b.example/fast/stream")));
    }

    void hungRunEndsAsAFailure()
    {
        const QString pidFile = tmp + QStringLiteral("/hung.pid");
        QFile::remove(pidFile);
        Settings::app().set(keys::ytDlpPath, writeScript(tmp + QStringLiteral("/stub"),
                                                         "echo $$ > '" + pidFile.toUtf8() + "'; exec sleep 60"));
        RemoteResolver resolver;
        // In milliseconds. The message expected below tells 1500 ms as "2 s", so it carries whole
        // seconds and does not round down.
        resolver.setTimeout(1500);
        QSignalSpy resolved(&resolver, &StreamResolver::resolved);
        QSignalSpy failed(&resolver, &StreamResolver::failed);
        const QUrl page(QStringLiteral("https://a.example/hangs"));
        resolver.resolve(page);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(pidFile).size() > 0, stubWaitMs);
        const QByteArray pid = readFile(pidFile).trimmed();
        // Far shorter than the stub's sleep of 60 s, so the failure can only come from the timeout
        // and not from the program ending by itself.
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 10000);
        QCOMPARE(failed.at(0).at(0).toUrl(), page);
        QCOMPARE(failed.at(0).at(1).toString(), QStringLiteral("yt-dlp did not answer within 2 s"));
        // Polled, because the failure may be told before the process has fully ended.
        QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), stubWaitMs);
        QCOMPARE(resolved.size(), 0);
    }

    // Calls resolve from within the failed signal. The resolver must have finished with the old
    // run before it emits, or its clean-up would hit the new one.
    void nextRequestFromTheHandler()
    {
        Settings::app().set(keys::ytDlpPath,
                            writeScript(tmp + QStringLiteral("/stub"),
                                      "case \"$5\" in *bad*) echo 'ERROR: gone' >&2; exit 1;; esac\n"
                                      "echo \"$5/stream\""));
        RemoteResolver resolver;
        const QUrl bad(QStringLiteral("https://a.example/bad"));
        const QUrl good(QStringLiteral("https://b.example/good"));
        QList<QUrl> failedPages;
        QList<QUrl> resolvedPages;
        connect(&resolver, &StreamResolver::failed, this, [&](const QUrl& page, const QString&) {
            failedPages << page;
            // Runs while the emission for the bad page is still on the stack.
            resolver.resolve(good);
        });
        connect(&resolver, &StreamResolver::resolved, this,
                [&](const QUrl& page, const QUrl&) { resolvedPages << page; });
        resolver.resolve(bad);
        QTRY_COMPARE_WITH_TIMEOUT(resolvedPages.size(), 1, stubWaitMs);
        QCOMPARE(failedPages, QList<QUrl>{bad});
        QCOMPARE(resolvedPages, QList<QUrl>{good});
    }

    void noYtDlpAnywhere()
    {
        const QByteArray savedPath = qgetenv("PATH");
        const QString empty = tmp + QStringLiteral("/emptydir");
        QDir().mkpath(empty);
        // Saved above and put back before the first check, because QSKIP and a failed QCOMPARE
        // leave the function at once and would keep the changed PATH for later tests.
        qputenv("PATH", QFile::encodeName(empty));
        const bool found = !YtDlp::path().isEmpty();
        RemoteResolver resolver;
        QSignalSpy failed(&resolver, &StreamResolver::failed);
        const QUrl page(QStringLiteral("https://a.example/x"));
        // When a program is found despite the empty folder, nothing is started and the test skips
        // below.
        if (!found)
            resolver.resolve(page);
        qputenv("PATH", savedPath);
        if (found)
            QSKIP("a yt-dlp in a fixed system folder is found");
        // Counted without waiting: this failure has to be emitted before resolve returns.
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.at(0).at(0).toUrl(), page);
        QCOMPARE(failed.at(0).at(1).toString(), notFoundText);
    }
};

// Creates a QCoreApplication, so the test needs no display. The moc file is included below because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestRemoteResolver)
#include "tst_remoteresolver.moc"
