#include <QApplication>
#include <QList>

#include "app/mainwindow.h"
#include "core/keys.h"
#include "core/logger.h"
#include "core/settings.h"
#include "core/theme.h"
#include "core/track.h"

int main(int argc, char* argv[])
{
    Logger::install();
    // Set before the application object exists, which is when Qt Multimedia
    // reads it; a value already there (even an empty one) is the user's.
    if (!qEnvironmentVariableIsSet("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "ffmpeg");

    QApplication app(argc, argv);
    // The names place the settings file and the data folder: before any read.
    QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
    QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
    qRegisterMetaType<QList<Track>>("QList<Track>");
    qRegisterMetaType<Track>("Track");

    // Before the first read of the settings or the data folder.
    const bool resetFinished = MainWindow::finishInterruptedReset();

    Settings& settings = Settings::app();
    const Theme::Mode mode = Theme::modeFromString(settings.get(keys::theme));
    Theme::apply(mode, settings.get(keys::themeFile));
    Theme::logPlatformTheme(mode);
    qInfo("[app] Talven Player starting — Qt %s, MPRIS %s, Discord RPC %s", qVersion(), "on", "on");

    MainWindow window;
    window.show();
    if (resetFinished)
        window.tellResetFinished();
    return app.exec();
}
