#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

class QProcess;

namespace testsupport {

// Runs this test program again under dbus-run-session with the given bus
// configuration, the marker variable set so that the second run goes on
// with its tests. Returns only when that could not be started (exit code 2).
int rerunOnBusOfItsOwn(int argc, char** argv, const char* markerVariable, const QByteArray& configFile);

// Whether any program holds the Secret Service's name on the session bus.
bool secretStoreOnBus();

// The hungsecrets stand-in: it takes the Secret Service's name on the session
// bus and every call to it, and answers none. Killed when stopped or destroyed,
// which ends the calls it held.
class HungSecretStore
{
public:
    // `args`: e.g. "--refuse", for a store that answers every call with an error.
    explicit HungSecretStore(const QString& program, const QStringList& args = {});
    ~HungSecretStore();

    // True once it has said it is ready and holds the name.
    bool start();
    void stop();
    bool isRunning() const { return process != nullptr; }

private:
    QString program;
    QStringList args;
    std::unique_ptr<QProcess> process;
};

} // namespace testsupport
