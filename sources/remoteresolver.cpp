#include "sources/remoteresolver.h"

#include <QDebug>

RemoteResolver::RemoteResolver(QObject* parent)
    : StreamResolver(parent)
{
    connect(&runner, &YtDlp::finished, this, &RemoteResolver::onFinished);
    connect(&runner, &YtDlp::startFailed, this, &RemoteResolver::onStartFailed);
    timer.setSingleShot(true);
    timer.setInterval(defaultTimeoutMs);
    connect(&timer, &QTimer::timeout, this, &RemoteResolver::onTimeout);
}

void RemoteResolver::resolve(const QUrl& pageUrl)
{
    const QString page = pageUrl.toString();
    qInfo().noquote() << QStringLiteral("[resolve] %1").arg(page);
    currentPage = pageUrl;

    const QString problem = YtDlp::pageUrlProblem(page);
    if (!problem.isEmpty()) {
        // This request replaces the running one all the same.
        runner.cancel();
        timer.stop();
        qWarning().noquote() << QStringLiteral("[resolve] failed %1 — %2").arg(page, problem);
        emit failed(pageUrl, problem);
        return;
    }

    // Started first: a run that cannot start reports at once and stops it.
    timer.start();
    runner.run({QStringLiteral("-f"), QStringLiteral("bestaudio/best"), QStringLiteral("-g"),
                QStringLiteral("--"), page},
               {});
}

void RemoteResolver::onFinished(int /*exitCode*/, const QByteArray& out, const QByteArray& err)
{
    timer.stop();
    // Copied first: a receiver may start the next request from its handler.
    const QUrl page = currentPage;
    const QString pageText = page.toString();

    // The first non-empty line counts, whatever the exit code.
    for (const QByteArray& piece : out.split('\n')) {
        const QString line = QString::fromUtf8(piece).trimmed();
        if (line.isEmpty())
            continue;
        qInfo().noquote() << QStringLiteral("[resolve] ok %1").arg(pageText);
        emit resolved(page, QUrl(line, QUrl::TolerantMode));
        return;
    }

    const QString errText = QString::fromUtf8(err).trimmed();
    QString message;
    if (errText.contains(QLatin1String("DRM"), Qt::CaseInsensitive))
        message = tr("This track is DRM-protected and can't be streamed");
    else if (!errText.isEmpty())
        message = YtDlp::errorInWords(errText);
    else
        message = tr("yt-dlp failed to resolve the stream");
    // yt-dlp's own words are for the log; the user is told what they mean.
    qWarning().noquote() << QStringLiteral("[resolve] failed %1 — %2").arg(pageText, errText.isEmpty() ? message : errText);
    emit failed(page, message);
}

void RemoteResolver::onStartFailed(const QString& error)
{
    timer.stop();
    const QUrl page = currentPage;
    emit failed(page, error);
}

void RemoteResolver::onTimeout()
{
    runner.cancel();
    const QUrl page = currentPage;
    const QString message = tr("yt-dlp did not answer within %1 s").arg((timer.interval() + 999) / 1000);
    qWarning().noquote() << QStringLiteral("[resolve] failed %1 — %2").arg(page.toString(), message);
    emit failed(page, message);
}
