/*
 * Small helpers for tests: they run programs, write scripts and settings, and read back files,
 * process figures and D-Bus monitor output. They share no state and mostly report failure through
 * the return value, such as -1 or an empty path. The settings writers return nothing.
 */
#include "tests/support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>

namespace testsupport {

// Returns the exit code, or -1 when the program does not start, runs out of time or crashes. In
// the first two cases out and err are left untouched.
int run(const QString& program, const QStringList& args, QByteArray* out, QByteArray* err, int timeoutMs)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(10000))
        return -1;
    // A program that reads its standard input sees the end at once instead of waiting until the
    // timeout.
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(2000);
        return -1;
    }
    if (out)
        *out = p.readAllStandardOutput();
    if (err)
        *err = p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

QString writeScript(const QString& path, const QByteArray& body, bool executable)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    // write() may only fill a buffer; flush() brings out an error such as a full disk here.
    if (f.write("#!/bin/bash\n" + body + "\n") < 0 || !f.flush())
        return {};
    f.close();
    QFile::Permissions perms = QFile::ReadOwner | QFile::WriteOwner;
    if (executable)
        perms |= QFile::ExeOwner;
    f.setPermissions(perms);
    return path;
}

qint64 statusKb(const char* field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    // The colon makes the whole field name match. "VmRSS:   12345 kB" gives 12345; a field that is
    // not there gives -1.
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

QString testTmp()
{
    const QString t = qEnvironmentVariable("TP_TEST_TMP");
    return t.isEmpty() ? QDir::tempPath() : t;
}

void writeFolders(QSettings& file, const QStringList& paths)
{
    // No size is given, so QSettings derives it from the entries written.
    file.beginWriteArray(QStringLiteral("library/folders"));
    for (int i = 0; i < paths.size(); ++i) {
        file.setArrayIndex(i);
        file.setValue(QStringLiteral("label"), QDir(paths.at(i)).dirName());
        file.setValue(QStringLiteral("path"), paths.at(i));
    }
    file.endArray();
}

void writeSubsonicServer(const QString& id, const QString& name, const QString& url, const QString& user)
{
    // Opens the application's default settings, so the organization and application names must be
    // set beforehand.
    QSettings s;
    s.beginWriteArray(QStringLiteral("subsonic/servers"), 1);
    s.setArrayIndex(0);
    s.setValue(QStringLiteral("id"), id);
    s.setValue(QStringLiteral("name"), name);
    s.setValue(QStringLiteral("url"), url);
    s.setValue(QStringLiteral("user"), user);
    s.endArray();
}

QList<QStringList> notifyCalls(const QByteArray& monitorOutput)
{
    QList<QStringList> calls;
    bool inCall = false;
    for (const QByteArray& raw : monitorOutput.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (line.startsWith(QLatin1String("method call")) || line.startsWith(QLatin1String("signal"))
            || line.startsWith(QLatin1String("method return")) || line.startsWith(QLatin1String("error"))) {
            // Any new message header ends the call before it; only the lines under a Notify call
            // are kept, trimmed, one list per call.
            inCall = line.startsWith(QLatin1String("method call")) && line.contains(QLatin1String("member=Notify"));
            if (inCall)
                calls.append(QStringList());
        } else if (inCall && !line.trimmed().isEmpty()) {
            calls.last().append(line.trimmed());
        }
    }
    return calls;
}

QByteArray readRaw(const QString& path)
{
    QFile f(path);
    // The marker tells a file that cannot be opened from an empty one.
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return f.readAll();
}

} // namespace testsupport
