// A small program around the logger, for what only a fresh process shows:
// the first open of the log file, exit-time destruction and fatal messages.
// Arguments are steps run in order:
//   names         set the organisation and application names
//   app           create the application object
//   log:TEXT      log TEXT as information
//   rm:PATH       remove the file at PATH
//   fatal:TEXT    log TEXT as a fatal message (ends the process)
//   late:TEXT     (anywhere) log TEXT from a destructor that runs after the
//                 logger's own at exit
//   flood         start a thread that logs without pause until after the
//                 logger's destruction at exit
// At the end it prints the logger's text(), then a line "signals=N".
#include <QCoreApplication>
#include <QFile>
#include <QObject>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "core/logger.h"

namespace {

struct LateMessage
{
    std::string text;
    ~LateMessage()
    {
        if (!text.empty())
            qWarning("%s", text.c_str());
    }
};

LateMessage& lateMessage()
{
    static LateMessage late;
    return late;
}

// Constructed before the logger, so destroyed after it: the thread is still
// logging while the logger goes away.
struct Flood
{
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    std::thread worker;
    ~Flood()
    {
        stop = true;
        if (worker.joinable())
            worker.join();
    }
};

Flood& flood()
{
    static Flood f;
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    bool flooding = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("late:", 0) == 0)
            lateMessage().text = arg.substr(5);
        if (arg == "flood") {
            flooding = true;
            flood();
        }
    }

    // With a flood, what the logger passes on goes nowhere.
    if (flooding)
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    Logger::install();
    int appArgc = 1;
    std::unique_ptr<QCoreApplication> app;
    QObject context;
    int signalCount = 0;
    // Not while flooding: the flood thread would call into this frame after
    // main has returned.
    if (!flooding)
        QObject::connect(Logger::instance(), &Logger::lineAppended, &context,
                         [&signalCount](const QString&) { ++signalCount; }, Qt::DirectConnection);

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "names") {
            QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
            QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
        } else if (arg == "app") {
            app = std::make_unique<QCoreApplication>(appArgc, argv);
        } else if (arg.rfind("log:", 0) == 0) {
            qInfo("%s", arg.c_str() + 4);
        } else if (arg.rfind("rm:", 0) == 0) {
            QFile::remove(QString::fromLocal8Bit(arg.c_str() + 3));
        } else if (arg == "flood") {
            // Straight into the logger's handler: Qt's own message dispatch
            // and default output are not safe while Qt's statics go away.
            flood().worker = std::thread([] {
                const QMessageLogContext context;
                for (int n = 0; !flood().stop; ++n) {
                    Logger::handler(QtInfoMsg, context, QStringLiteral("flood %1").arg(n));
                    flood().started = true;
                }
            });
            while (!flood().started)
                std::this_thread::yield();
        } else if (arg.rfind("fatal:", 0) == 0) {
            qFatal("%s", arg.c_str() + 6);
        }
    }

    const QByteArray text = Logger::instance()->text().toUtf8();
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::printf("\nsignals=%d\n", signalCount);
    return 0;
}
