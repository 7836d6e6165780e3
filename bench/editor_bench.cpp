// Playlist editor benchmark: how long the GUI thread is busy when the editor
//  1. opens on a stored playlist of N tracks (the dialog built, the playlist
//     read and resolved, the window shown and laid out),
//  2. adds N library rows to a new playlist ("select all", then "▶"),
//  3. removes them all again ("select all", then "◀"),
// with a library of N tracks. Each figure is the median of R rounds; the
// target is 0.3 s for each at N = 10,000.
//
//   editor_bench [--tracks N] [--rounds R]
//
// Run it offscreen (QT_QPA_PLATFORM=offscreen) inside tests/support/runtest.

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QLabel>
#include <QListView>
#include <QListWidget>
#include <QStandardPaths>
#include <QToolButton>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "core/playliststore.h"
#include "core/track.h"
#include "dialogs/playlisteditordialog.h"

namespace {

double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0.0 : v.at(v.size() / 2);
}

QList<Track> makeLibrary(int count)
{
    QList<Track> out;
    out.reserve(count);
    for (int i = 0; i < count; ++i) {
        Track t;
        t.url = QUrl::fromLocalFile(QStringLiteral("/music/Artist %1/Album %2/%3 Song number %4.flac")
                                        .arg(i % 700)
                                        .arg(i % 2500)
                                        .arg(i % 20)
                                        .arg(i));
        t.title = QStringLiteral("Song number %1").arg(i);
        t.artist = QStringLiteral("Artist %1").arg(i % 700);
        t.album = QStringLiteral("Album %1").arg(i % 2500);
        t.durationMs = 120000 + (i % 240) * 1000;
        out.append(t);
    }
    return out;
}

// Runs what the show and the changes posted: layout and the first paint.
void settle(QWidget* window)
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    window->repaint();
}

double ms(const QElapsedTimer& clock)
{
    return double(clock.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setApplicationName(QStringLiteral("editor-bench"));
    registerTrackMetaTypes();
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("tracks"), QStringLiteral("tracks in the library and the playlist"),
                      QStringLiteral("N"), QStringLiteral("10000")});
    parser.addOption({QStringLiteral("rounds"), QStringLiteral("rounds"), QStringLiteral("R"), QStringLiteral("3")});
    parser.process(app);
    const int count = std::max(1, parser.value(QStringLiteral("tracks")).toInt());
    const int rounds = std::max(1, parser.value(QStringLiteral("rounds")).toInt());

    const QList<Track> library = makeLibrary(count);
    QHash<QString, Track> byKey;
    QStringList keys;
    for (const Track& t : library) {
        byKey.insert(storedKey(t), t);
        keys.append(storedKey(t));
    }
    // Resolving as the main window does: one lookup per stored key.
    auto resolver = [&byKey](const QList<QString>& wanted) {
        QList<Track> out;
        out.reserve(wanted.size());
        for (const QString& key : wanted) {
            Track t = byKey.value(key);
            if (t.url.isEmpty())
                t.url = urlFromStoredKey(key);
            out.append(t);
        }
        return out;
    };

    QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
    PlaylistStore store;
    if (!store.write(QStringLiteral("Big"), keys)) {
        std::printf("could not write the stored playlist\n");
        return 1;
    }
    PlaylistStore emptyStore;

    QList<double> open, add, remove;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer clock;
        clock.start();
        auto opened = std::make_unique<PlaylistEditorDialog>(library, &store, resolver, QStringLiteral("Big"));
        opened->show();
        settle(opened.get());
        open.append(ms(clock));
        if (opened->findChild<QListWidget*>(QStringLiteral("playlistList"))->count() != count)
            std::printf("  unexpected playlist size on opening\n");
        opened.reset();

        // A new playlist: the store that knows the big one would open it.
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
        PlaylistEditorDialog dialog(library, &emptyStore, resolver, QString());
        dialog.show();
        settle(&dialog);
        auto* libraryView = dialog.findChild<QListView*>(QStringLiteral("libraryView"));
        auto* rows = dialog.findChild<QListWidget*>(QStringLiteral("playlistList"));
        auto* addButton = dialog.findChild<QToolButton*>(QStringLiteral("addButton"));
        auto* removeButton = dialog.findChild<QToolButton*>(QStringLiteral("removeButton"));

        clock.restart();
        libraryView->selectAll();
        addButton->click();
        settle(&dialog);
        add.append(ms(clock));
        if (rows->count() != count)
            std::printf("  unexpected playlist size after adding: %d\n", rows->count());

        clock.restart();
        rows->selectAll();
        removeButton->click();
        settle(&dialog);
        remove.append(ms(clock));
        if (rows->count() != 0)
            std::printf("  unexpected playlist size after removing: %d\n", rows->count());
        if (!dialog.findChild<QLabel*>(QStringLiteral("rightFooter"))->text().startsWith(QStringLiteral("0 ")))
            std::printf("  footer not updated after removing\n");
        dialog.markDirty(false);

        if (!store.write(QStringLiteral("Big"), keys)) {
            std::printf("could not write the stored playlist\n");
            return 1;
        }
    }
    std::printf("playlist editor, %d tracks, median of %d rounds (target 300 ms each):\n", count, rounds);
    std::printf("  open on a stored playlist: %8.1f ms\n", median(open));
    std::printf("  select all, add:           %8.1f ms\n", median(add));
    std::printf("  select all, remove:        %8.1f ms\n", median(remove));
    return 0;
}
