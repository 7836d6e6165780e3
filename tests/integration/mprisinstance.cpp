// One more player process for the MPRIS tests: registers its media session,
// prints the bus name it took (an empty line when it took none) and runs
// until quit (with --once it exits at once).

#include <QCoreApplication>

#include <cstdio>

#include "integration/mediasession.h"
#include "integration/mpriscontroller.h"
#include "playback/playercontroller.h"
#include "sources/mediasources.h"
#include "sources/remoteresolver.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
    QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
    registerTrackMetaTypes();

    RemoteResolver resolver;
    MediaSources sources(&resolver, nullptr);
    PlayerController player(&sources, nullptr);
    MediaSession* session = MediaSession::create(&player, nullptr, &app);
    const QString name = qobject_cast<MprisController*>(session)->busName();
    std::printf("%s\n", name.toUtf8().constData());
    std::fflush(stdout);
    if (app.arguments().contains(QStringLiteral("--once")))
        return 0;
    return QCoreApplication::exec();
}
