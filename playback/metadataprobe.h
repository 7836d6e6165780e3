#pragma once

#include <QMediaMetaData>
#include <QObject>
#include <QString>
#include <QStringList>

class QMediaPlayer;
class QTimer;

// Reads, one file at a time on the probe thread, the tags of local files that
// the library's tag reader could not open, through a media player that never plays.
class MetadataProbe : public QObject
{
    Q_OBJECT

public:
    static constexpr int timeoutMs = 15000;

    explicit MetadataProbe(QObject* parent = nullptr);

    // A tag as text, as the file holds it. The backend hands a text with
    // commas (an artist like "Earth, Wind & Fire") as a list split at every
    // comma, blanks kept: joined with a bare comma it is the original again.
    static QString tagText(const QMediaMetaData& md, QMediaMetaData::Key key);

public slots:
    // Creates the player and the timer; runs on the probe thread when it starts.
    void init();
    // Appends the paths (duplicates included) and starts at once when idle.
    void enqueue(QStringList paths);

signals:
    void resolved(QString path, QString title, QString artist, QString album, int trackNo, qlonglong durationMs);

private:
    void startNext();
    void finishCurrent();

    QMediaPlayer* player = nullptr;
    QTimer* timeoutTimer = nullptr;
    QStringList pendingPaths;
    QString currentPath;
    bool reported = false;
    // The next file is started through the event loop, never from inside the
    // player's report about the last one; until then the probe is not idle.
    bool nextQueued = false;
};
