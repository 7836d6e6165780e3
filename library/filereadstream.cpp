#include "library/filereadstream.h"

#include <QFile>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What one read takes in at least; the start of a file holds every format's
// headers, and a stretch of this size most of a header walk.
constexpr size_t windowSize = 16 * 1024;

} // namespace

FileReadStream::FileReadStream(const QString& path)
    : encoded(QFile::encodeName(path))
{
    fd = ::open(encoded.constData(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    size = fd >= 0 ? TagLib::offset_t(info.st_size) : 0;
}

FileReadStream::~FileReadStream()
{
    if (fd >= 0)
        ::close(fd);
}

TagLib::FileName FileReadStream::name() const
{
    return encoded.constData();
}

bool FileReadStream::fill(Window& window, TagLib::offset_t from, size_t n)
{
    n = size_t(std::min<TagLib::offset_t>(TagLib::offset_t(n), size - from));
    window.start = from;
    window.bytes.resize(static_cast<unsigned int>(n));
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, window.bytes.data() + got, n - got, off_t(from + TagLib::offset_t(got)));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += size_t(r);
    }
    window.bytes.resize(static_cast<unsigned int>(got));
    return got == n;
}

TagLib::ByteVector FileReadStream::readBlock(size_t length)
{
    if (fd < 0 || length == 0 || position >= size)
        return TagLib::ByteVector();
    length = size_t(std::min<TagLib::offset_t>(TagLib::offset_t(length), size - position));
    const TagLib::offset_t from = position;
    const auto copy = [&](const Window& w) {
        position = from + TagLib::offset_t(length);
        return TagLib::ByteVector(w.bytes.data() + (from - w.start), static_cast<unsigned int>(length));
    };
    if (head.holds(from, length))
        return copy(head);
    if (recent.holds(from, length))
        return copy(recent);
    if (head.bytes.isEmpty() && from + TagLib::offset_t(length) <= TagLib::offset_t(windowSize)) {
        fill(head, 0, windowSize);
        if (head.holds(from, length))
            return copy(head);
    }
    // A longer read (a tag body, a picture) is kept whole: the nesting check
    // and TagLib read the same tag body one after the other.
    fill(recent, from, std::max(length, windowSize));
    const TagLib::offset_t have = recent.start + TagLib::offset_t(recent.bytes.size()) - from;
    length = size_t(std::clamp<TagLib::offset_t>(have, 0, TagLib::offset_t(length)));
    return copy(recent);
}

void FileReadStream::writeBlock(const TagLib::ByteVector&) { }

void FileReadStream::insert(const TagLib::ByteVector&, TagLib::offset_t, size_t) { }

void FileReadStream::removeBlock(TagLib::offset_t, size_t) { }

bool FileReadStream::readOnly() const
{
    return true;
}

bool FileReadStream::isOpen() const
{
    return fd >= 0;
}

void FileReadStream::seek(TagLib::offset_t offset, Position p)
{
    TagLib::offset_t to = offset;
    if (p == Current)
        to = position + offset;
    else if (p == End)
        to = size + offset;
    // As a plain file: a position past the end is allowed and reads
    // nothing; one before the start is refused and the position stays.
    if (to >= 0)
        position = to;
}

TagLib::offset_t FileReadStream::tell() const
{
    return position;
}

TagLib::offset_t FileReadStream::length()
{
    return size;
}

void FileReadStream::truncate(TagLib::offset_t) { }
