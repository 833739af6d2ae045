/*
 * Checks the tool tip that a packet window gives for the description cell of one logged Modbus
 * message. Each data row builds a log of a single event from hex bytes, which is written to a
 * file, loaded into a fresh window and shown. A tool tip event is then sent to the cell, and the
 * tip is compared with the expected text, or expected to stay hidden where that text is null. The
 * file is rewritten for each row in a temporary directory that lives as long as the test object.
 */
#include "dumplog.h"

#include "packetsform.h"

#include <QApplication>
#include <QHelpEvent>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QToolTip>
#include <QtTest>

using namespace dumplog;

class TestModbusToolTip : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void descriptionTip_data();
    void descriptionTip();

private:
    QTemporaryDir dir;
};

void TestModbusToolTip::initTestCase()
{
    // Points QStandardPaths at its test locations, so that paths taken from it are not the user's
    // own.
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(dir.isValid());
}

void TestModbusToolTip::descriptionTip_data()
{
    QTest::addColumn<QByteArray>("log");
    QTest::addColumn<QString>("tip");
    const qint64 t = 1797847200;
    const char *client = "192.168.1.10:50312";

    // The numbers are big-endian hex: 0011 is transaction 17, 007C is address 124 and 0002 the
    // count.
    QTest::newRow("tcp request") << traffic<EventTCPRequest>(1, t, 0, client, 502, 1,
                                                             "0011 0000 0006 01 03 007C 0002")
                                 << "Modbus TCP · транзакция 17 · устройство 1 · 03 Read Holding "
                                    "Registers · адрес 124 · кол-во 2";
    // 83 is function 03 with its high bit set, the Modbus mark of an exception; the byte after it
    // is the exception code.
    QTest::newRow("tcp exception")
        << traffic<EventTCPResponse>(1, t, 0, client, 502, 1, "0011 0000 0003 01 83 02")
        << "Исключение Modbus: устройство не выполнило запрос\n"
           "Modbus TCP · транзакция 17 · устройство 1 · 03 Read Holding Registers · исключение 02 "
           "Illegal Data Address";
    // Twenty registers take 40 bytes, hex 28, and the length 2B is 43: device, function, byte
    // count and data. The tip lists sixteen values and then the total.
    QTest::newRow("tcp long register list")
        << traffic<EventTCPResponse>(1, t, 0, client, 502, 1,
                                     "0001 0000 002B 01 04 28" + QByteArray("0001").repeated(20))
        << "Modbus TCP · транзакция 1 · устройство 1 · 04 Read Input Registers · байт 40 · "
           "значения "
           "1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1 … (всего 20)";
    // Three bytes still hold the transaction number, so it is shown before the note on the short
    // frame.
    QTest::newRow("tcp cut") << traffic<EventTCPRequest>(1, t, 0, client, 502, 1, "0011 00")
                             << "Modbus TCP · транзакция 17 · короткий кадр: 3 байт, нужно 8";
    QTest::newRow("rs485 response")
        << traffic<EventSerialResponse>(1, t, 0, client, 502, 1, "01 03 04 000A 0102 5A60")
        << "Modbus RTU · устройство 1 · 03 Read Holding Registers · байт 4 · значения 10, 258 · "
           "CRC верна";
    // The frame's last byte is CE where the computed checksum ends in CD; the warning goes first
    // and the decoded fields still follow.
    QTest::newRow("rs485 bad crc")
        << traffic<EventSerialRequest>(1, t, 0, client, 502, 1, "01 03 0000 000A C5CE")
        << "Неверная CRC: кадр искажён на линии RS-485\n"
           "Modbus RTU · устройство 1 · 03 Read Holding Registers · адрес 0 · кол-во 10 · "
           "CRC неверна: в кадре C5 CE, должна быть C5 CD";
    QTest::newRow("rs485 coil write")
        << traffic<EventSerialRequest>(1, t, 0, client, 502, 1, "11 05 00AC FF00 4E8B")
        << "Modbus RTU · устройство 17 · 05 Write Single Coil · адрес 172 · значение FF00 (вкл.) · "
           "CRC верна";
    // Bytes two and three, where Modbus TCP keeps its protocol number, are "T" and a blank: hex
    // 5420, which is 21536.
    QTest::newRow("not Modbus") << traffic<EventTCPRequest>(1, t, 0, client, 502, 1,
                                                            QByteArray("GET / HTTP/1.1").toHex())
                                << "не Modbus: идентификатор протокола 21536";
    QTest::newRow("no bytes") << traffic<EventTCPRequest>(1, t, 0, client, 502, 1, "") << QString();
    QTest::newRow("connection") << connection(1, t, 0, "192.168.1.10", 50312) << QString();
}

// The tip of the description cell, asked for as the view asks for it; the cell keeps its text.
void TestModbusToolTip::descriptionTip()
{
    QFETCH(QByteArray, log);
    QFETCH(QString, tip);
    const QString path = dir.filePath(QStringLiteral("tip.zvb"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(log);
    file.close();

    PacketsForm form;
    QVERIFY(form.loadLogFile(path));
    form.show();
    // The cell's rectangle and its global position are meaningful only once the window is laid out
    // on screen.
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto *table = form.findChild<QTableWidget *>(QStringLiteral("tableWidget"));
    QVERIFY(table);
    QCOMPARE(table->rowCount(), 1);
    const QString description = table->item(0, 6)->text();

    QToolTip::hideText();
    // A tip may take a moment to go. One left from the row before would make the check for no tip
    // fail, or pass for the new one.
    QTRY_VERIFY(!QToolTip::isVisible());
    const QRect cell = table->visualRect(table->model()->index(0, 6));
    // Positions are relative to the viewport, not to the table, whose headers would shift them;
    // the event goes to the viewport for the same reason.
    QHelpEvent event(QEvent::ToolTip, cell.center(), table->viewport()->mapToGlobal(cell.center()));
    QApplication::sendEvent(table->viewport(), &event);
    if (tip.isEmpty()) {
        QVERIFY(!QToolTip::isVisible());
    } else {
        QVERIFY(QToolTip::isVisible());
        QCOMPARE(QToolTip::text(), tip);
    }
    QCOMPARE(table->item(0, 6)->text(), description);
    // The tip is made when asked for and not stored in the item, so the item's own tip stays
    // empty.
    QVERIFY(table->item(0, 6)->toolTip().isEmpty());
}

QTEST_MAIN(TestModbusToolTip)
#include "tst_modbustooltip.moc"
