// Start-up benchmark: the real talven-player binary, started with
// TP_SCAN_QUIT so that it quits as soon as its first scan has ended, against
// a library of N stored tracks (written through the library's own write
// path) plus a small real folder that the scan walks. Wall time is from the
// spawn to the reaped exit; peak RSS is the child's own high-water mark.
// The same runs with no stored rows give the empty figures.
//
//   startup_bench [--tracks N] [--runs R] [--local] [--queue] [--changed F]
//
// By default the stored rows are short remote rows. With --local they are
// local rows as a scan writes them (path, tags, album, year, length,
// bitrate) for empty files laid out as artist/album/track, stamped with the
// files' own times so that the start-up scan finds them unchanged. With
// --queue the same tracks are also the saved play queue, restored at start.
// With --changed F (implies --local) the fraction F of those files, spread
// evenly, are real audio files holding the row's tags, whose stored time is
// set back before every start, so that each start reads them again as
// changed files with the same tags (the common case after files were copied
// or saved again by a tagger).
//
// After the timed starts, one more start of each library runs without the
// quit at the end of the scan: from its "[scan] done" line on, the child's
// resident size is sampled until it settles, which gives the resident size
// at idle and the time to the scan's end.
//
// Without a display it runs itself again under xvfb-run and a private
// session bus, so the window really maps on an X server.

#include "core/playliststore.h"
#include "core/track.h"
#include "library/musiclibrary.h"
#include "tests/support/audiofiles.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Home
{
    QString root;
    QString config() const { return root + QStringLiteral("/config"); }
    QString data() const { return root + QStringLiteral("/data"); }
    QString music() const { return root + QStringLiteral("/music"); }
};

// Remote rows: the scan prunes local rows whose files it does not find, and
// these must survive every run. They load, index and reach the window like
// any other row.
bool fillLibrary(const Home& home, int tracks)
{
    qputenv("XDG_DATA_HOME", home.data().toUtf8());
    MusicLibrary library;
    if (!library.ensureDb())
        return false;
    QList<Track> rows;
    rows.reserve(tracks);
    for (int i = 0; i < tracks; ++i) {
        Track t;
        t.url = QUrl(QStringLiteral("https://music.invalid/artist%1/album%2/track%3").arg(i / 120).arg(i / 12).arg(i));
        t.title = QStringLiteral("Track %1").arg(i);
        t.artist = QStringLiteral("Artist %1").arg(i / 120);
        t.album = QStringLiteral("Album %1").arg(i / 12);
        t.trackNo = 1 + i % 12;
        t.year = 1960 + i % 60;
        t.durationMs = 150000 + (i % 200) * 1000;
        rows.append(t);
    }
    if (!rows.isEmpty())
        library.insertRemoteRows(rows);
    return true;
}

struct Options
{
    int tracks = 0;
    bool local = false;
    bool queue = false;
    double changed = 0;
};

// Track i is one of the changed ones: evenly spread, floor(N * F) of them.
bool isChanged(const Options& options, int i)
{
    return options.changed > 0 && int(i * options.changed) != int((i + 1) * options.changed);
}

QString changedListFile(const Home& home)
{
    return home.root + QStringLiteral("/changed.txt");
}

// Local rows the way a scan of a tagged collection leaves them: twelve
// tracks to an album, ten albums to an artist.
bool fillLocalLibrary(const Home& home, const Options& options)
{
    qputenv("XDG_DATA_HOME", home.data().toUtf8());
    MusicLibrary library;
    if (!library.ensureDb())
        return false;
    const QString root = home.music() + QStringLiteral("/collection");
    QStringList queue;
    QStringList changed;
    QByteArray audio; // a short real file, copied for every changed track
    if (options.changed > 0) {
        const QString sample = home.root + QStringLiteral("/sample.flac");
        QString error;
        if (!testsupport::makeAudio(sample, {}, 0.2, &error)) {
            std::fprintf(stderr, "startup_bench: %s\n", qPrintable(error));
            return false;
        }
        QFile f(sample);
        if (!f.open(QIODevice::ReadOnly))
            return false;
        audio = f.readAll();
    }
    // One transaction on the library's own connection, as the scan writes.
    QSqlQuery upsert = library.prepareUpsert();
    QSqlDatabase::database(QStringLiteral("library"), false).transaction();
    for (int i = 0; i < options.tracks; ++i) {
        const int artist = i / 120;
        const int album = i / 12;
        Track t;
        t.artist = QStringLiteral("Example Artist %1").arg(artist);
        t.album = QStringLiteral("Example Album Title %1").arg(album);
        t.title = QStringLiteral("Example Song Title %1").arg(i);
        t.trackNo = 1 + i % 12;
        t.year = 1960 + album % 60;
        t.durationMs = 150000 + (i % 200) * 1000;
        t.bitrate = 320;
        const QString dir = root + QStringLiteral("/%1/%2 - %3").arg(t.artist).arg(t.year).arg(t.album);
        const QString path = dir + QStringLiteral("/%1 - %2.flac").arg(t.trackNo, 2, 10, QLatin1Char('0')).arg(t.title);
        if (i % 12 == 0 && !QDir().mkpath(dir))
            return false;
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        if (isChanged(options, i)) {
            file.write(audio);
            file.close();
            const testsupport::Tags tags {{QStringLiteral("TITLE"), t.title},
                                          {QStringLiteral("ARTIST"), t.artist},
                                          {QStringLiteral("ALBUM"), t.album},
                                          {QStringLiteral("TRACKNUMBER"), QString::number(t.trackNo)},
                                          {QStringLiteral("DATE"), QString::number(t.year)}};
            if (!testsupport::setTags(path, tags))
                return false;
            // Stored as the scan reads it, so that only the time differs.
            t = MusicLibrary::parseTags(path);
            changed.append(path);
        }
        file.close();
        t.url = QUrl::fromLocalFile(path);
        const qint64 mtime
            = QFileInfo(path).fileTime(QFileDevice::FileModificationTime, QTimeZone::UTC).toSecsSinceEpoch();
        library.upsert(upsert, t, mtime);
        if (options.queue)
            queue.append(path);
    }
    QSqlDatabase::database(QStringLiteral("library"), false).commit();
    if (options.queue)
        PlaylistStore().saveQueueCache(queue);
    QFile list(changedListFile(home));
    if (!list.open(QIODevice::WriteOnly))
        return false;
    list.write(changed.join(u'\n').toUtf8());
    return true;
}

// Sets the stored time of the changed files back by a second, so that the
// next start finds them changed.
bool markChanged(const Home& home)
{
    QFile list(changedListFile(home));
    if (!list.exists())
        return true;
    if (!list.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> paths = list.readAll().split('\n');
    if (paths.size() == 1 && paths.front().isEmpty())
        return true;
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench"));
        db.setDatabaseName(home.data() + QStringLiteral("/ZeruroRerori/Talven Player/library.db"));
        ok = db.open();
        if (ok) {
            db.transaction();
            QSqlQuery q(db);
            q.prepare(QStringLiteral("UPDATE tracks SET mtime = mtime - 1 WHERE path = ?"));
            for (const QByteArray& path : paths) {
                q.bindValue(0, QString::fromUtf8(path));
                ok = q.exec() && q.numRowsAffected() == 1 && ok;
            }
            db.commit();
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench"));
    if (!ok)
        std::fprintf(stderr, "startup_bench: could not mark the changed files\n");
    return ok;
}

bool prepare(const Home& home, const Options& options)
{
    QDir().mkpath(home.config() + QStringLiteral("/ZeruroRerori"));
    QDir().mkpath(home.data());
    QDir().mkpath(home.music());
    for (const char* name : {"/a.flac", "/b.mp3", "/c.ogg"}) {
        QString error;
        if (!testsupport::makeAudio(home.music() + QLatin1String(name), {{QStringLiteral("title"), QLatin1String(name + 1)}},
                                    1.0, &error)) {
            std::fprintf(stderr, "startup_bench: %s\n", qPrintable(error));
            return false;
        }
    }
    QSettings settings(home.config() + QStringLiteral("/ZeruroRerori/Talven Player.conf"), QSettings::IniFormat);
    settings.beginWriteArray(QStringLiteral("library/folders"));
    settings.setArrayIndex(0);
    settings.setValue(QStringLiteral("label"), QStringLiteral("music"));
    settings.setValue(QStringLiteral("path"), home.music());
    settings.endArray();
    if (options.local || options.queue)
        settings.setValue(QStringLiteral("ui/autoPlay"), false);
    settings.sync();
    if (options.local)
        return fillLocalLibrary(home, options);
    return fillLibrary(home, options.tracks);
}

struct Result
{
    double wallMs = -1;
    double peakRssMb = -1;
    int status = -1;
    double scanDoneMs = -1; // idle runs: spawn to the scan's "[scan] done" line
    double idleRssMb = -1;  // idle runs: resident size once it settled after that
};

double residentMb(pid_t pid)
{
    QFile statm(QStringLiteral("/proc/%1/statm").arg(pid));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    if (fields.size() < 2)
        return -1;
    return double(fields.at(1).toLongLong()) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// idle: without the quit at the scan's end; standard error is read for the
// scan's last line, then the resident size is sampled until it settles and
// the child is ended.
Result runOnce(const Home& home, bool idle = false)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        for (const char* drop : {"HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=", "TP_SCAN_QUIT="}) {
            if (entry.rfind(drop, 0) == 0)
                goto skip;
        }
        env.push_back(entry);
    skip:;
    }
    env.push_back("HOME=" + home.root.toStdString());
    env.push_back("XDG_CONFIG_HOME=" + home.config().toStdString());
    env.push_back("XDG_DATA_HOME=" + home.data().toStdString());
    env.push_back("XDG_CACHE_HOME=" + (home.root + QStringLiteral("/cache")).toStdString());
    if (!idle)
        env.push_back("TP_SCAN_QUIT=1");
    env.push_back("QT_QPA_PLATFORM=xcb");
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = TP_PLAYER_BIN;
    char* argv[] = {program.data(), nullptr};

    // Output goes to /dev/null: the log lines are not what is measured.
    int errPipe[2] = {-1, -1};
    if (idle && pipe2(errPipe, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (idle)
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    Result result;
    QElapsedTimer clock;
    clock.start();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (idle)
        ::close(errPipe[1]);
    if (spawned != 0) {
        if (idle)
            ::close(errPipe[0]);
        return result;
    }
    if (idle) {
        // The child's log, line by line, up to the scan's end (or its exit).
        std::string pending;
        char buffer[4096];
        bool done = false;
        while (!done) {
            const ssize_t n = ::read(errPipe[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            pending.append(buffer, size_t(n));
            done = pending.find("[scan] done") != std::string::npos;
            if (!done && pending.size() > 65536)
                pending.erase(0, pending.size() - 64);
        }
        if (done) {
            result.scanDoneMs = double(clock.nsecsElapsed()) / 1e6;
            // Keep the pipe drained on a thread-free loop: the child logs little now.
            fcntl(errPipe[0], F_SETFL, O_NONBLOCK);
            double last = residentMb(pid);
            int steady = 0;
            QElapsedTimer settle;
            settle.start();
            while (steady < 20 && settle.elapsed() < 10000) {
                usleep(50000);
                while (::read(errPipe[0], buffer, sizeof buffer) > 0) { }
                const double now = residentMb(pid);
                steady = std::abs(now - last) < 0.5 ? steady + 1 : 0;
                last = now;
            }
            result.idleRssMb = last;
        }
        kill(pid, SIGTERM);
        ::close(errPipe[0]);
    }
    int status = 0;
    rusage usage {};
    wait4(pid, &status, 0, &usage);
    result.wallMs = double(clock.nsecsElapsed()) / 1e6;
    result.peakRssMb = double(usage.ru_maxrss) / 1024.0;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (idle && result.idleRssMb >= 0)
        result.status = 0; // ended by the bench
    return result;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

struct Figures
{
    double wallP50 = 0;
    double peakRss = 0;
    double scanDoneMs = 0;
    double idleRss = 0;
};

bool measure(const QString& dir, const Options& options, int runs, Figures* figures)
{
    const Home home {dir};
    if (!prepare(home, options))
        return false;
    // The first start scans the folder cold and creates the settings; every
    // start after it is an ordinary one.
    if (!markChanged(home) || runOnce(home).status != 0) {
        std::fprintf(stderr, "startup_bench: the program failed on its first start\n");
        return false;
    }
    std::vector<double> walls;
    double peak = 0;
    for (int i = 0; i < runs; ++i) {
        if (!markChanged(home))
            return false;
        const Result r = runOnce(home);
        if (r.status != 0) {
            std::fprintf(stderr, "startup_bench: run %d ended with status %d\n", i, r.status);
            return false;
        }
        walls.push_back(r.wallMs);
        peak = std::max(peak, r.peakRssMb);
    }
    if (!markChanged(home))
        return false;
    const Result idle = runOnce(home, true);
    if (idle.idleRssMb < 0) {
        std::fprintf(stderr, "startup_bench: the start without quitting never ended its scan\n");
        return false;
    }
    figures->wallP50 = median(walls);
    figures->peakRss = peak;
    figures->scanDoneMs = idle.scanDoneMs;
    figures->idleRss = idle.idleRssMb;
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("TP_BENCH_UNDER_XVFB")) {
        std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                                   const_cast<char*>("-screen 0 1280x800x24"), const_cast<char*>("dbus-run-session"),
                                   const_cast<char*>("--")};
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        setenv("TP_BENCH_UNDER_XVFB", "1", 1);
        execvp("xvfb-run", args.data());
        std::perror("startup_bench: xvfb-run");
        return 1;
    }

    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
    QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
    registerTrackMetaTypes();

    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption tracksOption(QStringLiteral("tracks"), QStringLiteral("Stored tracks."),
                                          QStringLiteral("N"), QStringLiteral("10000"));
    const QCommandLineOption runsOption(QStringLiteral("runs"), QStringLiteral("Timed starts per library."),
                                        QStringLiteral("R"), QStringLiteral("5"));
    const QCommandLineOption localOption(QStringLiteral("local"), QStringLiteral("Local rows of scanned files."));
    const QCommandLineOption queueOption(QStringLiteral("queue"),
                                         QStringLiteral("The same local tracks as the saved queue (implies --local)."));
    parser.addOption(tracksOption);
    parser.addOption(runsOption);
    parser.addOption(localOption);
    const QCommandLineOption changedOption(
        QStringLiteral("changed"), QStringLiteral("Fraction of the local files found changed at every start (implies --local)."),
        QStringLiteral("F"), QStringLiteral("0"));
    parser.addOption(queueOption);
    parser.addOption(changedOption);
    parser.process(app);
    Options options;
    options.tracks = std::max(0, parser.value(tracksOption).toInt());
    options.queue = parser.isSet(queueOption);
    options.changed = std::clamp(parser.value(changedOption).toDouble(), 0.0, 1.0);
    options.local = parser.isSet(localOption) || options.queue || options.changed > 0;
    const int runs = std::max(1, parser.value(runsOption).toInt());

    QTemporaryDir full;
    QTemporaryDir empty;
    Figures stored, none;
    Options noTracks = options;
    noTracks.tracks = 0;
    if (!measure(full.path(), options, runs, &stored) || !measure(empty.path(), noTracks, runs, &none))
        return 1;
    const char* kind = options.queue ? "local+queue" : (options.local ? "local" : "remote");
    std::printf("startup_bench: tracks=%d rows=%s changed=%.3f runs=%d wall_ms_p50=%.0f peak_rss_mb=%.1f "
                "scan_done_ms=%.0f idle_rss_mb=%.1f empty_wall_ms_p50=%.0f empty_peak_rss_mb=%.1f "
                "empty_idle_rss_mb=%.1f\n",
                options.tracks, kind, options.changed, runs, stored.wallP50, stored.peakRss, stored.scanDoneMs,
                stored.idleRss, none.wallP50, none.peakRss, none.idleRss);
    return 0;
}
