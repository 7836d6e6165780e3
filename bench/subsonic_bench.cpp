// Sync throughput of SubsonicClient against the loopback stand-in.
//
//   subsonic_bench [ALBUMS [SONGS_PER_ALBUM]]     (default 2000 × 10)
//
// The stand-in runs in a child process (this program with --serve), so the
// peak memory reported is the client's own.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <cstdio>

#include "remote/subsonicclient.h"
#include "tests/support/subsonicstub.h"
#include "tests/support/testsupport.h"

namespace {

using testsupport::statusKb;

// Run normally, the program starts itself again as the server, reads the stub's address from the
// child's first output line and points a SubsonicClient at it. The client's signals drive the
// rest: song batches are added up, and either the finished or the failed signal ends the event
// loop. Only then are the child stopped and the figures printed. Success needs both a finished
// sync and the expected number of songs.
int serve(int albums, int songs)
{
    testsupport::SubsonicStub stub;
    stub.setLibrary(albums, songs);
    if (!stub.listen())
        return 1;
    std::printf("%s\n", stub.baseUrl().toString().toUtf8().constData());
    // Output to a pipe is block-buffered, so without the flush the parent would wait for the
    // address until its timeout.
    std::fflush(stdout);
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    // Removing the flag leaves the two counts at positions 0 and 1 in both modes.
    const bool serveMode = args.removeAll(QStringLiteral("--serve")) > 0;
    const int albums = args.value(0, QStringLiteral("2000")).toInt();
    const int songs = args.value(1, QStringLiteral("10")).toInt();
    if (albums < 0 || songs < 0)
        return 2;
    if (serveMode)
        return serve(albums, songs);

    QProcess server;
    // Only the child's error output is passed through; its standard output stays readable here for
    // the address.
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("--serve"), QString::number(albums), QString::number(songs)});
    if (!server.waitForStarted(10000) || !server.waitForReadyRead(30000)) {
        std::fprintf(stderr, "stand-in did not start\n");
        return 1;
    }
    const QString url = QString::fromUtf8(server.readLine()).trimmed();

    // The client's log lines (one per request) would dominate the timing.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& msg) {
        if (type != QtInfoMsg && type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", msg.toLocal8Bit().constData());
    });

    SubsonicServer s;
    s.id = SubsonicClient::newId();
    s.name = QStringLiteral("bench");
    s.url = url;
    s.user = QStringLiteral("alice");
    s.password = QStringLiteral("sesame");

    // Read before the client is constructed, so its own memory is not part of the baseline.
    const qint64 rssBefore = statusKb("VmRSS");
    SubsonicClient client(s, nullptr);
    qint64 received = 0;
    int batches = 0;
    // Stays 1 unless the sync reports that it finished, so a failure needs no assignment.
    int rc = 1;
    QElapsedTimer timer;
    QObject::connect(&client, &SubsonicClient::songsReady, &app,
                     [&](const QString&, const QList<Track>& tracks, qlonglong) {
                         received += tracks.size();
                         ++batches;
                     });
    QObject::connect(&client, &SubsonicClient::syncFinished, &app, [&] {
        rc = 0;
        QCoreApplication::quit();
    });
    QObject::connect(&client, &SubsonicClient::syncFailed, &app, [&](const QString&, const QString& message) {
        std::fprintf(stderr, "sync failed: %s\n", message.toUtf8().constData());
        QCoreApplication::quit();
    });
    // Deferred until the event loop runs, because a quit() issued before exec() would have no
    // effect and the program would hang.
    QTimer::singleShot(0, &client, [&] {
        timer.start();
        client.startSync();
    });
    QCoreApplication::exec();
    const double seconds = timer.nsecsElapsed() / 1e9;

    // The child serves until it is killed; this comes after the elapsed time is taken, so shutdown
    // is not counted.
    server.kill();
    server.waitForFinished(5000);

    std::printf("albums %d, songs %lld in %d batches, %.2f s: %.0f songs/s\n", albums, received, batches, seconds,
                seconds > 0 ? received / seconds : 0.0);
    std::printf("client memory: peak RSS %lld kB (RSS before sync %lld kB, after %lld kB)\n", statusKb("VmHWM"),
                rssBefore, statusKb("VmRSS"));
    // Widening albums first keeps the product from overflowing int. By default 20000 songs must
    // arrive, or a finished sync still returns 1.
    if (received != qint64(albums) * songs)
        rc = 1;
    return rc;
}
