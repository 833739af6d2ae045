// Rows whose Modbus frame is at fault, as the device window paints them and explains them in
// its tool tip, and the time each response came after its request.
#include "logfixtures.h"
#include "modbuslog.h"

#include "faultcolours.h"
#include "packetrow.h"
#include "packetsform.h"
#include "packettable.h"
#include "zvbcommunicationthread.h"

#include <QApplication>
#include <QHelpEvent>
#include <QImage>
#include <QPalette>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QToolTip>
#include <QtTest>

#include <memory>

using namespace modbuslog;

namespace {

// Builds short logs of Modbus frames, opens them in a PacketsForm and checks what its table gives
// back: the background of a row's cells, a painted pixel and the tool tip. The file tests pass
// their bytes through openLog, which writes and loads a log, while the last test feeds a window
// piece by piece. Expected colours come from faultcolours::background for the palette in use, so
// the tests hold rules of contrast and difference, not fixed RGB values. The application palette
// is state shared between tests: it is set before a window is made and reset after each run.
const char *client = "192.168.1.10:50312";
// These lines are compared word for word, as reasonTips matches the whole tip and not a part of
// it.
const QString exceptionLine = QStringLiteral("Исключение Modbus: устройство не выполнило запрос");
const QString crcLine = QStringLiteral("Неверная CRC: кадр искажён на линии RS-485");
const QString mbapLine =
    QStringLiteral("Длина MBAP не совпадает с длиной кадра: кадр обрезан или склеен с другим");

QPalette makePalette(const QColor &base, const QColor &text, const QColor &window)
{
    // The constructor derives every role from this one colour; the loop then overrides the roles
    // that matter here, and the Disabled group keeps the derived ones.
    QPalette palette(window);
    // Both groups get the same colours because the tests wait for the window to be exposed, not
    // active, so either group may be the one painted.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Base, base);
        // Equal to Base, so a good row shows the base colour even where a view alternates its
        // rows.
        palette.setColor(group, QPalette::AlternateBase, base);
        palette.setColor(group, QPalette::Text, text);
        palette.setColor(group, QPalette::WindowText, text);
        palette.setColor(group, QPalette::Window, window);
    }
    return palette;
}

QPalette lightPalette()
{
    return makePalette(QColor(255, 255, 255), QColor(0, 0, 0), QColor(239, 239, 239));
}

QPalette darkPalette()
{
    return makePalette(QColor(30, 30, 30), QColor(230, 230, 230), QColor(53, 53, 53));
}

// The tip of a row's description cell, asked for as the view asks for it; empty for none.
QString tipOf(QTableWidget *table, int row)
{
    // Scrolling comes before visualRect, whose result is in viewport coordinates and changes with
    // the scroll position.
    table->scrollToItem(table->item(row, PacketRow::DescriptionColumn));
    // The answer is read from the application's single tool tip, so one left from another row is
    // dismissed first.
    QToolTip::hideText();
    const QRect cell = table->visualRect(table->model()->index(row, PacketRow::DescriptionColumn));
    QHelpEvent event(QEvent::ToolTip, cell.center(), table->viewport()->mapToGlobal(cell.center()));
    // The event is handled before sendEvent returns, so the tip can be read on the next line
    // without waiting.
    QApplication::sendEvent(table->viewport(), &event);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
}

QString responseTimeOf(const QString &tip)
{
    // The pattern is tied to the end of the tip, as the time is its last part: "… · ответ через
    // 171 мс" gives "171". The optional minus lets a negative time show up as a value instead of
    // passing for no time.
    static const QRegularExpression time(QStringLiteral(" · ответ через (-?\\d+) мс$"));
    const QRegularExpressionMatch match = time.match(tip);
    // An empty result stands both for a tip without a time and for no tip at all.
    return match.hasMatch() ? match.captured(1) : QString();
}

} // namespace

class TestFaultRows : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void background_data();
    void background();
    void kindsTellApart_data();
    void kindsTellApart();
    void reasonTips_data();
    void reasonTips();
    void responseTimes();
    void responseTimeAcrossReplies();

private:
    // A file window on `log`, shown.
    std::unique_ptr<PacketsForm> openLog(const QByteArray &log);

    // Holds the one log file, which each openLog call writes anew, and is removed together with
    // the test object.
    QTemporaryDir dir;
};

void TestFaultRows::initTestCase()
{
    // Anything that asks QStandardPaths for a writable location now gets a test one, not the
    // user's own.
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(dir.isValid());
}

void TestFaultRows::cleanup()
{
    // Done here and not at the end of background(), because a failed check returns from the test
    // at once and its palette would stay for the next row.
    QApplication::setPalette(QPalette());
}

// Returns null when the file can't be written, the log doesn't load or the window isn't exposed in
// time. QVERIFY can't be used here, since it returns without a value, so callers check the
// pointer.
std::unique_ptr<PacketsForm> TestFaultRows::openLog(const QByteArray &log)
{
    const QString path = dir.filePath(QStringLiteral("rows.zvb"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(log) != log.size())
        return nullptr;
    // Closing flushes the buffered bytes, so that loadLogFile, which opens the path itself, finds
    // the whole log.
    file.close();
    auto form = std::make_unique<PacketsForm>();
    if (!form->loadLogFile(path))
        return nullptr;
    form->resize(900, 400);
    form->show();
    if (!QTest::qWaitForWindowExposed(form.get()))
        return nullptr;
    return form;
}

void TestFaultRows::background_data()
{
    QTest::addColumn<QPalette>("palette");
    QTest::addColumn<QByteArray>("log"); // the last row is the one looked at
    QTest::addColumn<int>("faults");

    // A good frame to measure the others by: transaction 0x0011 is 17, and the MBAP length 6
    // counts the bytes 01 03 00 7C 00 02 after it.
    const QByteArray request =
        frameEvent<EventTCPRequest>(1, 0, client, 502, 1, "0011 0000 0006 01 03 007C 0002");
    struct Case {
        const char *name;
        QByteArray log;
        int faults;
    };
    // The faults are bits and may be combined; 0 means a good row. The MBAP cases keep six bytes
    // after the header but announce 9 or 4, so both directions count. The CRC C5CE is one off the
    // right C5CD. Function 83 is 03 with the exception bit, a fault in a response but not in a
    // request. Frames too short to judge, or not Modbus, are expected to have no fault.
    const Case cases[] = {
        {"tcp exception",
         request + frameEvent<EventTCPResponse>(2, 171, client, 502, 1, "0011 0000 0003 01 83 02"),
         ModbusExceptionFault},
        {"rtu exception", frameEvent<EventSerialResponse>(1, 0, client, 502, 1, rtu("01 83 02")),
         ModbusExceptionFault},
        {"rtu bad crc",
         frameEvent<EventSerialRequest>(1, 0, client, 502, 1, "01 03 0000 000A C5CE"), BadCrcFault},
        {"rtu exception with a bad crc",
         frameEvent<EventSerialResponse>(1, 0, client, 502, 1, "01 83 02 0000"),
         BadCrcFault | ModbusExceptionFault},
        {"mbap length beyond the frame",
         frameEvent<EventTCPRequest>(1, 0, client, 502, 1, "0011 0000 0009 01 03 007C 0002"),
         MbapLengthFault},
        {"mbap length short of the frame",
         frameEvent<EventTCPRequest>(1, 0, client, 502, 1, "0011 0000 0004 01 03 007C 0002"),
         MbapLengthFault},
        {"tcp exception with a wrong mbap length",
         frameEvent<EventTCPResponse>(1, 0, client, 502, 1, "0011 0000 0009 01 83 02"),
         MbapLengthFault | ModbusExceptionFault},
        {"good tcp request", request, 0},
        {"good tcp response",
         request
             + frameEvent<EventTCPResponse>(2, 20, client, 502, 1,
                                            "0011 0000 0007 01 03 04 000A 0102"),
         0},
        {"good rtu response",
         frameEvent<EventSerialResponse>(1, 0, client, 502, 1, "01 03 04 000A 0102 5A60"), 0},
        {"exception bit in a request",
         frameEvent<EventTCPRequest>(1, 0, client, 502, 1, "0011 0000 0003 01 83 02"), 0},
        {"short tcp frame", frameEvent<EventTCPRequest>(1, 0, client, 502, 1, "0011 00"), 0},
        {"not Modbus",
         frameEvent<EventTCPRequest>(1, 0, client, 502, 1, QByteArray("GET / HTTP/1.1").toHex()),
         0},
        {"no bytes", frameEvent<EventTCPRequest>(1, 0, client, 502, 1, ""), 0},
        {"connection", fixtures::connection(1), 0},
    };
    // Each of the 15 cases runs under both palettes, 30 rows in all, named like "dark, rtu bad
    // crc".
    for (const auto &[paletteName, palette] :
         {std::pair{"light", lightPalette()}, std::pair{"dark", darkPalette()}}) {
        for (const Case &c : cases)
            QTest::addRow("%s, %s", paletteName, c.name) << palette << c.log << c.faults;
    }
}

// Every cell of a faulty row has the background of its fault, readable against the text and
// apart from the base; a good row has none and shows the base.
void TestFaultRows::background()
{
    QFETCH(QPalette, palette);
    QFETCH(QByteArray, log);
    QFETCH(int, faults);
    // Set before openLog, so the window is created under this palette; the comparison of base
    // below confirms that the table took it.
    QApplication::setPalette(palette);
    const std::unique_ptr<PacketsForm> form = openLog(log);
    QVERIFY(form);
    auto *table = qobject_cast<PacketTable *>(fixtures::tableOf(form.get()));
    QVERIFY(table);
    // Earlier rows only give a response its request: in "tcp exception" row 0 is the request and
    // row 1 is examined.
    const int row = table->rowCount() - 1;
    QVERIFY(row >= 0);

    const QColor base = table->palette().color(QPalette::Base);
    const QColor text = table->palette().color(QPalette::Text);
    QCOMPARE(base, palette.color(QPalette::Base));
    const QColor expected = faultcolours::background(table->palette(), unsigned(faults));
    // No fault must give an invalid colour, which is how "no background" is told from a real one.
    QCOMPARE(expected.isValid(), faults != 0);
    int cells = 0;
    for (int column = 0; column < table->columnCount(); ++column) {
        QTableWidgetItem *item = table->item(row, column);
        if (!item)
            continue;
        ++cells;
        const QVariant background = item->data(Qt::BackgroundRole);
        if (!faults) {
            QVERIFY2(!background.isValid(), qPrintable(QString::number(column)));
            continue;
        }
        // Checked first because value<QBrush>() on another type would quietly give a default
        // brush.
        QVERIFY(background.canConvert<QBrush>());
        QCOMPARE(background.value<QBrush>().color(), expected);
    }
    // Columns without an item are skipped above, so a row with no items would otherwise pass
    // without a single check.
    QVERIFY(cells > 0);
    if (faults) {
        QVERIFY(expected != base);
        QVERIFY2(faultcolours::contrast(text, expected) >= 4.5,
                 qPrintable(QString::number(faultcolours::contrast(text, expected))));
    }

    // As painted: the free right end of the ID cell.
    table->clearSelection();
    // With the selection cleared and no current cell, neither a highlight nor a focus frame covers
    // the pixel read below.
    table->setCurrentCell(-1, -1);
    const QRect cell = table->visualRect(table->model()->index(row, PacketRow::IdColumn));
    const QImage painted = table->viewport()->grab().toImage();
    const QPoint at(cell.right() - 4, cell.center().y());
    // The grabbed image is in device pixels: at a ratio of 2 the point (40, 10) is read at (80,
    // 20).
    QCOMPARE(painted.pixelColor(at * painted.devicePixelRatio()), faults ? expected : base);
}

void TestFaultRows::kindsTellApart_data()
{
    QTest::addColumn<QPalette>("palette");
    QTest::newRow("light") << lightPalette();
    QTest::newRow("dark") << darkPalette();
    // Text of 150 on a base of 40 leaves less room for a tint than 230 on 30, so a background that
    // suits the dark palette could fail here.
    QTest::newRow("dark, dim text")
        << makePalette(QColor(40, 40, 40), QColor(150, 150, 150), QColor(50, 50, 50));
}

// The three kinds differ from each other and from the base; where the palette's own text
// reads poorly, the backgrounds keep at least its contrast.
void TestFaultRows::kindsTellApart()
{
    QFETCH(QPalette, palette);
    const QColor base = palette.color(QPalette::Base);
    const QColor text = palette.color(QPalette::Text);
    const QColor exception = faultcolours::background(palette, ModbusExceptionFault);
    const QColor crc = faultcolours::background(palette, BadCrcFault);
    const QColor mbap = faultcolours::background(palette, MbapLengthFault);
    QVERIFY(!faultcolours::background(palette, 0).isValid());
    // All three pairs are compared, since two differences in a row would not show that the first
    // and last colours differ.
    QVERIFY(exception != crc && crc != mbap && mbap != exception);
    // Text with a contrast of 12 on the base needs 4.5 on a fault's background, while text with
    // only 3.9 needs just that 3.9.
    const double wanted = std::min(4.5, faultcolours::contrast(text, base));
    for (const QColor &colour : {exception, crc, mbap}) {
        QVERIFY(colour != base);
        QVERIFY(faultcolours::contrast(text, colour) >= wanted);
    }
}

void TestFaultRows::reasonTips_data()
{
    QTest::addColumn<QByteArray>("log"); // the last row's tip is the one looked at
    QTest::addColumn<QString>("tip");
    const QByteArray request =
        frameEvent<EventTCPRequest>(1, 0, client, 502, 1, "0011 0000 0006 01 03 007C 0002");

    // The request is at 0 ms and the response at 171 ms, hence the last part. The reason stands on
    // a line of its own above the description, which names function 03 for the byte 83.
    QTest::newRow("tcp exception after its request")
        << request + frameEvent<EventTCPResponse>(2, 171, client, 502, 1, "0011 0000 0003 01 83 02")
        << exceptionLine
               + "\nModbus TCP · транзакция 17 · устройство 1 · 03 Read Holding Registers · "
                 "исключение 02 Illegal Data Address · ответ через 171 мс";
    QTest::newRow("mbap length") << frameEvent<EventTCPRequest>(1, 0, client, 502, 1,
                                                                "0011 0000 0009 01 03 007C 0002")
                                 << mbapLine
                                        + "\nModbus TCP · транзакция 17 · устройство 1 · 03 Read "
                                          "Holding Registers · адрес 124 · "
                                          "кол-во 2 · длина в заголовке MBAP 9, а за ней 6 байт";
    // A bad CRC does not keep the response from being paired: both frames are on RS-485 port 3, 35
    // ms apart.
    QTest::newRow("rtu bad crc answering its request")
        << frameEvent<EventSerialRequest>(1, 0, client, 502, 3, rtu("01 03 0000 0001"))
               + frameEvent<EventSerialResponse>(2, 35, client, 502, 3, "01 03 02 0007 0000")
        << crcLine
               + "\nModbus RTU · устройство 1 · 03 Read Holding Registers · байт 2 · значения 7 · "
                 "CRC неверна: в кадре 00 00, должна быть F9 86 · ответ через 35 мс";
    // Two faults give two reason lines, the CRC first. With no request in the log there is no time
    // at the end.
    QTest::newRow("rtu exception with a bad crc")
        << frameEvent<EventSerialResponse>(1, 0, client, 502, 1, "01 83 02 0000")
        << crcLine + "\n" + exceptionLine
               + "\nModbus RTU · устройство 1 · 03 Read Holding Registers · исключение 02 Illegal "
                 "Data Address · "
                 "CRC неверна: в кадре 00 00, должна быть C0 F1";
    // A good row has no reason line, so its tip starts with the description; 000A and 0102 read as
    // 10 and 258.
    QTest::newRow("good response after its request")
        << request
               + frameEvent<EventTCPResponse>(2, 20, client, 502, 1,
                                              "0011 0000 0007 01 03 04 000A 0102")
        << "Modbus TCP · транзакция 17 · устройство 1 · 03 Read Holding Registers · байт 4 · "
           "значения 10, 258 · "
           "ответ через 20 мс";
    QTest::newRow("request") << request
                             << "Modbus TCP · транзакция 17 · устройство 1 · 03 Read Holding "
                                "Registers · адрес 124 · кол-во 2";
}

void TestFaultRows::reasonTips()
{
    QFETCH(QByteArray, log);
    QFETCH(QString, tip);
    const std::unique_ptr<PacketsForm> form = openLog(log);
    QVERIFY(form);
    QTableWidget *table = fixtures::tableOf(form.get());
    QCOMPARE(tipOf(table, table->rowCount() - 1), tip);
}

// Each response's tip says how long after its request it came, paired by client, port and
// transaction id (TCP) or by RS-485 port; requests and unpaired responses say nothing. A
// sort moves the rows, not their times.
void TestFaultRows::responseTimes()
{
    QStringList expected;
    // mixedLog also fills `expected` with one text per row, empty where no time should show.
    const std::unique_ptr<PacketsForm> form = openLog(mixedLog(&expected));
    QVERIFY(form);
    auto *table = qobject_cast<PacketTable *>(fixtures::tableOf(form.get()));
    QCOMPARE(table->rowCount(), expected.size());
    QStringList shown;
    for (int row = 0; row < table->rowCount(); ++row)
        shown << responseTimeOf(tipOf(table, row));
    QCOMPARE(shown, expected);

    // The last packet is now in row 0, so prepending each time restores the log's order. Times
    // tied to row numbers instead of packets would come out reversed.
    table->sortRows(PacketRow::IdColumn, Qt::DescendingOrder);
    QStringList sorted;
    for (int row = 0; row < table->rowCount(); ++row)
        sorted.prepend(responseTimeOf(tipOf(table, row)));
    QCOMPARE(sorted, expected);
}

// A live window pairs a response with a request of an earlier reply.
void TestFaultRows::responseTimeAcrossReplies()
{
    // Nothing here connects the thread to a device; the bytes come from fixtures::feed.
    auto *thread = new ZVBCommunicationThread;
    PacketsForm form(thread);
    form.resize(900, 400);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QTableWidget *table = fixtures::tableOf(&form);
    fixtures::feed(
        &form, frameEvent<EventTCPRequest>(1, 0, client, 502, 1, "0011 0000 0006 01 03 007C 0002"));
    fixtures::feed(&form,
                   frameEvent<EventSerialRequest>(2, 30, client, 502, 4, rtu("01 03 0000 0001")));
    // Both responses come in one piece, after the two requests came in separate ones. The times
    // are 1250 - 0 = 1250 ms for TCP and 1290 - 30 = 1260 ms for RS-485; pairing them crosswise
    // would give 1220 and 1290.
    fixtures::feed(
        &form,
        frameEvent<EventTCPResponse>(3, 1250, client, 502, 1, "0011 0000 0003 01 83 02")
            + frameEvent<EventSerialResponse>(4, 1290, client, 502, 4, rtu("01 03 02 0007")));
    QCOMPARE(table->rowCount(), 4);
    QCOMPARE(responseTimeOf(tipOf(table, 0)), QString());
    QCOMPARE(responseTimeOf(tipOf(table, 2)), QStringLiteral("1250"));
    QCOMPARE(responseTimeOf(tipOf(table, 3)), QStringLiteral("1260"));
    // Rows added live are coloured as those of a file are: the exception has a background, the
    // good answer none.
    QVERIFY(table->item(2, 0)->data(Qt::BackgroundRole).isValid());
    QVERIFY(!table->item(3, 0)->data(Qt::BackgroundRole).isValid());
}

QTEST_MAIN(TestFaultRows)
#include "tst_faultrows.moc"
