// Copying rows of a device window's table: Ctrl+C and the context menu entry put the selected
// rows on the clipboard as tab-separated text under a header line, in the order shown,
// without hidden rows, each with its Modbus frame decoded in a last column.
#include "logfixtures.h"

#include "packetsform.h"
#include "packettable.h"
#include "rowcopy.h"
#include "zvbcommunicationthread.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QHeaderView>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <ctime>

using namespace fixtures;

namespace {

// One record for each row, ids 7 to 10 in table order. Each brings its own case: a whole TCP
// request, a connection without client, ports or frame, a response with a tab in its client and a
// wrong CRC, and a frame cut short.
QByteArray copyLog()
{
    Traffic request;
    request.type = 2;
    request.id = 7;
    request.timeMsec = 5;
    request.client = "10.0.0.2";
    request.tcpPort = 502;
    request.rs485Port = 1;
    request.buffer = QByteArray::fromHex("000100000006010300000002").toStdString();
    Traffic response;
    response.type = 6;
    response.id = 9;
    response.timeSec = 1600000001;
    response.timeMsec = 250;
    // The tab would split the cell in two when pasted; it has to come out as a space.
    response.client = "a\tb";
    response.tcpPort = 503;
    response.rs485Port = 2;
    // Four data bytes make registers 1 and 10. The CRC is sent low byte first, so 5A 2C reads as
    // 2C5A, which is not the F42B that fits the frame.
    response.buffer = QByteArray::fromHex("0103040001000a5a2c").toStdString();
    Traffic shortFrame;
    shortFrame.type = 5;
    shortFrame.id = 10;
    shortFrame.timeSec = 1600000002;
    shortFrame.client = "10.0.0.3";
    shortFrame.tcpPort = 501;
    shortFrame.rs485Port = 0;
    // Two bytes short of the eight this function needs: the closing 00 01 is therefore taken for a
    // CRC, 0100.
    shortFrame.buffer = QByteArray::fromHex("0106000a0001").toStdString();
    return traffic(request) + connection(8, "192.168.1.7", 49152) + traffic(response)
           + traffic(shortFrame);
}

// Eight columns, so every expected line has seven tabs, whether its cells are filled or empty.
const QString header =
    QStringLiteral("ID\tДата/Время\tАдрес клиента\tТип сообщения\tRS-485 порт\tTCP порт\t"
                   "Описание сообщения\tModbus\n");
const QString requestLine =
    QStringLiteral("7\t13.09.2020 15:26:40.005\t10.0.0.2\tTCP запрос\t1\t502\tБуфер: 00 01 00 00 "
                   "00 06 01 03 00 00 00 02\t"
                   "tcp tid=1 pid=0 len=6 unit=1 fc=3 (Read Holding Registers) addr=0 qty=2\n");
// The empty cells keep their tabs, and the one before the line end stands for the missing Modbus
// frame. Without them the later columns would shift left.
const QString connectionLine = QStringLiteral(
    "8\t13.09.2020 15:26:40.000\t\tПодключение\t\t\tIP адрес: 192.168.1.7, IP порт: 49152.\t\n");
const QString responseLine = QStringLiteral(
    "9\t13.09.2020 15:26:41.250\ta b\tRS-485 ответ\t2\t503\tБуфер: 01 03 04 00 01 00 0A 5A 2C\t"
    "rtu unit=1 fc=3 (Read Holding Registers) bytes=4 regs=1,10 crc=bad(2C5A,expected:F42B)\n");
const QString shortLine = QStringLiteral(
    "10\t13.09.2020 15:26:42.000\t10.0.0.3\tRS-485 запрос\t0\t501\tБуфер: 01 06 00 0A 00 01\t"
    "rtu unit=1 fc=6 (Write Single Register) crc=bad(0100,expected:DE61) problem=\"short frame: 6 "
    "bytes, needs 8\"\n");

// Key clicks and focus need an active window, so tests call this before they send any.
void showActive(QWidget *window)
{
    window->resize(1400, 600);
    window->show();
    QApplication::setActiveWindow(window);
    QVERIFY(QTest::qWaitForWindowActive(window));
}

// Selects in the order given, so {3, 1} really is selected from the bottom up. Select adds to what
// is selected already, and Rows widens the one cell of column 2 to its row.
void selectRows(QTableWidget *table, const QList<int> &rows)
{
    table->clearSelection();
    for (int row : rows)
        table->selectionModel()->select(table->model()->index(row, 2),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// Null when no action has exactly this text, so the caller checks before using it.
QAction *actionNamed(QWidget *widget, const QString &text)
{
    for (QAction *action : widget->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

} // namespace

class TestRowCopy : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    // Runs before each test and each data row. The known text it leaves on the clipboard shows
    // whether a key copied anything.
    void init();
    void copySelectedRows_data();
    void copySelectedRows();
    void copyInTheOrderShown();
    void nothingSelectedCopiesNothing();
    void findTextCopiesAsText();
    void manyRowsCopiedInSlices();

private:
    QTemporaryDir dir;
    QString logPath;
};

void TestRowCopy::initTestCase()
{
    // Points QStandardPaths at its test locations, away from the user's own files.
    QStandardPaths::setTestModeEnabled(true);
    // In a TZ value the sign is reversed: -3 means three hours ahead of UTC. 1600000000 is
    // 12:26:40 UTC, hence the 15:26:40 in the expected lines.
    qputenv("TZ", "XYZ-3");
    tzset();
    QVERIFY(dir.isValid());
    logPath = dir.filePath(QStringLiteral("copy.zvb"));
    QFile file(logPath);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(copyLog());
}

void TestRowCopy::init()
{
    QApplication::clipboard()->setText(QStringLiteral("before"));
}

void TestRowCopy::copySelectedRows_data()
{
    QTest::addColumn<QList<int>>("rows");
    QTest::addColumn<QString>("text");
    QTest::newRow("one") << QList<int>{0} << header + requestLine;
    // Selected from the bottom up, but expected from the top down: row 1, then row 3.
    QTest::newRow("selected out of order")
        << QList<int>{3, 1} << header + connectionLine + shortLine;
    QTest::newRow("all") << QList<int>{0, 1, 2, 3}
                         << header + requestLine + connectionLine + responseLine + shortLine;
}

void TestRowCopy::copySelectedRows()
{
    QFETCH(QList<int>, rows);
    QFETCH(QString, text);
    PacketsForm form;
    QVERIFY(form.loadLogFile(logPath));
    showActive(&form);
    QTableWidget *table = tableOf(&form);
    table->setFocus();
    selectRows(table, rows);
    QTest::keyClick(table, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), text);

    // A single selected cell copies its whole row: the first row copied above.
    table->clearSelection();
    table->setCurrentCell(*std::min_element(rows.begin(), rows.end()), 4,
                          QItemSelectionModel::ClearAndSelect);
    QTest::keyClick(table, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), header + text.split('\n').at(1) + '\n');
}

// After a sort and with a find text set, the context menu entry copies the rows as they stand,
// without the hidden ones.
void TestRowCopy::copyInTheOrderShown()
{
    PacketsForm form(new ZVBCommunicationThread);
    showActive(&form);
    feed(&form, copyLog());
    auto *table = static_cast<PacketTable *>(tableOf(&form));
    form.findChild<QCheckBox *>(QStringLiteral("playCheckBox"))->setChecked(false);
    // The rows now stand as 10, 9, 8, 7.
    table->horizontalHeader()->setSortIndicator(PacketRow::IdColumn, Qt::DescendingOrder);
    QTest::keyClick(table, Qt::Key_F, Qt::ControlModifier);
    auto *edit = form.findChild<QLineEdit *>(QStringLiteral("findLineEdit"));
    // "Read" is only in the decoded frames of 9 and 7, so rows 0 and 2 are hidden and the response
    // comes before the request in the copy.
    QTest::keyClicks(edit, QStringLiteral("Read"));
    QVERIFY(table->isRowHidden(0)); // id 10: Write Single Register
    QVERIFY(!table->isRowHidden(1));

    // The focus is still in the find field, where Ctrl+A would select the typed text instead of
    // the rows.
    table->setFocus();
    QTest::keyClick(table, Qt::Key_A, Qt::ControlModifier);
    // With this policy Qt builds the menu from the widget's own actions, so the action found in
    // that list is the menu entry itself.
    QCOMPARE(table->contextMenuPolicy(), Qt::ActionsContextMenu);
    QAction *copy = actionNamed(table, QStringLiteral("Копировать строки"));
    QVERIFY(copy);
    QVERIFY(copy->isEnabled());
    copy->trigger();
    QCOMPARE(QApplication::clipboard()->text(), header + responseLine + requestLine);
}

void TestRowCopy::nothingSelectedCopiesNothing()
{
    PacketsForm form;
    QVERIFY(form.loadLogFile(logPath));
    showActive(&form);
    QTableWidget *table = tableOf(&form);
    table->setFocus();
    table->clearSelection();
    QTest::keyClick(table, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));

    // A table without rows must not even put the header line on the clipboard.
    PacketsForm empty;
    showActive(&empty);
    tableOf(&empty)->setFocus();
    QTest::keyClick(tableOf(&empty), Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
}

// Ctrl+C in the find bar copies the text selected there, as in any line edit.
void TestRowCopy::findTextCopiesAsText()
{
    PacketsForm form;
    QVERIFY(form.loadLogFile(logPath));
    showActive(&form);
    QTableWidget *table = tableOf(&form);
    // With all rows selected, a Ctrl+C that reached the table instead of the field would put the
    // rows on the clipboard and fail the comparison.
    table->selectAll();
    QTest::keyClick(table, Qt::Key_F, Qt::ControlModifier);
    auto *edit = form.findChild<QLineEdit *>(QStringLiteral("findLineEdit"));
    QTest::keyClicks(edit, QStringLiteral("0A"));
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("0A"));
}

// A copy of many rows is written a slice at a time with the event loop running in between;
// it holds the rows selected at the key, whatever arrives or is sorted meanwhile.
void TestRowCopy::manyRowsCopiedInSlices()
{
    PacketsForm form(new ZVBCommunicationThread);
    showActive(&form);
    QByteArray log;
    for (int i = 0; i < 1000; ++i)
        log += copyLog();
    feed(&form, log);
    auto *table = static_cast<PacketTable *>(tableOf(&form));
    // A reply this big is shown over a few turns of the event loop.
    QTRY_COMPARE(table->rowCount(), 4000);
    auto *rowCopy = table->findChild<RowCopy *>();
    QVERIFY(rowCopy);
    // Set up before the key, because a quick copy sends its signal before keyClick() returns.
    // Waiting for it after that would only run out of time, hence the isCopying() check below.
    QSignalSpy copied(rowCopy, &RowCopy::copied);
    table->setFocus();
    QTest::keyClick(table, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(table, Qt::Key_C, Qt::ControlModifier);
    // Done at once unless the machine is slow (a sanitizer build).
    if (rowCopy->isCopying())
        QVERIFY(copied.wait(10000));
    QCOMPARE(copied.count(), 1);
    const QString whole = QApplication::clipboard()->text();
    // 4000 rows and the header, each ending in one line feed.
    QCOMPARE(whole.count(QLatin1Char('\n')), 4001);
    QVERIFY(whole.startsWith(header + requestLine + connectionLine + responseLine + shortLine
                             + requestLine));

    QApplication::clipboard()->setText(QStringLiteral("before"));
    // With no time for a slice, the copy cannot finish within the key press, which leaves room for
    // the changes below.
    rowCopy->setSliceTime(0);
    QTest::keyClick(table, Qt::Key_C, Qt::ControlModifier);
    QVERIFY(rowCopy->isCopying());
    // The clipboard is filled only once the copy is complete, never with part of it.
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
    feed(&form, copyLog());
    form.findChild<QCheckBox *>(QStringLiteral("playCheckBox"))->setChecked(false);
    // New rows have arrived and the old ones change places while the copy runs; the result must
    // still equal the text copied before both.
    table->horizontalHeader()->setSortIndicator(PacketRow::TcpPortColumn, Qt::DescendingOrder);
    QVERIFY(copied.wait(10000));
    // The spy goes on counting from the first copy, so two means the second one finished exactly
    // once.
    QCOMPARE(copied.count(), 2);
    QCOMPARE(QApplication::clipboard()->text(), whole);
}

QTEST_MAIN(TestRowCopy)
#include "tst_rowcopy.moc"
