// The main window in process, with its real library thread, player and
// queue model: what the binary cannot show cheaply from outside.
#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QLayout>
#include <QMenu>
#include <QStandardItemModel>
#include <QTextDocument>
#include <QSettings>
#include <QSignalSpy>
#include <QSlider>
#include <QSortFilterProxyModel>
#include <QSplitter>
#include <QStandardPaths>
#include <QTableView>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include <cstdlib>
#include <memory>

#include "app/mainwindow.h"
#include "app/playlistmodel.h"
#include "app/statusstack.h"
#include "core/format.h"
#include "core/keys.h"
#include "core/playliststore.h"
#include "core/settings.h"
#include "core/theme.h"
#include "library/musiclibrary.h"
#include "playback/playercontroller.h"
#include "tests/support/audiofiles.h"
#include "tests/support/httpserver.h"
#include "tests/support/testsupport.h"

// Qt Test runs the private slots one by one, with init() and cleanup() around each test function
// and each of its data rows. A typical test writes tracks with makeFolder(), lets setFolders()
// store and scan the folder, opens a MainWindow, and then works through named child widgets or the
// window's own members. setFolders() has to come before openWindow() for the tracks to be in the
// window's first list. Results from the library and the player arrive through the event loop, so
// checks on them wait with QTRY macros or waitForLibrary().
class MainWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void idleHint_data();
    void idleHint();
    void scanBatchesCanBePlayed();
    void scanProgressOfManyFilesQueuesFewCallsAndEndsOnTheLast();
    void compactLayoutFollowsTheWidth();
    void searchIsDebouncedAndAnswersMustMatchTheField();
    void clearingTheSearchShowsTheQueueAgain();
    void activatedSearchResultPlaysThatTrack_data();
    void activatedSearchResultPlaysThatTrack();
    void sortedQueueActivatesTheRowItShows();
    void restoredQueueIsNotMarkedModified();
    void restoredWebTracksTakeTheirStreamTags();
    void volumeIsStoredOnlyWhenTheSliderIsReleased();
    void playerReportsDoNotFeedBack();
    void visualizerIsMadeOnlyWhenEnabled();
    void clickOnTheSeekGrooveSeeks();
    void iconsTakeTheTextColour_data();
    void iconsTakeTheTextColour();
    void repeatedTrackHighlightsThePlayingEntry_data();
    void repeatedTrackHighlightsThePlayingEntry();
    void outsideTextNeverWidensTheWindow_data();
    void outsideTextNeverWidensTheWindow();
    void hugeTagIsCutWhereItIsShown();
    void longTagsNeverCoverTheArt_data();
    void longTagsNeverCoverTheArt();
    void statusLineLeavesTheTransportBarInPlace_data();
    void statusLineLeavesTheTransportBarInPlace();
    void outsideTextIsPlainInTitleMenusAndTooltips();

private:
    // A folder of generated tracks with these titles (artist "Band").
    QString makeFolder(const QString& name, const QStringList& titles);
    // Sets the library folders and scans them once beforehand, so that the
    // window's first list already holds every track.
    void setFolders(const QStringList& paths);
    // The caller owns the window, so it is destroyed when the test's scope ends, including when a
    // failed check returns early.
    std::unique_ptr<MainWindow> openWindow();
    bool waitForLibrary(MainWindow* window, int n);
    QList<Track> library(MainWindow* window) const { return window->libraryTracks; }
    PlayerController* player(MainWindow* window) const { return window->player; }
    void disconnectLibrarySearch(MainWindow* window);

    // Looks a child up by both its type and its object name, so a widget found under another type
    // counts as missing. The warning puts the name in the log before the null result reaches the
    // caller.
    template <typename T>
    T* find(MainWindow* window, const char* name)
    {
        T* widget = window->findChild<T*>(QLatin1String(name));
        if (!widget)
            qWarning("no widget named %s", name);
        return widget;
    }

    int created = 0;
};

// Gives each test and each data row an empty store. The default QSettings and the app data
// directory both follow the names set in main(), so a value kept from an earlier row would change
// what the next window restores at start-up.
void MainWindowTest::init()
{
    QSettings().clear();
    QSettings().sync();
    QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
}

void MainWindowTest::cleanup()
{
    QSettings().clear();
}

QString MainWindowTest::makeFolder(const QString& name, const QStringList& titles)
{
    const QString dir = testsupport::testTmp() + QStringLiteral("/") + name;
    QDir().mkpath(dir);
    for (int i = 0; i < titles.size(); ++i) {
        const QString path = dir + QStringLiteral("/%1.flac").arg(i + 1, 2, 10, QLatin1Char('0'));
        // Data rows of one test share their folder, so a file that exists is kept as it is. A
        // folder name must therefore stand for the same titles in every call, since new titles for
        // an old name would not be written.
        if (!QFile::exists(path))
            testsupport::makeAudio(path,
                                   {{QStringLiteral("title"), titles.at(i)},
                                    {QStringLiteral("artist"), QStringLiteral("Band")},
                                    {QStringLiteral("track"), QString::number(i + 1)}},
                                   // Long enough that none ends during a test.
                                   20.0 + i);
    }
    return dir;
}

// Runs a scan to its end with a library of its own on a temporary thread. The window opened
// afterwards then loads stored rows instead of racing a first scan.
void MainWindowTest::setFolders(const QStringList& paths)
{
    QSettings file;
    testsupport::writeFolders(file, paths);
    file.sync();

    QThread thread;
    auto* library = new MusicLibrary;
    library->moveToThread(&thread);
    // The library belongs to the other thread, so it is deleted there: Qt carries out deferred
    // deletions as a thread finishes. Deleting it directly from this thread would break that
    // ownership.
    connect(&thread, &QThread::finished, library, &QObject::deleteLater);
    bool done = false;
    // An empty status message is taken as the end of the scan. With this object as context the
    // lambda runs in the test's thread, so the flag is written and read by one thread only.
    connect(library, &MusicLibrary::scanStatus, this, [&done](const QString& message) {
        if (message.isEmpty())
            done = true;
    });
    thread.start();
    QMetaObject::invokeMethod(library, "scan", Qt::QueuedConnection, Q_ARG(QStringList, paths));
    QTRY_VERIFY_WITH_TIMEOUT(done, 30000);
    // The thread has to stop before the QThread object leaves scope. Waiting for it also means
    // this library no longer works on the stored data when the window opens its own.
    thread.quit();
    thread.wait();
}

// The window is shown at once because isVisible() on its children, focus and layout all depend on
// a shown parent.
std::unique_ptr<MainWindow> MainWindowTest::openWindow()
{
    auto window = std::make_unique<MainWindow>();
    window->show();
    return window;
}

// Polls for an exact track count and runs the event loop for 20 ms between looks, so that the
// library's queued answers can be delivered. With n = 0 it returns true at once, before anything
// has loaded, so it proves nothing about an empty library. A timeout returns false, and the
// caller's QVERIFY then fails on its own line.
bool MainWindowTest::waitForLibrary(MainWindow* window, int n)
{
    QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired()) {
        if (window->libraryTracks.size() == n)
            return true;
        QTest::qWait(20);
    }
    return false;
}

// Cuts only the path by which search answers come back. The window still emits its requests, but
// from here on the results change only when a test calls the slot itself.
void MainWindowTest::disconnectLibrarySearch(MainWindow* window)
{
    QObject::disconnect(window->library, &MusicLibrary::searchResults, window, nullptr);
}

void MainWindowTest::idleHint_data()
{
    QTest::addColumn<int>("tracks");
    QTest::addColumn<bool>("withFolder");
    QTest::addColumn<QString>("hint");
    QTest::newRow("no folders") << 0 << false << QStringLiteral("Open settings to add a music folder");
    QTest::newRow("a folder without audio") << 0 << true << QStringLiteral("No audio found in this folder");
    QTest::newRow("a folder with audio") << 2 << true << QStringLiteral("Nothing playing");
}

void MainWindowTest::idleHint()
{
    QFETCH(int, tracks);
    QFETCH(bool, withFolder);
    QFETCH(QString, hint);
    QStringList titles;
    for (int i = 0; i < tracks; ++i)
        titles.append(QStringLiteral("Song %1").arg(i));
    // Without a folder the settings stay as init() cleared them, which is the state the first data
    // row describes.
    if (withFolder)
        setFolders({makeFolder(QStringLiteral("hint%1").arg(tracks), titles)});
    auto window = openWindow();
    QLabel* title = find<QLabel>(window.get(), "infoTitle");
    QVERIFY(title);
    // The hint is awaited before the track count, because waiting for 0 tracks ends at once. It is
    // compared again after the library has arrived, so a hint that was right only while loading
    // fails.
    QTRY_COMPARE_WITH_TIMEOUT(title->text(), hint, 30000);
    QVERIFY(waitForLibrary(window.get(), tracks));
    QCOMPARE(title->text(), hint);
    QCOMPARE(title->textFormat(), Qt::PlainText);
    QCOMPARE(window->windowTitle(), QStringLiteral("Talven Player"));
}

// A first scan reports its rows in batches after a load that found none:
// the title stops saying there is no audio and Play starts them.
void MainWindowTest::scanBatchesCanBePlayed()
{
    // The window's configured folder is empty and the songs lie in another folder that is not
    // configured. Its own scan cannot find them, so the tracks it can play are those handed over
    // below.
    setFolders({makeFolder(QStringLiteral("batchlib"), {})});
    const QString songs = makeFolder(QStringLiteral("batches"), {QStringLiteral("First"), QStringLiteral("Second")});
    auto window = openWindow();
    QLabel* title = find<QLabel>(window.get(), "infoTitle");
    QVERIFY(title);
    QTRY_COMPARE_WITH_TIMEOUT(title->text(), QStringLiteral("No audio found in this folder"), 30000);
    QTest::qWait(300); // the start-up scan of the empty folder has ended

    QList<Track> batch;
    for (const QString& name : {QStringLiteral("01.flac"), QStringLiteral("02.flac")}) {
        Track t;
        t.url = QUrl::fromLocalFile(songs + QLatin1Char('/') + name);
        t.title = name == QLatin1String("01.flac") ? QStringLiteral("First") : QStringLiteral("Second");
        t.artist = QStringLiteral("Band");
        batch.append(t);
    }
    // Two batches of one track each have to add up. If the second replaced the first, the queue
    // size checked at the end would be 1 instead of 2.
    window->onTracksAppended({batch.at(0)});
    window->onTracksAppended({batch.at(1)});
    QTRY_VERIFY(window->player->canStartPlayback());
    QCOMPARE(title->text(), QStringLiteral("Nothing playing"));
    find<QToolButton>(window.get(), "playButton")->click();
    QTRY_COMPARE_WITH_TIMEOUT(window->player->playbackState(), QMediaPlayer::PlayingState, 20000);
    QCOMPARE(window->player->queue().size(), 2);
}

// The library reports every written row. While this thread is busy those
// reports must not pile up as queued calls (each holding its texts), and the
// status line must still end on the scan's last count.
void MainWindowTest::scanProgressOfManyFilesQueuesFewCallsAndEndsOnTheLast()
{
    auto window = openWindow();
    // The idle hint marks the end of the window's start-up, so calls queued while it opened are
    // not mixed into the count below.
    QTRY_COMPARE_WITH_TIMEOUT(find<QLabel>(window.get(), "infoTitle")->text(),
                              QStringLiteral("Open settings to add a music folder"), 30000);

    // Queued signals and invocations reach an object as MetaCall events, so filtering the window
    // counts the calls that were really delivered to it. Returning false lets each event go on to
    // the window.
    struct CallCounter : QObject
    {
        int calls = 0;
        bool eventFilter(QObject*, QEvent* event) override
        {
            if (event->type() == QEvent::MetaCall)
                ++calls;
            return false;
        }
    } counter;
    window->installEventFilter(&counter);

    constexpr int total = 20000;
    MusicLibrary* library = window->library;
    // Sent from the library thread while this thread waits for it.
    QMetaObject::invokeMethod(
        library,
        [library] {
            // The blocking call keeps this thread's event loop still while 20000 reports are sent.
            // One queued call for each report would leave 20000 events waiting here, whereas the
            // limit checked at the end is fewer than 50.
            for (int done = 1; done <= total; ++done)
                emit library->scanProgress(done, total, QStringLiteral("Shelf"),
                                           QStringLiteral("%1.flac").arg(done, 5, 10, QLatin1Char('0')));
        },
        Qt::BlockingQueuedConnection);

    // The counts are expected in the locale's digit grouping, such as 20,000 in English, while the
    // file name keeps plain digits. The name is padded to five places, which 20000 already fills.
    const QLocale locale;
    const QString last = QStringLiteral("Importing from Shelf (%1/%2): %3.flac")
                             .arg(locale.toString(total), locale.toString(total), QString::number(total));
    QTRY_COMPARE_WITH_TIMEOUT(window->statusStack->text(), last, 20000);
    QTest::qWait(100); // nothing older arrives after the last count
    QCOMPARE(window->statusStack->text(), last);
    window->removeEventFilter(&counter);
    QVERIFY2(counter.calls < 50, qPrintable(QString::number(counter.calls)));
}

// The title column, column 0, stays visible in both layouts. Compact means that the left splitter
// and columns 1 to 5 are hidden together, so a half-switched layout matches neither of the two
// lambdas.
void MainWindowTest::compactLayoutFollowsTheWidth()
{
    auto window = openWindow();
    auto* left = find<QSplitter>(window.get(), "leftSplitter");
    auto* table = find<QTableView>(window.get(), "queueTable");
    QVERIFY(left && table);
    auto compactShown = [&] {
        bool columnsHidden = true;
        for (int c = 1; c <= 5; ++c)
            columnsHidden = columnsHidden && table->isColumnHidden(c);
        return left->isHidden() && columnsHidden && !table->isColumnHidden(0);
    };
    auto fullShown = [&] {
        for (int c = 0; c <= 5; ++c) {
            if (table->isColumnHidden(c))
                return false;
        }
        return !left->isHidden();
    };
    QCOMPARE(window->width(), 960);
    QVERIFY(fullShown());

    // The order of the steps is the test, because the switch depends on the state before it. Below
    // 600 the window goes compact, and it returns to full only above 720. So 650 is full when
    // reached from 960 but compact when reached from 599, and 700 is full again after 721.
    const struct
    {
        int width;
        bool compact;
    } steps[] = {{650, false}, {600, false}, {599, true}, {650, true}, {720, true}, {721, false}, {700, false}};
    for (const auto& step : steps) {
        window->resize(step.width, 600);
        // The resize may take effect only after events have run, so the layout is judged once the
        // new width is really there.
        QTRY_COMPARE(window->width(), step.width);
        QVERIFY2(step.compact ? compactShown() : fullShown(), qPrintable(QString::number(step.width)));
    }
}

void MainWindowTest::searchIsDebouncedAndAnswersMustMatchTheField()
{
    setFolders({makeFolder(QStringLiteral("search"), {QStringLiteral("Alpha"), QStringLiteral("Beta"),
                                                      QStringLiteral("Alphorn")})});
    auto window = openWindow();
    QVERIFY(waitForLibrary(window.get(), 3));
    auto* edit = find<QLineEdit>(window.get(), "searchEdit");
    auto* scope = find<QComboBox>(window.get(), "searchScope");
    auto* table = find<QTableView>(window.get(), "queueTable");
    // The spy sees what the window asks of the library, with the text as the first argument and
    // the scope's index as the second. This separates the debounce from the answers.
    QSignalSpy requests(window.get(), &MainWindow::requestSearch);

    // Typed and cleared before the debounce ends: nothing is asked.
    QTest::keyClicks(edit, QStringLiteral("Al"));
    // Typing only starts the timer. Clearing the field must stop it and not merely empty the text,
    // or a request for an empty search would follow when it ran out.
    QVERIFY(window->searchTimer->isActive());
    edit->clear();
    QVERIFY(!window->searchTimer->isActive());
    QCOMPARE(requests.count(), 0);
    QVERIFY(!window->searchMode);

    // Two quick edits give one request, with the text as typed.
    QTest::keyClicks(edit, QStringLiteral("Al"));
    QTest::keyClicks(edit, QStringLiteral("ph"));
    QTRY_COMPARE(requests.count(), 1);
    QCOMPARE(requests.at(0).at(0).toString(), QStringLiteral("Alph"));
    QCOMPARE(requests.at(0).at(1).toInt(), 0);
    // "Alph" matches Alpha and Alphorn but not Beta, so the real library answers with two rows.
    // These two rows are the base for the stray answers that follow.
    QTRY_COMPARE(table->model()->rowCount(), 2);

    // Answers for another text are dropped, even one differing by a blank.
    disconnectLibrarySearch(window.get());
    Track stray;
    stray.url = QUrl(QStringLiteral("https://example.invalid/stray"));
    stray.title = QStringLiteral("Stray");
    QVERIFY(QMetaObject::invokeMethod(window.get(), "onSearchResults", Q_ARG(QString, QStringLiteral("Alph ")),
                                      Q_ARG(QList<Track>, {stray})));
    QCOMPARE(table->model()->rowCount(), 2);
    QVERIFY(QMetaObject::invokeMethod(window.get(), "onSearchResults", Q_ARG(QString, QStringLiteral("alph")),
                                      Q_ARG(QList<Track>, {stray})));
    QCOMPARE(table->model()->rowCount(), 2);
    QVERIFY(QMetaObject::invokeMethod(window.get(), "onSearchResults", Q_ARG(QString, QStringLiteral("Alph")),
                                      Q_ARG(QList<Track>, {stray})));
    QCOMPARE(table->model()->rowCount(), 1);

    // A new scope repeats the search after the debounce.
    scope->setCurrentIndex(2);
    QTRY_COMPARE(requests.count(), 2);
    QCOMPARE(requests.at(1).at(1).toInt(), 2);
    // The field is emptied before the scope changes, so the new scope has nothing to search for.
    // It must neither start the timer nor add a third request.
    edit->clear();
    scope->setCurrentIndex(1);
    QVERIFY(!window->searchTimer->isActive());
    QCOMPARE(requests.count(), 2);
}

void MainWindowTest::clearingTheSearchShowsTheQueueAgain()
{
    setFolders({makeFolder(QStringLiteral("clear"), {QStringLiteral("Uno"), QStringLiteral("Dos"),
                                                     QStringLiteral("Tres")})});
    auto window = openWindow();
    QVERIFY(waitForLibrary(window.get(), 3));
    PlayerController* p = player(window.get());
    // The last of the three tracks is made current, so that the selection checked at the end is
    // not simply the first row.
    p->playQueue(library(window.get()), 2);
    auto* edit = find<QLineEdit>(window.get(), "searchEdit");
    auto* table = find<QTableView>(window.get(), "queueTable");
    QTest::keyClicks(edit, QStringLiteral("Dos"));
    QTRY_COMPARE(table->model()->rowCount(), 1);
    // The queue changing in search mode leaves the results shown.
    p->enqueue({library(window.get()).at(0)});
    QCOMPARE(table->model()->rowCount(), 1);

    edit->clear();
    // Four rows are the three played plus the one enqueued during the search. The queue change was
    // held back from the view but not lost.
    QCOMPARE(table->model()->rowCount(), 4);
    // Leaving the search also puts the table's current row back on the playing track, whose title
    // is in column 0.
    QVERIFY(table->currentIndex().isValid());
    QCOMPARE(table->currentIndex().data().toString(), p->currentTrack().title);
}

// The expected index follows from the queue given. In B, Skip, A, Skip the first match is entry 1.
// In A, B there is no match, so the track is appended behind entries 0 and 1 and becomes entry 2.
// The ignore pattern must not change that last result.
void MainWindowTest::activatedSearchResultPlaysThatTrack_data()
{
    QTest::addColumn<QStringList>("queued");
    QTest::addColumn<QString>("ignore");
    QTest::addColumn<int>("expectedIndex");
    // Titles of the library: Keep A, Keep B, Skip Me.
    QTest::newRow("queued twice: its first occurrence")
        << QStringList{QStringLiteral("Keep B"), QStringLiteral("Skip Me"), QStringLiteral("Keep A"),
                       QStringLiteral("Skip Me")}
        << QString() << 1;
    QTest::newRow("not queued: appended and played")
        << QStringList{QStringLiteral("Keep A"), QStringLiteral("Keep B")} << QString() << 2;
    QTest::newRow("dropped by the ignore patterns: still the one played")
        << QStringList{QStringLiteral("Keep A"), QStringLiteral("Keep B")} << QStringLiteral("^Skip") << 2;
}

void MainWindowTest::activatedSearchResultPlaysThatTrack()
{
    QFETCH(QStringList, queued);
    QFETCH(QString, ignore);
    QFETCH(int, expectedIndex);
    setFolders({makeFolder(QStringLiteral("activate"),
                           {QStringLiteral("Keep A"), QStringLiteral("Keep B"), QStringLiteral("Skip Me")})});
    auto window = openWindow();
    QVERIFY(waitForLibrary(window.get(), 3));
    PlayerController* p = player(window.get());
    QList<Track> queue;
    // Walks the wanted titles outside and the library inside, so the queue follows the order given
    // in the data row, and a title listed twice is queued twice.
    for (const QString& title : std::as_const(queued)) {
        for (const Track& t : library(window.get())) {
            if (t.title == title)
                queue.append(t);
        }
    }
    p->playQueue(queue, 0);
    if (!ignore.isEmpty())
        p->setIgnorePatterns({ignore});

    auto* edit = find<QLineEdit>(window.get(), "searchEdit");
    auto* table = find<QTableView>(window.get(), "queueTable");
    QTest::keyClicks(edit, QStringLiteral("Skip"));
    QTRY_COMPARE(table->model()->rowCount(), 1);
    const QModelIndex result = table->model()->index(0, 0);
    QCOMPARE(result.data().toString(), QStringLiteral("Skip Me"));
    // Emitting the view's signal stands for the double click and needs no row geometry or mouse
    // position.
    emit table->doubleClicked(result);

    QTRY_COMPARE(p->currentTrack().title, QStringLiteral("Skip Me"));
    QCOMPARE(p->currentIndex(), expectedIndex);
}

// By track number the titles are Charlie, Alpha, Bravo, and sorted they are Alpha, Bravo, Charlie.
// For a queue in track order, the shown row 0 is queue entry 1. A view row used directly as a
// queue index would start Charlie where Alpha was clicked.
void MainWindowTest::sortedQueueActivatesTheRowItShows()
{
    setFolders({makeFolder(QStringLiteral("sorted"), {QStringLiteral("Charlie"), QStringLiteral("Alpha"),
                                                      QStringLiteral("Bravo")})});
    auto window = openWindow();
    QVERIFY(waitForLibrary(window.get(), 3));
    PlayerController* p = player(window.get());
    QList<Track> tracks = library(window.get());
    p->playQueue(tracks, 0);
    auto* table = find<QTableView>(window.get(), "queueTable");
    QTRY_COMPARE(table->model()->rowCount(), 3);

    table->sortByColumn(0, Qt::AscendingOrder);
    const QModelIndex first = table->model()->index(0, 0);
    QCOMPARE(first.data().toString(), QStringLiteral("Alpha"));
    emit table->doubleClicked(first);
    QTRY_COMPARE(p->currentTrack().title, QStringLiteral("Alpha"));

    // The index is fetched anew after the first activation, and the other end of the sorted view
    // is tried, so that one lucky row cannot pass the test.
    const QModelIndex last = table->model()->index(2, 0);
    QCOMPARE(last.data().toString(), QStringLiteral("Charlie"));
    emit table->doubleClicked(last);
    QTRY_COMPARE(p->currentTrack().title, QStringLiteral("Charlie"));
}

void MainWindowTest::restoredQueueIsNotMarkedModified()
{
    const QString dir = makeFolder(QStringLiteral("restore"), {QStringLiteral("One"), QStringLiteral("Two")});
    setFolders({dir});
    // The cache is saved in the reverse of the file numbering and ends with a path that does not
    // exist. The checks below can thus tell the cache's order from the library's, and show that an
    // entry without a library row is kept under its file name.
    PlaylistStore().saveQueueCache({dir + QStringLiteral("/02.flac"), dir + QStringLiteral("/01.flac"),
                                    QStringLiteral("/gone/Lost Song.flac")});
    QSettings().setValue(QStringLiteral("ui/currentPlaylist"), QStringLiteral("Road"));
    QSettings().setValue(QStringLiteral("ui/queueDirty"), false);
    QSettings().sync();

    auto window = openWindow();
    PlayerController* p = player(window.get());
    QTRY_COMPARE_WITH_TIMEOUT(p->queue().size(), 3, 30000);
    QVERIFY(waitForLibrary(window.get(), 2));
    // The size is compared again once the library has loaded, because the arriving list must
    // neither replace the restored queue nor drop the missing file.
    QCOMPARE(p->queue().size(), 3);
    QCOMPARE(p->queue().at(0).title, QStringLiteral("Two"));
    QCOMPARE(p->queue().at(1).title, QStringLiteral("One"));
    QCOMPARE(p->queue().at(2).title, QStringLiteral("Lost Song.flac"));
    auto* title = find<QLabel>(window.get(), "queueTitle");
    QVERIFY(title->text().startsWith(QStringLiteral("Road (3 - ")));
    // Filling the queue at start-up is itself a queue change. If it were treated like an edit, the
    // stored flag would turn true here and the title would say "[modified]".
    QVERIFY(!QSettings().value(QStringLiteral("ui/queueDirty")).toBool());

    // A change of the user's marks it.
    p->enqueue({library(window.get()).at(0)});
    QVERIFY(title->text().startsWith(QStringLiteral("Road [modified] (")));
    QVERIFY(QSettings().value(QStringLiteral("ui/queueDirty")).toBool());
}

// Web tracks the library does not hold come back from the queue cache titled
// with their URL; once each has played, its row shows the stream's tags.
void MainWindowTest::restoredWebTracksTakeTheirStreamTags()
{
    const QString dir = testsupport::testTmp() + QStringLiteral("/webtags");
    QDir().mkpath(dir);
    const QStringList files{QStringLiteral("a.mp3"), QStringLiteral("b.ogg"), QStringLiteral("c.flac"),
                            QStringLiteral("d.opus"), QStringLiteral("e.ogg"), QStringLiteral("f.wav")};
    QList<QByteArray> bodies;
    QStringList expected;
    // Each file lasts 3 seconds so that the whole queue can play through within the test. The
    // bodies are read into memory for the server, and the titles are kept as the expected rows in
    // the same order.
    for (int i = 0; i < files.size(); ++i) {
        const QString path = dir + QLatin1Char('/') + files.at(i);
        const QString title = QStringLiteral("Web Song %1").arg(i + 1);
        QString error;
        QVERIFY2(testsupport::makeAudio(path, {{QStringLiteral("title"), title}, {QStringLiteral("artist"), QStringLiteral("Web Band")}},
                                        3.0, &error),
                 qPrintable(error));
        bodies << testsupport::readRaw(path);
        expected << title;
    }
    testsupport::HttpServer server;
    QVERIFY(server.listen());
    QStringList keys;
    for (int i = 0; i < files.size(); ++i) {
        testsupport::HttpResponse r;
        r.body = bodies.at(i);
        r.ranges = true;
        const QByteArray route = "/s/" + files.at(i).toUtf8();
        server.route(route, r);
        keys << server.url(QString::fromUtf8(route)).toString();
    }
    // Each page is its own stream: the stand-in for yt-dlp prints it back.
    const QString ytdlp = testsupport::writeScript(dir + QStringLiteral("/yt-dlp"), "echo \"${@: -1}\"");
    QVERIFY(!ytdlp.isEmpty());
    Settings::app().set(keys::ytDlpPath, ytdlp);
    PlaylistStore().saveQueueCache(keys);
    QSettings().sync();

    auto window = openWindow();
    PlayerController* p = player(window.get());
    QTRY_COMPARE_WITH_TIMEOUT(p->queue().size(), int(files.size()), 30000);
    // Before anything plays the row still shows its URL. This proves that the titles found later
    // came from the streams and not from the cache.
    QCOMPARE(window->queueModel->tracks().at(0).title, keys.at(0));
    p->play();
    // Reads the model afresh at each poll, since the rows are renamed one after another as
    // playback reaches them.
    auto rowTitles = [&window] {
        QStringList titles;
        for (const Track& t : window->queueModel->tracks())
            titles << t.title;
        return titles;
    };
    // The whole list is compared, so the wait ends only when the last row has its tag too. Six
    // files of 3 seconds are about 18 seconds of audio, well inside the limit of 60.
    QTRY_COMPARE_WITH_TIMEOUT(rowTitles(), expected, 60000);
}

void MainWindowTest::volumeIsStoredOnlyWhenTheSliderIsReleased()
{
    // Stored before the window opens, because the slider and the player are expected to start from
    // this value: 55 on the slider is 0.55 in the player.
    Settings::app().set(keys::volume, 55);
    auto window = openWindow();
    PlayerController* p = player(window.get());
    auto* slider = find<QSlider>(window.get(), "volumeSlider");
    auto* mute = find<QToolButton>(window.get(), "muteButton");
    QCOMPARE(slider->value(), 55);
    QCOMPARE(p->volume(), 0.55f);

    mute->click();
    QCOMPARE(slider->value(), 0);
    QCOMPARE(p->volume(), 0.0f);
    QCOMPARE(mute->toolTip(), QStringLiteral("Unmute"));
    // Muting moves the slider to 0 but must leave the stored volume alone. Otherwise a program
    // closed while muted would come back silent.
    QCOMPARE(Settings::app().get(keys::volume), 55);
    mute->click();
    QCOMPARE(slider->value(), 55);
    QCOMPARE(mute->toolTip(), QStringLiteral("Mute"));

    // Keyboard and wheel changes are applied, not stored; a release stores.
    slider->setValue(20);
    QCOMPARE(p->volume(), 0.2f);
    QCOMPARE(Settings::app().get(keys::volume), 55);
    // setValue() does not emit sliderReleased, so the end of a drag is played by invoking the
    // signal by name.
    QVERIFY(QMetaObject::invokeMethod(slider, "sliderReleased"));
    QCOMPARE(Settings::app().get(keys::volume), 20);

    // Muted after a drag to 0, un-muting brings back the last value above 0.
    slider->setValue(0);
    // The click finds a slider already at 0 and so un-mutes. It returns to 20 and not to 55, which
    // shows that the remembered value follows the latest one above 0.
    mute->click();
    QCOMPARE(slider->value(), 20);
}

void MainWindowTest::playerReportsDoNotFeedBack()
{
    auto window = openWindow();
    PlayerController* p = player(window.get());
    auto* slider = find<QSlider>(window.get(), "volumeSlider");
    auto* shuffle = find<QToolButton>(window.get(), "shuffleButton");
    auto* repeat = find<QToolButton>(window.get(), "repeatButton");

    // 0.333 shows as 33; a slider that sent its value back would set 0.33.
    QSignalSpy volumes(p, &PlayerController::volumeChanged);
    p->setVolume(0.333f);
    QCOMPARE(slider->value(), 33);
    QCOMPARE(volumes.count(), 1);
    QCOMPARE(p->volume(), 0.333f);
    // The settings were cleared and this test stores no volume, so 80 is the default. A volume set
    // through the player reaches the slider without being saved.
    QCOMPARE(Settings::app().get(keys::volume), 80);

    QSignalSpy shuffles(p, &PlayerController::shuffleChanged);
    // The change comes from the player first and must check the button without a second signal.
    // The click after it goes the other way, from the button to the player, and both directions
    // are stored.
    p->setShuffle(true);
    QVERIFY(shuffle->isChecked());
    QCOMPARE(shuffles.count(), 1);
    QVERIFY(Settings::app().get(keys::shuffle));
    shuffle->click();
    QVERIFY(!p->shuffle());
    QVERIFY(!Settings::app().get(keys::shuffle));

    // Three clicks run through the whole cycle: off to all, all to one, and one back to off. The
    // button is checked while a mode is on, and the stored mode ends at 0 again.
    repeat->click();
    QCOMPARE(int(p->repeatMode()), 1);
    QCOMPARE(repeat->toolTip(), QStringLiteral("Repeat: all"));
    QVERIFY(repeat->isChecked());
    repeat->click();
    QCOMPARE(repeat->toolTip(), QStringLiteral("Repeat: one"));
    repeat->click();
    QCOMPARE(repeat->toolTip(), QStringLiteral("Repeat: off"));
    QVERIFY(!repeat->isChecked());
    QCOMPARE(Settings::app().get(keys::repeatMode), 0);
}

void MainWindowTest::visualizerIsMadeOnlyWhenEnabled()
{
    {
        // The inner scope destroys the first window before the setting changes. The second window
        // then has to take the new value while it is being made.
        auto window = openWindow();
        QVERIFY(!window->findChild<QWidget*>(QStringLiteral("visualizer")));
        QVERIFY(window->findChild<QWidget*>(QStringLiteral("coverArt"))->isVisible());
    }
    Settings::app().set(keys::visualizer, true);
    auto window = openWindow();
    auto* art = window->findChild<QWidget*>(QStringLiteral("visualizer"));
    QVERIFY(art);
    QVERIFY(art->isVisible());
    // The cover widget still exists when the visualizer is on. It is only hidden, so the check is
    // on visibility and not on a missing child.
    QVERIFY(!window->findChild<QWidget*>(QStringLiteral("coverArt"))->isVisible());
}

void MainWindowTest::clickOnTheSeekGrooveSeeks()
{
    const QString dir = makeFolder(QStringLiteral("seek"), {QStringLiteral("Long")});
    setFolders({dir});
    auto window = openWindow();
    window->resize(960, 600);
    QVERIFY(waitForLibrary(window.get(), 1));
    auto* slider = find<QSlider>(window.get(), "seekSlider");
    QVERIFY(slider);
    find<QToolButton>(window.get(), "playButton")->click();
    // The slider counts in milliseconds. The generated file lasts 20 seconds, so a maximum above
    // 15000 shows that the real duration has arrived and is not a start value.
    QTRY_VERIFY_WITH_TIMEOUT(slider->maximum() > 15000, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(player(window.get())->position() > 0, 20000);
    // The spy is made only after playback is running, so a position set while the track was
    // loading is not taken for the click's seek.
    QSignalSpy seeks(player(window.get()), &PlayerController::engineSetPosition);

    // Three quarters along the groove, well away from the handle.
    const QPoint at(slider->width() * 3 / 4, slider->height() / 2);
    QTest::mouseClick(slider, Qt::LeftButton, {}, at);
    // With a maximum of 20000 the target is 15000 and the slack 2000, so a seek between 13000 and
    // 17000 passes. The slack covers the handle's width and the rounding from pixels to time.
    const int target = slider->maximum() * 3 / 4;
    const int slack = slider->maximum() / 10;
    QTRY_VERIFY(!seeks.isEmpty());
    // A second seek caused by the same click, for instance by the slider reporting its new value
    // back, would arrive during this wait.
    QTest::qWait(100);
    QCOMPARE(seeks.size(), 1); // one click, one seek
    QVERIFY2(std::abs(seeks.last().at(0).toLongLong() - target) < slack,
             qPrintable(QString::number(seeks.last().at(0).toLongLong())));
    // Playback goes on from there: the handle does not go back.
    QTRY_VERIFY_WITH_TIMEOUT(player(window.get())->position() > target - slack, 10000);
    // A late position report from before the seek could still pull the handle back, so the slider
    // is looked at once more after a pause.
    QTest::qWait(300);
    QVERIFY2(slider->value() > target - slack, qPrintable(QString::number(slider->value())));
}

void MainWindowTest::iconsTakeTheTextColour_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("button");
    const char* buttons[] = {"previousButton", "playButton", "nextButton", "shuffleButton", "repeatButton",
                             "muteButton", "settingsButton", "popOutButton"};
    // Two themes and eight buttons give sixteen rows, so a failure names the exact icon and look.
    for (const auto& [mode, name] : {std::pair{Theme::Mode::Dark, "dark"}, std::pair{Theme::Mode::System, "system"}})
        for (const char* button : buttons)
            QTest::addRow("%s: %s", name, button) << int(mode) << QString::fromLatin1(button);
}

void MainWindowTest::iconsTakeTheTextColour()
{
    QFETCH(int, mode);
    QFETCH(QString, button);
    Theme::apply(Theme::Mode(mode), QString());
    // With the visualizer, which carries the pop-out button.
    Settings::app().set(keys::visualizer, true);
    auto window = openWindow();
    // A theme switch while the window is open re-colours them too.
    Theme::apply(mode == int(Theme::Mode::Dark) ? Theme::Mode::System : Theme::Mode::Dark, QString());
    Theme::apply(Theme::Mode(mode), QString());
    QCoreApplication::processEvents();
    auto* tool = window->findChild<QToolButton*>(button);
    QVERIFY(tool);
    const QColor text = window->palette().color(QPalette::WindowText);
    const QColor background = window->palette().color(QPalette::Window);
    const QImage image = tool->icon().pixmap(tool->iconSize()).toImage().convertToFormat(QImage::Format_ARGB32);
    QVERIFY(!image.isNull());
    int drawn = 0;
    int off = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Mostly transparent pixels are the soft edges of the drawing, where the colour is
            // less exact. Only pixels with an alpha of at least 160 are counted and compared.
            if (c.alpha() < 160)
                continue;
            ++drawn;
            // Each channel may differ by up to 40 of 255, which allows for rendering differences.
            // One channel beyond that is enough to count the pixel as off.
            if (std::abs(c.red() - text.red()) > 40 || std::abs(c.green() - text.green()) > 40
                || std::abs(c.blue() - text.blue()) > 40)
                ++off;
        }
    }
    // The theme is shared by the whole application and a failing QVERIFY2 returns at once. It is
    // therefore reset before the checks, or a failure here would leave its theme to the tests
    // after it.
    Theme::apply(Theme::Mode::System, QString());
    QVERIFY2(drawn > 0, "the icon draws nothing");
    // A shape, not a tinted square.
    QVERIFY2(drawn < image.width() * image.height() * 3 / 4, qPrintable(QString::number(drawn)));
    QVERIFY2(off == 0, qPrintable(QStringLiteral("%1 of %2 pixels not in the text colour %3 (background %4)")
                                      .arg(off)
                                      .arg(drawn)
                                      .arg(text.name(), background.name())));
}

// The queue in the test is a, b, a, so the rows start at entry 0 and entry 2. Looking a track up
// by its URL finds entry 0 first, and only the second row shows whether the playing position is
// used instead.
void MainWindowTest::repeatedTrackHighlightsThePlayingEntry_data()
{
    QTest::addColumn<int>("start");
    QTest::newRow("first of two entries") << 0;
    QTest::newRow("last of two entries") << 2;
}

void MainWindowTest::repeatedTrackHighlightsThePlayingEntry()
{
    QFETCH(int, start);
    setFolders({makeFolder(QStringLiteral("twice"), {QStringLiteral("Aye"), QStringLiteral("Bee")})});
    auto window = openWindow();
    QVERIFY(waitForLibrary(window.get(), 2));
    const Track a = library(window.get()).at(0);
    const Track b = library(window.get()).at(1);
    PlayerController* p = player(window.get());
    p->playQueue({a, b, a}, start);
    QTRY_COMPARE(p->currentIndex(), start);
    auto* table = find<QTableView>(window.get(), "queueTable");
    QTRY_VERIFY(table->currentIndex().isValid());
    QCOMPARE(table->currentIndex().row(), start);

    // Late tags and art of the playing file reach the row that is playing.
    window->applyResolvedMetadata(a.url, QStringLiteral("Late title"), QString(), QString(), 0, 0, false);
    window->onArtResolved(a.url.toLocalFile(), QStringLiteral("file:///art/aye.jpg"));
    const QList<Track> rows = window->queueModel->tracks();
    QCOMPARE(rows.at(start).title, QStringLiteral("Late title"));
    QCOMPARE(rows.at(start).artUrl, QStringLiteral("file:///art/aye.jpg"));
    QCOMPARE(rows.at(1).title, b.title);

    // The same track reported again selects the playing row once more.
    table->setCurrentIndex(table->model()->index(1, 0));
    window->onCurrentTrackChanged(p->currentTrack());
    QCOMPARE(table->currentIndex().row(), start);
}

namespace {

// The three now-playing places stand last on purpose: the test uses a >= comparison with
// NowPlayingTitle to decide whether track info has to be shown.
enum class Place { StatusLine, QueueTitle, NowPlayingTitle, NowPlayingArtist, NowPlayingAlbum };

// What a tool tip shows of its text: rich text as rendered, plain text as is.
QString shownToolTip(const QString& tip)
{
    // Qt decides with the same function whether a tool tip is rich text. Markup that was escaped
    // correctly is turned back into its characters by the document, while unescaped tags would
    // vanish from the result.
    if (!Qt::mightBeRichText(tip))
        return tip;
    QTextDocument doc;
    doc.setHtml(tip);
    return doc.toPlainText();
}

} // namespace

void MainWindowTest::outsideTextNeverWidensTheWindow_data()
{
    QTest::addColumn<int>("place");
    QTest::addColumn<QString>("text");
    QString statusLine;
    // The sample is repeated until it has at least 330 characters and is cut to exactly 330 where
    // it is used.
    while (statusLine.size() < 330)
        statusLine += QStringLiteral("Importing from https://example.invalid/a/long/page (12/340): Some Title ");
    // Each text strains a label differently: many break points, a plain long name, no break point
    // at all, sheer size, and control characters that could add lines. Combined with five places
    // they make 25 rows.
    const QList<std::pair<const char*, QString>> texts = {
        {"330 characters with blanks", statusLine.left(330)},
        {"60-character name", QStringLiteral("A playlist name that runs on and on past sixty characters..")},
        {"80 characters without a break point", QString(80, QLatin1Char('W'))},
        {"1,000,000 characters", QString(1000000, QLatin1Char('x'))},
        {"line breaks and a tab", QStringLiteral("first line\nsecond line\r\n\tthird ") + QString(60, QLatin1Char('M'))},
    };
    const QList<std::pair<const char*, Place>> places = {
        {"status line", Place::StatusLine},
        {"queue title", Place::QueueTitle},
        {"now-playing title", Place::NowPlayingTitle},
        {"now-playing artist", Place::NowPlayingArtist},
        {"now-playing album", Place::NowPlayingAlbum},
    };
    for (const auto& [placeName, place] : places) {
        for (const auto& [textName, text] : texts)
            QTest::addRow("%s in the %s", textName, placeName) << int(place) << text;
    }
}

void MainWindowTest::outsideTextNeverWidensTheWindow()
{
    QFETCH(int, place);
    QFETCH(QString, text);
    auto window = openWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QCoreApplication::processEvents();
    const int width = window->width();
    // Both widths are taken before the text is set, so the later checks compare the window with
    // itself and do not depend on fonts or style.
    const int minimumWidth = window->minimumSizeHint().width();
    QVERIFY(minimumWidth <= width);

    // The track starts with short tags, and the switch lengthens at most one of them. A widened
    // window can then be traced to a single label.
    Track track;
    track.url = QUrl::fromLocalFile(QStringLiteral("/music/x.flac"));
    track.title = QStringLiteral("Title");
    track.artist = QStringLiteral("Artist");
    track.album = QStringLiteral("Album");
    QLabel* label = nullptr;
    switch (Place(place)) {
    case Place::StatusLine:
        window->statusStack->post(0, text);
        label = window->statusStack;
        break;
    case Place::QueueTitle:
        window->setCurrentPlaylist(text, true);
        label = find<QLabel>(window.get(), "queueTitle");
        break;
    case Place::NowPlayingTitle:
        track.title = text;
        label = find<QLabel>(window.get(), "infoTitle");
        break;
    case Place::NowPlayingArtist:
        track.artist = text;
        label = find<QLabel>(window.get(), "infoArtist");
        break;
    case Place::NowPlayingAlbum:
        track.album = text;
        label = find<QLabel>(window.get(), "infoAlbum");
        break;
    }
    if (Place(place) >= Place::NowPlayingTitle)
        window->showTrackInfo(track);
    QVERIFY(label);
    QVERIFY(label->isVisible());
    QCOMPARE(label->textFormat(), Qt::PlainText);
    // Layout changes are normally handled later, through posted events. Activating the layout and
    // then running the events makes the size hints below reflect the new text and not the old one.
    window->layout()->activate();
    QCoreApplication::processEvents();

    QCOMPARE(window->minimumSizeHint().width(), minimumWidth);
    QCOMPARE(window->width(), width);
    // Nor does the label take the room of the widgets beside it.
    auto* search = find<QLineEdit>(window.get(), "searchEdit");
    QVERIFY2(search->width() >= search->sizeHint().width(), qPrintable(QString::number(search->width())));
    // The label's rectangle is moved into window coordinates before the comparison, since its own
    // position is relative to its parent.
    const QRect inWindow(label->mapTo(window.get(), QPoint(0, 0)), label->size());
    QVERIFY2(window->rect().contains(inWindow), qPrintable(QStringLiteral("label at %1,%2 %3x%4")
                                                               .arg(inWindow.x())
                                                               .arg(inWindow.y())
                                                               .arg(inWindow.width())
                                                               .arg(inWindow.height())));
    // The width is given back: the window still narrows to where it could before.
    window->resize(minimumWidth, window->height());
    QCoreApplication::processEvents();
    QCOMPARE(window->width(), minimumWidth);
}

void MainWindowTest::hugeTagIsCutWhereItIsShown()
{
    auto window = openWindow();
    Track track;
    track.url = QUrl::fromLocalFile(QStringLiteral("/music/huge.flac"));
    track.title = QString(1000000, QLatin1Char('t'));
    track.artist = QString(1000000, QLatin1Char('a'));
    track.album = QString(1000000, QLatin1Char('b'));
    // The rows are put straight into the model and the track is reported by hand, so no file has
    // to exist or be played.
    window->queueModel->setTracks({track});
    window->onCurrentTrackChanged(track);
    for (const char* name : {"infoTitle", "infoArtist", "infoAlbum"})
        QVERIFY2(find<QLabel>(window.get(), name)->text().size() <= maxShownChars, name);
    // The window title joins two cut texts, artist and title, with a separator of three
    // characters, hence twice the limit plus 3.
    QVERIFY(window->windowTitle().size() <= 2 * maxShownChars + 3);
    for (int column = 0; column < 3; ++column) {
        const QString cell = window->queueModel->index(0, column).data().toString();
        QVERIFY(cell.size() <= maxShownChars);
        // The cell must still begin with the real text: its first 100 characters are one repeated
        // letter, t, a or b. An empty or replaced cell would pass the length check alone.
        QVERIFY(cell.startsWith(QString(100, track.title.at(0))) || cell.startsWith(QString(100, track.artist.at(0)))
                || cell.startsWith(QString(100, track.album.at(0))));
    }
    window->statusStack->post(0, track.title);
    QVERIFY(window->statusStack->text().size() <= maxShownChars);
}

void MainWindowTest::longTagsNeverCoverTheArt_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("length");
    for (const auto& [mode, name] : {std::pair{Theme::Mode::System, "system"}, std::pair{Theme::Mode::Dark, "dark"}})
        for (int length : {300, 100000})
            QTest::addRow("%s look, %d characters", name, length) << int(mode) << length;
}

void MainWindowTest::longTagsNeverCoverTheArt()
{
    QFETCH(int, mode);
    QFETCH(int, length);
    Theme::apply(Theme::Mode(mode), QString());
    auto window = openWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QString words;
    while (words.size() < length)
        words += QStringLiteral("Longwinded ");
    QSplitter* splitter = window->leftSplitter;
    // The two sizes together are the height that the handle can share out. Each step below gives
    // the panel one part and the upper side the rest, so the sum stays the same.
    const int total = splitter->sizes().value(0) + splitter->sizes().value(1);
    // The handle at its lowest before the tags arrive: their lines take room
    // the panel did not need a moment ago.
    splitter->setSizes({total, 0});
    QCoreApplication::processEvents();
    Track track;
    track.url = QUrl::fromLocalFile(QStringLiteral("/music/long.flac"));
    track.title = words.left(length);
    track.artist = words.left(length);
    track.album = words.left(length);
    window->showTrackInfo(track);

    auto* panel = find<QWidget>(window.get(), "infoPanel");
    auto* art = find<QWidget>(window.get(), "artStack");
    const QList<QLabel*> labels{find<QLabel>(window.get(), "infoTitle"), find<QLabel>(window.get(), "infoArtist"),
                                find<QLabel>(window.get(), "infoAlbum")};
    // Where the tags found it, then from the lowest to the highest.
    for (int panelHeight = -40; panelHeight <= total; panelHeight += 40) {
        if (panelHeight >= 0)
            splitter->setSizes({total - panelHeight, panelHeight});
        QCoreApplication::processEvents();
        // The art and the labels are both mapped into the panel's coordinates, because rectangles
        // relative to different parents could not be tested for overlap.
        const QRect artRect(art->mapTo(panel, QPoint(0, 0)), art->size());
        for (QLabel* label : labels) {
            const QRect rect(label->mapTo(panel, QPoint(0, 0)), label->size());
            const QString where = QStringLiteral("%1 at %2,%3 %4x%5, art %6,%7 %8x%9, panel %10 high")
                                      .arg(label->objectName())
                                      .arg(rect.x())
                                      .arg(rect.y())
                                      .arg(rect.width())
                                      .arg(rect.height())
                                      .arg(artRect.x())
                                      .arg(artRect.y())
                                      .arg(artRect.width())
                                      .arg(artRect.height())
                                      .arg(panel->height());
            QVERIFY2(!rect.intersects(artRect), qPrintable(where));
            QVERIFY2(panel->rect().contains(rect), qPrintable(where));
            // Every line it draws fits whole.
            QVERIFY2(label->height() >= label->heightForWidth(label->width()), qPrintable(where));
        }
    }
    Theme::apply(Theme::Mode::System, QString());
}

void MainWindowTest::statusLineLeavesTheTransportBarInPlace_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("importing");
    for (const auto& [mode, name] : {std::pair{Theme::Mode::System, "system"}, std::pair{Theme::Mode::Dark, "dark"}}) {
        QTest::addRow("%s look, a scan status", name) << int(mode) << false;
        QTest::addRow("%s look, an import with its cancel button", name) << int(mode) << true;
    }
}

void MainWindowTest::statusLineLeavesTheTransportBarInPlace()
{
    QFETCH(int, mode);
    QFETCH(bool, importing);
    Theme::apply(Theme::Mode(mode), QString());
    auto window = openWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QCoreApplication::processEvents();
    // Gives a widget's rectangle in window coordinates, or a null rectangle if there is no child
    // of that name.
    const auto placeOf = [&window](const char* name) {
        auto* widget = window->findChild<QWidget*>(QLatin1String(name));
        return widget ? QRect(widget->mapTo(window.get(), QPoint(0, 0)), widget->size()) : QRect();
    };
    const QStringList names{"transportBar", "settingsButton", "playButton", "seekSlider"};
    QList<QRect> before;
    for (const QString& name : names)
        before.append(placeOf(qPrintable(name)));
    // A missing transport bar would give the same null rectangle before and after and so compare
    // as unmoved. This check rules that out.
    QVERIFY(!before.first().isNull());

    window->statusStack->post(0, QStringLiteral("Scanning library…"));
    // The button is shown by hand, so its effect on the layout is tested without a running import.
    if (importing)
        window->cancelImportButton->show();
    QCoreApplication::processEvents();
    QVERIFY(window->statusStack->isVisible());
    const QRect status(window->statusStack->mapTo(window.get(), QPoint(0, 0)), window->statusStack->size());
    QVERIFY2(window->rect().contains(status), "the status line is outside the window");
    for (qsizetype i = 0; i < names.size(); ++i)
        QCOMPARE(placeOf(qPrintable(names.at(i))), before.at(i));

    // An empty text takes the message away again. The bar has to stay in place when the status
    // line goes as well as when it comes.
    window->statusStack->post(0, QString());
    window->cancelImportButton->hide();
    QCoreApplication::processEvents();
    for (qsizetype i = 0; i < names.size(); ++i)
        QCOMPARE(placeOf(qPrintable(names.at(i))), before.at(i));
    Theme::apply(Theme::Mode::System, QString());
}

void MainWindowTest::outsideTextIsPlainInTitleMenusAndTooltips()
{
    const QString odd = QStringLiteral("R&B & Soul");
    // The folder name is itself valid markup with an ampersand. A tool tip that passed it on
    // unescaped would show an image and bold text in place of the path.
    const QString markupFolder = testsupport::testTmp() + QStringLiteral("/<img src=x> & <b>b</b>");
    QVERIFY(QDir().mkpath(markupFolder));
    setFolders({markupFolder});
    PlaylistStore store;
    QVERIFY(store.write(odd, {QStringLiteral("/music/a.flac")}));
    auto window = openWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    // The window title, as the desktop gets it.
    Track track;
    track.url = QUrl::fromLocalFile(markupFolder + QStringLiteral("/<img src=x>.flac"));
    track.title = QStringLiteral("Hits [*]");
    track.artist = QStringLiteral("R&B");
    window->onCurrentTrackChanged(track);
    // Qt treats "[*]" in a widget's title as the mark for unsaved changes and removes it. The
    // check therefore reads the native window's title, after that step, and not the text that was
    // given to the widget.
    QCOMPARE(window->windowHandle()->title(), QStringLiteral("R&B — Hits [*]"));

    // The queue's tool tip shows the path as written.
    window->queueModel->setTracks({track});
    QCOMPARE(shownToolTip(window->queueModel->index(0, 0).data(Qt::ToolTipRole).toString()),
             track.url.toLocalFile());
    // So does the library folder's in the tree.
    bool folderSeen = false;
    for (int row = 0; row < window->treeModel->rowCount(); ++row) {
        const QStandardItem* item = window->treeModel->item(row);
        if (item->text() == markupFolder || item->toolTip().contains(QLatin1String("img"))) {
            QCOMPARE(shownToolTip(item->toolTip()), markupFolder);
            folderSeen = true;
        }
    }
    // Without this the loop would also pass if no tree row matched the folder and nothing had been
    // compared.
    QVERIFY(folderSeen);

    // Playlist names in menus show their "&" (the menu shows iconText()).
    window->buildQueueMenu();
    auto* appendTo = window->findChild<QMenu*>(QStringLiteral("queueAppendMenu"));
    QVERIFY(appendTo);
    QStringList shown;
    // iconText() drops the single "&" that marks a shortcut and turns "&&" into "&". A name added
    // as "R&&B && Soul" thus reads "R&B & Soul" here, while one added unescaped would lose its
    // ampersands.
    for (QAction* action : appendTo->actions())
        shown << action->iconText();
    QCOMPARE(shown, QStringList{odd});
    QMenu context;
    // The callback that supplies the paths returns an empty list. No action is triggered here, so
    // only the entries' names matter.
    window->addToPlaylistMenu(&context, [] { return QStringList(); });
    auto* add = context.findChild<QMenu*>(QStringLiteral("addToPlaylistMenu"));
    QVERIFY(add);
    // The playlist is looked for at the end of the submenu, so entries placed before it do not
    // disturb the check.
    QCOMPARE(add->actions().constLast()->iconText(), odd);
}

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    // These names choose where the default QSettings and the app data directory lie. They are set
    // before the tests run, because init() clears exactly those places.
    QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
    QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
    // The types are registered under the names used in signals and in Q_ARG, so that they can be
    // carried by queued calls between threads and recorded by signal spies.
    qRegisterMetaType<QList<Track>>("QList<Track>");
    qRegisterMetaType<Track>("Track");
    MainWindowTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mainwindow.moc"
