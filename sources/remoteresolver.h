#pragma once

#include <QUrl>

#include "remote/ytdlp.h"
#include "sources/streamresolver.h"

// Resolves a page to the stream of its best audio format with yt-dlp, one
// page at a time: a new request kills the running one, which is never
// answered.
class RemoteResolver : public StreamResolver
{
    Q_OBJECT

public:
    explicit RemoteResolver(QObject* parent = nullptr);

    void resolve(const QUrl& pageUrl) override;

private:
    void onFinished(int exitCode, const QByteArray& out, const QByteArray& err);
    void onStartFailed(const QString& error);

    YtDlp runner;
    QUrl currentPage;
};
