/*
 * Sorts the rows of a PlaylistModel by comparing one precomputed integer per source row. The first
 * comparison that finds no usable ranks builds them inside the const lessThan, which is why the
 * rank members are mutable. Structural changes in the source only mark the row ranks stale and
 * keep the collated texts for the next build, while changed cells are patched in place. Sorting by
 * another column or setting a source model throws everything away.
 */
#include "app/queuesortproxy.h"

#include "app/playlistmodel.h"

#include <algorithm>

namespace {

bool isTextColumn(int column)
{
    return column >= PlaylistModel::TitleColumn && column <= PlaylistModel::AlbumColumn;
}

// For text columns only: any other column would yield the album. The reference points into the
// track and lives no longer than it does.
const QString& columnText(const Track& track, int column)
{
    switch (column) {
    case PlaylistModel::TitleColumn:
        return track.title;
    case PlaylistModel::ArtistColumn:
        return track.artist;
    default:
        return track.album;
    }
}

// Year, # and Length sort by number although the model shows text.
qint64 numericRank(const Track& track, int column)
{
    switch (column) {
    case PlaylistModel::YearColumn:
        return qMax(track.year, 0);
    case PlaylistModel::TrackNoColumn:
        return qMax(track.trackNo, 0);
    default:
        return qMax<qint64>(track.durationMs, 0);
    }
}

// The spacing of fresh ranks; a text slotted between two neighbours takes
// the middle of their gap, so about twenty texts fit between any two before
// the column is ranked afresh.
constexpr qint64 rankGap = qint64(1) << 20;

} // namespace

QueueSortProxy::QueueSortProxy(QObject* parent)
    : QSortFilterProxyModel(parent)
{
}

void QueueSortProxy::setSourceModel(QAbstractItemModel* model)
{
    if (sourceModel())
        sourceModel()->disconnect(this);
    // The ranks belong to the old model's rows. The static casts to PlaylistModel further down
    // also rely on this: ranks exist only after lessThan has checked the type of the current
    // source.
    dropRanks();
    // Connected before the base class connects its own handlers, so the
    // ranks follow the rows before the base class sorts them again.
    if (model) {
        // Clears just the flag. The ranks by text survive, so after a reset with mostly the same
        // tracks only the new texts are collated.
        auto stale = [this] { rowsRanked = false; };
        connect(model, &QAbstractItemModel::modelAboutToBeReset, this, stale);
        connect(model, &QAbstractItemModel::modelReset, this, stale);
        connect(model, &QAbstractItemModel::rowsInserted, this, stale);
        connect(model, &QAbstractItemModel::rowsRemoved, this, stale);
        connect(model, &QAbstractItemModel::rowsMoved, this, stale);
        connect(model, &QAbstractItemModel::layoutChanged, this, stale);
        connect(model, &QAbstractItemModel::dataChanged, this, &QueueSortProxy::onSourceDataChanged);
    }
    QSortFilterProxyModel::setSourceModel(model);
}

// Flipping the order of the same column keeps the ranks: they always ascend, and the base class
// applies the direction.
void QueueSortProxy::sort(int column, Qt::SortOrder order)
{
    if (column != rankColumn)
        dropRanks();
    QSortFilterProxyModel::sort(column, order);
}

bool QueueSortProxy::lessThan(const QModelIndex& left, const QModelIndex& right) const
{
    // A sort of a large queue makes close to a million comparisons: the
    // ranked case comes first.
    const int column = left.column();
    // Both indexes are source indexes, so their rows address rowRanks directly. Equal ranks make
    // neither row less than the other.
    if (rowsRanked && column == rankColumn && right.column() == column && left.row() < rowRanks.size()
        && right.row() < rowRanks.size() && (!isTextColumn(column) || isSortLocaleAware()))
        return rowRanks.at(left.row()) < rowRanks.at(right.row());
    const auto* model = qobject_cast<const PlaylistModel*>(sourceModel());
    if (!model || column != right.column() || column < 0 || column >= PlaylistModel::ColumnCount)
        return QSortFilterProxyModel::lessThan(left, right);
    // The base class collates with the default locale, whatever the case
    // sensitivity, and compares plainly when not locale-aware.
    if (isTextColumn(column) && (!isSortLocaleAware() || sortRole() != Qt::DisplayRole))
        return QSortFilterProxyModel::lessThan(left, right);
    if (!ranksReady(column))
        buildRanks(column);
    if (left.row() >= rowRanks.size() || right.row() >= rowRanks.size())
        return QSortFilterProxyModel::lessThan(left, right);
    return rowRanks.at(left.row()) < rowRanks.at(right.row());
}

// The size check catches a source whose row count no longer matches the ranks, even if the flag
// still stands.
bool QueueSortProxy::ranksReady(int column) const
{
    return rowsRanked && rankColumn == column && rowRanks.size() == sourceModel()->rowCount();
}

// Fills rowRanks for all source rows. Numbers serve as their own rank, with unknown ones as 0, so
// they come first in ascending order. Texts go through rankOf, after a full rebuild if the column
// is new or too many old texts have gathered: with 1000 tracks, that is above 6096.
void QueueSortProxy::buildRanks(int column) const
{
    const QList<Track>& tracks = static_cast<const PlaylistModel*>(sourceModel())->tracks();
    if (!isTextColumn(column)) {
        rowRanks.resize(tracks.size());
        for (qsizetype row = 0; row < tracks.size(); ++row)
            rowRanks[row] = numericRank(tracks.at(row), column);
        rankColumn = column;
        rowsRanked = true;
        return;
    }
    // Texts of rows long gone would pile up over many changes.
    if (column != rankColumn || rankByText.size() > 2 * tracks.size() + 4096)
        rebuildOrder(column);
    rowRanks.resize(tracks.size());
    for (qsizetype row = 0; row < tracks.size(); ++row) {
        const qint64 rank = rankOf(columnText(tracks.at(row), column));
        if (rank < 0) {
            // Out of room between two neighbours: rank the column afresh.
            rebuildOrder(column);
            // Recurses once at most: after the rebuild each text of the column is in rankByText,
            // so rankOf finds it there and cannot run out of room.
            buildRanks(column);
            return;
        }
        rowRanks[row] = rank;
    }
    rowsRanked = true;
}

// Collates each distinct text of the column once and spaces the ranks evenly again. Row ranks
// handed out before do not fit the new spacing, so the caller must refill rowRanks.
void QueueSortProxy::rebuildOrder(int column) const
{
    const QList<Track>& tracks = static_cast<const PlaylistModel*>(sourceModel())->tracks();
    rankByText.clear();
    ordered.clear();
    QHash<QString, int> distinct;
    distinct.reserve(tracks.size());
    QList<QPair<QCollatorSortKey, QString>> keyed;
    for (const Track& track : tracks) {
        const QString& text = columnText(track, column);
        if (!distinct.contains(text)) {
            distinct.insert(text, 0);
            keyed.append({collator.sortKey(text), text});
        }
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first.compare(b.first) < 0; });
    rankByText.reserve(keyed.size());
    ordered.reserve(keyed.size());
    qint64 rank = 0;
    for (const auto& [key, text] : keyed) {
        // Texts that collate as equal share one entry and one rank. Three different keys get
        // 1048576, 2097152 and 3145728, which leaves room below the first as well.
        if (ordered.isEmpty() || ordered.constLast().key.compare(key) != 0) {
            rank += rankGap;
            ordered.append({key, rank});
        }
        rankByText.insert(text, rank);
    }
    rankColumn = column;
}

// Returns the text's rank, slotting it in if it is new, or -1 when its neighbours leave no integer
// between them. Ranks already given out never change here, so rows ranked earlier stay valid.
qint64 QueueSortProxy::rankOf(const QString& text) const
{
    const auto known = rankByText.constFind(text);
    if (known != rankByText.cend())
        return *known;
    const QCollatorSortKey key = collator.sortKey(text);
    const auto at = std::lower_bound(ordered.cbegin(), ordered.cend(), key,
                                     [](const Collated& c, const QCollatorSortKey& k) { return c.key.compare(k) < 0; });
    if (at != ordered.cend() && at->key.compare(key) == 0) {
        rankByText.insert(text, at->rank);
        return at->rank;
    }
    // Before the first entry the gap starts at 0; past the last it is taken as two rankGaps, so
    // the middle lies one full rankGap on. Between 1048576 and 2097152 a new text gets 1572864.
    const qint64 below = at == ordered.cbegin() ? 0 : (at - 1)->rank;
    const qint64 above = at == ordered.cend() ? below + 2 * rankGap : at->rank;
    if (above - below < 2)
        return -1;
    const qint64 rank = below + (above - below) / 2;
    // Inserting at the lower bound keeps the list sorted, which the next binary search needs. It
    // also invalidates the iterator, so both neighbours are read beforehand.
    ordered.insert(at - ordered.cbegin(), {key, rank});
    rankByText.insert(text, rank);
    return rank;
}

void QueueSortProxy::dropRanks()
{
    rankColumn = -1;
    rowsRanked = false;
    ordered = {};
    rankByText = {};
    rowRanks = {};
}

// Re-ranks just the changed rows, and only if the change spans the sorted column. Where that
// fails, it clears the flag and leaves the rebuild to the next comparison.
void QueueSortProxy::onSourceDataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight)
{
    if (!rowsRanked || topLeft.column() > rankColumn || bottomRight.column() < rankColumn)
        return;
    const QList<Track>& tracks = static_cast<const PlaylistModel*>(sourceModel())->tracks();
    if (rowRanks.size() != tracks.size()) {
        rowsRanked = false;
        return;
    }
    for (int row = topLeft.row(); row <= bottomRight.row() && row < rowRanks.size(); ++row) {
        if (!isTextColumn(rankColumn)) {
            rowRanks[row] = numericRank(tracks.at(row), rankColumn);
            continue;
        }
        const qint64 rank = rankOf(columnText(tracks.at(row), rankColumn));
        if (rank < 0) {
            rowsRanked = false;
            return;
        }
        rowRanks[row] = rank;
    }
}
