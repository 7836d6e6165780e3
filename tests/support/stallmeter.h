#pragma once

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>

namespace testsupport {

// Measures, while it lives, the longest time this thread's event loop went
// without running a 10 ms timer: how long the thread was kept from its events.
class StallMeter
{
public:
    StallMeter()
    {
        clock.start();
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, &timer, [this] {
            longest = std::max(longest, clock.restart());
        });
        timer.start();
    }
    // Counts the time since the last turn too, for a stall still going on.
    qint64 longestMs() const { return std::max(longest, clock.elapsed()); }

private:
    QTimer timer;
    QElapsedTimer clock;
    qint64 longest = 0;
};

} // namespace testsupport
