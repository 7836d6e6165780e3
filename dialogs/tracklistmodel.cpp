/*
 * Turns a list of tracks into display rows: one per track, or one per album or artist. The setters
 * for source, mode and filter store their input and end in rebuild(), which filters the source,
 * groups it and recomputes the totals inside one model reset. Views read the rows through
 * rowCount() and data(), and tracksForRow() hands back the tracks behind a row. Rows are built
 * copies, so a direct change to the public fields shows only after rebuild() has run.
 */
#include "dialogs/tracklistmodel.h"

#include "core/format.h"

#include <map>

namespace {
// Orders group keys by UTF-16 code units, so "ABBA" sorts before "Abba".
struct CodeUnitLess
{
    bool operator()(const QString& a, const QString& b) const { return a.compare(b, Qt::CaseSensitive) < 0; }
};
} // namespace

TrackListModel::TrackListModel(QObject* parent)
    : QAbstractListModel(parent)
{
}

void TrackListModel::setSource(QList<Track> tracks)
{
    source = std::move(tracks);
    rebuild();
}

void TrackListModel::setMode(Mode newMode)
{
    // An unchanged mode returns early because a model reset makes attached views drop their
    // selection and current row.
    if (int(newMode) == mode)
        return;
    mode = int(newMode);
    rebuild();
}

void TrackListModel::setFilter(const QString& text, bool remote)
{
    // Normalised before the comparison, so " Abba" after "abba" causes no reset. passesFilter()
    // lowercases the tags, so the needle has to be lowercase too.
    const QString needle = text.trimmed().toLower();
    if (needle == filter && remote == includeRemote)
        return;
    filter = needle;
    includeRemote = remote;
    rebuild();
}

QList<Track> TrackListModel::tracksForRow(int row) const
{
    if (row < 0 || row >= entries.size())
        return {};
    return entries.at(row).tracks;
}

bool TrackListModel::passesFilter(const Track& track) const
{
    if (!includeRemote && !isLocalTrack(track))
        return false;
    if (filter.isEmpty())
        return true;
    return track.title.toLower().contains(filter) || track.artist.toLower().contains(filter)
        || track.album.toLower().contains(filter);
}

void TrackListModel::rebuild()
{
    beginResetModel();
    entries.clear();
    totalTracks = 0;
    totalMs = 0;

    if (mode == Tracks) {
        for (const Track& t : std::as_const(source)) {
            if (!passesFilter(t))
                continue;
            Entry e;
            // Tags are cut before they are joined: a huge one costs no more
            // than a short one.
            e.label = t.artist.isEmpty()
                ? shownText(t.title)
                : shownText(shownText(t.artist) + QStringLiteral(" — ") + shownText(t.title));
            e.tracks.append(t);
            e.totalMs = t.durationMs;
            entries.append(std::move(e));
        }
    } else {
        const QString unknown = tr("Unknown");
        // The map's order becomes the row order, while tracks inside a group keep their order from
        // the source.
        std::map<QString, Entry, CodeUnitLess> groups;
        for (const Track& t : std::as_const(source)) {
            if (!passesFilter(t))
                continue;
            // Groups are keyed by the whole tag and not by the cut label, so two long names that
            // look alike once shortened stay separate rows. Untagged tracks share a row with a tag
            // that equals the translated "Unknown".
            QString key = mode == Albums ? t.album : t.artist;
            if (key.isEmpty())
                key = unknown;
            auto it = groups.find(key);
            if (it == groups.end()) {
                it = groups.emplace(key, Entry{}).first;
                it->second.label = shownText(key);
            }
            it->second.tracks.append(t);
            it->second.totalMs += t.durationMs;
        }
        entries.reserve(qsizetype(groups.size()));
        for (auto& [key, entry] : groups)
            entries.append(std::move(entry));
    }

    for (const Entry& e : std::as_const(entries)) {
        totalTracks += int(e.tracks.size());
        totalMs += e.totalMs;
    }
    endResetModel();
}

int TrackListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(entries.size());
}

QVariant TrackListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= entries.size())
        return {};
    const Entry& e = entries.at(index.row());
    if (role == Qt::DisplayRole)
        return e.label;
    if (role == CountRole)
        return qint64(e.tracks.size());
    return {};
}
