/*
 * Decides which queue entry plays next and hands it back as a result for the caller to carry out.
 * Navigation that picks a new entry runs through playRecorded, which adds the step to the history;
 * stepping along existing history moves historyPos first and then runs through playFromHistory.
 * Both set currentIndex before decideNext computes plannedNext from it. Shuffle draws at random,
 * so that stored plan is what lets peekNext and onEnded name the same entry.
 */
#include "playback/queueplanner.h"

#include <QRandomGenerator64>

namespace {

// One 32-bit draw scaled into [0, n) in 64-bit arithmetic: the product of a
// 64-bit draw and n would overflow.
int defaultRandom(int n)
{
    const quint64 draw = QRandomGenerator64::global()->generate() & 0xffffffffu;
    // The shift divides by 2^32: with n = 10, a draw of 0x80000000 gives 5, and the largest draw
    // gives 9.
    return int((draw * quint64(n)) >> 32);
}

} // namespace

QueuePlanner::QueuePlanner(RandomSource source)
    : random(source ? std::move(source) : RandomSource(defaultRandom))
{
}

void QueuePlanner::setQueue(const QList<Track>& tracks, int start)
{
    queue = tracks;
    history.clear();
    historyPos = -1;
    if (start >= 0 && start < queue.size()) {
        currentIndex = start;
        recordHistory(start);
    } else {
        currentIndex = -1;
        plannedNext = -1;
    }
}

void QueuePlanner::enqueue(const QList<Track>& tracks)
{
    if (tracks.isEmpty())
        return;
    // An empty queue takes the list itself, not a copy of every entry.
    if (queue.isEmpty())
        queue = tracks;
    else
        queue.append(tracks);
    // Appending leaves existing indexes valid, so the history stands, but the plan may change: at
    // the last of three entries with repeat Off it goes from -1 to 3.
    decideNext();
}

void QueuePlanner::clear()
{
    queue.clear();
    history.clear();
    currentIndex = -1;
    historyPos = -1;
    plannedNext = -1;
}

void QueuePlanner::updateCurrent(const Track& track)
{
    if (currentIndex >= 0 && currentIndex < queue.size())
        queue[currentIndex] = track;
}

void QueuePlanner::setShuffle(bool on)
{
    if (shuffle == on)
        return;
    shuffle = on;
    decideNext();
}

void QueuePlanner::setRepeat(RepeatMode mode)
{
    if (repeat == mode)
        return;
    repeat = mode;
    decideNext();
}

NavResult QueuePlanner::jumpTo(int index)
{
    if (index < 0 || index >= queue.size())
        return {};
    return playRecorded(index);
}

NavResult QueuePlanner::next()
{
    if (historyPos >= 0 && hasForwardHistory()) {
        ++historyPos;
        return playFromHistory();
    }
    const int i = rawPickNext(true);
    if (i < 0)
        return {};
    return playRecorded(i);
}

NavResult QueuePlanner::previous(qint64 positionMs)
{
    if (queue.isEmpty())
        return {};
    // Restart leaves currentIndex and the history alone; at exactly 3000 ms the step back still
    // happens.
    if (positionMs > restartThresholdMs)
        return { NavResult::Restart, {}, -1 };
    if (historyPos > 0) {
        --historyPos;
        return playFromHistory();
    }
    if (shuffle)
        return {};
    int p = currentIndex - 1;
    if (p < 0)
        p = repeat == RepeatMode::All ? int(queue.size()) - 1 : 0;
    return playRecorded(p);
}

NavResult QueuePlanner::onEnded()
{
    int a = plannedNext;
    if (a < 0 || a >= queue.size())
        a = rawPickNext(false);
    if (a < 0)
        return { NavResult::Ended, {}, -1 };
    // Stepping onto the matching entry keeps what lies beyond it: with history [4, 7, 2] at
    // position 0 and 7 planned, 2 stays ahead. playRecorded would drop it.
    if (hasForwardHistory() && history.at(historyPos + 1) == a) {
        ++historyPos;
        return playFromHistory();
    }
    return playRecorded(a);
}

NavResult QueuePlanner::skipForward()
{
    // Forward history is not consulted here, and playRecorded discards it.
    const int i = rawPickNext(true);
    if (i < 0)
        return {};
    return playRecorded(i);
}

std::optional<Track> QueuePlanner::peekNext() const
{
    if (plannedNext < 0 || plannedNext >= queue.size())
        return std::nullopt;
    return queue.at(plannedNext);
}

int QueuePlanner::rawPickNext(bool userInitiated) const
{
    const int n = int(queue.size());
    if (n == 0)
        return -1;
    if (repeat == RepeatMode::One && !userInitiated)
        return currentIndex;
    if (shuffle) {
        // With a single entry as the current one, the redraw loop below would never end.
        if (n == 1)
            return 0;
        int pick;
        do
            pick = random(n);
        while (pick == currentIndex);
        return pick;
    }
    if (currentIndex + 1 < n)
        return currentIndex + 1;
    return repeat == RepeatMode::All ? 0 : -1;
}

void QueuePlanner::decideNext()
{
    if (currentIndex < 0 || queue.isEmpty())
        plannedNext = -1;
    else if (repeat == RepeatMode::One)
        plannedNext = currentIndex;
    else if (hasForwardHistory())
        plannedNext = history.at(historyPos + 1);
    else
        plannedNext = rawPickNext(false);
}

void QueuePlanner::recordHistory(int index)
{
    // A new step replaces the forward entries: [3, 5, 8] at position 0 becomes [3], then [3, 6]
    // when 6 is recorded.
    while (history.size() > historyPos + 1)
        history.removeLast();
    if (!history.isEmpty() && history.last() == index) {
        decideNext();
        return;
    }
    history.append(index);
    while (history.size() > historyLimit)
        history.removeFirst();
    // Set after trimming, since removing the oldest entry shifts the positions: a seventh step
    // still ends at 5.
    historyPos = int(history.size()) - 1;
    decideNext();
}

NavResult QueuePlanner::playRecorded(int index)
{
    NavResult result = playAt(index);
    recordHistory(index);
    return result;
}

NavResult QueuePlanner::playFromHistory()
{
    NavResult result = playAt(history.at(historyPos));
    decideNext();
    return result;
}

NavResult QueuePlanner::playAt(int index)
{
    currentIndex = index;
    return { NavResult::Play, queue.at(index), index };
}
