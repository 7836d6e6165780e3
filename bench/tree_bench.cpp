// Library tree benchmark: how long the GUI thread is busy with the tree.
//  1. The Remote and Subsonic branches rebuilt from a full library list (this
//     runs on every list the library sends).
//  2. Opening a large folder: one level listed, each sub-folder checked for
//     content.
//  3. The stored keys under the whole Remote branch and under the folder (what
//     "Play now" and "Add to queue" compute when triggered).
//
//   tree_bench [--web N] [--subsonic N] [--files N] [--dirs N] [--rounds R]
//
// Run it offscreen (QT_QPA_PLATFORM=offscreen) inside tests/support/runtest --dbus.

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QStandardItemModel>
#include <QStandardPaths>
#include <QTreeView>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "app/mainwindow.h"
#include "core/track.h"
#include "tests/support/testsupport.h"

// Fills a real MainWindow with synthetic data, times four operations on its tree and prints the
// median of each. TreeBench is a thin adapter over the window's own fields, so main can prepare
// state outside the timed stretch and time one call alone. Order matters: the library goes in
// before the refreshes, the refreshes build the branch whose keys are read next, and the library
// is emptied before the folder rounds. An unexpected count is printed but the exit code stays 0.
class TreeBench
{
public:
    explicit TreeBench(MainWindow* w)
        : window(w)
    {
    }

    void setLibrary(const QList<Track>& tracks)
    {
        // The list and its index must change together: trackIndex maps a URL key to a row of
        // libraryTracks, so entries kept from an earlier list would point at the wrong track or
        // past the end. The tree itself is not rebuilt here.
        window->libraryTracks = tracks;
        window->trackIndex.clear();
        for (int row = 0; row < tracks.size(); ++row)
            window->trackIndex.insert(indexKey(tracks.at(row).url), row);
    }
    void refresh() { window->refreshRemoteNode(); }
    void setFolder(const QString& path)
    {
        window->folders = {{QStringLiteral("big"), path}};
        window->rebuildTree();
    }
    QStandardItemModel* model() const { return window->treeModel; }
    QTreeView* view() const { return window->treeView; }
    QStringList keys(const QModelIndex& index) const { return window->keysForIndex(index); }

private:
    MainWindow* window;
};

namespace {

double median(QList<double> v)
{
    // The list is taken by value, so sorting leaves the caller's samples in order. An even count
    // yields the upper middle value: four samples give the third smallest.
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0.0 : v.at(v.size() / 2);
}

QList<Track> makeLibrary(int web, int subsonic)
{
    QList<Track> out;
    out.reserve(web + subsonic);
    // The running number in each URL keeps all tracks distinct, while the remainders form the
    // groups: track 1234 gets host234 and "Album 4". The default 25000 tracks spread over 500
    // hosts, 50 on each.
    for (int i = 0; i < web; ++i) {
        Track t;
        t.url = QUrl(QStringLiteral("https://host%1.example/watch?v=%2").arg(i % 500).arg(i));
        t.title = QStringLiteral("Web %1").arg(i);
        t.album = QStringLiteral("Album %1").arg(i % 10);
        out.append(t);
    }
    // Since 1000 divides 4000, an album name belongs to one artist: songs 321 and 4321 both get
    // "Artist 321" and "Album 321". The three servers cut across albums, as those two songs sit on
    // srv0 and srv1.
    for (int i = 0; i < subsonic; ++i) {
        Track t;
        t.url = QUrl(QStringLiteral("subsonic://srv%1/%2").arg(i % 3).arg(i));
        t.title = QStringLiteral("Song %1").arg(i);
        t.artist = QStringLiteral("Artist %1").arg(i % 1000);
        t.album = QStringLiteral("Album %1").arg(i % 4000);
        out.append(t);
    }
    return out;
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    // Has to come before the window exists, so that the writable locations it asks QStandardPaths
    // for are the test ones.
    QStandardPaths::setTestModeEnabled(true);
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("web"), QStringLiteral("web tracks"), QStringLiteral("N"), QStringLiteral("25000")});
    parser.addOption(
        {QStringLiteral("subsonic"), QStringLiteral("Subsonic songs"), QStringLiteral("N"), QStringLiteral("25000")});
    parser.addOption({QStringLiteral("files"), QStringLiteral("audio files in the folder"), QStringLiteral("N"),
                      QStringLiteral("5000")});
    parser.addOption({QStringLiteral("dirs"), QStringLiteral("sub-folders, 10 files each"), QStringLiteral("N"),
                      QStringLiteral("500")});
    parser.addOption({QStringLiteral("rounds"), QStringLiteral("rounds"), QStringLiteral("R"), QStringLiteral("5")});
    parser.process(app);
    const int web = parser.value(QStringLiteral("web")).toInt();
    const int subsonic = parser.value(QStringLiteral("subsonic")).toInt();
    const int files = parser.value(QStringLiteral("files")).toInt();
    const int dirs = parser.value(QStringLiteral("dirs")).toInt();
    // Zero, negative or non-numeric input (toInt() gives 0) still runs one round, so each median
    // has a sample.
    const int rounds = std::max(1, parser.value(QStringLiteral("rounds")).toInt());

    QSettings().clear();
    MainWindow window;
    window.show();
    TreeBench bench(&window);

    const QList<Track> library = makeLibrary(web, subsonic);
    bench.setLibrary(library);
    QList<double> refresh;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer clock;
        clock.start();
        bench.refresh();
        // Nanoseconds to milliseconds, keeping the fraction: 2500000 ns is recorded as 2.5.
        refresh.append(double(clock.nsecsElapsed()) / 1e6);
    }
    std::printf("remote and subsonic branches, %d web + %d subsonic tracks: median %.1f ms per rebuild\n", web,
                subsonic, median(refresh));

    QList<double> remoteKeys;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer clock;
        clock.start();
        // Top-level row 1 is taken to be the Remote branch. Its key count must equal the web
        // tracks alone, so Subsonic keys or a different row order show up as a mismatch below.
        const QStringList keys = bench.keys(bench.model()->item(1)->index());
        remoteKeys.append(double(clock.nsecsElapsed()) / 1e6);
        if (keys.size() != web)
            std::printf("  unexpected key count %lld\n", static_cast<long long>(keys.size()));
    }
    std::printf("keys under Remote (%d tracks): median %.1f ms\n", web, median(remoteKeys));

    const QString folder = testsupport::testTmp() + QStringLiteral("/tree-bench");
    // Files left by an earlier run with larger counts would be listed too and upset the row and
    // key checks.
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    for (int i = 0; i < files; ++i) {
        // Zero-padded to five digits, so file 42 is "track 00042.flac" and name order equals
        // number order up to 99999. One byte is enough, as only listing is measured.
        QFile f(folder + QStringLiteral("/track %1.flac").arg(i, 5, 10, QLatin1Char('0')));
        if (f.open(QIODevice::WriteOnly))
            f.write("x");
    }
    for (int d = 0; d < dirs; ++d) {
        const QString sub = folder + QStringLiteral("/dir %1").arg(d, 4, 10, QLatin1Char('0'));
        QDir().mkpath(sub);
        for (int i = 0; i < 10; ++i) {
            QFile f(sub + QStringLiteral("/song %1.mp3").arg(i));
            if (f.open(QIODevice::WriteOnly))
                f.write("x");
        }
    }
    // Emptied before the first setFolder(), so the rebuilt tree holds no library tracks during the
    // folder rounds.
    bench.setLibrary({});
    QList<double> expand;
    QList<double> folderKeys;
    for (int r = 0; r < rounds; ++r) {
        // Rebuilt in each round, outside the timed part, so that expand() meets a fresh folder
        // node instead of one already opened. The index is fetched again afterwards because a
        // plain QModelIndex does not outlive such a change to the model.
        bench.setFolder(folder);
        const QModelIndex root = bench.model()->index(0, 0);
        QElapsedTimer clock;
        clock.start();
        bench.view()->expand(root);
        expand.append(double(clock.nsecsElapsed()) / 1e6);
        // Only direct children count here: 5000 files and 500 sub-folders make 5500 rows by
        // default.
        if (bench.model()->rowCount(root) != files + dirs)
            std::printf("  unexpected row count %d\n", bench.model()->rowCount(root));
        clock.restart();
        const QStringList keys = bench.keys(root);
        folderKeys.append(double(clock.nsecsElapsed()) / 1e6);
        // The sub-folders were never expanded, yet their files must be included: 5000 + 500 * 10 =
        // 10000 keys by default.
        if (keys.size() != files + dirs * 10)
            std::printf("  unexpected key count %lld\n", static_cast<long long>(keys.size()));
    }
    std::printf("opening a folder of %d files and %d sub-folders: median %.1f ms\n", files, dirs, median(expand));
    std::printf("keys under that folder (%d files at any depth): median %.1f ms\n", files + dirs * 10,
                median(folderKeys));
    QDir(folder).removeRecursively();
    return 0;
}
