#include "logfixtures.h"

#include "packetsform.h"
#include "packetsqueue.h"
#include "packettable.h"
#include "slabpool.h"

#include <QFile>
#include <QHeaderView>
#include <QLocale>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

using namespace fixtures;

namespace {

// Rows with many ties in every column: repeated ids, times within one second and across
// days, equal and prefixed buffers, clients that differ in case and script only, the odd
// classes a device may send (a connection labelled as a request, an unknown type).
QByteArray tiedLog()
{
    QByteArray log;
    const std::string clients[] = {"10.0.0.2", "10.0.0.10", "",  "Клиент",
                                   "клиент",   "a",         "A", "10.0.0.2:502"};
    const std::string buffers[] = {"",
                                   std::string(1, '\0'),
                                   std::string("\x00\x01", 2),
                                   "\x01",
                                   "\x0A\x0B\x0C\x0D\x0E\x0F\x10",
                                   "\x0A\x0B\x0C\x0D\x0E\x0F\x11",
                                   "\x0A\x0B\x0C\x0D\x0E\x0F",
                                   "\xFF\x00",
                                   "\x10"};
    const std::string ips[] = {"192.168.1.7", "192.168.1.70", "", "fe80::1", "Узел"};
    for (int i = 0; i < 160; ++i) {
        if (i % 7 == 3) {
            log += connection(std::uint32_t(i % 23), ips[i % 5], std::uint32_t(49152 + i % 3),
                              1600000000 + (i % 4) * 86400, std::uint32_t((i * 37) % 1500),
                              i % 14 == 3 ? 2 : 1);
            continue;
        }
        Traffic t;
        static const std::uint32_t types[] = {2, 4, 5, 6, 2, 5};
        t.type = types[i % 6];
        t.bodyType = i % 17 == 0 ? 9 : 0;
        t.id = std::uint32_t(i % 31);
        t.timeSec = 1600000000 + (i % 5) * 3600;
        t.timeMsec = std::uint32_t((i * 13) % 1100);
        t.client = clients[i % 8];
        t.tcpPort = std::uint32_t(501 + i % 4);
        t.rs485Port = std::uint32_t(i % 3);
        t.buffer = buffers[i % 9];
        log += traffic(t);
    }
    return log;
}

// Every cell's display value, row by row.
QList<QVariantList> contents(const QTableWidget *table)
{
    QList<QVariantList> rows;
    for (int row = 0; row < table->rowCount(); ++row) {
        QVariantList cells;
        for (int column = 0; column < table->columnCount(); ++column) {
            const QTableWidgetItem *item = table->item(row, column);
            cells << (item ? item->data(Qt::DisplayRole) : QVariant());
        }
        rows << cells;
    }
    return rows;
}

// The same cells as plain QTableWidgetItems holding their values.
std::unique_ptr<QTableWidget> plainCopy(const QTableWidget *table)
{
    auto copy = std::make_unique<QTableWidget>(table->rowCount(), table->columnCount());
    for (int row = 0; row < table->rowCount(); ++row) {
        for (int column = 0; column < table->columnCount(); ++column) {
            if (const QTableWidgetItem *item = table->item(row, column)) {
                auto *plain = new QTableWidgetItem;
                plain->setData(Qt::DisplayRole, item->data(Qt::DisplayRole));
                copy->setItem(row, column, plain);
            }
        }
    }
    return copy;
}

} // namespace

class TestPacketTable : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void sortOrder_data();
    void sortOrder();
    void repeatedSorts();
    void selectionFollowsRows();
    void cellsKeepNoValue();
    void rowsAppendedAmongHiddenOnes();
    void rowsAppendedBeforeTheHeaderIsLaidOut();
    void slabPool();

private:
    QTemporaryDir dir;
    QString logPath;
};

void TestPacketTable::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(dir.isValid());
    logPath = dir.filePath(QStringLiteral("tied.zvb"));
    QFile file(logPath);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(tiedLog());
    qInfo("collation of %s", qPrintable(QLocale::system().name()));
}

void TestPacketTable::sortOrder_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<Qt::SortOrder>("order");
    for (int column = 0; column < PacketRow::ColumnCount; ++column) {
        const QByteArray name = PacketRow::header(column).toUtf8();
        QTest::newRow(name + " ascending") << column << Qt::AscendingOrder;
        QTest::newRow(name + " descending") << column << Qt::DescendingOrder;
    }
}

// Every column sorts as plain items holding the same values sort, ties included (a stable
// sort keeps tied rows in their order, so any disagreement of the two comparisons shows), and
// rows without a cell in the column go last: through the table's own sort, and through
// QTableWidget's, which compares the items.
void TestPacketTable::sortOrder()
{
    QFETCH(int, column);
    QFETCH(Qt::SortOrder, order);
    PacketsForm form;
    QVERIFY(form.loadLogFile(logPath));
    auto *table = static_cast<PacketTable *>(tableOf(&form));
    QVERIFY(table->rowCount() > 100);
    std::unique_ptr<QTableWidget> plain = plainCopy(table);
    QCOMPARE(contents(table), contents(plain.get()));

    plain->sortItems(column, order);
    table->sortRows(column, order);
    QCOMPARE(contents(table), contents(plain.get()));

    // Back to arrival order, then QTableWidget's own sort of the items.
    PacketsForm again;
    QVERIFY(again.loadLogFile(logPath));
    tableOf(&again)->sortItems(column, order);
    QCOMPARE(contents(tableOf(&again)), contents(plain.get()));
}

// Sorts by several columns in turn, with rows arriving in between, agree with plain items
// all along, whichever sort ran before.
void TestPacketTable::repeatedSorts()
{
    PacketsForm form;
    QVERIFY(form.loadLogFile(logPath));
    auto *table = static_cast<PacketTable *>(tableOf(&form));
    const int columns[] = {PacketRow::DescriptionColumn, PacketRow::IdColumn,
                           PacketRow::ClientColumn,      PacketRow::TimeColumn,
                           PacketRow::TcpPortColumn,     PacketRow::DescriptionColumn};
    int step = 0;
    const QByteArray log = tiedLog();
    for (int column : columns) {
        PacketList more;
        PacketsQueue().parse(log.constData(), log.size(), more);
        const PacketList some(more.begin(), more.begin() + 10 + step * 7);
        table->appendRows(some);
        deletePackets(more);
        std::unique_ptr<QTableWidget> plain = plainCopy(table);
        const Qt::SortOrder order = step % 3 == 1 ? Qt::DescendingOrder : Qt::AscendingOrder;
        if (step % 2)
            table->sortItems(column, order);
        else
            table->sortRows(column, order);
        plain->sortItems(column, order);
        QCOMPARE(contents(table), contents(plain.get()));
        ++step;
    }
}

// The selection and the current cell go with their rows, as in QTableWidget's own sort.
void TestPacketTable::selectionFollowsRows()
{
    PacketsForm form;
    QVERIFY(form.loadLogFile(logPath));
    auto *table = static_cast<PacketTable *>(tableOf(&form));
    std::unique_ptr<QTableWidget> plain = plainCopy(table);
    for (QTableWidget *t : {static_cast<QTableWidget *>(table), plain.get()}) {
        t->setSelectionBehavior(QAbstractItemView::SelectRows);
        t->setCurrentCell(5, 2);
        t->selectRow(5);
        t->selectionModel()->select(t->model()->index(40, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
        t->selectionModel()->select(t->model()->index(41, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    table->sortRows(PacketRow::TcpPortColumn, Qt::DescendingOrder);
    plain->sortItems(PacketRow::TcpPortColumn, Qt::DescendingOrder);
    QCOMPARE(table->currentRow(), plain->currentRow());
    auto selectedRows = [](QTableWidget *t) {
        QList<int> rows;
        for (const QModelIndex &index : t->selectionModel()->selectedRows())
            rows << index.row();
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    QCOMPARE(selectedRows(table), selectedRows(plain.get()));
    QCOMPARE(selectedRows(table).size(), 3);
}

// A cell's values come from its row's record; a value set on an item still wins, as on any
// QTableWidgetItem, and a clone stands on its own.
void TestPacketTable::cellsKeepNoValue()
{
    PacketsForm form;
    QVERIFY(form.loadLogFile(logPath));
    QTableWidget *table = tableOf(&form);
    QTableWidgetItem *description = table->item(0, PacketRow::DescriptionColumn);
    QVERIFY(description);
    const QString text = description->text();
    QVERIFY(text.startsWith(QStringLiteral("Буфер: ")));
    QCOMPARE(description->data(Qt::TextAlignmentRole).toInt(),
             int(Qt::AlignLeft | Qt::AlignVCenter));

    std::unique_ptr<QTableWidgetItem> copy(description->clone());
    QCOMPARE(copy->text(), text);
    QCOMPARE(copy->data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignLeft | Qt::AlignVCenter));

    description->setText(QStringLiteral("x"));
    QCOMPARE(description->text(), QStringLiteral("x"));
    QCOMPARE(copy->text(), text);
}

// Blocks go back once their last slot is freed; slots are reused.
// Rows appended to a table whose rows are partly hidden: the hidden stay hidden, the new ones
// are shown at the height of the others, where the ones before end, and hide and show again.
void TestPacketTable::rowsAppendedAmongHiddenOnes()
{
    PacketTable table;
    table.setColumnCount(PacketRow::ColumnCount);
    table.resize(600, 400);
    table.show();
    QVERIFY(QTest::qWaitForWindowExposed(&table));
    auto batch = [](std::uint32_t first, int count) {
        QByteArray log;
        for (int i = 0; i < count; ++i)
            log += traffic(2, first + std::uint32_t(i));
        return log;
    };
    auto append = [&table](const QByteArray &log) {
        PacketList packets;
        PacketsQueue().parse(log.constData(), log.size(), packets);
        table.appendRows(packets);
        deletePackets(packets);
    };
    append(batch(0, 300));
    QHeaderView *header = table.verticalHeader();
    const int height = header->defaultSectionSize();
    for (int row = 0; row < 300; row += 3)
        table.setRowHidden(row, true);
    for (int turn = 0; turn < 3; ++turn)
        append(batch(std::uint32_t(300 + 50 * turn), 50));
    QCOMPARE(table.rowCount(), 450);
    QCOMPARE(header->count(), 450);
    QCOMPARE(header->hiddenSectionCount(), 100);
    int position = 0;
    for (int row = 0; row < 450; ++row) {
        const bool hidden = row < 300 && row % 3 == 0;
        QCOMPARE(table.isRowHidden(row), hidden);
        QCOMPARE(header->sectionPosition(row), position);
        QCOMPARE(header->sectionSize(row), hidden ? 0 : height);
        position += hidden ? 0 : height;
    }
    QCOMPARE(header->length(), position);
    table.setRowHidden(440, true);
    table.setRowHidden(0, false);
    QCOMPARE(header->sectionSize(440), 0);
    QCOMPARE(header->sectionSize(0), height);
    QCOMPARE(header->length(), position);
    table.scrollToBottom();
    QTRY_VERIFY(table.viewport()->rect().contains(table.visualRect(table.model()->index(449, 0))));
}

// A window's header is hidden and, its table sorted, not laid out yet when its first rows come:
// each row gets one section, and the table ends with its last row.
void TestPacketTable::rowsAppendedBeforeTheHeaderIsLaidOut()
{
    PacketTable table;
    table.setColumnCount(PacketRow::ColumnCount);
    table.verticalHeader()->hide();
    table.sortByColumn(PacketRow::IdColumn, Qt::AscendingOrder);
    QByteArray log;
    for (std::uint32_t i = 0; i < 29; ++i)
        log += traffic(2, i);
    PacketList packets;
    PacketsQueue().parse(log.constData(), log.size(), packets);
    table.appendRows(packets);
    deletePackets(packets);
    QCOMPARE(table.verticalHeader()->count(), 29);
    table.resize(600, 400);
    table.show();
    QVERIFY(QTest::qWaitForWindowExposed(&table));
    QCOMPARE(table.verticalHeader()->count(), 29);
    table.scrollToBottom();
    QTRY_COMPARE(table.indexAt(QPoint(2, table.viewport()->height() - 2)).row(), 28);
}

void TestPacketTable::slabPool()
{
    SlabPool pool(48);
    std::vector<void *> taken;
    for (int i = 0; i < 10000; ++i) {
        taken.push_back(pool.allocate());
        std::memset(taken.back(), i & 0xFF, 48);
    }
    const std::size_t full = pool.blockCount();
    QVERIFY(full >= 10000 * 48 / 65536);
    for (std::size_t i = 0; i < taken.size(); i += 2)
        pool.deallocate(taken[i]);
    QCOMPARE(pool.blockCount(), full);
    for (std::size_t i = 0; i < taken.size(); i += 2)
        taken[i] = pool.allocate();
    QCOMPARE(pool.blockCount(), full);
    for (void *slot : taken)
        pool.deallocate(slot);
    QCOMPARE(pool.blockCount(), std::size_t(1));
}

QTEST_MAIN(TestPacketTable)
#include "tst_packettable.moc"
