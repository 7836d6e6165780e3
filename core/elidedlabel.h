#pragma once

#include <QLabel>
#include <QStringList>

// A plain-text label for text from outside (tags, names, messages): it is
// drawn within whatever width the layout gives it, wrapped (at word
// boundaries where it can, anywhere where it must) into at most
// maximumLines() lines with the last one elided, and it never asks the
// layout for more than one character's width (but, wrapped, for the height
// of the lines it shows at its width). text() keeps the whole text.
class ElidedLabel : public QLabel
{
public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    // 1 (the default) keeps the text on one line.
    void setMaximumLines(int lines);
    int maximumLines() const { return maxLines; }
    void setElideMode(Qt::TextElideMode mode);

    // The lines drawn for a content width; what paintEvent shows.
    QStringList shownLines(int width) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QString flatText() const;
    int marginsWidth() const;
    int marginsHeight() const;

    int maxLines = 1;
    Qt::TextElideMode elideMode = Qt::ElideRight;
};
