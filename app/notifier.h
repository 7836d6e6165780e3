#pragma once

#include <QString>

// Desktop notifications: the session bus's notification service, else a
// tray balloon, else an in-window toast. GUI thread only.
class Notifier
{
public:
    Notifier() = delete;

    // Returns at once: the service is asked asynchronously, and a service
    // that has not answered the look-up within replyTimeoutMs counts as
    // missing, so the notification then goes to a fallback.
    static void notify(const QString& title, const QString& body);

    static constexpr int replyTimeoutMs = 2000;
    static constexpr int expireTimeoutMs = 5000;
};
