/*
 * Walks one folder with readdir and passes each name through a chain of tests: dot names,
 * encoding, type, then globs and link targets for files. What passes is appended, and a failure
 * midway still returns the entries gathered before it.
 */
#include "core/folderlisting.h"

#include <QByteArrayView>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

FolderListing FolderListing::read(const QString& path, Filters filters, const QStringList& fileGlobs,
                                  qsizetype limit)
{
    FolderListing out;
    out.path = path;
    DIR* dir = opendir(QFile::encodeName(path).constData());
    if (!dir) {
        out.failed = true;
        return out;
    }
    QList<QRegularExpression> globs;
    globs.reserve(fileGlobs.size());
    // The patterns are compiled once, before the loop, and are anchored: "*.mp3" does not match
    // "a.mp3.part".
    for (const QString& glob : fileGlobs)
        globs.append(QRegularExpression::fromWildcard(glob, Qt::CaseInsensitive));

    // This descriptor belongs to dir and ends with closedir, so it is not closed on its own.
    const int dirFd = dirfd(dir);
    while (limit < 0 || out.entries.size() < limit) {
        // readdir returns null both at the end and on an error. Only errno tells them apart, and
        // an fstatat in the previous round may have left it set.
        errno = 0;
        const dirent* entry = readdir(dir);
        if (!entry) {
            out.failed = errno != 0;
            break;
        }
        const QByteArrayView name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        if (name.startsWith('.') && !filters.testFlag(Hidden))
            continue;
        // Counted before type and globs are looked at, so the number can include folders and files
        // that no glob would match.
        if (!name.isValidUtf8()) {
            ++out.undecodable;
            continue;
        }
        unsigned char type = entry->d_type;
        struct stat info {};
        if (type == DT_UNKNOWN) {
            // Some file systems report no type. Not following links here keeps a link to a folder
            // from passing as a folder.
            if (fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            type = S_ISDIR(info.st_mode)   ? DT_DIR
                : S_ISLNK(info.st_mode) ? DT_LNK
                : S_ISREG(info.st_mode) ? DT_REG
                                        : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
            if (filters.testFlag(Folders))
                out.entries.append({ QString::fromUtf8(name), true });
            continue;
        }
        if (!filters.testFlag(Files) || (type != DT_REG && type != DT_LNK))
            continue;
        const QString decoded = QString::fromUtf8(name);
        if (!globs.isEmpty()
            && std::none_of(globs.cbegin(), globs.cend(),
                            [&decoded](const QRegularExpression& re) { return re.match(decoded).hasMatch(); }))
            continue;
        // A link counts as the file it leads to; one to a folder or to
        // nothing is left out.
        if (type == DT_LNK && (fstatat(dirFd, entry->d_name, &info, 0) != 0 || !S_ISREG(info.st_mode)))
            continue;
        out.entries.append({ decoded, false });
    }
    closedir(dir);
    return out;
}

void FolderListing::warnSkipped(const char* tag) const
{
    if (undecodable > 0)
        qWarning("%s %d file name(s) in %s are not valid UTF-8 and were skipped", tag, undecodable,
                 qUtf8Printable(path));
}
