// How long the Discord candidate walk blocks the GUI thread when no client
// answers: with no socket files at all, and with a stale socket file (bound,
// nobody listening) at every one of the 150 candidate names, and with a
// listener at every name that never accepts (its backlog full), where each
// attempt waits until its own or the walk's time is up.
//
//   discord_bench [ROUNDS]     (default 20)
//
// The walk runs inside the presence's constructor; each round builds one.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/keys.h"
#include "core/settings.h"
#include "integration/discordpresence.h"

namespace {

// Binds a socket at the path; with listen, it also fills the backlog so that
// a further connection can only wait. Returns the descriptors to keep open.
bool makeSocketFile(const QString& path, bool listen, std::vector<int>* keep)
{
    const QByteArray p = QFile::encodeName(path);
    sockaddr_un addr{};
    if (p.size() >= qsizetype(sizeof(addr.sun_path)))
        return false;
    addr.sun_family = AF_UNIX;
    std::copy(p.begin(), p.end(), addr.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    if (!listen || !ok) {
        ::close(fd);
        return ok;
    }
    ok = ::listen(fd, 0) == 0;
    keep->push_back(fd);
    // Fill the backlog with clients nobody accepts.
    for (int i = 0; ok && i < 4; ++i) {
        const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (c < 0)
            return false;
        keep->push_back(c);
        if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            break;
    }
    return ok;
}

void measure(const char* label, int rounds)
{
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        DiscordPresence presence(nullptr);
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-34s median %8.3f ms   max %8.3f ms   (%d rounds)\n", label, ms[ms.size() / 2], ms.back(),
                rounds);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
    QCoreApplication::setApplicationName(QStringLiteral("Talven Player bench"));
    const int rounds = std::max(1, app.arguments().value(1, QStringLiteral("20")).toInt());
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});

    Settings::app().set(keys::discordEnabled, true);
    Settings::app().set(keys::discordAppId, QStringLiteral("1"));

    // Four base folders of our own plus /tmp: the full 150 names.
    QTemporaryDir root;
    const char* vars[] = {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"};
    for (const char* var : vars) {
        const QString dir = root.path() + QLatin1Char('/') + QLatin1String(var);
        QDir().mkpath(dir);
        qputenv(var, dir.toUtf8());
    }
    const QStringList names = candidateSocketNames();
    std::printf("candidates: %lld\n", qlonglong(names.size()));
    const QStringList tmpNames = names.filter(QRegularExpression(QStringLiteral("^/tmp/")));
    for (const QString& n : tmpNames) {
        if (QFileInfo::exists(n)) {
            std::fprintf(stderr, "%s exists; run this where no Discord client runs\n", qPrintable(n));
            return 1;
        }
    }

    measure("no socket files", rounds);

    for (const QString& n : names) {
        QDir().mkpath(QFileInfo(n).absolutePath());
        if (!makeSocketFile(n, false, nullptr)) {
            std::fprintf(stderr, "cannot make %s\n", qPrintable(n));
            return 1;
        }
    }
    measure("150 stale socket files", rounds);

    for (const QString& n : names)
        QFile::remove(n);
    std::vector<int> keep;
    for (const QString& n : names) {
        if (!makeSocketFile(n, true, &keep)) {
            std::fprintf(stderr, "cannot listen at %s\n", qPrintable(n));
            return 1;
        }
    }
    measure("150 listeners that never accept", std::min(rounds, 3));
    for (int fd : keep)
        ::close(fd);

    for (const QString& n : tmpNames)
        QFile::remove(n);
    QDir(QStringLiteral("/tmp")).rmdir(QStringLiteral("snap.discord"));
    QDir(QStringLiteral("/tmp")).rmpath(QStringLiteral("app/") + discordFlatpakAppId);
    return 0;
}
