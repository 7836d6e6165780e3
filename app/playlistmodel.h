#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QList>
#include <QString>

#include "core/track.h"

// The queue table's rows: a copy of the play queue (or of search results),
// six text columns, and an index from index key to row for finding the
// playing track without a scan.
class PlaylistModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column { TitleColumn, ArtistColumn, AlbumColumn, YearColumn, TrackNoColumn, LengthColumn, ColumnCount };

    explicit PlaylistModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    void setTracks(QList<Track> tracks);
    // Keys found in this index (the window's library index) are stored as
    // its own strings: a queue drawn from the library then holds no second
    // copy of every key. The index must outlive the model's use of it.
    void shareKeysWith(const QHash<QString, int>* index) { keyPool = index; }
    void updateTrack(int row, const QString& title, const QString& artist, const QString& album, qint64 durationMs,
                     int trackNo);
    void setArtUrl(int row, const QString& artUrl);
    void clear();

    const QList<Track>& tracks() const { return rows; }
    // The last row whose track has this index key, or -1.
    int rowForKey(const QString& key) const { return rowByKey.value(key, -1); }

private:
    void rebuildIndex();

    QList<Track> rows;
    QHash<QString, int> rowByKey;
    const QHash<QString, int>* keyPool = nullptr;
};
