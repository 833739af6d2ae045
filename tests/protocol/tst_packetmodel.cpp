/*
 * Checks the way between MessagePack bytes and packet objects in both directions, and the
 * containers used on that way. Most rows start from a valid body made by the fixtures and change
 * one entry; the body is unpacked into a KeyMap, a packet of the wanted class reads its fields
 * from it, and the packet's text form is compared. Keys that the packet did not read are printed
 * as diagnostics, so a DiagnosticCapture has to exist before the packet does. Writing is compared
 * byte by byte and then read back through PacketsQueue.
 */
#include "fixtures.h"
#include "packetbytes.h"
#include "packetsqueue.h"

#include <QtTest>

#include <memory>

// Lets a shared packet be a column of writesPacket_data(). The macro has to stand outside
// namespaces and before the type is first used with addColumn or QFETCH.
Q_DECLARE_METATYPE(std::shared_ptr<BasicPacket>)

namespace {

// Reads `bodyBytes` into a new packet of class `type`; returns the exception text or "".
QString readBody(std::uint32_t type, const QByteArray &bodyBytes,
                 std::unique_ptr<BasicPacket> &packet)
{
    PacketsQueue queue;
    // The caller owns the packet, which outlives the queue that created it. It is set before
    // reading starts, so after an exception it still holds a packet, perhaps filled in part;
    // compare its fields just when the returned text is empty.
    packet.reset(queue.createPacket(type));
    try {
        // The unpacked objects live in the handle's zone, so the handle must last until the packet
        // has finished reading the KeyMap.
        msgpack::object_handle handle =
            msgpack::unpack(bodyBytes.constData(), size_t(bodyBytes.size()));
        packet->unpack(KeyMap(handle.get()));
    } catch (const std::exception &e) {
        return e.what();
    }
    return QString();
}

} // namespace

// Qt Test runs a slot once for each row made by the slot of the same name with _data added; the
// rows then reach the test through QFETCH by column name.
class TestPacketModel : public QObject {
    Q_OBJECT

private slots:
    void readsBody_data();
    void readsBody();
    void leftoverText_data();
    void leftoverText();
    void readsHeader_data();
    void readsHeader();
    void keyMapOrdersKeysAndKeepsLaterDuplicate();
    void msgPackMapTakesAndPuts();
    void bufferHex_data();
    void bufferHex();
    void bufferKeepsItsBytes_data();
    void bufferKeepsItsBytes();
    void writesPacket_data();
    void writesPacket();
    void connectionLifeIsReported();
    void eventIsStampedWithNow();
};

void TestPacketModel::readsBody_data()
{
    QTest::addColumn<uint>("type");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("fields"); // when there is no error
    QTest::addColumn<QByteArray>("diagnostics");

    const QString tcp = tcpRequestText();
    // Gives the text of the standard request with one field changed, so a row names just what
    // differs from it. The replacement hits each occurrence, so `from` needs the field name as
    // well as the number.
    auto with = [&](const char *from, const char *to) { return QString(tcp).replace(from, to); };

    QTest::newRow("tcp request") << 2u << tcpRequestBody() << "" << tcp << QByteArray();
    // In body() the number names the entry to replace, and a number that the standard body lacks
    // adds one. The hex text holds key and value together: CD 03 E7 is the key 999, A1 78 the
    // string "x".
    QTest::newRow("extra key 999 is printed")
        << 2u << body({{999, "CD 03 E7 A1 78"}}) << "" << tcp << QByteArray("999:\"x\"\n");
    // The entries are listed as 999, 500, 0, 4294967295 but must be printed by key. Keys are
    // unsigned, so 4294967295 comes last and is not taken for -1.
    QTest::newRow("leftovers printed in ascending key order")
        << 2u
        << body({{999, "CD 03 E7 C0"},
                 {500, "CD 01 F4 92 01 FD"},
                 {0, "00 81 01 C3"},
                 {4294967295u, "CE FF FF FF FF CB 3F F8 00 00 00 00 00 00"}})
        << "" << tcp << QByteArray("0:{1:true}\n500:[1, -3]\n999:nil\n4294967295:1.5\n");
    // An empty hex text drops the entry. A missing required key gives the same error as a value of
    // the wrong type.
    QTest::newRow("no 102") << 2u << body({{102, ""}}) << "bad cast"
                            << "" << QByteArray();
    QTest::newRow("no 304") << 2u << body({{304, ""}}) << "bad cast"
                            << "" << QByteArray();
    QTest::newRow("no 101") << 2u << body({{101, ""}}) << "bad cast"
                            << "" << QByteArray();
    // 1000 only names the added entry: it is a second key 101
    QTest::newRow("101 twice keeps the later")
        << 2u << body({{1000, "65 04"}}) << "" << with("type=2", "type=4") << QByteArray();
    // The class comes from the number given to createPacket(), here 2; key 101 in the body just
    // fills the type field. The expected text therefore has type=6 without the SerialResponse
    // ending.
    QTest::newRow("body type differs from the class")
        << 2u << body({{101, "65 06"}}) << "" << with("type=2", "type=6") << QByteArray();

    QTest::newRow("tcpPort 65535") << 2u << body({{302, "CD 01 2E CD FF FF"}}) << ""
                                   << with("tcp=502", "tcp=65535") << QByteArray();
    // A number too large for its field is refused and not cut down: 65536 kept to 16 bits would
    // have become port 0. The same holds below for 8 bits with 256 and for 32 bits with
    // 0x100000000.
    QTest::newRow("tcpPort 65536") << 2u << body({{302, "CD 01 2E CE 00 01 00 00"}}) << "bad cast"
                                   << "" << QByteArray();
    QTest::newRow("rs485Port 255") << 2u << body({{303, "CD 01 2F CC FF"}}) << ""
                                   << with("rs485=3", "rs485=255") << QByteArray();
    QTest::newRow("rs485Port 256") << 2u << body({{303, "CD 01 2F CD 01 00"}}) << "bad cast"
                                   << "" << QByteArray();
    QTest::newRow("timeMsec 65536") << 2u << body({{402, "CD 01 92 CE 00 01 00 00"}}) << "bad cast"
                                    << "" << QByteArray();
    QTest::newRow("id 0xFFFFFFFF") << 2u << body({{103, "67 CE FF FF FF FF"}}) << ""
                                   << with("id=7", "id=4294967295") << QByteArray();
    QTest::newRow("id 0x100000000")
        << 2u << body({{103, "67 CF 00 00 00 01 00 00 00 00"}}) << "bad cast"
        << "" << QByteArray();
    QTest::newRow("timeSec -1") << 2u << body({{401, "CD 01 91 FF"}}) << ""
                                << with("sec=1700000000", "sec=-1") << QByteArray();
    QTest::newRow("timeSec int64 min")
        << 2u << body({{401, "CD 01 91 D3 80 00 00 00 00 00 00 00"}}) << ""
        << with("sec=1700000000", "sec=-9223372036854775808") << QByteArray();
    QTest::newRow("timeSec uint64 0x7FFFFFFFFFFFFFFF")
        << 2u << body({{401, "CD 01 91 CF 7F FF FF FF FF FF FF FF"}}) << ""
        << with("sec=1700000000", "sec=9223372036854775807") << QByteArray();
    // An unsigned encoding is fine for the signed time as long as the value fits.
    // 0x7FFFFFFFFFFFFFFF is the last one that does; one more would turn negative if merely cast,
    // and is refused.
    QTest::newRow("timeSec uint64 0x8000000000000000")
        << 2u << body({{401, "CD 01 91 CF 80 00 00 00 00 00 00 00"}}) << "bad cast"
        << "" << QByteArray();
    QTest::newRow("negative id") << 2u << body({{103, "67 FF"}}) << "bad cast"
                                 << "" << QByteArray();

    // other encodings of the same small numbers
    QTest::newRow("int8 5 for rs485Port") << 2u << body({{303, "CD 01 2F D0 05"}}) << ""
                                          << with("rs485=3", "rs485=5") << QByteArray();
    // FB is -5 as an int8 and 251 as an unsigned byte. The sign counts, so it is refused although
    // 251 would fit the field.
    QTest::newRow("int8 -5 for rs485Port") << 2u << body({{303, "CD 01 2F D0 FB"}}) << "bad cast"
                                           << "" << QByteArray();
    QTest::newRow("int16 502 for tcpPort")
        << 2u << body({{302, "CD 01 2E D1 01 F6"}}) << "" << tcp << QByteArray();
    QTest::newRow("int64 7 for id")
        << 2u << body({{103, "67 D3 00 00 00 00 00 00 00 07"}}) << "" << tcp << QByteArray();
    QTest::newRow("uint64 7 for id")
        << 2u << body({{103, "67 CF 00 00 00 00 00 00 00 07"}}) << "" << tcp << QByteArray();
    // Keys are matched by value, whatever their width: CE 00 00 00 67 is 103 and the eight-byte
    // form ending in 01 2E is 302.
    QTest::newRow("keys as uint32 and uint64")
        << 2u << body({{103, "CE 00 00 00 67 07"}, {302, "CF 00 00 00 00 00 00 01 2E CD 01 F6"}})
        << "" << tcp << QByteArray();
    QTest::newRow("clientAddress as str8")
        << 2u << body({{301, "CD 01 2D D9 08 31 30 2E 30 2E 30 2E 31"}}) << "" << tcp
        << QByteArray();
    QTest::newRow("clientAddress as str16")
        << 2u << body({{301, "CD 01 2D DA 00 08 31 30 2E 30 2E 30 2E 31"}}) << "" << tcp
        << QByteArray();
    // Text fields take bin as well as str, and the buffer takes str as well as bin; both carry
    // plain bytes with a length.
    QTest::newRow("clientAddress as bin8")
        << 2u << body({{301, "CD 01 2D C4 08 31 30 2E 30 2E 30 2E 31"}}) << "" << tcp
        << QByteArray();
    QTest::newRow("clientAddress as integer") << 2u << body({{301, "CD 01 2D 05"}}) << "bad cast"
                                              << "" << QByteArray();
    QTest::newRow("buffer as str")
        << 2u << body({{304, "CD 01 30 A3 00 0A FF"}}) << "" << tcp << QByteArray();
    QTest::newRow("buffer as bin16")
        << 2u << body({{304, "CD 01 30 C5 00 03 00 0A FF"}}) << "" << tcp << QByteArray();
    QTest::newRow("buffer as bin32")
        << 2u << body({{304, "CD 01 30 C6 00 00 00 03 00 0A FF"}}) << "" << tcp << QByteArray();
    QTest::newRow("buffer empty") << 2u << body({{304, "CD 01 30 C4 00"}}) << ""
                                  << with("buf=[00 0A FF]", "buf=[]") << QByteArray();
    // An array is not a byte string, even though each of its elements would fit into a byte.
    QTest::newRow("buffer as array") << 2u << body({{304, "CD 01 30 93 00 0A 01"}}) << "bad cast"
                                     << "" << QByteArray();
    QTest::newRow("buffer as ext") << 2u << body({{304, "CD 01 30 D4 01 00"}}) << "bad cast"
                                   << "" << QByteArray();
    // 40 E0 00 00 is 7.0, the very id expected, and still refused: a float is not converted to an
    // integer field.
    QTest::newRow("id as float") << 2u << body({{103, "67 CA 40 E0 00 00"}}) << "bad cast"
                                 << "" << QByteArray();
    QTest::newRow("id as true") << 2u << body({{103, "67 C3"}}) << "bad cast"
                                << "" << QByteArray();
    QTest::newRow("id as nil") << 2u << body({{103, "67 C0"}}) << "bad cast"
                               << "" << QByteArray();
    QTest::newRow("id as map") << 2u << body({{103, "67 80"}}) << "bad cast"
                               << "" << QByteArray();

    // The standard body starts with the one-byte header 89, a map of nine entries. Just this
    // header is swapped for the longer forms with the same count, 00 09 and 00 00 00 09; the
    // entries stay as they are. If the standard body gains an entry, both counts must follow.
    QByteArray map16 = tcpRequestBody();
    map16.replace(0, 1, hex("DE 00 09"));
    QByteArray map32 = tcpRequestBody();
    map32.replace(0, 1, hex("DF 00 00 00 09"));
    QTest::newRow("map16 body") << 2u << map16 << "" << tcp << QByteArray();
    QTest::newRow("map32 body") << 2u << map32 << "" << tcp << QByteArray();
    QTest::newRow("body not a map") << 2u << hex("92 01 02") << "bad cast"
                                    << "" << QByteArray();
    // One bad key spoils the whole body, even when the fields that the packet needs are all there.
    QTest::newRow("key negative") << 2u << body({{1, "FF 01"}}) << "bad cast"
                                  << "" << QByteArray();
    QTest::newRow("key str") << 2u << body({{1, "A1 61 01"}}) << "bad cast"
                             << "" << QByteArray();
    // The key is 4294967296; cut to 32 bits it would pass as key 0.
    QTest::newRow("key above 32 bits")
        << 2u << body({{1, "CF 00 00 00 01 00 00 00 00 01"}}) << "bad cast"
        << "" << QByteArray();

    // These are the entries of a command response: 501 holds 2 and 502 holds 0x64 = 100. Given as
    // the second argument, they take the place of the standard request's entries, and the first
    // argument changes them.
    const BodyEntries response = {{501, "CD 01 F5 02"}, {502, "CD 01 F6 64"}};
    QTest::newRow("command response")
        << 3u << body({}, response) << "" << responseText() << QByteArray();
    // A command response does not read 101 and 102 from its body, so both stay behind and are
    // printed; its text form is the same with or without them.
    QTest::newRow("command response with 101 and 102")
        << 3u << body({{101, "65 04"}, {102, "66 01"}}, response) << "" << responseText()
        << QByteArray("101:4\n102:1\n");
    QTest::newRow("command response without 502") << 3u << body({{502, ""}}, response) << "bad cast"
                                                  << "" << QByteArray();

    QTest::newRow("connection") << 1u << connectionBody() << "" << connectionText()
                                << QByteArray("Creating EventConnection\n");
    // The address comes as bin and the keys stand out of order, 202 last, yet the text must equal
    // that of the standard connection. The one line of output is from the packet's constructor and
    // shows that no key was left over.
    QTest::newRow("connection ipAddress as bin")
        << 1u
        << body({{201, "CC C9 C4 07 31 2E 32 2E 33 2E 34"}},
                BodyEntries{{101, "65 01"},
                            {102, "66 01"},
                            {103, "67 08"},
                            {401, "CD 01 91 CE 65 53 F1 01"},
                            {402, "CD 01 92 00"},
                            {202, "CC CA CD C3 CB"}})
        << "" << connectionText() << QByteArray("Creating EventConnection\n");

    // Classes 4, 5 and 6 read the same fields as class 2 and differ in the ending of the text,
    // found at kind[type - 4]. The strings behind qPrintable live until the end of their
    // statement, so with() and body() have to use them within it.
    for (uint type : {4u, 5u, 6u}) {
        const char *kind[] = {" TCPResponse", " SerialRequest", " SerialResponse"};
        QString fields = with("type=2", qPrintable(QString("type=%1").arg(type))) + kind[type - 4];
        QTest::addRow("class %u", type)
            << type << body({{101, qPrintable(QString("65 0%1").arg(type))}}) << "" << fields
            << QByteArray();
    }
}

void TestPacketModel::readsBody()
{
    QFETCH(uint, type);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    QFETCH(QString, fields);
    QFETCH(QByteArray, diagnostics);

    // The capture comes before the packet for two reasons: it must catch what the constructor
    // prints, and, as locals are destroyed in reverse order, it is still there when the packet
    // goes. The text is compared while the packet lives, so the expected output has no line from
    // its destructor.
    DiagnosticCapture capture;
    std::unique_ptr<BasicPacket> packet;
    QCOMPARE(readBody(type, bytes, packet), error);
    if (error.isEmpty()) {
        QCOMPARE(describe(packet.get()), fields);
        QCOMPARE(capture.text(), diagnostics);
    }
}

void TestPacketModel::leftoverText_data()
{
    QTest::addColumn<QByteArray>("value"); // under the leftover key 999
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("nil") << hex("C0") << QByteArray("nil");
    QTest::newRow("booleans") << hex("92 C3 C2") << QByteArray("[true, false]");
    // The two ends of the 64-bit range: CF with eight FF bytes must print as unsigned, D3 80 and
    // zeros as the least signed number.
    QTest::newRow("integers")
        << hex("95 00 7F E0 CF FF FF FF FF FF FF FF FF D3 80 00 00 00 00 00 00 00")
        << QByteArray("[0, 127, -32, 18446744073709551615, -9223372036854775808]");
    // The middle value is a 32-bit float. It must print with the digits that a float needs, 0.1,
    // and not as the longer number it becomes when widened to double.
    QTest::newRow("floats") << hex(
        "93 CB 3F F8 00 00 00 00 00 00 CA 3D CC CC CD CB 54 B2 49 AD 25 94 C3 7D")
                            << QByteArray("[1.5, 0.1, 1e+100]");
    // Quote, backslash and slash get a backslash, newline and tab their short forms, and other
    // control bytes, 7F among them, four hex digits; the last byte, 41, is a plain A.
    QTest::newRow("str with escapes")
        << hex("A8 22 5C 2F 0A 09 01 7F 41") << QByteArray(R"("\"\\\/\n\t\u0001\u007fA")");
    QTest::newRow("str in UTF-8 as it is")
        << hex("A4 D0 BF D1 80") << QByteArray("\"\xD0\xBF\xD1\x80\"");
    // Bin is put between quotes with nothing escaped, not even a quote or a NUL, so the expected
    // text needs its length: five bytes and two quotes make 7. The literal is split because an A
    // right after \xFF would be read as a further hex digit.
    QTest::newRow("bin as raw bytes") << hex("C4 05 00 22 0A FF 41")
                                      << QByteArray("\"\0\"\n\xFF"
                                                    "A\"",
                                                    7);
    QTest::newRow("fixext 1") << hex("D4 05 78") << QByteArray("EXT");
    QTest::newRow("ext 8, empty, negative type") << hex("C7 00 FF") << QByteArray("EXT");
    // Neither the type nor the data of an ext is shown, and its NUL must not end the text. The NUL
    // inside the bin does appear, hence the explicit length of 11.
    QTest::newRow("ext holding a NUL, in an array")
        << hex("92 D5 01 00 41 C4 02 00 42") << QByteArray("[EXT, \"\0B\"]", 11);
    QTest::newRow("map") << hex("82 01 C3 A1 6B 90") << QByteArray("{1:true, \"k\":[]}");
    QTest::newRow("array as a key") << hex("81 92 01 02 03") << QByteArray("{[1, 2]:3}");
    QTest::newRow("empty containers") << hex("92 90 80") << QByteArray("[[], {}]");

    // 91 is an array of one element. 31 of them around a nil make 32 levels, the value itself
    // counted, and all are printed.
    QTest::newRow("32 levels") << QByteArray(31, char(0x91)) + hex("C0")
                               << QByteArray(31, '[') + "nil" + QByteArray(31, ']');
    // Of 40 nested arrays the first 32 print in full; the next one keeps its brackets but shows an
    // ellipsis, E2 80 A6 in UTF-8, in place of its contents.
    QTest::newRow("deeper than 32 levels")
        << QByteArray(40, char(0x91)) + hex("C0")
        << QByteArray(32, '[') + "[\xE2\x80\xA6]" + QByteArray(32, ']');
    QTest::newRow("map deeper than 32 levels")
        << QByteArray(32, char(0x91)) + hex("81 01 02")
        << QByteArray(32, '[') + "{\xE2\x80\xA6}" + QByteArray(32, ']');
    // An empty container at that same level has nothing to leave out, so it prints without the
    // ellipsis.
    QTest::newRow("empty container past the depth")
        << QByteArray(32, char(0x91)) + hex("80")
        << QByteArray(32, '[') + "{}" + QByteArray(32, ']');

    // DA 13 88 announces 5000 bytes. The text stops after 4096 bytes, here the opening quote and
    // 4095 letters; then comes the ellipsis, and no closing quote.
    QByteArray longStr = hex("DA 13 88") + QByteArray(5000, 'a');
    QTest::newRow("long str cut") << longStr << "\"" + QByteArray(4095, 'a') + "\xE2\x80\xA6";
    QByteArray wide = hex("DC 27 10") + QByteArray(10000, '\0');
    QByteArray zeros = "[0";
    // The text grows by 3 from 2 and stops at 4097 bytes, so left(4096) drops the last 0 and the
    // cut falls right after a comma and a space.
    while (zeros.size() < 4096)
        zeros += ", 0";
    QTest::newRow("wide array cut") << wide << zeros.left(4096) + "\xE2\x80\xA6";
    // Each letter takes two bytes. After the quote, 2047 letters reach 4095 bytes and another
    // would end at 4097, so the cut comes one byte early to keep the UTF-8 whole.
    QByteArray letters;
    for (int i = 0; i < 3000; ++i)
        letters += "\xD1\x8F";
    QTest::newRow("cut before a letter, not inside it")
        << hex("DA 17 70") + letters << "\"" + letters.left(4094) + "\xE2\x80\xA6";
    // 4094 letters and two quotes make exactly 4096 bytes, which still fits: no ellipsis.
    QTest::newRow("text of exactly the bound")
        << hex("DA 0F FE") + QByteArray(4094, 'b') << "\"" + QByteArray(4094, 'b') + "\"";
}

// A leftover key's line, in the text form of its value.
void TestPacketModel::leftoverText()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, text);

    QByteArray bytes = body({});
    // Raising the first byte by one raises the map's entry count, from 89 to 8A, to match the
    // entry appended next. This works while the count stays within the 15 that a one-byte header
    // can hold.
    bytes[0] = char(bytes[0] + 1);
    bytes += hex("CD 03 E7") + value;
    DiagnosticCapture capture;
    std::unique_ptr<BasicPacket> packet;
    QCOMPARE(readBody(2, bytes, packet), QString());
    // QByteArray compares by length, so texts with a NUL inside are compared to their end.
    QCOMPARE(capture.text(), "999:" + text + "\n");
}

void TestPacketModel::readsHeader_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");
    QTest::addColumn<uint>("type");
    QTest::addColumn<uint>("value102");

    // A header without keys is valid: type is then 0 and value102 is 1.
    QTest::newRow("no keys") << hex("80") << "" << 0u << 1u;
    QTest::newRow("type only") << hex("81 65 07") << "" << 7u << 1u;
    QTest::newRow("keys reversed") << hex("82 66 05 65 02") << "" << 2u << 5u;
    QTest::newRow("other keys ignored") << hex("83 01 A1 78 65 02 CD 01 F5 C0") << "" << 2u << 1u;
    // As in a body, the later of two equal keys wins: 4, not 2.
    QTest::newRow("101 twice") << hex("82 65 02 65 04") << "" << 4u << 1u;
    // In the rows with an error the last two columns are fillers; readsHeader() does not compare
    // them.
    QTest::newRow("101 as -1") << hex("81 65 FF") << "bad cast" << 0u << 0u;
    QTest::newRow("102 as str") << hex("81 66 A1 31") << "bad cast" << 0u << 0u;
    QTest::newRow("101 above 32 bits")
        << hex("81 65 CF 00 00 00 01 00 00 00 00") << "bad cast" << 0u << 0u;
    QTest::newRow("not a map") << hex("90") << "bad cast" << 0u << 0u;
}

void TestPacketModel::readsHeader()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    QFETCH(uint, type);
    QFETCH(uint, value102);

    PacketHeader header;
    QString caught;
    try {
        msgpack::object_handle handle = msgpack::unpack(bytes.constData(), size_t(bytes.size()));
        header.unpack(KeyMap(handle.get()));
    } catch (const std::exception &e) {
        caught = e.what();
    }
    QCOMPARE(caught, error);
    if (error.isEmpty()) {
        QCOMPARE(header.type, type);
        QCOMPARE(header.value102, value102);
    }
}

void TestPacketModel::keyMapOrdersKeysAndKeepsLaterDuplicate()
{
    // a map far beyond the inline room, keys descending and each written twice
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> packer(buffer);
    const std::uint32_t n = 2000;
    // The header must announce as many entries as the loop writes, two for each of the 2000 keys,
    // or unpacking would not match.
    packer.pack_map(2 * n);
    // Counts an unsigned i from 1999 down to 0; the test comes before the decrement, so the loop
    // ends without using a wrapped value. Each key first gets 1 and then i + 100, so a kept first
    // entry would show.
    for (std::uint32_t i = n; i-- > 0;) {
        packer.pack_uint32(i);
        packer.pack_uint32(1);
        packer.pack_uint32(i);
        packer.pack_uint32(i + 100);
    }
    msgpack::object_handle handle = msgpack::unpack(buffer.data(), buffer.size());
    KeyMap map(handle.get());
    QCOMPARE(map.size(), std::size_t(n));
    std::vector<MapEntry> entries;
    // Copying an object copies just the pointer of a string or container, so the handle must
    // outlive the collected entries.
    const auto collect = [&entries](std::uint32_t key, const msgpack::object &value) {
        entries.push_back(MapEntry{key, value});
    };
    map.forEach(collect);
    QCOMPARE(entries.size(), std::size_t(n));
    for (std::uint32_t expected = 0; expected < n; ++expected) {
        QCOMPARE(entries[expected].key, expected);
        QCOMPARE(entries[expected].value.as<std::uint32_t>(), expected + 100);
    }
    QVERIFY(map.find(n) == nullptr);
    QCOMPARE(map.find(7)->as<std::uint32_t>(), 107u);

    // The seven bytes are {3:1, 1:2, 3:4}. Key 3 appears twice with another key between, so the
    // size is 2, the order 1, 3, and the value of 3 is 4.
    msgpack::object_handle small = msgpack::unpack("\x83\x03\x01\x01\x02\x03\x04", 7);
    KeyMap smallMap(small.get());
    QCOMPARE(smallMap.size(), std::size_t(2));
    entries.clear();
    smallMap.forEach(collect);
    QCOMPARE(entries.at(0).key, 1u);
    QCOMPARE(entries.at(1).key, 3u);
    QCOMPARE(entries.at(1).value.as<int>(), 4);

    // A map already in order and without duplicates must come out unchanged, and a key in a gap,
    // here 2 between 1 and 5, is not found.
    msgpack::object_handle ascending = msgpack::unpack("\x82\x01\xA1x\x05\x02", 6);
    KeyMap ascendingMap(ascending.get());
    entries.clear();
    ascendingMap.forEach(collect);
    QCOMPARE(entries.size(), std::size_t(2));
    QCOMPARE(entries.at(1).key, 5u);
    QCOMPARE(ascendingMap.find(1)->as<std::string>(), std::string("x"));
    QVERIFY(ascendingMap.find(2) == nullptr);
}

void TestPacketModel::msgPackMapTakesAndPuts()
{
    MsgPackMap map;
    map.put(5, msgpack::object(50));
    map.put(1, msgpack::object(10));
    // The first value put wins here, the opposite of KeyMap, where the later duplicate does.
    map.put(5, msgpack::object(99)); // kept: 50
    msgpack::zone &zone = map.newZone();
    // A second call gives another zone and must leave the first one usable, as the string below is
    // allocated from it.
    QVERIFY(&zone != &map.newZone());
    char *text = static_cast<char *>(zone.allocate_no_align(3));
    std::memcpy(text, "abc", 3);
    // Built by hand, the string object just points at the three bytes, with a length and no final
    // NUL. The zone that holds them has to last as long as the object is used.
    msgpack::object str;
    str.type = msgpack::type::STR;
    str.via.str.ptr = text;
    str.via.str.size = 3;
    map.put(3, str);

    auto keys = [&map] {
        QList<std::uint32_t> list;
        for (const MapEntry &entry : map)
            list << entry.key;
        return list;
    };
    QCOMPARE(keys(), (QList<std::uint32_t>{1, 3, 5}));
    QCOMPARE(map.take(5).as<int>(), 50);
    // Taking an absent key is no error; it gives nil.
    QCOMPARE(map.take(5).type, msgpack::type::NIL);
    QCOMPARE(map.take(3).as<std::string>(), std::string("abc"));
    QCOMPARE(keys(), QList<std::uint32_t>{1});
    QCOMPARE(map.size(), std::size_t(1));
    map.put(5, msgpack::object(51)); // taken, so absent: inserted again
    QCOMPARE(map.take(5).as<int>(), 51);
}

void TestPacketModel::bufferHex_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    QTest::newRow("empty") << QByteArray() << "";
    QTest::newRow("7") << hex("07") << "07";
    QTest::newRow("0 10 255") << hex("00 0A FF") << "00 0A FF";
    QTest::newRow("all digits") << hex("01 23 45 67 89 AB CD EF") << "01 23 45 67 89 AB CD EF";
}

void TestPacketModel::bufferHex()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);

    EventTCPRequest request;
    request.buffer.assign(bytes.begin(), bytes.end());
    QCOMPARE(QString::fromStdString(request.bufferHex()), text);
}

void TestPacketModel::bufferKeepsItsBytes_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("empty") << 0;
    QTest::newRow("1") << 1;
    QTest::newRow("48, the most held in the packet") << 48;
    QTest::newRow("49, on the heap") << 49;
    QTest::newRow("300, bin 16") << 300;
    QTest::newRow("70000, bin 32") << 70000;
}

// Decoded, copied, moved, reassigned and resized across the size held in the packet: the
// bytes stay what they were, as with a vector.
void TestPacketModel::bufferKeepsItsBytes()
{
    QFETCH(int, size);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    // The pattern runs 1, 8, 15 and so on and repeats after 256 bytes, so a shifted, lost or stale
    // byte shows up in the comparisons.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = std::uint8_t(i * 7 + 1);
    QByteArray entry = hex("CD 01 30");
    // Uses the shortest bin header for the size, with the length high byte first: 300 is 0x012C
    // and gives C5 01 2C, 70000 is 0x00011170 and gives C6 00 01 11 70. char() keeps the low byte
    // of each shifted value.
    entry += size < 256 ? hex("C4") + char(size)
             : size < 65536
                 ? hex("C5") + char(size >> 8) + char(size)
                 : hex("C6") + char(size >> 24) + char(size >> 16) + char(size >> 8) + char(size);
    entry.append(reinterpret_cast<const char *>(bytes.data()), size);
    // body() wants hex text, and constData() points into this array, so it needs a name that lasts
    // through the next statement.
    const QByteArray entryHex = entry.toHex();
    const QByteArray block = packet("82 65 02 66 01", body({{304, entryHex.constData()}}));

    PacketList packets;
    PacketsQueue().parse(block.constData(), block.size(), packets);
    QCOMPARE(packets.size(), std::size_t(1));
    // The list holds plain pointers and has no guard here; the unique_ptr takes over the packet.
    std::unique_ptr<EventTCPRequest> decoded(dynamic_cast<EventTCPRequest *>(packets[0]));
    QVERIFY(decoded);
    QVERIFY(decoded->buffer == bytes);
    // Two digits for each byte and a space between neighbours: 48 bytes give 143 characters. Size
    // 0 needs its own case, since 0 * 3 - 1 would wrap around.
    QCOMPARE(decoded->bufferHex().size(), size ? std::size_t(size) * 3 - 1 : 0);

    EventTCPRequest copy(*decoded);
    QVERIFY(copy.buffer == decoded->buffer);
    EventTCPRequest moved(std::move(copy));
    QVERIFY(moved.buffer == bytes);
    // Reading a moved-from buffer is intended: it must be empty, whether the bytes were held in
    // the packet or on the heap.
    QVERIFY(copy.buffer.empty());

    SmallBytes other = {1, 2, 3};
    other = moved.buffer;
    QVERIFY(other == bytes);
    moved.buffer = {9};
    QCOMPARE(moved.buffer.size(), std::size_t(1));
    QCOMPARE(moved.buffer[0], std::uint8_t(9));
    // For the larger sizes this swaps one byte held in the object with bytes on the heap, so both
    // kinds of storage change places.
    std::swap(moved.buffer, other);
    QVERIFY(moved.buffer == bytes);
    QCOMPARE(other.size(), std::size_t(1));

    // grown one byte at a time and resized past the size held in the packet
    SmallBytes grown;
    for (std::uint8_t b : bytes)
        grown.push_back(b);
    QVERIFY(grown == bytes);
    // Adding 60 passes the 48 bytes held inside even from an empty buffer. The old bytes must
    // survive the move, and the new ones must all be the fill value.
    grown.resize(bytes.size() + 60, 0xEE);
    QCOMPARE(grown.size(), bytes.size() + 60);
    QVERIFY(std::equal(bytes.begin(), bytes.end(), grown.begin()));
    QVERIFY(
        std::all_of(grown.begin() + size, grown.end(), [](std::uint8_t b) { return b == 0xEE; }));
    grown.resize(bytes.size());
    QVERIFY(grown == bytes);
    const std::vector<std::uint8_t> asVector = grown;
    QVERIFY(asVector == bytes);
}

void TestPacketModel::writesPacket_data()
{
    QTest::addColumn<std::shared_ptr<BasicPacket>>("packet");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("readBack");

    auto response = std::make_shared<ResponseGeneric>();
    response->value501 = 2;
    response->value502 = 100;
    response->value102 = 1;
    QTest::newRow("command response") << std::shared_ptr<BasicPacket>(response) << responsePacket()
                                      << responseText(); // the body carries no 102

    // The constructor stamps an event with the current time, so the time fields must be set here
    // for the bytes to be predictable. 1500 milliseconds is written as it is, CD 05 DC, and not
    // carried over into the seconds.
    auto request = std::make_shared<EventTCPRequest>();
    request->value102 = 1;
    request->id = 7;
    request->timeSec = 1700000000;
    request->timeMsec = 1500;
    request->clientAddress = "10.0.0.1";
    request->tcpPort = 502;
    request->rs485Port = 3;
    request->buffer = {0x00, 0x0A, 0xFF};
    // keys in ascending order: 101 102 103 301 302 303 304 401 402
    QTest::newRow("tcp request")
        << std::shared_ptr<BasicPacket>(request)
        << hex("92 82 65 02 66 01 89 65 02 66 01 67 07"
               "CD 01 2D A8 31 30 2E 30 2E 30 2E 31 CD 01 2E CD 01 F6 CD 01 2F 03"
               "CD 01 30 C4 03 00 0A FF CD 01 91 CE 65 53 F1 00 CD 01 92 CD 05 DC")
        << tcpRequestText();

    // The fields left alone show the defaults: zeros, an empty address as A0 and an empty buffer
    // as C4 00, written and not skipped. -2 fits into the single byte FE.
    auto serial = std::make_shared<EventSerialResponse>();
    serial->timeSec = -2;
    serial->timeMsec = 0;
    QTest::newRow("negative time, empty texts")
        << std::shared_ptr<BasicPacket>(serial)
        << hex("92 82 65 06 66 00 89 65 06 66 00 67 00"
               "CD 01 2D A0 CD 01 2E 00 CD 01 2F 00 CD 01 30 C4 00 CD 01 91 FE CD 01 92 00")
        << "type=6 v102=0 id=0 sec=-2 ms=0 client= tcp=0 rs485=0 buf=[] SerialResponse";
}

void TestPacketModel::writesPacket()
{
    QFETCH(std::shared_ptr<BasicPacket>, packet);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, readBack);

    QCOMPARE(bytesOf(*packet).toHex(' '), bytes.toHex(' '));

    PacketList packets;
    // A failing QCOMPARE returns from the function at once, so the packets are put under the guard
    // before parse() can fill the list.
    PacketListGuard guard{packets};
    QCOMPARE(PacketsQueue().parse(bytes.constData(), bytes.size(), packets), 1);
    QCOMPARE(describe(packets[0]), readBack);
}

void TestPacketModel::connectionLifeIsReported()
{
    DiagnosticCapture capture;
    {
        EventConnection connection;
        // Compared while the connection still lives; its destructor runs at the closing brace and
        // adds the second line.
        QCOMPARE(capture.text(), QByteArray("Creating EventConnection\n"));
    }
    QCOMPARE(capture.text(), QByteArray("Creating EventConnection\nDestroying EventConnection\n"));
}

void TestPacketModel::eventIsStampedWithNow()
{
    std::int64_t before = QDateTime::currentMSecsSinceEpoch();
    EventTCPRequest request;
    std::int64_t after = QDateTime::currentMSecsSinceEpoch();
    // Seconds and milliseconds are joined again into one number to lie between the two clock
    // readings. The milliseconds must be the remainder below 1000, or part of the time would count
    // twice.
    std::int64_t stamp = request.timeSec * 1000 + request.timeMsec;
    QVERIFY(request.timeMsec < 1000);
    QVERIFY(stamp >= before - 1 && stamp <= after + 1);
}

QTEST_APPLESS_MAIN(TestPacketModel)
#include "tst_packetmodel.moc"
