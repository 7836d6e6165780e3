#pragma once

#include "core/track.h"

#include <QList>
#include <QMetaType>

#include <functional>
#include <optional>

// Off: stop after the last entry; All: wrap to the first; One: replay the current entry.
enum class RepeatMode : int { Off = 0, All = 1, One = 2 };

// What the player must do after a navigation.
struct NavResult
{
    enum Kind : int { None = 0, Play = 1, Restart = 2, Ended = 3 };

    int kind = None;
    Track track; // the entry to start; empty unless kind is Play
    int index = -1; // queue index of track; -1 unless kind is Play
};

// The play order over the queue: current entry, a short history, the entry that
// automatic advance will play, repeat and shuffle. It never plays anything
// itself; every navigation returns what the player has to do.
//
// The state is public for reading (the player's accessors, tests); it changes
// only through the operations below, which keep the invariants.
class QueuePlanner
{
public:
    // Given n (at least 2), returns an integer in [0, n).
    using RandomSource = std::function<int(int)>;

    static constexpr int historyLimit = 6;
    static constexpr qint64 restartThresholdMs = 3000;

    // An empty source installs the default: a uniform draw from the process-wide generator.
    explicit QueuePlanner(RandomSource source = {});

    void setQueue(const QList<Track>& tracks, int start);
    void enqueue(const QList<Track>& tracks);
    void clear();
    void updateCurrent(const Track& track);
    void setShuffle(bool on);
    void setRepeat(RepeatMode mode);

    NavResult jumpTo(int index);
    NavResult next();
    NavResult previous(qint64 positionMs);
    NavResult onEnded();
    NavResult skipForward();

    std::optional<Track> peekNext() const;

    QList<Track> queue;
    int currentIndex = -1;
    QList<int> history; // oldest first, at most historyLimit entries
    int historyPos = -1; // entries after it are forward history (left by Previous)
    int plannedNext = -1;
    RepeatMode repeat = RepeatMode::Off;
    bool shuffle = false;
    RandomSource random;

private:
    int rawPickNext(bool userInitiated) const;
    void decideNext();
    void recordHistory(int index);
    NavResult playAt(int index);
    // Plays a queue entry as a new step of the history.
    NavResult playRecorded(int index);
    // Plays the entry the history holds at historyPos, once it was moved.
    NavResult playFromHistory();
    bool hasForwardHistory() const { return historyPos + 1 < history.size(); }
};
