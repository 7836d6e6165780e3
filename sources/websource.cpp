#include "sources/websource.h"

#include "sources/streamresolver.h"

WebSource::WebSource(StreamResolver* r, QObject* parent, qint64 lifetime)
    : MediaSource(parent)
    , resolver(r)
    , lifetimeMs(lifetime)
{
    clock.start();
    connect(resolver, &StreamResolver::resolved, this, &WebSource::onResolved);
    connect(resolver, &StreamResolver::failed, this, &WebSource::onFailed);
}

void WebSource::setClock(std::function<qint64()> n)
{
    clockOverride = std::move(n);
}

qint64 WebSource::now() const
{
    return clockOverride ? clockOverride() : clock.elapsed();
}

void WebSource::resolveStream(const Track& track)
{
    const auto it = cache.constFind(track.url);
    if (it != cache.constEnd()) {
        if (now() - it->resolvedAt <= lifetimeMs) {
            // A pending request of another page goes on untouched.
            emit streamResolved(track, it->stream);
            return;
        }
        cache.erase(it);
    }
    // Its answer is on the way and will carry the first request's track.
    if (pending && track.url == current.url)
        return;
    ask(track);
}

void WebSource::refreshStream(const Track& track)
{
    cache.remove(track.url);
    ask(track);
}

void WebSource::ask(const Track& track)
{
    current = track;
    pending = true;
    resolver->resolve(track.url);
}

void WebSource::onResolved(const QUrl& pageUrl, const QUrl& streamUrl)
{
    // Every answer is kept, also one that nobody waits for any more.
    cache.insert(pageUrl, Entry{streamUrl, now()});
    if (pending && pageUrl == current.url) {
        // Cleared first: a receiver may ask for the next track right away.
        pending = false;
        emit streamResolved(current, streamUrl);
    }
}

void WebSource::onFailed(const QUrl& pageUrl, const QString& message)
{
    if (pending && pageUrl == current.url) {
        pending = false;
        emit streamFailed(current, message);
    }
}
