/*
 * Holds a list of tracks as a flat table and answers a view's questions about its cells straight
 * from that list. setTracks swaps in a whole new list and rebuilds the key index within one model
 * reset. updateTrack and setArtUrl then patch single rows in place; they leave the index alone,
 * since neither touches a track's URL.
 */
#include "app/playlistmodel.h"

#include "core/format.h"

PlaylistModel::PlaylistModel(QObject* parent)
    : QAbstractTableModel(parent)
{
}

int PlaylistModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(rows.size());
}

int PlaylistModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(ColumnCount);
}

QVariant PlaylistModel::data(const QModelIndex& index, int role) const
{
    // A row number from another model, such as a sorting proxy, can mean a different track here,
    // so a foreign index gets an empty value.
    if (!index.isValid() || index.model() != this || index.row() < 0 || index.row() >= rows.size()
        || index.column() < 0)
        return {};
    const Track& t = rows.at(index.row());
    const int column = index.column();
    switch (role) {
    case Qt::ToolTipRole:
        return toolTipText(storedKey(t.url));
    case Qt::TextAlignmentRole:
        // Relies on Year, # and Length standing side by side in the enum.
        if (column >= YearColumn && column <= LengthColumn)
            return int(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    case Qt::DisplayRole:
        switch (column) {
        // Tags are cut to what a cell can show: a tag of a million characters
        // would otherwise cost every repaint of its row a laying out of all.
        case TitleColumn:
            return shownText(t.title);
        case ArtistColumn:
            return shownText(t.artist);
        case AlbumColumn:
            return shownText(t.album);
        case YearColumn:
            // Zero or less counts as unknown and leaves the cell blank, as in the two columns
            // below.
            return t.year > 0 ? QString::number(t.year) : QString();
        case TrackNoColumn:
            return t.trackNo > 0 ? QString::number(t.trackNo) : QString();
        case LengthColumn:
            return t.durationMs > 0 ? formatTime(t.durationMs) : QString();
        default:
            return {};
        }
    default:
        return {};
    }
}

QVariant PlaylistModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case TitleColumn:
        return tr("Title");
    case ArtistColumn:
        return tr("Artist");
    case AlbumColumn:
        return tr("Album");
    case YearColumn:
        return tr("Year");
    case TrackNoColumn:
        return tr("#");
    case LengthColumn:
        return tr("Length");
    default:
        return {};
    }
}

void PlaylistModel::setTracks(QList<Track> tracks)
{
    beginResetModel();
    rows.swap(tracks);
    // Done before endResetModel, so that slots on modelReset find rows and index in step.
    rebuildIndex();
    endResetModel();
}

void PlaylistModel::rebuildIndex()
{
    rowByKey.clear();
    rowByKey.reserve(rows.size());
    for (int i = 0; i < rows.size(); ++i) {
        const QString key = indexKey(rows.at(i).url);
        const auto shared = keyPool ? keyPool->constFind(key) : QHash<QString, int>::const_iterator();
        // A track queued at rows 2 and 7 ends up under 7, as a later insert overwrites the earlier
        // one. The null check must come first: without a pool, the iterator belongs to no hash.
        rowByKey.insert(keyPool && shared != keyPool->constEnd() ? shared.key() : key, i);
    }
}

// Empty texts and numbers of zero or less mean "not known" and keep the old value: title "A", an
// empty artist and length 0 can change the title alone.
void PlaylistModel::updateTrack(int row, const QString& title, const QString& artist, const QString& album,
                                qint64 durationMs, int trackNo)
{
    if (row < 0 || row >= rows.size())
        return;
    Track& t = rows[row];
    bool changed = false;
    auto patchText = [&changed](QString& field, const QString& value) {
        if (!value.isEmpty() && value != field) {
            field = value;
            changed = true;
        }
    };
    patchText(t.title, title);
    patchText(t.artist, artist);
    patchText(t.album, album);
    if (durationMs > 0 && durationMs != t.durationMs) {
        t.durationMs = durationMs;
        changed = true;
    }
    if (trackNo > 0 && trackNo != t.trackNo) {
        t.trackNo = trackNo;
        changed = true;
    }
    if (changed)
        emit dataChanged(index(row, 0), index(row, ColumnCount - 1), {Qt::DisplayRole, Qt::ToolTipRole});
}

// Emits no dataChanged, because data() never reads the art URL.
void PlaylistModel::setArtUrl(int row, const QString& artUrl)
{
    if (row >= 0 && row < rows.size())
        rows[row].artUrl = artUrl;
}

void PlaylistModel::clear()
{
    beginResetModel();
    rows.clear();
    rowByKey.clear();
    endResetModel();
}
