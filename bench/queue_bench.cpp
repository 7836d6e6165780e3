// Queue table benchmark: how long the GUI thread is busy, from the change to
// the repainted table, when
//  1. the queue of N entries changes (one track appended), with the table in
//     queue order and sorted by each column,
//  2. a search answer of N library tracks is shown, and the search field is
//     cleared again, bringing the N queued entries back, with the table
//     sorted by title.
// Each figure is the median of R rounds. Targets: 50 ms per queue change,
// 100 ms per search keystroke, at N = 50,000. The sorted order is checked
// against a plain sort of the same texts.
//
//   queue_bench [--tracks N] [--rounds R]
//
// Run it offscreen (QT_QPA_PLATFORM=offscreen) inside tests/support/runtest --dbus.
// Each run keeps its settings, library and queue cache in a fresh temporary
// folder of its own, so a run never finds what an earlier one left.

#include <QApplication>
#include <QCollator>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLineEdit>
#include <QSettings>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

#include "app/mainwindow.h"
#include "app/playlistmodel.h"
#include "core/track.h"
#include "playback/playercontroller.h"

namespace {

double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0.0 : v.at(v.size() / 2);
}

// Titles, artists and albums with mixed case, accents and numbers, so the
// collation has real work to do.
Track makeTrack(int i, const QString& tag)
{
    static const char* const words[] = {"love", "Zebra", "éclair", "Night", "alpha", "Ölig", "river",
                                        "Sun",  "moon",  "Ångström", "beta", "café",  "Delta", "echo"};
    const int n = int(std::size(words));
    Track t;
    t.url = QUrl::fromLocalFile(QStringLiteral("/music/%1/Artist %2/%3.flac").arg(tag).arg(i % 900).arg(i));
    t.title = QStringLiteral("%1 %2 %3").arg(QLatin1StringView(words[i % n]),
                                             QLatin1StringView(words[(i / n) % n])).arg(i % 1000);
    t.artist = QStringLiteral("%1 Artist %2").arg(QLatin1StringView(words[(i * 7) % n])).arg(i % 900);
    t.album = QStringLiteral("%1 Album %2").arg(QLatin1StringView(words[(i * 3) % n])).arg(i % 4000);
    t.year = 1950 + i % 75;
    t.trackNo = 1 + i % 20;
    t.durationMs = 60000 + (i * 7919) % 600000;
    return t;
}

QList<Track> makeTracks(int count, const QString& tag)
{
    QList<Track> out;
    out.reserve(count);
    for (int i = 0; i < count; ++i)
        out.append(makeTrack(i, tag));
    return out;
}

void settle(QWidget* window)
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    window->repaint();
}

// Whether the table shows its text column in the order of the default
// locale's collation, which is what the stock proxy compares with.
bool sortedLikeCollator(const QTableView* view, int column)
{
    const QCollator collator;
    const QAbstractItemModel* model = view->model();
    QString previous;
    for (int row = 0; row < model->rowCount(); ++row) {
        const QString text = model->index(row, column).data().toString();
        if (row > 0 && collator.compare(previous, text) > 0)
            return false;
        previous = text;
    }
    return true;
}

double ms(const QElapsedTimer& clock)
{
    return double(clock.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char* argv[])
{
    // Chosen before anything asks for a standard path: the window restores
    // the queue cache it finds in the data folder, and the settings.
    QTemporaryDir home;
    if (!home.isValid()) {
        std::printf("no temporary folder\n");
        return 1;
    }
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        qputenv(name, (home.path() + u'/' + QLatin1StringView(name)).toUtf8());
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("tracks"), QStringLiteral("queued tracks and search results"),
                      QStringLiteral("N"), QStringLiteral("50000")});
    parser.addOption({QStringLiteral("rounds"), QStringLiteral("rounds"), QStringLiteral("R"), QStringLiteral("5")});
    parser.process(app);
    const int count = std::max(1, parser.value(QStringLiteral("tracks")).toInt());
    const int rounds = std::max(1, parser.value(QStringLiteral("rounds")).toInt());

    QSettings().clear();
    MainWindow window;
    window.resize(1200, 800);
    window.show();
    settle(&window);
    auto* player = window.findChild<PlayerController*>();
    auto* table = window.findChild<QTableView*>(QStringLiteral("queueTable"));
    auto* search = window.findChild<QLineEdit*>(QStringLiteral("searchEdit"));
    auto* searchTimer = window.findChild<QTimer*>(QStringLiteral("searchTimer"));
    if (!player || !table || !search || !searchTimer) {
        std::printf("main window parts not found\n");
        return 1;
    }

    player->enqueue(makeTracks(count, QStringLiteral("queue")));
    settle(&window);
    if (table->model()->rowCount() != count) {
        std::printf("unexpected queue size %d\n", table->model()->rowCount());
        return 1;
    }

    std::printf("queue table, %d entries, median of %d rounds (target 50 ms per change):\n", count, rounds);
    int extra = 0;
    struct Order
    {
        const char* name;
        int column;
    };
    const Order orders[] = {{"queue order", -1}, {"by title", 0},  {"by artist", 1}, {"by album", 2},
                            {"by year", 3},      {"by #", 4},      {"by length", 5}};
    for (const Order& order : orders) {
        table->sortByColumn(order.column, Qt::AscendingOrder);
        settle(&window);
        QList<double> change;
        for (int r = 0; r < rounds; ++r) {
            const QList<Track> one{makeTrack(count + extra++, QStringLiteral("extra"))};
            QElapsedTimer clock;
            clock.start();
            player->enqueue(one);
            settle(&window);
            change.append(ms(clock));
        }
        const bool ordered = order.column < 0 || order.column > 2 || sortedLikeCollator(table, order.column);
        std::printf("  queue change, %-12s %8.1f ms%s\n", order.name, median(change),
                    ordered ? "" : "  (rows out of order!)");
        std::fflush(stdout);
    }

    // Search: the field is edited, the debounce fires (the empty library
    // answers with nothing), then the answer for the text is shown.
    table->sortByColumn(0, Qt::AscendingOrder);
    const QList<Track> results = makeTracks(count, QStringLiteral("found"));
    QList<double> shown, cleared;
    for (int r = 0; r < rounds; ++r) {
        const QString text = QStringLiteral("e%1").arg(r);
        search->setText(text);
        searchTimer->stop();
        QMetaObject::invokeMethod(searchTimer, "timeout");
        QElapsedTimer wait;
        wait.start();
        while (wait.elapsed() < 300)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        settle(&window);

        QElapsedTimer clock;
        clock.start();
        QMetaObject::invokeMethod(&window, "onSearchResults", Q_ARG(QString, text), Q_ARG(QList<Track>, results));
        settle(&window);
        shown.append(ms(clock));
        if (table->model()->rowCount() != count)
            std::printf("  unexpected result rows %d\n", table->model()->rowCount());

        clock.restart();
        search->clear();
        settle(&window);
        cleared.append(ms(clock));
        if (table->model()->rowCount() != count + extra)
            std::printf("  unexpected queue rows %d\n", table->model()->rowCount());
    }
    // Late tags patch a row in place; the sorted table must follow.
    auto* model = window.findChild<PlaylistModel*>();
    model->updateTrack(count / 2, QStringLiteral("Aaa late title"), {}, {}, 0, 0);
    model->updateTrack(count / 3, QStringLiteral("zzz late title"), {}, {}, 0, 0);
    settle(&window);
    const bool patchedInOrder = sortedLikeCollator(table, 0);

    std::printf("search, sorted by title (target 100 ms per keystroke):\n");
    std::printf("  %d results shown:          %8.1f ms\n", count, median(shown));
    std::printf("  field cleared, queue back:  %8.1f ms%s\n", median(cleared),
                sortedLikeCollator(table, 0) ? "" : "  (rows out of order!)");
    if (!patchedInOrder)
        std::printf("  rows out of order after late tags!\n");
    return 0;
}
