#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

// One user of the real talven-player binary: a home with its own settings,
// data and cache folders under the test's private folder, and the program
// started there as a separate process (display, bus and audio come from the
// test runner's environment).
class PlayerRun
{
public:
    explicit PlayerRun(const QString& name);
    ~PlayerRun();

    QString dir() const { return root; }
    QString home() const { return root + QStringLiteral("/home"); }
    QString musicDir() const { return root + QStringLiteral("/music"); }
    QString settingsPath() const;
    QString dataDir() const;
    QString logPath() const;
    QString libraryPath() const;
    QString queueCachePath() const;

    // Writes one value into the program's settings file before it starts.
    void setSetting(const QString& key, const QVariant& value);
    QVariant setting(const QString& key) const;
    bool hasSetting(const QString& key) const;
    void setFolders(const QStringList& paths);

    void setEnv(const QString& name, const QString& value) { env.insert(name, value); }
    void unsetEnv(const QString& name) { env.remove(name); }
    // Starts the program through another one (e.g. a bus of its own): the
    // launcher gets these arguments, then the program's path.
    void setLauncher(const QString& program, const QStringList& args)
    {
        launcher = program;
        launcherArgs = args;
    }
    static QString programPath();
    bool start();
    // Waits for the process to end; false when it did not within the time.
    bool waitForExit(int timeoutMs);
    int exitCode() const { return process ? process->exitCode() : -1; }
    bool crashed() const { return process && process->exitStatus() == QProcess::CrashExit; }
    qint64 pid() const { return process ? process->processId() : 0; }
    QByteArray output() const { return out; }
    QString log() const;
    // The library database's local paths, sorted.
    QStringList libraryPaths() const;

private:
    QString root;
    QProcessEnvironment env;
    std::unique_ptr<QProcess> process;
    QByteArray out;
    QString launcher;
    QStringList launcherArgs;
};

// Runs a short helper program to its end (bounded); its standard output.
QByteArray runTool(const QString& program, const QStringList& args, int* exitCode = nullptr, int timeoutMs = 10000);

// The running program as the desktop sees it: its MPRIS name on the test's
// session bus, read through playerctl and gdbus, every call bounded.
namespace playerbus {

inline const QString busName = QStringLiteral("org.mpris.MediaPlayer2.zerurorerori");

// playerctl's trimmed output for the program's player; empty when it failed.
QString playerctl(const QStringList& args);
// One property of the MPRIS Player interface as gdbus prints it, e.g. "(<true>,)".
QString property(const QString& name);
// Asks the program to quit over MPRIS; false when the call failed.
bool quit();
// Waits (serving events) until the program's player answers; false when it did not in time.
bool waitForName(int timeoutMs);

} // namespace playerbus

// The program's windows as the X server sees them, through xdotool, every
// call bounded.
namespace desktop {

// The first visible top-level window of that title; empty when none.
QString windowNamed(const QString& title);
// Waits (serving events) for such a window; empty when none came in time.
QString waitForWindow(const QString& title, int timeoutMs);
// One xdotool command; false when it failed.
bool xdotool(const QStringList& args);

} // namespace desktop
