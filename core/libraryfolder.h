#pragma once

#include <QList>
#include <QString>
#include <QStringList>

struct LibraryFolder
{
    QString label;
    QString path;
};

// The 20 audio file-name patterns, lower case; one shared list.
const QStringList& audioGlobs();

// The folder list from the settings file: the "library/folders" array, or
// the older single "library/folder" value when the array yields nothing.
QList<LibraryFolder> loadLibraryFolders();
QStringList folderLabels(const QList<LibraryFolder>& folders);
QStringList libraryFolderPaths(const QList<LibraryFolder>& folders);
