#pragma once

#include "sources/mediasource.h"

class StreamResolver;
class WebSource;

// The one media source the rest of the program talks to: it hands each
// request to the source for the track's kind (local file, Subsonic song,
// web page) and passes the answers on as its own.
class MediaSources : public MediaSource
{
    Q_OBJECT

public:
    // The resolver serves web tracks; it is not owned.
    MediaSources(StreamResolver* resolver, QObject* parent);

    MediaSource* sourceFor(const Track& track) const;
    // How long a cover download may go without any data before it fails
    // (30 s unless changed).
    void setTransferTimeout(int ms);
    static constexpr int defaultTransferTimeoutMs = 30000;

    void resolveStream(const Track& track) override;
    void refreshStream(const Track& track) override;
    void resolveArt(const Track& track) override;

private:
    MediaSource* fileSource;
    MediaSource* subsonicSource;
    WebSource* webSource;
};
