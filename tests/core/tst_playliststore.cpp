/*
 * Checks PlaylistStore against the real file system: how names become file names, which bytes land
 * on disk, and what is left after a write is refused or a process is killed. The tests share no
 * fields, only the data folder on disk, which initTestCase() fixes by setting the application's
 * names and init() deletes before each test function and data row. Expected paths are built here
 * from dataDir() and playlistsDir() rather than taken from the store, and raw bytes are read and
 * written around it, so that a mistake in the store cannot hide itself. The *_data() functions
 * supply the rows that the function of the same name fetches.
 */
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QUrl>

#include <sys/stat.h>

#include "core/playliststore.h"
#include "core/track.h"
#include "tests/support/filesizelimit.h"
#include "tests/support/testsupport.h"

namespace {

// Worked out anew at each call, because the location depends on the organisation and application
// names and is right only once initTestCase() has set them.
QString dataDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString playlistsDir()
{
    return dataDir() + QStringLiteral("/playlists");
}

using testsupport::readRaw;

// Puts exact bytes on disk without going through the store. QVERIFY returns only from this helper,
// so after a failure the calling test runs on, though it is already marked as failed. The file is
// closed when f goes out of scope, so the bytes are on disk once the call returns.
void writeRaw(const QString& path, const QByteArray& bytes)
{
    // init() has removed the whole tree, so the folder may not exist yet, and QFile does not
    // create folders.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// The file's inode, or 0: a replacing write always gives a new one.
ino_t inodeOf(const QString& path)
{
    struct stat st {};
    // A failed stat and a failed stat compare equal as 0, so callers must rule out 0 before they
    // take equal inodes as proof of an untouched file.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Takes the already encoded path, as killedAppendLeavesWholeFile() calls this in a tight loop.
// Gives -1 when stat fails, which keeps a missing file apart from an empty one.
qint64 sizeOf(const QByteArray& path)
{
    struct stat st {};
    return ::stat(path.constData(), &st) == 0 ? qint64(st.st_size) : -1;
}

// The lines of tp_playlistappender's batch (or of the old contents before
// it), all of one width.
QByteArray entries(const char* stem, int count)
{
    // With a five-letter stem a line is 33 bytes: 15 for the folder, 5 for the stem, 1 for the
    // hyphen, 6 digits, 5 for the extension and the line feed. The width holds while the index has
    // at most six digits, that is up to a count of 1000000.
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out += QStringLiteral("/music/library/%1-%2.flac\n").arg(QLatin1String(stem)).arg(i, 6, 10, QLatin1Char('0')).toUtf8();
    return out;
}

} // namespace

class TestPlaylistStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // AppDataLocation is built from these two names. If the check below fails, Qt Test runs
        // none of the test functions, and so init() does not delete a folder that belongs to
        // something else.
        QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
        QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
        QVERIFY(dataDir().endsWith(QStringLiteral("/ZeruroRerori/Talven Player")));
    }

    void init()
    {
        // The result is not looked at; the check on the next line decides, and it also holds when
        // there was no folder to begin with.
        QDir(dataDir()).removeRecursively();
        QVERIFY(!QFileInfo::exists(dataDir()));
    }

    void naming_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("stored");
        // The outer blanks go, but the one after the colon stays, which gives "Trip_ Best_".
        QTest::newRow("blanks trimmed, slash colon question mark replaced")
            << " Road/Trip: Best? " << "Road_Trip_ Best_";
        // Trimming has to come before replacing: a tab inside a name becomes "_", so in the other
        // order this would be stored as "_" and not get the fallback name.
        QTest::newRow("white space only") << " \t " << "playlist";
        QTest::newRow("empty") << "" << "playlist";
        // The fallback depends on nothing being left after trimming, not on whether the name still
        // says anything.
        QTest::newRow("only replaced characters stay non-empty") << "///" << "___";
        QTest::newRow("all nine forbidden characters") << "\"*/:<>?\\|" << "_________";
        QTest::newRow("dot kept") << "live.set" << "live.set";
        QTest::newRow("case, inner blanks and non-ASCII kept, control replaced")
            << QStringLiteral("Mixed Case \u00fcber\tend\x7f") << QStringLiteral("Mixed Case \u00fcber_end_");
        QTest::newRow("NUL replaced") << QStringLiteral("Favourites.m3u8").append(QChar(0)).append(u"Imported list")
                                      << QStringLiteral("Favourites.m3u8_Imported list");
        QTest::newRow("line breaks and C1 control replaced")
            << QStringLiteral("a\nb\rc\u0085d") << QStringLiteral("a_b_c_d");
        QTest::newRow("250 bytes capped at 243") << QString(250, u'x') << QString(243, u'x');
        // 81 three-byte characters are 243 bytes; a two-byte one after them does not fit.
        QTest::newRow("cap on a character boundary, three-byte characters")
            << QString(81, QChar(0x20AC)) + QStringLiteral("\u00e9") << QString(81, QChar(0x20AC));
        // 1 + 61 * 4 + 1 is 246 bytes. With 60 symbols the name has 241, and the next would end at
        // 245, past the cap of 243. The last "a" would still fit but is dropped too: the name is
        // cut there, not thinned out.
        QTest::newRow("cap never splits a surrogate pair")
            << QStringLiteral("a") + QString::fromUcs4(U"\U0001F3B5").repeated(61) + QStringLiteral("a")
            << QStringLiteral("a") + QString::fromUcs4(U"\U0001F3B5").repeated(60);
        QTest::newRow("leading dot gives a hidden file, still listed") << ".secret" << ".secret";
        // The cap leaves 242 letters and a blank. Were that blank kept, the listed name would be
        // trimmed when used again and lead to a different file.
        QTest::newRow("cap just after a blank drops the blank")
            << QString(242, u'x') + QStringLiteral(" tail") << QString(242, u'x');
    }
    // Follows one typed name through the store: sanitised, turned into a path, written, listed and
    // read back. The typed name must work in each call, and the listed name must sanitise to
    // itself, or a playlist picked from the list could not be opened.
    void naming()
    {
        QFETCH(QString, name);
        QFETCH(QString, stored);
        PlaylistStore store;
        QCOMPARE(PlaylistStore::sanitize(name), stored);
        const QString file = playlistsDir() + QLatin1Char('/') + stored + QStringLiteral(".m3u8");
        QCOMPARE(store.playlistPath(name), file);

        QVERIFY(!store.exists(name));
        QVERIFY(store.write(name, {QStringLiteral("/music/a.flac")}));
        QVERIFY(QFileInfo::exists(file));
        QVERIFY(store.exists(name));
        // The listing gives the stored name without its extension, not the name as typed.
        QCOMPARE(store.names(), QStringList{stored});
        QCOMPARE(store.readPaths(name), QStringList{QStringLiteral("/music/a.flac")});
        // The listed name reaches the same file again.
        QCOMPARE(store.playlistPath(store.names().first()), file);
    }

    // Names that reach the file system's limit with the temporary name of a
    // replacing write can be written, and written again, and appended to.
    void longNamesStayWritable_data()
    {
        QTest::addColumn<QString>("name");
        // 243 is the longest length kept whole and 244 the first that is cut. With ".m3u8" a
        // capped name takes 248 bytes, which leaves 7 of the 255 that common file systems allow.
        for (int n : {243, 244, 250, 255, 400})
            QTest::addRow("%d ASCII bytes", n) << QString(n, u'n');
        // 243 is odd, so the cut falls after 121 characters, at 242 bytes. This is why the test
        // asks for at most 243 bytes and not for exactly that many.
        QTest::newRow("two-byte characters, 300 bytes") << QString(150, QChar(0x00e9));
    }
    void longNamesStayWritable()
    {
        QFETCH(QString, name);
        PlaylistStore store;
        QVERIFY(store.write(name, {QStringLiteral("one")}));
        // The second write meets an existing file and has to replace it; "one" must be gone from
        // the result below.
        QVERIFY(store.write(name, {QStringLiteral("two")}));
        QVERIFY(store.append(name, {QStringLiteral("three")}));
        QCOMPARE(store.readPaths(name), (QStringList{QStringLiteral("two"), QStringLiteral("three")}));
        QCOMPARE(store.names().size(), 1);
        QVERIFY(store.names().first().toUtf8().size() <= 243);
        // Written under the short listed name and read under the long one, to show that both reach
        // one file.
        QVERIFY(store.write(store.names().first(), {QStringLiteral("four")}));
        QCOMPARE(store.readPaths(name), QStringList{QStringLiteral("four")});
    }

    // The name a playlist is known by once stored: typed characters kept,
    // cut where the file name was cut.
    void fittedName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("fitted");
        QTest::newRow("a name that fits: unchanged") << "Road/Trip" << "Road/Trip";
        // Only a name that is too long gets changed, so these blanks stay even though the file
        // name has none; compare the long name with blanks below.
        QTest::newRow("blanks around a name that fits: unchanged") << " Road " << " Road ";
        QTest::newRow("300 characters: the stored 243") << QString(300, u'n') << QString(243, u'n');
        // 61 repeats are 244 characters, so the cut at 243 ends in "a/b" without its question
        // mark. The length is measured as for the file name, but the slashes are given back as
        // typed.
        QTest::newRow("replaced characters stay as typed")
            << QStringLiteral("a/b?").repeated(75) << QStringLiteral("a/b?").repeated(61).left(243);
        QTest::newRow("blanks around a long name go")
            << QStringLiteral("  ") + QString(300, u'n') << QString(243, u'n');
        QTest::newRow("a cut after a blank ends at the word")
            << QString(242, u'x') + QStringLiteral(" tail") << QString(242, u'x');
    }
    void fittedName()
    {
        QFETCH(QString, name);
        QFETCH(QString, fitted);
        QCOMPARE(PlaylistStore::fittedName(name), fitted);
        // The same file either way.
        QCOMPARE(PlaylistStore::sanitize(fitted), PlaylistStore::sanitize(name));
    }

    // A NUL in a name cuts nothing short: the append goes to a playlist of
    // its own, and a rename onto such a name leaves the other one alone.
    void namesWithNulReachTheirOwnFile()
    {
        PlaylistStore store;
        QVERIFY(store.write(QStringLiteral("Favourites.m3u8"), {QStringLiteral("fav")}));
        QString withNul = QStringLiteral("Favourites.m3u8");
        // A C string ends at the NUL, so a path passed on with it would lose "Imported list" and
        // the extension. Replaced by "_", it gives a file name of its own.
        withNul.append(QChar(0)).append(u"Imported list");
        QVERIFY(store.append(withNul, {QStringLiteral("imported")}));
        QCOMPARE(store.readPaths(QStringLiteral("Favourites.m3u8")), QStringList{QStringLiteral("fav")});
        QCOMPARE(store.readPaths(withNul), QStringList{QStringLiteral("imported")});

        QVERIFY(store.write(QStringLiteral("mine"), {QStringLiteral("m")}));
        QString ontoFav = QStringLiteral("Favourites.m3u8");
        ontoFav.append(QChar(0));
        // The target is stored as "Favourites.m3u8_", which is free, so the rename goes through
        // without touching "Favourites.m3u8".
        QVERIFY(store.rename(QStringLiteral("mine"), ontoFav));
        QCOMPARE(store.readPaths(QStringLiteral("Favourites.m3u8")), QStringList{QStringLiteral("fav")});
        QCOMPARE(store.readPaths(ontoFav), QStringList{QStringLiteral("m")});
        // Every file in the folder is a listed playlist.
        const QStringList files = QDir(playlistsDir()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
        QStringList listed;
        for (const QString& n : store.names())
            listed << n + QStringLiteral(".m3u8");
        // Compared as ordered lists, so names() and QDir::Name have to agree on the order as well
        // as on the content. A stray file made under a shortened name would show up in the count
        // below.
        QCOMPARE(files, listed);
        QCOMPARE(store.names().size(), 3);
    }

    void namesDifferingInReplacedCharactersShareAFile()
    {
        PlaylistStore store;
        // "a/b", "a:b" and "a?b" are all stored as "a_b", so the second write replaces the first
        // without an error.
        QVERIFY(store.write(QStringLiteral("a/b"), {QStringLiteral("one")}));
        QVERIFY(store.write(QStringLiteral("a:b"), {QStringLiteral("two")}));
        QCOMPARE(store.readPaths(QStringLiteral("a?b")), QStringList{QStringLiteral("two")});
        QCOMPARE(store.names(), QStringList{QStringLiteral("a_b")});
    }

    void namesListing()
    {
        PlaylistStore store;
        QCOMPARE(store.names(), QStringList()); // no folder yet

        const QString d = playlistsDir();
        // "b" and "B" must be two files, so this needs a file system that tells case apart. Only
        // the last extension counts: "x.m3u8.bak" is no playlist, and "two.dots" keeps its inner
        // dot.
        for (const char* f : {"b.m3u8", "a.m3u8", "B.m3u8", ".hidden.m3u8", "UPPER.M3U8", "notes.txt",
                              "x.m3u8.bak", "two.dots.m3u8"})
            writeRaw(d + QLatin1Char('/') + QLatin1String(f), "x\n");
        // A folder whose name has the right extension, to show that the extension alone does not
        // make a playlist.
        QVERIFY(QDir().mkpath(d + QStringLiteral("/folder.m3u8")));

        // Character-code order (upper case before lower case), extension
        // matched without regard to case, directories and other files left out.
        const QStringList expected = {QStringLiteral(".hidden"), QStringLiteral("B"), QStringLiteral("UPPER"),
                                      QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("two.dots")};
        QCOMPARE(store.names(), expected);
    }

    void fileFormat()
    {
        PlaylistStore store;
        // The first entry ends in a blank and is still written as it stands, whereas
        // awkwardPathsRoundTrip() expects a path that begins with a slash and ends in a blank to
        // be stored as a URL. The second entry reaches the file but does not come back, so four
        // lines are written and three are read.
        const QStringList lines = {QStringLiteral(" /music/with blanks.flac "), QStringLiteral("#not a comment"),
                                   QStringLiteral("/m\u00fcsik/\u00df.mp3"), QStringLiteral("https://example.invalid/w?v=1")};
        QVERIFY(store.write(QStringLiteral("fmt"), lines));
        // Entries written unchanged, UTF-8, one line feed each, no header or BOM.
        QCOMPARE(readRaw(store.playlistPath(QStringLiteral("fmt"))),
                 QByteArray(" /music/with blanks.flac \n#not a comment\n/m\xc3\xbcsik/\xc3\x9f.mp3\n"
                            "https://example.invalid/w?v=1\n"));
        // Reading trims and skips what begins with "#".
        QCOMPARE(store.readPaths(QStringLiteral("fmt")),
                 (QStringList{QStringLiteral("/music/with blanks.flac"), QStringLiteral("/m\u00fcsik/\u00df.mp3"),
                              QStringLiteral("https://example.invalid/w?v=1")}));
    }

    void readForeignFile()
    {
        // readFile() takes a path, not a playlist name, so it also reads files outside the
        // playlists folder.
        const QString path = testsupport::testTmp() + QStringLiteral("/foreign.m3u8");
        // Trimming removes the carriage returns as well as the blanks, and a line with nothing
        // left after it is skipped like the "#" lines.
        writeRaw(path, "#EXTM3U\r\n  /music/a b.flac  \r\n\r\n#EXTINF:123,Artist - Title\r\n   \r\n"
                       "https://example.invalid/page\r\n");
        QCOMPARE(PlaylistStore::readFile(path),
                 (QStringList{QStringLiteral("/music/a b.flac"), QStringLiteral("https://example.invalid/page")}));
        QCOMPARE(PlaylistStore::readFile(path + QStringLiteral(".missing")), QStringList());

        PlaylistStore store;
        QCOMPARE(store.readPaths(QStringLiteral("nothing here")), QStringList());
        // Asked after the read, so it also shows that reading an unknown playlist does not create
        // it.
        QVERIFY(!store.exists(QStringLiteral("nothing here")));
    }

    void emptyWritesAndAppends()
    {
        PlaylistStore store;
        const QString name = QStringLiteral("list");
        QVERIFY(store.write(name, {QStringLiteral("a"), QStringLiteral("b")}));
        // An empty list empties the file but does not remove it: the playlist still exists, with
        // no entries.
        QVERIFY(store.write(name, {}));
        QVERIFY(store.exists(name));
        QCOMPARE(QFileInfo(store.playlistPath(name)).size(), 0);
        QCOMPARE(store.readPaths(name), QStringList());

        const QString fresh = QStringLiteral("fresh");
        // Appending nothing to an unknown name still creates the playlist, as an empty file.
        QVERIFY(store.append(fresh, {}));
        QVERIFY(store.exists(fresh));
        QCOMPARE(QFileInfo(store.playlistPath(fresh)).size(), 0);

        QVERIFY(store.append(fresh, {QStringLiteral("1")}));
        QVERIFY(store.append(fresh, {QStringLiteral("2"), QStringLiteral("3")}));
        QCOMPARE(readRaw(store.playlistPath(fresh)), QByteArray("1\n2\n3\n"));

        QVERIFY(store.remove(fresh));
        QVERIFY(!store.exists(fresh));
        // Removing a playlist that is already gone reports failure, so the result tells whether a
        // file was deleted.
        QVERIFY(!store.remove(fresh));
    }

    // A file made by hand or by another program need not end in a line
    // feed; an append must still start its first entry on a line of its own.
    void appendOntoForeignEnding_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QStringList>("entriesBefore");

        QTest::newRow("last line without line feed")
            << QByteArray("/music/a.flac\n/music/b.flac")
            << QStringList{QStringLiteral("/music/a.flac"), QStringLiteral("/music/b.flac")};
        // Only a line feed is added here, even though the lines before it end in carriage return
        // and line feed.
        QTest::newRow("carriage returns, last line without line feed")
            << QByteArray("#EXTM3U\r\n/music/a.flac\r\nhttps://example.invalid/page")
            << QStringList{QStringLiteral("/music/a.flac"), QStringLiteral("https://example.invalid/page")};
        QTest::newRow("a single entry without line feed")
            << QByteArray("/music/a.flac") << QStringList{QStringLiteral("/music/a.flac")};
        // The opposite case: the ending is already right, and one more line feed would leave an
        // empty line.
        QTest::newRow("ending in a line feed")
            << QByteArray("/music/a.flac\n") << QStringList{QStringLiteral("/music/a.flac")};
    }

    void appendOntoForeignEnding()
    {
        QFETCH(QByteArray, before);
        QFETCH(QStringList, entriesBefore);
        PlaylistStore store;
        const QString name = QStringLiteral("made elsewhere");
        writeRaw(store.playlistPath(name), before);
        const QStringList added{QStringLiteral("/music/new one.flac"), QStringLiteral("/music/two.flac")};
        QVERIFY(store.append(name, added));
        // Without the added line feed the old and new entries would run together, as in
        // "/music/b.flac/music/new one.flac", and both would be lost.
        QCOMPARE(store.readPaths(name), entriesBefore + added);
        // What was there is kept byte for byte; only a missing line feed is added.
        const QByteArray after = readRaw(store.playlistPath(name));
        QVERIFY(after.startsWith(before));
        QCOMPARE(after.mid(before.size()),
                 QByteArray(before.endsWith('\n') ? "" : "\n") + "/music/new one.flac\n/music/two.flac\n");
    }

    void renaming()
    {
        PlaylistStore store;
        QVERIFY(store.write(QStringLiteral("old"), {QStringLiteral("o")}));
        QVERIFY(store.write(QStringLiteral("taken"), {QStringLiteral("t")}));

        // A rename never replaces another playlist; both files must keep their contents after the
        // refusal.
        QVERIFY(!store.rename(QStringLiteral("old"), QStringLiteral("taken")));
        QCOMPARE(store.readPaths(QStringLiteral("old")), QStringList{QStringLiteral("o")});
        QCOMPARE(store.readPaths(QStringLiteral("taken")), QStringList{QStringLiteral("t")});

        // Same file after sanitising: refused, file untouched.
        QVERIFY(!store.rename(QStringLiteral("old"), QStringLiteral(" old ")));
        QCOMPARE(store.readPaths(QStringLiteral("old")), QStringList{QStringLiteral("o")});

        QVERIFY(!store.rename(QStringLiteral("missing"), QStringLiteral("other")));

        // The new name is sanitised like any other, so the playlist is found as "new_name"
        // afterwards.
        QVERIFY(store.rename(QStringLiteral("old"), QStringLiteral("new/name")));
        QVERIFY(!store.exists(QStringLiteral("old")));
        QCOMPARE(store.readPaths(QStringLiteral("new_name")), QStringList{QStringLiteral("o")});
        QCOMPARE(store.names(), (QStringList{QStringLiteral("new_name"), QStringLiteral("taken")}));
    }

    void queueCache()
    {
        PlaylistStore store;
        // A cache that was never saved reads as an empty queue, not as an error.
        QCOMPARE(store.readQueueCache(), QStringList());
        store.saveQueueCache({QStringLiteral("/a.flac"), QStringLiteral("subsonic://s/1")});
        // The cache lies beside the playlists folder, not in it, and uses the same line format.
        const QString file = dataDir() + QStringLiteral("/queue.m3u8");
        QCOMPARE(readRaw(file), QByteArray("/a.flac\nsubsonic://s/1\n"));
        QCOMPARE(store.readQueueCache(), (QStringList{QStringLiteral("/a.flac"), QStringLiteral("subsonic://s/1")}));
        // The queue cache is not a playlist.
        QCOMPARE(store.names(), QStringList());
    }

    void failedWriteKeepsOldFile()
    {
        PlaylistStore store;
        const QString name = QStringLiteral("keep");
        const QStringList old = {QStringLiteral("/music/old-1.flac"), QStringLiteral("/music/old-2.flac")};
        // Both files get their small contents before the limit is set, so there is something to
        // lose when the later writes fail.
        QVERIFY(store.write(name, old));
        store.saveQueueCache(old);

        QStringList big;
        // The lines add up to 102890 bytes, more than six times the limit of 16384, so these
        // writes cannot fit. The old contents are only 36 bytes.
        for (int i = 0; i < 2000; ++i)
            big.append(QStringLiteral("/music/some/rather/long/folder/name/track-%1.flac").arg(i));
        {
            testsupport::FileSizeLimit limit(16 * 1024);
            QVERIFY(limit.ok);
            QVERIFY(!store.write(name, big));
            QCOMPARE(store.readPaths(name), old);
            // No result is checked for this call, so reading the cache back is what shows that the
            // old queue survived.
            store.saveQueueCache(big);
            QCOMPARE(store.readQueueCache(), old);
            QVERIFY(!store.append(name, big));
            QCOMPARE(store.readPaths(name), old);
        }
        // No temporary files left behind by the failed replacements.
        const QStringList left = QDir(playlistsDir()).entryList(QDir::Files | QDir::Hidden);
        QCOMPARE(left, QStringList{QStringLiteral("keep.m3u8")});
        // QDir::Files leaves out the playlists folder itself, so the cache should be the only
        // entry. Hidden files are included because a temporary file may begin with a dot.
        const QStringList leftData = QDir(dataDir()).entryList(QDir::Files | QDir::Hidden);
        QCOMPARE(leftData, QStringList{QStringLiteral("queue.m3u8")});
    }

    // A kill during an append leaves the old or the new whole file, never a
    // cut last line that the next append would merge with its first entry.
    void killedAppendLeavesWholeFile()
    {
        // At 33 bytes a line a batch is 3300000 bytes, which makes an append last long enough to
        // be caught in the middle.
        constexpr int batchCount = 100000;
        const QString name = QStringLiteral("big");
        const QByteArray old = entries("oldie", 10);
        const QByteArray batch = entries("track", batchCount);
        PlaylistStore store;
        const QString file = store.playlistPath(name);
        const QByteArray encodedFile = QFile::encodeName(file);

        for (int round = 0; round < 3; ++round) {
            // Each round starts again from the ten old lines. The folder itself is not cleared
            // between rounds, so the last check covers what all three kills left behind.
            writeRaw(file, old);
            QProcess appender;
            // The child has to arrive at the same data folder by itself, since the loop below
            // watches the file through this process's path.
            appender.start(QStringLiteral(TP_PLAYLISTAPPENDER), {name, QString::number(batchCount)});
            QVERIFY(appender.waitForStarted(10000));
            QVERIFY(appender.waitForReadyRead(10000));
            QCOMPARE(appender.readAllStandardOutput(), QByteArray("ready\n"));

            // Killed as soon as it is seen inside an append after its first
            // one: the file half-way through a batch, or a temporary file
            // being filled beside it.
            const QDeadlineTimer deadline(10000);
            qint64 size = old.size();
            while (!deadline.hasExpired() && appender.state() == QProcess::Running) {
                size = sizeOf(encodedFile);
                // Whole batches leave a remainder of 0. Any other value means that the file itself
                // is being filled in place.
                if ((size - old.size()) % batch.size() != 0)
                    break;
                // A size above the old one shows that an append has already finished; a second
                // file beside the playlist then points to a replacement under way.
                if (size > old.size()
                    && QDir(playlistsDir()).entryList(QDir::Files | QDir::Hidden).size() > 1)
                    break;
            }
            QCOMPARE(appender.state(), QProcess::Running);
            // On Unix this is SIGKILL, so the child can neither finish its batch nor tidy up.
            // Waiting for its end matters too, as it must not write any more while the file is
            // read.
            appender.kill();
            QVERIFY(appender.waitForFinished(10000));

            const QByteArray after = readRaw(file);
            // The division rounds down, so the check below fails on any partial batch: 3301330
            // bytes give 1 batch, for which 3300330 are expected. An emptied file gives 0 batches
            // and fails as well, because 330 are expected.
            const qsizetype batches = (after.size() - old.size()) / batch.size();
            QVERIFY2(after.size() == old.size() + batches * batch.size(),
                     qPrintable(QStringLiteral("round %1: %2 bytes after the kill").arg(round).arg(after.size())));
            QVERIFY(after == old + batch.repeated(batches));

            // The next append starts on a line of its own.
            QVERIFY(store.append(name, {QStringLiteral("/music/next.flac")}));
            // The file already ends in a line feed, so exactly the new line is added and no empty
            // one before it.
            QVERIFY(readRaw(file) == after + "/music/next.flac\n");
        }
        // What a killed write left behind is no playlist.
        QCOMPARE(store.names(), QStringList{name});
    }

    void awkwardPathsRoundTrip_data()
    {
        QTest::addColumn<QString>("path");
        // True if the path must stand in the file as it is, false if it must be stored as a file
        // URL. The URL form is for paths that splitting into lines or trimming would damage.
        QTest::addColumn<bool>("plain");
        QTest::newRow("line feed in the file name") << QStringLiteral("/music/two\nlines.flac") << false;
        QTest::newRow("carriage return in the file name") << QStringLiteral("/music/a\rb.flac") << false;
        QTest::newRow("line feed at the end") << QStringLiteral("/music/end.flac\n") << false;
        QTest::newRow("blank at the end") << QStringLiteral("/music/song.flac ") << false;
        QTest::newRow("tab at the end") << QStringLiteral("/music/song.flac\t") << false;
        // Trimming a QString also removes a no-break space, so this is as much at risk as an
        // ordinary blank.
        QTest::newRow("no-break space at the end") << QStringLiteral("/music/song.flac\u00a0") << false;
        // In the URL form the percent sign has to be encoded as well, or reading would take it for
        // the start of an escape.
        QTest::newRow("percent sign in an awkward name") << QStringLiteral("/music/100%\n.flac") << false;
        // A percent sign alone does not call for the URL form, so a plain line must not be
        // percent-decoded when it is read.
        QTest::newRow("blanks inside and a percent sign stay plain") << QStringLiteral("/music/100% a b.flac") << true;
        QTest::newRow("file name beginning with a blank stays plain") << QStringLiteral("/music/ intro.flac") << true;
        QTest::newRow("folder name ending in a blank stays plain") << QStringLiteral("/music/live /a.flac") << true;
        QTest::newRow("non-ASCII stays plain") << QStringLiteral("/m\u00fcsik/\u00df #1.mp3") << true;
    }
    // Each entry comes back as the same file through playlists, appends and
    // the queue cache; the entries around it are not disturbed.
    void awkwardPathsRoundTrip()
    {
        QFETCH(QString, path);
        QFETCH(bool, plain);
        PlaylistStore store;
        const QString before = QStringLiteral("/music/before.flac");
        const QString after = QStringLiteral("/music/after.flac");
        const QStringList lines = {before, path, after};

        // Compares what was read with the raw file. The size comes first because the at() calls
        // below need three entries. A failed check returns only from the lambda, which is why the
        // callers ask currentTestFailed() before they go on.
        const auto check = [&](const QStringList& read, const QString& file) {
            QCOMPARE(read.size(), 3);
            QCOMPARE(read.at(0), before);
            QCOMPARE(read.at(2), after);
            QCOMPARE(urlFromStoredKey(read.at(1)).toLocalFile(), path);
            // The two forms must also give the same index key, or one track would count as two.
            QCOMPARE(indexKey(urlFromStoredKey(read.at(1))), indexKey(QUrl::fromLocalFile(path)));
            const QList<QByteArray> raw = readRaw(file).split('\n');
            // A line feed written raw from a file name would give a fifth part.
            QCOMPARE(raw.size(), 4); // three lines and what follows the last line feed
            if (plain)
                QCOMPARE(QString::fromUtf8(raw.at(1)), path);
            else
                QVERIFY2(raw.at(1).startsWith("file:///music/"), raw.at(1).constData());
        };

        QVERIFY(store.write(QStringLiteral("written"), lines));
        check(store.readPaths(QStringLiteral("written")), store.playlistPath(QStringLiteral("written")));
        if (QTest::currentTestFailed())
            return;
        // Two appends, so that the awkward path is added to a file that already exists and not
        // only to a new one.
        QVERIFY(store.append(QStringLiteral("appended"), {before}));
        QVERIFY(store.append(QStringLiteral("appended"), {path, after}));
        check(store.readPaths(QStringLiteral("appended")), store.playlistPath(QStringLiteral("appended")));
        if (QTest::currentTestFailed())
            return;
        store.saveQueueCache(lines);
        check(store.readQueueCache(), dataDir() + QStringLiteral("/queue.m3u8"));
    }

    // Saving the queue it already holds leaves the cache file as it is.
    void queueCacheRewrittenOnlyOnChange()
    {
        PlaylistStore store;
        const QString file = dataDir() + QStringLiteral("/queue.m3u8");
        const QStringList queue = {QStringLiteral("/music/a.flac"), QStringLiteral("/music/b.flac")};
        store.saveQueueCache(queue);
        const ino_t first = inodeOf(file);
        QVERIFY(first != 0);
        // The same inode afterwards shows that nothing was written, since a replacement would have
        // brought a new file.
        store.saveQueueCache(queue);
        QCOMPARE(inodeOf(file), first);

        // Same length, other contents: written.
        store.saveQueueCache({QStringLiteral("/music/b.flac"), QStringLiteral("/music/a.flac")});
        QCOMPARE(store.readQueueCache(), (QStringList{QStringLiteral("/music/b.flac"), QStringLiteral("/music/a.flac")}));
        QVERIFY(inodeOf(file) != first);

        store.saveQueueCache({});
        QCOMPARE(readRaw(file), QByteArray());
        // With the file gone, reading gives an empty list, which equals the queue about to be
        // saved. The save must still create the file, so a missing cache may not pass for an
        // unchanged one.
        QVERIFY(QFile::remove(file));
        store.saveQueueCache({});
        QVERIFY(QFileInfo::exists(file));
    }

    void appendToFullDeviceFails()
    {
        // The device accepts an open but refuses each write for lack of space. Not every system
        // has it.
        if (!QFileInfo::exists(QStringLiteral("/dev/full")))
            QSKIP("no /dev/full here");
        PlaylistStore store;
        // The link needs its folder, and no write by the store has created that yet.
        QVERIFY(QDir().mkpath(playlistsDir()));
        // A playlist file that is a link to a device is neither read whole
        // (this one never ends) nor replaced: the append just fails.
        QVERIFY(QFile::link(QStringLiteral("/dev/full"), store.playlistPath(QStringLiteral("full"))));
        QVERIFY(!store.append(QStringLiteral("full"), {QStringLiteral("/music/a.flac")}));
    }

};

// Supplies a main() with a QCoreApplication and no GUI. The moc output is included below because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestPlaylistStore)
#include "tst_playliststore.moc"
