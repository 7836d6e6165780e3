#pragma once

#include <QFile>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// The process-wide sink of every Qt message: keeps the newest lines in
// memory, appends them to a rotating log file, announces each line and then
// hands the message on, cut and escaped as its line is, to the handler
// installed before it.
class Logger : public QObject
{
    Q_OBJECT

public:
    static constexpr int maxLines = 2000;
    static constexpr qint64 maxFileBytes = 1048576;
    // Longest message text a line keeps; the rest is cut with a note of how
    // much was left out.
    static constexpr qsizetype maxMessageChars = 4000;

    static Logger* instance();
    static void install();
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message);
    // The message as a line shows it: control characters escaped (a line
    // feed as \n, others as \xHH or \uHHHH), cut at maxMessageChars.
    static QString lineText(const QString& message);

    void append(const QString& line);
    QString text() const;
    void clear();

    static QString logFilePath();

signals:
    void lineAppended(QString line);

private:
    Logger();
    ~Logger() override;

    void writeToFile(const QString& line);

    mutable QMutex mutex;
    QStringList lines;
    QFile file;
    bool openAttempted = false;
    qint64 fileSize = 0;
};
