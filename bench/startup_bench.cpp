// Start-up benchmark: the real talven-player binary, started with
// TP_SCAN_QUIT so that it quits as soon as its first scan has ended, against
// a library of N stored tracks (written through the library's own write
// path) plus a small real folder that the scan walks. Wall time is from the
// spawn to the reaped exit; peak RSS is the child's own high-water mark.
// The same runs with no stored rows give the empty figures.
//
//   startup_bench [--tracks N] [--runs R] [--local] [--queue]
//
// By default the stored rows are short remote rows. With --local they are
// local rows as a scan writes them (path, tags, album, year, length,
// bitrate) for empty files laid out as artist/album/track, stamped with the
// files' own times so that the start-up scan finds them unchanged. With
// --queue the same tracks are also the saved play queue, restored at start.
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
};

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
    return true;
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
};

Result runOnce(const Home& home)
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
    env.push_back("TP_SCAN_QUIT=1");
    env.push_back("QT_QPA_PLATFORM=xcb");
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = TP_PLAYER_BIN;
    char* argv[] = {program.data(), nullptr};

    // Output goes to /dev/null: the log lines are not what is measured.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    Result result;
    QElapsedTimer clock;
    clock.start();
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return result;
    }
    int status = 0;
    rusage usage {};
    wait4(pid, &status, 0, &usage);
    result.wallMs = double(clock.nsecsElapsed()) / 1e6;
    result.peakRssMb = double(usage.ru_maxrss) / 1024.0;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

bool measure(const QString& dir, const Options& options, int runs, double* wallP50, double* peakRss)
{
    const Home home {dir};
    if (!prepare(home, options))
        return false;
    // The first start scans the folder cold and creates the settings; every
    // start after it is an ordinary one.
    if (runOnce(home).status != 0) {
        std::fprintf(stderr, "startup_bench: the program failed on its first start\n");
        return false;
    }
    std::vector<double> walls;
    double peak = 0;
    for (int i = 0; i < runs; ++i) {
        const Result r = runOnce(home);
        if (r.status != 0) {
            std::fprintf(stderr, "startup_bench: run %d ended with status %d\n", i, r.status);
            return false;
        }
        walls.push_back(r.wallMs);
        peak = std::max(peak, r.peakRssMb);
    }
    *wallP50 = median(walls);
    *peakRss = peak;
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
    parser.addOption(queueOption);
    parser.process(app);
    Options options;
    options.tracks = std::max(0, parser.value(tracksOption).toInt());
    options.queue = parser.isSet(queueOption);
    options.local = parser.isSet(localOption) || options.queue;
    const int runs = std::max(1, parser.value(runsOption).toInt());

    QTemporaryDir full;
    QTemporaryDir empty;
    double wall = 0, rss = 0, emptyWall = 0, emptyRss = 0;
    Options none = options;
    none.tracks = 0;
    if (!measure(full.path(), options, runs, &wall, &rss) || !measure(empty.path(), none, runs, &emptyWall, &emptyRss))
        return 1;
    const char* kind = options.queue ? "local+queue" : (options.local ? "local" : "remote");
    std::printf("startup_bench: tracks=%d rows=%s runs=%d wall_ms_p50=%.0f peak_rss_mb=%.1f empty_wall_ms_p50=%.0f "
                "empty_peak_rss_mb=%.1f\n",
                options.tracks, kind, runs, wall, rss, emptyWall, emptyRss);
    return 0;
}
