/*
 * Generates small audio files and checks what MusicLibrary::parseTags() reports for them: the tags
 * and stream properties, the choice of year, and the fallback values when reading fails. Qt Test
 * runs each slot that has a matching _data() slot once per table row, and the slot fetches its row
 * by column name. The files come from make(), which gives each call a new numbered folder inside
 * one temporary directory shared by the whole run.
 */
#include "library/musiclibrary.h"
#include "tests/support/audiofiles.h"
#include "tests/support/testsupport.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using testsupport::Tags;

class TestTagReader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void formats_data();
    void formats();
    void yearFallback_data();
    void yearFallback();
    void untitledFileTakesBaseName();
    void unreadableFile_data();
    void unreadableFile();

private:
    QString make(const QString& name, const Tags& tags = {});
    // The X's are replaced with random characters, and the directory is deleted with its contents
    // when the test object is destroyed.
    QTemporaryDir dir { testsupport::testTmp() + QStringLiteral("/tags-XXXXXX") };
    // Never reset between tests, since folder names must stay unique across the whole run.
    int counter = 0;
};

void TestTagReader::initTestCase()
{
    // A failure here makes Qt Test skip the remaining test functions.
    QVERIFY(dir.isValid());
}

QString TestTagReader::make(const QString& name, const Tags& tags)
{
    // Each case gets its own folder so that rows of one table never share a file.
    const QString sub = dir.filePath(QString::number(++counter));
    QDir().mkpath(sub);
    const QString path = sub + QLatin1Char('/') + name;
    QString error;
    // QVERIFY expands to a bare return, which cannot compile in a function returning QString. A
    // failure is therefore only logged, and the path is returned regardless, leaving callers to
    // detect the problem.
    if (!testsupport::makeAudio(path, tags, 1.0, &error))
        qWarning("%s", qPrintable(error));
    return path;
}

void TestTagReader::formats_data()
{
    QTest::addColumn<QString>("name");
    for (const char* ext : { "mp3", "flac", "ogg", "opus", "m4a", "wav" })
        QTest::newRow(ext) << QStringLiteral("Ünïcode fïle.") + QLatin1String(ext);
}

void TestTagReader::formats()
{
    QFETCH(QString, name);
    const QString title = QStringLiteral("Sóng — 日本語の歌");
    const QString artist = QStringLiteral("Björk & Sigur Rós");
    const QString album = QStringLiteral("Ágætis byrjun");
    const QString path = make(name,
                              { { QStringLiteral("title"), title },
                                { QStringLiteral("artist"), artist },
                                { QStringLiteral("album"), album },
                                { QStringLiteral("track"), QStringLiteral("2/9") },
                                { QStringLiteral("date"), QStringLiteral("2003-05-17") } });
    QVERIFY(QFile::exists(path));

    // Starts as the opposite of the expected result, so a parser that never sets it fails the
    // test.
    bool ok = false;
    const Track t = MusicLibrary::parseTags(path, &ok);
    QVERIFY(ok);
    QCOMPARE(t.url, QUrl::fromLocalFile(path));
    QCOMPARE(t.title, title);
    QCOMPARE(t.artist, artist);
    QCOMPARE(t.album, album);
    QCOMPARE(t.trackNo, 2);
    QCOMPARE(t.year, 2003);
    // One second of audio was requested, and lossy formats may pad it, so 850 to 1150 ms passes.
    QVERIFY2(qAbs(t.durationMs - 1000) <= 150, qPrintable(QString::number(t.durationMs)));
    QVERIFY2(t.bitrate > 0, qPrintable(QString::number(t.bitrate)));
    QVERIFY(t.artUrl.isEmpty());
}

void TestTagReader::yearFallback_data()
{
    QTest::addColumn<QString>("ext");
    QTest::addColumn<Tags>("tags");
    QTest::addColumn<int>("year");

    // Computed at run time because the accepted upper limit moves with the calendar: in 2030, 2031
    // passes and 2032 gives 0.
    const int next = QDate::currentDate().year() + 1;
    const auto date = [](const QString& v) { return qMakePair(QStringLiteral("date"), v); };
    const auto orig = [](const QString& v) { return qMakePair(QStringLiteral("originaldate"), v); };

    QTest::newRow("flac: DATE 2003-05-17") << "flac" << Tags { date("2003-05-17") } << 2003;
    QTest::newRow("flac: DATE 1799 rejected, ORIGINALDATE used")
        << "flac" << Tags { date("1799"), orig("1998-01-01") } << 1998;
    QTest::newRow("mp3: DATE 1799 rejected, ORIGINALDATE used")
        << "mp3" << Tags { date("1799"), orig("1998") } << 1998;
    // The digit runs here are 2, 1 and 2 long, so none reaches the four needed for a year.
    QTest::newRow("flac: DATE 12/5/03 falls through to ORIGINALDATE")
        << "flac" << Tags { date("12/5/03"), orig("2001") } << 2001;
    QTest::newRow("flac: DATE 12/5/03 alone gives no year") << "flac" << Tags { date("12/5/03") } << 0;
    QTest::newRow("flac: first four-digit run of free text")
        << "flac" << Tags { date("recorded 1999-2004") } << 1999;
    QTest::newRow("flac: first four of a longer digit run") << "flac" << Tags { date("19995") } << 1999;
    // QChar::isDigit() accepts these digits, so a parser relying on it would see a four-digit run.
    QTest::newRow("flac: non-ASCII digits are no year") << "flac" << Tags { date("٢٠٠٣") } << 0;
    QTest::newRow("flac: next year accepted") << "flac" << Tags { date(QString::number(next)) } << next;
    QTest::newRow("flac: two years ahead rejected") << "flac" << Tags { date(QString::number(next + 1)) } << 0;
    // Together with the rejected 1799, this places the lower limit somewhere from 1800 to 1860.
    QTest::newRow("flac: 1860 accepted") << "flac" << Tags { date("1860") } << 1860;
    QTest::newRow("flac: ORIGINALYEAR last resort")
        << "flac" << Tags { qMakePair(QStringLiteral("ORIGINALYEAR"), QStringLiteral("1975")) } << 1975;
    QTest::newRow("m4a: date 2003-05-17") << "m4a" << Tags { date("2003-05-17") } << 2003;
    QTest::newRow("ogg: DATE 1799 rejected, ORIGINALDATE used")
        << "ogg" << Tags { date("1799"), orig("1998") } << 1998;
}

void TestTagReader::yearFallback()
{
    QFETCH(QString, ext);
    QFETCH(Tags, tags);
    QFETCH(int, year);
    const QString path = make(QStringLiteral("y.") + ext, tags);
    bool ok = false;
    const Track t = MusicLibrary::parseTags(path, &ok);
    // Holds for the rows expecting 0 too: a missing year is not a read failure.
    QVERIFY(ok);
    QCOMPARE(t.year, year);
}

void TestTagReader::untitledFileTakesBaseName()
{
    // The extra dot matters: only the last suffix may be removed, whereas cutting at the first dot
    // would leave "01 - Intro".
    const QString path = make(QStringLiteral("01 - Intro.live.flac"), { { QStringLiteral("artist"), QStringLiteral("A") } });
    bool ok = false;
    const Track t = MusicLibrary::parseTags(path, &ok);
    QVERIFY(ok);
    QCOMPARE(t.title, QStringLiteral("01 - Intro.live"));
    QCOMPARE(t.artist, QStringLiteral("A"));
}

void TestTagReader::unreadableFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint64>("keep"); // bytes of a valid file kept; -1 writes text instead
    QTest::newRow("zero-byte flac") << QStringLiteral("empty.flac") << qint64(0);
    // A FLAC stream needs 42 bytes for its marker and first metadata block, so 30 ends inside that
    // block.
    QTest::newRow("truncated flac") << QStringLiteral("cut off.flac") << qint64(30);
    QTest::newRow("text named .ogg") << QStringLiteral("notes.ogg") << qint64(-1);
}

void TestTagReader::unreadableFile()
{
    QFETCH(QString, name);
    QFETCH(qint64, keep);
    const QString source = make(QStringLiteral("source.") + QFileInfo(name).suffix().toLower());
    // Sits beside the source in the same fresh folder, under a different name so the source is not
    // overwritten.
    const QString path = QFileInfo(source).absolutePath() + QLatin1Char('/') + name;
    if (keep >= 0) {
        QVERIFY(testsupport::truncateCopy(source, path, keep));
    } else {
        // Leaving this scope closes the file, which flushes the text to disk before parseTags()
        // opens it.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("these are not the droids\n");
    }

    bool ok = true;
    const Track t = MusicLibrary::parseTags(path, &ok);
    QVERIFY(!ok);
    // Even a failed read must yield a track that can be located and displayed, with its title
    // taken from the file name and its numbers left at 0.
    QCOMPARE(t.url, QUrl::fromLocalFile(path));
    QCOMPARE(t.title, QFileInfo(name).completeBaseName());
    QVERIFY(t.artist.isEmpty());
    QCOMPARE(t.durationMs, 0);
    QCOMPARE(t.year, 0);
    QCOMPARE(t.bitrate, 0);
}

QTEST_GUILESS_MAIN(TestTagReader)
#include "tst_tagreader.moc"
