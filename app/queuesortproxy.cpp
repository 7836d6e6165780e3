/*
 * Orders two source rows by the tracks' raw numbers in the Year, # and Length columns, and leaves
 * other cases to the base class's comparison of cell values.
 */
#include "app/queuesortproxy.h"

#include "app/playlistmodel.h"

QueueSortProxy::QueueSortProxy(QObject* parent)
    : QSortFilterProxyModel(parent)
{
}

bool QueueSortProxy::lessThan(const QModelIndex& left, const QModelIndex& right) const
{
    const auto* model = qobject_cast<const PlaylistModel*>(sourceModel());
    const int column = left.column();
    if (model && column == right.column() && column >= PlaylistModel::YearColumn
        && column <= PlaylistModel::LengthColumn) {
        const QList<Track>& tracks = model->tracks();
        if (left.row() < tracks.size() && right.row() < tracks.size()) {
            const Track& a = tracks.at(left.row());
            const Track& b = tracks.at(right.row());
            switch (column) {
            case PlaylistModel::YearColumn:
                // Clamping makes zero and negative values equal, as both show blank: -1 and 0 tie,
                // and either comes before 1999 in ascending order.
                return qMax(a.year, 0) < qMax(b.year, 0);
            case PlaylistModel::TrackNoColumn:
                return qMax(a.trackNo, 0) < qMax(b.trackNo, 0);
            default:
                return qMax<qint64>(a.durationMs, 0) < qMax<qint64>(b.durationMs, 0);
            }
        }
    }
    return QSortFilterProxyModel::lessThan(left, right);
}
