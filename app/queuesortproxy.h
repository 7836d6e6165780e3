#pragma once

#include <QCollator>
#include <QCollatorSortKey>
#include <QHash>
#include <QList>
#include <QSortFilterProxyModel>
#include <QString>

// The queue table's sort proxy. The queue model shows every cell as text;
// Year, # and Length must still sort by number ("10" after "9", "10:00"
// after "9:59"), so those columns compare the tracks behind the rows.
// Title, Artist and Album sort as the locale collates them, as the base
// class would, but by ranks collated once per text: the base class collates
// both texts afresh on every comparison, which made each change of a large
// sorted queue cost a third of a second.
class QueueSortProxy : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    explicit QueueSortProxy(QObject* parent = nullptr);

    void setSourceModel(QAbstractItemModel* model) override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    bool ranksReady(int column) const;
    void buildRanks(int column) const;
    void rebuildOrder(int column) const;
    qint64 rankOf(const QString& text) const;
    void dropRanks();
    void onSourceDataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight);

    struct Collated
    {
        QCollatorSortKey key;
        qint64 rank;
    };

    mutable QCollator collator;
    // The sort column's value of every source row as an integer, so that a
    // sort compares two integers: the number itself for Year, # and Length,
    // a rank in collation order for the text columns. Ranks are spaced apart: a text new to a queue
    // change is collated once and slotted between its neighbours, and the
    // texts seen before keep their ranks. Built when a sort first needs
    // them, dropped when another column is sorted by.
    mutable int rankColumn = -1;
    mutable bool rowsRanked = false;
    mutable QList<Collated> ordered;
    mutable QHash<QString, qint64> rankByText;
    mutable QList<qint64> rowRanks;
};
