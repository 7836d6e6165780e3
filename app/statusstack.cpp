#include "app/statusstack.h"

#include "core/format.h"

StatusStack::StatusStack(QWidget* parent)
    : ElidedLabel(parent)
{
    // Messages carry file names, server names and tags: plain text
    // (ElidedLabel), cut to what can be shown.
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
        setText(shownText(messages.last()));
        show();
    }
}
