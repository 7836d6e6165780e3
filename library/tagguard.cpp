#include "library/tagguard.h"

#include "library/filereadstream.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QFileInfo>

#include <taglib/tiostream.h>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <queue>
#include <vector>

// Each check below walks a structure the way TagLib's reader walks it, but
// with an explicit stack, and errs on the side of finding more nesting than
// TagLib would.

namespace {

// The most a walk over a tag's body reads at once.
constexpr qint64 windowSize = 64 * 1024;
// The least any read takes in: header walks then cost few calls.
constexpr qint64 minRead = 4096;
// A tag body up to this size is read in one piece, which TagLib then finds
// where the check left it instead of reading the file again.
constexpr qint64 wholeTagLimit = 8 * 1024 * 1024;

// Random access to the file through one cached window, read from the stream
// TagLib goes on to read the file through.
class Reader
{
public:
    explicit Reader(TagLib::IOStream& stream)
        : stream(stream)
    {
        opened = stream.isOpen();
        size = opened ? qint64(stream.length()) : 0;
    }

    bool isOpen() const { return opened; }
    qint64 length() const { return size; }

    // Up to n bytes at pos; fewer at the end of the file.
    QByteArrayView read(qint64 pos, qint64 n)
    {
        if (pos < 0 || pos >= size || n <= 0)
            return {};
        n = std::min(n, size - pos);
        if (pos < windowStart || pos + n > windowStart + qint64(window.size())) {
            windowStart = pos;
            stream.seek(TagLib::offset_t(pos), TagLib::IOStream::Beginning);
            window = stream.readBlock(size_t(std::max(n, minRead)));
        }
        const qint64 from = pos - windowStart;
        const qint64 have = qint64(window.size()) - from;
        if (have <= 0)
            return {};
        return QByteArrayView(window.data() + from, std::min(n, have));
    }

private:
    TagLib::IOStream& stream;
    bool opened = false;
    qint64 size = 0;
    qint64 windowStart = 0;
    TagLib::ByteVector window;
};

quint32 be32(QByteArrayView b, qsizetype at = 0)
{
    return (quint32(quint8(b[at])) << 24) | (quint32(quint8(b[at + 1])) << 16) | (quint32(quint8(b[at + 2])) << 8)
        | quint32(quint8(b[at + 3]));
}

quint32 le32(QByteArrayView b, qsizetype at = 0)
{
    return (quint32(quint8(b[at + 3])) << 24) | (quint32(quint8(b[at + 2])) << 16) | (quint32(quint8(b[at + 1])) << 8)
        | quint32(quint8(b[at]));
}

quint64 be64(QByteArrayView b, qsizetype at = 0)
{
    return (quint64(be32(b, at)) << 32) | be32(b, at + 4);
}

quint64 le64(QByteArrayView b, qsizetype at = 0)
{
    return (quint64(le32(b, at + 4)) << 32) | le32(b, at);
}

// --- MP4 -------------------------------------------------------------------

bool isContainerAtom(QByteArrayView name)
{
    static constexpr std::array<const char*, 11> containers = {
        "moov", "udta", "mdia", "meta", "ilst", "stbl", "minf", "moof", "traf", "trak", "stsd",
    };
    return std::any_of(containers.begin(), containers.end(),
                       [name](const char* c) { return name == QByteArrayView(c, 4); });
}

// TagLib reads any file it takes for MP4 as a tree of atoms, descending into
// the container atoms; an atom it finds invalid ends the whole walk.
bool mp4Safe(Reader& in)
{
    const qint64 length = in.length();
    std::vector<qint64> ends; // the ends of the open containers
    qint64 pos = 0;
    for (;;) {
        while (!ends.empty() && pos >= ends.back())
            ends.pop_back();
        if (ends.empty() && pos + 8 > length)
            return true;
        if (int(ends.size()) >= tagguard::maxNesting)
            return false;
        const QByteArray header = in.read(pos, 16).toByteArray();
        if (header.size() < 8)
            return true;
        qint64 atomLength = be32(header);
        qint64 bodyStart = pos + 8;
        if (atomLength == 0) {
            atomLength = length - pos;
        } else if (atomLength == 1) {
            if (header.size() < 16)
                return true;
            const quint64 wide = be64(header, 8);
            if (wide > quint64(std::numeric_limits<qint64>::max()))
                return true;
            atomLength = qint64(wide);
            bodyStart = pos + 16;
        }
        if (atomLength < 8 || atomLength > length - pos)
            return true;
        const QByteArrayView name = QByteArrayView(header).sliced(4, 4);
        if (!isContainerAtom(name)) {
            pos += atomLength;
            continue;
        }
        qint64 child = bodyStart;
        if (name == "meta") {
            // A meta atom is a full atom (version and flags first) unless its
            // first child follows at once.
            const QByteArrayView next = in.read(child, 8);
            const QByteArrayView type = next.size() == 8 ? next.sliced(4, 4) : QByteArrayView();
            const bool bare = type == "hdlr" || type == "ilst" || type == "mhdr" || type == "ctry" || type == "lang";
            if (!bare)
                child += 4;
        } else if (name == "stsd") {
            child += 8;
        }
        ends.push_back(pos + atomLength);
        pos = child;
    }
}

// --- ID3v2 -----------------------------------------------------------------

// Chapter and table-of-contents frames hold frames of their own, which TagLib
// parses by recursion. Every place in the tag that could start such a frame
// (its ID, and a size that fits the tag) is taken as one, reaching twice its
// size (unsynchronisation at most doubles it): at no point may more of them
// overlap than the nesting allowed. A real chain of nested frames overlaps at
// the innermost one, so it is always caught. A compressed one hides its
// contents and is refused.
bool id3TagSafe(Reader& in, qint64 at)
{
    const QByteArrayView header = in.read(at, 10);
    if (header.size() < 10 || !header.startsWith("ID3"))
        return true;
    const int major = quint8(header[3]);
    quint32 tagSize = 0;
    for (int i = 6; i < 10; ++i) {
        if (quint8(header[i]) >= 0x80)
            return true; // TagLib ignores such a tag
        tagSize = (tagSize << 7) | quint8(header[i]);
    }
    const qint64 begin = at + 10;
    const qint64 end = std::min(in.length(), begin + qint64(tagSize));
    if (end <= begin)
        return true;

    std::priority_queue<qint64, std::vector<qint64>, std::greater<>> open; // ends of the frames around
    // Read whole when it is not huge, then walked in place; nothing else is
    // read while a chunk is looked at, so its view stays valid.
    const bool whole = end - begin <= wholeTagLimit;
    const qint64 step = whole ? end - begin : windowSize - 16;
    for (qint64 chunkStart = begin; chunkStart < end; chunkStart += step) {
        // The chunk reaches 10 bytes past the step so that a frame header
        // starting inside the step can be read whole.
        const QByteArrayView chunk = in.read(chunkStart, std::min(step + 10, end - chunkStart));
        const qsizetype stepEnd = std::min<qsizetype>(step, chunk.size());
        for (qsizetype i = chunk.indexOf('C'); i >= 0 && i < stepEnd; i = chunk.indexOf('C', i + 1)) {
            const QByteArrayView id = chunk.sliced(i, std::min<qsizetype>(4, chunk.size() - i));
            if (id != "CHAP" && id != "CTOC")
                continue;
            if (i + 10 > chunk.size())
                continue; // no room for a frame header before the end of the tag
            const qint64 p = chunkStart + i;
            const qint64 remaining = end - p;
            const QByteArrayView h = chunk.sliced(i, 10);
            qint64 size = 0;
            const qint64 plain = be32(h, 4);
            if (plain > 0 && plain <= remaining)
                size = plain;
            if (quint8(h[4]) < 0x80 && quint8(h[5]) < 0x80 && quint8(h[6]) < 0x80 && quint8(h[7]) < 0x80) {
                const qint64 safe = (qint64(quint8(h[4])) << 21) | (qint64(quint8(h[5])) << 14)
                    | (qint64(quint8(h[6])) << 7) | qint64(quint8(h[7]));
                if (safe > 0 && safe <= remaining)
                    size = std::max(size, safe);
            }
            if (size == 0)
                continue;
            const quint8 flags = quint8(h[9]);
            const bool compressed = major >= 4 ? (flags & 0x08) && !(flags & 0x04) : (flags & 0x80) && !(flags & 0x40);
            if (compressed)
                return false;
            while (!open.empty() && open.top() <= p)
                open.pop();
            open.push(std::min(end, p + 10 + 2 * size));
            if (int(open.size()) > tagguard::maxNesting)
                return false;
        }
    }
    return true;
}

// The first "ID3" in a view, or -1.
qsizetype findId3(QByteArrayView bytes)
{
    return bytes.indexOf(QByteArrayView("ID3"));
}

// TagLib's test for an MPEG audio frame at an offset (including the check
// that the next frame starts where this one ends).
bool mpegFrameAt(Reader& in, qint64 offset)
{
    const QByteArrayView d = in.read(offset, 6);
    if (d.size() < 4)
        return false;
    const quint8 b1 = quint8(d[1]), b2 = quint8(d[2]), b3 = quint8(d[3]);
    if (quint8(d[0]) != 0xFF || b1 == 0xFF || (b1 & 0xE0) != 0xE0)
        return false;
    const int versionBits = (b1 >> 3) & 0x03;
    if (versionBits == 1)
        return false;
    const int versionIndex = versionBits == 3 ? 0 : (versionBits == 2 ? 1 : 2); // 1, 2, 2.5
    const int layerBits = (b1 >> 1) & 0x03;
    qint64 frameLength = 0;
    if (layerBits == 0) {
        if (versionBits != 2 && versionBits != 3)
            return false;
        // ADTS
        if (d.size() >= 6)
            frameLength = ((b3 & 0x3) << 11) | (quint8(d[4]) << 3) | (quint8(d[5]) >> 5);
    } else {
        const int layer = 4 - layerBits; // 3, 2, 1
        static constexpr int bitrates[2][3][16] = {
            { { 0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0 },
              { 0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0 },
              { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0 } },
            { { 0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0 },
              { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0 },
              { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0 } },
        };
        static constexpr int sampleRates[3][4] = { { 44100, 48000, 32000, 0 },
                                                   { 22050, 24000, 16000, 0 },
                                                   { 11025, 12000, 8000, 0 } };
        const int bitrate = bitrates[versionIndex == 0 ? 0 : 1][layer - 1][(b2 >> 4) & 0x0F];
        const int sampleRate = sampleRates[versionIndex][(b2 >> 2) & 0x03];
        if (bitrate == 0 || sampleRate == 0)
            return false;
        static constexpr int samples[3][2] = { { 384, 384 }, { 1152, 1152 }, { 1152, 576 } };
        const int perFrame = samples[layer - 1][versionIndex == 0 ? 0 : 1];
        frameLength = qint64(perFrame) * bitrate * 125 / sampleRate;
        if (b2 & 0x02)
            frameLength += layer == 1 ? 4 : 1;
    }
    if (frameLength == 0)
        return false;
    const quint32 mask = 0xfffe0c00;
    const quint32 here = be32(d) & mask;
    const QByteArrayView next = in.read(offset + frameLength, 4);
    return next.size() == 4 && (be32(next) & mask) == here;
}

// Where an MPEG reader finds its ID3v2 tag when the file does not begin with
// one: the first "ID3" before the first audio frame.
qint64 mpegTagOffset(Reader& in)
{
    if (mpegFrameAt(in, 0))
        return -1;
    quint8 prev2 = 0, prev1 = 0;
    for (qint64 chunk = 0; chunk < in.length(); chunk += windowSize) {
        const QByteArray bytes = in.read(chunk, windowSize).toByteArray();
        for (qsizetype i = 0; i < bytes.size(); ++i) {
            const quint8 b = quint8(bytes[i]);
            const qint64 pos = chunk + i;
            if (prev1 == 0xFF && b != 0xFF && (b & 0xE0) == 0xE0 && pos > 0) {
                if (mpegFrameAt(in, pos - 1))
                    return -1;
            }
            if (prev2 == 'I' && prev1 == 'D' && b == '3')
                return pos - 2;
            prev2 = prev1;
            prev1 = b;
        }
        if (bytes.isEmpty())
            break;
    }
    return -1;
}

// ID3v2 chunks of a RIFF (WAV) or IFF (AIFF) file, walked as TagLib walks them.
bool riffSafe(Reader& in, bool bigEndian)
{
    const auto validName = [](QByteArrayView n) {
        return n.size() == 4 && std::none_of(n.begin(), n.end(), [](char c) {
                   const quint8 u = quint8(c);
                   return u < 32 || u > 127;
               });
    };
    qint64 offset = 12;
    while (offset + 8 <= in.length()) {
        const QByteArray header = in.read(offset, 8).toByteArray();
        if (header.size() < 8)
            break;
        const QByteArrayView name = QByteArrayView(header).first(4);
        const qint64 size = bigEndian ? be32(header, 4) : le32(header, 4);
        if (!validName(name) || offset + 8 + size > in.length())
            break;
        if ((name == "ID3 " || name == "id3 ") && !id3TagSafe(in, offset + 8))
            return false;
        offset += 8 + size;
        if (offset & 1) {
            const QByteArray pad = in.read(offset, 5).toByteArray();
            if (pad.size() >= 1 && (pad[0] == '\0' || (pad.size() == 5 && validName(QByteArrayView(pad).sliced(1, 4)))))
                ++offset;
        }
    }
    return true;
}

// ID3v2 chunks of a DSDIFF file: at the root and inside the PROP chunk.
bool dsdiffSafe(Reader& in)
{
    const auto walk = [&in](qint64 offset, qint64 end, bool root) {
        while (offset + 12 <= end) {
            const QByteArray header = in.read(offset, 12).toByteArray();
            if (header.size() < 12)
                break;
            const QByteArrayView name = QByteArrayView(header).first(4);
            const quint64 size = be64(header, 4);
            const qint64 body = offset + 12;
            if (size > quint64(end - body))
                break;
            if ((name == "ID3 " || name == "id3 ") && !id3TagSafe(in, body))
                return false;
            if (root && name == "PROP") {
                // Only one level below the root is read.
                const qint64 propEnd = body + qint64(size);
                qint64 child = body + 4;
                while (child + 12 <= propEnd) {
                    const QByteArray ch = in.read(child, 12).toByteArray();
                    if (ch.size() < 12)
                        break;
                    const quint64 childSize = be64(ch, 4);
                    const qint64 childBody = child + 12;
                    if (childSize > quint64(propEnd - childBody))
                        break;
                    const QByteArrayView childName = QByteArrayView(ch).first(4);
                    if ((childName == "ID3 " || childName == "id3 ") && !id3TagSafe(in, childBody))
                        return false;
                    child = childBody + qint64(childSize);
                    if ((child & 1) && in.read(child, 1) == QByteArrayView("\0", 1))
                        ++child;
                }
            }
            offset = body + qint64(size);
            if ((offset & 1) && in.read(offset, 1) == QByteArrayView("\0", 1))
                ++offset;
        }
        return true;
    };
    return walk(16, in.length(), true);
}

} // namespace

bool tagguard::safeToParse(const QString& path)
{
    FileReadStream stream(path);
    return safeToParse(stream);
}

bool tagguard::safeToParse(TagLib::IOStream& stream)
{
    Reader in(stream);
    if (!in.isOpen())
        return true; // TagLib fails to open it as well
    const QString suffix = QFileInfo(QFile::decodeName(stream.name())).suffix().toLower();
    const QByteArray head = in.read(0, 4096).toByteArray();
    const QByteArrayView magic = QByteArrayView(head).first(std::min<qsizetype>(4, head.size()));

    // Any file TagLib reads by its content may be taken for MP4.
    if (!mp4Safe(in))
        return false;

    // A tag at the start (most formats), or one an MPEG reader finds early
    // in a file it took for MPEG by its content.
    const qsizetype early = findId3(head);
    if (early >= 0 && !id3TagSafe(in, early))
        return false;
    if (suffix == QLatin1String("mp3") || suffix == QLatin1String("mp2") || suffix == QLatin1String("aac")) {
        // An MPEG reader looks further, up to the first audio frame.
        if (early != 0) {
            const qint64 at = mpegTagOffset(in);
            if (at >= 0 && at != early && !id3TagSafe(in, at))
                return false;
        }
    }

    if (suffix == QLatin1String("wav") || magic == "RIFF") {
        if (!riffSafe(in, false))
            return false;
    }
    if (suffix == QLatin1String("aif") || suffix == QLatin1String("aiff") || suffix == QLatin1String("aifc")
        || magic == "FORM") {
        if (!riffSafe(in, true))
            return false;
    }
    if (suffix == QLatin1String("dsf") || magic == "DSD ") {
        if (head.size() >= 28) {
            const quint64 metadata = le64(head, 20);
            if (metadata > 0 && metadata < quint64(in.length()) && !id3TagSafe(in, qint64(metadata)))
                return false;
        }
    }
    if (magic == "FRM8" && !dsdiffSafe(in))
        return false;
    return true;
}
