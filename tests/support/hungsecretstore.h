#pragma once

#include <QString>

#include <memory>

class QProcess;

namespace testsupport {

// Whether any program holds the Secret Service's name on the session bus.
bool secretStoreOnBus();

// The hungsecrets stand-in: it takes the Secret Service's name on the session
// bus and every call to it, and answers none. Killed when stopped or destroyed,
// which ends the calls it held.
class HungSecretStore
{
public:
    explicit HungSecretStore(const QString& program);
    ~HungSecretStore();

    // True once it has said it is ready and holds the name.
    bool start();
    void stop();
    bool isRunning() const { return process != nullptr; }

private:
    QString program;
    std::unique_ptr<QProcess> process;
};

} // namespace testsupport
