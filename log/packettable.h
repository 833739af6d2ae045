#pragma once

#include "basicpacket.h"
#include "packetrows.h"

#include <QTableWidget>
#include <QTableWidgetItem>

// The device window's table: a QTableWidget with an item in every cell a row has, whose items
// keep nothing of their own but the number of their row's record. They answer data() from
// the record, make the description text only when asked (for painting: the visible rows),
// and sort on numbers kept for the column.
class PacketTable : public QTableWidget {
    Q_OBJECT

public:
    explicit PacketTable(QWidget *parent = nullptr);
    ~PacketTable() override;

    const PacketRows &rows() const { return records; }

    // Appends a row for every packet that has one, in order, with sorting off and one change
    // signal for the batch; returns how many rows it added.
    int appendRows(const PacketList &packets);

    // The record shown in a table row, or nothing for a row without one.
    bool rowAt(int row, PacketRow &out) const;

private:
    PacketRows records;
};

// A cell of a PacketTable.
class PacketItem final : public QTableWidgetItem {
public:
    PacketItem(int column, std::uint32_t record);

    QVariant data(int role) const override;
    void setData(int role, const QVariant &value) override;
    bool operator<(const QTableWidgetItem &other) const override;
    QTableWidgetItem *clone() const override;

    int cellColumn() const { return type() - UserType; }
    std::uint32_t record() const { return recordAndFlag & ~ownValue; }

    // Millions of cells: slots of exactly this size, no allocator header each.
    static void *operator new(std::size_t size);
    static void operator delete(void *memory, std::size_t size);

private:
    const PacketRows *rowsOfTable() const;

    // A display value set through setData wins over the record's (nothing in the program
    // does it; a QTableWidgetItem allows it).
    static constexpr std::uint32_t ownValue = 0x80000000u;
    std::uint32_t recordAndFlag;
};
