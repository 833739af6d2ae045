#include "packettable.h"

#include "slabpool.h"

#include <QHeaderView>
#include <QSignalBlocker>

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define ZVB_PLAIN_ITEM_ALLOCATION 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZVB_PLAIN_ITEM_ALLOCATION 1
#endif
#endif

namespace {

const int cellColumns = PacketRow::ColumnCount;

#ifndef ZVB_PLAIN_ITEM_ALLOCATION
SlabPool &itemPool()
{
    // Never destroyed: items of a table still alive at exit would free into it.
    static SlabPool *pool = new SlabPool(sizeof(PacketItem));
    return *pool;
}
#endif

} // namespace

// The record's number sits in the tail padding of QTableWidgetItem, so a cell costs no more
// than a bare item.
static_assert(sizeof(PacketItem) <= sizeof(QTableWidgetItem) + sizeof(void *),
              "a cell should stay the size of a QTableWidgetItem");

PacketItem::PacketItem(int column, std::uint32_t record)
    : QTableWidgetItem(UserType + column), recordAndFlag(record)
{
}

void *PacketItem::operator new(std::size_t size)
{
#ifdef ZVB_PLAIN_ITEM_ALLOCATION
    return ::operator new(size);
#else
    if (size != sizeof(PacketItem))
        return ::operator new(size);
    return itemPool().allocate();
#endif
}

void PacketItem::operator delete(void *memory, std::size_t size)
{
#ifdef ZVB_PLAIN_ITEM_ALLOCATION
    ::operator delete(memory, size);
#else
    if (size != sizeof(PacketItem)) {
        ::operator delete(memory, size);
        return;
    }
    itemPool().deallocate(memory);
#endif
}

const PacketRows *PacketItem::rowsOfTable() const
{
    // Only a PacketTable makes these items.
    const QTableWidget *table = tableWidget();
    return table ? &static_cast<const PacketTable *>(table)->rows() : nullptr;
}

QVariant PacketItem::data(int role) const
{
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        if (!(recordAndFlag & ownValue)) {
            const PacketRows *rows = rowsOfTable();
            return rows ? rows->value(int(record()), cellColumn()) : QVariant();
        }
        break;
    case Qt::TextAlignmentRole: {
        const QVariant own = QTableWidgetItem::data(role);
        return own.isValid() ? own : QVariant(int(Qt::AlignLeft | Qt::AlignVCenter));
    }
    default:
        break;
    }
    return QTableWidgetItem::data(role);
}

void PacketItem::setData(int role, const QVariant &value)
{
    if (role == Qt::DisplayRole || role == Qt::EditRole)
        recordAndFlag |= ownValue;
    QTableWidgetItem::setData(role, value);
}

bool PacketItem::operator<(const QTableWidgetItem &other) const
{
    if (other.type() == type() && !(recordAndFlag & ownValue)) {
        const auto &that = static_cast<const PacketItem &>(other);
        const PacketRows *rows = rowsOfTable();
        if (rows && !(that.recordAndFlag & ownValue) && rows == that.rowsOfTable())
            return rows->lessThan(cellColumn(), int(record()), int(that.record()));
    }
    return QTableWidgetItem::operator<(other);
}

QTableWidgetItem *PacketItem::clone() const
{
    // A copy stands on its own, away from the record.
    auto *copy = new QTableWidgetItem;
    copy->setData(Qt::DisplayRole, data(Qt::DisplayRole));
    copy->setData(Qt::TextAlignmentRole, data(Qt::TextAlignmentRole));
    copy->setFlags(flags());
    return copy;
}

PacketTable::PacketTable(QWidget *parent) : QTableWidget(parent)
{
    // A sort's keys live for that sort only.
    connect(model(), &QAbstractItemModel::layoutChanged, this, [this] { records.releaseSortKeys(); });
}

PacketTable::~PacketTable()
{
    // The items read the records: they go first.
    setRowCount(0);
}

int PacketTable::appendRows(const PacketList &packets)
{
    setSortingEnabled(false);
    int newRows = 0;
    for (const BasicPacket *packet : packets)
        newRows += PacketRow::hasRow(packet->type);
    if (newRows == 0)
        return 0;
    const int firstRow = rowCount();
    setRowCount(firstRow + newRows);

    // The model would signal every cell, and the table turns each signal into two more;
    // the batch is announced once below instead.
    QSignalBlocker blockCellSignals(model());
    int row = firstRow;
    for (const BasicPacket *packet : packets) {
        const int record = records.append(*packet);
        if (record < 0)
            continue;
        const PacketRow cells = records.row(record);
        for (int column = 0; column < cellColumns; ++column) {
            if (cells.hasCell(column))
                setItem(row, column, new PacketItem(column, std::uint32_t(record)));
        }
        ++row;
    }
    blockCellSignals.unblock();
    emit model()->dataChanged(model()->index(firstRow, 0), model()->index(row - 1, cellColumns - 1));
    return newRows;
}

bool PacketTable::rowAt(int row, PacketRow &out) const
{
    for (int column = 0; column < cellColumns; ++column) {
        if (const QTableWidgetItem *cell = item(row, column)) {
            if (cell->type() < QTableWidgetItem::UserType)
                return false;
            out = records.row(int(static_cast<const PacketItem *>(cell)->record()));
            return true;
        }
    }
    return false;
}
