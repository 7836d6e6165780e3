#include "remote/ytdlp.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include <algorithm>

#include "core/keys.h"
#include "core/settings.h"
#include "remote/ytdlpmanager.h"

YtDlp::YtDlp(QObject* parent)
    : QObject(parent)
{
}

YtDlp::~YtDlp()
{
    cancel();
    // Killed processes not yet reaped outlive the runner: each deletes itself
    // once it has ended (see cancel()), so the thread destroying the runner,
    // often the GUI thread, never waits for one.
    for (QProcess* proc : findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
        if (proc->state() != QProcess::NotRunning)
            proc->setParent(nullptr);
    }
}

QString YtDlp::path()
{
    // Used as configured: a wrong path shows up as the process's own error.
    const QString configured = Settings::app().get(keys::ytDlpPath);
    if (!configured.isEmpty())
        return configured;
    if (Settings::app().get(keys::ytUseManaged) && YtDlpManager::isManagedInstalled())
        return YtDlpManager::managedPath();
    return systemPath();
}

QString YtDlp::systemPath()
{
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("yt-dlp"));
    if (!onPath.isEmpty())
        return onPath;
    const QStringList dirs{
        QStringLiteral("/opt/homebrew/bin"),
        QStringLiteral("/usr/local/bin"),
        QStringLiteral("/opt/local/bin"),
        QDir::homePath() + QStringLiteral("/.local/bin"),
    };
    for (const QString& dir : dirs) {
        const QFileInfo candidate(dir + QStringLiteral("/yt-dlp"));
        if (candidate.isFile() && candidate.isExecutable())
            return candidate.filePath();
    }
    return {};
}

QString YtDlp::pageUrlProblem(const QString& pageUrl)
{
    // yt-dlp reads any argument that begins with "-" as an option, so a value
    // taken from a web page ("--exec=…") must never reach its command line.
    const QUrl url(pageUrl, QUrl::TolerantMode);
    if (pageUrl.isEmpty() || pageUrl.startsWith(QLatin1Char('-')) || !url.isValid() || url.isRelative())
        return QObject::tr("Not an absolute page URL, so yt-dlp was not run: %1").arg(pageUrl);
    return {};
}

QString YtDlp::pageUrlProblem(const QUrl& pageUrl)
{
    return pageUrlProblem(pageUrl.toString());
}

QString YtDlp::errorInWords(const QString& errorOutput)
{
    // The runner's own word for a crash without output.
    if (errorOutput == QLatin1String("yt-dlp crashed"))
        return QObject::tr("yt-dlp crashed");
    // yt-dlp writes its error lines in capitals; a warning may still say
    // "HTTP Error" of something it got past.
    const QStringList parts = errorOutput.split(QLatin1Char('\n'));
    QString line = errorOutput;
    for (const Qt::CaseSensitivity cs : {Qt::CaseSensitive, Qt::CaseInsensitive}) {
        const auto it = std::find_if(parts.cbegin(), parts.cend(),
                                     [cs](const QString& part) { return part.contains(QLatin1String("ERROR"), cs); });
        if (it != parts.cend()) {
            line = *it;
            break;
        }
    }
    const auto any = [&line](std::initializer_list<const char*> words) {
        for (const char* word : words) {
            if (line.contains(QLatin1String(word), Qt::CaseInsensitive))
                return true;
        }
        return false;
    };
    // Network failures first: their text may quote an HTTP library's words.
    if (any({"Failed to establish a new connection", "Connection refused", "Failed to resolve",
             "Name or service not known", "Temporary failure in name resolution", "No route to host",
             "Network is unreachable", "timed out", "Connection reset", "Remote end closed",
             "Connection aborted", "certificate verify failed"}))
        return QObject::tr("could not be reached");
    if (any({"HTTP Error 404", "HTTP Error 410", "404: Not Found"}))
        return QObject::tr("not found");
    if (any({"HTTP Error 401", "HTTP Error 403"}))
        return QObject::tr("access refused by the site");
    if (any({"Unsupported URL"}))
        return QObject::tr("no audio found on the page");
    if (any({"unavailable", "Private video", "has been removed", "no longer available"}))
        return QObject::tr("no longer available");
    if (any({"HTTP Error"}))
        return QObject::tr("the site answered with an error");
    return QObject::tr("yt-dlp could not read it");
}

void YtDlp::run(const QStringList& args, const QByteArray& stdinData)
{
    cancel();

    const QString program = path();
    if (program.isEmpty()) {
        emit startFailed(QObject::tr("yt-dlp not found — set its path in Settings"));
        return;
    }

    auto* proc = new QProcess(this);
    process = proc;
    auto flag = std::make_shared<bool>(false);
    done = flag;

    connect(proc, &QProcess::finished, this, [this, proc, flag](int exitCode, QProcess::ExitStatus status) {
        if (*flag)
            return;
        *flag = true;
        if (process == proc)
            process = nullptr;
        const QByteArray out = proc->readAllStandardOutput();
        QByteArray err = proc->readAllStandardError();
        proc->deleteLater();
        if (status == QProcess::CrashExit && err.isEmpty())
            err = QByteArrayLiteral("yt-dlp crashed");
        emit finished(exitCode, out, err);
    });

    connect(proc, &QProcess::errorOccurred, this, [this, proc, flag](QProcess::ProcessError error) {
        // Qt announces a crash here just before finished(); the end handler
        // reports it, with whatever the program wrote.
        if (error == QProcess::Crashed)
            return;
        if (*flag)
            return;
        *flag = true;
        if (process == proc)
            process = nullptr;
        const QString text = proc->errorString();
        proc->deleteLater();
        emit startFailed(text);
    });

    if (!stdinData.isEmpty()) {
        connect(proc, &QProcess::started, this, [proc, stdinData] {
            proc->write(stdinData);
            proc->closeWriteChannel();
        });
    }

    proc->start(program, args, QIODevice::ReadWrite);
}

void YtDlp::cancel()
{
    if (!process)
        return;
    *done = true;
    QProcess* proc = process;
    process = nullptr;
    done.reset();
    proc->kill();
    // Deleted once it has ended, so it is never destroyed while running.
    if (proc->state() == QProcess::NotRunning)
        proc->deleteLater();
    else
        connect(proc, &QProcess::finished, proc, &QObject::deleteLater);
}
