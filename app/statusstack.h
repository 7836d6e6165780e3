#pragma once

#include <QLabel>
#include <QMap>
#include <QString>

// The window's one-line status: producers post under a key, the highest key
// present is shown, and the line hides when no message is left.
class StatusStack : public QLabel
{
public:
    explicit StatusStack(QWidget* parent = nullptr);

    // An empty text removes the key's message. GUI thread only.
    void post(int key, const QString& text);

private:
    QMap<int, QString> messages;
};
