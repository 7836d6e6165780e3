#pragma once

#include "core/elidedlabel.h"

#include <QMap>
#include <QString>

// The window's one-line status: producers post under a key, the highest key
// present is shown, and the line hides when no message is left. A message
// longer than the line is elided, never widening the window.
class StatusStack : public ElidedLabel
{
public:
    explicit StatusStack(QWidget* parent = nullptr);

    // An empty text removes the key's message. GUI thread only.
    void post(int key, const QString& text);

private:
    QMap<int, QString> messages;
};
