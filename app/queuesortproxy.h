#pragma once

#include <QSortFilterProxyModel>

// The queue table's sort proxy. The queue model shows every cell as text;
// Year, # and Length must still sort by number ("10" after "9", "10:00"
// after "9:59"), so those columns compare the tracks behind the rows.
class QueueSortProxy : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    explicit QueueSortProxy(QObject* parent = nullptr);

protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;
};
