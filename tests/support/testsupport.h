#pragma once

#include <QList>
#include <QString>
#include <QStringList>

class QSettings;

namespace testsupport {

// Runs a program to completion (bounded); returns its exit code, or -1 when
// it could not start or timed out. Standard output and error are returned
// through the optional pointers.
int run(const QString& program, const QStringList& args, QByteArray* out = nullptr,
        QByteArray* err = nullptr, int timeoutMs = 60000);

// Writes a bash script with the given body (after a "#!/bin/bash" line),
// executable unless told otherwise; returns its path, or empty on failure.
QString writeScript(const QString& path, const QByteArray& body, bool executable = true);

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), or -1.
qint64 statusKb(const char* field);

// The private temporary folder that tests/support/runtest made for this
// test (falls back to the system temporary folder).
QString testTmp();

// Writes the library folders into a settings file, each labelled by its
// folder's name, as the settings dialog stores them.
void writeFolders(QSettings& file, const QStringList& paths);

// Writes one Subsonic server, without a password, as the only entry of the
// settings file's server list.
void writeSubsonicServer(const QString& id, const QString& name, const QString& url, const QString& user);

// A file's bytes, or "<missing>" when it cannot be read, so a comparison
// that fails says which.
QByteArray readRaw(const QString& path);

// The argument lines of every Notify call that dbus-monitor printed.
QList<QStringList> notifyCalls(const QByteArray& monitorOutput);

} // namespace testsupport
