// The real talven-player binary playing a file whose tags are huge, carry
// line breaks and markup characters: the window keeps its size and its
// minimum as the X server reports them, the log keeps one line per message,
// and the program still answers on the bus.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include "tests/app/playerrun.h"
#include "tests/support/audiofiles.h"

class OutsideTextTest : public QObject
{
    Q_OBJECT

private slots:
    void hugeTagsLeaveTheWindowAndTheLogWhole();
};

namespace {

using playerbus::playerctl;

// The program's top-level window as xdotool finds it by process id.
QString windowOf(qint64 pid)
{
    const QByteArray out = runTool(QStringLiteral("xdotool"),
                                   {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                    QString::number(pid), QStringLiteral("--name"), QStringLiteral(".")});
    const QList<QByteArray> ids = out.trimmed().split('\n');
    return ids.isEmpty() ? QString() : QString::fromLatin1(ids.constLast().trimmed());
}

// The window's width as the X server has it.
int windowWidth(const QString& window)
{
    const QByteArray out = runTool(QStringLiteral("xdotool"),
                                   {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window});
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("WIDTH=(\\d+)")).match(QString::fromLatin1(out));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

// The minimum width the program asks the window manager for; 0 when it asks none.
int minimumWidth(const QString& window)
{
    const QByteArray out = runTool(QStringLiteral("xprop"), {QStringLiteral("-id"), window, QStringLiteral("WM_NORMAL_HINTS")});
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("minimum size: (\\d+) by")).match(QString::fromLatin1(out));
    return m.hasMatch() ? m.captured(1).toInt() : 0;
}

QString windowName(const QString& window)
{
    return QString::fromUtf8(
        runTool(QStringLiteral("xdotool"), {QStringLiteral("getwindowname"), window}).trimmed());
}

} // namespace

void OutsideTextTest::hugeTagsLeaveTheWindowAndTheLogWhole()
{
    PlayerRun run(QStringLiteral("hugetags"));
    const QString file = run.musicDir() + QStringLiteral("/huge.flac");
    QVERIFY(testsupport::makeAudio(file, {{QStringLiteral("title"), QStringLiteral("short")}}, 30.0));
    // A title without a single break point, an artist that tries to forge a
    // log line, an album of markup and mnemonic characters.
    const QString title = QString(1000000, QLatin1Char('W'));
    const QString artist = QStringLiteral("Band\n00:00:00.000  [fake] forged line\r\x1b[31mred");
    QVERIFY(testsupport::setTags(file, {{QStringLiteral("TITLE"), title},
                                        {QStringLiteral("ARTIST"), artist},
                                        {QStringLiteral("ALBUM"), QStringLiteral("<b>R&B</b> [*]")}}));
    run.setFolders({run.musicDir()});
    run.setEnv(QStringLiteral("TP_SCAN_QUIT"), QStringLiteral("1"));
    QVERIFY(run.start());
    QVERIFY2(run.waitForExit(60000), run.output().constData());
    QCOMPARE(run.libraryPaths().size(), 1);
    run.unsetEnv(QStringLiteral("TP_SCAN_QUIT"));

    run.setSetting(QStringLiteral("ui/autoPlay"), true);
    QVERIFY(run.start());
    QVERIFY2(playerbus::waitForName(30000), run.output().constData());
    QTRY_COMPARE_WITH_TIMEOUT(playerctl({QStringLiteral("status")}), QStringLiteral("Playing"), 30000);
    QString window;
    QTRY_VERIFY_WITH_TIMEOUT(!(window = windowOf(run.pid())).isEmpty(), 10000);
    // The title reached the window (its start, then the cut).
    QTRY_VERIFY_WITH_TIMEOUT(windowName(window).contains(QStringLiteral("WWWWWWWWWW")), 10000);
    const QString name = windowName(window);
    QVERIFY2(name.size() < 10000, qPrintable(QString::number(name.size())));

    // Playing on, the window keeps the size it opened with and never asks for more.
    const double first = playerctl({QStringLiteral("position")}).toDouble();
    QTRY_VERIFY_WITH_TIMEOUT(playerctl({QStringLiteral("position")}).toDouble() > first + 1.0, 15000);
    // Reported, not judged (the machine's load decides it): how long the bus
    // waits for answers while the track plays.
    qint64 slowest = 0;
    for (int i = 0; i < 10; ++i) {
        QElapsedTimer clock;
        clock.start();
        playerctl({QStringLiteral("position")});
        slowest = qMax(slowest, clock.elapsed());
    }
    qInfo("slowest of 10 position reads: %lld ms; window %d px wide, asks for at least %d px", slowest,
          windowWidth(window), minimumWidth(window));
    QCOMPARE(windowWidth(window), 960);
    const int minimum = minimumWidth(window);
    QVERIFY2(minimum <= 960, qPrintable(QString::number(minimum)));

    QVERIFY(playerbus::quit());
    QVERIFY2(run.waitForExit(30000), run.output().constData());
    QCOMPARE(run.exitCode(), 0);

    // One line per message: none forged, none of a megabyte.
    const QStringList lines = run.log().split(QLatin1Char('\n'));
    QVERIFY(lines.size() > 3);
    qsizetype longest = 0;
    for (const QString& line : lines) {
        QVERIFY2(!line.startsWith(QLatin1String("00:00:00.000  [fake]")), qPrintable(line));
        QVERIFY2(!line.contains(QChar(0x1b)) && !line.contains(QLatin1Char('\r')), qPrintable(line.left(200)));
        longest = qMax(longest, line.size());
    }
    QVERIFY2(longest < 5000, qPrintable(QString::number(longest)));
    QVERIFY(run.log().contains(QLatin1String("forged line\\r\\x1b[31mred")));

    // Standard error gets the same lines' text as the log file.
    const QByteArray output = run.output();
    qsizetype longestOutput = 0;
    int megabyteLines = 0;
    for (const QByteArray& line : output.split('\n')) {
        longestOutput = qMax(longestOutput, line.size());
        megabyteLines += line.size() >= 1000000 ? 1 : 0;
    }
    qInfo("standard error: longest line %lld characters, %d of a megabyte or more", qlonglong(longestOutput),
          megabyteLines);
    QVERIFY2(longestOutput < 5000, qPrintable(QString::number(longestOutput)));
    QCOMPARE(output.count('\r'), 0);
    QCOMPARE(output.count('\x1b'), 0);
    QVERIFY(output.contains("forged line\\r\\x1b[31mred"));
}

QTEST_GUILESS_MAIN(OutsideTextTest)
#include "tst_outsidetext.moc"
