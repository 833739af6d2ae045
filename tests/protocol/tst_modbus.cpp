/*
 * Checks how single Modbus frames, TCP and RTU, requests and responses, are decoded from raw
 * bytes. Table rows hold a frame as spaced hex; a test turns it into bytes, decodes a heap copy
 * and compares the one-line summary and the verdict. Whole frames are then cut at every length to
 * show that no shortened one passes. The table of the first test also feeds the last, which
 * compares the codes peeked from the bytes with those of the header decoder over many altered
 * frames.
 */
#include "modbus.h"

#include <QByteArray>
#include <QtTest>

#include <cstring>
#include <memory>
#include <vector>

// Lets ModbusKind be a column of a test table and be read back by QFETCH. It has to stand at
// global scope, before the first use of the type in a table.
Q_DECLARE_METATYPE(ModbusKind)

namespace {

// A copy of exactly `size` bytes on the heap, so that a read past the end is a sanitizer fault.
ModbusFrame decodeExact(ModbusKind kind, const QByteArray &bytes, int size)
{
    // An empty frame still gets a block of one byte, while the decoder is told that its length is
    // 0.
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size_t(size ? size : 1)]);
    std::memcpy(copy.get(), bytes.constData(), size_t(size));
    // The copy is freed on return, so the frame has to own whatever modbusSummary prints from it
    // later.
    return decodeModbus(kind, copy.get(), size_t(size));
}

} // namespace

// The _data slots fill the tables for the tests they are named after. peekAgreesWithTheDecoder has
// no rows of its own and borrows those of frames.
class TestModbus : public QObject {
    Q_OBJECT

private slots:
    void frames_data();
    void frames();
    void truncatedFramesNeverPass_data();
    void truncatedFramesNeverPass();
    void peekAgreesWithTheDecoder_data();
    void peekAgreesWithTheDecoder();
};

// Each row gives a frame, the exact summary and whether the frame passes. Those that do not pass
// show a problem or a bad crc in the summary, and the fields read before the trouble are still
// printed.
void TestModbus::frames_data()
{
    QTest::addColumn<ModbusKind>("kind");
    QTest::addColumn<QByteArray>("hex");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<bool>("ok");

    const auto tq = ModbusKind::TcpRequest;
    const auto ts = ModbusKind::TcpResponse;
    const auto rq = ModbusKind::RtuRequest;
    const auto rs = ModbusKind::RtuResponse;

    // The length counts from the unit on: 11 01 0013 0025 is 6 bytes. Numbers are sent high byte
    // first and printed in decimal, so 0013 is 19 and 0025 is 37.
    QTest::newRow("tcp 1 request")
        << tq << QByteArray("0001 0000 0006 11 01 0013 0025")
        << "tcp tid=1 pid=0 len=6 unit=17 fc=1 (Read Coils) addr=19 qty=37" << true;
    // Coils are printed from the lowest bit of each byte: CD is 11001101 and gives 10110011. A
    // response does not carry the quantity, so all 16 bits appear.
    QTest::newRow("tcp 1 response")
        << ts << QByteArray("0001 0000 0005 11 01 02 CD 01")
        << "tcp tid=1 pid=0 len=5 unit=17 fc=1 (Read Coils) bytes=2 coils=1011001110000000" << true;
    QTest::newRow("tcp 2 request")
        << tq << QByteArray("0002 0000 0006 11 02 00C4 0016")
        << "tcp tid=2 pid=0 len=6 unit=17 fc=2 (Read Discrete Inputs) addr=196 qty=22" << true;
    QTest::newRow("tcp 2 response")
        << ts << QByteArray("0002 0000 0004 11 02 01 AC")
        << "tcp tid=2 pid=0 len=4 unit=17 fc=2 (Read Discrete Inputs) bytes=1 coils=00110101"
        << true;
    QTest::newRow("tcp 3 request")
        << tq << QByteArray("0011 0000 0006 01 03 007C 0002")
        << "tcp tid=17 pid=0 len=6 unit=1 fc=3 (Read Holding Registers) addr=124 qty=2" << true;
    QTest::newRow("tcp 3 response")
        << ts << QByteArray("0011 0000 0007 01 03 04 000A 0102")
        << "tcp tid=17 pid=0 len=7 unit=1 fc=3 (Read Holding Registers) bytes=4 regs=10,258"
        << true;
    // The largest transaction id and unit must print as 65535 and 255, not as negative numbers.
    QTest::newRow("tcp 4 request")
        << tq << QByteArray("FFFF 0000 0006 FF 04 0008 0001")
        << "tcp tid=65535 pid=0 len=6 unit=255 fc=4 (Read Input Registers) addr=8 qty=1" << true;
    QTest::newRow("tcp 4 response")
        << ts << QByteArray("FFFF 0000 0005 FF 04 02 FFFF")
        << "tcp tid=65535 pid=0 len=5 unit=255 fc=4 (Read Input Registers) bytes=2 regs=65535"
        << true;
    QTest::newRow("tcp 5 request")
        << tq << QByteArray("0005 0000 0006 01 05 00AC FF00")
        << "tcp tid=5 pid=0 len=6 unit=1 fc=5 (Write Single Coil) addr=172 value=65280" << true;
    QTest::newRow("tcp 5 response")
        << ts << QByteArray("0005 0000 0006 01 05 00AC 0000")
        << "tcp tid=5 pid=0 len=6 unit=1 fc=5 (Write Single Coil) addr=172 value=0" << true;
    QTest::newRow("tcp 6 request")
        << tq << QByteArray("0006 0000 0006 01 06 0001 0003")
        << "tcp tid=6 pid=0 len=6 unit=1 fc=6 (Write Single Register) addr=1 value=3" << true;
    QTest::newRow("tcp 6 response")
        << ts << QByteArray("0006 0000 0006 01 06 0001 0003")
        << "tcp tid=6 pid=0 len=6 unit=1 fc=6 (Write Single Register) addr=1 value=3" << true;
    // The request does carry a quantity, so just 10 of the 16 bits in CD01 are printed: 10110011
    // and then 10.
    QTest::newRow("tcp 15 request") << tq << QByteArray("000F 0000 0009 01 0F 0013 000A 02 CD01")
                                    << "tcp tid=15 pid=0 len=9 unit=1 fc=15 (Write Multiple Coils) "
                                       "addr=19 qty=10 bytes=2 coils=1011001110"
                                    << true;
    QTest::newRow("tcp 15 response")
        << ts << QByteArray("000F 0000 0006 01 0F 0013 000A")
        << "tcp tid=15 pid=0 len=6 unit=1 fc=15 (Write Multiple Coils) addr=19 qty=10" << true;
    // Length 11 is unit 1, function 1, address 2, quantity 2, byte count 1 and data 4.
    QTest::newRow("tcp 16 request")
        << tq << QByteArray("0010 0000 000B 01 10 0001 0002 04 000A 0102")
        << "tcp tid=16 pid=0 len=11 unit=1 fc=16 (Write Multiple Registers) addr=1 qty=2 bytes=4 "
           "regs=10,258"
        << true;
    QTest::newRow("tcp 16 response")
        << ts << QByteArray("0010 0000 0006 01 10 0001 0002")
        << "tcp tid=16 pid=0 len=6 unit=1 fc=16 (Write Multiple Registers) addr=1 qty=2" << true;
    // The read range comes first, address 3 and quantity 6, then the write range, address 14 and
    // quantity 3. The 6 data bytes belong to the write.
    QTest::newRow("tcp 23 request")
        << tq << QByteArray("0017 0000 0011 01 17 0003 0006 000E 0003 06 00FF 00FF 00FF")
        << "tcp tid=23 pid=0 len=17 unit=1 fc=23 (Read/Write Multiple Registers) addr=3 qty=6 "
           "waddr=14 wqty=3"
           " bytes=6 regs=255,255,255"
        << true;
    QTest::newRow("tcp 23 response")
        << ts << QByteArray("0017 0000 0005 01 17 02 00FE")
        << "tcp tid=23 pid=0 len=5 unit=1 fc=23 (Read/Write Multiple Registers) bytes=2 regs=254"
        << true;
    // 0x83 is function 3 with the top bit set, which marks an exception; the summary names
    // function 3 and gives the code that follows.
    QTest::newRow("tcp exception") << ts << QByteArray("0011 0000 0003 01 83 02")
                                   << "tcp tid=17 pid=0 len=3 unit=1 fc=3 (Read Holding Registers) "
                                      "exception=2 (Illegal Data Address)"
                                   << true;
    // A function that has a name but no field layout here passes, with its data printed as raw
    // hex.
    QTest::newRow("tcp other function")
        << tq << QByteArray("0001 0000 0005 01 2B 0E 01 00")
        << "tcp tid=1 pid=0 len=5 unit=1 fc=43 (Encapsulated Interface Transport) data=0E0100"
        << true;
    // 0x41 is 65, which has no name; this alone does not make the frame fail.
    QTest::newRow("tcp unnamed function") << ts << QByteArray("0001 0000 0003 01 41 99")
                                          << "tcp tid=1 pid=0 len=3 unit=1 fc=65 data=99" << true;

    // Three bytes hold the whole transaction id but half of the protocol id, so only the first is
    // printed. The 8 needed are the 7 header bytes and the function code.
    QTest::newRow("tcp header cut")
        << tq << QByteArray("0011 00") << "tcp tid=17 problem=\"short frame: 3 bytes, needs 8\""
        << false;
    QTest::newRow("tcp no function")
        << tq << QByteArray("0011 0000 0001 01")
        << "tcp tid=17 pid=0 len=1 unit=1 problem=\"short frame: 7 bytes, needs 8\"" << false;
    // The length field is right for what was sent, 4 bytes, so the complaint is about the missing
    // quantity and not about the length.
    QTest::newRow("tcp request cut") << tq << QByteArray("0011 0000 0004 01 03 007C")
                                     << "tcp tid=17 pid=0 len=4 unit=1 fc=3 (Read Holding "
                                        "Registers) problem=\"short frame: 10 bytes, needs 12\""
                                     << false;
    // All the fields are there, so they are printed even though the length promises 9 bytes and 6
    // follow.
    QTest::newRow("tcp MBAP length too big")
        << tq << QByteArray("0011 0000 0009 01 03 007C 0002")
        << "tcp tid=17 pid=0 len=9 unit=1 fc=3 (Read Holding Registers) addr=124 qty=2"
           " problem=\"MBAP length 9, but 6 bytes follow it\""
        << false;
    // Length 4 ends the frame in the middle of its fields, so address and quantity are not
    // printed, and the length itself is named as the problem.
    QTest::newRow("tcp MBAP length too small")
        << tq << QByteArray("0011 0000 0004 01 03 007C 0002")
        << "tcp tid=17 pid=0 len=4 unit=1 fc=3 (Read Holding Registers)"
           " problem=\"MBAP length 4, but 6 bytes follow it\""
        << false;
    QTest::newRow("tcp MBAP length 0")
        << tq << QByteArray("0011 0000 0000 01 03 007C 0002")
        << "tcp tid=17 pid=0 len=0 unit=1 problem=\"MBAP length 0, but 6 bytes follow it\""
        << false;
    // The protocol id 0x5420 is 21536, and Modbus needs 0. No function is named, and what follows
    // the unit is printed as plain data.
    QTest::newRow("tcp not Modbus") << tq << QByteArray("4745 5420 2F20 48 54 5450")
                                    << "tcp tid=18245 pid=21536 len=12064 unit=72 data=545450 "
                                       "problem=\"not Modbus: protocol id 21536\""
                                    << false;
    QTest::newRow("tcp function 0")
        << tq << QByteArray("0001 0000 0003 01 00 11")
        << "tcp tid=1 pid=0 len=3 unit=1 fc=0 data=11 problem=\"not Modbus: function code 0\""
        << false;
    // The byte count promises three registers; the two that arrived are still printed.
    QTest::newRow("tcp byte count above data")
        << ts << QByteArray("0011 0000 0007 01 03 06 000A 0102")
        << "tcp tid=17 pid=0 len=7 unit=1 fc=3 (Read Holding Registers) bytes=6 regs=10,258"
           " problem=\"byte count 6, but 4 data bytes follow it\""
        << false;
    // Three bytes hold one whole register, 10; the odd byte left over is not printed.
    QTest::newRow("tcp odd byte count")
        << ts << QByteArray("0011 0000 0006 01 03 03 000A 01")
        << "tcp tid=17 pid=0 len=6 unit=1 fc=3 (Read Holding Registers) bytes=3 regs=10"
           " problem=\"odd byte count 3 for 16-bit registers\""
        << false;
    // The byte count agrees with the data that follows, but two registers take 4 bytes, so it
    // disagrees with the quantity.
    QTest::newRow("tcp 16 quantity vs byte count")
        << tq << QByteArray("0010 0000 0009 01 10 0001 0002 02 000A")
        << "tcp tid=16 pid=0 len=9 unit=1 fc=16 (Write Multiple Registers) addr=1 qty=2 bytes=2 "
           "regs=10"
           " problem=\"byte count 2 does not match the quantity, which takes 4 bytes\""
        << false;
    // The length field is right here, 7 bytes from the unit on. What fails is the one byte beyond
    // the 12 that this request takes.
    QTest::newRow("tcp 3 request too long")
        << tq << QByteArray("0011 0000 0007 01 03 007C 0002 00")
        << "tcp tid=17 pid=0 len=7 unit=1 fc=3 (Read Holding Registers) addr=124 qty=2"
           " problem=\"frame too long: 13 bytes, its fields take 12\""
        << false;
    // 0x1234 is 4660. A single coil is written with 0xFF00 for on or 0x0000 for off, and no other
    // value is accepted.
    QTest::newRow("tcp bad coil value")
        << tq << QByteArray("0005 0000 0006 01 05 00AC 1234")
        << "tcp tid=5 pid=0 len=6 unit=1 fc=5 (Write Single Coil) addr=172 value=4660"
           " problem=\"coil value 0x1234 is neither 0xFF00 nor 0x0000\""
        << false;
    QTest::newRow("tcp empty") << tq << QByteArray("")
                               << "tcp problem=\"short frame: 0 bytes, needs 8\"" << false;

    // An RTU frame has no header: unit, function and data, then a CRC of two bytes with the low
    // byte first.
    QTest::newRow("rtu 3 request")
        << rq << QByteArray("11 03 006B 0003 7687")
        << "rtu unit=17 fc=3 (Read Holding Registers) addr=107 qty=3 crc=ok" << true;
    QTest::newRow("rtu 3 response")
        << rs << QByteArray("11 03 06 AE41 5652 4340 49AD")
        << "rtu unit=17 fc=3 (Read Holding Registers) bytes=6 regs=44609,22098,17216 crc=ok"
        << true;
    QTest::newRow("rtu 1 response") << rs << QByteArray("11 01 05 CD6BB20E1B 45E6")
                                    << "rtu unit=17 fc=1 (Read Coils) bytes=5 "
                                       "coils=1011001111010110010011010111000011011000 crc=ok"
                                    << true;
    QTest::newRow("rtu 5 request")
        << rq << QByteArray("11 05 00AC FF00 4E8B")
        << "rtu unit=17 fc=5 (Write Single Coil) addr=172 value=65280 crc=ok" << true;
    QTest::newRow("rtu 15 request")
        << rq << QByteArray("11 0F 0013 000A 02 CD01 BF0B")
        << "rtu unit=17 fc=15 (Write Multiple Coils) addr=19 qty=10 bytes=2 coils=1011001110 crc=ok"
        << true;
    QTest::newRow("rtu 16 response")
        << rs << QByteArray("11 10 0001 0002 1298")
        << "rtu unit=17 fc=16 (Write Multiple Registers) addr=1 qty=2 crc=ok" << true;
    QTest::newRow("rtu 23 response")
        << rs << QByteArray("11 17 0C 00FE 0ACD 0001 0003 000D 00FF 0D75")
        << "rtu unit=17 fc=23 (Read/Write Multiple Registers) bytes=12 regs=254,2765,1,3,13,255 "
           "crc=ok"
        << true;
    QTest::newRow("rtu exception")
        << rs << QByteArray("01 83 02 C0F1")
        << "rtu unit=1 fc=3 (Read Holding Registers) exception=2 (Illegal Data Address) crc=ok"
        << true;
    // The bytes C5 CE read low byte first make CEC5. A wrong CRC fails the frame without a problem
    // text, and the fields are still printed.
    QTest::newRow("rtu bad crc")
        << rq << QByteArray("01 03 0000 000A C5CE")
        << "rtu unit=1 fc=3 (Read Holding Registers) addr=0 qty=10 crc=bad(CEC5,expected:CDC5)"
        << false;
    // Four bytes are the least an RTU frame can have: unit, function and the two of the CRC.
    QTest::newRow("rtu short") << rq << QByteArray("01 03 C5")
                               << "rtu unit=1 problem=\"short frame: 3 bytes, needs 4\"" << false;
    // The last two bytes are taken as the CRC whatever the length, so a cut frame reports a bad
    // CRC and its shortness together.
    QTest::newRow("rtu request cut")
        << rq << QByteArray("11 03 006B 7687")
        << "rtu unit=17 fc=3 (Read Holding Registers) crc=bad(8776,expected:F7B4)"
           " problem=\"short frame: 6 bytes, needs 8\""
        << false;
    // The same bytes mean a request or a response by the event's class.
    QTest::newRow("rtu request bytes as response")
        << rs << QByteArray("11 03 006B 0003 7687")
        << "rtu unit=17 fc=3 (Read Holding Registers) bytes=0 crc=ok"
           " problem=\"byte count 0, but 3 data bytes follow it\""
        << false;
}

void TestModbus::frames()
{
    QFETCH(ModbusKind, kind);
    QFETCH(QByteArray, hex);
    QFETCH(QString, summary);
    QFETCH(bool, ok);

    // The spaces only group the fields for the reader. replace() changes hex itself, which is this
    // test's own copy of the table cell.
    const QByteArray bytes = QByteArray::fromHex(hex.replace(' ', ""));
    const ModbusFrame frame = decodeExact(kind, bytes, bytes.size());
    // The summary is compared before the verdict, because the first failed check ends the row and
    // the text tells more than a boolean.
    QCOMPARE(QString::fromStdString(modbusSummary(frame)), summary);
    QCOMPARE(frame.ok(), ok);
}

// Frames with a byte count, from both transports and in both directions, so the cuts fall in the
// header, the fixed fields and the data, and for RTU in the CRC too.
void TestModbus::truncatedFramesNeverPass_data()
{
    QTest::addColumn<ModbusKind>("kind");
    QTest::addColumn<QByteArray>("hex");
    QTest::newRow("tcp 23 request")
        << ModbusKind::TcpRequest
        << QByteArray("0017 0000 0011 01 17 0003 0006 000E 0003 06 00FF 00FF 00FF");
    QTest::newRow("tcp 1 response")
        << ModbusKind::TcpResponse << QByteArray("0001 0000 0005 11 01 02 CD01");
    QTest::newRow("rtu 23 response")
        << ModbusKind::RtuResponse << QByteArray("11 17 0C 00FE 0ACD 0001 0003 000D 00FF 0D75");
    QTest::newRow("rtu 16 request")
        << ModbusKind::RtuRequest << QByteArray("11 10 0001 0002 04 000A 0102 C6F0");
}

// Every cut of a whole frame says what is wrong and reads only the bytes it was given.
void TestModbus::truncatedFramesNeverPass()
{
    QFETCH(ModbusKind, kind);
    QFETCH(QByteArray, hex);
    const QByteArray bytes = QByteArray::fromHex(hex.replace(' ', ""));
    // The whole frame must pass first; otherwise the failures of its cuts would prove nothing.
    QVERIFY(decodeExact(kind, bytes, bytes.size()).ok());
    // Starts with no bytes at all and stops one short of the whole frame: the 23 bytes of the
    // first row give cuts of 0 to 22.
    for (int size = 0; size < bytes.size(); ++size) {
        const ModbusFrame frame = decodeExact(kind, bytes, size);
        QVERIFY2(!frame.ok(), qPrintable(QString::fromStdString(modbusSummary(frame))));
    }
}

void TestModbus::peekAgreesWithTheDecoder_data()
{
    // Brings all four columns; the test fetches kind and hex and leaves summary and ok unused.
    frames_data();
}

// The codes read in place are the decoder's, for every cut of each frame and with each of its
// bytes changed to values that matter (none, the exception bit, all ones), except for bytes of
// another protocol, which name nothing.
void TestModbus::peekAgreesWithTheDecoder()
{
    QFETCH(ModbusKind, kind);
    QFETCH(QByteArray, hex);
    const QByteArray whole = QByteArray::fromHex(hex.replace(' ', ""));
    // The unchanged frame comes first, then five variants per byte. A frame of 12 bytes gives 1 +
    // 12 * 5 = 61 variants, each tried at 13 lengths, or 793 comparisons. The empty frame gives
    // just one.
    std::vector<QByteArray> variants{whole};
    for (int at = 0; at < whole.size(); ++at) {
        for (char value : {'\x00', '\x01', '\x80', '\x83', '\xff'}) {
            // Starts from the whole frame each time, so a variant differs from it in one byte at
            // most.
            QByteArray changed = whole;
            changed[at] = value;
            variants.push_back(changed);
        }
    }
    // One frame serves every call, so decodeModbusHeader has to reset what it does not read; a
    // code left from the variant before would break the comparison.
    ModbusFrame frame;
    for (const QByteArray &bytes : variants) {
        for (int size = 0; size <= bytes.size(); ++size) {
            // A fresh block of the cut's own size, as in decodeExact, but kept here so that both
            // functions read the same bytes.
            std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size_t(size ? size : 1)]);
            std::memcpy(copy.get(), bytes.constData(), size_t(size));
            decodeModbusHeader(kind, copy.get(), size_t(size), frame);
            const ModbusCodes codes = peekModbusCodes(kind, copy.get(), size_t(size));
            // False for a foreign protocol id and for function code 0, where no code may be named.
            // An absent code is not equal to 0, so it leaves this true, and the comparison then
            // expects nothing because the decoder found nothing.
            const bool named =
                frame.problem != ModbusProblem::ProtocolId && frame.functionCode != std::uint8_t(0);
            // The row name does not tell which variant or cut failed, so the message shows the
            // bytes. The named variable keeps them alive while constData() points into them.
            const QByteArray shown = bytes.left(size).toHex(' ');
            QVERIFY2(codes.functionCode == (named ? frame.functionCode : std::nullopt),
                     shown.constData());
            // The same rule holds for the exception code: when the function is not named, its
            // exception is not either.
            QVERIFY2(codes.exceptionCode == (named ? frame.exceptionCode : std::nullopt),
                     shown.constData());
        }
    }
}

QTEST_APPLESS_MAIN(TestModbus)
#include "tst_modbus.moc"
