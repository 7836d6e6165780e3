/*
 * Keeps a local socket to a running Discord client and sends it the current track as JSON frames.
 * tryConnect() walks the candidate sockets, onConnected() sends the handshake, and the READY event
 * in onReadyRead() sets ready, after which player signals reach pushActivity() through a debounce
 * timer. While presence is enabled, a lost connection or a walk without a result starts a timer
 * that repeats the walk from the first candidate. A socket that stays silent after the handshake
 * passes the walk on to the next candidate instead.
 */
#include "integration/discordpresence.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLocalSocket>
#include <QMediaPlayer>
#include <QTimer>
#include <QtEndian>

#include <sys/socket.h>
#include <unistd.h>

#include "core/keys.h"
#include "core/settings.h"
#include "core/track.h"
#include "playback/playercontroller.h"

namespace {

constexpr int connectWaitMs = 200;
constexpr int reconnectMs = 15000;
constexpr int updateDebounceMs = 2000;
constexpr int fieldMax = 128;

// The whole walk over the candidates blocks the GUI thread, so it gets a
// budget of its own on top of the wait per candidate.
constexpr int walkBudgetMs = 1000;

// Sockets under the temporary folders can be created by any local user;
// only a peer running as this user is taken for the Discord client.
bool peerIsThisUser(qintptr fd)
{
    struct ucred cred {};
    socklen_t len = sizeof(cred);
    // The kernel fills in the credentials, not the peer. A failed call or an unexpected length
    // counts as a different user, so the candidate is refused.
    if (::getsockopt(int(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred))
        return false;
    return cred.uid == ::getuid();
}

} // namespace

QStringList candidateSocketNames()
{
    QStringList bases;
    for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
        const QString value = qEnvironmentVariable(var);
        if (!value.isEmpty() && !bases.contains(value))
            bases << value;
    }
    const QString tmp = QStringLiteral("/tmp");
    if (!bases.contains(tmp))
        bases << tmp;

    const QStringList subs{QString(), QStringLiteral("snap.discord/"),
                           QStringLiteral("app/") + discordFlatpakAppId + QLatin1Char('/')};
    QStringList names;
    names.reserve(int(bases.size() * subs.size() * 10));
    // The order must be the same from call to call, because onHandshakeTimeout() resumes by index
    // in a newly built list. With XDG_RUNTIME_DIR=/run/user/1000 and the other variables unset
    // there are 2 x 3 x 10 = 60 names: 0 to 9 directly in /run/user/1000, 10 to 19 in its
    // snap.discord folder, and those under /tmp from 30 on.
    for (const QString& base : std::as_const(bases))
        for (const QString& sub : subs)
            for (int i = 0; i < 10; ++i)
                names << QStringLiteral("%1/%2discord-ipc-%3").arg(base, sub).arg(i);
    return names;
}

QString clampField(const QString& text)
{
    const QString t = text.trimmed();
    if (t.size() < 2)
        return {};
    // Counted after trimming: 128 units pass unchanged, 200 are cut to 128, or to 127 when the
    // unit at index 127 opens a surrogate pair.
    if (t.size() <= fieldMax)
        return t;
    // A pair split at the limit would leave half a character, which the JSON
    // writer cannot encode.
    return t.left(t.at(fieldMax - 1).isHighSurrogate() ? fieldMax - 1 : fieldMax);
}

DiscordPresence::DiscordPresence(PlayerController* player, QObject* parent)
    : QObject(parent), player(player)
{
    enabled = Settings::app().get(keys::discordEnabled);
    appId = effectiveAppId();
    // Returning here leaves the socket and the timers null, so setEnabled() then only records its
    // flag.
    if (appId.isEmpty()) {
        qInfo("Discord RPC: no application ID set; presence disabled.");
        return;
    }

    socket = new QLocalSocket(this);
    connect(socket, &QLocalSocket::readyRead, this, &DiscordPresence::onReadyRead);
    connect(socket, &QLocalSocket::disconnected, this, &DiscordPresence::onDisconnected);

    reconnectTimer = new QTimer(this);
    reconnectTimer->setSingleShot(true);
    reconnectTimer->setInterval(reconnectMs);
    connect(reconnectTimer, &QTimer::timeout, this, &DiscordPresence::tryConnect);

    updateTimer = new QTimer(this);
    updateTimer->setSingleShot(true);
    updateTimer->setInterval(updateDebounceMs);
    connect(updateTimer, &QTimer::timeout, this, &DiscordPresence::pushActivity);

    handshakeTimer = new QTimer(this);
    handshakeTimer->setSingleShot(true);
    handshakeTimer->setInterval(handshakeTimeoutMs);
    connect(handshakeTimer, &QTimer::timeout, this, &DiscordPresence::onHandshakeTimeout);

    if (player) {
        connect(player, &PlayerController::currentTrackChanged, this, &DiscordPresence::scheduleUpdate);
        connect(player, &PlayerController::playbackStateChanged, this, [this](bool) { scheduleUpdate(); });
    }

    // Comes last because the walk runs synchronously and may already start reconnectTimer or
    // handshakeTimer.
    tryConnect();
}

DiscordPresence::~DiscordPresence()
{
    if (socket) {
        // Our own handlers must not run while the members go away.
        socket->disconnect(this);
        clearAndDisconnect();
    }
}

QString DiscordPresence::effectiveAppId()
{
    const QString configured = Settings::app().get(keys::discordAppId).trimmed();
    return configured.isEmpty() ? QString(discordDefaultAppId).trimmed() : configured;
}

void DiscordPresence::setEnabled(bool on)
{
    if (on == enabled)
        return;
    // Set before clearAndDisconnect(), since the disconnect can run onDisconnected(), which starts
    // the retry timer while enabled is true.
    enabled = on;
    if (!socket)
        return;
    if (on) {
        qInfo("[discord] enabled");
        tryConnect();
        return;
    }
    qInfo("[discord] disabled; clearing status");
    reconnectTimer->stop();
    clearAndDisconnect();
}

void DiscordPresence::clearAndDisconnect()
{
    if (socket->state() != QLocalSocket::ConnectedState)
        return;
    // With ready cleared, pushActivity() sends a null activity, which takes the status down in the
    // client. The flush hands that frame to the system before the socket closes.
    ready = false;
    pushActivity();
    socket->flush();
    socket->disconnectFromServer();
}

void DiscordPresence::tryConnect()
{
    connectFrom(0);
}

void DiscordPresence::connectFrom(int first)
{
    if (!enabled || !socket || socket->state() != QLocalSocket::UnconnectedState)
        return;

    const QDeadlineTimer walk(walkBudgetMs);
    const QStringList names = candidateSocketNames();
    for (int i = qMax(0, first); i < names.size(); ++i) {
        const QString& name = names.at(i);
        // Each wait is capped by what is left of the budget: after 950 ms a candidate gets 50 ms
        // instead of 200. At 0 the walk ends and the retry timer takes over.
        const int wait = int(qMin<qint64>(connectWaitMs, walk.remainingTime()));
        if (wait <= 0)
            break;
        socket->connectToServer(name, QIODevice::ReadWrite);
        if (socket->waitForConnected(wait)) {
            // Nothing has been written to the socket at this point; the application ID goes out
            // only in onConnected().
            if (peerIsThisUser(socket->socketDescriptor())) {
                // A failed candidate before this one may have scheduled a retry.
                reconnectTimer->stop();
                connectedIndex = i;
                onConnected();
                return;
            }
            qWarning("[discord] ignoring %s: its peer runs as another user", qPrintable(name));
        }
        // Puts the socket back into the unconnected state, which connectToServer() needs for the
        // next candidate.
        socket->abort();
    }
    reconnectTimer->start();
}

void DiscordPresence::onHandshakeTimeout()
{
    if (ready || socket->state() != QLocalSocket::ConnectedState)
        return;
    // Something of ours listens there but is not a client that answers: it
    // must not hold the presence, so the walk goes on past it.
    const int next = connectedIndex + 1;
    qWarning("[discord] %s sent no READY within %d ms; trying the next socket",
             qPrintable(socket->serverName()), handshakeTimeoutMs);
    // The abort can run onDisconnected(), which resets connectedIndex and starts the retry timer.
    // That is why next is computed beforehand and the timer is stopped afterwards: if candidate 3
    // stays silent, the walk goes on at 4 without a retry pending.
    socket->abort();
    readBuffer.clear();
    connectedIndex = -1;
    reconnectTimer->stop();
    connectFrom(next);
}

void DiscordPresence::onConnected()
{
    qInfo("[discord] IPC connected; handshaking");
    ready = false;
    readBuffer.clear();
    // Stopped by READY or by a disconnect; otherwise onHandshakeTimeout() gives up on this socket.
    handshakeTimer->start();
    sendFrame(ipcOpHandshake, QJsonObject{{QStringLiteral("v"), 1}, {QStringLiteral("client_id"), appId}});
}

void DiscordPresence::onReadyRead()
{
    readBuffer += socket->readAll();
    // A frame is an 8-byte header, opcode then payload length, followed by the payload. One read
    // may bring several frames or part of one: with 20 bytes buffered and a length of 30, the loop
    // leaves until all 38 are there.
    while (readBuffer.size() >= 8) {
        const qint32 opcode = qFromLittleEndian<qint32>(readBuffer.constData());
        const qint32 length = qFromLittleEndian<qint32>(readBuffer.constData() + 4);
        if (length < 0 || length > maxFrameLength) {
            qWarning("[discord] frame of %d bytes refused; dropping the connection", int(length));
            socket->abort();
            // Called directly too, so the state is reset whether or not abort() emitted its
            // signal; a second run only restarts the retry timer. The loop must end here because
            // the buffer has been cleared.
            onDisconnected();
            return;
        }
        if (readBuffer.size() < 8 + qsizetype(length))
            return;
        const QByteArray payload = readBuffer.mid(8, length);
        readBuffer.remove(0, 8 + qsizetype(length));
        const QJsonObject object = QJsonDocument::fromJson(payload).object();

        switch (opcode) {
        case ipcOpPing:
            sendFrame(ipcOpPong, object);
            break;
        case ipcOpFrame:
            if (object.value(QStringLiteral("evt")).toString() == QLatin1String("READY")) {
                qInfo("[discord] ready; pushing presence");
                // Must be set before the push, which sends a null activity while ready is false.
                ready = true;
                handshakeTimer->stop();
                pushActivity();
            }
            break;
        case ipcOpClose:
            socket->abort();
            onDisconnected();
            return;
        default:
            break;
        }
    }
}

void DiscordPresence::onDisconnected()
{
    if (ready)
        qInfo("[discord] disconnected; will retry");
    ready = false;
    readBuffer.clear();
    connectedIndex = -1;
    if (handshakeTimer)
        handshakeTimer->stop();
    // No retry is planned while disabled, as setEnabled(true) starts a walk itself.
    if (enabled && reconnectTimer)
        reconnectTimer->start();
}

void DiscordPresence::scheduleUpdate()
{
    // Starting a running timer restarts it, so a burst gives one update: changes at 0 s and 0.5 s
    // lead to a single push at 2.5 s. Changes before READY need no timer, because READY pushes the
    // state of that moment.
    if (enabled && ready)
        updateTimer->start();
}

void DiscordPresence::pushActivity()
{
    if (!socket || socket->state() != QLocalSocket::ConnectedState)
        return;

    // Stays null when there is no track, no player or no READY yet, and a null activity clears the
    // status.
    QJsonValue activity(QJsonValue::Null);
    if (ready && player && !player->currentTrack().url.isEmpty()) {
        const Track track = player->currentTrack();
        const bool playing = player->playbackState() == QMediaPlayer::PlayingState;
        QJsonObject a;
        const QString details = clampField(track.title);
        if (!details.isEmpty())
            a.insert(QStringLiteral("details"), details);
        // Without an artist the album stands in. The prefix counts towards the minimum length: a
        // one-letter artist gives "by X", which passes where the letter alone would be dropped.
        const QString state =
            clampField(track.artist.isEmpty() ? track.album : tr("by %1").arg(track.artist));
        if (!state.isEmpty())
            a.insert(QStringLiteral("state"), state);
        if (playing) {
            // The client counts up from this start time, so it is moved back by the part already
            // played: at 1000000 s and position 90500 ms it is 999910. While paused it is left
            // out, or the count would run on.
            const qint64 start = QDateTime::currentSecsSinceEpoch() - player->position() / 1000;
            a.insert(QStringLiteral("timestamps"), QJsonObject{{QStringLiteral("start"), start}});
        }
        QJsonObject assets{
            {QStringLiteral("large_image"), QStringLiteral("logo")},
            {QStringLiteral("small_image"), playing ? QStringLiteral("playing") : QStringLiteral("paused")},
            {QStringLiteral("small_text"), playing ? tr("Playing") : tr("Paused")},
        };
        const QString largeText = clampField(track.album);
        if (!largeText.isEmpty())
            assets.insert(QStringLiteral("large_text"), largeText);
        a.insert(QStringLiteral("assets"), assets);
        activity = a;
    }

    ++nonceCounter;
    const QJsonObject args{{QStringLiteral("pid"), qint64(QCoreApplication::applicationPid())},
                           {QStringLiteral("activity"), activity}};
    sendFrame(ipcOpFrame, QJsonObject{{QStringLiteral("cmd"), QStringLiteral("SET_ACTIVITY")},
                                      {QStringLiteral("args"), args},
                                      {QStringLiteral("nonce"), QString::number(nonceCounter)}});
}

void DiscordPresence::sendFrame(int opcode, const QJsonObject& payload)
{
    const QByteArray json = QJsonDocument(payload).toJson(QJsonDocument::Compact);
    // Both header halves are overwritten below, so the bytes need no initial value. The length
    // counts UTF-8 bytes, not characters: opcode 1 with 300 bytes of JSON gives 01 00 00 00 2C 01
    // 00 00.
    QByteArray frame(8, Qt::Uninitialized);
    qToLittleEndian<qint32>(opcode, frame.data());
    qToLittleEndian<qint32>(qint32(json.size()), frame.data() + 4);
    frame += json;
    socket->write(frame);
}
