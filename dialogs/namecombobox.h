#pragma once

#include <QComboBox>
#include <QString>

// A chooser of stored playlist names. Names come from outside and may run
// to hundreds of characters: the box is as wide as the layout makes it,
// never as its longest entry, each entry shows its name cut with "…" (the
// whole name in the entry's tool tip), and the current one is drawn elided
// to the field.
class NameComboBox final : public QComboBox
{
public:
    explicit NameComboBox(QWidget* parent = nullptr);

    // Adds an entry for a stored playlist.
    void addName(const QString& name);
    // The whole name of an entry; empty for one that names no playlist.
    QString nameAt(int index) const;
    // The entry of exactly this name, or -1.
    int findName(const QString& name) const;

protected:
    void paintEvent(QPaintEvent* event) override;
};
