#pragma once

#include <QFlags>
#include <QList>
#include <QString>
#include <QStringList>

// One folder's entries, read with readdir rather than QDir or QDirIterator:
// those end a listing at the first name that is not valid UTF-8 and so hide
// everything after it. Here such a name is skipped and counted, and the rest
// of the folder is listed.
class FolderListing
{
public:
    enum Filter {
        Folders = 0x1, // real folders only: a link to a folder is never followed
        Files = 0x2,   // regular files, and links that lead to one
        Hidden = 0x4,  // names that begin with a dot too
    };
    Q_DECLARE_FLAGS(Filters, Filter)

    struct Entry
    {
        QString name;
        bool isFolder = false;
    };

    // Lists `path` in readdir order. Files are kept only when their name
    // matches one of `fileGlobs` (wildcards, without regard to case), every
    // file when it is empty; folders are not matched. With a `limit`, the
    // reading stops once that many entries are kept.
    static FolderListing read(const QString& path, Filters filters, const QStringList& fileGlobs = {},
                              qsizetype limit = -1);

    // One warning naming the folder when names were skipped; `tag` says who
    // listed it ("[tree]").
    void warnSkipped(const char* tag) const;

    QString path;
    QList<Entry> entries;
    int undecodable = 0; // names skipped as not valid UTF-8
    bool failed = false; // the folder could not be opened or read to its end
};

Q_DECLARE_OPERATORS_FOR_FLAGS(FolderListing::Filters)
