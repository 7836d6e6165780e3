/*
 * Keeps a playlist's whole name in an item role of its own, beside the shortened text on show.
 * Lookups therefore compare whole names, even where two entries look alike once cut.
 */
#include "dialogs/namecombobox.h"

#include <QStyleOptionComboBox>
#include <QStylePainter>

#include "core/format.h"

namespace {

// Entries that name a playlist hold its whole name here; their text may be cut.
constexpr int nameRole = Qt::UserRole + 1;

} // namespace

NameComboBox::NameComboBox(QWidget* parent)
    : QComboBox(parent)
{
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(20);
}

void NameComboBox::addName(const QString& name)
{
    // The count before the insertion is the row the new entry will get.
    const int index = count();
    const QString shown = shortName(name);
    addItem(shown);
    setItemData(index, name, nameRole);
    if (shown != name)
        setItemData(index, wrappedToolTipText(name), Qt::ToolTipRole);
}

QString NameComboBox::nameAt(int index) const
{
    return itemData(index, nameRole).toString();
}

int NameComboBox::findName(const QString& name) const
{
    for (int i = 0; i < count(); ++i) {
        const QVariant stored = itemData(i, nameRole);
        // An entry added without a name, such as "(none)", has no value here. Without isValid it
        // would match a search for an empty name.
        if (stored.isValid() && stored.toString() == name)
            return i;
    }
    return -1;
}

void NameComboBox::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    painter.drawComplexControl(QStyle::CC_ComboBox, opt);
    const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
    // The text is cut to the measured field just before drawing; qMax keeps a very narrow field
    // from giving a negative width.
    opt.currentText = fontMetrics().elidedText(opt.currentText, Qt::ElideRight, qMax(0, field.width() - 2));
    painter.drawControl(QStyle::CE_ComboBoxLabel, opt);
}
