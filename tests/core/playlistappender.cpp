// Appends the same batch of entries to one playlist again and again until it
// is killed, so a test can kill it in the middle of an append.
//
//   tp_playlistappender NAME COUNT
//
// Entry i of a batch is "/music/library/track-" followed by i in six digits
// and ".flac". Prints "ready" once the batch is built.
#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

#include "core/playliststore.h"

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
    QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
    const QStringList args = app.arguments();
    if (args.size() != 3)
        return 2;
    const QString name = args.at(1);
    const int count = args.at(2).toInt();
    QStringList batch;
    batch.reserve(count);
    for (int i = 0; i < count; ++i)
        batch.append(QStringLiteral("/music/library/track-%1.flac").arg(i, 6, 10, QLatin1Char('0')));
    PlaylistStore store;
    std::puts("ready");
    std::fflush(stdout);
    for (;;) {
        if (!store.append(name, batch))
            return 1;
    }
}
