#pragma once

#include <QObject>

class QAbstractItemView;

// Enter (or Return) on a selected row of a device window's table asks for that row's details
// box, just as a double-click on its description opens it. The table by itself turns the key
// into activated(), which a click may also emit, so the key is caught before the table.
class RowDetailsKey : public QObject {
    Q_OBJECT

public:
    // Watches `table` and lives as long as it.
    explicit RowDetailsKey(QAbstractItemView *table);

signals:
    // The key was pressed on the selected current row `row`.
    void detailsAsked(int row);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QAbstractItemView *table;
};
