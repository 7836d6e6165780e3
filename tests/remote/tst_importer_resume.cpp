// An import interrupted with an unanswered entry goes on at the next start:
// the importer and the real library on its own thread, wired as the main
// window wires them, with a restart in between.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <memory>

#include "core/keys.h"
#include "core/settings.h"
#include "core/track.h"
#include "library/musiclibrary.h"
#include "remote/importer.h"
#include "tests/support/testsupport.h"

namespace {

constexpr int kWait = 60000;

// Prints hydrate.out and records its standard input.
QString writeStub(const QString& dir)
{
    // The result of mkpath isn't checked. If the directory can't be made, the open below fails and
    // the caller gets an empty path.
    QDir().mkpath(dir);
    const QString program = dir + QStringLiteral("/yt-dlp");
    QFile f(program);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    // The script finds its directory from $0, so it works from whatever directory it is started
    // in. It reads standard input to its end into a file named after its process id, then appends
    // that to stdin.log.
    f.write("#!/bin/sh\nd=$(dirname \"$0\")\ncat > \"$d/stdin.$$\"\ncat \"$d/stdin.$$\" >> \"$d/stdin.log\"\n"
            "cat \"$d/hydrate.out\"\n");
    // The script must be closed before it is started: closing writes out the buffered text, and
    // Linux refuses to execute a file that is still open for writing.
    f.close();
    QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return program;
}

void putFile(const QString& path, const QByteArray& data)
{
    // A failed QVERIFY marks the test as failed but returns from this helper alone, so the calling
    // test runs on.
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// Nothing is escaped, so neither text may hold a quote or a backslash. Each call gives one JSON
// object on its own line.
QByteArray line(const char* url, const char* title)
{
    return QByteArray("{\"webpage_url\":\"") + url + "\",\"title\":\"" + title + "\"}\n";
}

// One program run: the library thread, the importer, and their wiring.
struct Session
{
    QThread thread;
    // Has no parent, because Qt refuses to move an object with a parent to another thread. The
    // thread's finished signal frees it.
    MusicLibrary* library = new MusicLibrary;
    std::unique_ptr<Importer> importer = std::make_unique<Importer>();
    std::unique_ptr<QSignalSpy> active;
    std::unique_ptr<QSignalSpy> enumerated;
    std::unique_ptr<QSignalSpy> failed;
    // The library's answers, taken on this thread.
    QObject relay;
    // One row per finished job: the create text, the append text, then the track list.
    QList<QVariantList> finished;

    Session()
    {
        thread.setObjectName(QStringLiteral("library"));
        library->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, library, &QObject::deleteLater);
        Importer* imp = importer.get();
        QObject::connect(imp, &Importer::enumerated, library, &MusicLibrary::beginImportJob);
        QObject::connect(imp, &Importer::trackImported, library, &MusicLibrary::commitImportedTrack);
        QObject::connect(imp, &Importer::importEntriesFailed, library, &MusicLibrary::failImportEntries);
        QObject::connect(library, &MusicLibrary::resumeImportJob, imp, &Importer::resumeImportJob);
        active = std::make_unique<QSignalSpy>(imp, &Importer::importActiveChanged);
        enumerated = std::make_unique<QSignalSpy>(imp, &Importer::enumerated);
        failed = std::make_unique<QSignalSpy>(imp, &Importer::failed);
        // Confirms each handover as the window does once the playlist is
        // written (without naming it: the names stay as the job gave them).
        QObject::connect(library, &MusicLibrary::importJobFinished, &relay,
                         [this](const QString& create, const QString& append, const QList<Track>& tracks,
                                const QString& jobId, int, const QString& handover) {
                             finished.append({create, append, QVariant::fromValue(tracks)});
                             QMetaObject::invokeMethod(library, "confirmImportHandover", Qt::QueuedConnection,
                                                       Q_ARG(QString, jobId), Q_ARG(QString, handover),
                                                       Q_ARG(QString, QString()));
                         });
        thread.start();
    }

    // Waits until the library has served everything sent to it so far.
    void drainLibrary()
    {
        // The empty call queues behind earlier ones and blocks until it has run. Called on the
        // library's own thread, or with that thread stopped, it would deadlock.
        QMetaObject::invokeMethod(library, [] {}, Qt::BlockingQueuedConnection);
    }

    ~Session()
    {
        // The importer goes first, so it can't signal a library that is being deleted. The wait is
        // needed because destroying a running QThread aborts the program.
        importer.reset();
        thread.quit();
        thread.wait();
    }
};

} // namespace

class TestImporterResume : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
        QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
        registerTrackMetaTypes();
    }

    void resumesPendingEntriesAfterRestart();
};

void TestImporterResume::resumesPendingEntriesAfterRestart()
{
    const QString dir = testsupport::testTmp() + QStringLiteral("/stub");
    const QString program = writeStub(dir);
    QVERIFY(!program.isEmpty());
    Settings::app().set(keys::ytDlpPath, program);
    const QStringList entries{QStringLiteral("https://e.org/a"), QStringLiteral("https://e.org/b"),
                              QStringLiteral("https://e.org/c")};

    QString jobId;
    {
        // First run: b gets no answer and stays pending; a and c reach
        // their playlist when the pass ends, without waiting for b.
        putFile(dir + QStringLiteral("/hydrate.out"), line("https://e.org/a", "A") + line("https://e.org/c", "C"));
        Session run;
        run.importer->start(QStringLiteral("https://e.org/list"), entries, true, QString(), QStringLiteral("Mix"));
        QTRY_COMPARE_WITH_TIMEOUT(run.active->count(), 2, kWait);
        QCOMPARE(run.enumerated->count(), 1);
        jobId = run.enumerated->at(0).at(0).toString();
        run.drainLibrary();
        QCOMPARE(run.finished.size(), 1);
        QCOMPARE(run.finished.at(0).at(0).toString(), QStringLiteral("Mix"));
        QStringList urls;
        for (const Track& t : run.finished.at(0).at(2).value<QList<Track>>())
            urls << t.url.toString();
        QCOMPARE(urls, (QStringList{entries.at(0), entries.at(2)}));
        QCOMPARE(run.failed->count(), 0);
    }
    {
        // Second run: only b is offered again, as a resumed job.
        putFile(dir + QStringLiteral("/hydrate.out"), line("https://e.org/b", "B"));
        QFile::remove(dir + QStringLiteral("/stdin.log"));
        Session run;
        QSignalSpy imported(run.importer.get(), &Importer::trackImported);
        QMetaObject::invokeMethod(run.library, "loadPendingImports", Qt::QueuedConnection);
        QTRY_COMPARE_WITH_TIMEOUT(run.finished.size(), 1, kWait);

        QCOMPARE(imported.count(), 1);
        QCOMPARE(imported.at(0).at(0).toString(), jobId);
        QCOMPARE(imported.at(0).at(1).toString(), QStringLiteral("https://e.org/b"));
        QFile log(dir + QStringLiteral("/stdin.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        QCOMPARE(log.readAll(), QByteArray("https://e.org/b\n"));
        QCOMPARE(run.enumerated->count(), 0);
        QCOMPARE(run.failed->count(), 0);

        const QList<QVariant> args = run.finished.at(0);
        QCOMPARE(args.at(0).toString(), QStringLiteral("Mix"));
        QCOMPARE(args.at(1).toString(), QString());
        // Only what this run recovered; a and c are not handed over twice.
        QStringList urls;
        for (const Track& t : args.at(2).value<QList<Track>>())
            urls << t.url.toString();
        QCOMPARE(urls, QStringList{entries.at(1)});
        QTRY_COMPARE_WITH_TIMEOUT(run.active->count(), 2, kWait);
    }
    {
        // Third run: nothing is left to resume.
        Session run;
        QSignalSpy resumed(run.library, &MusicLibrary::resumeImportJob);
        QMetaObject::invokeMethod(run.library, "loadPendingImports", Qt::QueuedConnection);
        run.drainLibrary();
        QCOMPARE(resumed.count(), 0);
        QCOMPARE(run.active->count(), 0);
    }
}

QTEST_GUILESS_MAIN(TestImporterResume)
#include "tst_importer_resume.moc"
