#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

// Turns a web page URL into the URL of a playable audio stream. Answers come
// later as resolved() or failed(); a new request may replace the running one,
// which then gets no answer.
class StreamResolver : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    virtual void resolve(const QUrl& pageUrl) = 0;

signals:
    void resolved(QUrl pageUrl, QUrl streamUrl);
    void failed(QUrl pageUrl, QString message); // meant for the user
};
