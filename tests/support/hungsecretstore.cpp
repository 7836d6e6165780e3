/*
 * Moves a test program onto a private session bus and runs a child process that holds the Secret
 * Service name there. start() trusts the child only after its ready line and a check of the name
 * on the bus; stop() ends it.
 */
#include "tests/support/hungsecretstore.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QProcess>

#include <cstdio>
#include <vector>

#include <unistd.h>

namespace testsupport {

int rerunOnBusOfItsOwn(int argc, char** argv, const char* markerVariable, const QByteArray& configFile)
{
    qputenv(markerVariable, "1");
    const QByteArray option = "--config-file=" + configFile;
    std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>(option.constData()),
                            const_cast<char*>("--")};
    // The arguments follow "--", so dbus-run-session does not take the test's options for its own.
    for (int i = 0; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    // Returns only on failure; otherwise this process is replaced, and the marker passes on in the
    // environment.
    execvp("dbus-run-session", args.data());
    std::perror("dbus-run-session");
    return 2;
}

bool secretStoreOnBus()
{
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    return bus && bus->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"));
}

HungSecretStore::HungSecretStore(const QString& program, const QStringList& args)
    : program(program)
    , args(args)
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
    process->start(program, args);
    if (!process->waitForStarted(10000))
        return false;
    QElapsedTimer wait;
    wait.start();
    // Ends on a full line, the child's exit or ten seconds; without a line the comparison below
    // fails.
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
