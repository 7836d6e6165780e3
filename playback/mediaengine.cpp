#include "playback/mediaengine.h"

#include "playback/streambuffer.h"

#include <QAudioBuffer>
#include <QAudioBufferOutput>
#include <QAudioDevice>
#include <QAudioOutput>
#include <QMediaDevices>
#include <QtMultimedia/qtaudio.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace {

float linearGain(float level)
{
    return QtAudio::convertVolume(level, QtAudio::LogarithmicVolumeScale, QtAudio::LinearVolumeScale);
}

QList<float> zeroBands()
{
    return QList<float>(SpectrumAnalyzer::bandCount, 0.0f);
}

// Sums the channels of every frame into one mono sample; the result is the
// mean, accumulated in double. Non-finite float input counts as silence so
// that it never reaches the bands or the amplitude (integers always are finite).
template<typename T>
void mixDown(const T* data, int frames, int channels, double scale, float* out)
{
    const double perChannel = scale / channels;
    for (int f = 0; f < frames; ++f) {
        const T* frame = data + qsizetype(f) * channels;
        double sum = 0.0;
        for (int c = 0; c < channels; ++c) {
            if constexpr (std::is_floating_point_v<T>) {
                if (!std::isfinite(frame[c]))
                    continue;
            }
            sum += double(frame[c]);
        }
        out[f] = float(sum * perChannel);
    }
}

// The container's tags, with the playing audio track's filling what the
// container lacks: Ogg and Opus keep their comments on the stream, not on
// the container, and the backend reports them only there.
QMediaMetaData streamTags(const QMediaPlayer* player)
{
    QMediaMetaData md = player->metaData();
    const QList<QMediaMetaData> tracks = player->audioTracks();
    if (tracks.isEmpty())
        return md;
    const int active = player->activeAudioTrack();
    const QMediaMetaData& track = tracks.at(active >= 0 && active < tracks.size() ? active : 0);
    for (const QMediaMetaData::Key key : track.keys()) {
        if (!md.keys().contains(key))
            md.insert(key, track.value(key));
    }
    return md;
}

} // namespace

MediaEngine::MediaEngine(QObject* parent)
    : QObject(parent)
{
}

MediaEngine::~MediaEngine()
{
    // The player's teardown waits for a read in progress, and the device
    // must outlive the player's use of it.
    if (stream) {
        stream->abort();
        if (player)
            player->setSource(QUrl());
        stream.reset();
    }
    // Detach the tap before the children go, so no buffer arrives half-destroyed.
    if (player)
        player->setAudioBufferOutput(nullptr);
    // Left to the children's teardown, the tap would go after the player
    // (made later) and its destructor would still reach for the player.
    delete bufferOutput;
    bufferOutput = nullptr;
}

void MediaEngine::init()
{
    if (player)
        return;
    player = new QMediaPlayer(this);
    audioOutput = new QAudioOutput(this);
    player->setAudioOutput(audioOutput);
    applyOutputDevice();
    audioOutput->setVolume(linearGain(volume));

    devices = new QMediaDevices(this);
    connect(devices, &QMediaDevices::audioOutputsChanged, this, &MediaEngine::applyOutputDevice);

    connect(player, &QMediaPlayer::positionChanged, this, [this](qint64 ms) {
        // A stream cut short ends with its length as the position; where
        // playback got to is the report before, and a fresh stream resumes there.
        if (stream && player->duration() > 0 && ms >= player->duration() && stream->failed())
            return;
        lastPositionMs = ms;
        lastPositionAt.start();
        emit positionChanged(ms);
    });
    connect(player, &QMediaPlayer::durationChanged, this, &MediaEngine::durationChanged);
    connect(player, &QMediaPlayer::mediaStatusChanged, this, &MediaEngine::onStatus);
    connect(player, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState state) {
        // Only time played counts after the last position report.
        if (state == QMediaPlayer::PausedState)
            lastPositionAt.invalidate();
        emit playbackStateChanged(state);
    });
    connect(player, &QMediaPlayer::errorOccurred, this, &MediaEngine::onError);
    connect(player, &QMediaPlayer::metaDataChanged, this, [this] { emit metaDataChanged(streamTags(player)); });
    connect(player, &QMediaPlayer::tracksChanged, this, [this] { emit metaDataChanged(streamTags(player)); });

    if (visualizerWanted)
        setVisualizerActive(true);
}

void MediaEngine::load(QUrl url, bool autoplay, quint64 id)
{
    if (!player)
        return;
    failureReported = false;
    streamReleased = false;
    lastPositionAt.invalidate();
    streamLoaded = false;
    reopened = false;
    reopening = false;
    autoplayWanted = autoplay;
    if (stream) {
        // Given back before the next stream starts to arrive: on a small
        // temporary folder the one before may hold all of its room. Ended
        // first, since the player waits for a read in progress when it
        // changes source.
        stream->abort();
        player->setSource(QUrl());
        stream.reset();
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
        // The backend reads http itself only from servers that honour byte
        // ranges: from any other it loses the start of the stream when it
        // seeks back after probing. A device it can seek in plays them all.
        stream = std::make_unique<StreamBuffer>(url);
        stream->setOpening(true);
        streamUrl = url;
        loadId = id;
        player->setSourceDevice(stream.get());
    } else {
        // The player ignores a source equal to the one it has, so a reload of
        // the same URL (repeat) goes through an empty source.
        if (url == player->source())
            player->setSource(QUrl());
        loadId = id;
        player->setSource(url);
    }
    if (autoplay)
        player->play();
}

void MediaEngine::play()
{
    if (!player)
        return;
    if (streamReleased) {
        load(streamUrl, true, loadId);
        return;
    }
    autoplayWanted = true;
    player->play();
}

void MediaEngine::pause()
{
    autoplayWanted = false;
    if (player)
        player->pause();
}

void MediaEngine::stop()
{
    if (!player)
        return;
    autoplayWanted = false;
    reopening = false;
    if (stream && !streamReleased && stream->downloading()) {
        // The backend's next start waits for a read in progress, which on a
        // server that stopped sending lasts until the download gives up.
        // Released now, the read returns at once and a Play starts afresh;
        // a download already over keeps its bytes for the Play.
        stream->abort();
        streamReleased = true;
    }
    player->stop();
}

void MediaEngine::setPosition(qlonglong ms)
{
    if (player)
        player->setPosition(ms);
}

void MediaEngine::setVolume(float level)
{
    volume = level;
    if (audioOutput)
        audioOutput->setVolume(linearGain(level));
}

void MediaEngine::setAudioDevice(QByteArray id)
{
    deviceId = id;
    applyOutputDevice();
}

void MediaEngine::setVisualizerActive(bool on)
{
    if (!player) {
        visualizerWanted = on;
        return;
    }
    if ((bufferOutput != nullptr) == on)
        return;
    if (on) {
        bufferOutput = new QAudioBufferOutput(this);
        connect(bufferOutput, &QAudioBufferOutput::audioBufferReceived, this, &MediaEngine::onAudioBuffer);
        player->setAudioBufferOutput(bufferOutput);
        return;
    }
    player->setAudioBufferOutput(nullptr);
    delete bufferOutput;
    bufferOutput = nullptr;
    emit amplitudeChanged(0.0f);
    analyzer.reset();
    emit spectrumChanged(zeroBands());
}

void MediaEngine::applyOutputDevice()
{
    if (!audioOutput)
        return;
    QAudioDevice target;
    if (!deviceId.isEmpty()) {
        const QList<QAudioDevice> outputs = QMediaDevices::audioOutputs();
        for (const QAudioDevice& device : outputs) {
            if (device.id() == deviceId) {
                target = device;
                break;
            }
        }
    }
    // An absent device plays on the default; the chosen id stays, so the
    // device is taken as soon as it appears.
    if (target.isNull())
        target = QMediaDevices::defaultAudioOutput();
    if (audioOutput->device() != target)
        audioOutput->setDevice(target);
}

bool MediaEngine::takeFailure()
{
    if (failureReported)
        return false;
    failureReported = true;
    return true;
}

QString MediaEngine::streamFailureText() const
{
    switch (stream ? stream->failure() : StreamBuffer::Failure::None) {
    case StreamBuffer::Failure::NoSpace:
        return tr("No space left for the stream in the temporary folder");
    case StreamBuffer::Failure::Unreachable:
        return tr("The server cannot send this part of the stream");
    default:
        return tr("The connection to the stream was cut short");
    }
}

void MediaEngine::reportWherePlaybackGotTo()
{
    // Position reports come a tenth of a second apart, and the backend plays
    // on after the last one until it fails or runs out: a fresh stream that
    // resumed at that report would repeat what was heard since.
    if (!lastPositionAt.isValid())
        return;
    const qint64 reached = lastPositionMs + std::min<qint64>(lastPositionAt.elapsed(), 1000);
    lastPositionAt.invalidate();
    const qint64 length = player->duration();
    emit positionChanged(length > 0 ? std::min(reached, length - 1) : reached);
}

bool MediaEngine::reopenWaiting()
{
    if (!stream || streamLoaded || reopened || !stream->openingWasCut())
        return false;
    // Its analysis cut short, the backend could not make the stream out (a
    // large tag before the audio from a slow server): opened once more,
    // waiting for every byte, after the failed opening has unwound.
    reopened = true;
    reopening = true;
    const quint64 id = loadId;
    QMetaObject::invokeMethod(
        this,
        [this, id] {
            if (!reopening || id != loadId || !stream)
                return;
            reopening = false;
            stream->setOpening(false);
            player->setSource(QUrl());
            stream->seek(0);
            player->setSourceDevice(stream.get());
            if (autoplayWanted)
                player->play();
        },
        Qt::QueuedConnection);
    return true;
}

void MediaEngine::onStatus(QMediaPlayer::MediaStatus status)
{
    if (reopening)
        return;
    if (status == QMediaPlayer::InvalidMedia && reopenWaiting())
        return;
    if (stream && status != QMediaPlayer::LoadingMedia && status != QMediaPlayer::NoMedia)
        stream->setOpening(false);
    if (status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferingMedia
        || status == QMediaPlayer::BufferedMedia || status == QMediaPlayer::EndOfMedia)
        streamLoaded = true;
    if (status == QMediaPlayer::EndOfMedia && stream && !streamReleased && stream->failed()) {
        reportWherePlaybackGotTo();
        // Most decoders end quietly where the bytes stop; the track did not
        // end, its connection did.
        onError(QMediaPlayer::NetworkError, streamFailureText());
        return;
    }
    if (status == QMediaPlayer::InvalidMedia && streamReleased)
        return;
    if (status == QMediaPlayer::InvalidMedia && !takeFailure())
        return;
    emit mediaStatusChanged(status, loadId);
}

void MediaEngine::onError(QMediaPlayer::Error error, const QString& errorString)
{
    // The download let go by a Stop fails the backend's reads: no fault of the track.
    if (streamReleased && error != QMediaPlayer::NoError)
        return;
    if (reopening || (error != QMediaPlayer::NoError && reopenWaiting()))
        return;
    if (error != QMediaPlayer::NoError && stream && !failureReported)
        reportWherePlaybackGotTo();
    if (error != QMediaPlayer::NoError && !takeFailure())
        return;
    // The backend only sees a read that failed; the stream knows why.
    const StreamBuffer::Failure why = stream ? stream->failure() : StreamBuffer::Failure::None;
    if (error != QMediaPlayer::NoError
        && (why == StreamBuffer::Failure::NoSpace || why == StreamBuffer::Failure::Unreachable)) {
        emit errorOccurred(error, streamFailureText(), loadId);
        return;
    }
    emit errorOccurred(error, errorString, loadId);
}

void MediaEngine::onAudioBuffer(const QAudioBuffer& buffer)
{
    // A buffer still queued from a tap that was just removed: capture is off,
    // and nothing may follow the zeros that switching it off sent.
    if (player && !bufferOutput)
        return;
    const int sampleCount = int(buffer.sampleCount());
    if (sampleCount <= 0)
        return;
    const QAudioFormat format = buffer.format();
    const int channels = std::max(format.channelCount(), 1);
    const int frames = sampleCount / channels;
    if (frames <= 0)
        return;

    double scale = 1.0;
    switch (format.sampleFormat()) {
    case QAudioFormat::Int16:
        scale = 1.0 / 32768.0;
        break;
    case QAudioFormat::Int32:
        scale = 1.0 / 2147483648.0;
        break;
    case QAudioFormat::Float:
        break;
    default:
        return;
    }

    monoBuffer.resize(size_t(frames));
    float* mono = monoBuffer.data();
    switch (format.sampleFormat()) {
    case QAudioFormat::Int16:
        mixDown(buffer.constData<qint16>(), frames, channels, scale, mono);
        break;
    case QAudioFormat::Int32:
        mixDown(buffer.constData<qint32>(), frames, channels, scale, mono);
        break;
    default:
        mixDown(buffer.constData<float>(), frames, channels, scale, mono);
        break;
    }

    double squares = 0.0;
    for (int f = 0; f < frames; ++f)
        squares += double(mono[f]) * double(mono[f]);
    const double rms = std::sqrt(squares / frames);

    int sampleRate = format.sampleRate();
    if (sampleRate < 1)
        sampleRate = 48000;

    bool analysed = false;
    for (int f = 0; f < frames; ++f)
        analysed = analyzer.feed(mono[f], sampleRate) || analysed;
    if (!analysed)
        return;

    emit amplitudeChanged(std::min(float(rms) * 2.2f, 1.0f));
    emit spectrumChanged(QList<float>(std::begin(analyzer.bands), std::end(analyzer.bands)));
}
