#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTemporaryDir>
#include <QtEndian>

#include <memory>

#include "integration/discordpresence.h"

// A stand-in for the Discord client's IPC socket, for the presence tests.
namespace fakediscord {

// A private runtime folder, the first place the presence looks for the
// client's socket, with the temporary-folder fallbacks cleared so that no
// other place is seen. The caller checks isValid().
inline std::unique_ptr<QTemporaryDir> privateRuntimeDir()
{
    auto dir = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/tp-discord-XXXXXX"));
    if (dir->isValid()) {
        qputenv("XDG_RUNTIME_DIR", dir->path().toUtf8());
        qunsetenv("TMPDIR");
        qunsetenv("TMP");
        qunsetenv("TEMP");
    }
    return dir;
}

inline QByteArray frameBytes(qint32 opcode, const QByteArray& payload, qint32 length = -2)
{
    QByteArray header(8, Qt::Uninitialized);
    qToLittleEndian<qint32>(opcode, header.data());
    qToLittleEndian<qint32>(length == -2 ? qint32(payload.size()) : length, header.data() + 4);
    return header + payload;
}

inline QByteArray json(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

inline const QByteArray readyEvent = json({{QStringLiteral("cmd"), QStringLiteral("DISPATCH")},
                                    {QStringLiteral("evt"), QStringLiteral("READY")},
                                    {QStringLiteral("data"), QJsonObject{{QStringLiteral("v"), 1}}}});

struct Frame
{
    qint32 opcode = -1;
    QByteArray payload;
    QJsonObject object() const { return QJsonDocument::fromJson(payload).object(); }
};

// One client connection as the fake Discord client sees it.
struct Peer
{
    QPointer<QLocalSocket> socket;
    QByteArray buffer;
    QList<Frame> frames;
    bool closed = false;

    void send(const QByteArray& bytes)
    {
        socket->write(bytes);
        socket->flush();
    }
};

// A stand-in for the Discord client's IPC socket: accepts connections on a
// path and splits what each client writes into frames.
class FakeDiscord : public QObject
{
public:
    explicit FakeDiscord(const QString& path)
    {
        QLocalServer::removeServer(path);
        server.setSocketOptions(QLocalServer::UserAccessOption);
        ok = server.listen(path);
        connect(&server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket* s = server.nextPendingConnection()) {
                auto peer = std::make_shared<Peer>();
                peer->socket = s;
                peers << peer;
                connect(s, &QLocalSocket::readyRead, this, [peer] {
                    peer->buffer += peer->socket->readAll();
                    while (peer->buffer.size() >= 8) {
                        const qint32 length = qFromLittleEndian<qint32>(peer->buffer.constData() + 4);
                        if (peer->buffer.size() < 8 + length)
                            break;
                        peer->frames << Frame{qFromLittleEndian<qint32>(peer->buffer.constData()),
                                              peer->buffer.mid(8, length)};
                        peer->buffer.remove(0, 8 + length);
                    }
                });
                connect(s, &QLocalSocket::disconnected, this, [peer] { peer->closed = true; });
            }
        });
    }

    Peer& last() { return *peers.last(); }

    QLocalServer server;
    QList<std::shared_ptr<Peer>> peers;
    bool ok = false;
};

// Frames of one kind from a peer.
inline QList<QJsonObject> activities(const Peer& peer)
{
    QList<QJsonObject> out;
    for (const Frame& f : peer.frames) {
        if (f.opcode == DiscordPresence::ipcOpFrame && f.object().value(QStringLiteral("cmd")) == QStringLiteral("SET_ACTIVITY"))
            out << f.object();
    }
    return out;
}

} // namespace fakediscord
