#pragma once

#include <QLabel>
#include <QPixmap>

// The now-playing cover: scaled into whatever room the panel gives it, or a
// placeholder album icon in the palette's muted text colour.
class CoverLabel : public QLabel
{
public:
    explicit CoverLabel(QWidget* parent = nullptr);

    void setCover(const QPixmap& cover);
    void rescale();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QPixmap placeholderPixmap(int side) const;

    QPixmap source;
};
