#pragma once

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTest>

// Writes raw text into the application's real settings file, as a user or
// an older version of the program would have left it.
namespace rawconf {

inline void setNames()
{
    QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
    QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
}

inline QString path()
{
    return QSettings().fileName();
}

inline void write(const QByteArray& text)
{
    const QString file = path();
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(text), text.size());
    // QSettings keeps parsed files and re-reads one when its time stamp or
    // size changed; a fresh time stamp per write rules out a stale copy.
    static int generation = 0;
    QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(++generation), QFileDevice::FileModificationTime));
}

inline QByteArray read()
{
    QFile f(path());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace rawconf
