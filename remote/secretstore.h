#pragma once

#include <QString>

#include <functional>

class QObject;

// Access to the desktop's secret store (Secret Service on the session bus).
// The keychain jobs run on a private thread with its own event loop. The
// synchronous calls wait at most the given time and never spin a nested
// event loop (callable from any thread but that private one); the
// asynchronous ones never wait at all.
class SecretStore
{
public:
    enum class Status {
        Ok,       // read: the secret was found; write/remove: the store accepted it
        NotFound, // read or remove: no secret under that key
        Failed,   // no store, locked, refused or timed out: the outcome is unknown
    };

    struct Result
    {
        Status status = Status::Failed;
        QString secret; // read only
        QString error;  // human-readable, for Failed
        // Failed because the store did not answer in time (this call, or an
        // earlier one it is still busy with).
        bool timedOut = false;
        // Failed because no store could be reached: no answer in time, or,
        // for a removal, none on the bus nor startable there, or no bus; as
        // opposed to a store that answered and refused.
        bool unreachable = false;
    };

    // A negative timeout means the process-wide one (setTimeout). While a
    // job that outlived its wait is still unfinished, calls fail at once.
    static Result read(const QString& key, int timeoutMs = -1);
    static Result write(const QString& key, const QString& secret, int timeoutMs = -1);
    static Result remove(const QString& key, int timeoutMs = -1);

    // The same, answered later: each returns at once, and `done` runs once
    // on the GUI thread, after the store answered or the wait ran out, and
    // not at all when `context` is gone by then. GUI thread only.
    using Callback = std::function<void(const Result&)>;
    static void readAsync(const QString& key, QObject* context, Callback done, int timeoutMs = -1);
    static void writeAsync(const QString& key, const QString& secret, QObject* context, Callback done,
                           int timeoutMs = -1);
    static void removeAsync(const QString& key, QObject* context, Callback done, int timeoutMs = -1);

    // The process-wide wait for one job (5000 ms unless changed).
    static void setTimeout(int ms);

    // The service name under which every secret of the program is filed.
    static QString serviceName();

    static constexpr int defaultTimeoutMs = 5000;
};
