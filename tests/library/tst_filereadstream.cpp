// The file reader the scan and the cover lookup hand to TagLib, against real
// files of every format a library folder may hold: what it reads must be the
// file's own bytes, and TagLib reading through it must find what TagLib
// reading the path finds.
#include "library/filereadstream.h"
#include "library/tagguard.h"
#include "tests/support/audiofiles.h"
#include "tests/support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/id3v1tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <taglib/tvariant.h>

#include <algorithm>
#include <utility>

using testsupport::Tags;

namespace {

// A minute of audio: the tags of some formats then lie far from the start.
constexpr double longAudio = 60.0;

// The size is passed along, so zero bytes inside picture data do not end the copy early. The
// result is a deep copy and may outlive the vector it came from.
QByteArray bytesOf(const TagLib::ByteVector& v)
{
    return QByteArray(v.data(), qsizetype(v.size()));
}

// Goes through UTF-8 on both sides: to8Bit(true) gives UTF-8, and fromStdString reads it as such.
// With to8Bit(false) a title in Japanese would be lost.
QString text(const TagLib::String& s)
{
    return QString::fromStdString(s.to8Bit(true));
}

// The reverse of text(): the encoding has to be named, because TagLib takes a plain std::string as
// Latin-1 by default.
TagLib::String tagText(const QString& s)
{
    return TagLib::String(s.toStdString(), TagLib::String::UTF8);
}

// Whatever TagLib made of a file, in a form QCOMPARE can show.
struct Reading
{
    // False leaves the fields below at their defaults, so two readings of a file TagLib cannot
    // open compare equal.
    bool opened = false;
    QString title;
    QString artist;
    QString album;
    unsigned int year = 0;
    unsigned int track = 0;
    QString properties;
    // The four audio values start at -1, not 0, so that a missing set of properties differs from
    // one that reports zero.
    int lengthMs = -1;
    int bitrate = -1;
    int sampleRate = -1;
    int channels = -1;
    QList<QByteArray> pictures;
    QStringList pictureKinds;
};

// Copies everything out of the FileRef, so the caller may pass a temporary: the tag and property
// pointers belong to it and are gone once it is destroyed. A null tag or null audio properties
// leave the defaults standing.
Reading readingOf(const TagLib::FileRef& ref)
{
    Reading r;
    r.opened = !ref.isNull();
    if (!r.opened)
        return r;
    if (const TagLib::Tag* tag = ref.tag()) {
        r.title = text(tag->title());
        r.artist = text(tag->artist());
        r.album = text(tag->album());
        r.year = tag->year();
        r.track = tag->track();
    }
    r.properties = text(ref.properties().toString());
    if (const TagLib::AudioProperties* props = ref.audioProperties()) {
        r.lengthMs = props->lengthInMilliseconds();
        r.bitrate = props->bitrate();
        r.sampleRate = props->sampleRate();
        r.channels = props->channels();
    }
    // Both lists grow together, so entry i of pictureKinds describes entry i of pictures, for
    // example "image/jpeg Front Cover". A key missing from the map gives an empty value, not an
    // error.
    for (const TagLib::VariantMap& picture : ref.complexProperties("PICTURE")) {
        r.pictures.append(bytesOf(picture.value("data").toByteVector()));
        r.pictureKinds.append(text(picture.value("mimeType").toString()) + QLatin1Char(' ')
                              + text(picture.value("pictureType").toString()));
    }
    return r;
}

// A failed QCOMPARE returns from this function alone, so a caller has to ask
// QTest::currentTestFailed() before it goes on.
void compareReadings(const Reading& got, const Reading& want)
{
    QCOMPARE(got.opened, want.opened);
    QCOMPARE(got.title, want.title);
    QCOMPARE(got.artist, want.artist);
    QCOMPARE(got.album, want.album);
    QCOMPARE(got.year, want.year);
    QCOMPARE(got.track, want.track);
    QCOMPARE(got.properties, want.properties);
    QCOMPARE(got.lengthMs, want.lengthMs);
    QCOMPARE(got.bitrate, want.bitrate);
    QCOMPARE(got.sampleRate, want.sampleRate);
    QCOMPARE(got.channels, want.channels);
    QCOMPARE(got.pictureKinds, want.pictureKinds);
    // Has to come before the loop, which indexes both lists by the length of the first. The
    // pictures are then compared with QVERIFY2, so that a mismatch reports sizes and not the raw
    // bytes.
    QCOMPARE(got.pictures.size(), want.pictures.size());
    for (qsizetype i = 0; i < got.pictures.size(); ++i)
        QVERIFY2(got.pictures.at(i) == want.pictures.at(i),
                 qPrintable(QStringLiteral("picture %1: %2 bytes read, %3 in the file")
                                .arg(i)
                                .arg(got.pictures.at(i).size())
                                .arg(want.pictures.at(i).size())));
}

// Appends the lowest byte first: putLe(out, 2822400, 4) adds 00 11 2B 00, as 2822400 is 0x2B1100.
// At most 8 bytes may be asked for, since a shift by 64 or more is undefined.
void putLe(QByteArray& out, quint64 v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.append(char((v >> (8 * i)) & 0xff));
}

// A DSD stream file (nothing ffmpeg writes): its header chunks and a second
// of silence; TagLib adds the tag at the end and points the header at it.
bool writeDsf(const QString& path)
{
    constexpr quint32 blockPerChannel = 4096;
    constexpr quint32 channels = 2;
    constexpr quint32 rate = 2822400;
    // One second is 2822400 / 8 = 352800 bytes per channel. That fills 86 blocks of 4096 and
    // leaves 544 bytes, so the + 1 gives 87 blocks, and dataBytes is 87 * 4096 * 2 = 712704.
    const quint32 blocks = rate / 8 / blockPerChannel + 1;
    const quint64 dataBytes = quint64(blocks) * blockPerChannel * channels;
    QByteArray out;
    out.append("DSD ");
    putLe(out, 28, 8);
    // The size of the whole file: the 28-byte DSD chunk, the 52-byte fmt chunk, the 12-byte head
    // of the data chunk and the samples, here 712796. It has to change with any change to the
    // chunks below.
    putLe(out, 28 + 52 + 12 + dataBytes, 8);
    putLe(out, 0, 8); // no tag yet
    out.append("fmt ");
    putLe(out, 52, 8);
    putLe(out, 1, 4); // version
    putLe(out, 0, 4); // raw DSD
    putLe(out, 2, 4); // stereo
    putLe(out, channels, 4);
    putLe(out, rate, 4);
    putLe(out, 1, 4); // bits per sample
    // Counts the real samples, not the padded blocks. The last block of each channel is therefore
    // partly filler: 356352 bytes are stored where 352800 are played.
    putLe(out, rate, 8); // samples per channel: one second
    putLe(out, blockPerChannel, 4);
    putLe(out, 0, 4);
    out.append("data");
    // A DSF chunk size includes the chunk's own 12 bytes of name and size, so this is 712716 and
    // not 712704.
    putLe(out, 12 + dataBytes, 8);
    out.append(QByteArray(qsizetype(dataBytes), char(0x69))); // DSD silence
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(out) == out.size();
}

} // namespace

// Builds one set of audio files in initTestCase() and runs both tests over it, one data row per
// file. The first test checks the reader byte by byte against TagLib's file stream; the second
// checks what TagLib makes of a file through the reader. The fixtures are not written to after
// initTestCase(), so neither test depends on the other having run.
class TestFileReadStream : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void sameBytesAsTheFile_data();
    void sameBytesAsTheFile();
    void tagLibReadsTheSame_data();
    void tagLibReadsTheSame();

private:
    // Filled by position in braces, as { row, path, title, coverBytes }, so the order of the
    // members matters: the first three are all QString, and a swap would still compile.
    struct Fixture
    {
        QString row;
        QString path;
        QString title; // as the file's tag holds it; empty where TagLib reads none
        // The size of the largest picture in the file, 0 for a file without one.
        qsizetype coverBytes = 0;
    };
    void addFixture(const QString& row, const QString& name, double seconds, bool cover);
    void addMp3WithId3v1(const QString& row, const QString& name, bool keepId3v2);
    void addFixtureRows();

    // Removed with everything in it when the test object is destroyed, so the fixture paths hold
    // for the whole run.
    QTemporaryDir dir { testsupport::testTmp() + QStringLiteral("/readstream-XXXXXX") };
    // Empty until initTestCase() has made the image. addFixture() embeds it, so no fixture with a
    // cover may be added before that.
    QByteArray cover;
    QList<Fixture> fixtures;
};

// The helpers called here hold their own QVERIFY checks. One that fails ends only that helper, but
// it still marks initTestCase() as failed, and QTest then skips the test functions.
void TestFileReadStream::initTestCase()
{
    QVERIFY(dir.isValid());
    // A cover of noise does not compress: far larger than any one read.
    const QString image = dir.filePath(QStringLiteral("cover.jpg"));
    QByteArray err;
    QCOMPARE(testsupport::run(QStringLiteral("ffmpeg"),
                              { QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                                QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                                QStringLiteral("lavfi"), QStringLiteral("-i"),
                                QStringLiteral("nullsrc=s=640x640,geq=random(1)*255:random(2)*255:random(3)*255"),
                                QStringLiteral("-frames:v"), QStringLiteral("1"), QStringLiteral("-update"),
                                QStringLiteral("1"), QStringLiteral("-q:v"), QStringLiteral("2"), image },
                              nullptr, &err, 120000),
             0);
    cover = testsupport::readAll(image);
    // Guards the point of the large covers: were the image to come out small, the rows would still
    // pass but would no longer make a picture span many reads.
    QVERIFY2(cover.size() > 200 * 1024, qPrintable(QString::number(cover.size())));

    addFixture(QStringLiteral("mp3, ID3v2 with a large cover"), QStringLiteral("a.mp3"), 3, true);
    addMp3WithId3v1(QStringLiteral("mp3, ID3v1 only"), QStringLiteral("v1.mp3"), false);
    addMp3WithId3v1(QStringLiteral("mp3, ID3v2 with a large cover and ID3v1"), QStringLiteral("v1v2.mp3"), true);
    addFixture(QStringLiteral("flac, a minute, large cover"), QStringLiteral("long.flac"), longAudio, true);
    addFixture(QStringLiteral("m4a, a minute, large cover, index after the audio"), QStringLiteral("long.m4a"),
               longAudio, true);
    addFixture(QStringLiteral("m4b, large cover"), QStringLiteral("a.m4b"), 3, true);
    addFixture(QStringLiteral("aac, ADTS with ID3v2"), QStringLiteral("a.aac"), 3, false);
    addFixture(QStringLiteral("ogg, large cover"), QStringLiteral("a.ogg"), 3, true);
    addFixture(QStringLiteral("oga"), QStringLiteral("a.oga"), 1, false);
    addFixture(QStringLiteral("opus, large cover"), QStringLiteral("a.opus"), 3, true);
    addFixture(QStringLiteral("spx"), QStringLiteral("a.spx"), 1, false);
    addFixture(QStringLiteral("wav, ID3v2 chunk with a large cover"), QStringLiteral("a.wav"), 3, true);
    addFixture(QStringLiteral("wav shorter than one read"), QStringLiteral("tiny.wav"), 0.05, false);
    addFixture(QStringLiteral("aiff, ID3 chunk with a large cover"), QStringLiteral("a.aiff"), 3, true);
    addFixture(QStringLiteral("aif"), QStringLiteral("a.aif"), 1, false);
    addFixture(QStringLiteral("wma, large cover"), QStringLiteral("a.wma"), 3, true);
    addFixture(QStringLiteral("wv, APE tag with a large cover"), QStringLiteral("a.wv"), 3, true);
    addFixture(QStringLiteral("mp2"), QStringLiteral("a.mp2"), 1, false);
    addFixture(QStringLiteral("tta, large cover"), QStringLiteral("a.tta"), 3, true);

    const QString dsf = dir.filePath(QStringLiteral("a.dsf"));
    QVERIFY(writeDsf(dsf));
    // Tagged here and not by addFixture(), which would first have makeAudio() create the file. The
    // title has to equal the one given to the fixture below, as tagLibReadsTheSame() compares the
    // two.
    QVERIFY(testsupport::setTags(dsf, { { QStringLiteral("TITLE"), QStringLiteral("Title a.dsf") } }));
    QVERIFY(testsupport::setPictures(dsf, { { cover, QStringLiteral("image/jpeg"), QStringLiteral("Front Cover") } }));
    fixtures.append({ QStringLiteral("dsf, ID3v2 at the end with a large cover"), dsf, QStringLiteral("Title a.dsf"),
                      cover.size() });

    // TagLib reads no tags from AC-3; the reader must still give its bytes.
    const QString ac3 = dir.filePath(QStringLiteral("a.ac3"));
    QString error;
    QVERIFY2(testsupport::makeAudio(ac3, {}, 1, &error), qPrintable(error));
    fixtures.append({ QStringLiteral("ac3, read by no tag reader"), ac3, QString(), 0 });
}

// Appends the fixture last, so a file that could not be made or tagged gets no row. The non-ASCII
// artist and album exercise the text encodings, and the long comment makes the tag text itself
// larger than a few bytes.
void TestFileReadStream::addFixture(const QString& row, const QString& name, double seconds, bool withCover)
{
    const QString path = dir.filePath(name);
    const QString title = QStringLiteral("Title ") + name;
    QString error;
    QVERIFY2(testsupport::makeAudio(path, {}, seconds, &error), qPrintable(error));
    // Tags and covers through TagLib, so every format carries the same ones.
    QVERIFY2(testsupport::setTags(path, { { QStringLiteral("TITLE"), title },
                                          { QStringLiteral("ARTIST"), QStringLiteral("Ærtist") },
                                          { QStringLiteral("ALBUM"), QStringLiteral("Albüm — 日本語") },
                                          { QStringLiteral("DATE"), QStringLiteral("2003") },
                                          { QStringLiteral("TRACKNUMBER"), QStringLiteral("7") },
                                          { QStringLiteral("COMMENT"), QString(3000, QLatin1Char('c')) } }),
             qPrintable(name));
    // The small picture goes first, so a reader that loses its place after it shows up in the
    // cover. It is 13 bytes long, which keeps the cover the largest picture and coverBytes equal
    // to its size.
    if (withCover)
        QVERIFY2(testsupport::setPictures(path, { { QByteArray("not the front"), QStringLiteral("image/png"),
                                                    QStringLiteral("Other") },
                                                  { cover, QStringLiteral("image/jpeg"),
                                                    QStringLiteral("Front Cover") } }),
                 qPrintable(name));
    fixtures.append({ row, path, title, withCover ? cover.size() : 0 });
}

// Makes either an MP3 with ID3v1 alone or one with both tags. The fixture is appended before the
// ID3v1 tag is written, which works because it holds the path and not the contents.
void TestFileReadStream::addMp3WithId3v1(const QString& row, const QString& name, bool keepId3v2)
{
    const QString path = dir.filePath(name);
    const QString title = QStringLiteral("Title ") + name;
    if (keepId3v2) {
        addFixture(row, name, 3, true);
    } else {
        QString error;
        QVERIFY2(testsupport::makeAudio(path, {}, 3, &error), qPrintable(error));
        // No setTags() on this path, so the title the row expects comes from the ID3v1 tag written
        // below.
        fixtures.append({ row, path, title, 0 });
    }
    const QByteArray encoded = QFile::encodeName(path);
    TagLib::MPEG::File file(encoded.constData(), false);
    QVERIFY(file.isValid());
    // True creates the tag when the file has none; with false this could be null. The tag belongs
    // to the file object and must not be deleted.
    TagLib::ID3v1::Tag* v1 = file.ID3v1Tag(true);
    // ID3v1 keeps 30 bytes of a title. "Title v1v2.mp3" takes 14, so it comes back whole; a much
    // longer file name would be cut and fail the title check.
    v1->setTitle(tagText(title));
    v1->setArtist("Old artist");
    v1->setYear(1999);
    v1->setTrack(3);
    // StripNone keeps the ID3v2 tag and its cover beside the new one. StripOthers removes the
    // other tags, so TagLib has nothing but ID3v1 to read.
    if (keepId3v2)
        QVERIFY(file.save(TagLib::MPEG::File::AllTags, TagLib::File::StripNone));
    else
        QVERIFY(file.save(TagLib::MPEG::File::ID3v1, TagLib::File::StripOthers));
}

void TestFileReadStream::addFixtureRows()
{
    // The column names and types must match the QFETCH calls in the tests; qsizetype in particular
    // has to be the same type on both sides.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::addColumn<qsizetype>("coverBytes");
    for (const Fixture& f : std::as_const(fixtures))
        QTest::newRow(qPrintable(f.row)) << f.path << f.title << f.coverBytes;
}

void TestFileReadStream::sameBytesAsTheFile_data()
{
    addFixtureRows();
}

void TestFileReadStream::sameBytesAsTheFile()
{
    // Each step is done on the reader and on TagLib's own file stream of the
    // same path; every read must give the same bytes and leave the same
    // position. Steps go at the start, the end, the edges of the reader's
    // buffers and far apart, then at random places, then straight through.
    QFETCH(QString, path);
    const QByteArray encoded = QFile::encodeName(path);
    FileReadStream stream(path);
    TagLib::FileStream file(encoded.constData(), true);
    QVERIFY(stream.isOpen());
    QVERIFY(file.isOpen());
    QVERIFY(stream.readOnly());
    // Checked first because the offsets below are worked out from the size.
    QCOMPARE(stream.length(), file.length());
    const TagLib::offset_t size = file.length();

    int step = 0;
    // A QCOMPARE that fails inside this lambda or the next leaves only the lambda. That is why the
    // loops ask currentTestFailed() after calling them.
    const auto seekBoth = [&](TagLib::offset_t offset, TagLib::IOStream::Position from) {
        stream.seek(offset, from);
        file.seek(offset, from);
        QCOMPARE(stream.tell(), file.tell());
    };
    const auto readBoth = [&](size_t length) {
        ++step;
        // Taken before the read, so a failure names where the read began and not where it ended.
        const TagLib::offset_t at = file.tell();
        // A plain stream remembers reaching the end; the reader has no such state.
        file.clear();
        const TagLib::ByteVector want = file.readBlock(length);
        const TagLib::ByteVector got = stream.readBlock(length);
        QVERIFY2(got == want, qPrintable(QStringLiteral("step %1: %2 bytes at %3: %4 read, %5 in the file%6")
                                             .arg(step)
                                             .arg(length)
                                             .arg(at)
                                             .arg(got.size())
                                             .arg(want.size())
                                             .arg(got.size() == want.size() ? QStringLiteral(", other bytes")
                                                                           : QString())));
        QCOMPARE(stream.tell(), file.tell());
    };

    // The values sit on and one to either side of 4096 and 16384, and the same distances from the
    // end. An ID3v1 tag starts at size - 128. The last two lie past the end, where both streams
    // must agree as well.
    const QList<TagLib::offset_t> offsets = { 0, 1, 100, 4095, 4096, 16383, 16384, 16385, 32768, size / 3,
                                              size / 2, size - 70000, size - 16385, size - 16384, size - 4096,
                                              size - 129, size - 128, size - 10, size - 1, size, size + 1,
                                              size + 100000 };
    const QList<size_t> lengths = { 1, 3, 10, 128, 4096, 16383, 16384, 16385, 70000, 300000, size_t(size) };
    for (const TagLib::offset_t offset : offsets) {
        // Short files make some offsets negative: with 5000 bytes, size - 16384 is -11384. Those
        // are left out here.
        if (offset < 0)
            continue;
        for (const size_t length : lengths) {
            seekBoth(offset, TagLib::IOStream::Beginning);
            readBoth(length);
            if (QTest::currentTestFailed())
                return;
            // Then on from there, as a header walk goes.
            readBoth(length);
            if (QTest::currentTestFailed())
                return;
        }
    }

    // The fixed seed repeats the same walk for a file of the same size, so a reported step number
    // can be found again.
    QRandomGenerator random(20270105);
    for (int i = 0; i < 1500; ++i) {
        switch (random.bounded(4)) {
        case 0:
            // Reaches up to 19999 bytes past the end. The sum is 64-bit so that the bound does not
            // wrap for a large file.
            seekBoth(TagLib::offset_t(random.bounded(quint64(size) + 20000)), TagLib::IOStream::Beginning);
            break;
        case 1:
            // Gives -20000 to 19999, so jumps go both ways and may aim before the start. The
            // reader must then end up where TagLib's stream does.
            seekBoth(TagLib::offset_t(random.bounded(40000)) - 20000, TagLib::IOStream::Current);
            break;
        case 2:
            // Counts back from the end by up to size + 99, so a few of these also aim before the
            // start.
            seekBoth(-TagLib::offset_t(random.bounded(quint64(size) + 100)), TagLib::IOStream::End);
            break;
        // No seek: the read goes on from where the last one stopped.
        default:
            break;
        }
        if (QTest::currentTestFailed())
            return;
        // About half the reads are 1 to 64 bytes, like header fields, and the rest 1 to 40000,
        // which can cross several 16384-byte edges. The + 1 rules out a length of 0.
        readBoth(size_t(random.bounded(random.bounded(2) ? 64 : 40000) + 1));
        if (QTest::currentTestFailed())
            return;
    }

    seekBoth(0, TagLib::IOStream::Beginning);
    if (QTest::currentTestFailed())
        return;
    // From here on only the reader is used. An empty block marks the end, and blocks of 1000 do
    // not divide 4096 or 16384, so reads keep straddling those edges.
    QByteArray whole;
    for (;;) {
        const TagLib::ByteVector block = stream.readBlock(1000);
        if (block.isEmpty())
            break;
        whole += bytesOf(block);
    }
    QVERIFY(whole == testsupport::readAll(path));
}

void TestFileReadStream::tagLibReadsTheSame_data()
{
    addFixtureRows();
}

void TestFileReadStream::tagLibReadsTheSame()
{
    // As the scan reads a file (the nesting check first, then TagLib with
    // audio properties) and as the cover lookup does (without them).
    QFETCH(QString, path);
    QFETCH(QString, title);
    QFETCH(qsizetype, coverBytes);
    const QByteArray encoded = QFile::encodeName(path);
    for (const bool withProperties : { true, false }) {
        // The reading through the path is the yardstick for both readings through the reader
        // below.
        const Reading want =
            readingOf(TagLib::FileRef(encoded.constData(), withProperties, TagLib::AudioProperties::Average));
        // The file holds what its row says, or the comparison shows nothing.
        QCOMPARE(want.title, title);
        // The largest picture is compared because a fixture with a cover also carries a small one.
        // Without pictures it stays 0, which is what such a row expects.
        qsizetype largest = 0;
        for (const QByteArray& picture : want.pictures)
            largest = std::max(largest, picture.size());
        QCOMPARE(largest, coverBytes);

        FileReadStream stream(path);
        QVERIFY(tagguard::safeToParse(stream));
        // The check has moved the position, so the stream is wound back before TagLib gets it.
        stream.clear();
        stream.seek(0);
        // FileRef does not take over a stream it is given, so the stream has to outlive it; here
        // the FileRef is a temporary that ends with this statement.
        compareReadings(
            readingOf(TagLib::FileRef(&stream, withProperties, TagLib::AudioProperties::Average)), want);
        if (QTest::currentTestFailed())
            return;

        // And without the check before, so its reads do not mask the reader's.
        FileReadStream fresh(path);
        compareReadings(readingOf(TagLib::FileRef(&fresh, withProperties, TagLib::AudioProperties::Average)),
                        want);
        if (QTest::currentTestFailed())
            return;
    }
}

// Runs on a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestFileReadStream)
#include "tst_filereadstream.moc"
