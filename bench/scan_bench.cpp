// Folder-scan benchmark: drives MusicLibrary on its own thread the way the
// main window does (queued requestScan, answers by signal) through a cold
// scan, a warm scan with nothing changed and a scan after touching 1% of the
// files, and compares the cold scan with a bare TagLib loop over the same
// files on as many threads as the scan pool uses. It also reports the share
// of the tag-nesting guard in reading the tags.
//
// Two floors: the bench's own (a FileRef by path, one tag and the length),
// and a full one that reads what a scan must, each file opened by path with
// a FileRef and its title, artist, album, track number, year and audio
// properties taken, measured right before and after the cold scan. The
// cold scan's target is 1.2 times the full floor.
//
//   scan_bench [--data DIR] FOLDER...
//
// Without --data the library lives in a fresh temporary folder; with it the
// library.db is written into DIR and kept.

#include "core/libraryfolder.h"
#include "core/track.h"
#include "library/musiclibrary.h"
#include "library/filereadstream.h"
#include "library/tagguard.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>

#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace {

class Client : public QObject
{
    Q_OBJECT
signals:
    void requestScan(const QStringList& folders);
};

// The audio files the scan will see: same patterns, same hidden-file and
// symlink rules, each path once.
QStringList audioFiles(const QStringList& folders)
{
    QStringList files;
    QSet<QString> seen;
    for (const QString& folder : folders) {
        QDirIterator it(folder, audioGlobs(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (!seen.contains(path)) {
                seen.insert(path);
                files << path;
            }
        }
    }
    return files;
}

// Opens each file by path with a FileRef on the given thread count and hands
// it to read, whose sum is kept so that the reads are not optimised away.
template <typename F>
qint64 timedFloor(const QStringList& files, int threads, F read)
{
    QThreadPool pool;
    pool.setMaxThreadCount(threads);
    std::atomic<qint64> sink { 0 };
    QElapsedTimer clock;
    clock.start();
    QtConcurrent::blockingMap(&pool, files, [&sink, &read](const QString& path) {
        const QByteArray name = QFile::encodeName(path);
        const TagLib::FileRef ref(name.constData(), true, TagLib::AudioProperties::Average);
        if (ref.isNull())
            return;
        qint64 v = 0;
        if (const TagLib::Tag* tag = ref.tag())
            v += read(*tag);
        if (const TagLib::AudioProperties* p = ref.audioProperties())
            v += p->lengthInMilliseconds() + p->bitrate();
        sink += v;
    });
    return clock.elapsed();
}

qint64 tagLibFloor(const QStringList& files, int threads)
{
    return timedFloor(files, threads,
                      [](const TagLib::Tag& tag) { return qint64(tag.title().size() + tag.year()); });
}

// What a scan must read of each file, as plainly as TagLib allows.
qint64 fullFloor(const QStringList& files, int threads)
{
    return timedFloor(files, threads, [](const TagLib::Tag& tag) {
        return qint64(tag.title().to8Bit(true).size() + tag.artist().to8Bit(true).size()
                      + tag.album().to8Bit(true).size())
            + tag.track() + tag.year();
    });
}

// The same files through a per-file function on the scan's thread count.
template <typename F>
qint64 timedLoop(const QStringList& files, int threads, F each)
{
    QThreadPool pool;
    pool.setMaxThreadCount(threads);
    pool.setStackSize(16 * 1024 * 1024);
    QElapsedTimer clock;
    clock.start();
    QtConcurrent::blockingMap(&pool, files, each);
    return clock.elapsed();
}

long peakRssKb()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char** argv)
{
    // The data folder must be chosen before anything asks for standard paths.
    QString dataDir;
    for (int i = 1; i + 1 < argc; ++i)
        if (qstrcmp(argv[i], "--data") == 0)
            dataDir = QFile::decodeName(argv[i + 1]);

    QTemporaryDir xdg;
    if (!xdg.isValid()) {
        std::fprintf(stderr, "scan_bench: no temporary folder\n");
        return 1;
    }
    qputenv("XDG_DATA_HOME", QFile::encodeName(xdg.path()));
    if (!qEnvironmentVariableIsSet("TP_SCAN_BENCH"))
        qputenv("TP_SCAN_BENCH", "1");

    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
    QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
    registerTrackMetaTypes();

    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({ QStringLiteral("data"), QStringLiteral("Keep the library in DIR."), QStringLiteral("DIR") });
    parser.addPositionalArgument(QStringLiteral("folders"), QStringLiteral("Music folders to scan."),
                                 QStringLiteral("FOLDER..."));
    parser.process(app);
    QStringList folders;
    for (const QString& f : parser.positionalArguments())
        folders << QFileInfo(f).absoluteFilePath();
    if (folders.isEmpty())
        parser.showHelp(2);

    if (!dataDir.isEmpty()) {
        // The application data folder is a link to DIR, so library.db lands there.
        const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        QDir().mkpath(QFileInfo(appData).absolutePath());
        QDir().mkpath(dataDir);
        if (!QFile::link(QFileInfo(dataDir).absoluteFilePath(), appData)) {
            std::fprintf(stderr, "scan_bench: cannot use %s\n", qPrintable(dataDir));
            return 1;
        }
    }

    const QStringList files = audioFiles(folders);
    if (files.isEmpty()) {
        std::fprintf(stderr, "scan_bench: no audio files found\n");
        return 1;
    }
    const int threads = std::min(QThread::idealThreadCount(), 2);
    // Timed again after the scans and the faster run kept: the first pass
    // pays for a cold page cache that the cold scan would then be spared.
    const qint64 floorBeforeMs = tagLibFloor(files, threads);
    std::fprintf(stderr, "scan_bench: TagLib floor %lld ms for %lld files on %d thread(s)\n",
                 static_cast<long long>(floorBeforeMs), static_cast<long long>(files.size()), threads);

    QThread libraryThread;
    libraryThread.setObjectName(QStringLiteral("library"));
    auto* library = new MusicLibrary;
    library->moveToThread(&libraryThread);
    QObject::connect(&libraryThread, &QThread::finished, library, &QObject::deleteLater);
    Client client;
    QObject::connect(&client, &Client::requestScan, library, &MusicLibrary::scan);

    QEventLoop loop;
    qsizetype appended = 0;
    qsizetype loaded = 0;
    QObject::connect(library, &MusicLibrary::tracksAppended, &client,
                     [&appended](const QList<Track>& t) { appended += t.size(); });
    QObject::connect(library, &MusicLibrary::libraryLoaded, &client,
                     [&loaded](const QList<Track>& t) { loaded = t.size(); });
    QObject::connect(library, &MusicLibrary::scanStatus, &client, [&loop](const QString& message) {
        if (message.isEmpty())
            loop.quit();
    });
    libraryThread.start();

    const auto runScan = [&](const char* name) {
        appended = 0;
        QElapsedTimer clock;
        clock.start();
        emit client.requestScan(folders);
        loop.exec();
        const qint64 ms = clock.elapsed();
        std::fprintf(stderr, "scan_bench: %s scan %lld ms, library %lld, appended %lld\n", name,
                     static_cast<long long>(ms), static_cast<long long>(loaded), static_cast<long long>(appended));
        return ms;
    };

    const qint64 fullBeforeMs = fullFloor(files, threads);
    const qint64 coldMs = runScan("cold");
    const qint64 fullAfterMs = fullFloor(files, threads);
    const qint64 fullMs = std::min(fullBeforeMs, fullAfterMs);
    std::fprintf(stderr, "scan_bench: full floor %lld ms before and %lld ms after the cold scan\n",
                 static_cast<long long>(fullBeforeMs), static_cast<long long>(fullAfterMs));
    const qint64 warmMs = runScan("warm");

    // Touch 1% of the files (at least one) so that their modification time changes.
    qsizetype touched = 0;
    for (qsizetype i = 0; i < files.size(); i += 100) {
        QFile f(files.at(i));
        const QDateTime then = QFileInfo(f).lastModified().addSecs(5);
        if (f.open(QIODevice::ReadWrite) && f.setFileTime(then, QFileDevice::FileModificationTime))
            ++touched;
    }
    const qint64 touchedMs = runScan("touched");

    library->stop();
    libraryThread.quit();
    libraryThread.wait();

    const qint64 floorAfterMs = tagLibFloor(files, threads);
    std::fprintf(stderr, "scan_bench: TagLib floor again %lld ms\n", static_cast<long long>(floorAfterMs));
    const qint64 floorMs = std::min(floorBeforeMs, floorAfterMs);
    // The nesting guard's share of the tag reading: the pass parseTags makes
    // (one open, the guard, then TagLib on the same stream), with the time
    // spent in the guard summed over the threads.
    std::atomic<int> refused { 0 };
    std::atomic<qint64> guardNs { 0 };
    const qint64 passMs = timedLoop(files, threads, [&refused, &guardNs](const QString& path) {
        FileReadStream stream(path);
        QElapsedTimer clock;
        clock.start();
        const bool safe = tagguard::safeToParse(stream);
        guardNs += clock.nsecsElapsed();
        if (!safe) {
            ++refused;
            return;
        }
        stream.clear();
        stream.seek(0);
        const TagLib::FileRef ref(&stream, true, TagLib::AudioProperties::Average);
    });
    const double guardMs = double(guardNs.load()) / 1e6 / threads;
    std::fprintf(stderr,
                 "scan_bench: nesting guard %.1f ms of a %lld ms tag pass on %d thread(s), %.1f%% of the cold scan "
                 "(%d refused)\n",
                 guardMs, static_cast<long long>(passMs), threads, coldMs > 0 ? 100.0 * guardMs / double(coldMs) : 0.0,
                 refused.load());

    const double coldVsFull = fullMs > 0 ? double(coldMs) / double(fullMs) : 0.0;
    std::printf("scan_bench: files=%lld cold_ms=%lld warm_ms=%lld touched_ms=%lld floor_ms=%lld cold_vs_floor=%.2f "
                "full_floor_ms=%lld cold_vs_full_floor=%.2f (target 1.2: %s) "
                "warm_vs_floor=%.2f guard_ms=%.1f guard_share=%.3f touched_files=%lld peak_rss_kb=%ld\n",
                static_cast<long long>(files.size()), static_cast<long long>(coldMs), static_cast<long long>(warmMs),
                static_cast<long long>(touchedMs), static_cast<long long>(floorMs),
                floorMs > 0 ? double(coldMs) / double(floorMs) : 0.0, static_cast<long long>(fullMs), coldVsFull,
                coldVsFull <= 1.2 ? "met" : "MISSED",
                floorMs > 0 ? double(warmMs) / double(floorMs) : 0.0, guardMs,
                coldMs > 0 ? guardMs / double(coldMs) : 0.0, static_cast<long long>(touched), peakRssKb());
    if (!dataDir.isEmpty())
        std::printf("scan_bench: library kept in %s\n", qPrintable(QDir(dataDir).absoluteFilePath(QStringLiteral("library.db"))));
    std::fflush(stdout);
    return 0;
}

#include "scan_bench.moc"
