#pragma once

#include <QObject>

class PacketsForm;
class QAbstractItemView;

// Enter (or Return) on a selected row of a device window's table opens that row's details
// box, just as a double-click on its description does. The table by itself turns the key
// into activated(), which a click may also emit, so the key is caught before the table.
class RowDetailsKey : public QObject {
    Q_OBJECT

public:
    // Watches the table of `form` and lives as long as the window.
    explicit RowDetailsKey(PacketsForm *form);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    PacketsForm *form;
    QAbstractItemView *table;
};
