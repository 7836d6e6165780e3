/*
 * Reads the configured music folders from QSettings and splits the list into labels or paths. Both
 * helpers keep the input order and skip nothing, so entry i of each describes the same folder.
 */
#include "core/libraryfolder.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

const QStringList& audioGlobs()
{
    static const QStringList globs = {
        QStringLiteral("*.mp3"), QStringLiteral("*.flac"), QStringLiteral("*.ogg"),
        QStringLiteral("*.oga"), QStringLiteral("*.opus"), QStringLiteral("*.m4a"),
        QStringLiteral("*.m4b"), QStringLiteral("*.aac"), QStringLiteral("*.wav"),
        QStringLiteral("*.aiff"), QStringLiteral("*.aif"), QStringLiteral("*.wma"),
        QStringLiteral("*.ape"), QStringLiteral("*.wv"), QStringLiteral("*.mpc"),
        QStringLiteral("*.mp2"), QStringLiteral("*.spx"), QStringLiteral("*.tta"),
        QStringLiteral("*.dsf"), QStringLiteral("*.ac3"),
    };
    return globs;
}

QList<LibraryFolder> loadLibraryFolders()
{
    QSettings settings;
    QList<LibraryFolder> folders;
    const int n = settings.beginReadArray(QStringLiteral("library/folders"));
    for (int i = 0; i < n; ++i) {
        settings.setArrayIndex(i);
        LibraryFolder f;
        f.path = settings.value(QStringLiteral("path")).toString();
        // An entry without a path is dropped, but one without a label is kept. An array holding
        // only empty paths therefore still reaches the single-folder fallback.
        if (f.path.isEmpty())
            continue;
        f.label = settings.value(QStringLiteral("label")).toString();
        folders.append(f);
    }
    // Must precede the fallback: while the array is open, keys are resolved inside it and
    // "library/folder" would not be found.
    settings.endArray();
    if (folders.isEmpty()) {
        const QString single = settings.value(QStringLiteral("library/folder")).toString();
        if (!single.isEmpty()) {
            QString trimmed = single;
            // fileName() is empty for a path ending in a slash, so "/data/Music//" is cut to
            // "/data/Music" and labelled "Music". The size check keeps "/" whole; it has no name,
            // so the path becomes its label. The stored path stays uncut.
            while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
                trimmed.chop(1);
            QString name = QFileInfo(trimmed).fileName();
            folders.append({name.isEmpty() ? single : name, single});
        }
    }
    return folders;
}

QStringList folderLabels(const QList<LibraryFolder>& folders)
{
    QStringList out;
    out.reserve(folders.size());
    for (const LibraryFolder& f : folders)
        out.append(f.label);
    return out;
}

QStringList libraryFolderPaths(const QList<LibraryFolder>& folders)
{
    QStringList out;
    out.reserve(folders.size());
    for (const LibraryFolder& f : folders)
        out.append(f.path);
    return out;
}
