// Runs one scan of the folders given on the command line in a process of its
// own (the progress stride is read once per process) and prints what the
// library signalled, one line per signal, on standard output.
//   scanrunner [--cancel-on-status] [--cancel-at N] [--list] FOLDER...
//   scanrunner --art FILE...   (the cover found for each file, one "art" line each)
// --list prints every stored row after the scan ("row TITLE<TAB>PATH").
#include "library/musiclibrary.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTextStream>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
    QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
    registerTrackMetaTypes();

    QStringList args = app.arguments().mid(1);
    bool cancelOnStatus = false;
    int cancelAt = -1;
    bool list = false;
    bool art = false;
    QStringList folders;
    while (!args.isEmpty()) {
        const QString a = args.takeFirst();
        if (a == QLatin1String("--cancel-on-status"))
            cancelOnStatus = true;
        else if (a == QLatin1String("--cancel-at") && !args.isEmpty())
            cancelAt = args.takeFirst().toInt();
        else if (a == QLatin1String("--list"))
            list = true;
        else if (a == QLatin1String("--art"))
            art = true;
        else
            folders << a;
    }

    MusicLibrary lib;
    QTextStream out(stdout);
    const auto line = [&out](const QString& s) {
        out << s << '\n';
        out.flush();
    };
    QObject::connect(&lib, &MusicLibrary::libraryLoaded, &lib,
                     [&](const QList<Track>& t) { line(QStringLiteral("loaded %1").arg(t.size())); });
    QObject::connect(&lib, &MusicLibrary::tracksAppended, &lib,
                     [&](const QList<Track>& t) { line(QStringLiteral("appended %1").arg(t.size())); });
    QObject::connect(&lib, &MusicLibrary::tracksNeedProbe, &lib,
                     [&](const QStringList& p) { line(QStringLiteral("probe %1").arg(p.size())); });
    QObject::connect(&lib, &MusicLibrary::scanStatus, &lib, [&](const QString& m) {
        line(QStringLiteral("status ") + m);
        if (cancelOnStatus && !m.isEmpty())
            lib.cancel(); // set just before the folder walk begins
    });
    QObject::connect(&lib, &MusicLibrary::scanProgress, &lib,
                     [&](int done, int total, const QString& label, const QString& file) {
                         line(QStringLiteral("progress %1/%2 %3 %4").arg(done).arg(total).arg(label, file));
                         if (done == cancelAt)
                             lib.cancel();
                     });
    if (art) {
        if (!lib.ensureDb())
            return 2;
        for (const QString& file : std::as_const(folders))
            line(QStringLiteral("art ") + lib.extractArt(file, 0));
        return 0;
    }
    lib.scan(folders);
    if (list) {
        for (const Track& t : lib.loadAll())
            line(QStringLiteral("row %1\t%2").arg(t.title, t.url.toLocalFile()));
    }
    return 0;
}
