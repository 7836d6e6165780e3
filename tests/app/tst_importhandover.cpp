// The real talven-player binary killed at the moment an import job hands
// its tracks to the window for their playlist, then started again until the
// job is over: the playlist holds every entry that could be read, once.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QUuid>
#include <QtTest>

#include <csignal>

#include <sys/types.h>

#include "tests/app/playerrun.h"
#include "tests/support/testsupport.h"

namespace {

const QString jobId = QStringLiteral("5d1c0b6e0a8f4c1b9e2d7a6b3c4d5e6f");
const QString site = QStringLiteral("https://media.example/watch");

// A yt-dlp stand-in for the metadata pass: one JSON line for every URL read,
// none for a URL holding "dead" (an entry that cannot be read).
const char* stubBody = R"(while read -r u; do
  [ -n "$u" ] || continue
  case "$u" in *dead*) echo "ERROR: [generic] $u: HTTP Error 404" >&2; continue ;; esac
  printf '{"webpage_url":"%s","title":"Song %s","duration":61}\n' "$u" "${u##*/}"
done
exit 0
)";

// The library database of a run, opened for each look.
class Db
{
public:
    explicit Db(const QString& path)
        : name(QUuid::createUuid().toString())
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        open = db.open();
    }
    ~Db() { QSqlDatabase::removeDatabase(name); }
    // The first column of the first row, or -1.
    int number(const QString& sql, const QVariantList& binds = {}) const
    {
        QSqlQuery q(QSqlDatabase::database(name));
        q.prepare(sql);
        for (const QVariant& v : binds)
            q.addBindValue(v);
        return q.exec() && q.next() ? q.value(0).toInt() : -1;
    }
    bool exec(const QString& sql, const QVariantList& binds = {}) const
    {
        QSqlQuery q(QSqlDatabase::database(name));
        q.prepare(sql);
        for (const QVariant& v : binds)
            q.addBindValue(v);
        return q.exec();
    }
    QStringList remoteUrls() const
    {
        QStringList out;
        QSqlQuery q(QSqlDatabase::database(name));
        if (q.exec(QStringLiteral("SELECT uri FROM tracks WHERE remote=1 ORDER BY uri"))) {
            while (q.next())
                out.append(q.value(0).toString());
        }
        return out;
    }
    bool open = false;

private:
    QString name;
};

// Whether the process is stopped (it stopped itself at the handover).
bool isStopped(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 && line.size() > close + 2 && line.at(close + 2) == 'T';
}

QStringList linesOf(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList out;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (!line.isEmpty())
            out.append(QString::fromUtf8(line));
    }
    return out;
}

} // namespace

class ImportHandoverTest : public QObject
{
    Q_OBJECT

private slots:
    void killAtTheHandover_data();
    void killAtTheHandover();
};

void ImportHandoverTest::killAtTheHandover_data()
{
    QTest::addColumn<QString>("stopAt");
    QTest::addColumn<bool>("entryLeft");
    QTest::addColumn<QString>("home");

    // "write": the tracks are handed over, their playlist not yet written;
    // "confirm": the playlist is written, the library not yet told;
    // "blocked": no kill, but the playlist cannot be written in that run.
    QTest::newRow("killed before the write, final pass, new playlist") << "write" << false << "beforefinal";
    QTest::newRow("killed after the write, final pass, new playlist") << "confirm" << false << "afterfinal";
    QTest::newRow("killed before the write, entry left, existing playlist") << "write" << true << "beforeleft";
    QTest::newRow("killed after the write, entry left, existing playlist") << "confirm" << true << "afterleft";
    QTest::newRow("playlist not writable in the first run, entry left") << "blocked" << true << "blocked";
}

void ImportHandoverTest::killAtTheHandover()
{
    QFETCH(QString, stopAt);
    QFETCH(bool, entryLeft);
    QFETCH(QString, home);

    PlayerRun run(QStringLiteral("handover-") + home);
    const QString stub = testsupport::writeScript(run.dir() + QStringLiteral("/yt-dlp"), stubBody);
    QVERIFY(!stub.isEmpty());
    run.setSetting(QStringLiteral("ytdlp/path"), stub);

    // A first start makes the library database.
    QVERIFY(run.start());
    QVERIFY2(playerbus::waitForName(30000), run.output().constData());
    {
        QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired()
               && (!QFile::exists(run.libraryPath())
                   || Db(run.libraryPath()).number(QStringLiteral("SELECT COUNT(*) FROM imports_resume")) < 0))
            QTest::qWait(50);
    }
    QVERIFY(playerbus::quit());
    QVERIFY2(run.waitForExit(30000), run.output().constData());

    // An import job waiting for its metadata pass, as a quit during it
    // leaves one: into a new playlist, or onto one the user keeps.
    QStringList entries;
    for (int i = 1; i <= 4; ++i)
        entries.append(site + (entryLeft && i == 3 ? QStringLiteral("/dead-%1") : QStringLiteral("/e%1")).arg(i));
    const QStringList good = entryLeft ? QStringList{entries.at(0), entries.at(1), entries.at(3)} : entries;
    const QString playlist = entryLeft ? QStringLiteral("big") : QStringLiteral("Night Mix");
    const QString playlistFile = run.dataDir() + QStringLiteral("/playlists/") + playlist + QStringLiteral(".m3u8");
    const bool blocked = stopAt == QLatin1String("blocked");
    const QStringList kept{QStringLiteral("/music/kept one.flac"), QStringLiteral("https://media.example/kept")};
    const QStringList before = entryLeft && !blocked ? kept : QStringList();
    if (!before.isEmpty()) {
        QDir().mkpath(QFileInfo(playlistFile).absolutePath());
        QFile f(playlistFile);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write((kept.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    }
    {
        Db db(run.libraryPath());
        QVERIFY(db.open);
        for (int i = 0; i < entries.size(); ++i) {
            QVERIFY(db.exec(QStringLiteral("INSERT INTO imports_resume(job_id, entry_url, seq, create_pl, append_pl) "
                                           "VALUES(?,?,?,?,?)"),
                            {jobId, entries.at(i), i, entryLeft ? QVariant(QMetaType::fromType<QString>()) : playlist,
                             entryLeft ? playlist : QVariant(QMetaType::fromType<QString>())}));
        }
    }

    if (blocked) {
        // A folder where the playlist's file belongs: the write fails, the
        // user is told, and quits; then clears the way.
        QVERIFY(QDir().mkpath(playlistFile));
        QVERIFY(run.start());
        QVERIFY2(playerbus::waitForName(30000), run.output().constData());
        QTRY_VERIFY_WITH_TIMEOUT(run.log().contains(QStringLiteral("could not be written")), 60000);
        QVERIFY(playerbus::quit());
        QVERIFY2(run.waitForExit(30000), run.output().constData());
        QCOMPARE(run.exitCode(), 0);
        QVERIFY(QDir().rmdir(playlistFile));
    } else {
        // Stopped at the handover, then killed there.
        run.setEnv(QStringLiteral("TP_IMPORT_HANDOVER_STOP"), stopAt);
        QVERIFY(run.start());
        QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired() && !isStopped(run.pid()) && !run.waitForExit(50)) {
        }
        QVERIFY2(isStopped(run.pid()), run.output().constData());
        QCOMPARE(::kill(pid_t(run.pid()), SIGKILL), 0);
        QVERIFY(run.waitForExit(30000));
        QVERIFY(run.crashed());
        run.unsetEnv(QStringLiteral("TP_IMPORT_HANDOVER_STOP"));
        // Where the kill came: before the playlist holds the tracks, or after.
        QCOMPARE(linesOf(playlistFile), stopAt == QLatin1String("write") ? before : before + good);
    }

    // Starts until the job is over: each one ends once nothing waits for a
    // playlist and the entry left over has had its pass.
    bool over = false;
    for (int start = 0; start < 5 && !over; ++start) {
        const int attempts = Db(run.libraryPath())
                                 .number(QStringLiteral("SELECT attempts FROM imports_resume WHERE entry_url=?"),
                                         {entries.at(2)});
        QVERIFY(run.start());
        QVERIFY2(playerbus::waitForName(30000), run.output().constData());
        QDeadlineTimer deadline(60000);
        bool settled = false;
        while (!deadline.hasExpired() && !settled) {
            QTest::qWait(50);
            const Db db(run.libraryPath());
            const int rows = db.number(QStringLiteral("SELECT COUNT(*) FROM imports_resume WHERE job_id=?"), {jobId});
            if (rows == 0) {
                over = true;
                settled = true;
                break;
            }
            const int waiting = db.number(
                QStringLiteral("SELECT COUNT(*) FROM imports_resume WHERE job_id=? AND status IN (1, 3)"), {jobId});
            const int tried =
                db.number(QStringLiteral("SELECT attempts FROM imports_resume WHERE entry_url=?"), {entries.at(2)});
            settled = waiting == 0 && (!entryLeft || tried != attempts);
        }
        QVERIFY2(settled, run.output().constData());
        QVERIFY(playerbus::quit());
        QVERIFY2(run.waitForExit(30000), run.output().constData());
        QCOMPARE(run.exitCode(), 0);
    }
    QVERIFY2(over, qPrintable(run.log()));

    QCOMPARE(linesOf(playlistFile), before + good);
    QCOMPARE(QDir(QFileInfo(playlistFile).absolutePath()).entryList(QDir::Files | QDir::Hidden),
             QStringList{playlist + QStringLiteral(".m3u8")});
    QStringList stored = good;
    stored.sort();
    QCOMPARE(Db(run.libraryPath()).remoteUrls(), stored);
    // Nothing of the handover is left behind.
    QVERIFY(!QFile::exists(run.dataDir() + QStringLiteral("/import-handovers.json")));
}

QTEST_GUILESS_MAIN(ImportHandoverTest)
#include "tst_importhandover.moc"
