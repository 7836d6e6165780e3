/*
 * Drives a QueuePlanner, which holds a track queue and picks the entry to play next, and compares
 * its answers and public state with expectations. Table rows hold short operation scripts; one
 * test parses them, runs them on a fresh planner and joins the answers into words, with scripted
 * values in place of chance so that shuffle results are exact. Queues carry a generation number in
 * their URLs, which ties a returned track to its queue. Further tests cover peeking, metadata
 * updates, the spread of the built-in random source and invariants under 20000 random operations.
 */
#include "playback/queueplanner.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

#include <climits>

// The data columns random and history carry this type through the meta-type system, which
// addColumn and QFETCH rely on.
Q_DECLARE_METATYPE(QList<int>)

namespace {

// Track i of queue generation g, so a result can be checked against the queue it came from.
QList<Track> makeQueue(int size, int generation)
{
    QList<Track> tracks;
    for (int i = 0; i < size; ++i) {
        Track t;
        // The generation keeps equal positions of different queues apart: entry 3 of generation 2
        // ends in 2/3.flac, so a track left over from generation 1 cannot compare equal. The title
        // has no generation, so comparisons must use the URL.
        t.url = QUrl(QStringLiteral("file:///queue/%1/%2.flac").arg(generation).arg(i));
        t.title = QStringLiteral("Track %1").arg(i);
        tracks.append(t);
    }
    return tracks;
}

// Replays a script of values, from the start again when it runs out; counts
// calls and remembers every n it was asked with.
struct ScriptedRandom
{
    QList<int> script;
    // Doubles as the read position: the script index is this count modulo the script's size.
    int calls = 0;
    // Sticky, so one check at the end of a run covers the draws made during it.
    bool badRange = false;

    int operator()(int n)
    {
        // With fewer than two entries there is nothing to choose, so the planner has to settle
        // that case without a draw.
        if (n < 2)
            badRange = true;
        // An empty script says that the row expects no draw. Returning here also avoids a modulo
        // by zero below.
        if (script.isEmpty()) {
            ++calls;
            badRange = true;
            return 0;
        }
        // Script {0, 0, 2} answers 0, 0, 2, 0 and so on. Rows use this wrap, because planning
        // after the last move can draw once more than the script is long.
        const int v = script.at(calls++ % script.size());
        if (v < 0 || v >= n)
            badRange = true;
        return v;
    }
};

QString describe(const NavResult& r)
{
    // These letters must match the words in the results column. Only Play carries an index: P2 is
    // entry 2.
    switch (r.kind) {
    case NavResult::None:
        return QStringLiteral("N");
    case NavResult::Play:
        return QStringLiteral("P%1").arg(r.index);
    case NavResult::Restart:
        return QStringLiteral("R");
    case NavResult::Ended:
        return QStringLiteral("E");
    }
    return QStringLiteral("?");
}

} // namespace

class TestQueuePlanner : public QObject
{
    Q_OBJECT

private slots:
    void scenarios_data();
    void scenarios();
    void peekUpdateAndClear();
    void defaultRandomIsUniformAndInRange();
    void randomisedInvariants();
};

void TestQueuePlanner::scenarios_data()
{
    // ops: qN:S setQueue(N tracks, start S) · +N enqueue N tracks · jI jumpTo(I) · n next ·
    //      p / pMS previous(0 / MS) · e onEnded · s skipForward · S1 / S0 shuffle · rO rA r1 repeat · c clear
    // results: one word per navigation: P<index>, R (restart), N (none), E (ended)
    QTest::addColumn<QList<int>>("random");
    QTest::addColumn<QString>("ops");
    QTest::addColumn<QString>("results");
    QTest::addColumn<int>("current");
    QTest::addColumn<QList<int>>("history");
    QTest::addColumn<int>("historyPos");
    QTest::addColumn<int>("planned");

    using L = QList<int>;
    // The starting entry counts as history, so two jumps leave three entries. Entry 4 of 5 is the
    // last and repeat is off, hence nothing is planned (-1).
    QTest::newRow("jumps play and are recorded") << L{} << "q5:0 j2 j4" << "P2 P4" << 4 << L{0, 2, 4} << 2 << -1;
    QTest::newRow("jump outside the queue gives None") << L{} << "q3:0 j3 j-1" << "N N" << 0 << L{0} << 0 << 1;
    QTest::newRow("Next walks forward and gives None past the end") << L{} << "q3:0 n n n" << "P1 P2 N" << 2
                                                                   << L{0, 1, 2} << 2 << -1;
    QTest::newRow("advance ends after the last entry, which stays current") << L{} << "q2:0 e e" << "P1 E" << 1
                                                                           << L{0, 1} << 1 << -1;
    QTest::newRow("repeat All wraps Next and advance to the first entry") << L{} << "q3:2 rA n e" << "P0 P1" << 1
                                                                         << L{2, 0, 1} << 2 << 2;
    // Going back by index appends to the history instead of moving within it: 2 comes after 0, and
    // the plan then wraps to 0.
    QTest::newRow("repeat All: Previous at the first entry goes to the last") << L{} << "q3:0 rA p" << "P2" << 2
                                                                             << L{0, 2} << 1 << 0;
    QTest::newRow("Previous at the first entry without repeat replays it") << L{} << "q3:0 p" << "P0" << 0 << L{0}
                                                                          << 0 << 1;
    // This row and the next pin the limit from both sides: 3001 ms restarts, 3000 ms still goes
    // back.
    QTest::newRow("Previous after 3001 ms restarts, indices unchanged") << L{} << "q3:0 j1 p3001" << "P1 R" << 1
                                                                       << L{0, 1} << 1 << 2;
    QTest::newRow("Previous after exactly 3000 ms goes back") << L{} << "q3:0 j1 p3000" << "P1 P0" << 0 << L{0, 1}
                                                             << 0 << 1;
    QTest::newRow("Previous on an empty queue gives None, even late in a track") << L{} << "p5000" << "N" << -1
                                                                                << L{} << -1 << -1;
    // The start and six jumps make 0 to 6, and the limit drops 0. Five steps back reach entry 1 at
    // position 0; the sixth goes by index to 0, which cuts the forward entries and leaves {1, 0}.
    QTest::newRow("seven jumps keep six; Previous steps back five, then by index")
        << L{} << "q8:0 j1 j2 j3 j4 j5 j6 p p p p p p" << "P1 P2 P3 P4 P5 P6 P5 P4 P3 P2 P1 P0" << 0 << L{1, 0}
        << 1 << 1;
    // Under shuffle the index order gives no way back, so the sixth Previous finds nothing and
    // entry 1 stays current. The plan is 2, the next entry in the history, and not the drawn 7.
    QTest::newRow("shuffle: seven jumps keep six; the sixth Previous gives None")
        << L{7} << "q8:0 S1 j1 j2 j3 j4 j5 j6 p p p p p p" << "P1 P2 P3 P4 P5 P6 P5 P4 P3 P2 P1 N" << 1
        << L{1, 2, 3, 4, 5, 6} << 0 << 2;
    QTest::newRow("Previous twice, Next twice retraces forward history")
        << L{} << "q6:0 j3 j1 j4 p p n n" << "P3 P1 P4 P1 P3 P1 P4" << 4 << L{0, 3, 1, 4} << 3 << 5;
    // The script can only answer 5, so a Next that drew instead of following the history would
    // show up as P5.
    QTest::newRow("shuffle: Previous twice, Next twice retraces forward history")
        << L{5} << "q6:0 S1 j3 j1 j4 p p n n" << "P3 P1 P4 P1 P3 P1 P4" << 4 << L{0, 3, 1, 4} << 3 << 5;
    QTest::newRow("a jump after Previous discards forward history")
        << L{} << "q6:0 j3 j1 p j5" << "P3 P1 P3 P5" << 5 << L{0, 3, 5} << 2 << -1;
    // With forward history kept, the plan would be 1; once it is dropped, the plan goes by index
    // to 4.
    QTest::newRow("jump to the current entry plays it, adds no history, drops forward history")
        << L{} << "q6:0 j3 j1 p j3" << "P3 P1 P3 P3" << 3 << L{0, 3} << 1 << 4;
    QTest::newRow("advance after Previous follows forward history")
        << L{} << "q6:0 j3 j1 p e" << "P3 P1 P3 P1" << 1 << L{0, 3, 1} << 2 << 2;
    // Switching shuffle on draws 3 as the plan, Next ignores that and draws 1, and planning after
    // it draws 4, which the advance plays. The script then wraps to 3 for the final plan.
    QTest::newRow("shuffle: Next draws afresh, advance plays the planned entry")
        << L{3, 1, 4} << "q5:0 S1 n e" << "P1 P4" << 4 << L{0, 1, 4} << 2 << 3;
    // Both the plan and Next draw 0, 0, 2 and skip the zeros, as entry 0 is current. With 2
    // current, the wrapped 0 is a valid plan.
    QTest::newRow("shuffle redraws a value equal to the current entry")
        << L{0, 0, 2} << "q3:0 S1 n" << "P2" << 2 << L{0, 2} << 1 << 0;
    // With nothing current, switching shuffle on makes no plan and uses up no value; otherwise
    // Next would draw 2 here instead of 0.
    QTest::newRow("shuffle with nothing current accepts 0") << L{0, 2} << "q3:-1 S1 n" << "P0" << 0 << L{0} << 0
                                                            << 2;
    QTest::newRow("shuffle: Previous with no history to go back to gives None")
        << L{2} << "q4:0 S1 p" << "N" << 0 << L{0} << 0 << 2;
    QTest::newRow("shuffle, one entry: advance and Next replay it") << L{} << "q1:0 S1 e e n" << "P0 P0 P0" << 0
                                                                   << L{0} << 0 << 0;
    QTest::newRow("one entry, repeat Off: advance Ended, Next None") << L{} << "q1:0 e n" << "E N" << 0 << L{0}
                                                                    << 0 << -1;
    QTest::newRow("repeat One: advance replays without growing history")
        << L{} << "q3:0 j1 r1 e e" << "P1 P1 P1" << 1 << L{0, 1} << 1 << 1;
    QTest::newRow("repeat One: Next moves on and gives None at the last entry")
        << L{} << "q3:1 r1 n n" << "P2 N" << 2 << L{1, 2} << 1 << 2;
    QTest::newRow("repeat One: a failing track is skipped, not replayed") << L{} << "q3:0 r1 s" << "P1" << 1
                                                                          << L{0, 1} << 1 << 1;
    // Shuffle plans the drawn 2, repeat One replaces that plan with the current entry, and Next
    // draws 2 again. The advance replays it without a new history entry.
    QTest::newRow("shuffle and repeat One: advance replays, Next draws")
        << L{2} << "q4:0 S1 r1 n e" << "P2 P2" << 2 << L{0, 2} << 1 << 2;
    // After Previous, entry 3 is current and both the history and the plan point to 1. Skipping
    // goes by index to 4 and replaces the forward history.
    QTest::newRow("skip ignores forward history and the plan")
        << L{} << "q6:0 j3 j1 p s" << "P3 P1 P3 P4" << 4 << L{0, 3, 4} << 2 << 5;
    QTest::newRow("skip at the last entry without repeat gives None") << L{} << "q2:1 s" << "N" << 1 << L{1} << 0
                                                                      << -1;
    // Only the first value may be used: planning again on an empty enqueue would draw 3 and change
    // the plan.
    QTest::newRow("enqueue of nothing leaves the plan untouched") << L{2, 3} << "q4:0 S1 +0" << "" << 0 << L{0}
                                                                  << 0 << 2;
    QTest::newRow("enqueue behind a current last entry plans the first new one")
        << L{} << "q2:1 +3" << "" << 1 << L{1} << 0 << 2;
    QTest::newRow("setQueue with start -1 leaves nothing current or planned")
        << L{} << "q3:1 j2 q4:-1" << "P2" << -1 << L{} << -1 << -1;
    QTest::newRow("setQueue with start past the end leaves nothing current or planned")
        << L{} << "q3:1 q4:4" << "" << -1 << L{} << -1 << -1;
    // Start -1 stands for a current entry that is no longer in the new queue, so nothing of {0, 3,
    // 4} may survive.
    QTest::newRow("current entry removed: history gone, advance starts at the first")
        << L{} << "q5:0 j3 j4 q4:-1 e" << "P3 P4 P0" << 0 << L{0} << 0 << 1;
    // The new queue restarts the history at {3}. Stale history would lead back to 4, which is
    // outside a queue of four.
    QTest::newRow("other entries removed: Previous goes by the new index, not stale history")
        << L{} << "q6:0 j4 j5 q4:3 p" << "P4 P5 P2" << 2 << L{3, 2} << 1 << 3;
    QTest::newRow("clear: Next finds nothing, repeat All and shuffle stay")
        << L{1} << "q3:0 rA S1 c n" << "N" << -1 << L{} << -1 << -1;
}

void TestQueuePlanner::scenarios()
{
    QFETCH(QList<int>, random);
    QFETCH(QString, ops);
    QFETCH(QString, results);
    QFETCH(int, current);
    QFETCH(QList<int>, history);
    QFETCH(int, historyPos);
    QFETCH(int, planned);

    ScriptedRandom source{ random };
    // The lambda holds a pointer, so copies of it share one script position and one badRange, and
    // the check at the end sees what the planner did.
    ScriptedRandom* scripted = &source;
    QueuePlanner planner([scripted](int n) { return (*scripted)(n); });
    int generation = 0;
    QStringList seen;
    const QStringList words = ops.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& op : words) {
        const QChar c = op.at(0);
        const QString arg = op.mid(1);
        // Stays empty for operations that only change state; those add no word to the results.
        std::optional<NavResult> r;
        if (c == QLatin1Char('q')) {
            const QStringList parts = arg.split(QLatin1Char(':'));
            planner.setQueue(makeQueue(parts.at(0).toInt(), ++generation), parts.at(1).toInt());
        } else if (c == QLatin1Char('+')) {
            planner.enqueue(makeQueue(arg.toInt(), ++generation));
        } else if (c == QLatin1Char('j')) {
            r = planner.jumpTo(arg.toInt());
        } else if (c == QLatin1Char('n')) {
            r = planner.next();
        } else if (c == QLatin1Char('p')) {
            r = planner.previous(arg.isEmpty() ? 0 : arg.toLongLong());
        } else if (c == QLatin1Char('e')) {
            r = planner.onEnded();
        } else if (c == QLatin1Char('s')) {
            r = planner.skipForward();
        } else if (c == QLatin1Char('S')) {
            planner.setShuffle(arg == QLatin1String("1"));
        } else if (c == QLatin1Char('r')) {
            // Letters are case-sensitive, so r and s differ from S. Any argument other than A and
            // 1 means Off, which is how rO works.
            planner.setRepeat(arg == QLatin1String("A") ? RepeatMode::All
                                                        : arg == QLatin1String("1") ? RepeatMode::One : RepeatMode::Off);
        } else if (c == QLatin1Char('c')) {
            planner.clear();
        } else {
            // QFAIL leaves the test, so a mistyped script cannot pass with an operation skipped.
            QFAIL(qPrintable(QStringLiteral("unknown op ") + op));
        }
        if (!r)
            continue;
        seen << describe(*r);
        if (r->kind == NavResult::Play) {
            // The bounds come first because QList::at() requires a valid index. The URL then shows
            // that the track belongs to the queue now in place.
            QVERIFY(r->index >= 0 && r->index < planner.queue.size());
            QCOMPARE(r->track.url, planner.queue.at(r->index).url);
            QCOMPARE(planner.currentIndex, r->index);
        } else {
            // Results other than Play must not carry a track or an index that a caller could take
            // for one to play.
            QVERIFY(r->track.url.isEmpty());
            QCOMPARE(r->index, -1);
        }
    }

    QCOMPARE(seen.join(QLatin1Char(' ')), results);
    QCOMPARE(planner.currentIndex, current);
    QCOMPARE(planner.history, history);
    QCOMPARE(planner.historyPos, historyPos);
    QCOMPARE(planner.plannedNext, planned);
    QVERIFY2(!source.badRange, "random source asked with n < 2 or scripted value out of range");
    // Only the clear row has this sequence. It needs its own check because repeat and shuffle are
    // not columns of the table.
    if (ops.contains(QLatin1String("c n"))) {
        QCOMPARE(planner.repeat, RepeatMode::All);
        QVERIFY(planner.shuffle);
    }
}

void TestQueuePlanner::peekUpdateAndClear()
{
    QueuePlanner planner([](int) { return 0; });
    QVERIFY(!planner.peekNext());
    planner.updateCurrent(makeQueue(1, 9).at(0)); // nothing current: no effect
    QVERIFY(planner.queue.isEmpty());

    planner.setQueue(makeQueue(3, 1), 1);
    const std::optional<Track> next = planner.peekNext();
    QVERIFY(next);
    QCOMPARE(next->url, planner.queue.at(2).url);

    // Works on a copy that keeps the URL, so only the metadata differs when the planner stores it.
    Track changed = planner.queue.at(1);
    changed.title = QStringLiteral("From the stream");
    changed.artUrl = QStringLiteral("/covers/x.jpg");
    changed.durationMs = 1234;
    planner.updateCurrent(changed);
    QCOMPARE(planner.queue.at(1).title, changed.title);
    QCOMPARE(planner.queue.at(1).artUrl, changed.artUrl);
    QCOMPARE(planner.queue.at(1).durationMs, 1234);
    // New metadata for the current entry must not disturb the plan made by setQueue().
    QCOMPARE(planner.plannedNext, 2);

    // Repeat and shuffle changes re-plan; the same value again does not.
    planner.setRepeat(RepeatMode::One);
    // Under repeat One the entry planned after the current one is the current one itself.
    QCOMPARE(planner.plannedNext, 1);
    planner.setRepeat(RepeatMode::Off);
    // Entry 2 is the last. With repeat Off nothing follows it, while All below wraps to entry 0.
    planner.jumpTo(2);
    QVERIFY(!planner.peekNext());
    planner.setRepeat(RepeatMode::All);
    QCOMPARE(planner.peekNext()->url, planner.queue.at(0).url);
}

void TestQueuePlanner::defaultRandomIsUniformAndInRange()
{
    // An empty function makes the planner supply its own random source, which the loops below then
    // call directly.
    QueuePlanner planner({});
    QVERIFY(planner.random);
    // Small n: every value is reached and none falls outside.
    QList<int> counts(3, 0);
    for (int i = 0; i < 3000; ++i) {
        const int v = planner.random(3);
        QVERIFY2(v >= 0 && v < 3, qPrintable(QString::number(v)));
        ++counts[v];
    }
    // About 1000 hits per value are expected with a standard deviation near 26, so 800 leaves
    // ample room for chance and still exposes a skewed draw.
    for (int c : counts)
        QVERIFY2(c > 800, qPrintable(QString::number(c)));
    // Large n: the draw must be scaled without overflow and reach the upper half.
    int upper = 0;
    for (int i = 0; i < 2000; ++i) {
        const int v = planner.random(INT_MAX);
        QVERIFY2(v >= 0 && v < INT_MAX, qPrintable(QString::number(v)));
        if (v > INT_MAX / 2)
            ++upper;
    }
    // Half of 2000 draws should land in the upper half, give or take about 22, so 800 to 1200 is a
    // wide margin.
    QVERIFY2(upper > 800 && upper < 1200, qPrintable(QString::number(upper)));
}

void TestQueuePlanner::randomisedInvariants()
{
    // Many random operations on random queues: no index leaves the queue, the
    // history stays bounded and every Play names the entry it returns.
    QRandomGenerator ops(20261221);
    // A generator of its own for the planner, so the number of draws it makes does not shift the
    // sequence of operations. The fixed seeds let a failure be repeated.
    QRandomGenerator draws(4242);
    int asked = 0;
    bool badN = false;
    QueuePlanner planner([&](int n) {
        ++asked;
        if (n < 2)
            badN = true;
        return int(draws.bounded(n));
    });
    int generation = 0;
    for (int step = 0; step < 20000; ++step) {
        std::optional<NavResult> r;
        switch (ops.bounded(12)) {
        case 0:
            // Sizes run from 0 to 5 and starts from -1 to 6, so empty queues and starts on both
            // sides of the valid range occur.
            planner.setQueue(makeQueue(int(ops.bounded(6)), ++generation), int(ops.bounded(-1, 7)));
            break;
        case 1:
            planner.enqueue(makeQueue(int(ops.bounded(3)), ++generation));
            break;
        case 2:
            r = planner.jumpTo(int(ops.bounded(-1, 7)));
            break;
        case 3:
        case 4:
            r = planner.next();
            break;
        case 5:
            r = planner.previous(ops.bounded(2) ? 0 : 5000);
            break;
        case 6:
        case 7:
            r = planner.onEnded();
            break;
        case 8:
            r = planner.skipForward();
            break;
        case 9:
            planner.setShuffle(ops.bounded(2));
            break;
        case 10:
            planner.setRepeat(RepeatMode(ops.bounded(3)));
            break;
        case 11:
            // About one step in 120 clears the planner; more would keep the queue empty too often
            // for the other operations to matter. The update may also come while nothing is
            // current.
            if (ops.bounded(10) == 0)
                planner.clear();
            else
                planner.updateCurrent(makeQueue(1, ++generation).at(0));
            break;
        }
        const int size = int(planner.queue.size());
        QVERIFY(planner.currentIndex >= -1 && planner.currentIndex < size);
        QVERIFY(planner.plannedNext >= -1 && planner.plannedNext < size);
        QVERIFY(planner.history.size() <= QueuePlanner::historyLimit);
        QVERIFY(planner.historyPos >= -1 && planner.historyPos < planner.history.size());
        // Position -1 and an empty history must go together; either one alone would be an
        // inconsistent state.
        QCOMPARE(planner.historyPos == -1, planner.history.isEmpty());
        for (int h : std::as_const(planner.history))
            QVERIFY(h >= 0 && h < size);
        // Without a current entry there is nothing to plan from, even if the queue has tracks.
        if (planner.currentIndex < 0)
            QCOMPARE(planner.plannedNext, -1);
        if (r && r->kind == NavResult::Play) {
            QVERIFY(r->index >= 0 && r->index < size);
            QCOMPARE(r->track.url, planner.queue.at(r->index).url);
            QCOMPARE(planner.currentIndex, r->index);
        }
    }
    // Shows that shuffle really drew during the run; without draws the check of badN would prove
    // nothing.
    QVERIFY(asked > 100);
    QVERIFY(!badN);
}

// Needs only a QCoreApplication, so no display. The moc output is included because the Q_OBJECT
// class is defined in this source file.
QTEST_GUILESS_MAIN(TestQueuePlanner)
#include "tst_queueplanner.moc"
