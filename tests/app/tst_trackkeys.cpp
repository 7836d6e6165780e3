/*
 * Checks that a written-down track key (a local path, file URL, web URL or subsonic URL) leads
 * back to the right track. A small library and a hash from index key to list position are built
 * once and then shared by the tests. The data-driven test feeds in one spelling at a time and
 * compares title, index key and tags, then writes the track down and reads it again. The other
 * tests pass whole lists of keys, where blank lines and repeats also matter.
 */
#include <QHash>
#include <QTest>

#include "app/trackkeys.h"

namespace {

// Artist, album, duration, track number and year are the same non-empty values for each track, so
// a test can tell a track taken from the library from a bare one made out of a key alone. Only the
// URL and title tell library tracks apart.
Track libraryTrack(const QUrl& url, const QString& title)
{
    Track t;
    t.url = url;
    t.title = title;
    t.artist = QStringLiteral("Library artist");
    t.album = QStringLiteral("Library album");
    t.durationMs = 123000;
    t.trackNo = 3;
    t.year = 2001;
    return t;
}

const QString localPath = QStringLiteral("/music/Sigur R\u00f3s/01 Svefn-g-englar.flac");
const QUrl webUrl(QStringLiteral("https://example.invalid/canci\u00f3n/\u00f1?q=\u00fcber"));
const QUrl plainWebUrl(QStringLiteral("http://example.invalid/plain"));
const QUrl subsonicUrl(QStringLiteral("subsonic://0123456789abcdef0123456789abcdef/song-7"));

} // namespace

class TestTrackKeys : public QObject
{
    Q_OBJECT

private:
    QList<Track> library;
    // The values are positions in library, so the list must keep its order once this is filled.
    QHash<QString, int> index;

private slots:
    // Qt Test runs this once before the first test function, so the tests can rely on both members
    // being filled.
    void initTestCase()
    {
        library = {libraryTrack(QUrl::fromLocalFile(localPath), QStringLiteral("local")),
                   libraryTrack(webUrl, QStringLiteral("web")), libraryTrack(plainWebUrl, QStringLiteral("plain web")),
                   libraryTrack(subsonicUrl, QStringLiteral("subsonic"))};
        for (int i = 0; i < library.size(); ++i)
            index.insert(indexKey(library.at(i)), i);
    }

    // The index column holds the index key expected of the resulting track, not a position. With
    // fromLibrary false, the row expects a track without tags.
    void storedKeyBackToTrack_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("index");
        QTest::addColumn<bool>("fromLibrary");

        const QString localIndex = indexKey(QUrl::fromLocalFile(localPath));
        QTest::newRow("local path with blanks and non-ASCII") << localPath << "local" << localIndex << true;
        QTest::newRow("local path, blanks and a tab around it")
            << QStringLiteral("  ") + localPath + QStringLiteral(" \t") << "local" << localIndex << true;
        QTest::newRow("file URL of that path, percent-encoded")
            << "file:///music/Sigur%20R%C3%B3s/01%20Svefn-g-englar.flac" << "local" << localIndex << true;
        QTest::newRow("FILE:// in capitals, decoded")
            << QStringLiteral("FILE://") + localPath << "local" << localIndex << true;
        QTest::newRow("web URL with non-ASCII, stored form") << storedKey(webUrl) << "web" << indexKey(webUrl) << true;
        QTest::newRow("web URL with non-ASCII, index form")
            << indexKey(webUrl) << "web" << indexKey(webUrl) << true;
        QTest::newRow("HTTP:// in capitals") << "HTTP://example.invalid/plain" << "plain web" << indexKey(plainWebUrl)
                                             << true;
        QTest::newRow("hTTpS:// in mixed case")
            << QStringLiteral("hTTpS://example.invalid/canci\u00f3n/\u00f1?q=\u00fcber") << "web" << indexKey(webUrl)
            << true;
        QTest::newRow("subsonic song") << storedKey(subsonicUrl) << "subsonic" << indexKey(subsonicUrl) << true;
        QTest::newRow("SubSonic:// in mixed case, blanks around")
            << " SubSonic://0123456789abcdef0123456789abcdef/song-7 " << "subsonic" << indexKey(subsonicUrl) << true;

        QTest::newRow("unknown path: bare track titled with the file name")
            << "/elsewhere/Some Song.flac" << "Some Song.flac" << "file:///elsewhere/Some%20Song.flac" << false;
        // The scheme is not taken as remote, so the whole text counts as a relative path: the
        // title is what follows the last slash, and the key gets a bare file: in front.
        QTest::newRow("ftp:// is a local path") << "ftp://host/x.mp3" << "x.mp3" << "file:ftp://host/x.mp3" << false;
        QTest::newRow("unknown subsonic song: titled with the whole URL")
            << "subsonic://0123456789abcdef0123456789abcdef/gone"
            << "subsonic://0123456789abcdef0123456789abcdef/gone"
            << "subsonic://0123456789abcdef0123456789abcdef/gone" << false;
        QTest::newRow("unknown web page: titled with the decoded URL")
            << QStringLiteral("https://example.invalid/caf\u00e9") << QStringLiteral("https://example.invalid/caf\u00e9")
            << "https://example.invalid/caf%C3%A9" << false;
        // The surrounding blanks go from the title, but the index key is empty because there is no
        // valid URL to build it from.
        QTest::newRow("invalid URL: titled with the line as written")
            << " http://[not a host/x.mp3 " << "http://[not a host/x.mp3" << QString() << false;
    }
    void storedKeyBackToTrack()
    {
        QFETCH(QString, key);
        QFETCH(QString, title);
        QFETCH(QString, index);
        QFETCH(bool, fromLibrary);

        // The fetched column named index hides the member, hence this->index for the hash.
        const Track t = trackForStoredKey(key, library, this->index);
        QCOMPARE(t.title, title);
        QCOMPARE(indexKey(t), index);
        if (fromLibrary) {
            QCOMPARE(t.artist, QStringLiteral("Library artist"));
            QCOMPARE(t.durationMs, 123000);
            QCOMPARE(t.year, 2001);
        } else {
            QVERIFY(t.artist.isEmpty() && t.album.isEmpty() && t.artUrl.isEmpty());
            QCOMPARE(t.durationMs + t.trackNo + t.year + t.bitrate, 0);
        }
        // Writing the track down again gives a key that reads back the same.
        QCOMPARE(indexKey(trackForStoredKey(storedKey(t), library, this->index)), index);
    }

    void everyLibraryTrackRoundTrips()
    {
        QStringList keys;
        for (const Track& t : std::as_const(library))
            keys << storedKey(t);
        const QList<Track> back = tracksForStoredKeys(keys, library, index);
        // A failed QCOMPARE leaves the function, so the loop below never reads past the end of
        // either list.
        QCOMPARE(back.size(), library.size());
        for (int i = 0; i < back.size(); ++i) {
            QCOMPARE(back.at(i).url, library.at(i).url);
            QCOMPARE(back.at(i).title, library.at(i).title);
        }
    }

    void listOfKeys()
    {
        QVERIFY(tracksForStoredKeys({}, library, index).isEmpty());
        // Blank lines name no track; a key given twice gives the track twice.
        const QList<Track> out = tracksForStoredKeys(
            {QString(), localPath, QStringLiteral("   "), localPath, QStringLiteral("/x/new.ogg")}, library, index);
        // Five keys go in and the two blank ones drop out, leaving the local track at 0 and 1 and
        // the unknown file at 2.
        QCOMPARE(out.size(), 3);
        QCOMPARE(out.at(0).title, QStringLiteral("local"));
        QCOMPARE(out.at(1).title, QStringLiteral("local"));
        QCOMPARE(out.at(1).url, out.at(0).url);
        QCOMPARE(out.at(2).title, QStringLiteral("new.ogg"));
        // A single lookup has to return something, so a blank key gives a track with an empty URL,
        // where the list form drops it.
        QVERIFY(trackForStoredKey(QStringLiteral(" \t "), library, index).url.isEmpty());
        // A line that is no valid URL still gives its row.
        const QList<Track> invalid = tracksForStoredKeys({QStringLiteral("https://[::1/x")}, library, index);
        QCOMPARE(invalid.size(), 1);
        QCOMPARE(invalid.at(0).title, QStringLiteral("https://[::1/x"));
    }
};

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestTrackKeys)
#include "tst_trackkeys.moc"
