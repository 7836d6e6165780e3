/*
 * Checks the logger from both sides: what it keeps in memory, writes to its file, announces by
 * signal and passes to the handler installed before it. Tests inside this process share one
 * logger, which init() empties before each of them. Cases that need a first open of the file, an
 * exit or a fatal message run a separate probe program, whose steps are its arguments and whose
 * output is parsed into a result. Handlers must be installed in a fixed order, the recording one
 * first, or nothing passed on would be seen.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <QTime>

#include <atomic>
#include <memory>
#include <vector>

#include "core/logger.h"
#include "tests/support/testsupport.h"

namespace {

// Installed before the logger, so it is the logger's "previous" handler:
// records what is passed on and, unless quiet, forwards it to QTest's.
struct Passed
{
    QtMsgType type;
    QString message;
};
// The handler that was active before recordingHandler, filled in by initTestCase().
QtMessageHandler g_testHandler = nullptr;
QList<Passed> g_passed;
// Atomic because recordingHandler reads it on whichever thread logs. cleanup() resets it.
std::atomic<bool> g_quiet{false};
// Guards g_passed against messages from several threads. Tests read the list without it once their
// worker threads have been joined.
QMutex g_passedMutex;

// Records the message under the lock, then forwards it after the inner scope has released the
// lock, so the next handler never runs while g_passed is held. Fatal messages are recorded but not
// forwarded, since QTest's handler would end the whole test run.
void recordingHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    {
        QMutexLocker lock(&g_passedMutex);
        g_passed.append({type, message});
    }
    if (!g_quiet && type != QtFatalMsg && g_testHandler)
        g_testHandler(type, context, message);
}

using testsupport::readRaw;

// A line is a 12-character time, two blanks, a level padded to five, two blanks and the message.
// The level therefore starts at 14 and the message at 21, the offsets used with mid() throughout.
const QRegularExpression linePattern(QStringLiteral("^(\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d\\d\\d)  (.{5})  (.*)$"),
                                     QRegularExpression::DotMatchesEverythingOption);

// Outcome of one probe run. The defaults describe a run that never finished, so a probe that
// cannot start or hangs fails the checks for a normal exit.
struct ProbeResult
{
    int exitCode = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    QStringList lines; // the logger's text(), split
    // Stays -1 when the probe ends before printing its last line, as it does after a fatal
    // message.
    int signalCount = -1;
    QByteArray err;
};

// Runs the probe with its own data folder and splits its output into log lines and signal count. A
// probe that does not start in 30 seconds or end in 60 is killed, and the default result is
// returned.
ProbeResult runProbe(const QString& dataHome, const QStringList& steps)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Qt takes the application data folder from this variable on Linux, which keeps the probe's
    // log apart from the user's and from this process's.
    env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
    // Replaces any inherited options. Leaks at exit do not count as failures, while the address
    // checks stay on.
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(TP_LOGPROBE), steps);
    ProbeResult r;
    if (!p.waitForStarted(30000) || !p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished(5000);
        return r;
    }
    r.exitCode = p.exitCode();
    r.status = p.exitStatus();
    r.err = p.readAllStandardError();
    QString out = QString::fromUtf8(p.readAllStandardOutput());
    // Searched from the end, because logged text could contain the same words. The 9 below is the
    // length of the marker with its line feed.
    const qsizetype at = out.lastIndexOf(QStringLiteral("\nsignals="));
    if (at >= 0) {
        r.signalCount = out.mid(at + 9).trimmed().toInt();
        out.truncate(at);
        // Splitting an empty string gives one empty entry, which would count as a logged line.
        r.lines = out.isEmpty() ? QStringList() : out.split(QLatin1Char('\n'));
    }
    return r;
}

// Deletes what an earlier run left under the same name, so that the probe really meets a first
// open of its log.
QString freshDataHome(const QString& name)
{
    const QString dir = testsupport::testTmp() + QStringLiteral("/probe-") + name;
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    return dir;
}

// Spelled out because Logger::logFilePath() answers for this process, not for the probe's data
// folder. The two folder names must match those set by the probe's "names" step.
QString probeLogPath(const QString& dataHome)
{
    return dataHome + QStringLiteral("/ZeruroRerori/Talven Player/logs/zerurorerori.log");
}

} // namespace

// Slots run in the order declared, and all work on the same logger and log file. A rotated file
// outlives init(), so the order matters to tests that look for one.
class TestLogger : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
        QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
        // Must come before Logger::install(), which takes the handler it finds as the one to pass
        // messages on to.
        g_testHandler = qInstallMessageHandler(recordingHandler);
        Logger::install();
        QCOMPARE(Logger::logFilePath(),
                 QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                     + QStringLiteral("/logs/zerurorerori.log"));
    }

    // Starts each test with an empty buffer, an empty current log and no recorded messages, which
    // is what allows the exact counts and sizes below.
    void init()
    {
        Logger::instance()->clear();
        QMutexLocker lock(&g_passedMutex);
        g_passed.clear();
    }

    // Runs after a failed test too; a failed check returns at once and would otherwise leave
    // forwarding off for the tests that follow.
    void cleanup() { g_quiet = false; }

    void lineFormat()
    {
        QSignalSpy spy(Logger::instance(), &Logger::lineAppended);
        const QTime before = QTime::currentTime();
        qWarning("hello");
        const QTime after = QTime::currentTime();

        const QString line = Logger::instance()->text();
        // 12 for the time, 2 blanks, 5 for the level, 2 blanks and 5 for "hello" make 26.
        QCOMPARE(line.size(), 26);
        const auto m = linePattern.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line));
        QCOMPARE(line.mid(12), QStringLiteral("  WARN   hello"));
        const QTime stamp(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(),
                          m.captured(4).toInt());
        if (before <= after) // not across midnight
            QVERIFY(before <= stamp && stamp <= after);

        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), line);
        // The file ends each entry with a line feed, while text() puts line feeds only between
        // entries. Hence 27 bytes for 26 characters.
        QCOMPARE(readRaw(Logger::logFilePath()), (line + QLatin1Char('\n')).toUtf8());
        QCOMPARE(readRaw(Logger::logFilePath()).size(), 27);

        // The previous handler gets the message itself, not the line.
        QCOMPARE(g_passed.size(), 1);
        QCOMPARE(g_passed.at(0).type, QtWarningMsg);
        QCOMPARE(g_passed.at(0).message, QStringLiteral("hello"));
    }

    void levels_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("expected");
        QTest::newRow("debug") << int(QtDebugMsg) << "d" << "DEBUG  d";
        QTest::newRow("info has a trailing blank") << int(QtInfoMsg) << "i" << "INFO   i";
        QTest::newRow("warning has a trailing blank") << int(QtWarningMsg) << "w" << "WARN   w";
        QTest::newRow("critical") << int(QtCriticalMsg) << "c" << "ERROR  c";
        QTest::newRow("fatal") << int(QtFatalMsg) << "f" << "FATAL  f";
        // 42 is no QtMsgType value; the logger must still write a line with a level five
        // characters wide.
        QTest::newRow("unknown level") << 42 << "u" << "?????  u";
        // If the line were filled in by successive arg() calls, a %1 inside the message could be
        // taken for a placeholder.
        QTest::newRow("placeholders in the message stay") << int(QtInfoMsg) << "50%1 %2 %% done"
                                                          << "INFO   50%1 %2 %% done";
        QTest::newRow("empty message") << int(QtDebugMsg) << "" << "DEBUG  ";
    }
    void levels()
    {
        QFETCH(int, type);
        QFETCH(QString, message);
        QFETCH(QString, expected);
        g_quiet = true; // a fatal must not reach QTest's handler
        const QMessageLogContext context;
        // The handler is called directly because qFatal() would end this process and no logging
        // macro produces type 42.
        Logger::handler(QtMsgType(type), context, message);
        const QString line = Logger::instance()->text();
        QVERIFY2(linePattern.match(line).hasMatch(), qPrintable(line));
        QCOMPARE(line.mid(14), expected);
        QCOMPARE(g_passed.size(), 1);
        QCOMPARE(int(g_passed.at(0).type), type);
        QCOMPARE(g_passed.at(0).message, message);
    }

    void multiLineMessageIsOneEntry()
    {
        QSignalSpy spy(Logger::instance(), &Logger::lineAppended);
        qInfo("first\nsecond");
        qInfo("third");
        QCOMPARE(spy.count(), 2);
        const QString text = Logger::instance()->text();
        // The line feed is written as its escape, so the entry is one line in
        // the file too.
        QVERIFY(text.contains(QStringLiteral("INFO   first\\nsecond\n")));
        QVERIFY(text.endsWith(QStringLiteral("INFO   third")));
        QCOMPARE(readRaw(Logger::logFilePath()).count('\n'), 2);
    }

    // Tags and titles reach log messages; none may start a line of its own
    // or send a terminal sequence to whoever reads the log.
    void controlCharactersAreEscaped_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("expected");
        // The part after the line feed imitates a complete log line; unescaped, a reader could not
        // tell it from a real entry.
        QTest::newRow("forged line after a line feed")
            << QStringLiteral("Now playing: x\n12:00:00.000  ERROR  forged") << "Now playing: x\\n12:00:00.000  ERROR  forged";
        QTest::newRow("carriage return") << QStringLiteral("a\rb\r\nc") << "a\\rb\\r\\nc";
        QTest::newRow("escape sequence") << QStringLiteral("\x1b[2J\x1b]0;t\x07x") << "\\x1b[2J\\x1b]0;t\\x07x";
        QTest::newRow("C1 control and delete") << QStringLiteral("a\u009b31mb\u007f") << "a\\x9b31mb\\x7f";
        QTest::newRow("unicode line separators") << QStringLiteral("a\u2028b\u2029c") << "a\\u2028b\\u2029c";
        // A backslash is not doubled, so a typed \n and an escaped line feed look alike in the
        // log. The escaping cannot be reversed.
        QTest::newRow("tab, backslash and non-Latin text stay")
            << QStringLiteral("a\tb \\n \u00e9\u65e5\U0001F3B5") << QStringLiteral("a\tb \\n \u00e9\u65e5\U0001F3B5");
    }
    void controlCharactersAreEscaped()
    {
        QFETCH(QString, message);
        QFETCH(QString, expected);
        QSignalSpy spy(Logger::instance(), &Logger::lineAppended);
        // Without noquote(), QDebug would add quotes and escape the control characters itself, and
        // the logger's own escaping would go untested.
        qInfo().noquote() << message;
        QCOMPARE(spy.count(), 1);
        const QString line = Logger::instance()->text();
        QCOMPARE(line.mid(14), QStringLiteral("INFO   ") + expected);
        const QByteArray file = readRaw(Logger::logFilePath());
        QCOMPARE(file.count('\n'), 1);
        QCOMPARE(file.count('\r'), 0);
        QCOMPARE(file.count('\x1b'), 0);
        // Standard error, through the handler before the logger, gets the
        // same text as the file.
        QCOMPARE(g_passed.last().message, expected);
    }

    // A megabyte title in a message keeps the line short and the history in
    // place.
    void hugeMessageIsCut()
    {
        qInfo("history");
        // One million characters in all. The leading T is one byte in UTF-8 and each of the others
        // two, so characters and bytes differ.
        const QString huge = QStringLiteral("T") + QString(999999, QChar(0x00e9));
        qInfo().noquote() << huge;
        const QStringList lines = Logger::instance()->text().split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 2);
        const QString line = lines.last();
        // The 100 spare characters cover the 21 before the message and the closing mark.
        QVERIFY2(line.size() < Logger::maxMessageChars + 100, qPrintable(QString::number(line.size())));
        QVERIFY(line.mid(21).startsWith(QStringLiteral("T\u00e9\u00e9")));
        QVERIFY2(line.endsWith(QStringLiteral(" [… %1 more characters]").arg(huge.size() - Logger::maxMessageChars)),
                 qPrintable(line.right(60)));
        // Relies on rotation() being declared later: init() does not remove a ".1" file that an
        // earlier test produced.
        QVERIFY(!QFileInfo::exists(Logger::logFilePath() + QStringLiteral(".1")));
        QVERIFY(readRaw(Logger::logFilePath()).contains("  INFO   history\n"));
        QCOMPARE(g_passed.last().message, line.mid(21));

        // Escapes count against the limit, and a cut never splits a pair.
        QString pairs;
        for (int i = 0; i < Logger::maxMessageChars; ++i)
            pairs += QStringLiteral("\U0001F3B5");
        const QString cut = Logger::lineText(pairs);
        // Each note is two UTF-16 units, so the input is twice the limit. The 40 leaves room for
        // the mark that tells how much was cut.
        QVERIFY(cut.size() <= Logger::maxMessageChars + 40);
        const QString kept = cut.left(cut.indexOf(QStringLiteral(" [")));
        // The kept part consists of nothing but pairs, so an odd length would mean that one was
        // split.
        QVERIFY(!kept.isEmpty() && kept.size() % 2 == 0);
        QVERIFY(QChar::isLowSurrogate(kept.back().unicode()));
        // Each line feed becomes two characters. Counting only the input against the limit would
        // let the result grow to twice that size.
        QVERIFY(Logger::lineText(QString(Logger::maxMessageChars * 2, QLatin1Char('\n'))).size()
                <= Logger::maxMessageChars + 40);
        // At the limit exactly nothing is cut.
        const QString full(Logger::maxMessageChars, QLatin1Char('k'));
        QCOMPARE(Logger::lineText(full), full);
    }

    void bufferKeepsNewest()
    {
        Logger* log = Logger::instance();
        QSignalSpy spy(log, &Logger::lineAppended);
        for (int i = 1; i <= Logger::maxLines + 1; ++i)
            log->append(QStringLiteral("line %1").arg(i));
        QCOMPARE(spy.count(), Logger::maxLines + 1);
        const QStringList lines = log->text().split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), Logger::maxLines);
        QCOMPARE(lines.first(), QStringLiteral("line 2"));
        QCOMPARE(lines.last(), QStringLiteral("line 2001"));
        // The file is not trimmed to the buffer.
        QCOMPARE(readRaw(Logger::logFilePath()).count('\n'), Logger::maxLines + 1);

        // A single line is held in full, however long.
        const QString huge(200000, QLatin1Char('y'));
        // The message limit applies in lineText(), not in append(), so this line is neither cut
        // nor counted by length against the buffer.
        log->append(huge);
        QVERIFY(log->text().endsWith(QStringLiteral("\n") + huge));
    }

    void rotation()
    {
        Logger* log = Logger::instance();
        const QString path = Logger::logFilePath();
        const QString old = path + QStringLiteral(".1");
        // Removes a rotated file from earlier, or the check that none exists yet would fail.
        QFile::remove(old);

        // Exactly the limit after a write: no rotation yet.
        log->append(QString(Logger::maxFileBytes - 1, QLatin1Char('x')));
        // The limit minus one character plus the line feed is exactly the limit, so rotation needs
        // the size to go above it.
        QCOMPARE(QFileInfo(path).size(), Logger::maxFileBytes);
        QVERIFY(!QFileInfo::exists(old));

        // The next line crosses it: that line ends the old file.
        log->append(QStringLiteral("next"));
        // "next" and its line feed add 5 bytes. The size is tested after writing, so a line is
        // never divided between two files.
        QCOMPARE(QFileInfo(old).size(), Logger::maxFileBytes + 5);
        QVERIFY(readRaw(old).endsWith("xxx\nnext\n"));
        // QFileInfo gives size 0 for a missing file as well, so this holds whether or not the new
        // log has been created yet.
        QCOMPARE(QFileInfo(path).size(), 0);

        log->append(QStringLiteral("after"));
        QCOMPARE(readRaw(path), QByteArray("after\n"));

        // A second rotation replaces the first generation; there is no ".2".
        log->append(QString(Logger::maxFileBytes, QLatin1Char('z')));
        // "after" with its line feed is 6 bytes, then come the limit in z characters and one more
        // line feed: limit plus 7.
        QCOMPARE(QFileInfo(old).size(), Logger::maxFileBytes + 7);
        QVERIFY(readRaw(old).startsWith("after\nzzz"));
        QVERIFY(!QFileInfo::exists(path + QStringLiteral(".2")));
        // The list is sorted by name and must match in full, so a stray temporary or second
        // generation would fail here.
        QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files),
                 (QStringList{QStringLiteral("zerurorerori.log"), QStringLiteral("zerurorerori.log.1")}));

        // clear() empties the current log but leaves the rotated one.
        log->append(QStringLiteral("before clear"));
        const QByteArray rotated = readRaw(old);
        log->clear();
        QCOMPARE(log->text(), QString());
        QCOMPARE(QFileInfo(path).size(), 0);
        QCOMPARE(readRaw(old), rotated);
        log->append(QStringLiteral("fresh"));
        QCOMPARE(readRaw(path), QByteArray("fresh\n"));
        QCOMPARE(log->text(), QStringLiteral("fresh"));
    }

    void manyThreads()
    {
        constexpr int threads = 8;
        // 2000 lines over 8 threads is 250 each. The total must not exceed maxLines, or the oldest
        // lines would leave memory and the comparison with the file would fail. At about 331 bytes
        // a line, they must also fit in one log file.
        constexpr int perThread = Logger::maxLines / threads;
        g_quiet = true;
        std::atomic<int> announced{0};
        QObject context;
        // A direct connection runs the lambda on the logging thread, hence the atomic counter, and
        // makes the count final once the threads have ended. A queued one would wait for this
        // thread's event loop.
        connect(Logger::instance(), &Logger::lineAppended, &context,
                [&announced](const QString&) { ++announced; }, Qt::DirectConnection);

        // Long lines make it more likely that unsynchronised writes would mix visibly.
        const QString padding(300, QLatin1Char('.'));
        std::vector<std::unique_ptr<QThread>> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back(QThread::create([t, padding] {
                for (int i = 0; i < perThread; ++i)
                    qInfo("[t%d] %d %s", t, i, qPrintable(padding));
            }));
        }
        for (auto& w : workers)
            w->start();
        for (auto& w : workers)
            QVERIFY(w->wait(120000));

        QCOMPARE(announced.load(), threads * perThread);
        const QString fileText = QString::fromUtf8(readRaw(Logger::logFilePath()));
        QVERIFY(fileText.endsWith(QLatin1Char('\n')));
        // Drops the last line feed, which would otherwise give an empty entry at the end of the
        // split.
        const QStringList fileLines = fileText.chopped(1).split(QLatin1Char('\n'));
        QCOMPARE(fileLines.size(), threads * perThread);
        // Memory and file agree line for line, in the same order.
        QCOMPARE(Logger::instance()->text().split(QLatin1Char('\n')), fileLines);

        const QRegularExpression body(QStringLiteral("^\\[t(\\d)\\] (\\d+) \\.{300}$"));
        // The number each thread's next line must carry. Threads may interleave freely, but a
        // lost, repeated or reordered line breaks its own thread's sequence.
        QList<int> next(threads, 0);
        for (const QString& line : fileLines) {
            const auto m = linePattern.match(line);
            QVERIFY2(m.hasMatch(), qPrintable(line));
            QCOMPARE(m.captured(5), QStringLiteral("INFO "));
            const auto b = body.match(m.captured(6));
            QVERIFY2(b.hasMatch(), qPrintable(line));
            const int t = b.captured(1).toInt();
            // Each thread's lines arrive whole and in its own order.
            QCOMPARE(b.captured(2).toInt(), next[t]);
            ++next[t];
        }
        QCOMPARE(g_passed.size(), threads * perThread);
    }

    void slotThatLogsDoesNotDeadlock()
    {
        // A directly connected slot runs after the lock is released, so it may
        // log itself. (Qt sends a message raised inside a message handler to
        // its default output, so the line is appended here directly.)
        QObject context;
        bool inSlot = false;
        connect(Logger::instance(), &Logger::lineAppended, &context, [&inSlot](const QString& line) {
            // The message logged below emits lineAppended again while this slot is still running;
            // without this guard it would call itself without end.
            if (inSlot || !line.endsWith(QStringLiteral("trigger")))
                return;
            inSlot = true;
            qInfo("from the slot");
            inSlot = false;
        });
        Logger::instance()->append(QStringLiteral("trigger"));
        const QStringList lines = Logger::instance()->text().split(QLatin1Char('\n'));
        // Two lines prove that the nested message was stored, and not merely that the call
        // returned.
        QVERIFY2(lines.size() == 2, qPrintable(lines.join(QLatin1Char('|'))));
        QCOMPARE(lines.at(0), QStringLiteral("trigger"));
        QVERIFY(lines.at(1).endsWith(QStringLiteral("from the slot")));
    }

    // What only a fresh process shows.

    void oversizedLogRotatesAfterFirstLine()
    {
        const QString home = freshDataHome(QStringLiteral("oversized"));
        const QString path = probeLogPath(home);
        QDir().mkpath(QFileInfo(path).absolutePath());
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // One byte over the limit before the probe starts. The size is not acted on at
            // opening: "first" still joins the old file and only then is it rotated.
            QVERIFY(f.write(QByteArray(Logger::maxFileBytes + 1, 'o')) == Logger::maxFileBytes + 1);
        }
        const ProbeResult r = runProbe(home, {QStringLiteral("names"), QStringLiteral("app"),
                                              QStringLiteral("log:first"), QStringLiteral("log:second")});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.lines.size(), 2);
        const QByteArray rotated = readRaw(path + QStringLiteral(".1"));
        QVERIFY(rotated.startsWith("ooo"));
        QVERIFY(rotated.endsWith("  INFO   first\n"));
        const QByteArray current = readRaw(path);
        QCOMPARE(current.count('\n'), 1);
        QVERIFY(current.endsWith("  INFO   second\n"));
        // Messages still reach the handler that was there before.
        QVERIFY(r.err.contains("first"));
        QVERIFY(r.err.contains("second"));
    }

    void unopenableLogFileIsTriedOnce()
    {
        const QString home = freshDataHome(QStringLiteral("blocked"));
        const QString path = probeLogPath(home);
        const QString logsDir = QFileInfo(path).absolutePath();
        // A plain file where the "logs" folder should be.
        QDir().mkpath(QFileInfo(logsDir).absolutePath());
        {
            QFile f(logsDir);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        // The first message fails to open the file, then the "rm:" step removes the obstacle. A
        // second attempt at opening would now succeed and create the folder, which the last check
        // would notice.
        const ProbeResult r = runProbe(home, {QStringLiteral("names"), QStringLiteral("app"),
                                              QStringLiteral("log:one"), QStringLiteral("rm:") + logsDir,
                                              QStringLiteral("log:two"), QStringLiteral("log:three")});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.lines.size(), 3);
        QVERIFY(r.lines.at(2).endsWith(QStringLiteral("INFO   three")));
        // Without a file, the buffer and the signal carry on as usual.
        QCOMPARE(r.signalCount, 3);
        QVERIFY(r.err.contains("three"));
        // The way was clear again after the first line, but there is one
        // attempt per run.
        QVERIFY(!QFileInfo::exists(logsDir));
    }

    void logFileWaitsForTheApplicationNames()
    {
        const QString home = freshDataHome(QStringLiteral("names"));
        // The names come after two messages, one without and one with an application object, so
        // neither stage alone may open the file.
        const ProbeResult r = runProbe(home, {QStringLiteral("log:before the app"), QStringLiteral("app"),
                                              QStringLiteral("log:before the names"), QStringLiteral("names"),
                                              QStringLiteral("log:named")});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.lines.size(), 3);
        QCOMPARE(r.signalCount, 3);
        // Only the application's own folder was made, and the file holds the
        // lines from the moment the names were known.
        QCOMPARE(QDir(home).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("ZeruroRerori")});
        const QByteArray file = readRaw(probeLogPath(home));
        // The two earlier lines remain in memory only; they are not written afterwards when the
        // file opens.
        QCOMPARE(file.count('\n'), 1);
        QVERIFY(file.endsWith("  INFO   named\n"));
    }

    void messagesAfterTheLoggerIsGone()
    {
        const QString home = freshDataHome(QStringLiteral("late"));
        // The probe scans for "late:" before installing the logger, so that object is constructed
        // first. Static objects are destroyed in reverse order, so its destructor logs when the
        // logger is already gone.
        const ProbeResult r = runProbe(home, {QStringLiteral("late:said at exit"), QStringLiteral("names"),
                                              QStringLiteral("app"), QStringLiteral("log:running")});
        QCOMPARE(r.status, QProcess::NormalExit);
        QCOMPARE(r.exitCode, 0);
        // Passed on to the previous handler, never to the destroyed logger.
        QVERIFY(r.err.contains("said at exit"));
        const QByteArray file = readRaw(probeLogPath(home));
        QCOMPARE(file.count('\n'), 1);
        QVERIFY(file.endsWith("  INFO   running\n"));
    }

    void threadLoggingThroughExit()
    {
        // A thread that logs while the logger is destroyed at exit: the
        // address checks of the probe catch a line that lands in the
        // destroyed buffer. The race is narrow, so a few runs.
        for (int run = 0; run < 10; ++run) {
            const QString home = freshDataHome(QStringLiteral("flood"));
            // "flood" has to be the last step: the probe then leaves main while the thread is
            // still logging. Its join happens in a static destructor that runs after the logger's.
            const ProbeResult r = runProbe(home, {QStringLiteral("names"), QStringLiteral("app"),
                                                  QStringLiteral("log:running"), QStringLiteral("flood")});
            QVERIFY2(r.status == QProcess::NormalExit && r.exitCode == 0, r.err.right(3000).constData());
            // Only contained, not at the end, because lines from the thread follow it.
            QVERIFY(readRaw(probeLogPath(home)).contains("  INFO   running\n"));
        }
    }

    // What a terminal shows: the text the default handler writes to
    // standard error is the line's, cut and escaped.
    void standardErrorGetsTheLineText()
    {
        const QString home = freshDataHome(QStringLiteral("stderr"));
        const QString huge(3 * Logger::maxMessageChars, QLatin1Char('w'));
        const ProbeResult r = runProbe(home, {QStringLiteral("names"), QStringLiteral("app"),
                                              QStringLiteral("log:a\rb\x1b[2Jc\nforged"),
                                              QStringLiteral("log:") + huge});
        QCOMPARE(r.status, QProcess::NormalExit);
        QVERIFY2(r.err.contains("a\\rb\\x1b[2Jc\\nforged\n"), r.err.left(300).constData());
        QCOMPARE(r.err.count('\r'), 0);
        QCOMPARE(r.err.count('\x1b'), 0);
        // Three times the limit of 4000 is 12000 characters, of which 8000 are cut. The number is
        // written out, so a change of maxMessageChars must be repeated here.
        QVERIFY2(r.err.contains(" [… 8000 more characters]"), r.err.right(300).constData());
        // Applies to every line the probe wrote to standard error. The 200 spare bytes allow for
        // the mark and anything the default handler adds.
        for (const QByteArray& line : r.err.split('\n'))
            QVERIFY2(line.size() < Logger::maxMessageChars + 200, QByteArray::number(line.size()).constData());
    }

    void fatalMessageIsOnDiskFirst()
    {
        const QString home = freshDataHome(QStringLiteral("fatal"));
        const ProbeResult r = runProbe(home, {QStringLiteral("names"), QStringLiteral("app"),
                                              QStringLiteral("log:alive"), QStringLiteral("fatal:going down")});
        // qFatal() aborts the process, which QProcess reports as a crash. The probe never reaches
        // its final output, so the log file and standard error are the only evidence.
        QCOMPARE(r.status, QProcess::CrashExit);
        QVERIFY(r.err.contains("going down"));
        const QByteArray file = readRaw(probeLogPath(home));
        QCOMPARE(file.count('\n'), 2);
        // The closing line feed shows that the whole entry reached the file before the abort, with
        // nothing left in a buffer.
        QVERIFY(file.endsWith("  FATAL  going down\n"));
    }
};

QTEST_GUILESS_MAIN(TestLogger)
#include "tst_logger.moc"
