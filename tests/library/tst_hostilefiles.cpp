// Files whose tags nest without end, made here byte by byte: a scan or a
// cover lookup must treat them as unreadable instead of dying. Both run in
// a child process, so a crash fails a row instead of ending the test run.
#include "library/tagguard.h"
#include "tests/library/scanrunnerprocess.h"
#include "tests/support/audiofiles.h"
#include "tests/support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <memory>

namespace {

// Deep enough to exhaust a usual stack if a reader calls itself once per level. The sizes must
// still fit their fields: chapters take 28 bytes a level, so 300000 levels make 8400000 bytes,
// well under the syncsafe limit of 268435456.
constexpr int hostileLevels = 300000;

// Most significant byte first: 20 becomes 00 00 00 14.
QByteArray be32(quint32 v)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = char(v >> (24 - 8 * i));
    return b;
}

// Least significant byte first: 16 becomes 10 00 00 00.
QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = char(v >> (8 * i));
    return b;
}

// The low half goes first, in step with the byte order inside the halves.
QByteArray le64(quint64 v)
{
    return le32(quint32(v)) + le32(quint32(v >> 32));
}

// Seven bits per byte with the top bit clear, as ID3v2 writes sizes: 200 is 1 * 128 + 72 and
// becomes 00 00 01 48. Bits from 28 upwards are lost, so v must stay below 268435456.
QByteArray syncsafe(quint32 v)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = char((v >> (21 - 7 * i)) & 0x7f);
    return b;
}

// An MP4 file: "ftyp", then container atoms, each the only child of the one
// before; pad bytes follow each header (a full "meta" atom has four).
QByteArray nestedAtoms(const char* name, int levels, int pad = 0)
{
    QByteArray out = be32(20) + "ftypM4A " + be32(0) + "M4A ";
    const int each = 8 + pad;
    out.reserve(out.size() + qsizetype(levels) * each);
    // An atom's size covers its own header and what is nested in it, so sizes shrink towards the
    // end: three levels without pad give 24, 16 and 8, and the last atom is empty.
    for (int i = 0; i < levels; ++i)
        out += be32(quint32((levels - i) * each)) + QByteArray(name, 4) + QByteArray(pad, '\0');
    return out;
}

// An ID3v2 tag holding one chapter ("CHAP") or table of contents ("CTOC")
// frame, which holds another, and so on.
QByteArray nestedChapters(int major, const char* id, int levels)
{
    const QByteArray fields = QByteArrayView(id) == "CHAP" ? QByteArray("c\0", 2) + QByteArray(16, '\0')
                                                          : QByteArray("toc\0\x03\0", 6);
    const int each = 10 + int(fields.size());
    QByteArray frames;
    frames.reserve(qsizetype(levels) * each);
    for (int i = 0; i < levels; ++i) {
        // A frame's size leaves out its own 10-byte header but counts the whole frames inside.
        // Three CHAP levels, with 18 bytes of fields and 28 per level, give 74, 46 and 18.
        const quint32 size = quint32(fields.size()) + quint32(levels - 1 - i) * quint32(each);
        // Version 4 writes frame sizes syncsafe and version 3 as plain big-endian; the size in the
        // tag header below is syncsafe in both.
        frames += QByteArray(id, 4) + (major >= 4 ? syncsafe(size) : be32(size)) + QByteArray(2, '\0') + fields;
    }
    return QByteArray("ID3") + char(major) + '\0' + '\0' + syncsafe(quint32(frames.size())) + frames;
}

// Puts the tag after a format chunk and an empty data chunk. A chunk of odd length is followed by
// a zero byte that counts in the RIFF size but not in its own: an 11-byte tag gives a chunk size
// of 11 and a RIFF size of 56.
QByteArray riffWithTag(const QByteArray& tag)
{
    QByteArray fmt = QByteArray("fmt ") + le32(16) + QByteArray::fromHex("01000100401f0000803e000002001000");
    QByteArray body = QByteArray("WAVE") + fmt + QByteArray("data") + le32(0) + QByteArray("id3 ")
        + le32(quint32(tag.size())) + tag;
    if (tag.size() & 1)
        body += '\0';
    return QByteArray("RIFF") + le32(quint32(body.size())) + body;
}

// Like riffWithTag(), padding included, but with big-endian sizes and the tag as the one chunk of
// the form.
QByteArray aiffWithTag(const QByteArray& tag)
{
    QByteArray body = QByteArray("AIFF") + QByteArray("ID3 ") + be32(quint32(tag.size())) + tag;
    if (tag.size() & 1)
        body += '\0';
    return QByteArray("FORM") + be32(quint32(body.size())) + body;
}

// The header stores where the tag begins, the sum of the three chunks before it: 28 + 52 + 12 =
// 92. A field added to a chunk must change both the chunk's own size and this sum, or the offset
// misses the tag.
QByteArray dsfWithTag(const QByteArray& tag)
{
    const quint64 metadata = 28 + 52 + 12;
    const quint64 total = metadata + quint64(tag.size());
    QByteArray out = QByteArray("DSD ") + le64(28) + le64(total) + le64(metadata);
    out += QByteArray("fmt ") + le64(52) + le32(1) + le32(0) + le32(2) + le32(2) + le32(2822400) + le32(1)
        + le64(0) + le32(4096) + le32(0);
    out += QByteArray("data") + le64(12);
    return out + tag;
}

// Replaces an existing file, which the last test relies on for its atoms, and counts a short write
// as failure.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace

// The scan and the cover lookup take the same table of files, and a row gets its own work folder
// and child process. The last test calls the check directly in this process.
class TestHostileFiles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void scanStoresNestedFilesAsUnreadable_data();
    void scanStoresNestedFilesAsUnreadable();
    void coverLookupFallsBackToFolderImage_data();
    void coverLookupFallsBackToFolderImage();
    void ordinaryFilesPassTheCheck();

private:
    void hostileTable();
    int runner(const QStringList& args, QStringList* out, QString* err);

    QTemporaryDir templates { testsupport::testTmp() + QStringLiteral("/templates-XXXXXX") };
    std::unique_ptr<QTemporaryDir> work;
};

void TestHostileFiles::initTestCase()
{
    QVERIFY(templates.isValid());
    QString error;
    for (const char* ext : { "mp3", "flac", "m4a", "wav", "ogg" })
        QVERIFY2(testsupport::makeAudio(templates.filePath(QStringLiteral("good.") + QLatin1String(ext)),
                                        { { QStringLiteral("title"), QStringLiteral("Good") } }, 1.0, &error),
                 qPrintable(error));
    QVERIFY2(testsupport::makeImage(templates.filePath(QStringLiteral("cover.jpg")), QStringLiteral("red"), &error),
             qPrintable(error));
}

void TestHostileFiles::init()
{
    work = std::make_unique<QTemporaryDir>(testsupport::testTmp() + QStringLiteral("/work-XXXXXX"));
    QVERIFY(work->isValid());
}

// Puts the child's data folder inside the work folder, so a row starts without the database of the
// row before. The result is the exit code, or -1 for a crash or a timeout; after a timeout out and
// err are left untouched.
int TestHostileFiles::runner(const QStringList& args, QStringList* out, QString* err)
{
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("XDG_DATA_HOME"), work->filePath(QStringLiteral("data")));
    return runScanRunner(e, args, out, err);
}

// The rows vary where the nested tag sits and what the name claims, since the content may belong
// to another format than the ending says, as with the MP4 atoms in deep.flac. Every base name is
// "deep", which the scan test expects as the title.
void TestHostileFiles::hostileTable()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    const int n = hostileLevels;
    const QByteArray chapters = nestedChapters(4, "CHAP", n);
    QTest::newRow("m4a, udta in udta") << QStringLiteral("deep.m4a") << nestedAtoms("udta", n);
    QTest::newRow("m4a, full meta in meta") << QStringLiteral("deep.m4a") << nestedAtoms("meta", n, 4);
    QTest::newRow("m4b, moov in moov") << QStringLiteral("deep.m4b") << nestedAtoms("moov", n);
    QTest::newRow("flac name, MP4 inside") << QStringLiteral("deep.flac") << nestedAtoms("trak", n);
    QTest::newRow("mp3, ID3v2.4 chapters in chapters") << QStringLiteral("deep.mp3") << chapters;
    QTest::newRow("mp3, ID3v2.3 tables of contents") << QStringLiteral("deep.mp3") << nestedChapters(3, "CTOC", n);
    QTest::newRow("mp3, tag after 5000 bytes of junk")
        << QStringLiteral("deep.mp3") << QByteArray(5000, '\0') + nestedChapters(3, "CHAP", n);
    QTest::newRow("aac, tag after junk") << QStringLiteral("deep.aac") << QByteArray(300, '\0') + chapters;
    QTest::newRow("flac, tag before the stream") << QStringLiteral("deep.flac") << chapters + "fLaC";
    QTest::newRow("tta, tag before the stream") << QStringLiteral("deep.tta") << chapters + "TTA1";
    QTest::newRow("wav, id3 chunk") << QStringLiteral("deep.wav") << riffWithTag(chapters);
    QTest::newRow("aiff, ID3 chunk") << QStringLiteral("deep.aiff") << aiffWithTag(chapters);
    QTest::newRow("dsf, tag at the metadata offset") << QStringLiteral("deep.dsf") << dsfWithTag(chapters);
    QTest::newRow("ogg name, WAV inside") << QStringLiteral("deep.ogg") << riffWithTag(chapters);
}

void TestHostileFiles::scanStoresNestedFilesAsUnreadable_data()
{
    hostileTable();
}

// Two good files share the folder, so the rows show that the scan went on past the nested file and
// still stored it, with the base name as its title.
void TestHostileFiles::scanStoresNestedFilesAsUnreadable()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    const QString folder = work->filePath(QStringLiteral("Music"));
    QVERIFY(QDir().mkpath(folder));
    const QString hostile = folder + QLatin1Char('/') + name;
    QVERIFY(writeFile(hostile, bytes));
    QVERIFY(QFile::copy(templates.filePath(QStringLiteral("good.mp3")), folder + QStringLiteral("/a.mp3")));
    QVERIFY(QFile::copy(templates.filePath(QStringLiteral("good.flac")), folder + QStringLiteral("/z.flac")));

    QStringList out;
    QString err;
    const int code = runner({ QStringLiteral("--list"), folder }, &out, &err);
    QVERIFY2(code == 0, qPrintable(QStringLiteral("exit %1\n").arg(code) + err.right(2000)));
    QVERIFY2(out.contains(QStringLiteral("probe 1")), qPrintable(out.join(QLatin1Char('\n'))));
    QStringList rows = out.filter(QRegularExpression(QStringLiteral("^row ")));
    rows.sort();
    // In the sorted list the capital G comes before the small d, so the good rows lead.
    const QStringList expected = {
        QStringLiteral("row Good\t") + folder + QStringLiteral("/a.mp3"),
        QStringLiteral("row Good\t") + folder + QStringLiteral("/z.flac"),
        QStringLiteral("row deep\t") + hostile,
    };
    QCOMPARE(rows, expected);
    // This message tells a file refused for its nesting from one that failed for another reason.
    QVERIFY2(err.contains(QStringLiteral("tags nest too deep")), qPrintable(err.right(2000)));
}

void TestHostileFiles::coverLookupFallsBackToFolderImage_data()
{
    hostileTable();
}

void TestHostileFiles::coverLookupFallsBackToFolderImage()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    const QString folder = work->filePath(QStringLiteral("Album"));
    QVERIFY(QDir().mkpath(folder));
    const QString hostile = folder + QLatin1Char('/') + name;
    QVERIFY(writeFile(hostile, bytes));
    QVERIFY(QFile::copy(templates.filePath(QStringLiteral("cover.jpg")), folder + QStringLiteral("/cover.jpg")));

    QStringList out;
    QString err;
    // The file is not scanned first: --art asks for its cover directly.
    const int code = runner({ QStringLiteral("--art"), hostile }, &out, &err);
    QVERIFY2(code == 0, qPrintable(QStringLiteral("exit %1\n").arg(code) + err.right(2000)));
    QCOMPARE(out, QStringList { QStringLiteral("art ")
                                + QUrl::fromLocalFile(folder + QStringLiteral("/cover.jpg")).toString() });
}

// The check refuses nothing real: files as encoders write them, and chapters
// a podcast tool writes (a table of contents beside many chapters, each with
// a title), pass.
void TestHostileFiles::ordinaryFilesPassTheCheck()
{
    for (const char* ext : { "mp3", "flac", "m4a", "wav", "ogg" }) {
        const QString path = templates.filePath(QStringLiteral("good.") + QLatin1String(ext));
        QVERIFY2(tagguard::safeToParse(path), ext);
    }
    // 500 chapters side by side, each titled "CHAPTER n"; and a shallow chain.
    QByteArray frames;
    for (int i = 0; i < 500; ++i) {
        // The text begins with the letters of the frame ID, so a check that searched for those
        // bytes instead of walking the frames would count too many. For i = 7 the title takes 10
        // bytes, its frame 20 and the chapter's fields 40.
        const QByteArray title = QByteArray("\x03") + "CHAPTER " + QByteArray::number(i);
        const QByteArray tit2 = QByteArray("TIT2") + syncsafe(quint32(title.size())) + QByteArray(2, '\0') + title;
        const QByteArray fields = QByteArray("ch") + QByteArray::number(i) + '\0' + QByteArray(16, '\0') + tit2;
        frames += QByteArray("CHAP") + syncsafe(quint32(fields.size())) + QByteArray(2, '\0') + fields;
    }
    const QByteArray tag = QByteArray("ID3\x04\0\0", 6) + syncsafe(quint32(frames.size())) + frames;
    const QString podcast = work->filePath(QStringLiteral("podcast.mp3"));
    QVERIFY(writeFile(podcast, tag + testsupport::readAll(templates.filePath(QStringLiteral("good.mp3")))));
    QVERIFY(tagguard::safeToParse(podcast));

    const QString shallow = work->filePath(QStringLiteral("shallow.mp3"));
    // The limit itself passes and one level more is refused; the atom files below hold the same
    // edge for MP4.
    QVERIFY(writeFile(shallow, nestedChapters(4, "CHAP", tagguard::maxNesting)));
    QVERIFY(tagguard::safeToParse(shallow));
    const QString deeper = work->filePath(QStringLiteral("deeper.mp3"));
    QVERIFY(writeFile(deeper, nestedChapters(4, "CHAP", tagguard::maxNesting + 1)));
    QVERIFY(!tagguard::safeToParse(deeper));

    const QString atoms = work->filePath(QStringLiteral("shallow.m4a"));
    QVERIFY(writeFile(atoms, nestedAtoms("udta", tagguard::maxNesting)));
    QVERIFY(tagguard::safeToParse(atoms));
    QVERIFY(writeFile(atoms, nestedAtoms("udta", tagguard::maxNesting + 1)));
    QVERIFY(!tagguard::safeToParse(atoms));
}

QTEST_GUILESS_MAIN(TestHostileFiles)
#include "tst_hostilefiles.moc"
