/*
 * Checks how a Track's URL becomes the text stored in a playlist and the key it is indexed by, how
 * stored text is read back, and how a Track passes through Qt's meta-type and stream systems. The
 * first two tests are table driven: a _data slot fills rows, and the slot of the same name runs
 * once per row. The other slots build their own Track, so the order of the tests does not matter.
 * A row added to storedKeys_data has to hold in both directions, because storedKeys also parses
 * the stored text and expects the same index key.
 */
#include <QDataStream>
#include <QMetaType>
#include <QTest>
#include <QUrl>

#include "core/track.h"

class TestTrack : public QObject
{
    Q_OBJECT

private slots:
    void storedKeys_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("index");
        QTest::addColumn<bool>("local");
        QTest::addColumn<bool>("subsonic");

        // The stored form is the bare path, the index form an encoded URL. The literal %20 in the
        // name becomes %2520, as its percent sign is encoded too; one decoding too many would turn
        // it into a blank and point at another file.
        QTest::newRow("local path with blanks, #, ? and %")
            << QUrl::fromLocalFile(QStringLiteral("/m/a b#1?%20.flac")) << QStringLiteral("/m/a b#1?%20.flac")
            << QStringLiteral("file:///m/a%20b%231%3F%2520.flac") << true << false;
        QTest::newRow("local path, non-ASCII")
            << QUrl::fromLocalFile(QStringLiteral("/m/\u00fcber/\u266b.mp3")) << QStringLiteral("/m/\u00fcber/\u266b.mp3")
            << QStringLiteral("file:///m/%C3%BCber/%E2%99%AB.mp3") << true << false;
        // The stored text shows the blank decoded while the index key keeps %20, so reading the
        // line back has to encode it again to reach the same key.
        QTest::newRow("web page, query and encoded blank")
            << QUrl(QStringLiteral("https://example.invalid/watch?v=a%20b&t=1"))
            << QStringLiteral("https://example.invalid/watch?v=a b&t=1")
            << QStringLiteral("https://example.invalid/watch?v=a%20b&t=1") << false << false;
        QTest::newRow("web page, non-ASCII path")
            << QUrl(QStringLiteral("http://example.invalid/caf\u00e9"))
            << QStringLiteral("http://example.invalid/caf\u00e9")
            << QStringLiteral("http://example.invalid/caf%C3%A9") << false << false;
        QTest::newRow("subsonic song")
            << QUrl(QStringLiteral("subsonic://0123456789abcdef0123456789abcdef/song-7"))
            << QStringLiteral("subsonic://0123456789abcdef0123456789abcdef/song-7")
            << QStringLiteral("subsonic://0123456789abcdef0123456789abcdef/song-7") << false << true;
    }
    void storedKeys()
    {
        QFETCH(QUrl, url);
        QFETCH(QString, stored);
        QFETCH(QString, index);
        QFETCH(bool, local);
        QFETCH(bool, subsonic);
        Track t;
        t.url = url;
        QCOMPARE(storedKey(t), stored);
        QCOMPARE(indexKey(t), index);
        QCOMPARE(isLocalTrack(t), local);
        QCOMPARE(isSubsonicTrack(t), subsonic);
        // A playlist line reads back as the same track, blanks around it or not.
        QCOMPARE(indexKey(urlFromStoredKey(stored)), index);
        // The carriage return stands for what is left of a CRLF line once it is split at the
        // newline.
        QCOMPARE(indexKey(urlFromStoredKey(QStringLiteral("  ") + stored + QStringLiteral(" \r"))), index);
    }

    void readingKeys_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("index");
        QTest::newRow("scheme in capitals") << "HTTPS://example.invalid/p" << "https://example.invalid/p";
        QTest::newRow("file URL in mixed case") << "File:///m/a.flac" << "file:///m/a.flac";
        QTest::newRow("subsonic in capitals") << "SUBSONIC://s/1" << "subsonic://s/1";
        // A scheme that is not recognised makes the whole text a path, colon and slashes included.
        // As that path is not absolute, the key has "file:" with no slashes after it.
        QTest::newRow("other scheme is a path") << "ftp://host/x.mp3" << "file:ftp://host/x.mp3";
        QTest::newRow("relative path") << "music/a.flac" << "file:music/a.flac";
        QTest::newRow("scheme without slashes is a path") << "http:x" << "file:http:x";
    }
    void readingKeys()
    {
        QFETCH(QString, key);
        QFETCH(QString, index);
        QCOMPARE(indexKey(urlFromStoredKey(key)), index);
    }

    void emptyTrack()
    {
        const Track t;
        QVERIFY(t.url.isEmpty());
        QVERIFY(t.title.isEmpty() && t.artist.isEmpty() && t.album.isEmpty() && t.artUrl.isEmpty());
        QCOMPARE(t.durationMs, 0);
        QCOMPARE(t.trackNo + t.year + t.bitrate, 0);
        // A track without a URL must not pass for a local file with an empty path.
        QVERIFY(!isLocalTrack(t));
        QCOMPARE(storedKey(t), QString());
    }

    void metaTypes()
    {
        // Looking a type up by its name works once it is registered at run time, so this call has
        // to come before fromName().
        registerTrackMetaTypes();
        QCOMPARE(QMetaType::fromName("Track"), QMetaType::fromType<Track>());
        QCOMPARE(QMetaType::fromName("QList<Track>"), QMetaType::fromType<QList<Track>>());
        Track t;
        t.url = QUrl(QStringLiteral("https://example.invalid/a"));
        t.durationMs = 5;
        const QVariant v = QVariant::fromValue(QList<Track>{t});
        // value(0) gives a default Track if the list comes back empty, so a lost list shows as 0
        // against 5 instead of an assertion.
        QCOMPARE(v.value<QList<Track>>().value(0).durationMs, 5);
    }

    // Item data is streamed as variants (a drag's payload): every field of a
    // track goes through and comes back.
    void streamsAsAVariant()
    {
        registerTrackMetaTypes();
        Track t;
        t.url = QUrl(QStringLiteral("subsonic://srv/song-1"));
        t.title = QStringLiteral("T\u00edtulo");
        t.artist = QStringLiteral("R&B <b>");
        t.album = QStringLiteral("Album");
        t.artUrl = QStringLiteral("file:///c/1.jpg");
        // Far above the 32-bit limit of about 4.29 billion, so a stream operator that narrows the
        // duration would fail the comparison below.
        t.durationMs = 1234567890123;
        t.trackNo = 7;
        t.year = 1999;
        t.bitrate = 320;
        QByteArray bytes;
        {
            QDataStream out(&bytes, QIODevice::WriteOnly);
            out << QVariant::fromValue(t);
            QCOMPARE(out.status(), QDataStream::Ok);
        }
        QDataStream in(bytes);
        QVariant v;
        in >> v;
        QCOMPARE(in.status(), QDataStream::Ok);
        const Track back = v.value<Track>();
        QCOMPARE(back.url, t.url);
        QCOMPARE(back.title, t.title);
        QCOMPARE(back.artist, t.artist);
        QCOMPARE(back.album, t.album);
        QCOMPARE(back.artUrl, t.artUrl);
        QCOMPARE(back.durationMs, t.durationMs);
        QCOMPARE(back.trackNo, t.trackNo);
        QCOMPARE(back.year, t.year);
        QCOMPARE(back.bitrate, t.bitrate);

        // A cut payload leaves the target as it was.
        QByteArray plain;
        {
            QDataStream out(&plain, QIODevice::WriteOnly);
            // Streamed without a QVariant around it, so the bytes are just what the Track operator
            // writes, and losing the last two makes its final read run short.
            out << t;
        }
        QDataStream cut(plain.left(plain.size() - 2));
        Track untouched;
        // A title set beforehand reveals a read that fills its target before it knows that the
        // whole track has arrived.
        untouched.title = QStringLiteral("kept");
        cut >> untouched;
        QVERIFY(cut.status() != QDataStream::Ok);
        QCOMPARE(untouched.title, QStringLiteral("kept"));
    }
};

// A QCoreApplication is enough, so the test runs without a display.
QTEST_GUILESS_MAIN(TestTrack)
#include "tst_track.moc"
