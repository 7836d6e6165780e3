#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QLatin1StringView>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

class PlayerController;
class QLocalSocket;
class QTimer;

// The application ID used when the "discord/appId" setting is empty. The
// project has no registered ID, and the client drops a connection that
// names an unknown one, so the default stays empty and presence then stays
// off until the user enters an ID. The settings dialog shows this value as
// its placeholder.
inline constexpr QLatin1StringView discordDefaultAppId{""};

// The Discord client's Flatpak application ID: its IPC sockets live in a
// folder of that name under the runtime directory.
inline constexpr QLatin1StringView discordFlatpakAppId{"com.discordapp.Discord"};

// The socket paths the Discord client may listen on, in the order they are tried.
QStringList candidateSocketNames();

// Trims a text for a presence field: under 2 characters gives the empty
// text, over 128 UTF-16 units keeps the first 128.
QString clampField(const QString& text);

// Shows the playing track in a running Discord client as Rich Presence,
// over the client's local IPC socket.
class DiscordPresence : public QObject
{
    Q_OBJECT

public:
    // Opcodes of the IPC frames.
    static constexpr int ipcOpHandshake = 0;
    static constexpr int ipcOpFrame = 1;
    static constexpr int ipcOpClose = 2;
    static constexpr int ipcOpPing = 3;
    static constexpr int ipcOpPong = 4;

    // A frame longer than this is a protocol error, never buffered.
    static constexpr qint32 maxFrameLength = 1024 * 1024;

    // How long a connected socket may take to answer the handshake with
    // READY before it is dropped and the next candidate is tried.
    static constexpr int handshakeTimeoutMs = 5000;

    explicit DiscordPresence(PlayerController* player, QObject* parent = nullptr);
    ~DiscordPresence() override;

    void setEnabled(bool on);

    static QString effectiveAppId();

private:
    void tryConnect();
    // Walks the candidates from the given index on.
    void connectFrom(int first);
    void onHandshakeTimeout();
    void onConnected();
    void onReadyRead();
    void onDisconnected();
    void scheduleUpdate();
    void pushActivity();
    void sendFrame(int opcode, const QJsonObject& payload);
    void clearAndDisconnect();

    // Guarded: the window deletes the player before the presence.
    QPointer<PlayerController> player;
    QLocalSocket* socket = nullptr;
    QTimer* reconnectTimer = nullptr;
    QTimer* updateTimer = nullptr;
    QTimer* handshakeTimer = nullptr;
    // The candidate the socket is connected to, -1 when none.
    int connectedIndex = -1;
    QByteArray readBuffer;
    QString appId;
    bool ready = false;
    bool enabled = true;
    int nonceCounter = 0;
};
