#include "app/statusstack.h"

StatusStack::StatusStack(QWidget* parent)
    : QLabel(parent)
{
    // Messages carry file names, server names and tags: never markup.
    setTextFormat(Qt::PlainText);
    hide();
}

void StatusStack::post(int key, const QString& text)
{
    if (text.isEmpty())
        messages.remove(key);
    else
        messages.insert(key, text);

    if (messages.isEmpty()) {
        clear();
        hide();
    } else {
        setText(messages.last());
        show();
    }
}
