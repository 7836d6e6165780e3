#pragma once

#include <QByteArray>
#include <QString>

#include <taglib/tbytevector.h>
#include <taglib/tiostream.h>

// A file opened for reading only, as TagLib reads it: positioned reads
// (pread) instead of a seek and a read each, and the start of the file and
// the latest stretch read kept in memory. Tag readers go back to the same
// few places of a file again and again (the nesting check, then TagLib's
// format detection, then the format's own reader), which then costs no
// further system call. Writing is refused.
class FileReadStream : public TagLib::IOStream
{
public:
    explicit FileReadStream(const QString& path);
    ~FileReadStream() override;
    FileReadStream(const FileReadStream&) = delete;
    FileReadStream& operator=(const FileReadStream&) = delete;

    TagLib::FileName name() const override;
    TagLib::ByteVector readBlock(size_t length) override;
    void writeBlock(const TagLib::ByteVector& data) override;
    void insert(const TagLib::ByteVector& data, TagLib::offset_t start = 0, size_t replace = 0) override;
    void removeBlock(TagLib::offset_t start = 0, size_t length = 0) override;
    bool readOnly() const override;
    bool isOpen() const override;
    void seek(TagLib::offset_t offset, Position p = Beginning) override;
    TagLib::offset_t tell() const override;
    TagLib::offset_t length() override;
    void truncate(TagLib::offset_t length) override;

private:
    struct Window
    {
        TagLib::offset_t start = 0;
        TagLib::ByteVector bytes;
        bool holds(TagLib::offset_t from, size_t n) const
        {
            return from >= start && from + TagLib::offset_t(n) <= start + TagLib::offset_t(bytes.size());
        }
    };
    // Fills the window with the file from the offset on; false on a read error.
    bool fill(Window& window, TagLib::offset_t from, size_t n);

    QByteArray encoded;
    int fd = -1;
    TagLib::offset_t size = 0;
    TagLib::offset_t position = 0;
    Window head;
    Window recent;
};
