#pragma once

#include <QObject>
#include <QString>

class PacketTable;
class QAction;

// Copying rows of a device window's table: Ctrl+C on the table and "Копировать строки" in its
// context menu put the selected rows on the clipboard as tab-separated text under a header
// line, in the order shown, without hidden rows, each with its Modbus frame decoded in a last
// column.
class RowCopy : public QObject {
    Q_OBJECT

public:
    // Adds its action to the table and its context menu; lives as long as the table.
    explicit RowCopy(PacketTable *table);

    QAction *copyAction() const { return action; }

    // The text a copy puts on the clipboard; empty without a selected shown row.
    static QString selectedRowsText(const PacketTable *table);
    // The header of the Modbus column.
    static QString modbusHeader();

public slots:
    void copy();

private:
    PacketTable *table;
    QAction *action;
};
