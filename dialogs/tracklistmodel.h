#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QString>

#include "core/track.h"

// The playlist editor's library pane: the library's tracks one per row, or
// grouped by album or artist, narrowed by a search text and by whether
// remote tracks are shown. Holds its own copy of the library list.
class TrackListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    // Any value other than Tracks and Albums groups by artist.
    enum Mode : int { Tracks = 0, Albums = 1, Artists = 2 };
    // Number of tracks behind a row, as a 64-bit integer.
    static constexpr int CountRole = Qt::UserRole + 1;

    struct Entry
    {
        QString label;
        QList<Track> tracks;
        qint64 totalMs = 0;
    };

    explicit TrackListModel(QObject* parent = nullptr);

    void setSource(QList<Track> tracks);
    void setMode(Mode mode);
    void setFilter(const QString& text, bool includeRemote);

    QList<Track> tracksForRow(int row) const;
    bool passesFilter(const Track& track) const;
    void rebuild();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    QList<Track> source;
    QList<Entry> entries;
    int mode = Tracks;
    QString filter;
    bool includeRemote = false;
    int totalTracks = 0;
    qint64 totalMs = 0;
};
