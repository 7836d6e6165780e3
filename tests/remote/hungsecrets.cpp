// A Secret Service that takes every call and never answers: it owns
// "org.freedesktop.secrets" on the session bus, accepts each message sent to
// any of its objects and keeps it. Prints "ready" once the name is owned.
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
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
    {
        held.append(message); // never answered
        return true;
    }

private:
    QList<QDBusMessage> held;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    Sink sink;
    if (!bus.isConnected() || !bus.registerVirtualObject(QStringLiteral("/"), &sink, QDBusConnection::SubPath)
        || !bus.registerService(QStringLiteral("org.freedesktop.secrets"))) {
        std::fputs("cannot own org.freedesktop.secrets\n", stderr);
        return 1;
    }
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    return app.exec();
}
