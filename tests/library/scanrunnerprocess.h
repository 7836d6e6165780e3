#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// Runs the scanrunner program (its path comes from the test target's
// SCANRUNNER definition) to its end in the given environment, bounded by two
// minutes. Its output lines and error text; the exit code, or -1 when it
// crashed or did not end in time.
inline int runScanRunner(const QProcessEnvironment& env, const QStringList& args, QStringList* out, QString* err)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(SCANRUNNER), args);
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished(5000);
        return -1;
    }
    *out = QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    *err = QString::fromUtf8(p.readAllStandardError());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}
