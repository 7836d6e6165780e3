/*
 * Checks how TrackListModel turns a list of tracks into rows by track, album or artist, with a
 * text filter and a switch for remote tracks. The main test feeds one fixed library through
 * source, mode and filter, compares labels and counts with expected lists, and then adds the rows
 * up again from their tracks. Other tests cover the order within a group, the label format, which
 * calls cause a reset, and rows out of range. Each test builds its own model, so nothing carries
 * over between them.
 */
#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

#include "dialogs/tracklistmodel.h"

namespace {

// A text that starts with a slash becomes a file URL, and anything else is parsed as a URL. This
// decides whether the model treats the track as local or remote.
Track track(const QString& url, const QString& title, const QString& artist, const QString& album, qint64 ms)
{
    Track t;
    t.url = url.startsWith(QLatin1Char('/')) ? QUrl::fromLocalFile(url) : QUrl(url);
    t.title = title;
    t.artist = artist;
    t.album = album;
    t.durationMs = ms;
    return t;
}

// The entries are picked to collide or nearly so: "ABBA" and "Abba" differ in case, " Arrival" and
// "Arrival" in a leading blank, and the third track has no album while the sixth has one really
// called "Unknown". The expected lists in views_data() depend on this content and order.
QList<Track> library()
{
    return {
        track("/m/1.flac", "Dancing Queen", "ABBA", "Arrival", 230000),
        track("/m/2.flac", "Waterloo", "Abba", "Waterloo", 170000),
        track("/m/3.flac", "Untitled", "", "", 60000),
        track("/m/4.flac", "Intro", "Zed", " Arrival", 10000),
        track("/m/5.flac", "Outro", "Zed", "Arrival", 20000),
        track("/m/6.flac", "Knowing Me", "ABBA", "Unknown", 240000),
        track("subsonic://srv/song-9", "Remote Queen", "ABBA", "Remote Album", 100000),
        track("https://example.invalid/watch?v=1", "Web Song", "Uploader", "", 50000),
    };
}

QStringList labels(const TrackListModel& m)
{
    QStringList out;
    for (int r = 0; r < m.rowCount(); ++r)
        out << m.data(m.index(r, 0)).toString();
    return out;
}

QList<qint64> counts(const TrackListModel& m)
{
    QList<qint64> out;
    for (int r = 0; r < m.rowCount(); ++r)
        out << m.data(m.index(r, 0), TrackListModel::CountRole).toLongLong();
    return out;
}

} // namespace

class TestTrackListModel : public QObject
{
    Q_OBJECT

private slots:
    // The tester listens to the model's signals and checks its consistency at each change, so the
    // calls alone are the test. They go through grouping, filtering and emptying a model that has
    // rows.
    void modelTester()
    {
        TrackListModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setSource(library());
        model.setMode(TrackListModel::Albums);
        model.setFilter("abba", true);
        model.setMode(TrackListModel::Artists);
        model.setFilter("", false);
        model.setSource({});
        QCOMPARE(model.rowCount(), 0);
    }

    // Modes are plain ints, 0 for tracks, 1 for albums and 2 for artists, so that a value beyond
    // these can be passed too. In track mode each count is 1.
    void views_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<bool>("remote");
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<QList<qint64>>("counts");

        QTest::newRow("tracks, local only, in library order")
            << 0 << "" << false
            << QStringList{"ABBA — Dancing Queen", "Abba — Waterloo", "Untitled", "Zed — Intro", "Zed — Outro",
                           "ABBA — Knowing Me"}
            << QList<qint64>{1, 1, 1, 1, 1, 1};
        QTest::newRow("tracks with remote ones")
            << 0 << "" << true
            << QStringList{"ABBA — Dancing Queen", "Abba — Waterloo", "Untitled", "Zed — Intro", "Zed — Outro",
                           "ABBA — Knowing Me", "ABBA — Remote Queen", "Uploader — Web Song"}
            << QList<qint64>{1, 1, 1, 1, 1, 1, 1, 1};
        // The six local tracks split into 1 + 2 + 2 + 1. "Unknown" gets 2, from the track without
        // an album and the one whose album has that name. The blank sorts before any letter.
        QTest::newRow("albums: leading blank apart, Unknown shared, code-unit order")
            << 1 << "" << false << QStringList{" Arrival", "Arrival", "Unknown", "Waterloo"}
            << QList<qint64>{1, 2, 2, 1};
        // "queen" matches Dancing Queen and Remote Queen, but the second is hidden, so its album
        // gets no row instead of a row with count 0.
        QTest::newRow("albums: a group of remote tracks only does not appear")
            << 1 << "queen" << false << QStringList{"Arrival"} << QList<qint64>{1};
        QTest::newRow("albums: remote group shown with remote on")
            << 1 << "queen" << true << QStringList{"Arrival", "Remote Album"} << QList<qint64>{1, 1};
        // Case is kept apart when grouping, and "ABBA" comes before "Abba" because capital B has
        // the lower code.
        QTest::newRow("artists: capitals first, empty artist is Unknown")
            << 2 << "" << false << QStringList{"ABBA", "Abba", "Unknown", "Zed"} << QList<qint64>{2, 1, 1, 2};
        QTest::newRow("artists with remote")
            << 2 << "" << true << QStringList{"ABBA", "Abba", "Unknown", "Uploader", "Zed"}
            << QList<qint64>{3, 1, 1, 1, 2};
        // Blanks around the filter are ignored. Title and album of this track both match, yet it
        // is listed once.
        QTest::newRow("filter matches title, artist or album, any case")
            << 0 << "  WATERLOO " << false << QStringList{"Abba — Waterloo"} << QList<qint64>{1};
        QTest::newRow("filter on album text")
            << 0 << "arriv" << false << QStringList{"ABBA — Dancing Queen", "Zed — Intro", "Zed — Outro"}
            << QList<qint64>{1, 1, 1};
        QTest::newRow("artist rows count only matching tracks")
            << 2 << "abba" << false << QStringList{"ABBA", "Abba"} << QList<qint64>{2, 1};
        QTest::newRow("blank filter shows everything local")
            << 2 << "   " << false << QStringList{"ABBA", "Abba", "Unknown", "Zed"} << QList<qint64>{2, 1, 1, 2};
        QTest::newRow("remote never shown while hidden, whatever the text")
            << 0 << "web song" << false << QStringList{} << QList<qint64>{};
        QTest::newRow("mode 7 groups by artist")
            << 7 << "zed" << false << QStringList{"Zed"} << QList<qint64>{2};
    }
    void views()
    {
        QFETCH(int, mode);
        QFETCH(QString, filter);
        QFETCH(bool, remote);
        QFETCH(QStringList, labels);
        QFETCH(QList<qint64>, counts);
        TrackListModel model;
        model.setSource(library());
        model.setMode(TrackListModel::Mode(mode));
        model.setFilter(filter, remote);
        // The fetched variables hide the helper functions of the same names, hence the leading
        // colons.
        QCOMPARE(::labels(model), labels);
        QCOMPARE(::counts(model), counts);

        // Every shown track stands in exactly one row; the totals add up.
        qint64 ms = 0;
        int n = 0;
        QSet<QString> seen;
        for (int r = 0; r < model.rowCount(); ++r) {
            qint64 rowMs = 0;
            for (const Track& t : model.tracksForRow(r)) {
                QVERIFY(model.passesFilter(t));
                // indexKey() tells tracks apart, so a track that turned up in two rows would fail
                // here.
                QVERIFY(!seen.contains(indexKey(t)));
                seen.insert(indexKey(t));
                rowMs += t.durationMs;
            }
            QCOMPARE(model.entries.at(r).totalMs, rowMs);
            ms += rowMs;
            n += int(model.tracksForRow(r).size());
        }
        int passing = 0;
        for (const Track& t : library())
            passing += model.passesFilter(t) ? 1 : 0;
        // No track was seen twice above, so equal numbers mean that none that passes the filter
        // was left out.
        QCOMPARE(n, passing);
        QCOMPARE(model.totalTracks, n);
        QCOMPARE(model.totalMs, ms);
    }

    // ABBA sorts first and is row 0. Its remote track is missing because remote tracks are hidden
    // until setFilter() turns them on, which leaves 230000 + 240000 = 470000 ms.
    void groupKeepsLibraryOrder()
    {
        TrackListModel model;
        model.setSource(library());
        model.setMode(TrackListModel::Artists);
        const QList<Track> abba = model.tracksForRow(0);
        QCOMPARE(abba.size(), 2);
        QCOMPARE(abba.at(0).title, QStringLiteral("Dancing Queen"));
        QCOMPARE(abba.at(1).title, QStringLiteral("Knowing Me"));
        QCOMPARE(model.entries.at(0).totalMs, 470000);
    }

    void labelsFromStoredTexts()
    {
        TrackListModel model;
        model.setSource({track("/m/a", "", "Only Artist", "", 1), track("/m/b", "", "", "", 2),
                         track("/m/c", " Spaced ", " Artist ", "", 3)});
        // Without an artist the label is the title alone, without a title the separator stays, and
        // stored blanks are not trimmed.
        QCOMPARE(labels(model), (QStringList{"Only Artist — ", "", " Artist  —  Spaced "}));
    }

    // A new source resets the model even if it equals the old one, so three calls give three
    // resets. Mode and filter reset it only when they change.
    void rebuildsOnlyOnChange()
    {
        TrackListModel model;
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        model.setSource({});
        QCOMPARE(resets.size(), 1);
        QCOMPARE(model.rowCount(), 0);
        QCOMPARE(model.totalTracks, 0);
        QCOMPARE(model.totalMs, 0);

        model.setSource(library());
        model.setSource(library());
        QCOMPARE(resets.size(), 3);

        model.setMode(TrackListModel::Tracks);
        QCOMPARE(resets.size(), 3);
        model.setMode(TrackListModel::Albums);
        QCOMPARE(resets.size(), 4);

        model.setFilter("Queen", false);
        QCOMPARE(resets.size(), 5);
        // Compared after trimming and lower-casing, both texts equal the "Queen" already set, so
        // nothing is rebuilt.
        model.setFilter("  queen ", false);
        model.setFilter("QUEEN", false);
        QCOMPARE(resets.size(), 5);
        model.setFilter("queen", true);
        QCOMPARE(resets.size(), 6);
        QCOMPARE(model.filter, QStringLiteral("queen"));

        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        // Showing more rows must be announced by a reset alone, without row insertions or removals
        // beside it.
        model.setFilter("", true);
        QCOMPARE(inserted.size() + removed.size(), 0);
        QCOMPARE(resets.size(), 7);
    }

    void outOfRange()
    {
        TrackListModel model;
        model.setSource(library());
        // A flat list has no children, so a valid parent must give 0 rows.
        QCOMPARE(model.rowCount(model.index(0, 0)), 0);
        QVERIFY(!model.data(model.index(model.rowCount(), 0)).isValid());
        QVERIFY(!model.data(model.index(0, 0), Qt::DecorationRole).isValid());
        QVERIFY(model.tracksForRow(-1).isEmpty());
        QVERIFY(model.tracksForRow(model.rowCount()).isEmpty());
        // The count must be a 64-bit integer inside the QVariant, not merely something that
        // converts to one.
        QCOMPARE(model.data(model.index(0, 0), TrackListModel::CountRole).typeId(), QMetaType::LongLong);
        QVERIFY(!(model.flags(model.index(0, 0)) & Qt::ItemIsEditable));
    }
};

// The model needs no widgets, so a QCoreApplication is enough and the test runs without a display.
QTEST_GUILESS_MAIN(TestTrackListModel)
#include "tst_tracklistmodel.moc"
