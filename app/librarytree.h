#pragma once

#include <Qt>

class QModelIndex;

// The library tree's item roles and the node queries its regions share
// (mainwindowtree.cpp fills the model, mainwindowtreeactions.cpp acts on it).
namespace librarytree {

enum Role {
    PathRole = Qt::UserRole + 1,        // QString: absolute path of a folder or an audio file
    IsDirRole = Qt::UserRole + 2,       // bool: a folder, not an audio file
    PopulatedRole = Qt::UserRole + 3,   // bool: the children are complete
    IndexKeyRole = Qt::UserRole + 4,    // QString: index key of a track leaf
    RemoteGroupRole = Qt::UserRole + 5, // bool: a group of the Remote or Subsonic branch
    IndexKeysRole = Qt::UserRole + 6,   // QStringList: a Subsonic album's songs
};

// A node that stands for one track: a track leaf or an audio file.
bool isLeafNode(const QModelIndex& index);

} // namespace librarytree
