// A Secret Service that takes every call and never answers: it owns
// "org.freedesktop.secrets" on the session bus, accepts each message sent to
// any of its objects and keeps it. Prints "ready" once the name is owned.
// With --refuse it answers every call at once with an access-denied error:
// a store that is there and refuses.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QList>

#include <cstdio>

namespace {

class Sink : public QDBusVirtualObject
{
public:
    explicit Sink(bool refuse)
        : refuse(refuse)
    {
    }
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (refuse) {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
                                                     QStringLiteral("refused by the test store")));
            return true;
        }
        held.append(message); // never answered
        return true;
    }

private:
    bool refuse = false;
    QList<QDBusMessage> held;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    Sink sink(app.arguments().contains(QStringLiteral("--refuse")));
    if (!bus.isConnected() || !bus.registerVirtualObject(QStringLiteral("/"), &sink, QDBusConnection::SubPath)
        || !bus.registerService(QStringLiteral("org.freedesktop.secrets"))) {
        std::fputs("cannot own org.freedesktop.secrets\n", stderr);
        return 1;
    }
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    return app.exec();
}
