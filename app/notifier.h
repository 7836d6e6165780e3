#pragma once

#include <QString>

// Desktop notifications: the session bus's notification service, else a
// tray balloon, else an in-window toast. GUI thread only.
class Notifier
{
public:
    Notifier() = delete;

    // Blocks at most replyTimeoutMs in all for the notification service.
    static void notify(const QString& title, const QString& body);

    static constexpr int replyTimeoutMs = 2000;
    static constexpr int expireTimeoutMs = 5000;
};
