#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// Named playlists as plain-text files (one stored key per line) in the
// "playlists" folder, plus the queue cache. Knows lines, not tracks.
class PlaylistStore
{
public:
    PlaylistStore();

    // The file name a playlist name is stored under: trimmed, forbidden and
    // control characters replaced by "_", at most 243 bytes of UTF-8 (so
    // every replacing write of the file fits the file system's limit).
    static QString sanitize(const QString& name);
    // The name cut to the length its file name holds, as sanitize cuts it,
    // its characters kept as given: the name of the playlist as stored. A name
    // that fits comes back unchanged.
    static QString fittedName(const QString& name);
    QString playlistPath(const QString& name) const;
    bool exists(const QString& name) const;
    bool remove(const QString& name);
    bool rename(const QString& oldName, const QString& newName);
    QStringList names() const;

    static QStringList readFile(const QString& path);
    QStringList readPaths(const QString& name) const;
    QStringList readQueueCache() const;

    // Every write, an append too, replaces the whole file at once. An entry
    // that reading would change (a line break, blanks at its ends) is
    // written as a percent-encoded file URL when it is a local path.
    bool writeFile(const QString& path, const QStringList& lines, bool append) const;
    bool write(const QString& name, const QStringList& lines);
    bool append(const QString& name, const QStringList& lines);
    // Whether the playlist's file ends with these entries as write and
    // append put them there.
    bool endsWith(const QString& name, const QStringList& lines) const;
    // Leaves the file untouched when it already holds exactly these lines.
    void saveQueueCache(const QStringList& lines);
    // The same for count lines, asked for one at a time, so that a large
    // queue's lines are never all held at once.
    void saveQueueCache(qsizetype count, const std::function<QString(qsizetype)>& lineAt);

private:
    QString dir;
    QString queueFile;
};
