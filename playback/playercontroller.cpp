#include "playback/playercontroller.h"

#include <QDebug>
#include <QHash>
#include <QStringView>
#include <QThread>

#include <utility>

#include "playback/mediaengine.h"
#include "playback/metadataprobe.h"
#include "sources/mediasources.h"

namespace {

// Tracks this long or shorter are never prefetched for; longer ones are, once
// at most this much of them is left.
constexpr qint64 prefetchWindowMs = 20000;

// Fresh streams a web track gets per start before a failure skips it.
constexpr int maxRefreshesPerStart = 3;

// A stream that ends before this much of it played, while its length is
// longer by more than this, did not play: the connection or the server gave out.
constexpr qint64 earlyEndMs = 1000;

bool isLossless(QStringView suffix)
{
    // Compared in place: the rank is asked for every local track entering
    // the queue, so no lower-cased copy and no set lookup per track.
    static const QLatin1StringView lossless[] = {
        QLatin1StringView("flac"), QLatin1StringView("wav"), QLatin1StringView("wave"), QLatin1StringView("aiff"),
        QLatin1StringView("aif"),  QLatin1StringView("alac"), QLatin1StringView("ape"), QLatin1StringView("wv"),
        QLatin1StringView("tta"),  QLatin1StringView("tak")};
    for (const QLatin1StringView& s : lossless) {
        if (suffix.compare(s, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

char16_t asciiLower(char16_t c)
{
    // Only A to Z change; every other code unit, accented letters included, is returned as it is.
    // Texts outside ASCII must therefore be lower-cased before they are hashed or compared.
    return c >= u'A' && c <= u'Z' ? char16_t(c + (u'a' - u'A')) : c;
}

bool isAscii(QStringView text)
{
    // An empty text counts as ASCII, so a missing artist or title costs no lower-cased copy.
    for (QChar c : text) {
        if (c.unicode() >= 0x80)
            return false;
    }
    return true;
}

// The duplicate key of a local track: artist and title, trimmed and
// lower-cased. Built without copies for the common all-ASCII texts (the key
// views the track's own strings and lowers while comparing); other texts are
// lower-cased in full into strings the caller keeps alive.
struct DuplicateKey
{
    QStringView artist;
    QStringView title;
    size_t hash = 0;

    static bool equal(QStringView a, QStringView b)
    {
        if (a.size() != b.size())
            return false;
        for (qsizetype i = 0; i < a.size(); ++i) {
            if (asciiLower(a[i].unicode()) != asciiLower(b[i].unicode()))
                return false;
        }
        return true;
    }
    friend bool operator==(const DuplicateKey& a, const DuplicateKey& b)
    {
        // The stored hash is compared first, so the character loops run only for keys that very
        // probably match.
        return a.hash == b.hash && equal(a.artist, b.artist) && equal(a.title, b.title);
    }
    friend size_t qHash(const DuplicateKey& key, size_t seed) { return key.hash ^ seed; }
};

// False for a track whose trimmed artist and title are both empty: it has no
// key and is never merged.
bool duplicateKey(const Track& track, QList<QString>& lowered, DuplicateKey* key)
{
    QStringView artist = QStringView(track.artist).trimmed();
    QStringView title = QStringView(track.title).trimmed();
    // One of the two is enough for a key: a track with a title and no artist merges with others of
    // the same title that also lack an artist.
    if (artist.isEmpty() && title.isEmpty())
        return false;
    if (!isAscii(artist)) {
        // The view points at the string's character data, which stays where it is when the list
        // grows and moves its QString objects. Keys made earlier therefore remain valid for as
        // long as the list lives.
        lowered.append(artist.toString().toLower());
        artist = lowered.last();
    }
    if (!isAscii(title)) {
        lowered.append(title.toString().toLower());
        title = lowered.last();
    }
    size_t h = 1469598103934665603ull;
    auto mix = [&h](QStringView text) {
        for (QChar c : text)
            h = (h ^ asciiLower(c.unicode())) * 1099511628211ull;
        // The separator marks where a field ends, so that artist "ab" with title "c" feeds the
        // hash a different sequence from "a" with "bc".
        h = (h ^ 0x1F) * 1099511628211ull;
    };
    mix(artist);
    mix(title);
    *key = {artist, title, h};
    return true;
}

// Two texts of one tag that differ only in blanks and punctuation: the
// backend's copy of a tag the library read whole, not a new value.
bool sameTagText(const QString& a, const QString& b)
{
    auto letters = [](const QString& s) {
        QString out;
        out.reserve(s.size());
        for (const QChar c : s) {
            if (c.isLetterOrNumber())
                out.append(c);
        }
        return out;
    };
    return letters(a) == letters(b);
}

QString logName(const Track& track)
{
    return track.artist.isEmpty() ? track.title : track.artist + QStringLiteral(" — ") + track.title;
}

// Whether a pattern means the same inside "(?:…)|(?:…)" as alone: no groups
// (so no back-references or numbered recursion to renumber), nothing that
// reaches past its own end (\Q without \E, a comment in extended mode), and
// no inline options, verbs or recursion into the whole pattern.
bool canJoin(const QRegularExpression& re)
{
    if (re.captureCount() != 0)
        return false;
    // These are plain text searches, so a harmless use such as a literal # is refused too. That
    // costs only a separate search for the pattern, while joining a wrong one would change what is
    // ignored.
    const QString p = re.pattern();
    if (p.contains(QLatin1String("\\Q")) || p.contains(QLatin1Char('#')) || p.contains(QLatin1String("\\g"))
        || p.contains(QLatin1String("\\k")) || p.contains(QLatin1String("(*")))
        return false;
    // Finds "(?" unless a non-capturing group or a lookaround follows. "(?:live|demo)" can be
    // joined, while "(?i)live" is kept apart.
    static const QRegularExpression special(QStringLiteral("\\(\\?(?![:=!]|<[=!])"));
    return !special.match(p).hasMatch();
}

} // namespace

int qualityTier(const Track& track)
{
    if (!track.url.isLocalFile())
        return -1;
    const QString path = track.url.path();
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    // A dot before the last slash belongs to a folder: in "/a.b/song" the dot is at 2 and the
    // slash at 4, so the file has no suffix and ranks 1. "/a/song.FLAC" ranks 2, as case is
    // ignored.
    if (dot <= slash)
        return 1;
    return isLossless(QStringView(path).mid(dot + 1)) ? 2 : 1;
}

QList<Track> applyPreferHq(const QList<Track>& tracks, int mode, int* start)
{
    // The list comes back as it was and start is not touched, not even when it is out of range.
    if (mode <= 0 || tracks.size() < 2)
        return tracks;

    QList<Track> result;
    result.reserve(tracks.size());
    // Ranks are read from the file name, so they are worked out only when
    // two copies meet (-2: not yet).
    QList<int> tiers;
    tiers.reserve(tracks.size());
    // The keys view strings of the input tracks or of lowered, never those of result, so replacing
    // an entry in result cannot leave a key dangling.
    QHash<DuplicateKey, qsizetype> firstCopy; // key -> index in result
    firstCopy.reserve(tracks.size());
    QList<QString> lowered; // backs the keys of non-ASCII texts
    QList<qsizetype> mapped; // input index -> index in result
    mapped.reserve(tracks.size());

    for (const Track& track : tracks) {
        DuplicateKey key;
        // Remote tracks and tracks without a key skip the lookup and are always kept.
        if (track.url.isLocalFile() && duplicateKey(track, lowered, &key)) {
            const auto it = firstCopy.constFind(key);
            if (it != firstCopy.constEnd()) {
                const qsizetype k = *it;
                if (tiers.at(k) == -2)
                    tiers[k] = qualityTier(result.at(k));
                const int tier = qualityTier(track);
                // With mode 1 a FLAC replaces an MP3, but of two MP3s the first stays whatever the
                // bitrates. With mode 2 a 320 copy also replaces a 192 one of the same rank. On a
                // full tie the earlier copy wins.
                const bool better =
                    tier > tiers.at(k) || (tier == tiers.at(k) && mode != 1 && track.bitrate > result.at(k).bitrate);
                if (better) {
                    result[k] = track;
                    tiers[k] = tier;
                }
                mapped.append(k);
                continue;
            }
            // The track is appended just below, so the present size is the index it will get.
            firstCopy.insert(key, result.size());
        }
        mapped.append(result.size());
        result.append(track);
        tiers.append(-2);
    }

    // For A.mp3, B.mp3, A.flac with equal tags on both A files, mapped is 0, 1, 0 and the result
    // is A.flac, B.mp3; a start of 2 becomes 0.
    if (start && *start >= 0 && *start < tracks.size())
        *start = int(mapped.at(*start));
    return result;
}

PlayerController::PlayerController(MediaSources* s, QObject* parent)
    : QObject(parent)
    , engineThread(new QThread(this))
    , engine(new MediaEngine)
    , sources(s)
{
    qRegisterMetaType<QMediaPlayer::MediaStatus>();
    qRegisterMetaType<QMediaPlayer::PlaybackState>();
    qRegisterMetaType<QMediaPlayer::Error>();
    qRegisterMetaType<QMediaMetaData>();
    qRegisterMetaType<QList<float>>();

    engineThread->setObjectName(QStringLiteral("engine"));
    engine->moveToThread(engineThread);
    connect(engineThread, &QThread::started, engine, &MediaEngine::init);
    connect(engineThread, &QThread::finished, engine, &QObject::deleteLater);

    connect(this, &PlayerController::engineLoad, engine, &MediaEngine::load);
    connect(this, &PlayerController::enginePlay, engine, &MediaEngine::play);
    connect(this, &PlayerController::enginePause, engine, &MediaEngine::pause);
    connect(this, &PlayerController::engineStop, engine, &MediaEngine::stop);
    connect(this, &PlayerController::engineSetPosition, engine, &MediaEngine::setPosition);
    connect(this, &PlayerController::engineSetVolume, engine, &MediaEngine::setVolume);
    connect(this, &PlayerController::engineSetAudioDevice, engine, &MediaEngine::setAudioDevice);
    connect(this, &PlayerController::engineSetVisualizerActive, engine, &MediaEngine::setVisualizerActive);

    connect(engine, &MediaEngine::positionChanged, this, &PlayerController::onPositionChanged);
    connect(engine, &MediaEngine::durationChanged, this, &PlayerController::onDurationChanged);
    connect(engine, &MediaEngine::mediaStatusChanged, this, &PlayerController::onMediaStatusChanged);
    connect(engine, &MediaEngine::metaDataChanged, this, &PlayerController::onMetaDataChanged);
    connect(engine, &MediaEngine::errorOccurred, this, &PlayerController::onErrorOccurred);
    connect(engine, &MediaEngine::playbackStateChanged, this, &PlayerController::onPlaybackStateChanged);
    connect(engine, &MediaEngine::amplitudeChanged, this, &PlayerController::amplitudeChanged);
    connect(engine, &MediaEngine::spectrumChanged, this, &PlayerController::spectrumChanged);

    connect(sources, &MediaSource::streamResolved, this, &PlayerController::onStreamResolved);
    connect(sources, &MediaSource::streamFailed, this, &PlayerController::onStreamFailed);
    connect(sources, &MediaSource::streamBlocked, this, &PlayerController::onStreamBlocked);

    engineThread->start(QThread::InheritPriority);
}

PlayerController::~PlayerController()
{
    engineThread->quit();
    // Waits for the thread to end before the base class deletes the QThread as a child; destroying
    // a running QThread aborts the program.
    engineThread->wait();
}

// ---- transport

void PlayerController::jumpTo(int index)
{
    consecutiveFailures = 0;
    // skipBadTrack ignores a second failure of the URL it skipped last. Forgetting that URL lets a
    // bad track chosen again be reported again.
    lastSkippedUrl.clear();
    apply(planner.jumpTo(index));
}

void PlayerController::pause()
{
    emit enginePause();
}

void PlayerController::stop()
{
    emit engineStop();
}

void PlayerController::togglePlayPause()
{
    if (state == QMediaPlayer::PlayingState)
        emit enginePause();
    else
        play();
}

void PlayerController::next()
{
    consecutiveFailures = 0;
    apply(planner.next());
}

void PlayerController::previous()
{
    consecutiveFailures = 0;
    apply(planner.previous(positionMs));
}

void PlayerController::setPosition(qlonglong ms)
{
    positionMs = ms;
    seekedToMs = ms;
    emit engineSetPosition(ms);
}

void PlayerController::setVolume(float linear)
{
    if (qFuzzyCompare(volumeLevel, linear))
        return;
    volumeLevel = linear;
    emit engineSetVolume(linear);
    emit volumeChanged(linear);
}

void PlayerController::setAudioDevice(const QByteArray& id)
{
    emit engineSetAudioDevice(id);
}

void PlayerController::setRepeatMode(RepeatMode mode)
{
    if (planner.repeat == mode)
        return;
    planner.setRepeat(mode);
    emit repeatModeChanged(mode);
}

void PlayerController::setShuffle(bool on)
{
    if (planner.shuffle == on)
        return;
    planner.setShuffle(on);
    emit shuffleChanged(on);
}

void PlayerController::setPreferHq(int mode)
{
    // Takes effect at the next intake; tracks already queued stay until dedupeQueue runs.
    preferHqMode = mode;
}

void PlayerController::setVisualizerActive(bool on)
{
    emit engineSetVisualizerActive(on);
}

void PlayerController::setCurrentArt(const QUrl& url, const QString& artUrl)
{
    // Art may arrive after the track has changed, so it is taken only when its URL is still the
    // current one. Unchanged art is not announced again.
    if (current.url.isEmpty() || current.url != url || current.artUrl == artUrl)
        return;
    current.artUrl = artUrl;
    planner.updateCurrent(current);
    emit currentTrackChanged(current);
}

// ---- starting tracks

bool PlayerController::isCurrent(const Track& track) const
{
    // Tracks are told apart by URL alone, so two queue entries with the same URL count as the same
    // track here. With no current track nothing matches.
    return !current.url.isEmpty() && current.url == track.url;
}

void PlayerController::playTrack(const Track& track)
{
    metadataReportedUrl.clear();
    positionMs = 0;
    durationMs = 0;
    refreshedUrl.clear();
    refreshes = 0;
    resumePositionMs = 0;

    current = track;
    haltedBeforeLoad = false;
    const quint64 serial = ++startSerial;

    qInfo().noquote() << QStringLiteral("[play] %1%2")
                             .arg(logName(track), isLocalTrack(track) ? QString() : QStringLiteral(" (remote)"));

    emit remotePrefetching(false);
    prefetchDone = false;

    pendingUrl = track.url;
    resolvingInline = true;
    sources->resolveStream(track);
    resolvingInline = false;
    if (serial != startSerial)
        return;

    emit remoteResolving(pendingUrl == track.url);
    emit currentTrackChanged(track);
}

void PlayerController::apply(const NavResult& result)
{
    switch (result.kind) {
    case NavResult::Play:
        playTrack(result.track);
        break;
    case NavResult::Restart:
        positionMs = 0;
        emit engineSetPosition(0);
        break;
    default:
        // Ended leaves the last track current and the engine alone.
        break;
    }
}

// ---- engine reports

void PlayerController::onPositionChanged(qlonglong ms)
{
    positionMs = ms;
    emit positionChanged(ms);
    // While the current track's stream is awaited (a refresh), these reports
    // are the old source's, and a prefetch would displace the request.
    if (!prefetchDone && pendingUrl.isEmpty() && durationMs > prefetchWindowMs
        && durationMs - positionMs <= prefetchWindowMs)
        maybePrefetch();
}

void PlayerController::onDurationChanged(qlonglong ms)
{
    durationMs = ms;
    emit durationChanged(ms);
}

void PlayerController::onPlaybackStateChanged(QMediaPlayer::PlaybackState newState)
{
    state = newState;
    const bool playing = newState == QMediaPlayer::PlayingState;
    if (playing && resumePositionMs > 0 && pendingUrl.isEmpty()) {
        // A refreshed stream resumes once it plays: a seek sent at its loaded
        // report can reach the engine while the new source is still loading,
        // where the backend drops it (stopping the old source reports "loaded"
        // first).
        emit engineSetPosition(resumePositionMs);
        seekedToMs = resumePositionMs;
        resumePositionMs = 0;
    }
    if (playing && pendingUrl.isEmpty() && !playingSince.isValid())
        playingSince.start();
    if (playing) {
        consecutiveFailures = 0;
        lastSkippedUrl.clear();
        refreshedUrl.clear();
        emit remoteResolving(false);
    }
    emit playbackStateChanged(playing);
}

bool PlayerController::isStale(quint64 loadId) const
{
    // While the current track's stream is still awaited the engine is on an
    // older source: its reports say nothing of this track.
    return loadId != loadSerial || !pendingUrl.isEmpty();
}

void PlayerController::onMediaStatusChanged(QMediaPlayer::MediaStatus status, quint64 loadId)
{
    const bool afterFailure = loadId == failedLoad;
    if (isStale(loadId))
        return;

    if (status == QMediaPlayer::EndOfMedia) {
        if (endedEarly()) {
            // Its last report said it reached the end; it got no further
            // than where it was sent, which is where a fresh stream resumes.
            positionMs = seekedToMs;
            failPlayback(tr("The stream ended just after it started"));
            return;
        }
        consecutiveFailures = 0;
        apply(planner.onEnded());
        return;
    }
    if (status == QMediaPlayer::InvalidMedia && !afterFailure)
        skipBadTrack(tr("Unsupported or corrupt file"));
}

bool PlayerController::endedEarly() const
{
    // A stream the backend lost right after opening ends quietly, and its
    // last position report is already the length, so the time it played
    // is what tells.
    if (current.url.isEmpty() || isLocalTrack(current) || durationMs <= 0)
        return false;
    const qint64 played = playingSince.isValid() ? playingSince.elapsed() : 0;
    return played < earlyEndMs && durationMs - seekedToMs > played + earlyEndMs;
}

void PlayerController::onErrorOccurred(QMediaPlayer::Error error, const QString& errorString, quint64 loadId)
{
    if (error == QMediaPlayer::NoError)
        return;
    failedLoad = loadId;
    if (isStale(loadId))
        return;
    failPlayback(errorString);
}

void PlayerController::failPlayback(const QString& message)
{
    if (!current.url.isEmpty() && !isLocalTrack(current)) {
        if (isSubsonicTrack(current)) {
            skipBadTrack(message);
            return;
        }
        if (refreshedUrl != current.url && refreshes < maxRefreshesPerStart) {
            // A web stream URL may have expired or been cut: a fresh one,
            // resumed where playback stopped.
            refreshedUrl = current.url;
            ++refreshes;
            resumePositionMs = positionMs;
            pendingUrl = current.url;
            emit remoteResolving(true);
            sources->refreshStream(current);
            return;
        }
    }
    skipBadTrack(message);
}

void PlayerController::onMetaDataChanged(const QMediaMetaData& md)
{
    if (current.url.isEmpty() || !pendingUrl.isEmpty())
        return;

    QString title = MetadataProbe::tagText(md, QMediaMetaData::Title);
    QString artist = MetadataProbe::tagText(md, QMediaMetaData::ContributingArtist);
    if (artist.isEmpty())
        artist = MetadataProbe::tagText(md, QMediaMetaData::AlbumArtist);
    QString album = MetadataProbe::tagText(md, QMediaMetaData::AlbumTitle);
    const int trackNo = md.value(QMediaMetaData::TrackNumber).toInt();
    const qint64 duration = md.value(QMediaMetaData::Duration).toLongLong();

    if (title.isEmpty() && artist.isEmpty() && album.isEmpty())
        return;

    // A text already held is never traded for a lossy copy of itself; what
    // goes on to the queue and the library is the text kept.
    bool changed = false;
    auto merge = [&changed](QString& field, QString& value) {
        if (value.isEmpty() || value == field)
            return;
        if (!field.isEmpty() && sameTagText(field, value)) {
            value = field;
            return;
        }
        field = value;
        changed = true;
    };
    merge(current.title, title);
    merge(current.artist, artist);
    merge(current.album, album);

    if (changed) {
        planner.updateCurrent(current);
        emit currentTrackChanged(current);
    } else if (metadataReportedUrl == current.url) {
        return;
    }
    metadataReportedUrl = current.url;
    emit metadataResolved(current.url, title, artist, album, trackNo, duration);
}

// ---- streams

void PlayerController::onStreamResolved(const Track& track, const QUrl& streamUrl)
{
    if (!isCurrent(track)) {
        emit remotePrefetching(false);
        return;
    }
    if (streamUrl.isEmpty()) {
        // Loading nothing would leave the player silent with no word why.
        failCurrentStream(tr("No playable stream for this track"));
        return;
    }
    pendingUrl.clear();
    playingSince.invalidate();
    seekedToMs = 0;
    emit engineLoad(streamUrl, true, ++loadSerial);
}

void PlayerController::onStreamFailed(const Track& track, const QString& message)
{
    if (!isCurrent(track)) {
        emit remotePrefetching(false);
        return;
    }
    failCurrentStream(message);
}

void PlayerController::onStreamBlocked(const Track& track, const QString& message)
{
    if (!isCurrent(track)) {
        emit remotePrefetching(false);
        return;
    }
    failCurrentStream(message, true);
}

void PlayerController::failCurrentStream(const QString& message, bool halt)
{
    // A failure is an answer too: nothing is awaited any more.
    pendingUrl.clear();
    const auto giveUp = [this, message, halt] {
        if (halt)
            haltOnTrack(message);
        else
            skipBadTrack(message);
    };
    if (!resolvingInline) {
        giveUp();
        return;
    }
    // Answered inside playTrack (a Subsonic song of a removed server, a page
    // URL refused at once): skipping from here would start the next track
    // within this one's start, and a queue of such tracks would recurse once
    // per entry.
    const quint64 serial = startSerial;
    QMetaObject::invokeMethod(
        this,
        [this, serial, giveUp] {
            if (serial == startSerial)
                giveUp();
        },
        Qt::QueuedConnection);
}

void PlayerController::maybePrefetch()
{
    // Set even when nothing turns out to need fetching, so that the planner is asked once per
    // track and not at every position report.
    prefetchDone = true;
    const std::optional<Track> next = planner.peekNext();
    if (!next)
        return;
    // A next track with the current URL must not be requested: onStreamResolved would take the
    // answer for the current track and load it again over the one playing.
    if (isLocalTrack(*next) || isSubsonicTrack(*next) || next->url == current.url)
        return;
    emit remotePrefetching(true);
    sources->resolveStream(*next);
}

// Tells of the current track's failure, once per track: false when there is
// no track or it was told already. `logLine` takes the title and the message.
bool PlayerController::reportBadTrack(const QString& logLine, const QString& message)
{
    if (current.url.isEmpty() || current.url == lastSkippedUrl)
        return false;
    lastSkippedUrl = current.url;
    emit remoteResolving(false);
    qWarning().noquote() << logLine.arg(current.title, message);
    emit trackError(current.title, message);
    return true;
}

void PlayerController::skipBadTrack(const QString& message)
{
    if (!reportBadTrack(QStringLiteral("[play] skipping '%1' — %2"), message))
        return;

    ++consecutiveFailures;
    if (consecutiveFailures >= planner.queue.size()) {
        emit engineStop();
        return;
    }
    apply(planner.skipForward());
}

// Skipping on would only fail the same way for every following track of
// that server, each with a message of its own.
void PlayerController::haltOnTrack(const QString& message)
{
    if (!reportBadTrack(QStringLiteral("[play] stopped at '%1' — %2"), message))
        return;
    haltedBeforeLoad = true;
    emit engineStop();
}

// ---- queue intake

void PlayerController::setIgnorePatterns(const QStringList& patterns)
{
    ignorePatterns.clear();
    ignoreSeparate.clear();
    QStringList joinable;
    for (const QString& raw : patterns) {
        const QString text = raw.trimmed();
        if (text.isEmpty())
            continue;
        QRegularExpression re(text, QRegularExpression::CaseInsensitiveOption);
        if (!re.isValid()) {
            qWarning().noquote() << QStringLiteral("[play] ignoring invalid title pattern '%1': %2")
                                        .arg(text, re.errorString());
            continue;
        }
        ignorePatterns.append(re);
        if (canJoin(re))
            joinable.append(QStringLiteral("(?:") + text + QLatin1Char(')'));
        else
            ignoreSeparate.append(re);
    }
    ignoreJoined = QRegularExpression();
    if (!joinable.isEmpty()) {
        ignoreJoined = QRegularExpression(joinable.join(QLatin1Char('|')), QRegularExpression::CaseInsensitiveOption);
        if (!ignoreJoined.isValid()) {
            // Cannot happen for joinable patterns; matching one by one is always right.
            ignoreJoined = QRegularExpression();
            ignoreSeparate = ignorePatterns;
        }
    }
    if (!ignoreJoined.pattern().isEmpty())
        ignoreJoined.optimize();
    for (QRegularExpression& re : ignoreSeparate)
        re.optimize();
}

bool PlayerController::isIgnored(const QString& title) const
{
    // A default expression has an empty pattern, which matches every title; without the first
    // test, having no joined patterns would ignore every local track.
    if (!ignoreJoined.pattern().isEmpty() && ignoreJoined.match(title).hasMatch())
        return true;
    for (const QRegularExpression& re : ignoreSeparate) {
        if (re.match(title).hasMatch())
            return true;
    }
    return false;
}

QList<Track> PlayerController::filterIncoming(const QList<Track>& tracks, int* start) const
{
    // Without patterns only the quality merge runs.
    if (ignorePatterns.isEmpty() || tracks.isEmpty())
        return applyPreferHq(tracks, preferHqMode, start);

    const int s = start ? *start : -1;
    int kept = -1;
    QList<Track> list;
    list.reserve(tracks.size());
    for (qsizetype i = 0; i < tracks.size(); ++i) {
        const Track& track = tracks.at(i);
        // The start track is kept whatever its title. With start at 3 and only index 1 ignored,
        // two tracks are in the list by then and kept becomes 2.
        if (i == s) {
            kept = int(list.size());
            list.append(track);
            continue;
        }
        if (track.url.isLocalFile() && isIgnored(track.title.trimmed()))
            continue;
        list.append(track);
    }
    // A start outside the list met no track and comes out as -1.
    if (start)
        *start = kept;
    return applyPreferHq(list, preferHqMode, start);
}

void PlayerController::playQueue(const QList<Track>& tracks, int start)
{
    int s = start;
    const QList<Track> list = filterIncoming(tracks, &s);
    consecutiveFailures = 0;
    lastSkippedUrl.clear();
    planner.setQueue(list, s);
    emit queueChanged(planner.queue);

    // The index is read back from the planner. If it points at no track, as with an empty list,
    // the current track is replaced by an empty one and listeners are told.
    if (planner.currentIndex >= 0 && planner.currentIndex < planner.queue.size()) {
        playTrack(planner.queue.at(planner.currentIndex));
        return;
    }
    current = Track();
    emit engineStop();
    emit currentTrackChanged(Track());
}

void PlayerController::enqueue(const QList<Track>& tracks)
{
    if (tracks.isEmpty())
        return;
    // New tracks are merged only among themselves, not with those already queued; dedupeQueue does
    // that for the whole queue.
    planner.enqueue(filterIncoming(tracks, nullptr));
    emit queueChanged(planner.queue);
}

void PlayerController::play()
{
    if (state == QMediaPlayer::PlayingState)
        return;
    if (!current.url.isEmpty()) {
        if (haltedBeforeLoad) {
            // Asked again: told again, or played if the reason has gone.
            lastSkippedUrl.clear();
            playTrack(current);
            return;
        }
        emit enginePlay();
        return;
    }
    if (planner.queue.isEmpty()) {
        if (readyQueue.isEmpty())
            return;
        planner.setQueue(filterIncoming(readyQueue, nullptr), 0);
        emit queueChanged(planner.queue);
    }
    apply(planner.jumpTo(0));
}

void PlayerController::clearQueue()
{
    // The current track and the engine are left alone, so what is playing goes on.
    planner.clear();
    consecutiveFailures = 0;
    lastSkippedUrl.clear();
    emit queueChanged(planner.queue);
}

int PlayerController::dedupeQueue()
{
    const QList<Track>& entries = planner.queue;
    const qsizetype n = entries.size();
    if (n < 2)
        return 0;
    int c = planner.currentIndex;

    QList<Track> list;
    list.reserve(n);
    QHash<QString, int> firstByKey;
    QList<int> mapped;
    mapped.reserve(n);
    for (const Track& track : entries) {
        // The first pass merges entries with equal keys, remote ones included; the second, through
        // filterIncoming, applies the ignore patterns and the quality merge.
        const QString key = indexKey(track);
        const auto it = firstByKey.constFind(key);
        if (it != firstByKey.constEnd()) {
            mapped.append(*it);
            continue;
        }
        firstByKey.insert(key, int(list.size()));
        mapped.append(int(list.size()));
        list.append(track);
    }
    // For keys a, b, a, c mapped is 0, 1, 0, 2, so a current index of 3 becomes 2.
    if (c >= 0 && c < n)
        c = mapped.at(c);

    list = filterIncoming(list, &c);
    // Both passes can only shorten the list, so an equal length means that nothing was merged and
    // the queue is left as it is.
    if (list.size() == n)
        return 0;
    planner.setQueue(list, c);
    emit queueChanged(planner.queue);
    return int(n - list.size());
}

void PlayerController::setReadyQueue(const QList<Track>& tracks)
{
    readyQueue = tracks;
    emit readyQueueChanged();
}
