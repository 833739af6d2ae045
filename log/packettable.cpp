#include "packettable.h"

#include "faultcolours.h"
#include "radixsort.h"
#include "slabpool.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QSignalBlocker>

#include <algorithm>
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

const std::uint32_t noRecord = UINT32_MAX;

// The table's row header. Qt's own renumbers its hidden rows for every batch of rows inserted,
// rebuilding its table of them even where none moves: with a find hiding most of a million
// rows that is most of what a reply costs. Rows are appended at the end here, where no hidden
// row moves, and are added the way the header takes a model's rows when it first sees them.
class RowHeader : public QHeaderView {
    Q_OBJECT

public:
    explicit RowHeader(QWidget *parent) : QHeaderView(Qt::Vertical, parent) {}

protected Q_SLOTS:
    // Found by its name when the view connects the model's rowsInserted(), in place of
    // QHeaderView's.
    void sectionsInserted(const QModelIndex &parent, int logicalFirst, int logicalLast)
    {
        // count() lays out a header whose layout is still pending from the model, which
        // already holds the new rows: they are in then, and must not be added twice.
        const int sections = count();
        if (!parent.isValid() && sections != logicalFirst && model()
            && sections == model()->rowCount())
            return;
        if (parent.isValid() || logicalFirst != sections || hiddenSectionCount() == 0
            || sectionsMoved() || stretchLastSection()
            || sectionResizeMode(0) == QHeaderView::ResizeToContents) {
            QHeaderView::sectionsInserted(parent, logicalFirst, logicalLast);
            return;
        }
        initializeSections(logicalFirst, logicalLast);
    }
};

} // namespace

static_assert(sizeof(PacketItem) == sizeof(QTableWidgetItem) || sizeof(void *) != 8,
              "a cell's row should sit in the tail padding of QTableWidgetItem");

PacketItem::PacketItem(int column, std::uint32_t row)
    : QTableWidgetItem(UserType + column), slot(row)
{}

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

// The global delete unsized: clang offers the sized one only with -fsized-deallocation, and
// libstdc++'s sized one only calls it.
void PacketItem::operator delete(void *memory, std::size_t size)
{
#ifdef ZVB_PLAIN_ITEM_ALLOCATION
    (void)size;
    ::operator delete(memory);
#else
    if (size != sizeof(PacketItem)) {
        ::operator delete(memory);
        return;
    }
    itemPool().deallocate(memory);
#endif
}

PacketTable *PacketItem::table() const
{
    // Only a PacketTable makes these items.
    return static_cast<PacketTable *>(tableWidget());
}

QVariant PacketItem::data(int role) const
{
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole: {
        const QVariant own = QTableWidgetItem::data(role);
        if (own.isValid())
            return own;
        const PacketTable *owner = table();
        if (!owner || slot >= owner->rowRecords.size() || owner->rowRecords[slot] == noRecord)
            return QVariant();
        return owner->records.value(int(owner->rowRecords[slot]), cellColumn());
    }
    case Qt::TextAlignmentRole: {
        const QVariant own = QTableWidgetItem::data(role);
        return own.isValid() ? own : QVariant(int(Qt::AlignLeft | Qt::AlignVCenter));
    }
    case Qt::BackgroundRole: {
        const QVariant own = QTableWidgetItem::data(role);
        if (own.isValid())
            return own;
        const PacketTable *owner = table();
        return owner ? owner->faultBackground(slot) : QVariant();
    }
    default:
        return QTableWidgetItem::data(role);
    }
}

void PacketItem::setData(int role, const QVariant &value)
{
    if ((role == Qt::DisplayRole || role == Qt::EditRole) && table())
        table()->ownValues = true;
    QTableWidgetItem::setData(role, value);
}

bool PacketItem::operator<(const QTableWidgetItem &other) const
{
    if (other.type() == type()) {
        const auto &that = static_cast<const PacketItem &>(other);
        const PacketTable *owner = table();
        if (owner && owner == that.table() && !owner->ownValues)
            return owner->lessThanForItems(cellColumn(), slot, that.slot);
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
    // As QTableView sets up its own.
    auto *header = new RowHeader(this);
    header->setSectionsClickable(true);
    header->setHighlightSections(true);
    setVerticalHeader(header);
    // Rows moved or removed by QTableWidget itself (its own sortItems, removeRow, ...): the
    // rows' records follow their items.
    connect(model(), &QAbstractItemModel::layoutChanged, this, &PacketTable::remapRows);
    connect(model(), &QAbstractItemModel::rowsRemoved, this, &PacketTable::remapRows);
    connect(model(), &QAbstractItemModel::rowsInserted, this, [this] {
        if (!appending)
            remapRows();
    });
    connect(horizontalHeader(), &QHeaderView::sortIndicatorChanged, this,
            [this](int column, Qt::SortOrder order) {
                if (sorting)
                    sortRows(column, order);
            });
}

PacketTable::~PacketTable()
{
    // The items read the records: they go first.
    setRowCount(0);
}

int PacketTable::appendRows(const PacketList &packets)
{
    int newRows = 0;
    for (const BasicPacket *packet : packets)
        newRows += PacketRow::hasRow(packet->type);
    if (newRows == 0)
        return 0;
    const int firstRow = rowCount();
    appending = true;
    setRowCount(firstRow + newRows);
    appending = false;
    records.reserve(records.size() + newRows);
    // Reserving the exact size would copy every row's record number with every batch.
    if (rowRecords.capacity() < std::size_t(firstRow + newRows))
        rowRecords.reserve(
            std::max<std::size_t>(std::size_t(firstRow + newRows), 2 * rowRecords.capacity()));

    // The model would signal every cell, and the table turns each signal into two more;
    // the batch is announced once below instead.
    QSignalBlocker blockCellSignals(model());
    int row = firstRow;
    for (const BasicPacket *packet : packets) {
        const int record = records.append(*packet);
        if (record < 0)
            continue;
        // The statistics first: they give a response its time before anyone reads the row.
        modbus.recordKept(records, record, *packet);
        if (recordListener)
            recordListener(record, *packet);
        rowRecords.push_back(std::uint32_t(record));
        const unsigned cells = records.cells(record);
        for (int column = 0; column < cellColumns; ++column) {
            if (cells & (1u << column))
                setItem(row, column, new PacketItem(column, std::uint32_t(row)));
        }
        ++row;
    }
    blockCellSignals.unblock();
    emit model()->dataChanged(model()->index(firstRow, 0),
                              model()->index(row - 1, cellColumns - 1));
    emit rowsAppended(firstRow, newRows);
    return newRows;
}

int PacketTable::recordAt(int row) const
{
    if (row < 0 || std::size_t(row) >= rowRecords.size()
        || rowRecords[std::size_t(row)] == noRecord)
        return -1;
    return int(rowRecords[std::size_t(row)]);
}

int PacketTable::rowOfRecord(int record) const
{
    if (record < 0 || std::size_t(record) >= std::size_t(records.size()))
        return -1;
    // Unsorted, as while live, a record is shown in the row of its number.
    if (std::size_t(record) < rowRecords.size()
        && rowRecords[std::size_t(record)] == std::uint32_t(record))
        return record;
    if (!recordRowsValid || recordRows.size() != std::size_t(records.size())) {
        recordRows.assign(std::size_t(records.size()), noRecord);
        for (std::size_t row = 0; row < rowRecords.size(); ++row) {
            if (rowRecords[row] != noRecord)
                recordRows[rowRecords[row]] = std::uint32_t(row);
        }
        recordRowsValid = true;
    }
    const std::uint32_t row = recordRows[std::size_t(record)];
    return row == noRecord ? -1 : int(row);
}

void PacketTable::hiddenRowsChanged()
{
    updateGeometries();
    viewport()->update();
    verticalHeader()->viewport()->update();
}

bool PacketTable::rowAt(int row, PacketRow &out) const
{
    const int record = recordAt(row);
    if (record < 0)
        return false;
    out = records.row(record);
    return true;
}

QVariant PacketTable::faultBackground(std::uint32_t row) const
{
    const int record = recordAt(int(row));
    const unsigned faults = record < 0 ? 0 : records.faults(record);
    if (!faults)
        return QVariant();
    const QPalette &colours = palette();
    if (colours.cacheKey() != faultBrushesPalette) {
        for (unsigned f = 1; f < 8; ++f)
            faultBrushes[f] = QBrush(faultcolours::background(colours, f));
        faultBrushesPalette = colours.cacheKey();
    }
    return faultBrushes[faults & 7];
}

void PacketTable::remapRows()
{
    std::vector<std::uint32_t> remapped(std::size_t(rowCount()), noRecord);
    for (int row = 0; row < rowCount(); ++row) {
        for (int column = 0; column < columnCount(); ++column) {
            QTableWidgetItem *cell = item(row, column);
            if (!cell || cell->type() < QTableWidgetItem::UserType)
                continue;
            auto *packetItem = static_cast<PacketItem *>(cell);
            if (remapped[std::size_t(row)] == noRecord && packetItem->slot < rowRecords.size())
                remapped[std::size_t(row)] = rowRecords[packetItem->slot];
            packetItem->slot = std::uint32_t(row);
        }
    }
    rowRecords.swap(remapped);
    recordRowsValid = false;
    itemKeysColumn = -1;
    itemKeys = std::vector<std::uint32_t>();
}

bool PacketTable::lessThanForItems(int column, std::uint32_t rowA, std::uint32_t rowB) const
{
    if (itemKeysColumn != column || itemKeys.size() != std::size_t(records.size())) {
        itemKeys = records.sortKeys(column);
        itemKeysColumn = column;
    }
    return itemKeys[rowRecords[rowA]] < itemKeys[rowRecords[rowB]];
}

void PacketTable::setRowSorting(bool on)
{
    sorting = on;
    QHeaderView *header = horizontalHeader();
    header->setSortIndicatorShown(on);
    // While sorted, a header press sorts instead of selecting the column, as in QTableView.
    if (on) {
        disconnect(header, SIGNAL(sectionEntered(int)), this, SLOT(_q_selectColumn(int)));
        disconnect(header, SIGNAL(sectionPressed(int)), this, SLOT(selectColumn(int)));
        sortRows(header->sortIndicatorSection(), header->sortIndicatorOrder());
    } else {
        connect(header, SIGNAL(sectionEntered(int)), this, SLOT(_q_selectColumn(int)),
                Qt::UniqueConnection);
        connect(header, SIGNAL(sectionPressed(int)), this, SLOT(selectColumn(int)),
                Qt::UniqueConnection);
    }
}

void PacketTable::sortRows(int column, Qt::SortOrder order)
{
    if (column < 0 || column >= cellColumns)
        return;
    if (ownValues) {
        // Values set on items are known to their items only.
        sortItems(column, order);
        emit rowsSorted(column, order);
        return;
    }
    const std::size_t n = rowRecords.size();
    const std::vector<std::uint32_t> &keys = records.sortKeys(column);
    std::vector<std::uint64_t> sortable;
    std::vector<std::uint32_t> unsortable;
    sortable.reserve(n);
    for (std::uint32_t record : rowRecords) {
        if (record == noRecord || !(records.cells(int(record)) & (1u << column))) {
            unsortable.push_back(record);
            continue;
        }
        const std::uint32_t key = order == Qt::AscendingOrder ? keys[record] : ~keys[record];
        sortable.push_back(std::uint64_t(key) << 32 | record);
    }
    // By the key alone: equal keys keep their rows' order.
    radixSort(sortable, [](std::uint64_t v) { return std::uint32_t(v >> 32); });
    std::vector<std::uint32_t> sorted;
    sorted.reserve(n);
    for (std::uint64_t v : sortable)
        sorted.push_back(std::uint32_t(v));
    sorted.insert(sorted.end(), unsortable.begin(), unsortable.end());

    // Where the selected and the current cells' records go.
    const QModelIndex current = currentIndex();
    const QItemSelection selected =
        selectionModel() ? selectionModel()->selection() : QItemSelection();
    std::vector<std::uint32_t> newRowOf;
    if (current.isValid() || !selected.isEmpty()) {
        newRowOf.assign(std::size_t(records.size()), noRecord);
        for (std::size_t row = 0; row < n; ++row) {
            if (sorted[row] != noRecord)
                newRowOf[sorted[row]] = std::uint32_t(row);
        }
    }
    auto movedRow = [&](int row) -> int {
        const std::uint32_t record = rowRecords[std::size_t(row)];
        return record == noRecord ? row : int(newRowOf[record]);
    };
    QItemSelection moved;
    for (const QItemSelectionRange &range : selected) {
        std::vector<int> rowsThere;
        for (int row = range.top(); row <= range.bottom(); ++row)
            rowsThere.push_back(movedRow(row));
        std::sort(rowsThere.begin(), rowsThere.end());
        for (std::size_t i = 0; i < rowsThere.size();) {
            std::size_t j = i + 1;
            while (j < rowsThere.size() && rowsThere[j] == rowsThere[j - 1] + 1)
                ++j;
            moved.select(model()->index(rowsThere[i], range.left()),
                         model()->index(rowsThere[j - 1], range.right()));
            i = j;
        }
    }
    const int currentRow = current.isValid() ? movedRow(current.row()) : -1;

    // A row whose new record has other cells than the old one gets or loses items.
    {
        QSignalBlocker blockCellSignals(model());
        for (std::size_t row = 0; row < n; ++row) {
            const std::uint32_t was = rowRecords[row];
            const std::uint32_t now = sorted[row];
            if (was == now)
                continue;
            const unsigned had = was == noRecord ? 0 : records.cells(int(was));
            const unsigned has = now == noRecord ? 0 : records.cells(int(now));
            for (int column = 0; had != has && column < cellColumns; ++column) {
                const unsigned bit = 1u << column;
                if ((has & bit) && !(had & bit))
                    setItem(int(row), column, new PacketItem(column, std::uint32_t(row)));
                else if ((had & bit) && !(has & bit))
                    delete takeItem(int(row), column);
            }
        }
        rowRecords.swap(sorted);
        recordRowsValid = false;
    }
    if (n > 0)
        emit model()->dataChanged(model()->index(0, 0),
                                  model()->index(int(n) - 1, cellColumns - 1));
    if (selectionModel() && !selected.isEmpty())
        selectionModel()->select(moved, QItemSelectionModel::ClearAndSelect);
    if (currentRow >= 0 && selectionModel())
        selectionModel()->setCurrentIndex(model()->index(currentRow, current.column()),
                                          QItemSelectionModel::NoUpdate);
    emit rowsSorted(column, order);
}

#include "packettable.moc"
