#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QUrl>

#include <functional>

#include "core/track.h"
#include "sources/mediasource.h"

class StreamResolver;

// The source of web tracks: stream URLs come from the resolver and are kept,
// by page URL, while younger than the lifetime. One resolver request is
// outstanding at a time; only the answer for the latest one is passed on.
class WebSource : public MediaSource
{
    Q_OBJECT

public:
    struct Entry
    {
        QUrl stream;
        qint64 resolvedAt = 0;
    };

    // The resolver is not owned and must outlive the web source.
    WebSource(StreamResolver* resolver, QObject* parent, qint64 lifetimeMs);

    void resolveStream(const Track& track) override;
    void refreshStream(const Track& track) override;

    // Tests replace the monotonic clock (milliseconds) to reach the
    // lifetime's edges without waiting.
    void setClock(std::function<qint64()> now);

private:
    void onResolved(const QUrl& pageUrl, const QUrl& streamUrl);
    void onFailed(const QUrl& pageUrl, const QString& message);
    void ask(const Track& track);
    qint64 now() const;

    StreamResolver* resolver;
    Track current;
    bool pending = false;
    QHash<QUrl, Entry> cache;
    QElapsedTimer clock;
    qint64 lifetimeMs;
    std::function<qint64()> clockOverride;
};
