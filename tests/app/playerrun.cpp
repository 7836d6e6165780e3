/*
 * Drives a player program as a child process inside a private folder tree and looks at it from
 * outside: through the files it leaves, its output and command-line tools. The constructor lays
 * out the folders and the environment, start() launches with the environment and launcher set by
 * then, and waitForExit() gathers the output. Paths such as settingsPath() and dataDir() hold
 * because the constructor points the XDG variables at the same folders. The helpers below run
 * tools through runTool() and turn a non-zero exit code into an empty string or false.
 */
#include "tests/app/playerrun.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>
#include <QThread>
#include <QUuid>

#include "tests/support/testsupport.h"

// Nothing is emptied here, so two runs with one name share their folders and what lies in them.
PlayerRun::PlayerRun(const QString& name)
    : root(testsupport::testTmp() + QStringLiteral("/") + name)
    , env(QProcessEnvironment::systemEnvironment())
{
    QDir().mkpath(home());
    QDir().mkpath(musicDir());
    QDir().mkpath(root + QStringLiteral("/config"));
    QDir().mkpath(root + QStringLiteral("/data"));
    QDir().mkpath(root + QStringLiteral("/cache"));
    env.insert(QStringLiteral("HOME"), home());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), root + QStringLiteral("/cache"));
    // A value inherited from the runner must not reach the program; setEnv() can put one back
    // before start().
    env.remove(QStringLiteral("TP_SCAN_QUIT"));
}

PlayerRun::~PlayerRun()
{
    if (process && process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(5000);
    }
}

QString PlayerRun::settingsPath() const
{
    return root + QStringLiteral("/config/ZeruroRerori/Talven Player.conf");
}

QString PlayerRun::dataDir() const
{
    return root + QStringLiteral("/data/ZeruroRerori/Talven Player");
}

QString PlayerRun::logPath() const
{
    return dataDir() + QStringLiteral("/logs/zerurorerori.log");
}

QString PlayerRun::libraryPath() const
{
    return dataDir() + QStringLiteral("/library.db");
}

QString PlayerRun::queueCachePath() const
{
    return dataDir() + QStringLiteral("/queue.m3u8");
}

void PlayerRun::setSetting(const QString& key, const QVariant& value)
{
    // The object's destructor writes the file, so the value is on disk when this returns.
    QSettings file(settingsPath(), QSettings::IniFormat);
    file.setValue(key, value);
}

QVariant PlayerRun::setting(const QString& key) const
{
    QSettings file(settingsPath(), QSettings::IniFormat);
    return file.value(key);
}

bool PlayerRun::hasSetting(const QString& key) const
{
    QSettings file(settingsPath(), QSettings::IniFormat);
    return file.contains(key);
}

void PlayerRun::setFolders(const QStringList& paths)
{
    QSettings file(settingsPath(), QSettings::IniFormat);
    testsupport::writeFolders(file, paths);
}

bool PlayerRun::start()
{
    // A run can be started again: output, exit code and pid then belong to the latest start.
    out.clear();
    process = std::make_unique<QProcess>();
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::MergedChannels);
    // With a launcher, pid() and exitCode() are those of the process started here, which is the
    // launcher.
    if (launcher.isEmpty())
        process->start(programPath(), {});
    else
        process->start(launcher, launcherArgs + QStringList{programPath()});
    return process->waitForStarted(10000);
}

QString PlayerRun::programPath()
{
    return QStringLiteral(TP_PLAYER_BIN);
}

bool PlayerRun::waitForExit(int timeoutMs)
{
    if (!process)
        return false;
    const QDeadlineTimer deadline(timeoutMs);
    while (process->state() != QProcess::NotRunning && !deadline.hasExpired()) {
        // Waiting in slices of at most 200 ms lets the output be drained in between; a timeout of
        // 450 waits about 200, 200 and 50.
        process->waitForFinished(int(qMin<qint64>(deadline.remainingTime(), 200)));
        out += process->readAll();
    }
    // Collects what arrived after the last slice, also when the process had ended before the call.
    out += process->readAll();
    return process->state() == QProcess::NotRunning;
}

QString PlayerRun::log() const
{
    // A log not yet written reads as empty, so callers can poll it from the start.
    QFile file(logPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

QStringList PlayerRun::libraryPaths() const
{
    QStringList paths;
    const QString connection = QUuid::createUuid().toString();
    {
        // The inner scope ends the query and the database handle before removeDatabase(), which
        // otherwise warns that the connection is still in use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(libraryPath());
        if (db.open()) {
            QSqlQuery q(db);
            q.exec(QStringLiteral("SELECT path FROM tracks WHERE remote = 0"));
            while (q.next())
                paths.append(q.value(0).toString());
        }
    }
    QSqlDatabase::removeDatabase(connection);
    // The query names no order, so sorting makes the result comparable.
    paths.sort();
    return paths;
}

QByteArray runTool(const QString& program, const QStringList& args, int* exitCode, int timeoutMs)
{
    QByteArray output;
    const int code = testsupport::run(program, args, &output, nullptr, timeoutMs);
    if (exitCode)
        *exitCode = code;
    return output;
}

namespace playerbus {

QString playerctl(const QStringList& args)
{
    QStringList all{QStringLiteral("--player=zerurorerori")};
    all += args;
    int code = 0;
    const QByteArray out = runTool(QStringLiteral("playerctl"), all, &code, 5000);
    return code == 0 ? QString::fromUtf8(out).trimmed() : QString();
}

QString property(const QString& name)
{
    int code = 0;
    const QByteArray out = runTool(QStringLiteral("gdbus"),
                                   {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                                    busName, QStringLiteral("--object-path"), QStringLiteral("/org/mpris/MediaPlayer2"),
                                    QStringLiteral("--method"), QStringLiteral("org.freedesktop.DBus.Properties.Get"),
                                    QStringLiteral("org.mpris.MediaPlayer2.Player"), name},
                                   &code, 5000);
    return code == 0 ? QString::fromUtf8(out).trimmed() : QString();
}

bool quit()
{
    // Success means that the call was answered; the process may still be shutting down, so a
    // caller goes on with waitForExit().
    int code = 0;
    runTool(QStringLiteral("gdbus"),
            {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"), busName,
             QStringLiteral("--object-path"), QStringLiteral("/org/mpris/MediaPlayer2"), QStringLiteral("--method"),
             QStringLiteral("org.mpris.MediaPlayer2.Quit")},
            &code, 5000);
    return code == 0;
}

bool waitForName(int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        // One probe may itself take up to 5 seconds, so the wait can run past its limit by about
        // that much.
        if (!playerctl({QStringLiteral("status")}).isEmpty())
            return true;
        QTest::qWait(100);
    }
    return false;
}

} // namespace playerbus

namespace desktop {

QString windowNamed(const QString& title)
{
    int code = 0;
    // The anchors keep "Player" from matching "Player 2"; the title is read as a regular
    // expression.
    const QByteArray out = runTool(QStringLiteral("xdotool"),
                                   {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                    QLatin1Char('^') + title + QLatin1Char('$')},
                                   &code, 5000);
    return code == 0 ? QString::fromUtf8(out).split(QLatin1Char('\n')).first().trimmed() : QString();
}

QString waitForWindow(const QString& title, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    QString id;
    // The search comes before the clock check, so a limit of 0 still looks once.
    while ((id = windowNamed(title)).isEmpty() && clock.elapsed() < timeoutMs)
        QTest::qWait(100);
    return id;
}

bool xdotool(const QStringList& args)
{
    int code = 0;
    runTool(QStringLiteral("xdotool"), args, &code, 10000);
    return code == 0;
}

} // namespace desktop
