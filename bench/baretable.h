#pragma once

// The rows a device window shows, put into a plain QTableWidget by the book: sorting off, rows
// set once, and in every cell the value the window's cell gives (the row model's, the time in
// UTC as the window keeps it), stored in the item. With `alignment` each item also stores the
// alignment every cell answers, as a plain item does. The figure a window's table is judged by.

#include "packetrow.h"
#include "packets.h"

#include <QTableWidget>
#include <QTableWidgetItem>
#include <QVariant>

namespace scale {

enum class BareCells { Values, ValuesAndAlignment };

inline int fillBareTable(QTableWidget *table, const PacketList &packets,
                         BareCells cells = BareCells::Values)
{
    table->setColumnCount(PacketRow::ColumnCount);
    table->setSortingEnabled(false);
    int rows = 0;
    for (const BasicPacket *packet : packets)
        rows += PacketRow::hasRow(packet->type);
    int row = table->rowCount();
    table->setRowCount(row + rows);
    for (const BasicPacket *packet : packets) {
        if (!PacketRow::hasRow(packet->type))
            continue;
        const PacketRow record(*packet);
        for (int column = 0; column < PacketRow::ColumnCount; ++column) {
            if (!record.hasCell(column))
                continue;
            auto *item = new QTableWidgetItem;
            item->setData(Qt::DisplayRole, record.value(column));
            if (cells == BareCells::ValuesAndAlignment)
                item->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            table->setItem(row, column, item);
        }
        ++row;
    }
    return rows;
}

} // namespace scale
