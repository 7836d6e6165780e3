#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QProcess;
class QUrl;

// Runs the external yt-dlp program, one process at a time, and reports each
// run exactly once: finished() with both outputs whole, or startFailed().
// A cancelled or replaced run reports nothing. Own one as a value member
// (no parent); the process is a child of the runner.
class YtDlp : public QObject
{
    Q_OBJECT

public:
    explicit YtDlp(QObject* parent = nullptr);
    ~YtDlp() override;

    // The executable to run: the configured path, else the managed copy when
    // it is chosen and present, else systemPath(). Worked out at every call.
    static QString path();
    // yt-dlp on PATH, else in a few usual install folders; empty if none.
    static QString systemPath();

    // A page URL goes on yt-dlp's command line only when it is an absolute
    // URL whose text cannot be read as an option. Returns the reason for
    // refusing it, or an empty string when it may be passed. Callers should
    // also put "--" before it.
    static QString pageUrlProblem(const QUrl& pageUrl);
    static QString pageUrlProblem(const QString& pageUrl);

    // What yt-dlp's error output says went wrong, in a few words fit for a
    // toast ("could not be reached", "not found"): its own text quotes
    // Python objects and exceptions, which belong in the log only. The first
    // line holding "ERROR" is read, else the whole text.
    static QString errorInWords(const QString& errorOutput);

    // Cancels the current run and starts a new one. With stdinData the
    // program's input is written once it starts and then closed.
    void run(const QStringList& args, const QByteArray& stdinData = {});
    // Ends the current run without any signal.
    void cancel();
    // From run() until the current process has reported or was cancelled.
    bool isRunning() const { return process != nullptr; }

signals:
    void finished(int exitCode, QByteArray out, QByteArray err);
    void startFailed(QString error);

private:
    QProcess* process = nullptr;
    std::shared_ptr<bool> done;
};
