#pragma once

#include <QString>

namespace TagLib {
class IOStream;
}

// TagLib builds MP4 atom trees and ID3v2 chapter frames by recursion, as deep
// as the file nests them: a small hostile file overflows the stack of
// whatever thread reads it. Every TagLib call on a file goes through
// safeToParse() first; a file it refuses is treated as unreadable.
namespace tagguard {

// The deepest nesting of atoms or chapter frames a file may hold; real files
// stay below ten.
constexpr int maxNesting = 64;

// False when TagLib would nest deeper than maxNesting reading the file (its
// MP4 atoms, or chapter frames of any ID3v2 tag TagLib would find in it);
// true otherwise, also for files that cannot be opened. Bounded work, no
// recursion, reads only headers and ID3v2 tag bodies.
bool safeToParse(const QString& path);
// The same for a file already opened for TagLib, so that the check and the
// read share one open. Leaves the stream's position anywhere.
bool safeToParse(TagLib::IOStream& stream);

} // namespace tagguard
