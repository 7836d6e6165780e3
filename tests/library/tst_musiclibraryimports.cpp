/*
 * Runs import jobs through a real library and checks how they come through failures, restarts,
 * cancels and lost confirmations. The usual path is begin, then commit or fail for the entries,
 * then an importJobFinished signal that hands the stored tracks over, then confirm. Progress is
 * kept in the imports_resume table, which is why many tests destroy one Library and build another
 * on the same data folder: the new one has to pick the job up from the rows, which
 * loadPendingImports asks for. init() empties the folder, so tests share no rows.
 */
#include "tests/library/tst_musiclibraryharness.h"

#include <QtTest>

using namespace harness;

namespace {

// Default job id of the helpers below. Some log checks spell its value out, so change them
// together.
const QString job = QStringLiteral("job-1");
// Entry URLs with an encoded slash: log lines must show them unchanged.
const QString a = QStringLiteral("https://example.org/a%2Fone");
const QString b = QStringLiteral("https://example.org/b");
const QString c = QStringLiteral("https://example.org/c");

void begin(Library& library, const QStringList& entries, const QString& createName = QStringLiteral("Mix"),
           const QString& appendName = QString(), const QString& jobId = job)
{
    library.call(&MusicLibrary::beginImportJob, jobId, createName, appendName, entries);
}

// Reports an entry as read. Without trackUrl the track takes the entry's own URL; another URL
// stands for an entry that resolves elsewhere or yields a further track. The title is filled in so
// that a test can see that a handover leaves it out.
void commit(Library& library, const QString& entry, const QString& trackUrl = QString(), const QString& jobId = job)
{
    library.call(&MusicLibrary::commitImportedTrack, jobId, entry,
                 webTrack(trackUrl.isEmpty() ? entry : trackUrl, QStringLiteral("T ") + entry));
}

void fail(Library& library, const QStringList& entries, const QString& jobId = job)
{
    library.call(&MusicLibrary::failImportEntries, jobId, entries);
}

// The window's answer once the playlist of a handover is written.
void confirm(Library& library, const QVariantList& finished, const QString& playlist = QString())
{
    library.call(&MusicLibrary::confirmImportHandover, finished.at(3).toString(), finished.at(5).toString(), playlist);
}

// SQL can't bind a table name, so it is put into the text. A failed query also gives 0. This opens
// an Inspect of its own, so don't call it while another one is alive.
int rowCount(const QString& table)
{
    Inspect inspect;
    return inspect.value(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table)).toInt();
}

} // namespace

// The row checks rely on these status values: 0 is an entry still to be read, 1 has its track
// stored but not yet in a playlist, 2 has had its track handed over and confirmed. attempts counts
// failures, and the third one drops the entry.
class TestMusicLibraryImports : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void entryFailingThreeRunsIsDropped();
    void onlyFailedEntryIsResumed();
    void createdPlaylistIsExtendedByLaterPasses();
    void retriedEntriesKeepTheirDescription();
    void unmatchedTrackComesFirst();
    void secondCommitOfImportedEntryMovesToFront();
    void duplicateEntriesKeepFirstPosition();
    void allEntriesDroppedEndsSilently();
    void failureOfImportedEntryIsIgnored();
    void playlistNamesTravelWithTheJob_data();
    void playlistNamesTravelWithTheJob();
    void cancel_data();
    void cancel();
    void cancelWithNothingPending();
    void cancelLeavesOtherJobsAlone();
    void cancelKeepsTracksAnotherJobHolds_data();
    void cancelKeepsTracksAnotherJobHolds();
    void commitAfterCancelIsIgnored();
    void trackAfterTheJobFinishedIsStored();
    void unconfirmedHandoverComesAgain_data();
    void unconfirmedHandoverComesAgain();
    void cancelKeepsTracksOnTheirWayToAPlaylist();
    void trackWithoutUrlIsNeverStored();
    void olderTableGainsCreatedColumn();
};

void TestMusicLibraryImports::initTestCase()
{
    // The names come first because the data folder's path is built from them. The meta types must
    // be registered before a relay receives track lists across threads. The log handler is
    // installed here, once per program, and not in init().
    QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
    QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
    registerTrackMetaTypes();
    LogCapture::instance().install();
}

void TestMusicLibraryImports::init()
{
    // Qt Test calls init() before each test function and each data row, so a data-driven test also
    // starts from an empty folder and an empty log. The Library objects are locals of the tests,
    // so the previous one is gone by now.
    wipeDataDir();
    LogCapture::instance().clear();
}

// Follows a through three failures over three program runs: attempts is 1 after the first block, 2
// after run 2, and run 3 makes it 3 and drops the entry. A new Library is built for each run, so
// the count has to come from the table.
void TestMusicLibraryImports::entryFailingThreeRunsIsDropped()
{
    {
        Library library;
        QSignalSpy finished(library.relay.get(), &Relay::importJobFinished);
        begin(library, { a, b, c });
        commit(library, b);
        commit(library, c);
        // A fail call ends the pass, so b and c are handed over although a is still open.
        fail(library, { a });
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        // The pass's tracks go to the playlist at once; a is left for later.
        QCOMPARE(finished.first().at(0).toString(), QStringLiteral("Mix"));
        QCOMPARE(urls(finished.first().at(2).value<QList<Track>>()), QStringList({ b, c }));
        QCOMPARE(finished.first().mid(3, 2), QVariantList({ job, 1 }));
        confirm(library, finished.first());
        library.sync();
    }
    for (int run = 2; run <= 3; ++run) {
        Library library;
        QSignalSpy resumed(library.relay.get(), &Relay::resumeImportJob);
        QSignalSpy dropped(library.relay.get(), &Relay::importEntriesDropped);
        library.call(&MusicLibrary::loadPendingImports);
        QTRY_COMPARE_WITH_TIMEOUT(resumed.size(), 1, 10000);
        // Mix is still a create name here because the first run confirmed without naming a
        // playlist.
        QCOMPARE(resumed.first(), QVariantList({ job, "Mix", "", QStringList { a } }));
        fail(library, { a });
        library.sync();
        // b and c were handed over in the first run and never again.
        QCOMPARE(library.relay->order.count(QStringLiteral("importJobFinished")), 0);
        if (run == 2) {
            QCOMPARE(dropped.size(), 0);
            Inspect inspect;
            QCOMPARE(inspect.value(QStringLiteral("SELECT attempts FROM imports_resume WHERE entry_url=?"), { a })
                         .toInt(),
                     2);
            continue;
        }
        QCOMPARE(dropped.size(), 1);
        QCOMPARE(dropped.first().first().toInt(), 1);
        QVERIFY(LogCapture::instance().contains(
            QStringLiteral("[import] giving up on entry after 3 attempts: ") + a));
    }
    // Dropping the last open entry ends the job, and the rows of b and c go with it. Their tracks
    // stay in the library.
    QCOMPARE(rowCount(QStringLiteral("imports_resume")), 0);
    QCOMPARE(rowCount(QStringLiteral("tracks")), 2);
}

// The same kind of pass, but for a job that appends to an existing playlist and whose failed entry
// succeeds at the second start.
void TestMusicLibraryImports::onlyFailedEntryIsResumed()
{
    {
        Library library;
        QSignalSpy finished(library.relay.get(), &Relay::importJobFinished);
        begin(library, { a, b, c }, QString(), QStringLiteral("Existing"));
        commit(library, a);
        commit(library, c);
        fail(library, { b });
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        QCOMPARE(finished.first().at(1).toString(), QStringLiteral("Existing"));
        QCOMPARE(urls(finished.first().at(2).value<QList<Track>>()), QStringList({ a, c }));
        QCOMPARE(finished.first().at(4).toInt(), 1);
        confirm(library, finished.first(), QStringLiteral("Existing"));
        library.sync();
        Inspect inspect;
        // Rows of delivered entries stay while the job is open, which lets the next start tell
        // them from b. The failure is charged to b alone.
        QCOMPARE(inspect.rows(QStringLiteral("SELECT entry_url, status, attempts FROM imports_resume ORDER BY seq")),
                 QList<QVariantList>({ { a, 2, 0 }, { b, 0, 1 }, { c, 2, 0 } }));
        // A failed entry is not tried again in the same run; it waits for loadPendingImports.
        QCOMPARE(library.relay->order.count(QStringLiteral("resumeImportJob")), 0);
    }
    Library library;
    QSignalSpy resumed(library.relay.get(), &Relay::resumeImportJob);
    library.call(&MusicLibrary::loadPendingImports);
    QTRY_COMPARE_WITH_TIMEOUT(resumed.size(), 1, 10000);
    QCOMPARE(resumed.first(), QVariantList({ job, "", "Existing", QStringList { b } }));
    QVERIFY(LogCapture::instance().contains(QStringLiteral("[import] resuming job job-1 — 1 pending entry(ies)")));

    // The recovered entry alone is appended; the job is then done.
    QSignalSpy finished(library.relay.get(), &Relay::importJobFinished);
    // b was the last open entry, so its commit finishes the job without a fail call. a and c must
    // not be in this handover, or the playlist would get them twice.
    commit(library, b);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    QCOMPARE(finished.first().at(1).toString(), QStringLiteral("Existing"));
    QCOMPARE(urls(finished.first().at(2).value<QList<Track>>()), QStringList({ b }));
    QCOMPARE(finished.first().at(4).toInt(), 0);
    confirm(library, finished.first(), QStringLiteral("Existing"));
    library.sync();
    QCOMPARE(rowCount(QStringLiteral("imports_resume")), 0);
}

// Confirming with a playlist name turns the job from creating into appending: the names go from
// Mix and empty to empty and Mix (2). If the create name stayed, the pass that brings b would ask
// for another new playlist instead of extending the one that holds a.
void TestMusicLibraryImports::createdPlaylistIsExtendedByLaterPasses()
{
    {
        Library library;
        QSignalSpy finished(library.relay.get(), &Relay::importJobFinished);
        begin(library, { a, b }, QStringLiteral("Mix"));
        commit(library, a);
        fail(library, { b });
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        QCOMPARE(finished.first().mid(0, 2), QVariantList({ "Mix", "" }));
        // The window made the playlist under a free name.
        confirm(library, finished.first(), QStringLiteral("Mix (2)"));
        library.sync();
    }
    Library library;
    QSignalSpy resumed(library.relay.get(), &Relay::resumeImportJob);
    QSignalSpy finished(library.relay.get(), &Relay::importJobFinished);
    library.call(&MusicLibrary::loadPendingImports);
    QTRY_COMPARE_WITH_TIMEOUT(resumed.size(), 1, 10000);
    QCOMPARE(resumed.first(), QVariantList({ job, "", "Mix (2)", QStringList { b } }));
    commit(library, b);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    QCOMPARE(finished.first().mid(0, 2), QVariantList({ "", "Mix (2)" }));
    QCOMPARE(urls(finished.first().at(2).value<QList<Track>>()), QStringList({ b }));
}

// Title, length and artwork given for an entry must outlast a restart, so that a retried entry can
// be shown before it has been read. The entry list and the hint list run in parallel: a gets an
// empty Track, b the filled one.
void TestMusicLibraryImports::retriedEntriesKeepTheirDescription()
{
    Track described;
    described.title = QStringLiteral("Episode b");
    described.durationMs = 65000;
    described.artUrl = QStringLiteral("https://example.org/b.png");
    {
        Library library;
        begin(library, { a, b, c });
        // Nothing said of c; a is answered in this run.
        library.call(&MusicLibrary::describeImportEntries, job, QStringList { a, b }, QList<Track> { Track(), described });
        QSignalSpy finished(library.relay.get(), &Relay::importJobFinished);
        commit(library, a);
        fail(library, { b, c });
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        confirm(library, finished.first(), QStringLiteral("Mix"));
        library.sync();
    }
    Library library;
    QSignalSpy hints(library.relay.get(), &Relay::importEntriesDescribed);
    QSignalSpy resumed(library.relay.get(), &Relay::resumeImportJob);
    library.call(&MusicLibrary::loadPendingImports);
    QTRY_COMPARE_WITH_TIMEOUT(resumed.size(), 1, 10000);
    // The descriptions have to arrive before the resume request, so that the receiver already has
    // them when the entries start again.
    QCOMPARE(library.relay->order, QStringList({ "importEntriesDescribed", "resumeImportJob" }));
    // Three entries were announced, but a is answered and c was never described, so b alone is
    // sent.
    QCOMPARE(hints.first().mid(0, 2), QVariantList({ job, QStringList { b } }));
    const QList<Track> got = hints.first().at(2).value<QList<Track>>();
    QCOMPARE(got.size(), 1);
    QCOMPARE(got.first().title, described.title);
    QCOMPARE(got.first().durationMs, described.durationMs);
    QCOMPARE(got.first().artUrl, described.artUrl);
}

// Checks the order of a handover when commits arrive out of order and one of them names an entry
// that the job never listed.
void TestMusicLibraryImports::unmatchedTrackComesFirst()
{
    Library library;
    QSignalSpy finished(library.relay.get(), &Relay::importJobFinished);
    QSignalSpy loaded(library.relay.get(), &Relay::libraryLoaded);
    begin(library, { a, b });
    commit(library, b);
    commit(library, QStringLiteral("https://example.org/never-listed"), QStringLiteral("https://cdn.example/x"));
    // This answers the second of the two announced entries and so finishes the job. The unlisted
    // commit before it did not count towards that.
    commit(library, a);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    // Commits came as b, the unlisted track, a. The handover puts the unlisted track first and
    // then follows the announced order, a before b.
    QCOMPARE(urls(finished.first().at(2).value<QList<Track>>()), QStringList({ "https://cdn.example/x", a, b }));
    // Tracks carry only their URL.
    QCOMPARE(finished.first().at(2).value<QList<Track>>().first().title, QString());
    // One reload at the finish, one from the coalescing timer for the burst.
    QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 2, 10000);
    QCOMPARE(loaded.last().first().value<QList<Track>>().size(), 3);
}

// b is no longer open when it is committed again, so the repeat is treated like a track of no
// announced entry and moves to the front. It is still listed once: four commits give the three
// tracks b, a, c.
void TestMusicLibraryImports::secondCommitOfImportedEntryMovesToFront()
{
    Library library;
    QSignalSpy finished(library.relay.get(), &Relay::importJobFinished);
    begin(library, { a, b, c });
    commit(library, a);
    commit(library, b);
    commit(library, b); // reported again: becomes an unmatched-track row
    // c has to be the last commit because it finishes the job; a repeat of b after it would become
    // a handover of its own.
    commit(library, c);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    QCOMPARE(urls(finished.first().at(2).value<QList<Track>>()), QStringList({ b, a, c }));
}

// Job and entry URL together identify a row, so repeats must neither add rows nor shift positions
// or reset what is stored.
void TestMusicLibraryImports::duplicateEntriesKeepFirstPosition()
{
    Library library;
    begin(library, { a, b, a });
    begin(library, { b }); // the same entry announced again is left as it is
    library.sync();
    Inspect inspect;
    // Repeats are left out of the numbering: a, b, a gives a at 0 and b at 1. An empty append name
    // is stored as NULL, and track_uri stays NULL until a commit.
    QCOMPARE(inspect.rows(QStringLiteral("SELECT entry_url, seq, create_pl, append_pl, status, attempts, track_uri "
                                         "FROM imports_resume ORDER BY seq")),
             QList<QVariantList>({ { a, 0, "Mix", QVariant(), 0, 0, QVariant() },
                                   { b, 1, "Mix", QVariant(), 0, 0, QVariant() } }));
    // The log counts the entries as they were passed in, so it says 3 although two rows exist.
    QVERIFY(LogCapture::instance().contains(QStringLiteral("[import] job job-1 — 3 entry(ies) queued")));
}

void TestMusicLibraryImports::allEntriesDroppedEndsSilently()
{
    Library library;
    QSignalSpy dropped(library.relay.get(), &Relay::importEntriesDropped);
    begin(library, { a, b });
    // Attempts count fail calls, not program starts, so three calls in one run take both entries
    // from 0 to 3.
    for (int pass = 0; pass < 3; ++pass)
        fail(library, { a, b });
    library.sync();
    QCOMPARE(dropped.size(), 1);
    QCOMPARE(dropped.first().first().toInt(), 2);
    // No track was stored, so there is nothing to reload or hand over. Both drops are reported in
    // a single signal with the count 2.
    QCOMPARE(library.relay->order, QStringList({ "importEntriesDropped" }));
    QCOMPARE(rowCount(QStringLiteral("imports_resume")), 0);
    QCOMPARE(rowCount(QStringLiteral("tracks")), 0);
}

// A failure report may name an entry that is already imported, or one the job does not know.
// Neither may cost an attempt, drop anything or hand a over again.
void TestMusicLibraryImports::failureOfImportedEntryIsIgnored()
{
    Library library;
    QSignalSpy finished(library.relay.get(), &Relay::importJobFinished);
    begin(library, { a, b });
    commit(library, a);
    for (int pass = 0; pass < 3; ++pass) {
        fail(library, { a, QStringLiteral("https://example.org/unknown") });
        library.sync();
        // The first call still ends the pass: a is handed over at once, although b has had no
        // answer. The two later calls find no new track to hand over.
        if (pass == 0) {
            QCOMPARE(finished.size(), 1);
            confirm(library, finished.first(), QStringLiteral("Mix"));
        }
    }
    library.sync();
    QCOMPARE(library.relay->order.count(QStringLiteral("importEntriesDropped")), 0);
    // a went to the playlist at the first pass end (status 2), once.
    QCOMPARE(library.relay->order.count(QStringLiteral("importJobFinished")), 1);
    Inspect inspect;
    // b keeps 0 attempts because no fail call named it, even though three passes ended around it.
    QCOMPARE(inspect.rows(QStringLiteral("SELECT entry_url, status, attempts FROM imports_resume ORDER BY seq")),
             QList<QVariantList>({ { a, 2, 0 }, { b, 0, 0 } }));
}

// The third row is a job without a playlist: it must still finish and report its tracks, with both
// names empty.
void TestMusicLibraryImports::playlistNamesTravelWithTheJob_data()
{
    QTest::addColumn<QString>("createName");
    QTest::addColumn<QString>("appendName");
    QTest::newRow("new playlist") << "Fresh" << "";
    QTest::newRow("append to existing") << "" << "Old Favourites";
    QTest::newRow("no playlist") << "" << "";
}

void TestMusicLibraryImports::playlistNamesTravelWithTheJob()
{
    QFETCH(QString, createName);
    QFETCH(QString, appendName);
    Library library;
    QSignalSpy finished(library.relay.get(), &Relay::importJobFinished);
    begin(library, { a }, createName, appendName);
    commit(library, a);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    QCOMPARE(finished.first().at(0).toString(), createName);
    QCOMPARE(finished.first().at(1).toString(), appendName);
    // The reload must come before the handover, so that the receiver knows the tracks when it
    // writes the playlist. Just the first two signals are compared, as the coalescing timer may
    // send another reload later.
    QCOMPARE(library.relay->order.mid(0, 2), QStringList({ "libraryLoaded", "importJobFinished" }));
}

void TestMusicLibraryImports::cancel_data()
{
    QTest::addColumn<bool>("removeTracks");
    QTest::newRow("with removal") << true;
    QTest::newRow("keeping tracks") << false;
}

// Cancels two jobs together after a restart. With removal, the tracks that the jobs brought in are
// deleted and counted; a track that was in the library earlier stays, even though a job committed
// it again.
void TestMusicLibraryImports::cancel()
{
    QFETCH(bool, removeTracks);
    const QString earlier = QStringLiteral("https://example.org/earlier");
    {
        Library library;
        QSignalSpy loaded(library.relay.get(), &Relay::libraryLoaded);
        // Already in the library before the job: must survive any cancel.
        library.call(&MusicLibrary::importTracks, QList<Track> { webTrack(earlier, QStringLiteral("Earlier")) });
        QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 1, 10000);
        // Both jobs list c, but job-2 is the one that commits it. b and d get no answer, so
        // neither job finishes and no track is handed over before the cancel.
        begin(library, { a, earlier, b, c });
        begin(library, { c, QStringLiteral("https://example.org/d") }, QStringLiteral("Other"), QString(),
              QStringLiteral("job-2"));
        commit(library, a);
        commit(library, earlier);
        commit(library, c, QString(), QStringLiteral("job-2"));
        // Needed before the block ends: commits still in the queue when the thread stops would not
        // be in the table for the second Library.
        library.sync();
    }
    // Cancelled at the next start, as after a restart.
    Library library;
    QSignalSpy cancelled(library.relay.get(), &Relay::importsCancelled);
    QSignalSpy loaded(library.relay.get(), &Relay::libraryLoaded);
    library.call(&MusicLibrary::cancelImportJobs, QStringList { job, QStringLiteral("job-2") }, removeTracks);
    QTRY_COMPARE_WITH_TIMEOUT(cancelled.size(), 1, 10000);
    // Removed: only the two the jobs created; kept: all three they stored.
    const int count = removeTracks ? 2 : 3;
    QCOMPARE(cancelled.first(), QVariantList({ count, removeTracks }));
    QCOMPARE(library.relay->order, QStringList({ "libraryLoaded", "importsCancelled" }));
    // With removal a and c go, which makes 2; without it a, earlier and c are counted, which makes
    // 3. The expected list is in text order because stored is sorted before the comparison.
    QStringList expected { earlier };
    if (!removeTracks)
        expected = QStringList { a, c, earlier };
    QStringList stored = urls(loaded.first().first().value<QList<Track>>());
    stored.sort();
    QCOMPARE(stored, expected);
    QCOMPARE(rowCount(QStringLiteral("imports_resume")), 0);
    QVERIFY(LogCapture::instance().contains(QStringLiteral("[import] cancelled — %1 track(s) %2")
                                                .arg(count)
                                                .arg(removeTracks ? "removed" : "kept")));
}

// An empty job list on an empty database is still answered, with a reload and a count of 0, so a
// caller waiting for the answer is not left hanging. The removal flag comes back as it was passed.
void TestMusicLibraryImports::cancelWithNothingPending()
{
    Library library;
    QSignalSpy cancelled(library.relay.get(), &Relay::importsCancelled);
    library.call(&MusicLibrary::cancelImportJobs, QStringList(), true);
    QTRY_COMPARE_WITH_TIMEOUT(cancelled.size(), 1, 10000);
    QCOMPARE(cancelled.first(), QVariantList({ 0, true }));
    QCOMPARE(library.relay->order, QStringList({ "libraryLoaded", "importsCancelled" }));
}

// Two jobs with delivered and open entries lie in the table, and one is cancelled with removal.
// The other job must keep its rows and its tracks and still resume afterwards.
void TestMusicLibraryImports::cancelLeavesOtherJobsAlone()
{
    const QString d = QStringLiteral("https://example.org/d");
    const QString e = QStringLiteral("https://example.org/e");
    {
        Library library;
        QSignalSpy finished(library.relay.get(), &Relay::importJobFinished);
        // An earlier import whose pass ended with b unanswered: a is in its
        // playlist, b waits for the next start.
        begin(library, { a, b }, QStringLiteral("Earlier"));
        commit(library, a);
        fail(library, { b });
        // The job being cancelled, in its second run: e reached its playlist
        // in the first one.
        begin(library, { e, c, d }, QStringLiteral("Running"), QString(), QStringLiteral("job-2"));
        commit(library, e, QString(), QStringLiteral("job-2"));
        fail(library, { c, d }, QStringLiteral("job-2"));
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 10000);
        // Both are confirmed without a playlist name, which is why Earlier still appears as a
        // create name in the resume at the end.
        confirm(library, finished.at(0));
        confirm(library, finished.at(1));
        library.sync();
    }
    Library library;
    QSignalSpy cancelled(library.relay.get(), &Relay::importsCancelled);
    QSignalSpy loaded(library.relay.get(), &Relay::libraryLoaded);
    // c is stored in this run, and d is still open, so c has not been handed over. That makes it
    // the one track the cancel may delete; e reached its playlist in the first run and stays.
    commit(library, c, QString(), QStringLiteral("job-2"));
    library.call(&MusicLibrary::cancelImportJobs, QStringList { QStringLiteral("job-2") }, true);
    QTRY_COMPARE_WITH_TIMEOUT(cancelled.size(), 1, 10000);
    QCOMPARE(cancelled.first(), QVariantList({ 1, true }));
    // The last reload is read because the commit of c may have caused one of its own before the
    // cancel.
    QStringList stored = urls(loaded.last().first().value<QList<Track>>());
    stored.sort();
    QCOMPARE(stored, QStringList({ a, e }));
    Inspect inspect;
    // The rows of job-2 are gone, including the one for e, while a and b of the other job keep
    // their status.
    QCOMPARE(inspect.rows(QStringLiteral("SELECT job_id, entry_url, status FROM imports_resume ORDER BY seq")),
             QList<QVariantList>({ { job, a, 2 }, { job, b, 0 } }));

    QSignalSpy resumed(library.relay.get(), &Relay::resumeImportJob);
    library.call(&MusicLibrary::loadPendingImports);
    QTRY_COMPARE_WITH_TIMEOUT(resumed.size(), 1, 10000);
    QCOMPARE(resumed.first(), QVariantList({ job, "Earlier", "", QStringList { b } }));
}

// The rows cover both states that a can have in job-2 at the time of the cancel: stored and
// waiting, or handed over and confirmed.
void TestMusicLibraryImports::cancelKeepsTracksAnotherJobHolds_data()
{
    QTest::addColumn<bool>("otherPassEnded");
    QTest::newRow("the other job's track waits for its playlist") << false;
    QTest::newRow("the other job's track is in its playlist") << true;
}

void TestMusicLibraryImports::cancelKeepsTracksAnotherJobHolds()
{
    QFETCH(bool, otherPassEnded);
    const QString other = QStringLiteral("job-2");
    Library library;
    // The cancelled job stored a and b and waits for d; a second import,
    // still unfinished, found a too (the same video in two playlists).
    begin(library, { a, b, QStringLiteral("https://example.org/d") });
    commit(library, a);
    commit(library, b);
    begin(library, { a, c }, QStringLiteral("Other"), QString(), other);
    commit(library, a, QString(), other);
    if (otherPassEnded) {
        // A spy made this late misses nothing: d and c are still open, so neither job can have
        // finished before the fail call.
        QSignalSpy finished(library.relay.get(), &Relay::importJobFinished);
        fail(library, { c }, other);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        confirm(library, finished.first(), QStringLiteral("Other"));
    }
    library.sync();

    QSignalSpy cancelled(library.relay.get(), &Relay::importsCancelled);
    QSignalSpy loaded(library.relay.get(), &Relay::libraryLoaded);
    library.call(&MusicLibrary::cancelImportJobs, QStringList { job }, true);
    QTRY_COMPARE_WITH_TIMEOUT(cancelled.size(), 1, 10000);
    // Of the two tracks the cancelled job stored, b is deleted and counted. a stays because a row
    // of job-2 still refers to it, whichever job committed it first.
    QCOMPARE(cancelled.first(), QVariantList({ 1, true }));
    QCOMPARE(urls(loaded.last().first().value<QList<Track>>()), QStringList({ a }));
    Inspect inspect;
    // The cancel must leave this row and its track URI in place, or job-2 would lose a when it
    // fills its playlist.
    QCOMPARE(inspect.value(QStringLiteral("SELECT COUNT(*) FROM imports_resume WHERE job_id=? AND track_uri=?"),
                           { other, a }).toInt(), 1);
}

// The requests are queued in one go, so the commit and the failure for the cancelled job are
// served after the cancel. They must leave no track and no row, unlike a late commit for a job
// that finished normally, which is stored.
void TestMusicLibraryImports::commitAfterCancelIsIgnored()
{
    Library library;
    QSignalSpy cancelled(library.relay.get(), &Relay::importsCancelled);
    begin(library, { a, b });
    commit(library, a);
    library.call(&MusicLibrary::cancelImportJobs, QStringList { job }, true);
    // Still in flight from the importer when the cancel was served.
    commit(library, b);
    fail(library, { a, b });
    library.sync();
    QCOMPARE(cancelled.size(), 1);
    QCOMPARE(library.relay->order.count(QStringLiteral("importJobFinished")), 0);
    QCOMPARE(rowCount(QStringLiteral("tracks")), 0);
    QCOMPARE(rowCount(QStringLiteral("imports_resume")), 0);

    // A new job after the cancel is served as usual.
    QSignalSpy finished(library.relay.get(), &Relay::importJobFinished);
    // The new job has an id of its own; what is refused after a cancel is tied to the cancelled
    // job, not to imports as a whole.
    begin(library, { c }, QStringLiteral("Mix"), QString(), QStringLiteral("job-2"));
    commit(library, c, QString(), QStringLiteral("job-2"));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    QCOMPARE(urls(finished.first().at(2).value<QList<Track>>()), QStringList({ c }));
}

void TestMusicLibraryImports::trackAfterTheJobFinishedIsStored()
{
    // A page that yields two tracks for the last pending entry: the first
    // finishes the job, the second must still reach the library.
    const QString part2 = QStringLiteral("https://example.org/c-part-2");
    Library library;
    QSignalSpy finished(library.relay.get(), &Relay::importJobFinished);
    begin(library, { a, c });
    commit(library, a);
    commit(library, c);
    // When this is served, the commit of c has already finished the job, so the track can't join
    // the first handover and comes in a second one.
    commit(library, c, part2);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 10000);
    QCOMPARE(finished.at(0).at(0).toString(), QStringLiteral("Mix"));
    QCOMPARE(urls(finished.at(0).at(2).value<QList<Track>>()), QStringList({ a, c }));
    // The late one stands alone: no playlist name, just its track.
    QCOMPARE(finished.at(1).at(0).toString(), QString());
    QCOMPARE(finished.at(1).at(1).toString(), QString());
    QCOMPARE(urls(finished.at(1).at(2).value<QList<Track>>()), QStringList({ part2 }));
    confirm(library, finished.at(0), QStringLiteral("Mix"));
    // The late track is a separate handover and gets its own confirmation. The table is expected
    // to be empty after both are confirmed.
    confirm(library, finished.at(1));
    library.sync();
    QCOMPARE(rowCount(QStringLiteral("tracks")), 3);
    QCOMPARE(rowCount(QStringLiteral("imports_resume")), 0);
}

// In the first case b is read and nothing stays open, so pending is 0; in the second b fails and
// pending is 1.
void TestMusicLibraryImports::unconfirmedHandoverComesAgain_data()
{
    QTest::addColumn<bool>("finalPass");
    QTest::newRow("the job's final pass") << true;
    QTest::newRow("a pass that leaves an entry for later") << false;
}

// The program stops after handing a pass's tracks over and before the
// window has written their playlist: the next start hands them over again,
// under the same id, until the window confirms; then never again.
void TestMusicLibraryImports::unconfirmedHandoverComesAgain()
{
    QFETCH(bool, finalPass);
    QString handover;
    {
        Library library;
        QSignalSpy finished(library.relay.get(), &Relay::importJobFinished);
        begin(library, { a, b, c });
        commit(library, a);
        commit(library, c);
        if (finalPass)
            commit(library, b);
        else
            fail(library, { b });
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        handover = finished.first().at(5).toString();
        QVERIFY(!handover.isEmpty());
        library.sync();
    }
    // The handover follows the announced order: in the final case the commits came as a, c, b, but
    // the list is a, b, c.
    const QStringList tracks = finalPass ? QStringList { a, b, c } : QStringList { a, c };
    // The first start leaves the handover unconfirmed, so the second must receive it again. The
    // second confirms it, and the start after the loop must not see it any more.
    for (int start = 0; start < 2; ++start) {
        Library library;
        QSignalSpy finished(library.relay.get(), &Relay::importJobFinished);
        QSignalSpy resumed(library.relay.get(), &Relay::resumeImportJob);
        library.call(&MusicLibrary::loadPendingImports);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        // Mix is still to be created, as no confirmation has told the library that the playlist
        // exists.
        QCOMPARE(finished.first().mid(0, 2), QVariantList({ "Mix", "" }));
        QCOMPARE(urls(finished.first().at(2).value<QList<Track>>()), tracks);
        QCOMPARE(finished.first().mid(3), QVariantList({ job, finalPass ? 0 : 1, handover }));
        // Delivers a resume request sent after the handover, so that the next check can also show
        // that none came.
        library.sync();
        // The entry still to read is resumed after the handover.
        QCOMPARE(resumed.size(), finalPass ? 0 : 1);
        if (start == 0)
            continue;
        QSignalSpy closed(library.relay.get(), &Relay::importHandoverClosed);
        confirm(library, finished.first(), QStringLiteral("Mix"));
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, 10000);
        QCOMPARE(closed.first().first().toString(), handover);
    }
    Library library;
    QSignalSpy resumed(library.relay.get(), &Relay::resumeImportJob);
    library.call(&MusicLibrary::loadPendingImports);
    library.sync();
    QCOMPARE(library.relay->order.count(QStringLiteral("importJobFinished")), 0);
    // With everything confirmed, the finished job has nothing to resume and its rows are gone. In
    // the other case b is resumed, and Mix is now an append name because the confirmation named
    // it.
    QCOMPARE(resumed.size(), finalPass ? 0 : 1);
    if (finalPass)
        QCOMPARE(rowCount(QStringLiteral("imports_resume")), 0);
    else
        QCOMPARE(resumed.first(), QVariantList({ job, "", "Mix", QStringList { b } }));
    QCOMPARE(rowCount(QStringLiteral("tracks")), tracks.size());
}

// Cancels in the gap between a handover and its confirmation. A track already handed over must
// survive a removal, or the playlist being written would point to a track that no longer exists.
void TestMusicLibraryImports::cancelKeepsTracksOnTheirWayToAPlaylist()
{
    Library library;
    QSignalSpy finished(library.relay.get(), &Relay::importJobFinished);
    begin(library, { a, b, c });
    commit(library, a);
    fail(library, { b, c });
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    // a is with the window, being written into its playlist, when b comes
    // and the user cancels with removal.
    commit(library, b);
    QSignalSpy cancelled(library.relay.get(), &Relay::importsCancelled);
    QSignalSpy loaded(library.relay.get(), &Relay::libraryLoaded);
    library.call(&MusicLibrary::cancelImportJobs, QStringList { job }, true);
    QTRY_COMPARE_WITH_TIMEOUT(cancelled.size(), 1, 10000);
    // b was stored after the handover and c is still open, so b is in no handover and is the one
    // track removed.
    QCOMPARE(cancelled.first(), QVariantList({ 1, true }));
    QCOMPARE(urls(loaded.last().first().value<QList<Track>>()), QStringList({ a }));

    // The window's confirmation afterwards finds nothing left to do.
    QSignalSpy closed(library.relay.get(), &Relay::importHandoverClosed);
    // The job is cancelled, yet the confirmation is still answered with importHandoverClosed, so
    // the window can settle the handover. It must not bring a back or start another handover.
    confirm(library, finished.first(), QStringLiteral("Mix"));
    QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, 10000);
    library.sync();
    QCOMPARE(finished.size(), 1);
    QCOMPARE(rowCount(QStringLiteral("imports_resume")), 0);
    QCOMPARE(rowCount(QStringLiteral("tracks")), 1);
}

// A default Track has no URL and so nothing to store it under.
void TestMusicLibraryImports::trackWithoutUrlIsNeverStored()
{
    Library library;
    begin(library, { a });
    library.call(&MusicLibrary::commitImportedTrack, job, a, Track());
    library.sync();
    QCOMPARE(rowCount(QStringLiteral("tracks")), 0);
    Inspect inspect;
    // The entry stays open with no track URI, so a commit without a URL does not count as an
    // answer. The job therefore does not finish, although its single entry was reported.
    QCOMPARE(inspect.rows(QStringLiteral("SELECT status, track_uri FROM imports_resume")),
             QList<QVariantList>({ { 0, QVariant() } }));
    QCOMPARE(library.relay->order.count(QStringLiteral("importJobFinished")), 0);
}

void TestMusicLibraryImports::olderTableGainsCreatedColumn()
{
    // An imports table written before created_track existed, with a track the
    // job had stored: readable, and kept by a cancel since its origin is unknown.
    QDir().mkpath(dataDir());
    {
        // SQLite creates a missing database file but not its folder, hence the mkpath before. The
        // inner block closes this connection before a Library opens the same file.
        Inspect fixture;
        QVERIFY(fixture.exec(QStringLiteral(
            "CREATE TABLE imports_resume(job_id TEXT NOT NULL, entry_url TEXT NOT NULL, track_uri TEXT, seq INTEGER, "
            "create_pl TEXT, append_pl TEXT, status INTEGER NOT NULL DEFAULT 0, attempts INTEGER NOT NULL DEFAULT 0, "
            "PRIMARY KEY(job_id, entry_url))")));
        // Values go in by column position: a has its track stored, status 1 with 0 attempts, and b
        // is open, status 0 with 1 attempt.
        QVERIFY(fixture.exec(QStringLiteral("INSERT INTO imports_resume VALUES('old',?,?,0,'P',NULL,1,0)"), { a, a }));
        QVERIFY(fixture.exec(QStringLiteral("INSERT INTO imports_resume VALUES('old',?,NULL,1,'P',NULL,0,1)"), { b }));
        QVERIFY(fixture.exec(QStringLiteral("PRAGMA user_version=1")));
    }
    {
        Library library;
        QSignalSpy loaded(library.relay.get(), &Relay::libraryLoaded);
        // The fixture wrote just the row that refers to a; this puts the track itself into the
        // library, so that a wrong removal would show.
        library.call(&MusicLibrary::importTracks, QList<Track> { webTrack(a) });
        QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 1, 10000);
        QSignalSpy resumed(library.relay.get(), &Relay::resumeImportJob);
        library.call(&MusicLibrary::loadPendingImports);
        QTRY_COMPARE_WITH_TIMEOUT(resumed.size(), 1, 10000);
        // a is already stored, so b alone is resumed.
        QCOMPARE(resumed.first(), QVariantList({ "old", "P", "", QStringList { b } }));
        QSignalSpy cancelled(library.relay.get(), &Relay::importsCancelled);
        library.call(&MusicLibrary::cancelImportJobs, QStringList { QStringLiteral("old") }, true);
        QTRY_COMPARE_WITH_TIMEOUT(cancelled.size(), 1, 10000);
        // Removal was asked for, but the count is 0: the old row does not say that the job created
        // the track.
        QCOMPARE(cancelled.first(), QVariantList({ 0, true }));
    }
    QCOMPARE(rowCount(QStringLiteral("tracks")), 1);
}

// Runs the tests under a QCoreApplication without a GUI, which is enough for queued signals and
// the waiting macros. The moc file is included below because the test class is declared in this
// source file and not in a header.
QTEST_GUILESS_MAIN(TestMusicLibraryImports)
#include "tst_musiclibraryimports.moc"
