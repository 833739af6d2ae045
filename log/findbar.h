#pragma once

#include "rowmatcher.h"

#include <QWidget>

#include <cstdint>
#include <memory>
#include <vector>

class PacketTable;
class QAction;
class QLabel;
class QLineEdit;
class QToolButton;

// The find bar above a device window's table: while it holds a text, the rows that do not
// contain it (ignoring case, in any column or in the name of their Modbus function) are
// hidden, also rows that arrive later, and after a sort. Ctrl+F opens it, Escape (in the bar
// or in the table) clears and closes it.
class FindBar : public QWidget {
    Q_OBJECT

public:
    // Adds its Ctrl+F action to `window`.
    FindBar(PacketTable *table, QWidget *window);
    ~FindBar() override;

    QAction *findAction() const { return action; }
    QString text() const;
    // Rows that contain the text; every row while there is no text.
    int matchCount() const;
    // Whether a text hides the rows without it.
    bool isFinding() const { return matcher != nullptr; }

signals:
    // The rows found may have changed: another text, rows that arrived, a sort.
    void matchesChanged();

public slots:
    // Shows the bar and puts the cursor into its text.
    void open();
    // Clears the text, shows every row again and hides the bar.
    void closeBar();
    // Hides the new rows from `firstRow` on that do not contain the text.
    void rowsAppended(int firstRow);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    // Escape in the table closes the bar too, while it is open.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void search(const QString &text);
    // Hides or shows every row from `firstRow` on by its record's match; returns how many
    // of them are shown.
    int applyToRows(int firstRow);
    void applyToAllRows();
    void showCount();

    PacketTable *table;
    QAction *action;
    QLineEdit *lineEdit;
    QLabel *countLabel;
    QToolButton *closeButton;
    std::unique_ptr<RowMatcher> matcher;
    // By record number: whether it contains the text.
    std::vector<std::uint8_t> matched;
    int matches = 0;
};
