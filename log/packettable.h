#pragma once

#include "basicpacket.h"
#include "modbusrowstats.h"
#include "packetrows.h"

#include <QBrush>
#include <QTableWidget>
#include <QTableWidgetItem>

#include <cstdint>
#include <functional>
#include <vector>

// The device window's table: a QTableWidget with an item in every cell a row has. The items
// keep nothing of their own but the row they were made for; each row shows one record of the
// window's PacketRows. Items answer data() from that record and make the description text
// only when asked (for painting: the visible rows).
//
// Sorting reorders which record each row shows, in the order QTableWidgetItem's own
// operator< gives the cells' values (ties keep their order, rows without a cell in the column
// go last), from numbers kept for the column: no item moves, so a sort costs a pass over the
// rows instead of QTableModel's work for every cell. QTableWidget's own sortItems() still
// works too, through the items' operator<.
//
// A row whose Modbus frame is at fault (an exception, a bad CRC, a wrong MBAP length) gets a
// background made from the table's palette when it is painted; no cell stores one.
class PacketTable : public QTableWidget {
    Q_OBJECT

public:
    explicit PacketTable(QWidget *parent = nullptr);
    ~PacketTable() override;

    const PacketRows &rows() const { return records; }
    // Of every row so far, in arrival order; counted as each record is kept.
    const ModbusStats &modbusStats() const { return modbus.stats(); }
    // See PacketRows::setLog.
    void setLogBytes(const QByteArray *log) { records.setLog(log); }

    // Appends a row for every packet that has one, in order, with one change signal for the
    // batch; returns how many rows it added.
    int appendRows(const PacketList &packets);
    // Called for every record appendRows() keeps, right after keeping it and counting it in
    // modbusStats(), with its packet; rows().lastFrame() is then the record's frame as the
    // rows decoded it.
    using RecordListener = std::function<void(int record, const BasicPacket &packet)>;
    void setRecordListener(RecordListener listener) { recordListener = std::move(listener); }

    // The record a table row shows, or nothing for a row without one.
    bool rowAt(int row, PacketRow &out) const;
    // Its number, or -1.
    int recordAt(int row) const;
    // The row that shows a record, or -1.
    int rowOfRecord(int record) const;
    // After rows were hidden or shown with the vertical header's signals blocked, which
    // saves the view a signal and a note for every row: the scroll bars and the view follow.
    void hiddenRowsChanged();

    // Sorting as QTableView's sortingEnabled does it: switched on, the rows are sorted by the
    // header's sort indicator at once and again whenever a header click moves the indicator;
    // the indicator is shown and a header press no longer selects the column.
    void setRowSorting(bool on);
    bool rowSorting() const { return sorting; }
    // Sorts the rows once.
    void sortRows(int column, Qt::SortOrder order);

signals:
    void rowsSorted(int column, Qt::SortOrder order);
    // After appendRows() added rows and their records.
    void rowsAppended(int firstRow, int count);

private:
    friend class PacketItem;

    void remapRows();
    bool lessThanForItems(int column, std::uint32_t rowA, std::uint32_t rowB) const;
    QVariant faultBackground(std::uint32_t row) const;

    PacketRows records;
    ModbusRowStats modbus;
    // The record each row shows.
    std::vector<std::uint32_t> rowRecords;
    // The row each record is shown in, made when asked for after rows moved.
    mutable std::vector<std::uint32_t> recordRows;
    mutable bool recordRowsValid = false;
    RecordListener recordListener;
    bool sorting = false;
    bool appending = false;
    // Some item holds a display value of its own: only Qt's sort compares those.
    bool ownValues = false;
    // Keys for the items' operator<, while QTableWidget's own sort runs.
    mutable std::vector<std::uint32_t> itemKeys;
    mutable int itemKeysColumn = -1;
    // By RowFault bits, for the palette they were made from.
    mutable QBrush faultBrushes[8];
    mutable qint64 faultBrushesPalette = -1;
};

// A cell of a PacketTable: its column is its type, and its row sits in the tail padding of
// QTableWidgetItem, so that a cell is no larger than a bare item.
class PacketItem final : public QTableWidgetItem {
public:
    PacketItem(int column, std::uint32_t row);

    QVariant data(int role) const override;
    void setData(int role, const QVariant &value) override;
    bool operator<(const QTableWidgetItem &other) const override;
    QTableWidgetItem *clone() const override;

    int cellColumn() const { return type() - UserType; }

    // Millions of cells: slots of exactly this size, no allocator header each.
    static void *operator new(std::size_t size);
    static void operator delete(void *memory, std::size_t size);

private:
    friend class PacketTable;
    PacketTable *table() const;

    std::uint32_t slot; // the row this item belongs to
};
