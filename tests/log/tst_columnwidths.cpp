// The device window's columns before the description open wide enough for their header (with
// the sort indicator of a pause) and for the widest text their cells can hold, measured in the
// table's own font, also in a large one.
#include "logfixtures.h"

#include "columnwidths.h"
#include "packetrow.h"
#include "packetsform.h"
#include "zvbcommunicationthread.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QHeaderView>
#include <QStandardPaths>
#include <QStyle>
#include <QtTest>

#include <ctime>
#include <memory>

using namespace fixtures;

namespace {

const int leastWidths[] = {55, 140, 120, 100, 80, 70};

// Rows with the widest cells a column can hold: the largest id, two-digit days and hours, a
// dotted address of three-digit parts, five-digit ports and every type label.
QByteArray widestRows()
{
    QByteArray reply;
    const std::uint32_t types[] = {2, 4, 5, 6, 9};
    std::uint32_t id = 4294967295u;
    for (std::uint32_t type : types) {
        Traffic t;
        t.type = type == 9 ? 2 : type;
        t.bodyType = type == 9 ? 9 : 0;
        t.id = id--;
        t.timeSec = QDateTime(QDate(2028, 12, 28), QTime(20, 58, 58)).toSecsSinceEpoch();
        t.timeMsec = 888;
        t.client = "255.255.255.255";
        t.tcpPort = 65535;
        t.rs485Port = 255;
        t.buffer = "\x01\x03";
        reply += traffic(t);
    }
    return reply + connection(id, "10.0.0.1", 65535);
}

// The room a cell's text has: the cell's rectangle (a column's width less its grid line)
// less the style's text margins.
int textRoom(const QTableView *table, int cellWidth)
{
    const int margin =
        table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1;
    return cellWidth - 2 * margin;
}

int cellWidth(const QTableView *table, int column)
{
    return table->columnWidth(column) - (table->showGrid() ? 1 : 0);
}

} // namespace

class TestColumnWidths : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void readableColumns_data();
    void readableColumns();
    void largeFontWidens();

private:
    QFont defaultFont;
};

void TestColumnWidths::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    defaultFont = QApplication::font();
    qputenv("TZ", "XYZ-3");
    tzset();
}

void TestColumnWidths::cleanup()
{
    QApplication::setFont(defaultFont);
}

void TestColumnWidths::readableColumns_data()
{
    QTest::addColumn<int>("pointSize"); // 0: the default font
    QTest::newRow("default font") << 0;
    QTest::newRow("24 pt") << 24;
    QTest::newRow("40 pt") << 40;
}

void TestColumnWidths::readableColumns()
{
    QFETCH(int, pointSize);
    if (pointSize) {
        QFont font = QApplication::font();
        font.setPointSize(pointSize);
        QApplication::setFont(font);
    }
    PacketsForm form(new ZVBCommunicationThread);
    form.resize(2400, 600);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QTableWidget *table = tableOf(&form);
    if (pointSize)
        QCOMPARE(table->font().pointSize(), pointSize);
    feed(&form, widestRows());
    // Paused: the header shows its sort indicator.
    form.findChild<QCheckBox *>(QStringLiteral("playCheckBox"))->setChecked(false);
    QHeaderView *header = table->horizontalHeader();
    QVERIFY(header->isSortIndicatorShown());

    const QFontMetrics cells(table->font());
    const QFontMetricsF exactCells(table->font());
    QFont bold = header->font();
    bold.setBold(true);
    const QFontMetricsF headers(bold);
    for (int column = 0; column < 6; ++column) {
        const int width = table->columnWidth(column);
        const QString name = PacketRow::header(column);
        QVERIFY2(width >= leastWidths[column], qPrintable(name));
        // Qt's own measures: of the header with its indicator, and of the cells shown.
        QVERIFY2(width >= header->sectionSizeHint(column), qPrintable(name));
        QVERIFY2(width >= static_cast<QAbstractItemView *>(table)->sizeHintForColumn(column),
                 qPrintable(name));
        // The font's: the header text and every cell's text fit unelided.
        const int room = textRoom(table, cellWidth(table, column));
        QVERIFY2(room >= headers.horizontalAdvance(name), qPrintable(name));
        QVERIFY2(room >= exactCells.horizontalAdvance(columnwidths::sample(column, cells)),
                 qPrintable(name));
        for (int row = 0; row < table->rowCount(); ++row) {
            const QModelIndex index = table->model()->index(row, column);
            QString text = index.data().toString();
            if (column == PacketRow::TimeColumn && index.data().isValid())
                text = index.data().toDateTime().toLocalTime().toString(PacketRow::timeFormat());
            const int shown = textRoom(table, table->visualRect(index).width());
            QVERIFY2(exactCells.horizontalAdvance(text) <= shown, qPrintable(name + ": " + text));
            QCOMPARE(cells.elidedText(text, Qt::ElideRight, shown), text);
        }
    }
    QCOMPARE(header->sectionResizeMode(PacketRow::DescriptionColumn), QHeaderView::Stretch);
}

// A large font opens the columns wider than their least widths, in step with the font.
void TestColumnWidths::largeFontWidens()
{
    PacketsForm normal;
    const QTableWidget *normalTable = tableOf(&normal);
    QFont font = QApplication::font();
    font.setPointSize(36);
    QApplication::setFont(font);
    PacketsForm large;
    const QTableWidget *largeTable = tableOf(&large);
    for (int column = 0; column < 6; ++column) {
        QVERIFY(largeTable->columnWidth(column) > leastWidths[column]);
        QVERIFY(largeTable->columnWidth(column) > normalTable->columnWidth(column));
    }
    const QFontMetrics metrics(largeTable->font());
    QVERIFY(largeTable->columnWidth(PacketRow::IdColumn)
            > metrics.horizontalAdvance(QStringLiteral("4294967295")));
    QVERIFY(largeTable->columnWidth(PacketRow::TimeColumn)
            > metrics.horizontalAdvance(QStringLiteral("28.12.2028 20:58:58.888")));
}

QTEST_MAIN(TestColumnWidths)
#include "tst_columnwidths.moc"
