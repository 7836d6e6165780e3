/*
 * Checks the table that PlaylistModel makes of a list of tracks, its changes in place, and the
 * order QueueSortProxy gives it. Tracks come from a small factory, go in through setTracks, and
 * are read back as cell texts, index positions or signals. Where rows change, a
 * QAbstractItemModelTester is often attached; it listens to the model's signals and reports a
 * broken sequence as a test failure. The sort tests put the proxy on top of the model and change
 * the model underneath it, so they depend on the signals the earlier tests check.
 */
#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

#include "app/playlistmodel.h"
#include "app/queuesortproxy.h"

namespace {

// Builds a track whose artist and album follow from fixed rules: the title "old" gives the artist
// "Artist old" and the album "Album", which updateTrack() relies on. Zero for year, number or
// length stands for a value not known.
Track track(const QString& url, const QString& title, int year = 0, int trackNo = 0, qint64 durationMs = 0)
{
    Track t;
    t.url = url.startsWith(QLatin1Char('/')) ? QUrl::fromLocalFile(url) : QUrl(url);
    t.title = title;
    t.artist = QStringLiteral("Artist ") + title;
    t.album = QStringLiteral("Album");
    t.year = year;
    t.trackNo = trackNo;
    t.durationMs = durationMs;
    return t;
}

// An invalid variant becomes an empty string here, so tests that must tell "no value" from "empty
// text" call data() themselves.
QString cell(const QAbstractItemModel& m, int row, int column, int role = Qt::DisplayRole)
{
    return m.data(m.index(row, column), role).toString();
}

} // namespace

class TestPlaylistModel : public QObject
{
    Q_OBJECT

private slots:
    void modelTesterThroughEveryChange()
    {
        PlaylistModel model;
        // The tester does the checking in this test: it follows the signals of filling, changing,
        // emptying and refilling, and fails the test when they do not match the rows.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setTracks({track("/m/a.flac", "a", 1999, 1, 1000), track("https://example.invalid/p", "b"),
                         track("subsonic://s/1", "c", 0, 0, 59999)});
        model.updateTrack(1, "B", "", "", 2000, 4);
        model.setArtUrl(0, "file:///art/x.jpg");
        // Emptying through setTracks and emptying through clear() are both exercised, each from a
        // filled model.
        model.setTracks({});
        model.setTracks({track("/m/z.flac", "z")});
        model.clear();
        QCOMPARE(model.rowCount(), 0);
    }

    void displayValues_data()
    {
        // Lengths drop the rest of a second instead of rounding: 59999 ms is 59 whole seconds, so
        // "0:59" and not "1:00". Minutes are not carried into hours, so 3600000 ms gives 60
        // minutes and 0 seconds.
        QTest::addColumn<int>("year");
        QTest::addColumn<int>("trackNo");
        QTest::addColumn<qint64>("durationMs");
        QTest::addColumn<QStringList>("cells");
        QTest::newRow("zeros show empty cells") << 0 << 0 << qint64(0) << QStringList{"", "", ""};
        QTest::newRow("59999 ms is 0:59") << 1987 << 7 << qint64(59999) << QStringList{"1987", "7", "0:59"};
        QTest::newRow("an hour is 60:00, not wrapped") << 2024 << 12 << qint64(3600000)
                                                     << QStringList{"2024", "12", "60:00"};
        QTest::newRow("seconds padded to two digits") << 1 << 1 << qint64(65000) << QStringList{"1", "1", "1:05"};
    }
    void displayValues()
    {
        QFETCH(int, year);
        QFETCH(int, trackNo);
        QFETCH(qint64, durationMs);
        QFETCH(QStringList, cells);
        PlaylistModel model;
        model.setTracks({track("/m/a.flac", "Title", year, trackNo, durationMs)});
        QCOMPARE(model.columnCount(), 6);
        QCOMPARE(cell(model, 0, 0), QStringLiteral("Title"));
        QCOMPARE(cell(model, 0, 1), QStringLiteral("Artist Title"));
        QCOMPARE(cell(model, 0, 2), QStringLiteral("Album"));
        QCOMPARE((QStringList{cell(model, 0, 3), cell(model, 0, 4), cell(model, 0, 5)}), cells);
        for (int c = 0; c < 6; ++c) {
            // Every cell is text, numbers included.
            QCOMPARE(model.data(model.index(0, c)).typeId(), QMetaType::QString);
            // The three text columns leave the alignment to the view by returning nothing; Year, #
            // and Length are set to the right.
            const QVariant align = model.data(model.index(0, c), Qt::TextAlignmentRole);
            if (c < 3)
                QVERIFY(!align.isValid());
            else
                QCOMPARE(align.toInt(), int(Qt::AlignRight | Qt::AlignVCenter));
        }
        // Roles without a meaning for the cell must give an invalid variant, since a view would
        // use whatever it is given.
        QVERIFY(!model.data(model.index(0, 0), Qt::DecorationRole).isValid());
        QVERIFY(!model.data(model.index(0, 0), Qt::EditRole).isValid());
        QVERIFY(!(model.flags(model.index(0, 0)) & Qt::ItemIsEditable));
    }

    // The tip belongs to the row and not to the column, so columns 4, 0 and 2 are asked in turn. A
    // local file shows its path, other addresses a readable form in which "%20" has become a
    // blank.
    void toolTips()
    {
        PlaylistModel model;
        model.setTracks({track(QStringLiteral("/m/Caf\u00e9 del mar.flac"), "a"), track("subsonic://srv/song-1", "b"),
                         track(QStringLiteral("https://example.invalid/m\u00fasica?v=a%20b"), "c")});
        QCOMPARE(cell(model, 0, 4, Qt::ToolTipRole), QStringLiteral("/m/Caf\u00e9 del mar.flac"));
        QCOMPARE(cell(model, 1, 0, Qt::ToolTipRole), QStringLiteral("subsonic://srv/song-1"));
        QCOMPARE(cell(model, 2, 2, Qt::ToolTipRole), QStringLiteral("https://example.invalid/m\u00fasica?v=a b"));
    }

    void headers()
    {
        PlaylistModel model;
        const QStringList expected{"Title", "Artist", "Album", "Year", "#", "Length"};
        for (int s = 0; s < 6; ++s)
            QCOMPARE(model.headerData(s, Qt::Horizontal).toString(), expected.at(s));
        // Six sections run from 0 to 5, so 6 and -1 lie just outside at either end.
        QVERIFY(!model.headerData(6, Qt::Horizontal).isValid());
        QVERIFY(!model.headerData(-1, Qt::Horizontal).isValid());
        QVERIFY(!model.headerData(0, Qt::Vertical).isValid());
        QVERIFY(!model.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
    }

    void outOfRange()
    {
        PlaylistModel model;
        model.setTracks({track("/m/a.flac", "a")});
        QVERIFY(!model.data(model.index(1, 0)).isValid());
        QVERIFY(!model.data(QModelIndex()).isValid());
        // A cell has no children: a table must report zero rows and columns under a valid parent,
        // or views and proxies would take it for a tree.
        QCOMPARE(model.rowCount(model.index(0, 0)), 0);
        QCOMPARE(model.columnCount(model.index(0, 0)), 0);
    }

    void rowForKey()
    {
        PlaylistModel model;
        model.setTracks({track(QStringLiteral("/m/\u00fc a.flac"), "first"), track("/m/b.flac", "b"),
                         track(QStringLiteral("/m/\u00fc a.flac"), "again"),
                         track(QStringLiteral("https://example.invalid/caf\u00e9"), "web")});
        // The same file stands in rows 0 and 2, and the key finds the later one.
        QCOMPARE(model.rowForKey(indexKey(QUrl::fromLocalFile(QStringLiteral("/m/\u00fc a.flac")))), 2);
        QCOMPARE(model.rowForKey(QStringLiteral("file:///m/b.flac")), 1);
        // The key is the percent-encoded address: "é" is two bytes in UTF-8 and so becomes
        // "%C3%A9".
        QCOMPARE(model.rowForKey(QStringLiteral("https://example.invalid/caf%C3%A9")), 3);
        // The decoded form is not the index key.
        QCOMPARE(model.rowForKey(QStringLiteral("https://example.invalid/caf\u00e9")), -1);
        QCOMPARE(model.rowForKey(QStringLiteral("file:///m/none.flac")), -1);
        model.setTracks({track("/m/b.flac", "b")});
        // Replacing the list must also replace the look-up: b.flac moves from row 1 to row 0, and
        // the key of the file that left finds nothing.
        QCOMPARE(model.rowForKey(QStringLiteral("file:///m/b.flac")), 0);
        QCOMPARE(model.rowForKey(indexKey(QUrl::fromLocalFile(QStringLiteral("/m/\u00fc a.flac")))), -1);
        model.clear();
        QCOMPARE(model.rowForKey(QStringLiteral("file:///m/b.flac")), -1);
    }

    void updateTrack()
    {
        PlaylistModel model;
        Track t = track("/m/a.flac", "old", 1990, 2, 1000);
        // updateTrack() has no parameter for bitrate, art or year, so these values show whether it
        // leaves the rest of the track alone.
        t.bitrate = 320;
        t.artUrl = QStringLiteral("file:///art/a.png");
        model.setTracks({t, track("/m/b.flac", "b")});
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

        // Four calls that must not signal anything: empty texts and zeros mean "not known, keep
        // the old value", the second call repeats what the row holds, and rows -1 and 2 lie
        // outside a model of two.
        model.updateTrack(0, "", "", "", 0, 0);
        model.updateTrack(0, "old", "Artist old", "Album", 1000, 2);
        model.updateTrack(-1, "x", "x", "x", 5, 5);
        model.updateTrack(2, "x", "x", "x", 5, 5);
        QCOMPARE(changed.size(), 0);

        // A negative length is ignored like zero, so 1000 ms stays while the title changes and the
        // number goes from 2 to 9.
        model.updateTrack(0, "new", "", "", -5, 9);
        QCOMPARE(changed.size(), 1);
        // Taking the signal out empties the spy, so the later count of 0 shows that setArtUrl()
        // emits no dataChanged.
        const auto args = changed.takeFirst();
        QCOMPARE(args.at(0).toModelIndex(), model.index(0, 0));
        // One signal covers the whole row, from column 0 to 5, however few values changed.
        QCOMPARE(args.at(1).toModelIndex(), model.index(0, 5));
        QCOMPARE(args.at(2).value<QList<int>>(), (QList<int>{Qt::DisplayRole, Qt::ToolTipRole}));
        const Track& now = model.tracks().at(0);
        QCOMPARE(now.title, QStringLiteral("new"));
        QCOMPARE(now.artist, QStringLiteral("Artist old"));
        QCOMPARE(now.durationMs, 1000);
        QCOMPARE(now.trackNo, 9);
        QCOMPARE(now.year, 1990);
        QCOMPARE(now.bitrate, 320);
        QCOMPARE(now.artUrl, QStringLiteral("file:///art/a.png"));
        QCOMPARE(model.tracks().at(1).title, QStringLiteral("b"));

        model.setArtUrl(1, "file:///art/b.png");
        model.setArtUrl(5, "file:///art/none.png");
        QCOMPARE(changed.size(), 0);
        QCOMPARE(model.tracks().at(1).artUrl, QStringLiteral("file:///art/b.png"));
    }

    // Year, # and Length show text but sort by number, through the proxy the
    // queue table uses, set up as the window sets it up.
    void numericSortThroughProxy_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<QStringList>("ascending");
        // Sorted as text, "10000" would come before "999"; by number it is last. The empty cell
        // stands for 0 and so comes first.
        QTest::newRow("Year") << int(PlaylistModel::YearColumn) << QStringList{"", "999", "1999", "2000", "10000"};
        QTest::newRow("#") << int(PlaylistModel::TrackNoColumn) << QStringList{"", "2", "9", "10", "100"};
        QTest::newRow("Length") << int(PlaylistModel::LengthColumn)
                                << QStringList{"", "0:05", "9:59", "10:00", "100:00"};
    }
    void numericSortThroughProxy()
    {
        QFETCH(int, column);
        QFETCH(QStringList, ascending);
        PlaylistModel model;
        model.setTracks({track("/m/1", "a", 2000, 10, 600000), track("/m/2", "b", 10000, 9, 6000000),
                         track("/m/3", "c", 0, 0, 0), track("/m/4", "d", 999, 100, 5000),
                         track("/m/5", "e", 1999, 2, 599000)});
        QueueSortProxy proxy;
        proxy.setSourceModel(&model);
        proxy.setSortCaseSensitivity(Qt::CaseInsensitive);
        proxy.setSortLocaleAware(true);
        proxy.setDynamicSortFilter(true);
        // Attached to the proxy rather than the model, so it watches the row moves that sorting
        // causes.
        QAbstractItemModelTester tester(&proxy, QAbstractItemModelTester::FailureReportingMode::QtTest);

        auto columnTexts = [&] {
            QStringList out;
            for (int r = 0; r < proxy.rowCount(); ++r)
                out << cell(proxy, r, column);
            return out;
        };
        proxy.sort(column, Qt::AscendingOrder);
        QCOMPARE(columnTexts(), ascending);
        proxy.sort(column, Qt::DescendingOrder);
        QStringList descending = ascending;
        // The values within a column all differ, so the descending order is the exact reverse,
        // with no ties to settle.
        std::reverse(descending.begin(), descending.end());
        QCOMPARE(columnTexts(), descending);

        // Dynamic sorting keeps the order by number when the queue changes.
        model.setTracks({track("/m/8", "h", 100, 100, 100000), track("/m/6", "f", 3, 3, 3000),
                         track("/m/7", "g", 20, 20, 20000)});
        // The sort is still descending. In every tested column the new rows rank 100, 3 and 20 in
        // size, so the proxy shows source rows 0, 2 and 1.
        QCOMPARE(proxy.mapToSource(proxy.index(0, 0)).row(), 0);
        QCOMPARE(proxy.mapToSource(proxy.index(1, 0)).row(), 2);
        QCOMPARE(proxy.mapToSource(proxy.index(2, 0)).row(), 1);
    }

    // Late tags or a length learnt while playing change a row in place: under
    // a sort by that column the row moves to where its new value belongs.
    void changedRowTakesItsNewPlace_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<int>("trackNo");
        QTest::addColumn<qint64>("durationMs");
        QTest::addColumn<QString>("title");
        // Each data row fills just the value its column sorts by; zero or an empty title makes
        // updateTrack() keep what is there.
        QTest::newRow("#") << int(PlaylistModel::TrackNoColumn) << 10 << qint64(0) << QString();
        QTest::newRow("Length") << int(PlaylistModel::LengthColumn) << 0 << qint64(600000) << QString();
        QTest::newRow("Title") << int(PlaylistModel::TitleColumn) << 0 << qint64(0) << QStringLiteral("zulu");
    }
    void changedRowTakesItsNewPlace()
    {
        QFETCH(int, column);
        QFETCH(int, trackNo);
        QFETCH(qint64, durationMs);
        QFETCH(QString, title);
        PlaylistModel model;
        model.setTracks({track("/m/1", "alpha", 0, 1, 1000), track("/m/2", "bravo", 0, 2, 2000),
                         track("/m/3", "charlie", 0, 3, 3000), track("/m/4", "delta", 0, 4, 4000)});
        QueueSortProxy proxy;
        proxy.setSourceModel(&model);
        proxy.setSortCaseSensitivity(Qt::CaseInsensitive);
        proxy.setSortLocaleAware(true);
        proxy.setDynamicSortFilter(true);
        QAbstractItemModelTester tester(&proxy, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Lists the source rows in the order the proxy shows them, so a moved row is seen by its
        // number.
        auto order = [&proxy] {
            QList<int> rows;
            for (int r = 0; r < proxy.rowCount(); ++r)
                rows << proxy.mapToSource(proxy.index(r, 0)).row();
            return rows;
        };

        proxy.sort(column, Qt::AscendingOrder);
        QCOMPARE(order(), (QList<int>{0, 1, 2, 3}));
        // The first row's value rises above every other.
        model.updateTrack(0, title, QString(), QString(), durationMs, trackNo);
        // For # the first row went from 1 to 10, above 2, 3 and 4, so source row 0 is now last.
        QCOMPARE(order(), (QList<int>{1, 2, 3, 0}));
        proxy.sort(column, Qt::DescendingOrder);
        QCOMPARE(order(), (QList<int>{0, 3, 2, 1}));
        // And again while sorted the other way.
        model.updateTrack(1, title + QStringLiteral("z"), QString(), QString(), durationMs ? durationMs * 2 : 0,
                          trackNo ? trackNo * 2 : 0);
        // Row 1 has now twice the value of row 0, 20 against 10 for #, or "zuluz" against "zulu"
        // for the title, and leads the descending order.
        QCOMPARE(order(), (QList<int>{1, 0, 3, 2}));
    }

    void textColumnsSortAsText()
    {
        PlaylistModel model;
        model.setTracks({track("/m/1", "beta"), track("/m/2", "Alpha"), track("/m/3", "gamma")});
        QueueSortProxy proxy;
        proxy.setSourceModel(&model);
        proxy.setSortCaseSensitivity(Qt::CaseInsensitive);
        proxy.setSortLocaleAware(true);
        proxy.sort(PlaylistModel::TitleColumn, Qt::AscendingOrder);
        // Titles are compared as text, without regard to case and by the locale's rules, so the
        // second track of the queue comes first.
        QCOMPARE((QStringList{cell(proxy, 0, 0), cell(proxy, 1, 0), cell(proxy, 2, 0)}),
                 (QStringList{"Alpha", "beta", "gamma"}));
    }
};

// Models and proxies need no widgets, so a run without a GUI application is enough.
QTEST_GUILESS_MAIN(TestPlaylistModel)
#include "tst_playlistmodel.moc"
