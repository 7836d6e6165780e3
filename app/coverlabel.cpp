/*
 * Keeps the unscaled cover and derives the shown pixmap from it again on every resize, so repeated
 * resizing costs no sharpness. New covers, resizes and theme changes all end in rescale. With no
 * cover set, it draws an album icon tinted from the palette instead.
 */
#include "app/coverlabel.h"

#include <QEvent>
#include <QIcon>
#include <QPainter>

CoverLabel::CoverLabel(QWidget* parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
}

void CoverLabel::setCover(const QPixmap& cover)
{
    source = cover;
    rescale();
}

QSize CoverLabel::sizeHint() const
{
    // QLabel would otherwise ask for its pixmap's size, and a large cover could then keep the
    // panel from shrinking.
    return QSize(0, 0);
}

QSize CoverLabel::minimumSizeHint() const
{
    return QSize(0, 0);
}

void CoverLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    rescale();
}

void CoverLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (source.isNull() && (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange))
        rescale();
}

void CoverLabel::rescale()
{
    clear();
    if (!source.isNull()) {
        setPixmap(source.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
        return;
    }
    const int side = qMin(width(), height());
    setPixmap(side < 8 ? QPixmap() : placeholderPixmap(side));
}

QPixmap CoverLabel::placeholderPixmap(int side) const
{
    static const QIcon icon(QStringLiteral(":/icons/album_icon.svg"));
    // A side of 100 gives an icon of 55; a side of 10 gives 5, which is raised to 8.
    const int size = qMax(8, int(side * 0.55));
    const QPixmap rendered = icon.pixmap(QSize(size, size), devicePixelRatioF());
    if (rendered.isNull())
        return QPixmap();

    QColor tint = palette().color(QPalette::PlaceholderText);
    if (!tint.isValid() || tint.alpha() == 0)
        tint = palette().color(QPalette::WindowText);

    QPixmap out(rendered.size());
    out.setDevicePixelRatio(rendered.devicePixelRatio());
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.drawPixmap(0, 0, rendered);
    // SourceIn keeps the icon's alpha and swaps its colour for the tint.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRectF(QPointF(0, 0), out.deviceIndependentSize()), tint);
    return out;
}
