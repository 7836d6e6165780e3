#include "remote/secretstore.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QElapsedTimer>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QSemaphore>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>

#include <qt6keychain/keychain.h>

#include <memory>

namespace {

enum class Op { Read, Write, Remove };

// The thread that runs the keychain jobs. Its event loop also drives the
// store's own asynchronous D-Bus traffic.
class StoreThread
{
public:
    static StoreThread& instance()
    {
        static StoreThread t;
        return t;
    }

    QObject* context()
    {
        QMutexLocker lock(&mutex);
        if (!thread && QCoreApplication::instance()) {
            thread = new QThread;
            thread->setObjectName(QStringLiteral("SecretStore"));
            worker = new QObject;
            worker->moveToThread(thread);
            QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
            thread->start();
            // Quit with the application object, bounded: a job stuck on the
            // bus must not keep the process from ending.
            qAddPostRoutine(&StoreThread::shutdown);
        }
        return worker;
    }

    bool isStoreThread() const { return thread && QThread::currentThread() == thread; }

private:
    static void shutdown()
    {
        StoreThread& t = instance();
        QMutexLocker lock(&t.mutex);
        if (!t.thread)
            return;
        t.thread->quit();
        if (t.thread->wait(2000)) {
            delete t.thread;
        } // else left to the process exit
        t.thread = nullptr;
        t.worker = nullptr;
    }

    QMutex mutex;
    QThread* thread = nullptr;
    QObject* worker = nullptr;
};

SecretStore::Result failed(const QString& error)
{
    SecretStore::Result r;
    r.status = SecretStore::Status::Failed;
    r.error = error;
    return r;
}

// Jobs that outlived their caller's wait and have not finished yet. While
// there is one, later calls fail at once instead of piling up behind a
// store that hangs; once it finishes, the store is asked again.
std::atomic<int> outstanding{0};
std::atomic<int> defaultTimeout{SecretStore::defaultTimeoutMs};

SecretStore::Result stuckResult()
{
    SecretStore::Result r = failed(QStringLiteral("the secret store has not answered an earlier request yet"));
    r.timedOut = true;
    r.unreachable = true;
    return r;
}

SecretStore::Result timedOutResult(int timeoutMs)
{
    SecretStore::Result r = failed(QStringLiteral("the secret store did not answer within %1 ms").arg(timeoutMs));
    r.timedOut = true;
    r.unreachable = true;
    return r;
}

// Starts one keychain job; runs on the store thread. `report` gets the
// job's result there, exactly once.
void startJob(QObject* worker, Op op, const QString& key, const QString& secret,
              std::function<void(const SecretStore::Result&)> report)
{
    const QString service = SecretStore::serviceName();
    QKeychain::Job* job = nullptr;
    if (op == Op::Read) {
        job = new QKeychain::ReadPasswordJob(service, worker);
    } else if (op == Op::Write) {
        auto* w = new QKeychain::WritePasswordJob(service, worker);
        w->setTextData(secret);
        job = w;
    } else {
        job = new QKeychain::DeletePasswordJob(service, worker);
    }
    // Never the library's clear-text fallback into a settings file.
    job->setInsecureFallback(false);
    job->setAutoDelete(true);
    job->setKey(key);
    QObject::connect(job, &QKeychain::Job::finished, worker, [report, op](QKeychain::Job* j) {
        SecretStore::Result r;
        switch (j->error()) {
        case QKeychain::NoError:
            r.status = SecretStore::Status::Ok;
            if (op == Op::Read)
                r.secret = static_cast<QKeychain::ReadPasswordJob*>(j)->textData();
            break;
        case QKeychain::EntryNotFound:
            r.status = SecretStore::Status::NotFound;
            break;
        default:
            r.status = SecretStore::Status::Failed;
            r.error = j->errorString();
            break;
        }
        report(r);
    });
    job->start();
}

SecretStore::Result runJob(Op op, const QString& key, const QString& secret, int timeoutMs)
{
    if (timeoutMs < 0)
        timeoutMs = defaultTimeout.load();
    if (outstanding.load() > 0)
        return stuckResult();
    StoreThread& st = StoreThread::instance();
    if (st.isStoreThread())
        return failed(QStringLiteral("secret store called from its own thread"));
    QObject* worker = st.context();
    if (!worker)
        return failed(QStringLiteral("no application object"));

    // `abandoned` is read and written on the store thread only, like the
    // job's report; the caller only posts the job and flags its give-up
    // through a job of its own on that thread.
    struct Shared
    {
        QSemaphore done;
        SecretStore::Result result;
        bool abandoned = false;
        bool finished = false;
    };
    auto shared = std::make_shared<Shared>();
    const bool posted = QMetaObject::invokeMethod(worker, [worker, op, key, secret, shared] {
        startJob(worker, op, key, secret, [shared](const SecretStore::Result& r) {
            shared->finished = true;
            if (shared->abandoned) {
                --outstanding;
                return;
            }
            shared->result = r;
            shared->done.release();
        });
    }, Qt::QueuedConnection);
    if (!posted)
        return failed(QStringLiteral("secret store thread is gone"));

    if (!shared->done.tryAcquire(1, timeoutMs)) {
        // Marked on the store thread, so it cannot cross the job's report.
        QMetaObject::invokeMethod(worker, [shared] {
            if (shared->finished)
                return;
            shared->abandoned = true;
            ++outstanding;
        }, Qt::QueuedConnection);
        // The report may have come between the wait and the mark.
        if (shared->done.tryAcquire(1, 0))
            return shared->result;
        return timedOutResult(timeoutMs);
    }
    return shared->result;
}

// The store reports an item that it could not unlock (a locked collection
// and no prompt) as absent. Asks the Secret Service itself, without
// unlocking anything and bounded, whether a locked item is there, so that
// such a password counts as unknown rather than empty.
bool lockedItemExists(const QString& key, int timeoutMs)
{
    using Attributes = QMap<QString, QString>;
    static const bool registered = [] {
        qDBusRegisterMetaType<Attributes>();
        return true;
    }();
    Q_UNUSED(registered);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || timeoutMs <= 0)
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    call << QVariant::fromValue(Attributes{{QStringLiteral("server"), SecretStore::serviceName()},
                                           {QStringLiteral("user"), key}});
    // Blocks this thread without running its event loop.
    const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2)
        return false;
    return !qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1)).isEmpty();
}

// Whether a Secret Service holds its name on the session bus or could be
// started there; bounded, without the event loop, like the check above.
bool storeOnBus(int timeoutMs)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    const QString name = QStringLiteral("org.freedesktop.secrets");
    const auto ask = [&](const QString& method, const QVariantList& args) {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                           QStringLiteral("/org/freedesktop/DBus"),
                                                           QStringLiteral("org.freedesktop.DBus"), method);
        call.setArguments(args);
        return bus.call(call, QDBus::Block, std::max(timeoutMs, 200));
    };
    const QDBusMessage owner = ask(QStringLiteral("NameHasOwner"), {name});
    // A bus that does not say is taken as one with a store: the failure
    // then stays a refusal.
    if (owner.type() != QDBusMessage::ReplyMessage || owner.arguments().isEmpty())
        return true;
    if (owner.arguments().constFirst().toBool())
        return true;
    const QDBusMessage startable = ask(QStringLiteral("ListActivatableNames"), {});
    if (startable.type() != QDBusMessage::ReplyMessage || startable.arguments().isEmpty())
        return true;
    return startable.arguments().constFirst().toStringList().contains(name);
}

SecretStore::Result checkedForLock(Op op, const QString& key, SecretStore::Result r, int timeoutMs)
{
    if (r.status == SecretStore::Status::NotFound && op != Op::Write && lockedItemExists(key, timeoutMs))
        return failed(QStringLiteral("the secret store is locked"));
    if (op == Op::Remove && r.status == SecretStore::Status::Failed)
        r.unreachable = r.timedOut || !storeOnBus(timeoutMs);
    return r;
}

void runJobAsync(Op op, const QString& key, const QString& secret, int timeoutMs, QObject* context,
                 SecretStore::Callback done)
{
    if (timeoutMs < 0)
        timeoutMs = defaultTimeout.load();
    const QPointer<QObject> guard(context);
    // Always answered from the event loop, never inside the call.
    auto deliver = [guard, done](const SecretStore::Result& r) {
        QMetaObject::invokeMethod(qApp, [guard, done, r] {
            if (guard)
                done(r);
        }, Qt::QueuedConnection);
    };
    if (outstanding.load() > 0) {
        deliver(stuckResult());
        return;
    }
    QObject* worker = StoreThread::instance().context();
    if (!worker) {
        deliver(failed(QStringLiteral("no application object")));
        return;
    }
    const bool posted = QMetaObject::invokeMethod(worker, [worker, op, key, secret, timeoutMs, deliver] {
        auto reported = std::make_shared<bool>(false);
        auto* limit = new QTimer(worker);
        limit->setSingleShot(true);
        QObject::connect(limit, &QTimer::timeout, worker, [limit, reported, deliver, timeoutMs] {
            limit->deleteLater();
            if (*reported)
                return;
            *reported = true;
            ++outstanding;
            deliver(timedOutResult(timeoutMs));
        });
        limit->start(timeoutMs);
        startJob(worker, op, key, secret, [limit, reported, deliver, op, key](const SecretStore::Result& r) {
            if (*reported) {
                --outstanding; // the late answer of a job given up on
                return;
            }
            *reported = true;
            const int left = limit->remainingTime();
            limit->stop();
            limit->deleteLater();
            // A bounded wait on the store's own thread, never the caller's.
            deliver(checkedForLock(op, key, r, left));
        });
    }, Qt::QueuedConnection);
    if (!posted)
        deliver(failed(QStringLiteral("secret store thread is gone")));
}

} // namespace

QString SecretStore::serviceName()
{
    return QStringLiteral("Talven Player Subsonic");
}

void SecretStore::setTimeout(int ms)
{
    defaultTimeout.store(ms);
}

SecretStore::Result SecretStore::read(const QString& key, int timeoutMs)
{
    if (timeoutMs < 0)
        timeoutMs = defaultTimeout.load();
    QElapsedTimer t;
    t.start();
    const Result r = runJob(Op::Read, key, {}, timeoutMs);
    return checkedForLock(Op::Read, key, r, int(timeoutMs - t.elapsed()));
}

SecretStore::Result SecretStore::write(const QString& key, const QString& secret, int timeoutMs)
{
    return runJob(Op::Write, key, secret, timeoutMs);
}

SecretStore::Result SecretStore::remove(const QString& key, int timeoutMs)
{
    if (timeoutMs < 0)
        timeoutMs = defaultTimeout.load();
    QElapsedTimer t;
    t.start();
    const Result r = runJob(Op::Remove, key, {}, timeoutMs);
    return checkedForLock(Op::Remove, key, r, int(timeoutMs - t.elapsed()));
}

void SecretStore::readAsync(const QString& key, QObject* context, Callback done, int timeoutMs)
{
    runJobAsync(Op::Read, key, {}, timeoutMs, context, std::move(done));
}

void SecretStore::writeAsync(const QString& key, const QString& secret, QObject* context, Callback done,
                             int timeoutMs)
{
    runJobAsync(Op::Write, key, secret, timeoutMs, context, std::move(done));
}

void SecretStore::removeAsync(const QString& key, QObject* context, Callback done, int timeoutMs)
{
    runJobAsync(Op::Remove, key, {}, timeoutMs, context, std::move(done));
}
