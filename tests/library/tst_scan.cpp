#include "library/musiclibrary.h"
#include "tests/library/scanrunnerprocess.h"
#include "tests/support/audiofiles.h"
#include "tests/support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <utility>

using testsupport::Tags;

namespace {

// Everything the library signalled, in order, as short lines.
struct Recorder
{
    // One line per signal, such as "appended 200" or "progress 1/7 Seven 0000.opus".
    QStringList events;
    // Paths from tracksNeedProbe, gathered over several signals until clear(); the event line
    // holds just their number.
    QStringList probed;
    // The list from the latest libraryLoaded; clear() leaves it alone.
    QList<Track> lastLoaded;

    // The library is also the context object, so the connections end with it. The lambdas keep the
    // address of this Recorder, so it must stay in place as long as the library can signal.
    void attach(MusicLibrary* lib)
    {
        QObject::connect(lib, &MusicLibrary::libraryLoaded, lib, [this](const QList<Track>& t) {
            events << QStringLiteral("loaded %1").arg(t.size());
            lastLoaded = t;
        });
        QObject::connect(lib, &MusicLibrary::tracksAppended, lib,
                         [this](const QList<Track>& t) { events << QStringLiteral("appended %1").arg(t.size()); });
        QObject::connect(lib, &MusicLibrary::tracksNeedProbe, lib, [this](const QStringList& p) {
            events << QStringLiteral("probe %1").arg(p.size());
            probed += p;
        });
        QObject::connect(lib, &MusicLibrary::scanStatus, lib,
                         [this](const QString& m) { events << QStringLiteral("status ") + m; });
        QObject::connect(lib, &MusicLibrary::scanProgress, lib,
                         [this](int done, int total, const QString& label, const QString& file) {
                             // Label and file are filled in by one call, so a percent sign with a
                             // digit in the label is not taken for the next marker.
                             events << QStringLiteral("progress %1/%2 %3 %4").arg(done).arg(total).arg(label, file);
                         });
        QObject::connect(lib, &MusicLibrary::searchResults, lib, [this](const QString& q, const QList<Track>& t) {
            events << QStringLiteral("search %1 %2").arg(q).arg(t.size());
        });
    }
    // Where progress lines fall among the other signals can vary; without them the sequence can be
    // compared as a whole.
    QStringList withoutProgress() const
    {
        QStringList out;
        for (const QString& e : events)
            if (!e.startsWith(QLatin1String("progress")))
                out << e;
        return out;
    }
    // Matches by prefix, so "status " would take in the scanning line as well; for an exact line
    // the tests use events.count().
    int count(const QString& prefix) const
    {
        int n = 0;
        for (const QString& e : events)
            n += e.startsWith(prefix) ? 1 : 0;
        return n;
    }
    void clear()
    {
        events.clear();
        probed.clear();
    }
};

const QString scanning = QStringLiteral("status Scanning library…");
// A scan that announced itself ends with an empty status text, cancelled or not, so its line is
// the bare prefix with its space.
const QString idle = QStringLiteral("status ");

// Root opens any folder whatever its mode; without these two capabilities in
// its effective set it is held to the mode bits like any user. Capabilities
// belong to a thread, and a thread started meanwhile (the scan's walk)
// inherits them; the permitted set keeps them, so they come back after.
class WithoutReadOverride
{
public:
    WithoutReadOverride()
    {
        if (syscall(SYS_capget, &header, saved) != 0)
            return;
        __user_cap_data_struct reduced[2] = { saved[0], saved[1] };
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active = syscall(SYS_capset, &header, reduced) == 0;
    }
    ~WithoutReadOverride()
    {
        if (active)
            syscall(SYS_capset, &header, saved);
    }
    WithoutReadOverride(const WithoutReadOverride&) = delete;
    WithoutReadOverride& operator=(const WithoutReadOverride&) = delete;

private:
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct saved[2] {};
    bool active = false;
};

// A path that is not in the list gives a default Track, whose empty url tells a test that the row
// is gone.
Track findTrack(const QList<Track>& tracks, const QString& path)
{
    for (const Track& t : tracks)
        if (t.url == QUrl::fromLocalFile(path))
            return t;
    return Track();
}

} // namespace

class TestScan : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void rowsAndFieldsOfAMixedFolder();
    void coldScanBatchesAndServesSearchBetweenTransactions();
    void largeColdScanReportsEveryRowInOrder();
    void reloadDuringColdScanAnnouncesEachRowOnce_data();
    void reloadDuringColdScanAnnouncesEachRowOnce();
    void touchedAndDeletedFiles();
    void rescanSharesTheRowsThatStayed();
    void emptyListAndUnreadableFolders();
    void nameThatIsNotUtf8_data();
    void nameThatIsNotUtf8();
    void subfolderThatCannotBeOpened();
    void libraryOfRemoteTracksIsWarm();
    void cancelDuringParseKeepsWrittenRows();
    void scanRequestedMidScanRunsAfterwards();
    void laterQueuedScanWinsOverRememberedOne();
    void cancelWhileRescanRememberedStartsNoSecondScan();
    void shutdownDuringScanOnLibraryThread();
    void stopAlsoEndsAScanQueuedBehindTheRunningOne();

    void progressStride_data();
    void progressStride();
    void benchLines();
    void cancelInSubprocess_data();
    void cancelInSubprocess();

private:
    QString templateFile(const QString& ext) const { return templates.filePath(QStringLiteral("t.") + ext); }
    QString newFolder(const QString& name);
    void copyMany(const QString& from, const QString& folder, int count);
    // Called directly rather than queued: it returns when the scan is over, with its signals
    // already recorded.
    void scanNow(const QStringList& folders) { lib->scan(folders); }
    int runner(const QStringList& args, const QString& dataHome, const QHash<QString, QString>& env,
               QStringList* out, QString* err);

    // Made with the test object and kept for the whole run, since encoding is needed just once.
    QTemporaryDir templates { testsupport::testTmp() + QStringLiteral("/templates-XXXXXX") };
    // Fresh for each test; holds the scanned folders and, for the runner tests, the data folder of
    // the child process.
    std::unique_ptr<QTemporaryDir> work;
    std::unique_ptr<MusicLibrary> lib;
    Recorder rec;
    // Progress value at which the lambda from init() cancels the scan. Progress counts from 1, so
    // -1 never matches.
    int cancelAt = -1;
};

void TestScan::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
    QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
    registerTrackMetaTypes();
    // A value inherited from the shell would change the progress steps or log lines of the scans
    // in this process.
    qunsetenv("TP_SCAN_PROGRESS_EVERY");
    qunsetenv("TP_SCAN_BENCH");
    QVERIFY(templates.isValid());
    for (const char* ext : { "mp3", "flac", "ogg", "opus", "m4a", "wav" }) {
        // The values put the tag reading to work: 2/9 must come out as track 2, the date as year
        // 2003, and artist and album hold letters outside ASCII.
        const Tags tags = { { QStringLiteral("title"), QStringLiteral("Copy ") + QLatin1String(ext) },
                            { QStringLiteral("artist"), QStringLiteral("Ærtist") },
                            { QStringLiteral("album"), QStringLiteral("Albüm") },
                            { QStringLiteral("track"), QStringLiteral("2/9") },
                            { QStringLiteral("date"), QStringLiteral("2003-05-17") } };
        QString error;
        // One second of audio, the length that the durations are checked against.
        QVERIFY2(testsupport::makeAudio(templateFile(QLatin1String(ext)), tags, 1.0, &error), qPrintable(error));
    }
}

void TestScan::init()
{
    work = std::make_unique<QTemporaryDir>(testsupport::testTmp() + QStringLiteral("/work-XXXXXX"));
    QVERIFY(work->isValid());
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // Has to come before the library is created, so that it starts without rows and the first scan
    // is a cold one.
    QDir(data).removeRecursively();
    lib = std::make_unique<MusicLibrary>();
    // The assignment empties the record in place, so attach() binds the new library to the same
    // member.
    rec = Recorder();
    rec.attach(lib.get());
    cancelAt = -1;
    // Connected after the recorder, so the progress line of that row is recorded before the
    // cancel. cancel() runs inside the signal, while the scan waits for it to return.
    connect(lib.get(), &MusicLibrary::scanProgress, lib.get(), [this](int done) {
        if (done == cancelAt)
            lib->cancel();
    });
}

void TestScan::cleanup()
{
    // The library goes first, and with it any request still queued for it; the files it scanned
    // follow.
    lib.reset();
    work.reset();
}

// The name may hold slashes: mkpath() makes the parents too, and a folder that exists already is
// fine.
QString TestScan::newFolder(const QString& name)
{
    const QString path = work->filePath(name);
    QDir().mkpath(path);
    return path;
}

// Names are the index padded to four digits: 0000.mp3, 0001.mp3 and so on, and some tests rely on
// 0000. QFile::copy() does not overwrite, so the folder must not hold these names yet. A QVERIFY
// in here marks the test as failed but returns from this helper alone.
void TestScan::copyMany(const QString& from, const QString& folder, int count)
{
    const QString ext = QFileInfo(from).suffix();
    for (int i = 0; i < count; ++i)
        QVERIFY(QFile::copy(from, QStringLiteral("%1/%2.%3").arg(folder).arg(i, 4, 10, QLatin1Char('0')).arg(ext)));
}

// Nine files count as audio: the six a.* files, LOUD.MP3, nested.ogg and empty.flac. The hidden
// file, the hidden folder, the linked folder and the text file must leave no trace. A second scan
// of the unchanged folder then shows that nothing is parsed twice.
void TestScan::rowsAndFieldsOfAMixedFolder()
{
    const QString music = newFolder(QStringLiteral("Music"));
    for (const char* ext : { "mp3", "flac", "ogg", "opus", "m4a", "wav" })
        QVERIFY(QFile::copy(templateFile(QLatin1String(ext)), music + QStringLiteral("/a.") + QLatin1String(ext)));
    // Upper-case extension: the match must ignore case.
    QVERIFY(QFile::copy(templateFile(QStringLiteral("mp3")), music + QStringLiteral("/LOUD.MP3")));
    QVERIFY(QFile::copy(templateFile(QStringLiteral("flac")), music + QStringLiteral("/.hidden.flac")));
    QDir().mkpath(music + QStringLiteral("/.secret"));
    QVERIFY(QFile::copy(templateFile(QStringLiteral("ogg")), music + QStringLiteral("/.secret/in hidden.ogg")));
    const QString sub = newFolder(QStringLiteral("Music/Sub"));
    QVERIFY(QFile::copy(templateFile(QStringLiteral("ogg")), sub + QStringLiteral("/nested.ogg")));
    const QString outside = newFolder(QStringLiteral("Outside"));
    QVERIFY(QFile::copy(templateFile(QStringLiteral("mp3")), outside + QStringLiteral("/linked.mp3")));
    // A link to a folder beside Music: following it would bring in linked.mp3 as a tenth file.
    QVERIFY(QFile::link(outside, music + QStringLiteral("/link")));
    // Right extension but no content: no tags can be read, yet the file still gets a row and is
    // sent to the probe.
    QFile empty(music + QStringLiteral("/empty.flac"));
    QVERIFY(empty.open(QIODevice::WriteOnly));
    empty.close();
    QFile text(music + QStringLiteral("/notes.txt"));
    QVERIFY(text.open(QIODevice::WriteOnly));
    text.write("not audio");
    text.close();

    // Sub is listed too, inside Music: its file is taken once, with Music's label.
    scanNow({ music, sub });

    // The stored list is sent before the scan announces itself, here still empty.
    QCOMPARE(rec.events.first(), QStringLiteral("loaded 0"));
    QCOMPARE(rec.events.at(1), scanning);
    QCOMPARE(rec.events.last(), idle);
    QCOMPARE(rec.count(QStringLiteral("progress")), 9);
    QCOMPARE(rec.count(QStringLiteral("probe")), 1);
    QCOMPARE(rec.probed, QStringList { music + QStringLiteral("/empty.flac") });
    // The label is the name of the listed folder. If Sub were taken as a root of its own,
    // nested.ogg would carry Sub instead.
    static const QRegularExpression labelled(QStringLiteral("^progress \\d+/9 (\\S+) (.+)$"));
    for (const QString& e : std::as_const(rec.events)) {
        const auto m = labelled.match(e);
        if (m.hasMatch())
            QCOMPARE(m.captured(1), QStringLiteral("Music"));
    }
    // The file can be reached through both listed folders, yet it is parsed once.
    QCOMPARE(rec.events.filter(QRegularExpression(QStringLiteral(" nested\\.ogg$"))).size(), 1);

    const QList<Track> all = rec.lastLoaded;
    QCOMPARE(all.size(), 9);
    QStringList names;
    for (const Track& t : all)
        names << QFileInfo(t.url.toLocalFile()).fileName();
    names.sort();
    // The sort goes by character code, so the capital L comes before the small letters.
    QCOMPARE(names, (QStringList { QStringLiteral("LOUD.MP3"), QStringLiteral("a.flac"), QStringLiteral("a.m4a"),
                                   QStringLiteral("a.mp3"), QStringLiteral("a.ogg"), QStringLiteral("a.opus"),
                                   QStringLiteral("a.wav"), QStringLiteral("empty.flac"),
                                   QStringLiteral("nested.ogg") }));

    for (const char* ext : { "mp3", "flac", "ogg", "opus", "m4a", "wav" }) {
        const Track t = findTrack(all, music + QStringLiteral("/a.") + QLatin1String(ext));
        QCOMPARE(t.title, QStringLiteral("Copy ") + QLatin1String(ext));
        QCOMPARE(t.artist, QStringLiteral("Ærtist"));
        QCOMPARE(t.album, QStringLiteral("Albüm"));
        QCOMPARE(t.trackNo, 2);
        QCOMPARE(t.year, 2003);
        QVERIFY(t.bitrate > 0);
        // Encoded lengths are not exact, hence the allowance of 150 ms either side of one second.
        QVERIFY(qAbs(t.durationMs - 1000) <= 150);
        // The folder has no image; touchedAndDeletedFiles() shows how a cover gets into a row
        // through resolveArt().
        QVERIFY(t.artUrl.isEmpty());
    }
    const Track broken = findTrack(all, music + QStringLiteral("/empty.flac"));
    // Without tags the title falls back to the file name without its extension, and the numbers
    // stay 0.
    QCOMPARE(broken.title, QStringLiteral("empty"));
    QCOMPARE(broken.durationMs, 0);
    QCOMPARE(broken.bitrate, 0);

    // loadAll() fills the map with one modification time per local path, in whole seconds. A file
    // whose time differs from the stored one is parsed again by the next scan.
    QHash<QString, qint64> mtimes;
    lib->loadAll(&mtimes);
    QCOMPARE(mtimes.size(), 9);
    const QString loud = music + QStringLiteral("/LOUD.MP3");
    QCOMPARE(mtimes.value(loud), QFileInfo(loud).lastModified().toSecsSinceEpoch());

    // Nothing changed: the stored list, the status texts, and nothing else;
    // the unreadable file is not sent to the probe again.
    rec.clear();
    scanNow({ music, sub });
    QCOMPARE(rec.events, (QStringList { QStringLiteral("loaded 9"), scanning, idle }));
}

// The 450 rows are split in two independent ways: the first commit comes at 250, while
// announcements go out in batches of 200, 200 and 50. The search result therefore tells about
// commits, and the appended lines about announcements.
void TestScan::coldScanBatchesAndServesSearchBetweenTransactions()
{
    const QString folder = newFolder(QStringLiteral("Many"));
    copyMany(templateFile(QStringLiteral("mp3")), folder, 450);

    // Queued before the scan starts, so it can only be served by the scan's
    // own event processing after its first 250 rows are committed.
    QMetaObject::invokeMethod(lib.get(), "search", Qt::QueuedConnection, Q_ARG(QString, QStringLiteral("copy")),
                              Q_ARG(int, int(MusicLibrary::SearchAll)));
    scanNow({ folder });

    // The search saw exactly the first 250 committed rows. (Rows written
    // while the walk still runs are reported after it, so where the answer
    // falls among the progress signals is not fixed.)
    QCOMPARE(rec.events.count(QStringLiteral("search copy 250")), 1);
    QStringList rest = rec.withoutProgress();
    rest.removeAll(QStringLiteral("search copy 250"));
    QCOMPARE(rest, (QStringList { QStringLiteral("loaded 0"), scanning, QStringLiteral("appended 200"),
                                  QStringLiteral("appended 200"), QStringLiteral("appended 50"),
                                  QStringLiteral("loaded 450"), idle }));

    // Progress for every row in order; a full batch goes out just before the
    // progress of the row that filled it, the rest after the last row.
    const QStringList progress = rec.events.filter(QRegularExpression(QStringLiteral("^(progress|appended) ")));
    // Number of progress lines seen so far; appendedAt is the row number that the last full batch
    // ended with.
    int done = 0;
    int appendedAt = 0;
    for (const QString& e : progress) {
        if (e == QLatin1String("appended 200")) {
            // First batch: 199 progress lines seen, so 199 + 1 - 0 = 200. Second batch: 399 + 1 -
            // 200 = 200. The last one follows its final row and needs no extra 1: 450 - 400 = 50.
            QCOMPARE(done + 1 - appendedAt, 200);
            appendedAt = done + 1;
            continue;
        }
        if (e == QLatin1String("appended 50")) {
            QCOMPARE(done - appendedAt, 50);
            continue;
        }
        ++done;
        QVERIFY2(e.startsWith(QStringLiteral("progress %1/450 Many ").arg(done)), qPrintable(e));
    }
    // The loop checks the numbering but would not notice lines missing at the end; this does.
    QCOMPARE(done, 450);
}

void TestScan::reloadDuringColdScanAnnouncesEachRowOnce_data()
{
    QTest::addColumn<int>("folders");
    QTest::addColumn<int>("perFolder");
    // Small: the reload usually comes after the walk, with a batch half full;
    // large: usually while the walk runs, with every row still held back.
    QTest::newRow("450 files") << 1 << 450;
    QTest::newRow("3000 files in 12 folders") << 12 << 250;
}

// A request that reloads the list (here a removal) served between the scan's
// transactions: a window that follows the signals holds every row once.
void TestScan::reloadDuringColdScanAnnouncesEachRowOnce()
{
    QFETCH(int, folders);
    QFETCH(int, perFolder);
    // Both shapes end up below Cold, the one folder that is scanned.
    for (int d = 0; d < folders; ++d)
        copyMany(templateFile(QStringLiteral("opus")), newFolder(QStringLiteral("Cold/%1").arg(d)), perFolder);

    QHash<QString, int> held; // uri -> copies in the window's list
    QStringList twice;
    int reloads = 0;
    // A reload replaces the window's whole list, so the counts start again from it.
    connect(lib.get(), &MusicLibrary::libraryLoaded, this, [&](const QList<Track>& tracks) {
        ++reloads;
        held.clear();
        for (const Track& t : tracks)
            held[t.url.toString()] += 1;
    });
    connect(lib.get(), &MusicLibrary::tracksAppended, this, [&](const QList<Track>& tracks) {
        for (const Track& t : tracks) {
            // A count above 1 means that a row the window already had was announced again. That
            // can happen when a reload falls between writing a row and announcing it: the reload
            // holds the row, and a batch sent later must leave it out.
            if (++held[t.url.toString()] > 1)
                twice << t.url.toString();
        }
    });
    // No row has this URL, so nothing is removed, but the request still causes a reload. It waits
    // in the queue until the scan processes events after a commit.
    QMetaObject::invokeMethod(lib.get(), "removeTracks", Qt::QueuedConnection,
                              Q_ARG(QStringList, QStringList { QStringLiteral("https://example.org/gone") }));
    scanNow({ work->filePath(QStringLiteral("Cold")) });

    QCOMPARE(reloads, 3); // the stored rows, the removal's reload, the end of the scan
    QVERIFY2(twice.isEmpty(), qPrintable(QStringLiteral("%1 rows twice, first %2").arg(twice.size()).arg(twice.value(0))));
    // With no row held twice, the number of keys equals the number of files: 450, or 12 * 250 =
    // 3000.
    QCOMPARE(held.size(), folders * perFolder);
}

void TestScan::largeColdScanReportsEveryRowInOrder()
{
    // Big enough that parsed rows are usually written while the walk still runs.
    for (int d = 0; d < 12; ++d)
        copyMany(templateFile(QStringLiteral("opus")), newFolder(QStringLiteral("Big/%1").arg(d)), 250);
    scanNow({ work->filePath(QStringLiteral("Big")) });

    QStringList expected = { QStringLiteral("loaded 0"), scanning };
    // 3000 rows make exactly 15 batches of 200, so no shorter one follows.
    for (int i = 0; i < 15; ++i)
        expected << QStringLiteral("appended 200");
    expected << QStringLiteral("loaded 3000") << idle;
    QCOMPARE(rec.withoutProgress(), expected);
    int done = 0;
    // Each line carries the total of 3000, which is known once the walk is over. Rows written
    // earlier are therefore reported later, and still have to count up without a gap.
    for (const QString& e : std::as_const(rec.events)) {
        if (e.startsWith(QLatin1String("progress")))
            QVERIFY2(e.startsWith(QStringLiteral("progress %1/3000 Big ").arg(++done)), qPrintable(e));
    }
    QCOMPARE(done, 3000);
    QCOMPARE(lib->loadAll().size(), 3000);
}

// Covers are stored for a and b; then a gets a newer time, c is deleted and b is left alone. The
// second scan must parse just a, drop the row of c and keep the cover of b.
void TestScan::touchedAndDeletedFiles()
{
    const QString folder = newFolder(QStringLiteral("Album"));
    const QString a = folder + QStringLiteral("/a.flac");
    const QString b = folder + QStringLiteral("/b.flac");
    const QString c = folder + QStringLiteral("/c.flac");
    for (const QString& p : { a, b, c })
        QVERIFY(QFile::copy(templateFile(QStringLiteral("flac")), p));
    QString error;
    QVERIFY2(testsupport::makeImage(folder + QStringLiteral("/cover.jpg"), QStringLiteral("red"), &error),
             qPrintable(error));
    scanNow({ folder });
    QCOMPARE(rec.lastLoaded.size(), 3);

    // Covers found for a and b are stored in their rows.
    lib->resolveArt(a);
    lib->resolveArt(b);
    const QString cover = QUrl::fromLocalFile(folder + QStringLiteral("/cover.jpg")).toString();
    QCOMPARE(findTrack(lib->loadAll(), a).artUrl, cover);

    // Times are stored in whole seconds, so a shift below one second could go unseen; 100 is well
    // clear of that.
    QVERIFY(testsupport::setModified(a, QFileInfo(a).lastModified().toSecsSinceEpoch() + 100));
    QVERIFY(QFile::remove(c));
    rec.clear();
    scanNow({ folder });

    // Progress is 1/1 because the total counts files to parse, not files found. As rows were
    // stored already there is no appended line; the result comes with the closing reload.
    QCOMPARE(rec.events,
             (QStringList { QStringLiteral("loaded 3"), scanning, QStringLiteral("progress 1/1 Album a.flac"),
                            QStringLiteral("loaded 2"), idle }));
    QCOMPARE(findTrack(rec.lastLoaded, a).artUrl, QString()); // changed file: cover looked up again
    QCOMPARE(findTrack(rec.lastLoaded, b).artUrl, cover);
    QVERIFY(findTrack(rec.lastLoaded, c).url.isEmpty());
    QHash<QString, qint64> mtimes;
    lib->loadAll(&mtimes);
    // The new time must be stored as well, or the next scan would parse a again.
    QCOMPARE(mtimes.value(a), QFileInfo(a).lastModified().toSecsSinceEpoch());
}

// The list sent after a rescan that changed rows holds the rows that did
// not change as the very tracks of the list sent before it, so the window
// never holds the library twice; yet it is exactly what the database holds.
void TestScan::rescanSharesTheRowsThatStayed()
{
    const QString folder = newFolder(QStringLiteral("Album"));
    copyMany(templateFile(QStringLiteral("flac")), folder, 6);
    const QString other = newFolder(QStringLiteral("Other"));
    QVERIFY(QFile::copy(templateFile(QStringLiteral("ogg")), other + QStringLiteral("/x.ogg")));
    QVERIFY(testsupport::setTags(other + QStringLiteral("/x.ogg"),
                                 { { QStringLiteral("ARTIST"), QStringLiteral("Another") },
                                   { QStringLiteral("TITLE"), QStringLiteral("Ex") } }));
    scanNow({ folder, other });
    QCOMPARE(rec.lastLoaded.size(), 7);

    QList<QList<Track>> lists;
    connect(lib.get(), &MusicLibrary::libraryLoaded, lib.get(), [&lists](const QList<Track>& t) { lists.append(t); });
    const QString touched = folder + QStringLiteral("/0002.flac");
    const QString retagged = folder + QStringLiteral("/0003.flac");
    QVERIFY(testsupport::setModified(touched, QFileInfo(touched).lastModified().toSecsSinceEpoch() + 100));
    QVERIFY(testsupport::setTags(retagged, { { QStringLiteral("TITLE"), QStringLiteral("Retagged") } }));
    QVERIFY(testsupport::setModified(retagged, QFileInfo(retagged).lastModified().toSecsSinceEpoch() + 100));
    QVERIFY(QFile::remove(folder + QStringLiteral("/0004.flac")));
    QVERIFY(QFile::copy(templateFile(QStringLiteral("mp3")), folder + QStringLiteral("/new.mp3")));
    scanNow({ folder, other });

    QCOMPARE(lists.size(), 2);
    const QList<Track>& before = lists.at(0);
    const QList<Track>& after = lists.at(1);
    const QList<Track> fresh = lib->loadAll();
    QCOMPARE(after.size(), fresh.size());
    for (qsizetype i = 0; i < fresh.size(); ++i) {
        QCOMPARE(after.at(i).url, fresh.at(i).url);
        QCOMPARE(after.at(i).title, fresh.at(i).title);
        QCOMPARE(after.at(i).artist, fresh.at(i).artist);
        QCOMPARE(after.at(i).album, fresh.at(i).album);
        QCOMPARE(after.at(i).durationMs, fresh.at(i).durationMs);
    }
    QVERIFY(!findTrack(after, folder + QStringLiteral("/new.mp3")).url.isEmpty());
    QVERIFY(findTrack(after, folder + QStringLiteral("/0004.flac")).url.isEmpty());
    QCOMPARE(findTrack(after, retagged).title, QStringLiteral("Retagged"));

    int shared = 0;
    for (const Track& t : after) {
        const QString path = t.url.toLocalFile();
        if (path == retagged || path.endsWith(QLatin1String("/new.mp3")))
            continue;
        const Track old = findTrack(before, path);
        QVERIFY2(!old.url.isEmpty(), qPrintable(path));
        QVERIFY2(t.title.constData() == old.title.constData() && t.artist.constData() == old.artist.constData()
                     && t.album.constData() == old.album.constData(),
                 qPrintable(QStringLiteral("a second copy of %1").arg(path)));
        ++shared;
    }
    QCOMPARE(shared, 5); // four of the album (the touched one too: same tags) and the other folder's

    // Only touched, nothing else: the list sent again is the very list before.
    lists.clear();
    QVERIFY(testsupport::setModified(touched, QFileInfo(touched).lastModified().toSecsSinceEpoch() + 100));
    scanNow({ folder, other });
    QCOMPARE(lists.size(), 2);
    QCOMPARE(lists.at(1).size(), lists.at(0).size());
    QVERIFY(lists.at(1).constData() == lists.at(0).constData());
}

// An empty folder list and a list of folders that cannot be found are different cases. The first
// stops after sending the stored rows; the second is a full scan that finds no files and so
// removes the local rows.
void TestScan::emptyListAndUnreadableFolders()
{
    const QString folder = newFolder(QStringLiteral("Mounted"));
    copyMany(templateFile(QStringLiteral("ogg")), folder, 2);
    scanNow({ folder });
    QCOMPARE(rec.lastLoaded.size(), 2);

    rec.clear();
    scanNow({});
    QCOMPARE(rec.events, QStringList { QStringLiteral("loaded 2") });
    QCOMPARE(lib->loadAll().size(), 2); // nothing pruned

    // Every listed folder gone (an unmounted drive) and an empty entry: all local rows go.
    rec.clear();
    scanNow({ QString(), work->filePath(QStringLiteral("not there")) });
    QCOMPARE(rec.events, (QStringList { QStringLiteral("loaded 2"), scanning, QStringLiteral("loaded 0"), idle }));

    // ...and come back when the folder is there again.
    rec.clear();
    scanNow({ folder });
    QCOMPARE(rec.lastLoaded.size(), 2);
    // The removal left the library empty, so this scan is cold again and announces its two rows in
    // one batch.
    QCOMPARE(rec.count(QStringLiteral("appended")), 1);
}

void TestScan::nameThatIsNotUtf8_data()
{
    QTest::addColumn<QString>("oddFolder"); // below Music, where the odd name goes

    QTest::newRow("at the top of a library folder") << QString();
    QTest::newRow("in a subfolder") << QStringLiteral("Sub");
}

void TestScan::nameThatIsNotUtf8()
{
    // A name no UTF-8 decoder accepts is skipped; every other entry of its
    // folder is still found, and since that folder was not listed whole, no
    // row under it is pruned. Folders listed whole are pruned as ever.
    QFETCH(QString, oddFolder);
    const QString music = newFolder(QStringLiteral("Music"));
    copyMany(templateFile(QStringLiteral("ogg")), music, 20);
    const QString sub = newFolder(QStringLiteral("Music/Sub"));
    copyMany(templateFile(QStringLiteral("flac")), sub, 10);
    const QString other = newFolder(QStringLiteral("Other"));
    copyMany(templateFile(QStringLiteral("mp3")), other, 5);
    scanNow({ music, other });
    QCOMPARE(lib->loadAll().size(), 35);

    const QString odd = oddFolder.isEmpty() ? music : music + QLatin1Char('/') + oddFolder;
    const QString ext = oddFolder.isEmpty() ? QStringLiteral("ogg") : QStringLiteral("flac");
    const QByteArray bytes = testsupport::readAll(templateFile(ext));
    const QByteArray oddName = QFile::encodeName(odd) + "/bad_\xff name.mp3";
    const int fd = ::open(oddName.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    QVERIFY(fd >= 0);
    // QTemporaryDir's clean-up cannot see past the name either.
    const auto removeOdd = qScopeGuard([&oddName] { ::unlink(oddName.constData()); });
    QCOMPARE(::write(fd, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
    ::close(fd);
    // One more file beside the odd name, one gone beside it, one gone in a
    // folder listed whole.
    QVERIFY(QFile::copy(templateFile(ext), odd + QStringLiteral("/added.") + ext));
    QVERIFY(QFile::remove(odd + QStringLiteral("/0003.") + ext));
    QVERIFY(QFile::remove(other + QStringLiteral("/0001.mp3")));

    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^\\[scan\\] 1 file name\\(s\\) in ")
                                            + QRegularExpression::escape(odd + QLatin1Char('/'))
                                            + QStringLiteral(" are not valid UTF-8")));
    rec.clear();
    scanNow({ music, other });
    QCOMPARE(rec.events.last(), idle);
    QHash<QString, qint64> mtimes;
    const QList<Track> rows = lib->loadAll(&mtimes);
    QCOMPARE(rows.size(), 35);
    QVERIFY(mtimes.contains(odd + QStringLiteral("/added.") + ext));
    QVERIFY(mtimes.contains(odd + QStringLiteral("/0003.") + ext));
    QVERIFY(mtimes.contains(music + QStringLiteral("/0019.ogg")));
    QVERIFY(mtimes.contains(sub + QStringLiteral("/0009.flac")));
    QVERIFY(!mtimes.contains(other + QStringLiteral("/0001.mp3")));
}

void TestScan::subfolderThatCannotBeOpened()
{
    // A subfolder that is there but cannot be opened may well still hold its
    // files: no row under it is pruned. Deleted files elsewhere, also in a
    // folder whose name begins with the locked one's, are.
    const QString music = newFolder(QStringLiteral("Music"));
    copyMany(templateFile(QStringLiteral("ogg")), music, 3);
    const QString locked = newFolder(QStringLiteral("Music/Locked"));
    copyMany(templateFile(QStringLiteral("flac")), locked, 4);
    const QString inner = newFolder(QStringLiteral("Music/Locked/Inner"));
    copyMany(templateFile(QStringLiteral("mp3")), inner, 2);
    const QString beside = newFolder(QStringLiteral("Music/Locked 2"));
    copyMany(templateFile(QStringLiteral("mp3")), beside, 2);
    const QString other = newFolder(QStringLiteral("Other"));
    copyMany(templateFile(QStringLiteral("mp3")), other, 2);
    scanNow({ music, other });
    QCOMPARE(lib->loadAll().size(), 13);

    QVERIFY(QFile::remove(music + QStringLiteral("/0000.ogg")));
    QVERIFY(QFile::remove(beside + QStringLiteral("/0001.mp3")));
    QVERIFY(QFile::remove(other + QStringLiteral("/0000.mp3")));
    QVERIFY(QFile::setPermissions(locked, QFileDevice::Permissions()));
    const auto unlock = qScopeGuard([&locked] {
        QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    });

    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("[scan] could not list %1/; no row under that "
                                                                 "folder is removed")
                                                      .arg(locked)));
    rec.clear();
    {
        const WithoutReadOverride asUser;
        DIR* probe = opendir(QFile::encodeName(locked).constData());
        if (probe)
            closedir(probe);
        QVERIFY2(!probe, "a folder of mode 000 still opens: the case cannot be shown here");
        scanNow({ music, other });
    }
    QCOMPARE(rec.events, (QStringList { QStringLiteral("loaded 13"), scanning, QStringLiteral("loaded 10"), idle }));
    QHash<QString, qint64> mtimes;
    lib->loadAll(&mtimes);
    QCOMPARE(mtimes.size(), 10);
    for (const QString& kept : { locked + QStringLiteral("/0000.flac"), locked + QStringLiteral("/0003.flac"),
                                 inner + QStringLiteral("/0001.mp3"), beside + QStringLiteral("/0000.mp3"),
                                 music + QStringLiteral("/0002.ogg"), other + QStringLiteral("/0001.mp3") })
        QVERIFY2(mtimes.contains(kept), qPrintable(kept));
}

// Whether a scan is cold depends on there being stored rows, not on their being local: a single
// web track is enough for the appended batches to be left out.
void TestScan::libraryOfRemoteTracksIsWarm()
{
    Track remote;
    remote.url = QUrl(QStringLiteral("https://example.invalid/song"));
    remote.title = QStringLiteral("Web song");
    // No scan has run yet in this test, so the database is opened here before rows are inserted.
    QVERIFY(lib->ensureDb());
    lib->insertRemoteRows({ remote });

    const QString folder = newFolder(QStringLiteral("Local"));
    copyMany(templateFile(QStringLiteral("m4a")), folder, 3);
    scanNow({ folder });

    // The web track lies in no scanned folder but is not pruned: 1 stored and 3 new tracks make 4.
    QCOMPARE(rec.withoutProgress(), (QStringList { QStringLiteral("loaded 1"), scanning, QStringLiteral("loaded 4"), idle }));
    QCOMPARE(rec.count(QStringLiteral("progress")), 3);
}

// The cancel comes from inside the third progress signal, so the scan stops after exactly three
// rows. They are committed and announced as a short batch, but there is no probe request and no
// closing reload.
void TestScan::cancelDuringParseKeepsWrittenRows()
{
    const QString folder = newFolder(QStringLiteral("Broken"));
    // Unreadable files, so that an uncancelled scan would send them to the probe.
    for (int i = 0; i < 10; ++i) {
        QFile f(QStringLiteral("%1/%2.flac").arg(folder).arg(i));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    cancelAt = 3;
    scanNow({ folder });

    QCOMPARE(rec.withoutProgress(), (QStringList { QStringLiteral("loaded 0"), scanning, QStringLiteral("appended 3"), idle }));
    QCOMPARE(rec.count(QStringLiteral("progress")), 3);
    QCOMPARE(lib->loadAll().size(), 3); // committed

    // The next scan starts over with the flag cleared and parses the rest.
    cancelAt = -1;
    rec.clear();
    scanNow({ folder });
    // Three rows are stored, so this scan is warm and parses the other seven. The probe gets just
    // those seven; the three written before the cancel count as unchanged.
    QCOMPARE(rec.withoutProgress(), (QStringList { QStringLiteral("loaded 3"), scanning, QStringLiteral("probe 7"),
                                                  QStringLiteral("loaded 10"), idle }));
    QCOMPARE(rec.count(QStringLiteral("progress")), 7);
}

void TestScan::scanRequestedMidScanRunsAfterwards()
{
    const QString big = newFolder(QStringLiteral("Big"));
    // More than 250 files, so that the scan processes events once before it ends.
    copyMany(templateFile(QStringLiteral("ogg")), big, 260);
    const QString small = newFolder(QStringLiteral("Small"));
    copyMany(templateFile(QStringLiteral("wav")), small, 1);

    // Both arrive during the event processing after row 250; only the latest runs.
    const QStringList both = { big, small };
    const QStringList onlySmall = { small };
    // A scan request that arrives while a scan runs does not start inside it but is remembered,
    // and a later one replaces an earlier one. So the request for both folders is dropped in
    // favour of the one for Small.
    QMetaObject::invokeMethod(lib.get(), "scan", Qt::QueuedConnection, Q_ARG(QStringList, both));
    QMetaObject::invokeMethod(lib.get(), "scan", Qt::QueuedConnection, Q_ARG(QStringList, onlySmall));
    scanNow({ big });
    QCOMPARE(rec.events.count(scanning), 1);
    QCOMPARE(rec.events.last(), idle);

    // The remembered scan is started from the event loop after scanNow() has returned, so its
    // closing status has to be waited for.
    QTRY_COMPARE_WITH_TIMEOUT(rec.events.count(idle), 2, 60000);
    QCOMPARE(rec.events.count(scanning), 2);
    // Small alone was listed, so the rows of Big are pruned; a scan of both folders would have
    // left 261.
    QCOMPARE(rec.lastLoaded.size(), 1);
    QCOMPARE(rec.lastLoaded.first().url, QUrl::fromLocalFile(small + QStringLiteral("/0000.wav")));
    // No third scan follows: anything it queued would run before this.
    bool drained = false;
    QMetaObject::invokeMethod(lib.get(), [&drained] { drained = true; }, Qt::QueuedConnection);
    QTRY_VERIFY(drained);
    QCOMPARE(rec.events.count(scanning), 2);
}

void TestScan::cancelWhileRescanRememberedStartsNoSecondScan()
{
    const QString big = newFolder(QStringLiteral("Big"));
    // Well over 250, so that files are still left to parse when the cancel is served.
    copyMany(templateFile(QStringLiteral("ogg")), big, 600);
    const QString small = newFolder(QStringLiteral("Small"));
    copyMany(templateFile(QStringLiteral("wav")), small, 1);

    // Both reach the scan's event processing after row 250: the request is
    // remembered, then the cancel stops the scan (shutting down).
    QMetaObject::invokeMethod(lib.get(), "scan", Qt::QueuedConnection, Q_ARG(QStringList, QStringList { small }));
    QMetaObject::invokeMethod(lib.get(), [this] { lib->cancel(); }, Qt::QueuedConnection);
    scanNow({ big });
    QCOMPARE(rec.events.count(scanning), 1);
    QCOMPARE(rec.events.last(), idle);

    bool drained = false;
    QMetaObject::invokeMethod(lib.get(), [&drained] { drained = true; }, Qt::QueuedConnection);
    QTRY_VERIFY(drained);
    QCOMPARE(rec.events.count(scanning), 1);
    const QList<Track> stored = lib->loadAll();
    // At least the 250 rows committed before the cancel was served, and fewer than 600, which
    // shows that the scan did stop. How many more were written is left open.
    QVERIFY2(stored.size() >= 250 && stored.size() < 600, qPrintable(QString::number(stored.size())));
    // A row from Small would mean that the remembered scan ran after all.
    for (const Track& t : stored)
        QVERIFY(t.url.toLocalFile().startsWith(big));
}

void TestScan::laterQueuedScanWinsOverRememberedOne()
{
    const QString big = newFolder(QStringLiteral("Big"));
    copyMany(templateFile(QStringLiteral("ogg")), big, 260);
    const QString small = newFolder(QStringLiteral("Small"));
    copyMany(templateFile(QStringLiteral("wav")), small, 1);

    // The first request is delivered by the scan's event processing after
    // row 250 and remembered; the second is queued after the scan's last
    // event processing, so it is still waiting when the scan ends. It is the
    // newer one: the library must end up with its folders.
    const QStringList bigAndSmall = { big, small };
    const QStringList onlySmall = { small };
    QMetaObject::invokeMethod(lib.get(), "scan", Qt::QueuedConnection, Q_ARG(QStringList, bigAndSmall));
    bool posted = false;
    // The list of 260 rows is the closing reload of the first scan, sent after its last event
    // processing, which is the moment this test needs. The flag keeps another list of that size
    // from posting again.
    connect(lib.get(), &MusicLibrary::libraryLoaded, lib.get(), [&](const QList<Track>& t) {
        if (!posted && t.size() == 260) {
            posted = true;
            QMetaObject::invokeMethod(lib.get(), "scan", Qt::QueuedConnection, Q_ARG(QStringList, onlySmall));
        }
    });
    scanNow({ big });
    QVERIFY(posted);

    // Queued behind whatever the scan left to run.
    bool drained = false;
    QMetaObject::invokeMethod(lib.get(), [&drained] { drained = true; }, Qt::QueuedConnection);
    QTRY_VERIFY_WITH_TIMEOUT(drained, 60000);
    // Two scans in all, Big and then Small; running the remembered request as well would have made
    // three.
    QCOMPARE(rec.events.count(idle), 2);
    QCOMPARE(rec.events.count(scanning), 2); // the remembered request was superseded, not run after
    // The scan of Small came last and pruned the 260 rows of Big.
    QCOMPARE(lib->loadAll().size(), 1);
    QCOMPARE(rec.lastLoaded.size(), 1);
    QCOMPARE(rec.lastLoaded.first().url, QUrl::fromLocalFile(small + QStringLiteral("/0000.wav")));
}

void TestScan::shutdownDuringScanOnLibraryThread()
{
    // As the program runs it: the library on its own thread, requests queued,
    // shutdown by cancel() from this thread, then quit and join. The library
    // thread is held at row 300 until this thread has cancelled.
    lib.reset();
    // 8 * 200 = 1600 files, so that many are still to come when the scan is held at row 300.
    for (int d = 0; d < 8; ++d)
        copyMany(templateFile(QStringLiteral("flac")), newFolder(QStringLiteral("Shelf/%1").arg(d)), 200);
    QThread thread;
    thread.setObjectName(QStringLiteral("library"));
    auto* library = new MusicLibrary;
    library->moveToThread(&thread);
    // The library is deleted as its thread finishes, so the pointer must not be used after the
    // wait below.
    connect(&thread, &QThread::finished, library, &QObject::deleteLater);
    QSignalSpy status(library, &MusicLibrary::scanStatus);
    QSignalSpy progress(library, &MusicLibrary::scanProgress);
    QSemaphore reached;
    QSemaphore resume;
    // A direct connection runs the lambda inside the signal on the library thread, where it can
    // hold the scan; a queued call would come too late for that.
    connect(
        library, &MusicLibrary::scanProgress, library,
        [&](int done) {
            if (done == 300) {
                reached.release();
                resume.acquire();
            }
        },
        Qt::DirectConnection);
    thread.start();
    const QStringList folders = { work->filePath(QStringLiteral("Shelf")) };
    QMetaObject::invokeMethod(library, "scan", Qt::QueuedConnection, Q_ARG(QStringList, folders));
    // From here until resume is released, the library thread stands still inside the progress
    // signal of row 300.
    QVERIFY(reached.tryAcquire(1, 60000));

    // Order matters: the cancel is in place before the scan is let go, so it cannot run on
    // unnoticed. quit() then ends the event loop once the scan has returned to it.
    library->cancel();
    resume.release();
    thread.quit();
    QVERIFY(thread.wait(60000));
    QTRY_COMPARE(status.size(), 2); // "Scanning library…", then the empty status of a cancelled scan
    QVERIFY(status.last().first().toString().isEmpty());
    // Every written row was reported and nothing was written after the
    // cancel. (Rows written while the walk ran are reported after it, so a
    // few more than 300 can be; the last 64 files are only queued after the
    // walk, so a full scan would show.)
    QVERIFY2(progress.size() >= 300 && progress.size() < 1600, qPrintable(QString::number(progress.size())));

    // The rows written before the cancel are committed and read by the next library.
    lib = std::make_unique<MusicLibrary>();
    QVERIFY(lib->ensureDb());
    // There is one progress signal per written row, so the counts must agree: no row was reported
    // and then lost, and none was stored without a report.
    QCOMPARE(lib->loadAll().size(), progress.size());
}

void TestScan::stopAlsoEndsAScanQueuedBehindTheRunningOne()
{
    // At quit the window stops the library while it serves one request and
    // a scan waits behind it in the thread's queue, as at start-up. The
    // thread serves everything queued before it sees the quit, so the
    // waiting scan must not start over. The first scan is held at its first
    // signal until the stop has been asked for.
    lib.reset();
    copyMany(templateFile(QStringLiteral("flac")), newFolder(QStringLiteral("Shelf")), 400);
    QThread thread;
    thread.setObjectName(QStringLiteral("library"));
    auto* library = new MusicLibrary;
    library->moveToThread(&thread);
    connect(&thread, &QThread::finished, library, &QObject::deleteLater);
    QSignalSpy loaded(library, &MusicLibrary::libraryLoaded);
    QSignalSpy progress(library, &MusicLibrary::scanProgress);
    QSemaphore reached;
    QSemaphore resume;
    bool held = false;
    connect(
        library, &MusicLibrary::libraryLoaded, library,
        [&] {
            if (!std::exchange(held, true)) {
                reached.release();
                resume.acquire();
            }
        },
        Qt::DirectConnection);
    const QStringList folders = { work->filePath(QStringLiteral("Shelf")) };
    QMetaObject::invokeMethod(library, "scan", Qt::QueuedConnection, Q_ARG(QStringList, folders));
    QMetaObject::invokeMethod(library, "scan", Qt::QueuedConnection, Q_ARG(QStringList, folders));
    thread.start();
    QVERIFY(reached.tryAcquire(1, 60000));

    library->stop();
    resume.release();
    thread.quit();
    QVERIFY(thread.wait(60000));
    QCOMPARE(loaded.size(), 1);
    QCOMPARE(progress.size(), 0);

    lib = std::make_unique<MusicLibrary>();
    QVERIFY(lib->ensureDb());
    QCOMPARE(lib->loadAll().size(), 0);
}

// Runs the scan in a child process, so each case can have its own environment and the log can be
// read as text. dataHome decides where the child keeps its database; calls with the same folder
// share one library.
int TestScan::runner(const QStringList& args, const QString& dataHome, const QHash<QString, QString>& env,
                     QStringList* out, QString* err)
{
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    // Removed first and then set from env, so that a variable the test does not name is truly
    // unset in the child.
    e.remove(QStringLiteral("TP_SCAN_BENCH"));
    e.remove(QStringLiteral("TP_SCAN_PROGRESS_EVERY"));
    // On Linux QStandardPaths derives the data folder from this variable, which keeps the child
    // away from the database of this process.
    e.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
    for (auto it = env.begin(); it != env.end(); ++it)
        e.insert(it.key(), it.value());
    return runScanRunner(e, args, out, err);
}

void TestScan::progressStride_data()
{
    QTest::addColumn<QString>("value"); // "-" leaves the variable unset
    QTest::addColumn<QList<int>>("steps");
    // Zero, negative and non-numeric values fall back to one line per file. The last file is
    // reported whatever the step, so a bar that follows the signals reaches its end.
    const QList<int> every = { 1, 2, 3, 4, 5, 6, 7 };
    QTest::newRow("unset: every file") << QStringLiteral("-") << every;
    QTest::newRow("3: at 3, 6 and the last") << QStringLiteral("3") << QList<int> { 3, 6, 7 };
    QTest::newRow("7: only the last") << QStringLiteral("7") << QList<int> { 7 };
    QTest::newRow("0: every file") << QStringLiteral("0") << every;
    QTest::newRow("-4: every file") << QStringLiteral("-4") << every;
    QTest::newRow("abc: every file") << QStringLiteral("abc") << every;
}

void TestScan::progressStride()
{
    QFETCH(QString, value);
    QFETCH(QList<int>, steps);
    const QString folder = newFolder(QStringLiteral("Seven"));
    copyMany(templateFile(QStringLiteral("opus")), folder, 7);
    QHash<QString, QString> env;
    // The marker stands for a missing variable, which an empty string in the table could not
    // express.
    if (value != QLatin1String("-"))
        env.insert(QStringLiteral("TP_SCAN_PROGRESS_EVERY"), value);
    QStringList out;
    QString err;
    QCOMPARE(runner({ folder }, work->filePath(QStringLiteral("data")), env, &out, &err), 0);
    QList<int> seen;
    // The step leaves lines out but does not change their numbers or the total of 7, so step 3
    // shows up as 3, 6 and 7.
    static const QRegularExpression re(QStringLiteral("^progress (\\d+)/7 Seven \\d{4}\\.opus$"));
    for (const QString& line : std::as_const(out)) {
        const auto m = re.match(line);
        if (m.hasMatch())
            seen << m.captured(1).toInt();
    }
    QCOMPARE(seen, steps);
}

// Three runs share one data folder. The first is cold and parses 7 files, the second finds one
// file gone, and the third has neither a change nor the bench variable. The done line is there
// with and without the variable, the total line just with it.
void TestScan::benchLines()
{
    const QString folder = newFolder(QStringLiteral("Seven"));
    copyMany(templateFile(QStringLiteral("mp3")), folder, 7);
    const QString data = work->filePath(QStringLiteral("data"));
    const QHash<QString, QString> bench = { { QStringLiteral("TP_SCAN_BENCH"), QString() } }; // set, empty
    QStringList out;
    QString err;

    QCOMPARE(runner({ folder }, data, bench, &out, &err), 0);
    // Times vary from run to run, so they are matched as digits, and one or two threads are
    // accepted. The multiline option lets the anchors match a single line within the whole output.
    QVERIFY2(err.contains(QRegularExpression(
                 QStringLiteral("^\\[scan\\] parsed 7 files in \\d+ ms using [12] thread\\(s\\) \\(\\d+\\.\\d{4} ms/file\\)$"),
                 QRegularExpression::MultilineOption)),
             qPrintable(err));
    QVERIFY2(err.contains(QRegularExpression(
                 QStringLiteral("^\\[scan\\] total \\d+ ms — 7 on disk \\(cold\\), load \\d+ ms, walk \\d+ ms, parsed 7, pruned 0$"),
                 QRegularExpression::MultilineOption)),
             qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("[scan] done — 7 on disk (cold), parsed 7, pruned 0, ")), qPrintable(err));

    QVERIFY(QFile::remove(folder + QStringLiteral("/0000.mp3")));
    QCOMPARE(runner({ folder }, data, bench, &out, &err), 0);
    // Nothing had to be read, so the parse line is left out instead of naming 0 files.
    QVERIFY2(!err.contains(QLatin1String("[scan] parsed")), qPrintable(err));
    QVERIFY2(err.contains(QRegularExpression(
                 QStringLiteral("^\\[scan\\] total \\d+ ms — 6 on disk \\(warm\\), load \\d+ ms, walk \\d+ ms, parsed 0, pruned 1$"),
                 QRegularExpression::MultilineOption)),
             qPrintable(err));

    QCOMPARE(runner({ folder }, data, {}, &out, &err), 0);
    QVERIFY2(!err.contains(QLatin1String("[scan] total")), qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("[scan] done — 6 on disk (warm), parsed 0, pruned 0, ")), qPrintable(err));
}

void TestScan::cancelInSubprocess_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<bool>("parsedLine");
    // Cancelled as soon as the scanning status is sent: the walk finds no files, so there is
    // neither progress nor a batch.
    QTest::newRow("during the walk") << QStringList { QStringLiteral("--cancel-on-status") }
                                     << QStringList { QStringLiteral("loaded 0"), scanning, idle } << false;
    // Cancelled at row 2 of 7: both rows go out as a short batch before the closing status.
    QTest::newRow("during the parse")
        << QStringList { QStringLiteral("--cancel-at"), QStringLiteral("2") }
        << QStringList { QStringLiteral("loaded 0"), scanning, QStringLiteral("progress 1/7"),
                         QStringLiteral("progress 2/7"), QStringLiteral("appended 2"), idle }
        << true;
}

void TestScan::cancelInSubprocess()
{
    QFETCH(QStringList, options);
    QFETCH(QStringList, events);
    QFETCH(bool, parsedLine);
    const QString folder = newFolder(QStringLiteral("Seven"));
    copyMany(templateFile(QStringLiteral("flac")), folder, 7);
    QStringList out;
    QString err;
    // The options go before the folder, and a cancelled scan is still a normal end for the runner,
    // with result 0.
    QCOMPARE(runner(options + QStringList { folder }, work->filePath(QStringLiteral("data")),
                    { { QStringLiteral("TP_SCAN_BENCH"), QStringLiteral("1") } }, &out, &err),
             0);
    // Cuts a line such as "progress 1/7 Seven 0000.flac" to its first two words, since which file
    // comes first is not part of this check.
    for (QString& line : out)
        if (line.startsWith(QLatin1String("progress")))
            line = line.section(QLatin1Char(' '), 0, 1);
    QCOMPARE(out, events);
    // The parse line reports the files queued, even after a cancel; a walk
    // stopped before it found anything queues none and parses nothing.
    QCOMPARE(err.contains(QLatin1String("[scan] parsed 7 files in ")), parsedLine);
    QVERIFY2(!err.contains(QLatin1String("[scan] parsed")) || parsedLine, qPrintable(err));
    // Both summary lines belong to a scan that ran to its end; a cancelled one logs neither, even
    // with the bench variable set.
    QVERIFY(!err.contains(QLatin1String("[scan] total")));
    QVERIFY(!err.contains(QLatin1String("[scan] done")));
}

// No display is needed, just an event loop for the queued requests. The include below brings in
// the generated code for the Q_OBJECT class defined in this source file.
QTEST_GUILESS_MAIN(TestScan)
#include "tst_scan.moc"
