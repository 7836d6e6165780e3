/*
 * Drives an Importer against a shell script posing as yt-dlp, a loopback HTTP server or, in the
 * last two tests, the installed yt-dlp. A typical test writes the script's output files, builds
 * the Importer and then a Recorder on it, queues jobs, and runs the event loop until the Recorder
 * has seen the wanted number of "active:0" events. It then compares the recorded event texts,
 * tracks and job ids with the calls and standard input the script logged. Settings::app(), PATH
 * and the cover cache are shared by the whole process, so init() resets the first two, and a
 * StubYtDlp has to exist before a job is queued.
 */
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <cstdio>

#include "core/keys.h"
#include "tests/support/stallmeter.h"
#include "core/playliststore.h"
#include "core/settings.h"
#include "core/track.h"
#include "remote/importer.h"
#include "remote/importjson.h"
#include "tests/support/audiofiles.h"
#include "tests/support/httpserver.h"
#include "tests/support/testsupport.h"

using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::HttpServer;

namespace {

// Milliseconds, as the upper limit of the QTRY macros. They return as soon as the condition holds,
// so a large value costs time only when a test fails.
constexpr int kWait = 60000;

// A yt-dlp stand-in: prints what the test put in its folder, per phase
// ("enum" for the listing run, "hydrate" for the metadata pass), records its
// calls and its standard input, and can hold until released.
class StubYtDlp
{
public:
    // Builds a fresh folder with the script in it and points the yt-dlp setting there. The newest
    // instance wins, because the setting is shared by the whole process; init() clears it again
    // before the next test.
    StubYtDlp()
    {
        // Counts up for the life of the process, so no two stubs share a folder. An earlier run of
        // the test program may have used the same number, hence the recursive removal before the
        // folder is made.
        static int serial = 0;
        dir = testsupport::testTmp() + QStringLiteral("/stub-%1").arg(++serial);
        QDir(dir).removeRecursively();
        QDir().mkpath(dir);
        // The arguments are padded with blanks so the listing flag matches only as a whole word.
        // The call is logged first, so a test can wait on calls() to know that the process runs.
        // The metadata phase then reads its input to the end, which blocks until the caller closes
        // the channel. The .out text is printed before a hold begins, the .after text once the
        // release file exists. That file stays in place, so later held runs pass straight through.
        // A missing .code file means exit code 0.
        const QByteArray script = R"(#!/bin/sh
d=$(dirname "$0")
case " $* " in *" --flat-playlist "*) p=enum ;; *) p=hydrate ;; esac
echo "$p $*" >> "$d/calls.log"
if [ "$p" = hydrate ]; then cat > "$d/hydrate.stdin"; fi
[ -f "$d/$p.out" ] && cat "$d/$p.out"
[ -f "$d/$p.err" ] && cat "$d/$p.err" >&2
if [ -f "$d/$p.hold" ]; then
  while [ ! -f "$d/release" ]; do sleep 0.05; done
  [ -f "$d/$p.after" ] && cat "$d/$p.after"
fi
exit $(cat "$d/$p.code" 2>/dev/null || echo 0)
)";
        put(QStringLiteral("yt-dlp"), script);
        // The owner's execute bit is what lets the process start; programCannotStart() shows the
        // result without it.
        QFile::setPermissions(program(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        Settings::app().set(keys::ytDlpPath, program());
    }

    QString program() const { return dir + QStringLiteral("/yt-dlp"); }
    // Replaces the whole file, so a test can change the script's behaviour between two jobs. A
    // failing QVERIFY returns from this helper only: the test is marked as failed, but its body
    // runs on.
    void put(const QString& name, const QByteArray& data) const
    {
        // The local QFile is flushed and closed as the function returns, so a process started
        // afterwards reads the complete content.
        QFile f(dir + QLatin1Char('/') + name);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(data);
    }
    void remove(const QString& name) const { QFile::remove(dir + QLatin1Char('/') + name); }
    // A file that can't be opened reads as empty, so a test may poll the log before the script has
    // run even once.
    QByteArray read(const QString& name) const
    {
        QFile f(dir + QLatin1Char('/') + name);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // One element per process start, in starting order: the phase, a blank, then the arguments.
    // Skipping empty parts drops the piece behind the last newline, so the size equals the number
    // of runs.
    QStringList calls() const { return QString::fromUtf8(read(QStringLiteral("calls.log"))).split(QLatin1Char('\n'), Qt::SkipEmptyParts); }

    QString dir;
};

// The arguments of one trackImported signal, with the track held by value so it can be examined
// after the job has ended.
struct Imported
{
    QString jobId;
    QString entryUrl;
    Track track;
};

// Records every signal of an importer, in emission order.
class Recorder : public QObject
{
    Q_OBJECT

public:
    // Each connection uses the recorder as its context object, so it ends when the recorder is
    // destroyed. Tests create the recorder right after the importer and before queuing anything.
    // That way the list starts with the first signal, and this recorder's slots run ahead of those
    // a test connects later.
    explicit Recorder(Importer* importer)
    {
        // An empty message, which clears the status text, is stored as the bare "status:". The
        // expected lists contain that exact string.
        connect(importer, &Importer::status, this, [this](const QString& m) { events << QStringLiteral("status:") + m; });
        connect(importer, &Importer::trackFailed, this,
                [this](const QString& m) { events << QStringLiteral("trackFailed:") + m; });
        connect(importer, &Importer::failed, this, [this](const QString& m) { events << QStringLiteral("failed:") + m; });
        connect(importer, &Importer::importActiveChanged, this,
                [this](bool a) { events << (a ? QStringLiteral("active:1") : QStringLiteral("active:0")); });
        connect(importer, &Importer::enumerated, this,
                [this](const QString& jobId, const QString& create, const QString& append, const QStringList& entries) {
                    events << QStringLiteral("enumerated:") + create + QLatin1Char('|') + append + QLatin1Char('|')
                                  + entries.join(QLatin1Char(','));
                    jobIds << jobId;
                });
        // The event text carries the entry alone, which keeps the order checks short; the job id
        // and the track are compared through the tracks list.
        connect(importer, &Importer::trackImported, this,
                [this](const QString& jobId, const QString& entry, const Track& track) {
                    events << QStringLiteral("imported:") + entry;
                    tracks << Imported{jobId, entry, track};
                });
        // The list is taken by value so it can be sorted here. This makes the text independent of
        // the order in which the importer reports the entries, and it obliges the expected texts
        // to name their entries in ascending order.
        connect(importer, &Importer::importEntriesFailed, this, [this](const QString& jobId, QStringList entries) {
            entries.sort();
            events << QStringLiteral("entriesFailed:") + entries.join(QLatin1Char(','));
            failedJobs << jobId;
        });
    }

    // Tests wait on this count, as "active:0" is the last event of a run. Clearing the events sets
    // it back to zero, so a test that does so waits for 1 again, while one that keeps them waits
    // for 2. The cast gives QCOMPARE two operands of type int.
    int ends() const { return int(events.count(QStringLiteral("active:0"))); }
    // The events without the per-track progress texts.
    QStringList brief() const
    {
        // Only texts of the form "Importing from ..." are dropped. The "Reading ..." text and the
        // empty one that clears the status stay, since the order tests depend on both.
        QStringList out;
        for (const QString& e : events)
            if (!e.startsWith(QLatin1StringView("status:Importing from ")))
                out << e;
        return out;
    }

    QStringList events;
    // Filled by the enumerated signal, so a resumed job adds nothing here.
    QStringList jobIds;
    // One id per importEntriesFailed signal. A cancelled job, or one whose process could not
    // start, is expected to leave none.
    QStringList failedJobs;
    QList<Imported> tracks;
};

// Compact JSON contains no raw line breaks, so the single newline added here ends the record. The
// importer reads the script's output as one object per line.
QByteArray jsonLine(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// Works the cache name out independently of importjson::coverFilePath(): the SHA-1 of the URL's
// UTF-8 bytes as 40 hex digits, plus the extension the caller expects. The folder comes from the
// application's data location, which depends on the names set in initTestCase().
QString expectedCoverPath(const QString& thumbnailUrl, const char* extension)
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/art/")
        + QString::fromLatin1(QCryptographicHash::hash(thumbnailUrl.toUtf8(), QCryptographicHash::Sha1).toHex())
        + QLatin1Char('.') + QLatin1StringView(extension);
}

// Flattens a track into the text used by the metadata rows. An empty field leaves two blanks
// between its bars, as in "T |  | _unknown". The entry is shown as reported, whereas the track's
// URL passes through QUrl, which writes the host in lower case.
QString describe(const Imported& i)
{
    const Track& t = i.track;
    return QStringList{i.entryUrl, t.url.toString(), t.title, t.artist, t.album, QString::number(t.durationMs),
                       QString::number(t.year)}
        .join(QStringLiteral(" | "));
}

// Gives empty bytes for a file that can't be opened, so comparing the result with a non-empty
// image also proves that the file exists.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// The private slots are the tests. A slot ending in _data fills the table for the slot of the same
// name, which then runs once per row, with init() called before each run.
class TestImporter : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void coverFileNames_data();
    void coverFileNames();

    void metadataLines_data();
    void metadataLines();
    void errorOutput_data();
    void errorOutput();
    void passEndsOnceInOrder();
    void progressUsesLocaleDigits();
    void nothingImported_data();
    void nothingImported();

    void enumeration_data();
    void enumeration();
    void listingFillsWhatThePassLeavesGeneric_data();
    void listingFillsWhatThePassLeavesGeneric();
    void enumerationFailure_data();
    void enumerationFailure();
    void refusesOptionLikeUrl();

    void jobsRunFirstInFirstOut();
    void resumeWithoutEntries();
    void noProgram();
    void programLostWhileRunning();
    void programCannotStart();

    void cancelWhileIdle();
    void cancelDuringEnumeration();
    void cancelDuringMetadataPass();
    void cancelFromReceiver();
    void cancelFromReceiverBeforeAStep_data();
    void cancelFromReceiverBeforeAStep();

    void coversFromLoopback();
    void cancelDuringCoverDownloads();
    void hungCoverEndsAfterTheTimeout();

    void realFeedImport();
    void realCancelDuringMetadataPass();

private:
    // PATH as it was at the start. noProgram() and programLostWhileRunning() replace the variable,
    // and init() puts this value back even after such a test has failed or been skipped.
    QByteArray originalPath;
};

// The organization and application names come first because QStandardPaths builds the data folder
// from them, and with it the expected cover and playlist paths.
void TestImporter::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
    QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
    registerTrackMetaTypes();
    originalPath = qgetenv("PATH");
}

// Undoes what the previous test or row left in the environment and the shared settings. With an
// empty path setting, a test that builds no stub and sets no path does not run the previous test's
// program.
void TestImporter::init()
{
    qputenv("PATH", originalPath);
    Settings::app().set(keys::ytDlpPath, QString());
    Settings::app().set(keys::ytUseManaged, false);
}

// --- Cover cache names and image test ---

void TestImporter::coverFileNames_data()
{
    // The extension follows the suffix of the decoded URL path: png in either case gives "png",
    // everything else "jpg". Query text and folder names have no say.
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("extension");
    QTest::newRow("PNG in capitals, then a query") << "http://h/a/cover.PNG?size=large" << "png";
    QTest::newRow("png in the query only") << "http://h/a/cover.jpeg?f=x.png" << "jpg";
    QTest::newRow("webp is stored as jpg") << "https://h/vi_webp/x/maxres.webp" << "jpg";
    QTest::newRow("no suffix") << "https://h/thumb" << "jpg";
    QTest::newRow("png only in a folder name") << "https://h/x.png/thumb" << "jpg";
    // Percent-decoding turns %2E into a dot, so the file name is a.png. A search for ".png" in the
    // raw text would miss it and choose jpg.
    QTest::newRow("encoded dot before png") << "https://h/a%2Epng" << "png";
}

// The digest covers the complete URL as it was given, query included, so the expected name is
// computed from the raw string and not from a parsed form.
void TestImporter::coverFileNames()
{
    QFETCH(QString, url);
    QFETCH(QString, extension);
    const QString path = importjson::coverFilePath(QStringLiteral("/art"), url);
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Sha1).toHex());
    QCOMPARE(path, QStringLiteral("/art/") + digest + QLatin1Char('.') + extension);
    // Any other character gives another file.
    QVERIFY(importjson::coverFilePath(QStringLiteral("/art"), url + QLatin1Char('#')) != path);
}

// --- Metadata pass through a stub ---

void TestImporter::metadataLines_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QStringList>("expected"); // entry | url | title | artist | album | ms | year
    // Entries expected in importEntriesFailed. They are joined as written and compared with the
    // recorder's sorted text, so a row has to list them in ascending order.
    QTest::addColumn<QStringList>("pending");

    const auto line = [](const QJsonObject& o) { return jsonLine(o); };
    const QString yt = QStringLiteral("https://www.youtube.com/watch?v=a1");

    // 12.5 seconds become 12500 ms. With no artist field the artist stays empty, since on YouTube
    // the uploader names a channel.
    QTest::newRow("YouTube: uploader is not the artist")
        << QStringList{yt}
        << line({{"webpage_url", yt}, {"uploader", "Channel"}, {"title", "Song"}, {"album", "LP"}, {"duration", 12.5},
                 {"release_year", 2020}})
        << QStringList{yt + " | " + yt + " | Song |  | LP | 12500 | 2020"} << QStringList{};
    // The domain e.org says nothing, so the extractor key alone decides, and it is matched without
    // regard to case: the uploader is left out. A missing album becomes "_unknown".
    QTest::newRow("extractor key youtube in lower case selects YouTube")
        << QStringList{"https://e.org/v/1"}
        << line({{"webpage_url", "https://e.org/v/1"}, {"extractor_key", "youtubeTab"}, {"uploader", "U"}, {"title", "T"}})
        << QStringList{"https://e.org/v/1 | https://e.org/v/1 | T |  | _unknown | 0 | 0"} << QStringList{};
    // The short-link domain is matched with case on the raw text, so this counts as an ordinary
    // site and the uploader becomes the artist. The lower-case host in the second field is QUrl's
    // doing.
    QTest::newRow("short-link domain in capitals is another site")
        << QStringList{"https://YOUTU.BE/x"}
        << line({{"webpage_url", "https://YOUTU.BE/x"}, {"uploader", "U"}, {"title", "T"}})
        << QStringList{"https://YOUTU.BE/x | https://youtu.be/x | T | U | _unknown | 0 | 0"} << QStringList{};
    // YouTube rules out the uploader but not a real artist field, which is trimmed from " Real "
    // to "Real".
    QTest::newRow("short-link domain is YouTube")
        << QStringList{"https://youtu.be/x"}
        << line({{"webpage_url", "https://youtu.be/x"}, {"uploader", "U"}, {"artist", " Real "}, {"title", "T"}})
        << QStringList{"https://youtu.be/x | https://youtu.be/x | T | Real | _unknown | 0 | 0"} << QStringList{};
    // On this site even a filled artist field is ignored, and the artist stays empty.
    QTest::newRow("HearThis: artist dropped")
        << QStringList{"https://hearthis.at/dj/set/"}
        << line({{"webpage_url", "https://hearthis.at/dj/set/"}, {"artist", "dj"}, {"title", "Set"}})
        << QStringList{"https://hearthis.at/dj/set/ | https://hearthis.at/dj/set/ | Set |  | _unknown | 0 | 0"}
        << QStringList{};
    // Here the domain is recognised in mixed case, and the uploader "Up" beats the artist "Art",
    // the reverse of the order used for other sites.
    QTest::newRow("Mixcloud: uploader before artist")
        << QStringList{"https://www.MixCloud.com/u/s/"}
        << line({{"webpage_url", "https://www.MixCloud.com/u/s/"}, {"uploader", "Up"}, {"artist", "Art"}, {"title", "S"}})
        << QStringList{"https://www.MixCloud.com/u/s/ | https://www.mixcloud.com/u/s/ | S | Up | _unknown | 0 | 0"}
        << QStringList{};
    // The page's domain is unrelated, so the start of the extractor key is what selects the
    // uploader-first order.
    QTest::newRow("ReverbNation by extractor key: uploader before artist")
        << QStringList{"https://e.net/song"}
        << line({{"webpage_url", "https://e.net/song"}, {"extractor_key", "ReverbNationSong"}, {"uploader", "Up"},
                 {"artist", "Art"}, {"title", "S"}})
        << QStringList{"https://e.net/song | https://e.net/song | S | Up | _unknown | 0 | 0"} << QStringList{};
    // A value of blanks counts as missing, so the search moves past the artist. The channel is
    // tried before the creator, which gives "Ch".
    QTest::newRow("other site: artist blank, channel next")
        << QStringList{"https://e.org/1"}
        << line({{"webpage_url", "https://e.org/1"}, {"artist", "  "}, {"channel", "Ch"}, {"creator", "Cr"}, {"title", "T"}})
        << QStringList{"https://e.org/1 | https://e.org/1 | T | Ch | _unknown | 0 | 0"} << QStringList{};
    // Each wrong type sends the lookup to the next field: page 5 to original_url, title 7 to
    // fulltitle, the artist array to the uploader, the null album to the playlist. A year given as
    // the string "2001" and an upload date given as a number are both refused, leaving year 0.
    QTest::newRow("non-string values count as missing")
        << QStringList{"https://e.org/2"}
        << line({{"webpage_url", 5}, {"original_url", "https://e.org/2"}, {"title", 7}, {"fulltitle", "Full"},
                 {"artist", QJsonArray{"x"}}, {"uploader", "Up"}, {"album", QJsonValue::Null}, {"playlist", "PL"},
                 {"release_year", "2001"}, {"upload_date", 20050101}})
        << QStringList{"https://e.org/2 | https://e.org/2 | Full | Up | PL | 0 | 0"} << QStringList{};
    // The page URL stands in for a missing title, so a track never ends up unnamed here.
    QTest::newRow("no title, no album")
        << QStringList{"https://e.org/3"} << line({{"webpage_url", "https://e.org/3"}})
        << QStringList{"https://e.org/3 | https://e.org/3 | https://e.org/3 |  | _unknown | 0 | 0"}
        << QStringList{};
    // 0.9999 s is 999.9 ms and is cut to 999, not rounded; 0.0004 s is 0.4 ms and gives 0. A
    // duration in a string counts as none. Release years 0 and 2001.5 are not usable, so the first
    // four digits of the upload date supply 2019 and 1999; "ab190305" has no such digits and
    // leaves 0.
    QTest::newRow("duration truncated, year from upload date")
        << QStringList{"https://e.org/4", "https://e.org/5", "https://e.org/6"}
        << line({{"webpage_url", "https://e.org/4"}, {"title", "A"}, {"duration", 0.9999}, {"release_year", 0},
                 {"upload_date", "20190305"}})
               + line({{"webpage_url", "https://e.org/5"}, {"title", "B"}, {"duration", "61"}, {"release_year", 2001.5},
                       {"upload_date", "19990101"}})
               + line({{"webpage_url", "https://e.org/6"}, {"title", "C"}, {"duration", 0.0004},
                       {"upload_date", "ab190305"}})
        << QStringList{"https://e.org/4 | https://e.org/4 | A |  | _unknown | 999 | 2019",
                       "https://e.org/5 | https://e.org/5 | B |  | _unknown | 0 | 1999",
                       "https://e.org/6 | https://e.org/6 | C |  | _unknown | 0 | 0"}
        << QStringList{};
    // The reported entry and the track's URL are separate things: the entry tells the caller which
    // pending item is done, the URL is the page that yt-dlp resolved.
    QTest::newRow("pending original_url is reported, whatever webpage_url holds")
        << QStringList{"https://e.org/entry"}
        << line({{"webpage_url", "https://e.org/page"}, {"original_url", "https://e.org/entry"}, {"title", "T"}})
        << QStringList{"https://e.org/entry | https://e.org/page | T |  | _unknown | 0 | 0"} << QStringList{};
    // One output line settles one entry. The page URL is pending too, yet it stays so and is
    // reported as failed at the end of the pass.
    QTest::newRow("both pending: original_url wins")
        << QStringList{"https://e.org/page", "https://e.org/entry"}
        << line({{"webpage_url", "https://e.org/page"}, {"original_url", "https://e.org/entry"}, {"title", "T"}})
        << QStringList{"https://e.org/entry | https://e.org/page | T |  | _unknown | 0 | 0"}
        << QStringList{"https://e.org/page"};
    // The page URL is the second choice, used when original_url names nothing that is still
    // pending.
    QTest::newRow("pending webpage_url when original_url is not")
        << QStringList{"https://e.org/page"}
        << line({{"webpage_url", "https://e.org/page"}, {"original_url", "https://e.org/other"}, {"title", "T"}})
        << QStringList{"https://e.org/page | https://e.org/page | T |  | _unknown | 0 | 0"} << QStringList{};
    // The track is still reported when neither URL is pending, under its original_url. Nothing is
    // taken off the list, so the requested entry counts as failed although a track arrived.
    QTest::newRow("no match: original_url reported, entry stays pending")
        << QStringList{"https://e.org/entry"}
        << line({{"webpage_url", "https://e.org/page"}, {"original_url", "https://e.org/other"}, {"title", "T"}})
        << QStringList{"https://e.org/other | https://e.org/page | T |  | _unknown | 0 | 0"}
        << QStringList{"https://e.org/entry"};
    // With no original_url either, the page URL is the last name left for the entry.
    QTest::newRow("no match, no original_url: page URL reported")
        << QStringList{"https://e.org/entry"} << line({{"webpage_url", "https://e.org/page"}, {"title", "T"}})
        << QStringList{"https://e.org/page | https://e.org/page | T |  | _unknown | 0 | 0"}
        << QStringList{"https://e.org/entry"};
    // Four kinds of line yield no track: text that isn't JSON, an array, a line of blanks, and an
    // object whose only URL is blank. None of them ends the pass, and the three entries are
    // reported together in one signal.
    QTest::newRow("unusable lines leave their entries pending")
        << QStringList{"https://e.org/a", "https://e.org/b", "https://e.org/c"}
        << QByteArray("not json\n[1,2]\n   \n{\"title\":\"x\",\"webpage_url\":\"  \"}\n") << QStringList{}
        << QStringList{"https://e.org/a", "https://e.org/b", "https://e.org/c"};
    // The last record has no newline, so it can only be parsed once the process has ended. The
    // carriage return before the first newline must not spoil that record.
    QTest::newRow("last line without newline, CRLF before it")
        << QStringList{"https://e.org/a", "https://e.org/b"}
        << QByteArray("{\"webpage_url\":\"https://e.org/a\",\"title\":\"A\"}\r\n"
                      "{\"webpage_url\":\"https://e.org/b\",\"title\":\"B\"}")
        << QStringList{"https://e.org/a | https://e.org/a | A |  | _unknown | 0 | 0",
                       "https://e.org/b | https://e.org/b | B |  | _unknown | 0 | 0"}
        << QStringList{};
    QTest::newRow("repeated page URL takes the line's url")
        << QStringList{"https://e.org/set"}
        << line({{"webpage_url", "https://e.org/set"}, {"url", "https://cdn.e.org/1"}, {"title", "One"}})
               + line({{"webpage_url", "https://e.org/set"}, {"url", "https://cdn.e.org/2"}, {"title", "Two"}})
        << QStringList{"https://e.org/set | https://e.org/set | One |  | _unknown | 0 | 0",
                       "https://e.org/set | https://cdn.e.org/2 | Two |  | _unknown | 0 | 0"}
        << QStringList{};
    // Without a url to tell them apart, the second track keeps the page URL and is still reported,
    // not dropped as a duplicate.
    QTest::newRow("repeated page URL without url keeps it")
        << QStringList{"https://e.org/set"}
        << line({{"webpage_url", "https://e.org/set"}, {"title", "One"}})
               + line({{"webpage_url", "https://e.org/set"}, {"title", "Two"}})
        << QStringList{"https://e.org/set | https://e.org/set | One |  | _unknown | 0 | 0",
                       "https://e.org/set | https://e.org/set | Two |  | _unknown | 0 | 0"}
        << QStringList{};
}

// Uses a resumed job, which goes straight to the metadata pass and announces nothing. The recorded
// tracks therefore depend on the row's output lines alone.
void TestImporter::metadataLines()
{
    QFETCH(QStringList, entries);
    QFETCH(QByteArray, output);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, pending);

    StubYtDlp stub;
    stub.put(QStringLiteral("hydrate.out"), output);
    Importer importer;
    Recorder rec(&importer);
    importer.resumeImportJob(QStringLiteral("job1"), QString(), QString(), entries);
    // The tracks and failures of a run precede its "active:0", so once this wait is over the lists
    // below are complete.
    QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, kWait);

    QStringList got;
    for (const Imported& i : std::as_const(rec.tracks)) {
        QCOMPARE(i.jobId, QStringLiteral("job1"));
        got << describe(i);
    }
    QCOMPARE(got, expected);
    // For a row with nothing pending this is the bare prefix, and the count of 0 then shows that
    // no signal came with an empty list.
    const QString failedEvent = QStringLiteral("entriesFailed:") + pending.join(QLatin1Char(','));
    QCOMPARE(rec.events.count(failedEvent), pending.isEmpty() ? 0 : 1);
    QCOMPARE(rec.failedJobs.size(), pending.isEmpty() ? 0 : 1);
    // A resumed job never tells the user.
    QVERIFY(rec.events.filter(QRegularExpression(QStringLiteral("^failed:"))).isEmpty());
    // The entries travel through standard input, one per line with a newline after the last, in
    // the order they were given.
    QCOMPARE(stub.read(QStringLiteral("hydrate.stdin")), entries.join(QLatin1Char('\n')).toUtf8() + '\n');
}

void TestImporter::errorOutput_data()
{
    QTest::addColumn<QByteArray>("err");
    QTest::addColumn<QString>("message"); // empty: no trackFailed
    QTest::addColumn<QString>("logged");  // the warning after "[import] "

    // A long message with a memory address and nested quotes. The log has to carry it unchanged,
    // while the user gets a few plain words.
    const QByteArray refused = "ERROR: [generic] Unable to download webpage: <urllib3.connection.HTTPConnection object "
                               "at 0x7f7c7d52f620>: Failed to establish a new connection: [Errno 111] Connection refused "
                               "(caused by TransportError('<urllib3.connection.HTTPConnection object at 0x7f7c7d52f620>: "
                               "Failed to establish a new connection: [Errno 111] Connection refused'))";
    // The three protected tracks are spelled DRM, drm and Drm, and one line begins with a
    // lower-case "error:", yet they add up to 3. Four error lines face a single remaining entry,
    // so the other error can't be tied to it and the text says only "An entry". The %2F would be
    // damaged if the text were used as a pattern for arg().
    QTest::newRow("three DRM lines and one other error")
        << QByteArray("Reading URLs from STDIN - EOF (Ctrl+D) to end:\n"
                      "ERROR: [soundcloud] 1: This track is DRM protected\n"
                      "WARNING: something minor\n"
                      "ERROR: [soundcloud] 2: drm\n"
                      "ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found %2F\n"
                      "error: [soundcloud] 3: Drm protected\n")
        << QString("3 track(s) skipped — DRM-protected (e.g. SoundCloud Go+)\n"
                   "An entry was not imported — not found")
        << QString("3 track(s) skipped — DRM-protected (e.g. SoundCloud Go+); "
                   "ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found %2F");
    QTest::newRow("an error line in lower case counts")
        << QByteArray("  error: something broke  \n") << QString("Not imported: https://e.org/b — yt-dlp could not read it")
        << QString("error: something broke");
    // One entry left and one error line: that line is the entry's.
    QTest::newRow("a refused connection names the entry")
        << QByteArray("Reading URLs from STDIN - EOF (Ctrl+D) to end:\n" + refused + "\n")
        << QString("Not imported: https://e.org/b — could not be reached") << QString::fromUtf8(refused);
    // Warnings and info lines are no errors, so neither a trackFailed signal nor a warning in the
    // log is expected.
    QTest::newRow("no error lines") << QByteArray("WARNING: a\n[info] b\n") << QString() << QString();
}

// The script delivers entry a and leaves b pending, so whatever stands on the error output can
// only concern b.
void TestImporter::errorOutput()
{
    QFETCH(QByteArray, err);
    QFETCH(QString, message);
    QFETCH(QString, logged);

    StubYtDlp stub;
    stub.put(QStringLiteral("hydrate.out"), jsonLine({{"webpage_url", "https://e.org/a"}, {"title", "A"}}));
    stub.put(QStringLiteral("hydrate.err"), err);
    Importer importer;
    Recorder rec(&importer);
    // Has to be registered before the job runs. Qt Test fails a test whose expected message never
    // arrives, so this checks the log text too; a row without one must not register anything.
    if (!logged.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("[import] ") + logged));
    importer.resumeImportJob(QStringLiteral("j"), QString(), QString(),
                             {QStringLiteral("https://e.org/a"), QStringLiteral("https://e.org/b")});
    QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, kWait);

    const QStringList failures = rec.events.filter(QRegularExpression(QStringLiteral("^trackFailed:")));
    if (message.isEmpty()) {
        QVERIFY(failures.isEmpty());
    } else {
        // Comparing the whole list proves there is one signal for the pass, however many error
        // lines were printed.
        QCOMPARE(failures, QStringList{QStringLiteral("trackFailed:") + message});
        // Reported before the pass end.
        QVERIFY(rec.events.indexOf(failures.first()) < rec.events.indexOf(QStringLiteral("entriesFailed:https://e.org/b")));
    }
}

// Fixes the complete event sequence of a job with two tracks and one failure. The %1 and %2F in
// the titles and the playlist name show that inserted text is not searched for placeholders again.
void TestImporter::passEndsOnceInOrder()
{
    StubYtDlp stub;
    stub.put(QStringLiteral("hydrate.out"),
             jsonLine({{"webpage_url", "https://e.org/a"}, {"title", "Title %1 with %2F"}})
                 + jsonLine({{"webpage_url", "https://e.org/b"}, {"title", "B"}}));
    stub.put(QStringLiteral("hydrate.err"), "ERROR: c is gone\n");
    Importer importer;
    Recorder rec(&importer);
    importer.start(QStringLiteral("https://e.org/list"),
                   {QStringLiteral("https://e.org/a"), QStringLiteral("https://e.org/b"), QStringLiteral("https://e.org/c")},
                   true, QString(), QStringLiteral("My %1 List"));
    QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, kWait);

    // The total in (1/3) is the number of entries, not of output lines, so it reads 3 although two
    // tracks arrive. Failures are told after the last track, and clearing the status comes before
    // the end of activity.
    const QStringList expected{
        "active:1",
        "enumerated:My %1 List||https://e.org/a,https://e.org/b,https://e.org/c",
        "status:Importing from My %1 List (1/3): Title %1 with %2F",
        "imported:https://e.org/a",
        "status:Importing from My %1 List (2/3): B",
        "imported:https://e.org/b",
        "trackFailed:Not imported: https://e.org/c — yt-dlp could not read it",
        "entriesFailed:https://e.org/c",
        "status:",
        "active:0",
    };
    QCOMPARE(rec.events, expected);
    QCOMPARE(rec.jobIds.size(), 1);
    // A job created by start() makes its own id of 32 lower-case hex digits, and its tracks carry
    // that id.
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(rec.jobIds.first()).hasMatch());
    QCOMPARE(rec.tracks.first().jobId, rec.jobIds.first());
    // A single call: entries handed to start() make the listing run unnecessary. The final "-"
    // tells yt-dlp to read the URLs from standard input.
    QCOMPARE(stub.calls(), QStringList{"hydrate --dump-json --no-warnings --ignore-errors --batch-file -"});
    QCOMPARE(stub.read(QStringLiteral("hydrate.stdin")), QByteArray("https://e.org/a\nhttps://e.org/b\nhttps://e.org/c\n"));
}

// 1200 entries are enough to bring a thousands separator into the total. One output line suffices,
// since only the first progress text is looked at.
void TestImporter::progressUsesLocaleDigits()
{
    StubYtDlp stub;
    stub.put(QStringLiteral("hydrate.out"), jsonLine({{"webpage_url", "https://e.org/0"}, {"title", "T"}}));
    QStringList entries;
    for (int i = 0; i < 1200; ++i)
        entries << QStringLiteral("https://e.org/%1").arg(i);
    Importer importer;
    Recorder rec(&importer);
    // Set just before the import, because the text is built with the default locale at the time
    // the track arrives.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    importer.resumeImportJob(QStringLiteral("j"), QStringLiteral("Mix"), QString(), entries);
    QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, kWait);
    // Put back before the comparison below, which leaves the function when it fails.
    QLocale::setDefault(QLocale::c());
    // Index 0 holds "active:1". A resumed job announces no entries, so the progress text follows
    // directly, with the total written the German way as 1.200.
    QCOMPARE(rec.events.value(1), QStringLiteral("status:Importing from Mix (1/1.200): T"));
}

void TestImporter::nothingImported_data()
{
    // A resumed job was not just asked for by the user, so its failures are reported to the code
    // through the entry list but not as a message.
    QTest::addColumn<bool>("resumed");
    QTest::newRow("new job tells the user") << false;
    QTest::newRow("resumed job stays silent") << true;
}

// The stub has no hydrate.out, so the pass ends normally without a single track. This differs from
// a program that could not start, where the entries are not reported as failed.
void TestImporter::nothingImported()
{
    QFETCH(bool, resumed);
    StubYtDlp stub;
    Importer importer;
    Recorder rec(&importer);
    const QStringList entries{QStringLiteral("https://e.org/a"), QStringLiteral("https://e.org/b")};
    if (resumed)
        importer.resumeImportJob(QStringLiteral("j"), QStringLiteral("Name"), QString(), entries);
    else
        importer.start(QStringLiteral("https://e.org/l"), entries, false, QStringLiteral("Existing"), QString());
    QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, kWait);

    // Both jobs share this frame. The new one adds the announcement before the failed entries and
    // the message after them; its create field is empty because createPlaylist is false.
    QStringList expected{"active:1"};
    if (!resumed)
        expected << "enumerated:|Existing|https://e.org/a,https://e.org/b";
    expected << "entriesFailed:https://e.org/a,https://e.org/b";
    if (!resumed)
        expected << "failed:Nothing could be imported from this source";
    expected << "status:" << "active:0";
    QCOMPARE(rec.events, expected);
}

// --- Enumeration ---

void TestImporter::enumeration_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("createPlaylist");
    QTest::addColumn<QString>("announced"); // enumerated:create|append|entries

    QTest::newRow("repeated entry keeps its first place; case makes another")
        << QByteArray("{\"url\":\"https://e.org/1\",\"playlist_title\":\"PL\"}\n{\"url\":\"https://e.org/2\"}\n"
                      "garbage\n{\"url\":\"https://e.org/1\"}\n{\"url\":\"https://e.org/ONE\"}\n")
        << 0 << true << "enumerated:PL|App|https://e.org/1,https://e.org/2,https://e.org/ONE";
    // A blank string and a number both count as no url. The second object also has an
    // original_url, but webpage_url comes first. No object has a playlist title, so the list is
    // called "Imported".
    QTest::newRow("blank or numeric url falls back to webpage_url")
        << QByteArray("{\"url\":\"  \",\"webpage_url\":\"https://e.org/w1\"}\n{\"url\":5,\"webpage_url\":\"https://e.org/w2\","
                      "\"original_url\":\"https://e.org/o2\"}\n")
        << 0 << true << "enumerated:Imported|App|https://e.org/w1,https://e.org/w2";
    // An empty playlist_title gives way to playlist in the same object. The object's own title is
    // not considered, and "Later" comes too late, although the first object supplied a name and no
    // entry.
    QTest::newRow("title from the first object that has one, even without entry")
        << QByteArray("{\"playlist_title\":\"\",\"playlist\":\"First\",\"title\":\"Not this\"}\n"
                      "{\"url\":\"https://e.org/1\",\"playlist_title\":\"Later\"}\n")
        << 0 << true << "enumerated:First|App|https://e.org/1";
    // yt-dlp can exit with 1 after skipping a single item, so the entries decide and not the exit
    // code. Without createPlaylist the first field stays empty.
    QTest::newRow("exit code 1 with three entries goes on")
        << QByteArray("{\"url\":\"https://e.org/1\",\"title\":\"T\"}\n{\"url\":\"https://e.org/2\"}\n{\"url\":\"https://e.org/3\"}\n")
        << 1 << false << "enumerated:|App|https://e.org/1,https://e.org/2,https://e.org/3";
    // The surrounding blanks go, but the rest is announced as it stands. Turning a name into a
    // file path is the playlist store's task, which the test body checks for this name as well.
    QTest::newRow("a title that reads as a path is announced as it is")
        << QByteArray("{\"url\":\"https://e.org/1\",\"playlist_title\":\" ../../../.config/evil \"}\n") << 0 << true
        << "enumerated:../../../.config/evil|App|https://e.org/1";
}

// Checks the first three events by index and then the path that the announced name leads to.
// value() gives an empty text for an index out of range, so a short list ends in a failed
// comparison and not in an assertion.
void TestImporter::enumeration()
{
    QFETCH(QByteArray, output);
    QFETCH(int, exitCode);
    QFETCH(bool, createPlaylist);
    QFETCH(QString, announced);

    StubYtDlp stub;
    stub.put(QStringLiteral("enum.out"), output);
    stub.put(QStringLiteral("enum.code"), QByteArray::number(exitCode));
    Importer importer;
    Recorder rec(&importer);
    // The %2F would show if the URL were put through arg() a second time; the status text and the
    // command line have to hold it unchanged.
    const QString url = QStringLiteral("https://e.org/list?a=%2F");
    // The entries that came with a five-argument start are not used when empty.
    importer.start(url, QStringList(), createPlaylist, QStringLiteral("App"), QStringLiteral("Dialog title"));
    QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, kWait);

    QCOMPARE(rec.events.value(1), QStringLiteral("status:Reading %1…").arg(url));
    QCOMPARE(rec.events.value(2), announced);
    // The URL comes last, behind "--", which ends option parsing, so yt-dlp takes it as an address
    // whatever it begins with.
    QCOMPARE(stub.calls().value(0),
             QStringLiteral("enum --flat-playlist --dump-json --no-warnings --ignore-errors -- ") + url);

    // Whatever the source calls itself, its playlist file stays in the playlists folder.
    const QString name = announced.section(QLatin1Char(':'), 1).section(QLatin1Char('|'), 0, 0);
    // Only the folder part is compared. A name that climbed out through "../" would give another
    // folder here.
    const QFileInfo file(PlaylistStore().playlistPath(name));
    QCOMPARE(file.absolutePath(),
             QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/playlists"));
}

// A feed's enclosure is a bare media file: the metadata pass knows only its
// file name, while the listing had the item's title, length and picture.
void TestImporter::listingFillsWhatThePassLeavesGeneric_data()
{
    QTest::addColumn<QJsonObject>("listed");
    QTest::addColumn<QJsonObject>("hydrated");
    QTest::addColumn<QString>("title");
    QTest::addColumn<qint64>("durationMs");
    QTest::addColumn<QString>("cover"); // the thumbnail whose cached file the track shows

    // 65 seconds in the listing are expected as 65000 ms wherever the pass has no length of its
    // own.
    const QJsonObject listed{{"title", "Episode zero"}, {"duration", 65}};
    const QString listedPicture = QStringLiteral("http://127.0.0.1:9/listed.png");
    const QString ownPicture = QStringLiteral("http://127.0.0.1:9/own.png");
    // A copy, so that the rows using the plain listing stay without a picture.
    QJsonObject withPicture = listed;
    withPicture.insert(QStringLiteral("thumbnail"), listedPicture);

    // The entry's file is 0.mp3, so "0" is its stem and the next row's "0.mp3" its full name.
    // Either one counts as no real title and gives way to the listing's.
    QTest::newRow("file stem as title, no length: the listing's")
        << listed << QJsonObject{{"title", "0"}} << "Episode zero" << qint64(65000) << QString();
    QTest::newRow("file name as title: the listing's")
        << listed << QJsonObject{{"title", "0.mp3"}} << "Episode zero" << qint64(65000) << QString();
    // Without a listing the title would fall back to the page URL, as the metadata rows show; the
    // listing's title takes precedence over that.
    QTest::newRow("no title at all: the listing's, not the URL")
        << listed << QJsonObject{} << "Episode zero" << qint64(65000) << QString();
    // The values are merged one by one: a real title and a length of 30 s from the pass replace
    // the listing's, which fills gaps only.
    QTest::newRow("a title and length of the pass's own are kept")
        << listed << QJsonObject{{"title", "Live at home"}, {"duration", 30}} << "Live at home" << qint64(30000)
        << QString();
    QTest::newRow("no picture in the pass: the listing's")
        << withPicture << QJsonObject{{"title", "0"}} << "Episode zero" << qint64(65000) << listedPicture;
    QTest::newRow("the pass's own picture wins")
        << withPicture << QJsonObject{{"title", "0"}, {"thumbnail", ownPicture}} << "Episode zero" << qint64(65000)
        << ownPicture;
}

// One stub serves both phases: the listing prints the entry with its details, then the metadata
// pass prints the same entry. The details are matched by that entry, so one URL is put into all
// three fields.
void TestImporter::listingFillsWhatThePassLeavesGeneric()
{
    QFETCH(QJsonObject, listed);
    QFETCH(QJsonObject, hydrated);
    QFETCH(QString, title);
    QFETCH(qint64, durationMs);
    QFETCH(QString, cover);

    const QString entry = QStringLiteral("https://cast.example/audio/0.mp3");
    listed.insert(QStringLiteral("url"), entry);
    hydrated.insert(QStringLiteral("webpage_url"), entry);
    hydrated.insert(QStringLiteral("original_url"), entry);
    // Cached already, so no download is needed to see which one is used.
    for (const char* name : {"listed", "own"}) {
        // Both candidate covers are placed in the cache in advance, under the names the importer
        // will look for.
        const QString path = expectedCoverPath(QStringLiteral("http://127.0.0.1:9/%1.png").arg(QLatin1StringView(name)),
                                               "png");
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The content isn't a real image. What counts here is that a file of that name exists.
        f.write("png");
    }

    StubYtDlp stub;
    stub.put(QStringLiteral("enum.out"), jsonLine(listed));
    stub.put(QStringLiteral("hydrate.out"), jsonLine(hydrated));
    Importer importer;
    Recorder rec(&importer);
    importer.start(QStringLiteral("https://cast.example/feed.xml"), false, QString());
    QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, kWait);

    QCOMPARE(rec.tracks.size(), 1);
    const Track& track = rec.tracks.first().track;
    QCOMPARE(track.title, title);
    QCOMPARE(track.durationMs, durationMs);
    // An artUrl is a file URL of the cached copy, not the thumbnail's web address, and it stays
    // empty when neither side has a picture.
    QCOMPARE(track.artUrl, cover.isEmpty() ? QString() : QUrl::fromLocalFile(expectedCoverPath(cover, "png")).toString());
    QCOMPARE(track.url.toString(), entry);
}

void TestImporter::enumerationFailure_data()
{
    QTest::addColumn<QByteArray>("err");
    QTest::addColumn<QString>("reason"); // logged
    QTest::addColumn<QString>("told");   // to the user
    // The log keeps the first error line, trimmed but otherwise as printed, even with its %1; the
    // user gets the address and a short reason.
    QTest::newRow("first of two error lines") << QByteArray("\n  ERROR: first %1\nERROR: second\n") << "ERROR: first %1"
                                              << "https://e.org/empty — yt-dlp could not read it";
    QTest::newRow("an unreachable page")
        << QByteArray("ERROR: [generic] Unable to download webpage: <urllib3.connection.HTTPConnection object at "
                      "0x7fd8f591f620>: Failed to resolve 'e.org' ([Errno -2] Name or service not known)\n")
        << "ERROR: [generic] Unable to download webpage: <urllib3.connection.HTTPConnection object at "
           "0x7fd8f591f620>: Failed to resolve 'e.org' ([Errno -2] Name or service not known)"
        << "https://e.org/empty — could not be reached";
    // Error output made of blanks holds no reason, so the log and the user get the same stock
    // text.
    QTest::newRow("blank error output") << QByteArray("  \n \n") << "yt-dlp returned nothing" << "yt-dlp returned nothing";
}

// One output line isn't JSON and the other has no URL, so no entry is found. With nothing to go on
// with, the job ends here and no metadata pass follows.
void TestImporter::enumerationFailure()
{
    QFETCH(QByteArray, err);
    QFETCH(QString, reason);
    QFETCH(QString, told);
    StubYtDlp stub;
    stub.put(QStringLiteral("enum.out"), "not json\n{\"title\":\"only a title\"}\n");
    stub.put(QStringLiteral("enum.err"), err);
    stub.put(QStringLiteral("enum.code"), "1");
    Importer importer;
    Recorder rec(&importer);
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("[import] enumerate failed — ") + reason));
    importer.start(QStringLiteral("https://e.org/empty"), true, QString());
    QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, kWait);
    // In this failure the status is cleared before the message is sent. A job that fails after its
    // metadata pass does it the other way round, as nothingImported() expects.
    const QStringList expected{"active:1", "status:Reading https://e.org/empty…", "status:", "failed:" + told, "active:0"};
    QCOMPARE(rec.events, expected);
    QCOMPARE(stub.calls().size(), 1); // no metadata pass
}

// Two unsuitable addresses and one resumed job are queued in a row. The refusals have to come
// before any process starts and must not block the job behind them.
void TestImporter::refusesOptionLikeUrl()
{
    StubYtDlp stub;
    stub.put(QStringLiteral("enum.out"), "{\"url\":\"https://e.org/1\"}\n");
    Importer importer;
    Recorder rec(&importer);
    importer.start(QStringLiteral("--exec=touch /tmp/owned"), false, QString());
    importer.start(QStringLiteral("relative/page"), false, QString());
    importer.resumeImportJob(QStringLiteral("r"), QString(), QString(), {QStringLiteral("https://e.org/1")});
    // The refused jobs end at once, each as a run of its own.
    QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 3, kWait);

    const QStringList failures = rec.events.filter(QRegularExpression(QStringLiteral("^failed:")));
    QCOMPARE(failures.size(), 2);
    // Three complete active pairs: each refused job is over before the next is queued. The resumed
    // job finds no hydrate.out, so its entry is reported as failed without a message.
    QCOMPARE(rec.events, (QStringList{"active:1", failures.at(0), "status:", "active:0", "active:1", failures.at(1),
                                      "status:", "active:0", "active:1", "entriesFailed:https://e.org/1", "status:",
                                      "active:0"}));
    QCOMPARE(failures.at(0), QStringLiteral("failed:") + YtDlp::pageUrlProblem(QStringLiteral("--exec=touch /tmp/owned")));
    // The text quotes the address, so the user can see what was refused.
    QVERIFY(failures.at(0).contains(QLatin1StringView("--exec=touch /tmp/owned")));
    // Neither URL ran; the resumed job behind them did.
    QCOMPARE(stub.calls(), QStringList{"hydrate --dump-json --no-warnings --ignore-errors --batch-file -"});
    QCOMPARE(rec.tracks.size(), 0);
}

// --- Queue ---

void TestImporter::jobsRunFirstInFirstOut()
{
    // Holding the first listing gives the test time to queue two more jobs behind it. The release
    // file then stays, so the later listings do not stop although the hold file is still there.
    StubYtDlp stub;
    stub.put(QStringLiteral("enum.out"), "{\"url\":\"https://e.org/1\"}\n");
    stub.put(QStringLiteral("enum.hold"), "");
    stub.put(QStringLiteral("hydrate.out"), jsonLine({{"webpage_url", "https://e.org/1"}, {"title", "T"}}));
    Importer importer;
    Recorder rec(&importer);
    QVERIFY(!importer.isBusy());
    importer.start(QStringLiteral("https://e.org/one"), true, QString());
    importer.start(QStringLiteral("https://e.org/two"), true, QString());
    importer.start(QStringLiteral("https://e.org/three"), false, QString());
    QVERIFY(importer.isBusy());
    // The process starts asynchronously; its logged call is the proof that it runs. The comparison
    // after it shows that the two waiting jobs have not emitted anything yet.
    QTRY_COMPARE_WITH_TIMEOUT(stub.calls().size(), 1, kWait);
    QCOMPARE(rec.events, (QStringList{"active:1", "status:Reading https://e.org/one…"}));
    stub.put(QStringLiteral("release"), "");
    QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, kWait);
    QVERIFY(!importer.isBusy());

    const QString hydrate = QStringLiteral("hydrate --dump-json --no-warnings --ignore-errors --batch-file -");
    const QString listing = QStringLiteral("enum --flat-playlist --dump-json --no-warnings --ignore-errors -- ");
    // Listing and metadata pass alternate: a job finishes both before the next one's listing
    // starts.
    QCOMPARE(stub.calls(), (QStringList{listing + "https://e.org/one", hydrate, listing + "https://e.org/two", hydrate,
                                        listing + "https://e.org/three", hydrate}));
    // One active pair spans the whole queue, so the interface doesn't flicker between jobs, while
    // the status text is cleared once per job.
    QCOMPARE(rec.events.count(QStringLiteral("active:1")), 1);
    QCOMPARE(rec.events.count(QStringLiteral("status:")), 3);
    QCOMPARE(rec.tracks.size(), 3);
    QCOMPARE(rec.jobIds.size(), 3);
    // Putting the ids into a set removes duplicates, so a size of 3 proves them distinct.
    QCOMPARE(QSet<QString>(rec.jobIds.cbegin(), rec.jobIds.cend()).size(), 3);
    // Tracks and announcements arrive in the same job order, so equal positions have to carry
    // equal ids.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(rec.tracks.at(i).jobId, rec.jobIds.at(i));
}

// Such a job has nothing to do and is not queued at all. The check runs without the event loop, so
// even a brief "active:1" would be seen.
void TestImporter::resumeWithoutEntries()
{
    StubYtDlp stub;
    Importer importer;
    Recorder rec(&importer);
    importer.resumeImportJob(QStringLiteral("r"), QStringLiteral("Name"), QString(), QStringList());
    QVERIFY(!importer.isBusy());
    QCOMPARE(rec.events, QStringList{});
    // A job queued afterwards is the first to run.
    importer.resumeImportJob(QStringLiteral("r2"), QString(), QString(), {QStringLiteral("https://e.org/1")});
    QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, kWait);
    QCOMPARE(stub.calls().size(), 1);
    QCOMPARE(stub.read(QStringLiteral("hydrate.stdin")), QByteArray("https://e.org/1\n"));
}

// With an empty PATH folder and the path setting cleared by init(), no program should be found.
// Fixed folders are searched too, so a machine with yt-dlp installed there skips the test.
void TestImporter::noProgram()
{
    const QString empty = testsupport::testTmp() + QStringLiteral("/empty-bin");
    QDir().mkpath(empty);
    qputenv("PATH", empty.toLocal8Bit());
    if (!YtDlp::path().isEmpty())
        QSKIP("a yt-dlp is installed in one of the fixed folders");

    Importer importer;
    Recorder rec(&importer);
    importer.resumeImportJob(QStringLiteral("r"), QString(), QString(), {QStringLiteral("https://e.org/1")});
    // A resumed job is given up silently, while start() tells the user. Both happen at once within
    // the call and without an active pair.
    QCOMPARE(rec.events, QStringList{});
    importer.start(QStringLiteral("https://e.org/l"), false, QString());
    QCOMPARE(rec.events, QStringList{"failed:yt-dlp not found — set its path in Settings"});
    QVERIFY(!importer.isBusy());
}

// The program disappears while one job runs and three wait. Each waiting job looks for it again
// when its turn comes, and the queue has to empty itself.
void TestImporter::programLostWhileRunning()
{
    StubYtDlp stub;
    stub.put(QStringLiteral("enum.hold"), "");
    Importer importer;
    Recorder rec(&importer);
    importer.start(QStringLiteral("https://e.org/first"), false, QString());
    QTRY_COMPARE_WITH_TIMEOUT(stub.calls().size(), 1, kWait);
    importer.start(QStringLiteral("https://e.org/second"), false, QString());
    importer.resumeImportJob(QStringLiteral("r"), QString(), QString(), {QStringLiteral("https://e.org/1")});
    importer.start(QStringLiteral("https://e.org/third"), false, QString());

    const QString empty = testsupport::testTmp() + QStringLiteral("/empty-bin");
    QDir().mkpath(empty);
    // The held script received its environment when it started, so it still finds its tools after
    // this change. Only processes and lookups from here on see the empty folder.
    qputenv("PATH", empty.toLocal8Bit());
    Settings::app().set(keys::ytDlpPath, QString());
    if (!YtDlp::path().isEmpty())
        QSKIP("a yt-dlp is installed in one of the fixed folders");
    QTest::ignoreMessage(QtWarningMsg, "[import] enumerate failed — yt-dlp returned nothing");
    stub.put(QStringLiteral("release"), "");
    QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, kWait);

    const QString notFound = QStringLiteral("failed:yt-dlp not found — set its path in Settings");
    // The first job ends with no entries, as there is no enum.out. The two waiting new jobs each
    // report the missing program, the resumed one between them says nothing, and one active pair
    // covers all four.
    QCOMPARE(rec.events, (QStringList{"active:1", "status:Reading https://e.org/first…", "status:",
                                      "failed:yt-dlp returned nothing", notFound, notFound, "active:0"}));
    QCOMPARE(stub.calls().size(), 1);
}

// The file exists but has no execute bit, so the lookup accepts it and the failure comes from the
// process itself. Queued are a job to be listed, one with its own entries and a resumed one.
void TestImporter::programCannotStart()
{
    const QString path = testsupport::testTmp() + QStringLiteral("/not-executable");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\necho hi\n");
    f.close();
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    Settings::app().set(keys::ytDlpPath, path);

    Importer importer;
    Recorder rec(&importer);
    importer.start(QStringLiteral("https://e.org/l"), false, QString());
    importer.start(QStringLiteral("https://e.org/l2"), {QStringLiteral("https://e.org/a")}, true, QString(),
                   QStringLiteral("T"));
    importer.resumeImportJob(QStringLiteral("r"), QString(), QString(), {QStringLiteral("https://e.org/b")});
    QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, kWait);

    // The process's own error text, not the not-found one.
    const QString error = rec.events.value(2);
    // "failed:" is 7 characters long, so a greater size means that a reason follows it.
    QVERIFY2(error.startsWith(QLatin1StringView("failed:")) && error.size() > 7, qPrintable(error));
    QVERIFY(!error.contains(QLatin1StringView("not found — set")));
    // The resumed job fails to start silently; its entries stay pending.
    QCOMPARE(rec.events, (QStringList{"active:1", "status:Reading https://e.org/l…", error, "status:",
                                      "enumerated:T||https://e.org/a", error, "status:", "status:", "active:0"}));
    // A program that can't start says nothing about the entries, so they are not reported as
    // failed and can be resumed later.
    QVERIFY(rec.failedJobs.isEmpty());
}

// --- Cancellation ---

void TestImporter::cancelWhileIdle()
{
    // Cancelling without a job still logs the line and clears the status text, but sends no
    // "active:0", because nothing was active.
    Importer importer;
    Recorder rec(&importer);
    QTest::ignoreMessage(QtInfoMsg, "[import] cancelled");
    importer.cancelAll();
    QCOMPARE(rec.events, QStringList{"status:"});
}

void TestImporter::cancelDuringEnumeration()
{
    StubYtDlp stub;
    stub.put(QStringLiteral("enum.out"), "{\"url\":\"https://e.org/1\"}\n");
    stub.put(QStringLiteral("enum.hold"), "");
    stub.put(QStringLiteral("hydrate.out"), jsonLine({{"webpage_url", "https://e.org/1"}, {"title", "T"}}));
    Importer importer;
    Recorder rec(&importer);
    importer.start(QStringLiteral("https://e.org/one"), true, QString());
    importer.start(QStringLiteral("https://e.org/waiting"), true, QString());
    QTRY_COMPARE_WITH_TIMEOUT(stub.calls().size(), 1, kWait);
    // Compared directly afterwards without running the event loop, so cancelAll() has to clear the
    // status, end the activity and empty the queue before it returns.
    importer.cancelAll();
    QCOMPARE(rec.events, (QStringList{"active:1", "status:Reading https://e.org/one…", "status:", "active:0"}));
    QVERIFY(!importer.isBusy());

    // The next import runs normally, and nothing of the killed run shows.
    stub.remove(QStringLiteral("enum.hold"));
    // Also resets ends() to 0, so the wait below is for the end of the new import.
    rec.events.clear();
    importer.start(QStringLiteral("https://e.org/again"), true, QString());
    QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, kWait);
    QCOMPARE(rec.brief(), (QStringList{"active:1", "status:Reading https://e.org/again…",
                                       "enumerated:Imported||https://e.org/1", "imported:https://e.org/1", "status:",
                                       "active:0"}));
    // The job that was waiting at the time of the cancel must not have reached a process at any
    // point.
    QCOMPARE(stub.calls().filter(QStringLiteral("waiting")).size(), 0);
}

void TestImporter::cancelDuringMetadataPass()
{
    StubYtDlp stub;
    stub.put(QStringLiteral("hydrate.out"), jsonLine({{"webpage_url", "https://e.org/a"}, {"title", "A"}}));
    stub.put(QStringLiteral("hydrate.hold"), "");
    // Printed only after the release. If the process survived the cancel, this line would deliver
    // entry b for the cancelled job.
    stub.put(QStringLiteral("hydrate.after"), jsonLine({{"webpage_url", "https://e.org/b"}, {"title", "B"}}));
    Importer importer;
    Recorder rec(&importer);
    importer.start(QStringLiteral("https://e.org/l"), {QStringLiteral("https://e.org/a"), QStringLiteral("https://e.org/b")},
                   false, QString(), QString());
    // Waiting for the first track puts the cancel in the middle of the pass: a has been reported,
    // b is still to come.
    QTRY_COMPARE_WITH_TIMEOUT(rec.tracks.size(), 1, kWait);
    const QString cancelledJob = rec.jobIds.first();
    importer.cancelAll();
    stub.put(QStringLiteral("release"), "");

    // A second job whose pass ends normally: had the first process lived on,
    // its last line would have arrived by then.
    stub.remove(QStringLiteral("hydrate.hold"));
    stub.put(QStringLiteral("hydrate.out"), jsonLine({{"webpage_url", "https://e.org/c"}, {"title", "C"}}));
    importer.start(QStringLiteral("https://e.org/l"), {QStringLiteral("https://e.org/c")}, false, QString(), QString());
    QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 2, kWait);

    for (const Imported& i : std::as_const(rec.tracks))
        QVERIFY2(i.jobId != cancelledJob || i.entryUrl == QLatin1StringView("https://e.org/a"), qPrintable(i.entryUrl));
    // Track a from the cancelled job and c from the second. The outstanding b is not reported as
    // failed either, because a cancel is no verdict on an entry.
    QCOMPARE(rec.tracks.size(), 2);
    QVERIFY(rec.failedJobs.isEmpty());
    QVERIFY(rec.events.filter(QRegularExpression(QStringLiteral("^failed:"))).isEmpty());
}

void TestImporter::cancelFromReceiver()
{
    // The main window may cancel from a handler of our own signals; the line
    // being parsed and those after it must then stay unreported.
    StubYtDlp stub;
    stub.put(QStringLiteral("hydrate.out"), jsonLine({{"webpage_url", "https://e.org/a"}, {"title", "A"}})
                                                + jsonLine({{"webpage_url", "https://e.org/b"}, {"title", "B"}}));
    Importer importer;
    Recorder rec(&importer);
    // Slots run in the order of their connection. The recorder connected first, so it notes
    // "imported" before this slot cancels and the clearing events follow.
    const QMetaObject::Connection canceller =
        connect(&importer, &Importer::trackImported, &importer, [&importer] { importer.cancelAll(); });
    importer.resumeImportJob(QStringLiteral("r"), QString(), QString(),
                             {QStringLiteral("https://e.org/a"), QStringLiteral("https://e.org/b")});
    QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, kWait);
    // Entry b appears neither as imported nor as failed, although its line was already part of the
    // script's output.
    QCOMPARE(rec.brief(), (QStringList{"active:1", "imported:https://e.org/a", "status:", "active:0"}));
    // Another job afterwards still runs.
    QObject::disconnect(canceller);
    rec.events.clear();
    importer.resumeImportJob(QStringLiteral("r2"), QString(), QString(), {QStringLiteral("https://e.org/a")});
    QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, kWait);
    QCOMPARE(rec.events.count(QStringLiteral("imported:https://e.org/a")), 1);
}

void TestImporter::cancelFromReceiverBeforeAStep_data()
{
    QTest::addColumn<QString>("signal");
    QTest::addColumn<bool>("listed"); // the job lists its entries first
    QTest::addColumn<QStringList>("expected");
    // How many listing processes may have run by the end of the test: 0 where the cancel comes
    // before the listing starts or none is needed, 1 where the listing had already finished.
    QTest::addColumn<int>("listings");

    QTest::newRow("active, as a job to be listed starts")
        << "active" << true << QStringList{"active:1", "status:", "active:0"} << 0;
    QTest::newRow("the reading text") << "reading" << true
                                      << QStringList{"active:1", "status:Reading https://e.org/first…", "status:", "active:0"}
                                      << 0;
    QTest::newRow("entries that came with the job announced")
        << "enumerated" << false << QStringList{"active:1", "enumerated:||https://e.org/a", "status:", "active:0"} << 0;
    QTest::newRow("listed entries announced")
        << "enumerated" << true
        << QStringList{"active:1", "status:Reading https://e.org/first…", "enumerated:||https://e.org/1", "status:", "active:0"}
        << 1;
}

void TestImporter::cancelFromReceiverBeforeAStep()
{
    // A receiver that cancels before the job's next step: that step must not
    // run, or its process would outlive the cancel and run beside later jobs.
    QFETCH(QString, signal);
    QFETCH(bool, listed);
    QFETCH(QStringList, expected);
    QFETCH(int, listings);

    StubYtDlp stub;
    stub.put(QStringLiteral("enum.out"), "{\"url\":\"https://e.org/1\"}\n");
    stub.put(QStringLiteral("hydrate.out"), jsonLine({{"webpage_url", "https://e.org/1"}, {"title", "T"}}));
    Importer importer;
    Recorder rec(&importer);
    bool armed = true;
    // std::exchange returns the old value and sets false, so only the first call cancels.
    // cancelAll() itself emits signals these receivers listen to, and the guard keeps it from
    // being entered again.
    const auto cancelOnce = [&] {
        if (std::exchange(armed, false))
            importer.cancelAll();
    };
    QMetaObject::Connection canceller;
    // The row picks the signal to cancel from. The first two receivers filter as well, since the
    // same signals also report the end of activity and other status texts.
    if (signal == QLatin1StringView("active"))
        canceller = connect(&importer, &Importer::importActiveChanged, &importer, [&](bool on) {
            if (on)
                cancelOnce();
        });
    else if (signal == QLatin1StringView("reading"))
        canceller = connect(&importer, &Importer::status, &importer, [&](const QString& text) {
            if (text.startsWith(QLatin1StringView("Reading ")))
                cancelOnce();
        });
    else
        canceller = connect(&importer, &Importer::enumerated, &importer, cancelOnce);

    if (listed)
        importer.start(QStringLiteral("https://e.org/first"), false, QString());
    else
        importer.start(QStringLiteral("https://e.org/first"), {QStringLiteral("https://e.org/a")}, false, QString(),
                       QString());
    QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, kWait);
    QCOMPARE(rec.events, expected);
    // Processes are looked up as children of the importer. None may be left at this point, neither
    // a new metadata pass nor the one that did the listing.
    QVERIFY(importer.findChildren<QProcess*>().isEmpty()); // no metadata pass
    QVERIFY(!importer.isBusy());

    // A job afterwards runs alone and ends normally.
    QObject::disconnect(canceller);
    rec.events.clear();
    importer.resumeImportJob(QStringLiteral("next"), QString(), QString(), {QStringLiteral("https://e.org/1")});
    QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, kWait);
    QCOMPARE(rec.brief(), (QStringList{"active:1", "imported:https://e.org/1", "status:", "active:0"}));
    const QStringList calls = stub.calls();
    // The anchored patterns count the phases by the first word of each logged call. The single
    // metadata call belongs to the job queued last, so the cancelled one never started its own.
    QCOMPARE(calls.filter(QRegularExpression(QStringLiteral("^enum "))).size(), listings);
    QCOMPARE(calls.filter(QRegularExpression(QStringLiteral("^hydrate "))).size(), 1);
}

// --- Covers ---

void TestImporter::coversFromLoopback()
{
    // Nine entries cover the kinds of thumbnail: two good images, three useless answers, three
    // addresses that are not fetched from the web, and none at all.
    HttpServer server;
    QVERIFY(server.listen());
    const QString png = testsupport::testTmp() + QStringLiteral("/cover.png");
    const QString jpg = testsupport::testTmp() + QStringLiteral("/cover.jpg");
    QVERIFY(testsupport::makeImage(png, QStringLiteral("blue")));
    QVERIFY(testsupport::makeImage(jpg, QStringLiteral("green")));
    const QByteArray pngBytes = readFile(png);
    const QByteArray jpgBytes = readFile(jpg);
    // The last two values are the delay of the answer in milliseconds and whether it is withheld
    // for good. The page route answers 200 with HTML, so the status code alone can't tell a cover
    // from a login page.
    server.route("/img/fast.PNG", HttpResponse{200, "image/png", pngBytes, {}, 0, false});
    server.route("/img/slow.jpg", HttpResponse{200, "image/jpeg", jpgBytes, {}, 2500, false});
    server.route("/img/gone.jpg", HttpResponse{404, "text/html", "<html>gone</html>", {}, 0, false});
    server.route("/img/page.jpg", HttpResponse{200, "text/html", "<html>login first</html>", {}, 0, false});
    server.route("/img/empty.jpg", HttpResponse{200, "image/jpeg", QByteArray(), {}, 0, false});

    const QString base = server.baseUrl().toString();
    // The suffix in capitals and the query take part in the cache name: the query is hashed, the
    // suffix gives "png". The server's request counter goes by the path without the query.
    const QString fast = base + QStringLiteral("/img/fast.PNG?s=1");
    const QString slow = base + QStringLiteral("/img/slow.jpg");
    const QList<QPair<QString, QString>> items{
        {"https://e.org/fast", fast},
        {"https://e.org/slow", slow},
        {"https://e.org/gone", base + QStringLiteral("/img/gone.jpg")},
        {"https://e.org/page", base + QStringLiteral("/img/page.jpg")},
        {"https://e.org/empty", base + QStringLiteral("/img/empty.jpg")},
        {"https://e.org/file", QStringLiteral("file://") + png},
        {"https://e.org/local", png},
        {"https://e.org/data", QStringLiteral("data:image/png;base64,iVBORw0KGgo=")},
        {"https://e.org/none", QString()},
    };
    QByteArray out;
    QStringList entries;
    for (const auto& [entry, thumb] : items) {
        QJsonObject o{{"webpage_url", entry}, {"title", entry.section('/', -1)}};
        // The field is left out altogether for an empty thumbnail, as yt-dlp would have none to
        // print.
        if (!thumb.isEmpty())
            o.insert(QStringLiteral("thumbnail"), thumb);
        out += jsonLine(o);
        entries << entry;
    }
    StubYtDlp stub;
    stub.put(QStringLiteral("hydrate.out"), out);

    QHash<QString, QString> firstArt;
    // The second round uses a new Importer, so whatever it knows about covers can only come from
    // the files on disk.
    for (int run = 0; run < 2; ++run) {
        server.clearRequests();
        Importer importer;
        Recorder rec(&importer);
        importer.resumeImportJob(QStringLiteral("job"), QString(), QString(), entries);
        QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, kWait);

        QHash<QString, QString> art;
        QStringList order;
        for (const Imported& i : std::as_const(rec.tracks)) {
            art.insert(i.entryUrl, i.track.artUrl);
            order << i.entryUrl.section('/', -1);
        }
        // Each entry is reported, including those whose cover failed; a missing cover does not
        // make a track fail.
        QCOMPARE(art.size(), items.size());
        QCOMPARE(art.value("https://e.org/fast"), QUrl::fromLocalFile(expectedCoverPath(fast, "png")).toString());
        QCOMPARE(art.value("https://e.org/slow"), QUrl::fromLocalFile(expectedCoverPath(slow, "jpg")).toString());
        QCOMPARE(readFile(expectedCoverPath(fast, "png")), pngBytes);
        QCOMPARE(readFile(expectedCoverPath(slow, "jpg")), jpgBytes);
        for (const char* bare : {"gone", "page", "empty", "file", "local", "data", "none"})
            QVERIFY2(art.value(QStringLiteral("https://e.org/") + QLatin1StringView(bare)).isEmpty(), bare);
        // An unsuccessful download leaves no file behind. One left there would count as cached in
        // the second round and end up as the track's picture.
        for (const char* name : {"gone.jpg", "page.jpg", "empty.jpg"})
            QVERIFY2(!QFileInfo::exists(expectedCoverPath(base + QStringLiteral("/img/") + QLatin1StringView(name), "jpg")),
                     name);
        QVERIFY(!QFileInfo::exists(expectedCoverPath(QStringLiteral("file://") + png, "png")));
        QVERIFY(!QFileInfo::exists(expectedCoverPath(png, "png")));

        // Tracks without a download are reported first; the slow cover comes last,
        // and the pass ends only after it.
        if (run == 0) {
            // These four stand last in the output but are reported first, because a track with a
            // download waits for its answer. Slow, delayed by 2500 ms, closes the list.
            QCOMPARE(order.mid(0, 4), (QStringList{"file", "local", "data", "none"}));
            QCOMPARE(order.last(), QStringLiteral("slow"));
        }
        QCOMPARE(rec.events.mid(rec.events.size() - 2), (QStringList{"status:", "active:0"}));
        // The event before the closing pair is a track, so failed covers produced neither a
        // failure message nor a list of failed entries.
        QVERIFY(rec.events.at(rec.events.size() - 3).startsWith(QLatin1StringView("imported:")));

        if (run == 0) {
            firstArt = art;
            QCOMPARE(server.requestCount("/img/fast.PNG"), 1);
            QCOMPARE(server.requestCount("/img/slow.jpg"), 1);
        } else {
            // Cached covers cost no request; the failed ones are tried again.
            QCOMPARE(art, firstArt);
            // The counters were cleared at the top of the loop, so 0 means that the cached file
            // was used in this round.
            QCOMPARE(server.requestCount("/img/fast.PNG"), 0);
            QCOMPARE(server.requestCount("/img/slow.jpg"), 0);
            QCOMPARE(server.requestCount("/img/gone.jpg"), 1);
            QCOMPARE(server.requestCount("/img/page.jpg"), 1);
        }
    }
}

void TestImporter::cancelDuringCoverDownloads()
{
    HttpServer server;
    QVERIFY(server.listen());
    // Two ways of being unfinished: this cover never gets an answer, the next one gets it after
    // 1500 ms. A cancel has to deal with both.
    server.route("/hang.jpg", HttpResponse{200, "image/jpeg", "\xff\xd8\xff", {}, 0, true});
    server.route("/late.jpg", HttpResponse{200, "image/jpeg", "\xff\xd8\xff\xe0", {}, 1500, false});
    const QString hang = server.baseUrl().toString() + QStringLiteral("/hang.jpg");
    const QString late = server.baseUrl().toString() + QStringLiteral("/late.jpg");
    // Answers after the late cover would have: the next job ends only then.
    server.route("/marker.jpg", HttpResponse{200, "image/jpeg", "\xff\xd8\xff\xe0", {}, 2500, false});
    const QString marker = server.baseUrl().toString() + QStringLiteral("/marker.jpg");

    StubYtDlp stub;
    stub.put(QStringLiteral("hydrate.out"),
             jsonLine({{"webpage_url", "https://e.org/a"}, {"title", "A"}, {"thumbnail", hang}})
                 + jsonLine({{"webpage_url", "https://e.org/b"}, {"title", "B"}, {"thumbnail", late}})
                 + jsonLine({{"webpage_url", "https://e.org/c"}, {"title", "C"}}));
    Importer importer;
    Recorder rec(&importer);
    importer.resumeImportJob(QStringLiteral("job"), QString(), QString(),
                             {QStringLiteral("https://e.org/a"), QStringLiteral("https://e.org/b"), QStringLiteral("https://e.org/c")});
    // The process is done and c reported; the pass waits for the two covers.
    QTRY_COMPARE_WITH_TIMEOUT(rec.tracks.size(), 1, kWait);
    // Both requests must have reached the server before the cancel, otherwise there would be no
    // transfer under way to stop. Track c has no cover and was therefore reported already.
    QTRY_COMPARE_WITH_TIMEOUT(server.requestCount("/hang.jpg") + server.requestCount("/late.jpg"), 2, kWait);
    QVERIFY(importer.isBusy());
    importer.cancelAll();
    QCOMPARE(rec.brief().mid(rec.brief().size() - 2), (QStringList{"status:", "active:0"}));

    // A later job ends normally, after the late cover would have answered.
    stub.put(QStringLiteral("hydrate.out"),
             jsonLine({{"webpage_url", "https://e.org/d"}, {"title", "D"}, {"thumbnail", marker}}));
    importer.resumeImportJob(QStringLiteral("job2"), QString(), QString(), {QStringLiteral("https://e.org/d")});
    // The marker is requested after the cancel and takes 2500 ms, longer than the late cover's
    // 1500. When this job ends, a late answer has had its chance to show up.
    QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 2, kWait);
    QCOMPARE(rec.tracks.last().track.artUrl, QUrl::fromLocalFile(expectedCoverPath(marker, "jpg")).toString());

    QStringList reported;
    for (const Imported& i : std::as_const(rec.tracks))
        reported << i.jobId + QLatin1Char(':') + i.entryUrl;
    // Neither a nor b may appear, though both had been read from the output before the cancel;
    // they were still waiting for their covers.
    QCOMPARE(reported, (QStringList{"job:https://e.org/c", "job2:https://e.org/d"}));
    QVERIFY(rec.failedJobs.isEmpty());
    // A stopped transfer must not leave a cover in the cache, where a later import would take it
    // for complete.
    QVERIFY(!QFileInfo::exists(expectedCoverPath(hang, "jpg")));
    QVERIFY(!QFileInfo::exists(expectedCoverPath(late, "jpg")));
}

// A thumbnail server that takes the request and never answers: the cover
// counts as failed once the transfer timeout passes, the job ends, and the
// window's thread was never held up.
void TestImporter::hungCoverEndsAfterTheTimeout()
{
    HttpServer server;
    QVERIFY(server.listen());
    server.route("/hang.jpg", HttpResponse{200, "image/jpeg", "\xff\xd8\xff", {}, 0, true});
    const QString hang = server.baseUrl().toString() + QStringLiteral("/hang.jpg");
    StubYtDlp stub;
    stub.put(QStringLiteral("hydrate.out"),
             jsonLine({{"webpage_url", "https://e.org/a"}, {"title", "A"}, {"thumbnail", hang}})
                 + jsonLine({{"webpage_url", "https://e.org/b"}, {"title", "B"}}));
    Importer importer;
    // Shortens the wait for this test and has to be set before the job starts its downloads.
    importer.setTransferTimeout(500);
    Recorder rec(&importer);
    testsupport::StallMeter meter;
    QElapsedTimer clock;
    clock.start();
    importer.resumeImportJob(QStringLiteral("job"), QString(), QString(),
                             {QStringLiteral("https://e.org/a"), QStringLiteral("https://e.org/b")});
    QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, 20000);
    QCOMPARE(server.requestCount("/hang.jpg"), 1);
    // The job really waited for the timeout. The limit lies 100 ms below the 500 set, as a timer
    // may fire a little early.
    QVERIFY2(clock.elapsed() >= 400, qPrintable(QString::number(clock.elapsed())));
    // Both tracks arrive, a without its cover. A timed-out picture counts like any other failed
    // one and does not cost the track.
    QCOMPARE(rec.tracks.size(), 2);
    for (const Imported& i : std::as_const(rec.tracks))
        QVERIFY2(i.track.artUrl.isEmpty(), qPrintable(i.track.artUrl));
    QVERIFY(rec.failedJobs.isEmpty());
    QVERIFY(!importer.isBusy());
    // Printed in passing runs too, so the log shows how far the measured stall is from the limit.
    std::fprintf(stderr, "hung cover: longest stall of the event loop %lld ms\n",
                 static_cast<long long>(meter.longestMs()));
    // Waiting in the event loop keeps the stalls short; a blocking wait for the answer would hold
    // the thread for the whole timeout.
    QVERIFY2(meter.longestMs() < 1000, qPrintable(QString::number(meter.longestMs())));
}

// --- The real yt-dlp against a loopback podcast feed ---

namespace {

// A small podcast site for the real yt-dlp: a feed with five items, three with an episode page and
// two with a bare audio file. Its page handlers keep a pointer to this object, so it must stay in
// place while the server runs.
struct FeedSite
{
    HttpServer server;
    QByteArray pngBytes;
    QByteArray jpgBytes;
    int episodeDelayMs = 0; // first request of each episode page

    // Returns false when the server can't listen or the sound and image files can't be made, so
    // the caller fails early with a clear cause.
    bool setUp()
    {
        if (!server.listen())
            return false;
        const QString tmp = testsupport::testTmp();
        if (!testsupport::makeAudio(tmp + QStringLiteral("/tone.mp3")) || !testsupport::makeImage(tmp + QStringLiteral("/c.png"))
            || !testsupport::makeImage(tmp + QStringLiteral("/c.jpg")))
            return false;
        const QByteArray mp3 = readFile(tmp + QStringLiteral("/tone.mp3"));
        pngBytes = readFile(tmp + QStringLiteral("/c.png"));
        jpgBytes = readFile(tmp + QStringLiteral("/c.jpg"));
        // The port is known only after listen() has succeeded, so the addresses in the feed and
        // the pages are built from here on.
        const QByteArray base = server.baseUrl().toString().toUtf8();

        server.route("/feed.xml", [base](const HttpRequest&) {
            // A null image leaves the picture tag out. The path serves as guid and as enclosure
            // address, so an item leads to an episode page or directly to a file.
            const auto item = [&](const char* title, const char* path, const char* image) {
                QByteArray x = QByteArray("<item><title>") + title + "</title><guid>" + path + "</guid><enclosure url=\"" + base
                    + path + "\" type=\"audio/mpeg\" length=\"1000\"/>";
                if (image)
                    x += QByteArray("<itunes:image href=\"") + base + image + "\"/>";
                return x + "</item>\n";
            };
            HttpResponse r;
            r.contentType = "application/rss+xml";
            r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<rss version=\"2.0\" xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\"><channel>"
                     "<title>Loopback Cast</title><link>"
                + base + "/</link><description>d</description>\n" + item("Fast", "/ep/fast.html", "/img/fast.png")
                + item("Slow", "/ep/slow.html", "/img/slow.jpg") + item("Gone cover", "/ep/gone.html", "/img/gone.jpg")
                + item("Bare", "/audio/bare.mp3", nullptr) + item("Missing", "/audio/missing.mp3", nullptr)
                + "</channel></rss>\n";
            return r;
        });
        for (const char* name : {"fast", "slow", "gone"}) {
            const QByteArray path = QByteArray("/ep/") + name + ".html";
            // Must agree with the image routes below: fast has a png, the other two a jpg.
            const QByteArray image = QByteArray(name) == "fast" ? "/img/fast.png" : QByteArray("/img/") + name + ".jpg";
            // The path and image are local to the loop body, so the handler takes copies. The name
            // may stay a pointer, as it refers to a string literal.
            server.route(path, [this, base, name, path, image](const HttpRequest&) {
                HttpResponse r;
                r.contentType = "text/html; charset=utf-8";
                r.body = QByteArray("<html><head><title>") + name + "</title><meta property=\"og:title\" content=\"Episode "
                    + name + "\"><meta property=\"og:image\" content=\"" + base + image + "\"></head><body><audio src=\""
                    + base + "/audio/" + name + ".mp3\"></audio></body></html>";
                // Only the first request for a page is slowed down. The delay is read when the
                // request comes in, so a repeated import gets its answer at once.
                if (server.requestCount(path) == 1)
                    r.delayMs = episodeDelayMs;
                return r;
            });
            server.route(QByteArray("/audio/") + name + ".mp3", HttpResponse{200, "audio/mpeg", mp3, {}, 0, false});
        }
        // The missing.mp3 of the feed gets no route, which makes it the one entry that fails.
        server.route("/audio/bare.mp3", HttpResponse{200, "audio/mpeg", mp3, {}, 0, false});
        server.route("/img/fast.png", HttpResponse{200, "image/png", pngBytes, {}, 0, false});
        server.route("/img/slow.jpg", HttpResponse{200, "image/jpeg", jpgBytes, {}, 1500, false});
        server.route("/img/gone.jpg", HttpResponse{404, "text/plain", "no", {}, 0, false});
        return true;
    }
    QString url(const char* path) const { return server.baseUrl().toString() + QLatin1StringView(path); }
};

// Looks in PATH, which init() has restored, and stores the result even if it is empty. The caller
// has to check the returned value before it starts an import.
bool useRealYtDlp()
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("yt-dlp"));
    Settings::app().set(keys::ytDlpPath, program);
    return !program.isEmpty();
}

} // namespace

void TestImporter::realFeedImport()
{
    QVERIFY2(useRealYtDlp(), "yt-dlp is not installed");
    FeedSite site;
    QVERIFY(site.setUp());
    const QString feed = site.url("/feed.xml");

    QHash<QString, QString> firstArt;
    // The same feed is imported twice with a new Importer each time; the second round has to give
    // the same covers without asking for the cached ones again.
    for (int run = 0; run < 2; ++run) {
        site.server.clearRequests();
        Importer importer;
        Recorder rec(&importer);
        importer.start(feed, true, QString());
        QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 1, 120000);

        QCOMPARE(rec.jobIds.size(), 1);
        const QStringList announced = rec.events.filter(QRegularExpression(QStringLiteral("^enumerated:")));
        QCOMPARE(announced.size(), 1);
        QVERIFY2(announced.first().startsWith(QLatin1StringView("enumerated:Loopback Cast||")), qPrintable(announced.first()));
        // Section 2 begins after the second bar, that is, with the entries behind the empty append
        // field. Splitting at commas works because the site's addresses contain none.
        const QStringList entries = announced.first().section(QLatin1Char('|'), 2).split(QLatin1Char(','));
        QCOMPARE(entries.size(), 5);

        QHash<QString, QString> art;
        QHash<QString, QString> titles;
        for (const Imported& i : std::as_const(rec.tracks)) {
            QVERIFY2(entries.contains(i.entryUrl), qPrintable(i.entryUrl));
            QVERIFY(!i.track.title.isEmpty());
            QCOMPARE(i.track.album, QStringLiteral("_unknown"));
            // Cuts off a fragment and then takes the last part of the path, so an address ending
            // in /ep/fast.html#x gives "fast.html" as the key.
            const QString file = i.entryUrl.section(QLatin1Char('#'), 0, 0).section(QLatin1Char('/'), -1);
            art.insert(file, i.track.artUrl);
            titles.insert(file, i.track.title);
        }
        // The bare enclosure's own pass knows only its file name.
        QCOMPARE(titles.value("bare.mp3"), QStringLiteral("Bare"));
        // Four of the five items. The one whose cover answers 404 is among them, and it has no
        // picture.
        QCOMPARE(rec.tracks.size(), 4);
        QCOMPARE(art.size(), 4);
        QCOMPARE(art.value("fast.html"), QUrl::fromLocalFile(expectedCoverPath(site.url("/img/fast.png"), "png")).toString());
        QCOMPARE(art.value("slow.html"), QUrl::fromLocalFile(expectedCoverPath(site.url("/img/slow.jpg"), "jpg")).toString());
        QCOMPARE(art.value("gone.html"), QString());
        QCOMPARE(art.value("bare.mp3"), QString());
        QCOMPARE(readFile(expectedCoverPath(site.url("/img/fast.png"), "png")), site.pngBytes);

        // The 404 entry stays pending and is reported after every track.
        const QStringList failedEntries = rec.events.filter(QRegularExpression(QStringLiteral("^entriesFailed:")));
        QCOMPARE(failedEntries.size(), 1);
        QVERIFY2(failedEntries.first().contains(QLatin1StringView("/audio/missing.mp3")), qPrintable(failedEntries.first()));
        // Entries are joined with commas, so a text without one names a single entry.
        QVERIFY(!failedEntries.first().contains(QLatin1Char(',')));
        const qsizetype failedAt = rec.events.indexOf(failedEntries.first());
        for (qsizetype i = failedAt; i < rec.events.size(); ++i)
            QVERIFY(!rec.events.at(i).startsWith(QLatin1StringView("imported:")));
        const QStringList trackFailed = rec.events.filter(QRegularExpression(QStringLiteral("^trackFailed:")));
        // One message for the one failing entry, worded with the title from the feed, as the pass
        // itself never learned one.
        QCOMPARE(trackFailed.size(), 1);
        // Told in words, by the entry's title; yt-dlp's text is for the log.
        QCOMPARE(trackFailed.first(), QStringLiteral("trackFailed:Not imported: Missing — not found"));
        QCOMPARE(rec.events.mid(rec.events.size() - 2), (QStringList{"status:", "active:0"}));
        QVERIFY(rec.events.filter(QRegularExpression(QStringLiteral("^failed:"))).isEmpty());

        if (run == 0) {
            firstArt = art;
            QCOMPARE(site.server.requestCount("/img/fast.png"), 1);
        } else {
            QCOMPARE(art, firstArt);
            QCOMPARE(site.server.requestCount("/img/fast.png"), 0);
            QCOMPARE(site.server.requestCount("/img/slow.jpg"), 0);
        }
    }
}

void TestImporter::realCancelDuringMetadataPass()
{
    QVERIFY2(useRealYtDlp(), "yt-dlp is not installed");
    FeedSite site;
    // Keeps yt-dlp waiting at each episode page's first request, which leaves time to cancel while
    // the metadata pass is running.
    site.episodeDelayMs = 2500;
    QVERIFY(site.setUp());
    const QString feed = site.url("/feed.xml");

    Importer importer;
    Recorder rec(&importer);
    importer.start(feed, true, QString());
    QTRY_COMPARE_WITH_TIMEOUT(rec.jobIds.size(), 1, 120000);
    // The announcement alone doesn't prove that the pass has started; the request for the first
    // page does.
    QTRY_VERIFY_WITH_TIMEOUT(site.server.requestCount("/ep/fast.html") == 1, 120000);
    const QString cancelledJob = rec.jobIds.first();
    importer.cancelAll();
    QCOMPARE(rec.events.mid(rec.events.size() - 2), (QStringList{"status:", "active:0"}));

    // A second import of the same URL runs in full; the first pass stays silent.
    importer.start(feed, false, QStringLiteral("Existing"));
    QTRY_COMPARE_WITH_TIMEOUT(rec.ends(), 2, 120000);
    QCOMPARE(rec.jobIds.size(), 2);
    // No track may carry the first job's id, even though both imports resolve the same addresses.
    for (const Imported& i : std::as_const(rec.tracks))
        QCOMPARE(i.jobId, rec.jobIds.at(1));
    QCOMPARE(rec.tracks.size(), 4);
    // The missing file fails in the second import only; the cancelled one reports no entries.
    QCOMPARE(rec.failedJobs, QStringList{rec.jobIds.at(1)});
}

// Supplies a main() with a QCoreApplication, which gives the event loop that processes, sockets
// and timers need, without requiring a display. The include after it brings in the meta-object
// code for the Q_OBJECT classes declared in this source.
QTEST_GUILESS_MAIN(TestImporter)
#include "tst_importer.moc"
