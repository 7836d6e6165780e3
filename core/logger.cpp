#include "core/logger.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QStandardPaths>
#include <QThread>
#include <QTime>

#include <algorithm>
#include <atomic>

namespace {

QtMessageHandler g_previous = nullptr;

// Set once the static logger is destroyed at exit; messages from later
// destructors then go to the previous handler only.
std::atomic<bool> g_gone{false};

// Handler calls between their check of g_gone and their end, so that the
// destructor can wait for a thread that checked just before it ran.
std::atomic<int> g_inFlight{0};
thread_local int t_inFlight = 0;

// True while this thread holds the logger's lock. A message raised in that
// window (Qt warning about the log file, say) must not enter append() again:
// the mutex is not recursive.
thread_local bool t_inLogger = false;

QString levelTag(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("DEBUG");
    case QtInfoMsg:
        return QStringLiteral("INFO ");
    case QtWarningMsg:
        return QStringLiteral("WARN ");
    case QtCriticalMsg:
        return QStringLiteral("ERROR");
    case QtFatalMsg:
        return QStringLiteral("FATAL");
    }
    return QStringLiteral("?????");
}

// "HH:mm:ss.zzz" without QLocale, whose data may already be gone when a
// thread logs while the process exits.
QString timeStamp()
{
    const QTime t = QTime::currentTime();
    const QLatin1Char zero('0');
    return QStringLiteral("%1:%2:%3.%4")
        .arg(t.hour(), 2, 10, zero)
        .arg(t.minute(), 2, 10, zero)
        .arg(t.second(), 2, 10, zero)
        .arg(t.msec(), 3, 10, zero);
}

// Characters that would end a line early, move the cursor or start a
// terminal sequence when the log is read.
bool needsEscape(char16_t c)
{
    return (c < 0x20 && c != u'\t') || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029;
}

QString appDataDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

} // namespace

Logger::Logger() = default;

Logger::~Logger()
{
    g_gone.store(true);
    // Calls of this thread's own (an exit from inside a logging call) cannot
    // end while it waits here. Bounded, so a slot that blocks on this thread
    // cannot hang the exit.
    const QDeadlineTimer deadline(2000);
    while (g_inFlight.load() > t_inFlight && !deadline.hasExpired())
        QThread::yieldCurrentThread();
    QMutexLocker lock(&mutex);
    file.close();
}

Logger* Logger::instance()
{
    static Logger s_instance;
    return &s_instance;
}

void Logger::install()
{
    instance();
    g_previous = qInstallMessageHandler(&Logger::handler);
}

void Logger::handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Every sink gets the same text: a terminal reading standard error is
    // as open to forged lines and megabyte titles as the log file.
    const QString text = lineText(message);
    if (!t_inLogger) {
        ++g_inFlight;
        ++t_inFlight;
        if (!g_gone.load()) {
            const QString line = QStringLiteral("%1  %2  %3").arg(timeStamp(), levelTag(type), text);
            instance()->append(line);
        }
        --t_inFlight;
        --g_inFlight;
    }
    if (g_previous)
        g_previous(type, context, text);
}

QString Logger::lineText(const QString& message)
{
    // Messages quote tags, titles, URLs and process output: text from outside
    // must neither forge a line of its own nor, by sheer size, rotate the
    // history away.
    if (message.size() <= maxMessageChars
        && std::none_of(message.cbegin(), message.cend(), [](QChar c) { return needsEscape(c.unicode()); }))
        return message;
    QString out;
    out.reserve(qMin(message.size(), maxMessageChars) + 32);
    qsizetype i = 0;
    for (; i < message.size() && out.size() < maxMessageChars; ++i) {
        const char16_t c = message.at(i).unicode();
        if (!needsEscape(c)) {
            // A surrogate pair stays whole or goes whole.
            if (QChar::isHighSurrogate(c) && out.size() + 1 >= maxMessageChars)
                break;
            out += QChar(c);
        } else if (c == u'\n') {
            out += QLatin1String("\\n");
        } else if (c == u'\r') {
            out += QLatin1String("\\r");
        } else if (c <= 0xff) {
            out += QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
        } else {
            out += QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
        }
    }
    if (i < message.size())
        out += QStringLiteral(" [… %1 more characters]").arg(message.size() - i);
    return out;
}

void Logger::append(const QString& line)
{
    {
        QMutexLocker lock(&mutex);
        t_inLogger = true;
        lines.append(line);
        if (lines.size() > maxLines)
            lines.remove(0, lines.size() - maxLines);
        writeToFile(line);
        t_inLogger = false;
    }
    emit lineAppended(line);
}

void Logger::writeToFile(const QString& line)
{
    if (!file.isOpen()) {
        // One attempt per run; until it is made, wait for the organisation and
        // application names, so the log never lands in a folder named after
        // something else.
        if (openAttempted)
            return;
        if (QCoreApplication::organizationName().isEmpty() || QCoreApplication::applicationName().isEmpty()
            || appDataDir().isEmpty())
            return;
        openAttempted = true;
        const QString path = logFilePath();
        QDir().mkpath(QFileInfo(path).absolutePath());
        file.setFileName(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
            return;
        fileSize = file.size();
    }

    const QByteArray bytes = QString(line + QLatin1Char('\n')).toUtf8();
    file.write(bytes);
    file.flush();
    fileSize += bytes.size();

    if (fileSize > maxFileBytes) {
        const QString path = file.fileName();
        const QString old = path + QStringLiteral(".1");
        file.close();
        QFile::remove(old);
        QFile::rename(path, old);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
            fileSize = 0;
    }
}

QString Logger::text() const
{
    QMutexLocker lock(&mutex);
    return lines.join(QLatin1Char('\n'));
}

void Logger::clear()
{
    QMutexLocker lock(&mutex);
    t_inLogger = true;
    lines.clear();
    if (file.isOpen()) {
        file.resize(0);
        fileSize = 0;
    }
    t_inLogger = false;
}

QString Logger::logFilePath()
{
    return appDataDir() + QStringLiteral("/logs") + QStringLiteral("/zerurorerori.log");
}
