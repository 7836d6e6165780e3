// How long the MPRIS registration blocks start-up: the object path and one
// or two synchronous name requests on the session bus. Each round is a fresh
// process (this program with --child), first with the name free, then with
// the name held by this process, so that the fallback name is needed.
//
//   dbus-run-session -- mpris_bench [ROUNDS]     (default 20)

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "integration/mediasession.h"
#include "integration/mpriscontroller.h"
#include "playback/playercontroller.h"
#include "sources/mediasources.h"
#include "sources/remoteresolver.h"

namespace {

int child()
{
    registerTrackMetaTypes();
    RemoteResolver resolver;
    MediaSources sources(&resolver, nullptr);
    PlayerController player(&sources, nullptr);
    // The connection to the bus is made on first use; in the program that
    // is the registration too, so both are reported.
    QElapsedTimer t;
    t.start();
    if (!QDBusConnection::sessionBus().isConnected())
        return 1;
    const double connectMs = double(t.nsecsElapsed()) / 1e6;
    t.restart();
    MediaSession* session = MediaSession::create(&player, nullptr, &player);
    const double ms = double(t.nsecsElapsed()) / 1e6;
    std::printf("%.3f %.3f %s\n", ms, connectMs, qPrintable(qobject_cast<MprisController*>(session)->busName()));
    return 0;
}

bool measure(const char* label, int rounds)
{
    std::vector<double> ms;
    std::vector<double> connect;
    QString name;
    for (int i = 0; i < rounds; ++i) {
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child")});
        if (!p.waitForFinished(30000) || p.exitCode() != 0)
            return false;
        const QList<QByteArray> fields = p.readAllStandardOutput().trimmed().split(' ');
        ms.push_back(fields.value(0).toDouble());
        connect.push_back(fields.value(1).toDouble());
        name = QString::fromUtf8(fields.value(2));
    }
    std::sort(ms.begin(), ms.end());
    std::sort(connect.begin(), connect.end());
    std::printf("%-24s registration median %7.3f ms, max %7.3f ms; bus connection median %7.3f ms, max %7.3f ms"
                " (%d rounds; name %s)\n",
                label, ms[ms.size() / 2], ms.back(), connect[connect.size() / 2], connect.back(), rounds,
                qPrintable(name));
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    if (app.arguments().contains(QStringLiteral("--child")))
        return child();
    if (!QDBusConnection::sessionBus().isConnected()) {
        std::fprintf(stderr, "no session bus: run under dbus-run-session\n");
        return 1;
    }
    const int rounds = std::max(1, app.arguments().value(1, QStringLiteral("20")).toInt());
    if (!measure("name free", rounds))
        return 1;
    if (!QDBusConnection::sessionBus().registerService(QLatin1String(MprisController::serviceName)))
        return 1;
    if (!measure("name taken (fallback)", rounds))
        return 1;
    return 0;
}
