#include "tests/support/hungsecretstore.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QProcess>

namespace testsupport {

bool secretStoreOnBus()
{
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    return bus && bus->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"));
}

HungSecretStore::HungSecretStore(const QString& program)
    : program(program)
{
}

HungSecretStore::~HungSecretStore()
{
    stop();
}

bool HungSecretStore::start()
{
    stop();
    process = std::make_unique<QProcess>();
    process->start(program, {});
    if (!process->waitForStarted(10000))
        return false;
    QElapsedTimer wait;
    wait.start();
    while (!process->canReadLine() && process->state() == QProcess::Running && wait.elapsed() < 10000)
        process->waitForReadyRead(200);
    return process->readLine().trimmed() == "ready" && secretStoreOnBus();
}

void HungSecretStore::stop()
{
    if (!process)
        return;
    process->kill();
    process->waitForFinished(5000);
    process.reset();
}

} // namespace testsupport
