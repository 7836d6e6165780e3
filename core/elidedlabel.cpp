#include "core/elidedlabel.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QResizeEvent>
#include <QtMath>
#include <QStyle>
#include <QTextLayout>

#include "core/format.h"

ElidedLabel::ElidedLabel(QWidget* parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void ElidedLabel::setMaximumLines(int lines)
{
    maxLines = qMax(1, lines);
    setWordWrap(maxLines > 1);
    updateGeometry();
    update();
}

void ElidedLabel::setElideMode(Qt::TextElideMode mode)
{
    elideMode = mode;
    update();
}

QString ElidedLabel::flatText() const
{
    // Line breaks and other control characters in a tag would start lines
    // of their own or draw as boxes; they are laid out as blanks.
    QString flat = shownText(text());
    for (QChar& c : flat) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    }
    return flat;
}

int ElidedLabel::marginsWidth() const
{
    const QMargins m = contentsMargins();
    return m.left() + m.right() + 2 * margin();
}

int ElidedLabel::marginsHeight() const
{
    const QMargins m = contentsMargins();
    return m.top() + m.bottom() + 2 * margin();
}

QStringList ElidedLabel::shownLines(int width) const
{
    const QString flat = flatText();
    if (flat.isEmpty())
        return {};
    const QFontMetrics metrics = fontMetrics();
    width = qMax(1, width);
    if (maxLines == 1)
        return {metrics.elidedText(flat, elideMode, width)};

    QTextLayout layout(flat, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        if (lines.size() == maxLines - 1) {
            // The last line takes the rest of the text, elided when it does not fit.
            lines.append(metrics.elidedText(flat.mid(line.textStart()).trimmed(), elideMode, width));
            break;
        }
        lines.append(flat.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return lines;
}

QSize ElidedLabel::sizeHint() const
{
    const QFontMetrics metrics = fontMetrics();
    // Wide enough for the text on one line, but for no more than a few dozen
    // characters: a layout short of room takes the same share from every
    // widget's wish, and a wish of thousands of pixels would squeeze the
    // widgets beside the label to nothing.
    const int chars = maxLines > 1 ? 40 : 60;
    // The advance rounded up, and a pixel more: eliding measures in fractions
    // of a pixel, and a text one fraction too wide loses letters.
    const int advance = qCeil(QFontMetricsF(font()).horizontalAdvance(flatText())) + 1;
    const int width = qMin(advance, metrics.averageCharWidth() * chars) + marginsWidth();
    const int height = maxLines > 1 ? heightForWidth(width) : metrics.height() + marginsHeight();
    return QSize(width, height);
}

QSize ElidedLabel::minimumSizeHint() const
{
    const QFontMetrics metrics = fontMetrics();
    // Wrapped, it needs the height of the lines it draws at its width:
    // squeezed below that, a layout short of room would cut its lines or lay
    // it over its neighbours, instead of taking the room from those that can
    // give it.
    const int height = maxLines > 1 ? heightForWidth(width()) : metrics.height() + marginsHeight();
    return QSize(metrics.horizontalAdvance(QChar(0x2026)) + marginsWidth(), height);
}

bool ElidedLabel::hasHeightForWidth() const
{
    return maxLines > 1;
}

int ElidedLabel::heightForWidth(int width) const
{
    const int lines = qMax<qsizetype>(1, shownLines(width - marginsWidth()).size());
    return lines * fontMetrics().lineSpacing() + marginsHeight();
}

void ElidedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    // The lines, and so the height it needs, follow the width.
    if (maxLines > 1 && event->size().width() != event->oldSize().width())
        updateGeometry();
}

void ElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    drawFrame(&painter);
    QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    const QStringList lines = shownLines(area.width());
    if (lines.isEmpty())
        return;
    const QFontMetrics metrics = fontMetrics();
    const int blockHeight = int(lines.size()) * metrics.lineSpacing();
    const Qt::Alignment align = alignment();
    int top = area.top();
    if (align & Qt::AlignVCenter)
        top += (area.height() - blockHeight) / 2;
    else if (align & Qt::AlignBottom)
        top += area.height() - blockHeight;
    const Qt::Alignment horizontal = (align & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter;
    for (const QString& line : lines) {
        const QRect lineRect(area.left(), top, area.width(), metrics.lineSpacing());
        style()->drawItemText(&painter, lineRect, int(horizontal), palette(), isEnabled(), line, foregroundRole());
        top += metrics.lineSpacing();
    }
}
