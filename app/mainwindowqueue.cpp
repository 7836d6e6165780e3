/*
 * Builds the queue table with its title and search field, and keeps them in step with the player.
 * One table serves two purposes: it shows the queue, or the library's search results while
 * searchMode is set. Typing starts a timer, whose timeout sends the request; onSearchResults fills
 * the model, and emptying the field puts the queue back. View rows pass through a sorting proxy,
 * so they must be mapped to the source model before they are used as queue positions, and those
 * positions hold only outside search mode.
 */
#include "app/mainwindowparts.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QSettings>
#include <QSortFilterProxyModel>
#include <QStyle>
#include <QTableView>
#include <QTimer>
#include <QToolButton>

#include "core/elidedlabel.h"
#include "app/queuesortproxy.h"
#include "core/format.h"

namespace {

// Built once, on first use, so a default locale set after that has no effect here.
const QLocale& defaultLocale()
{
    static const QLocale locale;
    return locale;
}

} // namespace

// Needs queueModel to exist. The widgets made without a parent get one when the header row joins
// the panel's layout; the returned panel has none until the caller places it.
QWidget* MainWindow::buildQueuePanel()
{
    // Year, # and Length sort by number although the model shows text.
    queueProxy = new QueueSortProxy(this);
    queueProxy->setSourceModel(queueModel);
    queueProxy->setSortCaseSensitivity(Qt::CaseInsensitive);
    queueProxy->setSortLocaleAware(true);
    queueProxy->setDynamicSortFilter(true);

    queueView = new QTableView;
    queueView->setObjectName(QStringLiteral("queueTable"));
    // Has to come before the header is set up below: the header's sections come from the model,
    // and without them the column widths would be skipped.
    queueView->setModel(queueProxy);
    queueView->setFrameShape(QFrame::NoFrame);
    queueView->setSelectionBehavior(QAbstractItemView::SelectRows);
    queueView->setSelectionMode(QAbstractItemView::SingleSelection);
    queueView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    queueView->setShowGrid(false);
    queueView->setAlternatingRowColors(true);
    queueView->setSortingEnabled(true);
    queueView->setWordWrap(false);
    queueView->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    queueView->verticalHeader()->hide();
    queueView->verticalHeader()->setDefaultSectionSize(26);
    QHeaderView* header = queueView->horizontalHeader();
    header->setHighlightSections(false);
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setStretchLastSection(false);
    if (header->count() > 0)
        header->setSectionResizeMode(0, QHeaderView::Stretch);
    // Column 0 stretches, so its entry is unused. The loop stops at the end of the table or of the
    // header, whichever is first: with four columns, 1 to 3 get 160, 180 and 60.
    static const int widths[] = {0, 160, 180, 60, 56, 76};
    for (int column = 1; column < header->count() && column < 6; ++column)
        header->resizeSection(column, widths[column]);
    // Enabling sorting sorts at once by the header's current section; column -1 takes that back,
    // so the rows start in queue order.
    queueView->sortByColumn(-1, Qt::AscendingOrder);
    connect(queueView, &QTableView::doubleClicked, this, &MainWindow::onTrackActivated);
    queueView->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(queueView, &QWidget::customContextMenuRequested, this, &MainWindow::onQueueContextMenu);

    // The playlist's name is the user's: any length, elided in the middle
    // so that the count and length stay in sight.
    auto* title = new ElidedLabel;
    title->setElideMode(Qt::ElideMiddle);
    queueTitle = title;
    queueTitle->setObjectName(QStringLiteral("queueTitle"));

    queueMenu = new QMenu(this);
    queueMenu->setObjectName(QStringLiteral("queueMenu"));
    connect(queueMenu, &QMenu::aboutToShow, this, &MainWindow::buildQueueMenu);
    queueMenuButton = new QToolButton;
    queueMenuButton->setObjectName(QStringLiteral("queueMenuButton"));
    queueMenuButton->setIcon(style()->standardIcon(QStyle::SP_ArrowDown));
    queueMenuButton->setAutoRaise(true);
    queueMenuButton->setToolTip(tr("Queue actions"));
    queueMenuButton->setPopupMode(QToolButton::InstantPopup);
    queueMenuButton->setMenu(queueMenu);

    searchScope = new QComboBox;
    searchScope->setObjectName(QStringLiteral("searchScope"));
    searchScope->addItems({tr("All"), tr("Title"), tr("Artist"), tr("Album"), tr("Year")});
    searchScope->setToolTip(tr("Search in"));
    searchScope->setMaximumWidth(52);

    searchEdit = new QLineEdit;
    searchEdit->setObjectName(QStringLiteral("searchEdit"));
    searchEdit->setPlaceholderText(tr("Search Library…"));
    searchEdit->setToolTip(tr("Search entire library"));
    searchEdit->setClearButtonEnabled(true);
    searchEdit->setMaximumWidth(320);

    searchTimer = new QTimer(this);
    searchTimer->setObjectName(QStringLiteral("searchTimer"));
    searchTimer->setSingleShot(true);
    // Each keystroke restarts the wait: letters typed at 0, 100 and 200 ms lead to one search, at
    // 420 ms.
    searchTimer->setInterval(220);
    queueCacheTimer = new QTimer(this);
    queueCacheTimer->setObjectName(QStringLiteral("queueCacheTimer"));
    queueCacheTimer->setSingleShot(true);
    // Gathers a burst of queue changes into one write. While the timer runs, a write is pending,
    // which is what flushQueueCache checks.
    queueCacheTimer->setInterval(800);
    connect(queueCacheTimer, &QTimer::timeout, this, &MainWindow::writeQueueCache);

    connect(searchEdit, &QLineEdit::textChanged, this, &MainWindow::scheduleSearch);
    connect(searchScope, &QComboBox::currentIndexChanged, this, [this] {
        if (!searchEdit->text().trimmed().isEmpty())
            scheduleSearch();
    });
    connect(searchTimer, &QTimer::timeout, this, [this] {
        // Set before the request goes out, because onSearchResults ignores answers outside search
        // mode. The text is sent untrimmed, as the answer's query is compared with the field
        // exactly as it reads.
        searchMode = true;
        emit requestSearch(searchEdit->text(), searchScope->currentIndex());
    });

    auto* headerRow = new QHBoxLayout;
    headerRow->setContentsMargins(8, 6, 8, 4);
    headerRow->setSpacing(6);
    headerRow->addWidget(queueTitle);
    headerRow->addWidget(queueMenuButton);
    headerRow->addStretch(1);
    headerRow->addWidget(searchScope);
    headerRow->addWidget(searchEdit);

    auto* panel = new QWidget;
    panel->setObjectName(QStringLiteral("queuePanel"));
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(headerRow);
    layout->addWidget(queueView, 1);

    updateQueueTitle();
    return panel;
}

void MainWindow::scheduleSearch()
{
    if (!searchEdit->text().trimmed().isEmpty()) {
        searchTimer->start();
        return;
    }
    // A search still waiting would otherwise switch search mode back on after the field was
    // emptied. Text of spaces alone counts as empty.
    searchTimer->stop();
    if (!searchMode)
        return;
    // Must precede highlightPlaying: rowsShowing trusts the player's position only outside search
    // mode.
    searchMode = false;
    queueModel->setTracks(player->queue());
    const QUrl current = player->currentTrack().url;
    if (!current.isEmpty())
        highlightPlaying(current, true);
}

void MainWindow::onSearchResults(const QString& query, const QList<Track>& tracks)
{
    // Answers to an older text are dropped: only the one asked for the field
    // as it reads now is shown.
    if (!searchMode || query != searchEdit->text())
        return;
    queueModel->setTracks(tracks);
}

// Outside search mode the source row is the queue position: in a sorted table, view row 0 may be
// source row 7, and 7 is played. For a search result, a queue entry with the same URL is played if
// there is one, so activating it doesn't add a second copy.
void MainWindow::onTrackActivated(const QModelIndex& index)
{
    if (!index.isValid())
        return;
    const QModelIndex source = queueProxy->mapToSource(index);
    if (!source.isValid())
        return;
    const int row = source.row();
    if (!searchMode) {
        player->jumpTo(row);
        return;
    }
    const QList<Track> results = queueModel->tracks();
    if (row < 0 || row >= results.size())
        return;
    const Track track = results.at(row);
    const QList<Track> queue = player->queue();
    for (int i = 0; i < queue.size(); ++i) {
        if (queue.at(i).url == track.url) {
            player->jumpTo(i);
            return;
        }
    }
    // The queue's last entry is not necessarily the activated track: the
    // intake filters may have dropped it. Play it where it landed, or, when
    // it was dropped, start it anyway: a track chosen to start always stays.
    player->enqueue({track});
    const QList<Track> after = player->queue();
    // The loop above found no such URL, so a match here is the entry just added.
    for (qsizetype i = after.size() - 1; i >= 0; --i) {
        if (after.at(i).url == track.url) {
            player->jumpTo(int(i));
            return;
        }
    }
    QList<Track> withTrack = after;
    withTrack.append(track);
    // Starts at the new last entry: 12 tracks and this one make 13, started at 12.
    player->playQueue(withTrack, int(withTrack.size() - 1));
}

void MainWindow::onQueueChanged(const QList<Track>& queue)
{
    // Mark, title and cache are updated in search mode too; only the table is left to the results.
    // The mark comes first because the title shows it.
    if (!suppressDirty) {
        queueDirty = true;
        QSettings().setValue(QStringLiteral("ui/queueDirty"), true);
    }
    updateQueueTitle();
    queueCacheTimer->start();
    if (searchMode)
        return;
    queueModel->setTracks(queue);
    const QUrl current = player->currentTrack().url;
    if (!current.isEmpty())
        highlightPlaying(current, false);
}

void MainWindow::updateQueueTitle()
{
    if (!queueTitle)
        return;
    QList<Track> queue;
    if (player)
        queue = player->queue();
    const QString name = currentPlaylist.isEmpty() ? tr("Queue") : currentPlaylist;
    // The arg() call with several strings replaces all places in one pass, so a playlist named
    // "%3" is shown as written.
    queueTitle->setText(QStringLiteral("%1%2 (%3 - %4)")
                            .arg(shownText(name), queueDirty ? tr(" [modified]") : QString(),
                                 defaultLocale().toString(queue.size()),
                                 formatDurationLong(totalDurationMs(queue))));
}

void MainWindow::highlightPlaying(const QUrl& url, bool scroll)
{
    const int row = rowsShowing(url).value(0, -1);
    if (row < 0)
        return;
    const QModelIndex index = queueProxy->mapFromSource(queueModel->index(row, 0));
    if (!index.isValid())
        return;
    queueView->setCurrentIndex(index);
    if (scroll)
        queueView->scrollTo(index);
}

// The playing position comes first, as a URL can be queued more than once. If it sits at 2 and 9,
// the player is at 9 and the lookup gives 2, the result is 9, 2, and highlightPlaying takes 9.
QList<int> MainWindow::rowsShowing(const QUrl& url) const
{
    QList<int> rows;
    // Model rows are queue positions only while the table shows the queue.
    if (!searchMode && player) {
        const int playing = player->currentIndex();
        const QList<Track>& shown = queueModel->tracks();
        if (playing >= 0 && playing < shown.size() && indexKey(shown.at(playing).url) == indexKey(url))
            rows.append(playing);
    }
    const int indexed = playRowForKey(url);
    if (indexed >= 0 && !rows.contains(indexed))
        rows.append(indexed);
    return rows;
}

int MainWindow::playRowForKey(const QUrl& url) const
{
    return queueModel->rowForKey(indexKey(url));
}
