/*
 * Drives a MusicLibrary through queued requests and shows what came of them from three sides:
 * signals, stored rows and log lines. Requests go in through call() and run on the library thread;
 * the signals come back as queued events, so the relay re-emits them while the test thread
 * delivers events. sync() closes that loop by waiting for earlier requests and then delivering
 * their signals. Inspect reads the database file through its own connection, so it sees what has
 * been written to disk, not the library's memory.
 */
#pragma once

// A MusicLibrary on its own QThread, as the application runs it, with its
// answers relayed to the test thread, a second SQLite connection for looking
// at the tables, and a capture of the log lines.

#include "core/track.h"
#include "library/musiclibrary.h"

#include <QCoreApplication>
#include <QDir>
#include <QMutex>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

#include <memory>

namespace harness {

// Qt builds this path from the organization and application names, so both must be set before the
// path is first asked for.
inline QString dataDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

inline QString dbPath()
{
    return dataDir() + QStringLiteral("/library.db");
}

// Log capture across threads.
class LogCapture
{
public:
    static LogCapture& instance()
    {
        static LogCapture capture;
        return capture;
    }
    void install()
    {
        // Keeps the handler found here so that messages still reach it. Install once: a second
        // call would store this handler as its own predecessor, and it would then call itself
        // without end.
        previous = qInstallMessageHandler(&LogCapture::handler);
    }
    void clear()
    {
        QMutexLocker lock(&mutex);
        lines.clear();
    }
    QStringList all()
    {
        QMutexLocker lock(&mutex);
        return lines;
    }
    bool contains(const QString& text)
    {
        // Searches a copy, so the library thread can go on logging meanwhile.
        const QStringList copy = all();
        for (const QString& line : copy) {
            if (line.contains(text))
                return true;
        }
        return false;
    }
    int count(const QString& text)
    {
        int n = 0;
        const QStringList copy = all();
        for (const QString& line : copy)
            n += line.contains(text) ? 1 : 0;
        return n;
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        LogCapture& self = instance();
        {
            QMutexLocker lock(&self.mutex);
            self.lines.append(message);
        }
        // Runs after the lock is released: an earlier handler that logs in turn would otherwise
        // block on this non-recursive mutex.
        if (self.previous)
            self.previous(type, context, message);
    }
    QMutex mutex;
    QStringList lines;
    QtMessageHandler previous = nullptr;
};

// Receives the library's signals on the test thread (queued), for QSignalSpy.
class Relay : public QObject
{
    Q_OBJECT
public:
    // The library emits on its own thread while this object lives on the test thread, so the
    // default connection type queues the signals. Track lists then travel as event arguments,
    // which Qt can do for registered meta types.
    explicit Relay(MusicLibrary* lib, QObject* parent = nullptr)
        : QObject(parent)
    {
        connect(lib, &MusicLibrary::libraryLoaded, this, &Relay::libraryLoaded);
        connect(lib, &MusicLibrary::searchResults, this, &Relay::searchResults);
        connect(lib, &MusicLibrary::subsonicSynced, this, &Relay::subsonicSynced);
        connect(lib, &MusicLibrary::resumeImportJob, this, &Relay::resumeImportJob);
        connect(lib, &MusicLibrary::importJobFinished, this, &Relay::importJobFinished);
        connect(lib, &MusicLibrary::importEntriesDropped, this, &Relay::importEntriesDropped);
        connect(lib, &MusicLibrary::importEntriesDescribed, this, &Relay::importEntriesDescribed);
        connect(lib, &MusicLibrary::importEntriesDescribed, this,
                [this] { order.append(QStringLiteral("importEntriesDescribed")); });
        connect(lib, &MusicLibrary::importsCancelled, this, &Relay::importsCancelled);
        // Forwarded without an entry in order, so tests wait for it with a spy.
        connect(lib, &MusicLibrary::importHandoverClosed, this, &Relay::importHandoverClosed);
        // One log of every signal, to check the order of different signals.
        connect(lib, &MusicLibrary::libraryLoaded, this, [this] { order.append(QStringLiteral("libraryLoaded")); });
        connect(lib, &MusicLibrary::subsonicSynced, this, [this] { order.append(QStringLiteral("subsonicSynced")); });
        connect(lib, &MusicLibrary::importJobFinished, this,
                [this] { order.append(QStringLiteral("importJobFinished")); });
        connect(lib, &MusicLibrary::importsCancelled, this,
                [this] { order.append(QStringLiteral("importsCancelled")); });
        connect(lib, &MusicLibrary::searchResults, this, [this] { order.append(QStringLiteral("searchResults")); });
        connect(lib, &MusicLibrary::resumeImportJob, this,
                [this] { order.append(QStringLiteral("resumeImportJob")); });
        connect(lib, &MusicLibrary::importEntriesDropped, this,
                [this] { order.append(QStringLiteral("importEntriesDropped")); });
    }
    // Signal names as they arrived. The lambdas run in this object's thread, so no lock is needed.
    QStringList order;

signals:
    void libraryLoaded(const QList<Track>& tracks);
    void searchResults(const QString& query, const QList<Track>& tracks);
    void subsonicSynced(const QString& serverId, int trackCount);
    void resumeImportJob(const QString& jobId, const QString& createName, const QString& appendName,
                         const QStringList& entryUrls);
    void importJobFinished(const QString& createName, const QString& appendName, const QList<Track>& tracks,
                           const QString& jobId, int pendingEntries, const QString& handover);
    void importHandoverClosed(const QString& handover);
    void importEntriesDropped(int count);
    void importEntriesDescribed(const QString& jobId, const QStringList& entryUrls, const QList<Track>& hints);
    void importsCancelled(int trackCount, bool removed);
};

// The library on a real thread; destroying the harness is a program exit.
class Library
{
public:
    Library()
        : lib(new MusicLibrary)
    {
        // The library has no parent, since Qt can't move a child object to another thread. Its
        // deletion hangs on finished, so it is destroyed as the thread ends, and on that thread.
        // The relay is connected before start(), so no early signal is lost.
        thread.setObjectName(QStringLiteral("library"));
        lib->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, lib, &QObject::deleteLater);
        relay = std::make_unique<Relay>(lib);
        thread.start();
    }
    ~Library()
    {
        // Called directly, so it does not wait behind queued requests. Requests still queued when
        // quit() takes effect may go unserved; a test that needs them done calls sync() first.
        lib->cancel();
        thread.quit();
        thread.wait();
        // Deliver what the library sent just before it stopped.
        QCoreApplication::sendPostedEvents();
    }

    // Runs fn on the library thread and waits for it; requests queued before
    // it have then been served.
    template <typename Fn>
    void onThread(Fn fn)
    {
        // Must not be called from the library thread itself, where a blocking queued call would
        // deadlock.
        QMetaObject::invokeMethod(lib, fn, Qt::BlockingQueuedConnection);
    }
    void sync()
    {
        // The empty call returns once earlier requests are served; their signals then wait in this
        // thread's queue until sendPostedEvents() delivers them. After that a spy can be compared
        // at once, even to show that nothing came. Work started later by a timer is not covered.
        onThread([] {});
        QCoreApplication::sendPostedEvents();
    }
    // Queues a request, as the application's signals do.
    template <typename Func, typename... Args>
    void call(Func slot, Args&&... args)
    {
        QMetaObject::invokeMethod(lib, slot, Qt::QueuedConnection, std::forward<Args>(args)...);
    }

    MusicLibrary* lib;
    QThread thread;
    std::unique_ptr<Relay> relay;
};

// A second connection on the test thread, opened for each look.
class Inspect
{
public:
    Inspect()
    {
        // The connection name is fixed, so keep one Inspect alive at a time: adding the name again
        // replaces the older connection.
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("inspect"));
        db.setDatabaseName(dbPath());
        open = db.open();
    }
    ~Inspect()
    {
        db.close();
        // Drops the last handle first, as removeDatabase() warns about a connection still in use.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("inspect"));
    }
    QList<QVariantList> rows(const QString& sql, const QVariantList& binds = {})
    {
        QList<QVariantList> out;
        QSqlQuery q(db);
        q.prepare(sql);
        for (const QVariant& v : binds)
            q.addBindValue(v);
        // A failed statement returns an empty list, like a query without matches; lastError tells
        // them apart.
        if (!q.exec()) {
            lastError = q.lastError().text();
            return out;
        }
        while (q.next()) {
            QVariantList row;
            // NULL becomes an invalid QVariant, because a typed null from the driver need not
            // equal the QVariant() written in expected rows.
            for (int i = 0; i < q.record().count(); ++i)
                row.append(q.isNull(i) ? QVariant() : q.value(i));
            out.append(row);
        }
        return out;
    }
    QVariant value(const QString& sql, const QVariantList& binds = {})
    {
        const auto r = rows(sql, binds);
        // Without a row the result is an invalid QVariant, which toInt() turns into 0.
        return r.isEmpty() || r.first().isEmpty() ? QVariant() : r.first().first();
    }
    bool exec(const QString& sql, const QVariantList& binds = {})
    {
        QSqlQuery q(db);
        q.prepare(sql);
        for (const QVariant& v : binds)
            q.addBindValue(v);
        const bool ok = q.exec();
        if (!ok)
            lastError = q.lastError().text();
        return ok;
    }
    QSqlDatabase db;
    bool open = false;
    QString lastError;
};

// A fresh application data folder.
inline void wipeDataDir()
{
    QDir(dataDir()).removeRecursively();
}

inline Track webTrack(const QString& url, const QString& title = QString(), const QString& artist = QString())
{
    Track t;
    t.url = QUrl(url);
    t.title = title;
    t.artist = artist;
    return t;
}

inline QStringList urls(const QList<Track>& tracks)
{
    QStringList out;
    for (const Track& t : tracks)
        out.append(indexKey(t));
    return out;
}

} // namespace harness
