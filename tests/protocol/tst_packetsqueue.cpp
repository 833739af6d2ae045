/*
 * Feeds hand-built MessagePack blocks to PacketsQueue::parse and compares the packets, error text,
 * diagnostic lines and consumed byte count with expected values. Most tests go through parseBlock,
 * which turns one parse call into a ParseResult of plain values that can be compared after the
 * packets are deleted. The _data slots fill tables of blocks, and the slots they are paired with
 * check them one row at a time. Two more tests cut a stream at each byte position to check how a
 * caller resumes after an incomplete tail. The last one bypasses parseBlock and passes decoded
 * lists between threads through a queue guarded by a mutex.
 */
#include "fixtures.h"
#include "packetsqueue.h"

#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// Outcome of one parse call, holding no packet pointers, so it stays valid after parseBlock has
// deleted the packets.
struct ParseResult {
    std::int32_t count = 0;
    // Stays -1 when parse throws, so a consumed count is only meaningful while error is empty.
    std::int32_t consumed = -1;
    QString error;
    // Filled after a throw as well: packets decoded before the bad value stay in the caller's
    // list, and the rows with an error check them.
    QStringList packets; // the packets appended by the call
    QByteArray diagnostics;
};

// Parses a heap copy of exactly the block's bytes, so a read past its end is a sanitizer
// fault, into a list that already holds one packet of the caller's.
ParseResult parseBlock(const QByteArray &block)
{
    ParseResult result;
    std::unique_ptr<char[]> copy(new char[size_t(block.size()) + 1]);
    std::memcpy(copy.get(), block.constData(), size_t(block.size()));

    DiagnosticCapture capture;
    PacketList packets;
    auto earlier = new ResponseGeneric;
    earlier->value501 = 77;
    packets.push_back(earlier);
    try {
        result.count = PacketsQueue().parse(copy.get(), block.size(), packets, &result.consumed);
    } catch (const std::exception &e) {
        result.error = e.what();
        result.consumed = -1;
    }
    // The packet at index 0 must still be the same object with the same value, since parse may
    // only append. The note is added to an existing error rather than replacing it, so a row that
    // expects "bad cast" fails too if the earlier entry was touched.
    if (packets.empty() || packets[0] != earlier || earlier->value501 != 77)
        result.error += " [earlier entry changed]";
    // Minus one for the earlier entry. The check is skipped after a throw, because count then
    // keeps its initial 0 while packets may have been appended.
    if (result.error.isEmpty() && result.count != std::int32_t(packets.size() - 1))
        result.error = "count differs from the packets appended";
    result.packets = describe(packets, 1);
    // The packets are deleted before the captured text is read, so that the "Destroying
    // EventConnection" lines are part of diagnostics. Swapping these two steps would break the
    // rows that expect them.
    deletePackets(packets);
    result.diagnostics = capture.text();
    return result;
}

// The count includes the innermost empty array, so it must be at least 1: nested(1) ends in 90 and
// nested(3) in 91 91 90. The body is a map of three entries, 501 = 2, 502 = 100 and 999 = the
// arrays.
QByteArray nested(int arrays)
{
    // a leftover key 999 holding `arrays` arrays one inside the other
    QByteArray value = QByteArray(arrays - 1, char(0x91)) + hex("90");
    return packet("81 65 03", hex("83 CD 01 F5 02 CD 01 F6 64 CD 03 E7") + value);
}

} // namespace

// Qt Test runs the private slots as tests and calls a slot named like the test plus _data first,
// to build its table. Renaming one of such a pair without the other leaves the test without its
// rows.
class TestPacketsQueue : public QObject {
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void consumedSplitsAnywhere();
    void nestingHasNoLimit_data();
    void nestingHasNoLimit();
    void claimsPastTheBytesReadOn_data();
    void claimsPastTheBytesReadOn();
    void halvesOfOnePacketGiveNothing();
    void packetsDeletedInAnotherThread();
};

// An incomplete value at the end is no error and stays unconsumed. A complete top-level value that
// is not an array ends the parse quietly, with the whole block counted as consumed. An array that
// is not a well-formed packet throws "bad cast". In rows with an error the consumed column is a
// filler that parse() does not compare.
void TestPacketsQueue::parse_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("packets");
    QTest::addColumn<QByteArray>("diagnostics");
    QTest::addColumn<int>("consumed"); // -1: the whole block

    const QByteArray t = tcpRequestPacket();
    const QByteArray r = responsePacket();
    const QString tt = tcpRequestText();
    const QString rt = responseText();
    const QByteArray none;

    QTest::newRow("empty block") << QByteArray() << "" << QStringList() << none << -1;
    QTest::newRow("command response example") << r << "" << QStringList{rt} << none << -1;
    QTest::newRow("tcp request") << t << "" << QStringList{tt} << none << -1;
    QTest::newRow("connection") << connectionPacket() << "" << QStringList{connectionText()}
                                << QByteArray(
                                       "Creating EventConnection\nDestroying EventConnection\n")
                                << -1;
    // Consumed stops at the end of the second packet, so the 30 bytes of the third can be offered
    // again once the rest has arrived.
    QTest::newRow("two and a half")
        << t + r + t.left(30) << "" << QStringList{tt, rt} << none << t.size() + r.size();
    QTest::newRow("first byte of a value only")
        << r + hex("92") << "" << QStringList{rt} << none << r.size();
    // The valid packet behind the nil is not decoded, yet its bytes count as consumed. The next
    // two rows show the same for an integer and a map.
    QTest::newRow("nil first") << hex("C0") + t << "" << QStringList() << none << -1;
    QTest::newRow("integer between packets")
        << t + hex("05") + r << "" << QStringList{tt} << none << -1;
    QTest::newRow("map at top level")
        << r + hex("81 01 02") + r << "" << QStringList{rt} << none << -1;
    QTest::newRow("array of three after a packet")
        << t + hex("93 80 80 80") << "bad cast" << QStringList{tt} << none << 0;
    QTest::newRow("array of one") << hex("91 80") << "bad cast" << QStringList() << none << 0;
    QTest::newRow("empty array") << hex("90") << "bad cast" << QStringList() << none << 0;
    // A header without key 101 gives type 0. An unknown type is reported and skipped, and unlike a
    // stray top-level value it does not stop the packets after it from being decoded.
    QTest::newRow("empty header map skipped")
        << packet("80", tcpRequestBody()) + r << "" << QStringList{rt}
        << QByteArray("Error - packet type 0 unknown\n") << -1;
    QTest::newRow("type 7 between two packets")
        << t + packet("82 65 07 66 01", tcpRequestBody()) + r << "" << QStringList{tt, rt}
        << QByteArray("Error - packet type 7 unknown\n") << -1;
    // The body has to be a map even when the type is unknown. The cast fails before the type is
    // reported, hence no diagnostic line.
    QTest::newRow("unknown type with a body that is not a map")
        << packet("81 65 07", hex("90")) << "bad cast" << QStringList() << none << 0;
    QTest::newRow("header 101 as -1")
        << t + packet("81 65 FF", tcpRequestBody()) << "bad cast" << QStringList{tt} << none << 0;
    QTest::newRow("header 102 as true")
        << packet("82 65 02 66 C3", tcpRequestBody()) << "bad cast" << QStringList() << none << 0;
    // A1 65 is a str of one byte, 0x65, which is also 101. It must not be accepted as the integer
    // key.
    QTest::newRow("header key as str")
        << packet("81 A1 65 02", tcpRequestBody()) << "bad cast" << QStringList() << none << 0;
    QTest::newRow("header not a map")
        << packet("90", tcpRequestBody()) << "bad cast" << QStringList() << none << 0;
    QTest::newRow("body not a map")
        << packet("81 65 03", hex("C0")) << "bad cast" << QStringList() << none << 0;
    QTest::newRow("body without 304") << r + packet("82 65 02 66 01", body({{304, ""}}))
                                      << "bad cast" << QStringList{rt} << none << 0;
    // The first byte becomes 86, a map of six entries, and the last five bytes are dropped, so the
    // block is still well formed and fails only in decoding. The "Destroying" line shows that the
    // half-filled connection is freed when the cast throws.
    QTest::newRow("connection body without 202")
        << r + packet("82 65 01 66 01", connectionBody().replace(0, 1, hex("86")).chopped(5))
        << "bad cast" << QStringList{rt}
        << QByteArray("Creating EventConnection\nDestroying EventConnection\n") << 0;
    // The packet is still described as a TCP request, as the header's type 2 asks, but the type it
    // reports is the 4 from the body.
    QTest::newRow("body type differs from header")
        << packet("82 65 02 66 01", body({{101, "65 04"}})) << ""
        << QStringList{QString(tt).replace("type=2", "type=4")} << none << -1;
    // The same packet with wider length prefixes than it needs, here DC 00 02 for the array and DE
    // 00 02 for each map, must decode like the short form.
    QTest::newRow("array 16 and map 16 headers")
        << hex("DC 00 02 DE 00 02 65 03 66 01 DE 00 02 CD 01 F5 02 CD 01 F6 64") << ""
        << QStringList{rt} << none << -1;
    QTest::newRow("array 32 and map 32 headers")
        << hex("DD 00 00 00 02 DF 00 00 00 02 65 03 66 01 DF 00 00 00 02 CD 01 F5 02 CD 01 F6 64")
        << "" << QStringList{rt} << none << -1;

    // 0xC1 is the one byte MessagePack never uses as a type, so where a value should start it is
    // an error and not a cut.
    QTest::newRow("0xC1 first") << hex("C1") + r << "parse error" << QStringList() << none << 0;
    QTest::newRow("0xC1 after a packet")
        << r + hex("C1") << "parse error" << QStringList{rt} << none << 0;
    QTest::newRow("0xC1 inside a body") << r + packet("81 65 03", hex("81 CD 01 F5 C1"))
                                        << "parse error" << QStringList{rt} << none << 0;
    // The str claims nine bytes and one follows. That 0xC1 is string content, so the value is
    // merely incomplete.
    QTest::newRow("0xC1 after a cut str claim")
        << hex("92 80 81 01 DB 00 00 00 09 C1") << "" << QStringList() << none << 0;

    // claims the rest of the block cannot hold: an incomplete value, never a reservation
    QTest::newRow("array 32 of 4 billion")
        << r + hex("DD FF FF FF FF 80 80") << "" << QStringList{rt} << none << r.size();
    QTest::newRow("map 32 of 4 billion")
        << hex("DF FF FF FF FF 01 01") << "" << QStringList() << none << 0;
    QTest::newRow("array 32 of 4 billion inside a body")
        << r + packet("81 65 03", hex("81 CD 03 E7 DD FF FF FF FF")) << "" << QStringList{rt}
        << none << r.size();
    // The ten items fill only the innermost array. Each of the two arrays around it still lacks
    // nine, so the value is incomplete.
    QTest::newRow("nested array 32 headers")
        << hex("92 DD 00 00 00 0A DD 00 00 00 0A DD 00 00 00 0A 01 01 01 01 01 01 01 01 01 01")
        << "" << QStringList() << none << 0;
    // The inner array has its three items, but the outer array of two still waits for its second.
    QTest::newRow("claims adding up beyond the block")
        << hex("92 DC 00 03 01 01 01") << "" << QStringList() << none << 0;
    QTest::newRow("array claim beyond the block, a later 0xC1")
        << hex("92 DC 00 03 01 C1") << "parse error" << QStringList() << none << 0;
    QTest::newRow("map claim beyond the block, a later 0xC1")
        << r + hex("DE 00 02 01 C1") << "parse error" << QStringList{rt} << none << 0;
    // Three entries need at least six bytes and five follow. Comparing the entry count alone with
    // the bytes left, 3 against 5, would wrongly let the claim pass.
    QTest::newRow("map 16 entries need two bytes each")
        << hex("92 80 DE 00 03 01 01 01 01 01") << "" << QStringList() << none << 0;
    QTest::newRow("str 32 of 4 GiB")
        << hex("92 80 81 01 DB FF FF FF FF 41") << "" << QStringList() << none << 0;
    QTest::newRow("bin 32 of 4 GiB")
        << hex("92 80 81 01 C6 FF FF FF FF 41") << "" << QStringList() << none << 0;
    QTest::newRow("ext 32 of 4 GiB")
        << hex("92 80 81 01 C9 FF FF FF FF 01 41") << "" << QStringList() << none << 0;
    // msgpack-c hands an empty str no pointer into the block; found by the fuzzer
    QTest::newRow("empty str before a claim of 4 billion")
        << hex("92 80 92 A0 DD FF FF FF FF") << "" << QStringList() << none << 0;
    QTest::newRow("str 8 one byte short")
        << hex("92 80 81 01 D9 03 41 41") << "" << QStringList() << none << 0;

    // One pair of brackets is printed per array, so nested(30) gives 30 of each after the leftover
    // key 999.
    QByteArray brackets = QByteArray(30, '[') + QByteArray(30, ']');
    QTest::newRow("nesting 32 deep")
        << nested(30) << "" << QStringList{"type=3 v102=0 r501=2 r502=100"}
        << "999:" + brackets + "\n"
        << -1;
    QTest::newRow("nesting 33 deep") << r + nested(31) << "" << QStringList{rt, rt}
                                     << "999:" + QByteArray(31, '[') + QByteArray(31, ']') + "\n"
                                     << -1;
    // Each 91 announces one more item and the last never gets it, so depth alone turns an
    // unfinished value into neither an error nor a packet.
    QTest::newRow("nesting 33 deep, cut short")
        << QByteArray(33, char(0x91)) << "" << QStringList() << none << 0;
}

void TestPacketsQueue::parse()
{
    QFETCH(QByteArray, block);
    QFETCH(QString, error);
    QFETCH(QStringList, packets);
    QFETCH(QByteArray, diagnostics);
    QFETCH(int, consumed);

    ParseResult result = parseBlock(block);
    QCOMPARE(result.error, error);
    QCOMPARE(result.packets, packets);
    QCOMPARE(result.diagnostics, diagnostics);
    // After a throw there is no count or consumed value to compare.
    if (error.isEmpty()) {
        QCOMPARE(result.count, std::int32_t(packets.size()));
        QCOMPARE(result.consumed, consumed < 0 ? block.size() : consumed);
    }
}

// Depth must change neither the packets nor the errors; only the printed form of a leftover is
// shortened.
void TestPacketsQueue::nestingHasNoLimit_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("packets");
    QTest::addColumn<QByteArray>("diagnostics");

    const QByteArray r = responsePacket();
    const QString rt = responseText();
    const QByteArray ellipsis("\xE2\x80\xA6");
    // The leftover's line shows 32 nested arrays, then a 33rd whose content is replaced by an
    // ellipsis, given as its three UTF-8 bytes. nested(31) stays below that and is printed in
    // full.
    const QByteArray printed =
        "999:" + QByteArray(32, '[') + "[" + ellipsis + "]" + QByteArray(32, ']') + "\n";

    // a packet's three levels and the leftover's; the leftover's line stops at 32 levels
    QTest::newRow("34 levels") << r + nested(31) << "" << QStringList{rt, rt}
                               << "999:" + QByteArray(31, '[') + QByteArray(31, ']') + "\n";
    QTest::newRow("1000 levels") << nested(997) << "" << QStringList{rt} << printed;
    // deep enough that a walk on the C++ stack would overflow it
    QTest::newRow("a million levels")
        << nested(1000000) + r << "" << QStringList{rt, rt} << printed;
    QTest::newRow("a million levels, cut short")
        << r + QByteArray(1000000, char(0x91)) << "" << QStringList{rt} << QByteArray();
    QTest::newRow("a million levels, 0xC1 at the bottom")
        << r + QByteArray(1000000, char(0x91)) + hex("C1") << "parse error" << QStringList{rt}
        << QByteArray();
    // The first element of the pair is a deep array and the second an empty map. The value is
    // complete, so it fails as a header that is not a map.
    QTest::newRow("a million levels as the header")
        << hex("92") + QByteArray(1000000, char(0x91)) + hex("90 80") << "bad cast" << QStringList()
        << QByteArray();
    // Each 81 01 is a map of one entry whose key is 1 and whose value is the next map; the C0
    // appended below ends the chain. As a top-level map it ends the parse, so the last packet is
    // not decoded.
    QByteArray maps;
    for (int i = 0; i < 500000; ++i)
        maps += hex("81 01");
    QTest::newRow("maps half a million levels at the top, then a packet")
        << r + maps + hex("C0") + r << "" << QStringList{rt} << QByteArray();
}

void TestPacketsQueue::nestingHasNoLimit()
{
    QFETCH(QByteArray, block);
    QFETCH(QString, error);
    QFETCH(QStringList, packets);
    QFETCH(QByteArray, diagnostics);

    ParseResult result = parseBlock(block);
    QCOMPARE(result.error, error);
    QCOMPARE(result.packets, packets);
    QCOMPARE(result.diagnostics, diagnostics);
}

// The rows differ in whether a 0xC1 stands where an item should start, which is an error, or
// inside the content of a str or ext, where it is data and the value stays incomplete.
void TestPacketsQueue::claimsPastTheBytesReadOn_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("packets");
    QTest::addColumn<int>("consumed"); // when there is no error

    const QByteArray r = responsePacket();
    const QString rt = responseText();

    // more items claimed than bytes follow: a malformed byte among them is found as reading
    // on would find it; without one the value is cut off
    QTest::newRow("array 16, 0xC1 next")
        << r + hex("92 DC 00 03 C1") << "parse error" << QStringList{rt} << 0;
    QTest::newRow("array 32 of 4 billion, 0xC1 later")
        << r + hex("92 80 DD FF FF FF FF 01 01 C1") << "parse error" << QStringList{rt} << 0;
    QTest::newRow("map 32 at the top, 0xC1 as a key")
        << r + hex("DF FF FF FF FF C1") << "parse error" << QStringList{rt} << 0;
    // Key 999 holds a map claiming five entries with two bytes left. The 01 is read as a key and
    // the 0xC1 falls on its value.
    QTest::newRow("map 16 in a body, 0xC1 as a value")
        << r + packet("81 65 03", hex("81 CD 03 E7 DE 00 05 01 C1")) << "parse error"
        << QStringList{rt} << 0;
    QTest::newRow("claims nested, 0xC1 in the innermost")
        << hex("92 DD 00 00 00 0A DD 00 00 00 0A 01 01 C1") << "parse error" << QStringList() << 0;
    // The inner array of two is finished by 01 01, so the 0xC1 is the second item of the array
    // claiming nine. Reading has to return to the outer claim to find it.
    QTest::newRow("0xC1 after the inner claim's items")
        << hex("92 DC 00 09 92 01 01 C1") << "parse error" << QStringList() << 0;
    QTest::newRow("array 16, no 0xC1")
        << r + hex("92 DC 00 03 01 01") << "" << QStringList{rt} << r.size();
    // A2 takes the next two bytes as its content. The array then still lacks two items, so the
    // value is cut off.
    QTest::newRow("0xC1 inside a str, not an item")
        << r + hex("92 DC 00 03 A2 C1 C1") << "" << QStringList{rt} << r.size();
    QTest::newRow("0xC1 inside a str claimed past the bytes")
        << r + hex("92 DC 00 03 DB FF FF FF FF C1") << "" << QStringList{rt} << r.size();
    QTest::newRow("0xC1 inside an ext claimed past the bytes")
        << r + hex("92 DC 00 03 C9 00 00 00 09 05 C1") << "" << QStringList{rt} << r.size();
}

void TestPacketsQueue::claimsPastTheBytesReadOn()
{
    QFETCH(QByteArray, block);
    QFETCH(QString, error);
    QFETCH(QStringList, packets);
    QFETCH(int, consumed);

    ParseResult result = parseBlock(block);
    QCOMPARE(result.error, error);
    QCOMPARE(result.packets, packets);
    if (error.isEmpty())
        QCOMPARE(result.consumed, consumed);
}

// Acts as a caller would with a stream that arrives in two reads: parse what is there, keep the
// bytes from consumed on, and parse them again with the rest. The joined results must equal one
// parse of the whole stream.
void TestPacketsQueue::consumedSplitsAnywhere()
{
    // the second value is skipped for its unknown type, which still counts as consumed
    const QByteArray stream = tcpRequestPacket() + packet("81 65 09", hex("80")) + responsePacket()
                              + connectionPacket() + tcpRequestPacket();
    const QStringList whole = parseBlock(stream).packets;
    // Five values but four packets, because type 9 is skipped. Its body is an empty map, as any
    // other kind of value would throw.
    QCOMPARE(whole.size(), 4);

    // Both ends are included, so one of the two reads is also tried empty.
    for (int split = 0; split <= stream.size(); ++split) {
        ParseResult first = parseBlock(stream.left(split));
        QVERIFY2(first.error.isEmpty(),
                 qPrintable(QString("split %1: %2").arg(split).arg(first.error)));
        QVERIFY(first.consumed >= 0 && first.consumed <= split);
        // Resumes at consumed and not at split. A count too high would lose a packet here, and one
        // too low would decode a packet twice.
        ParseResult rest = parseBlock(stream.mid(first.consumed));
        QVERIFY2(rest.error.isEmpty(),
                 qPrintable(QString("split %1: %2").arg(split).arg(rest.error)));
        QCOMPARE(first.packets + rest.packets, whole);
    }
}

void TestPacketsQueue::halvesOfOnePacketGiveNothing()
{
    const QByteArray r = responsePacket();
    // Starts at 1 and stops before the size, so neither half is a whole packet.
    for (int split = 1; split < r.size(); ++split) {
        ParseResult first = parseBlock(r.left(split));
        QCOMPARE(first.count, 0);
        QCOMPARE(first.consumed, 0);
        ParseResult second = parseBlock(r.mid(split));
        // Only the absence of packets is checked. The second half starts in the middle of a value,
        // so it may read as stray values or throw.
        QVERIFY(second.packets.isEmpty());
    }
}

// Threads that decode and threads that delete what the others decoded, all at once: every
// packet arrives whole, no two packets share memory, and every one is deleted.
void TestPacketsQueue::packetsDeletedInAnotherThread()
{
    // a packet of each size: a command response, a connection, traffic with its bytes held
    // in the packet and with them on the heap
    const QByteArray bigBuffer = "CD 01 30 C4 40" + QByteArray(64, 'A').toHex();
    QByteArray block;
    for (int i = 0; i < 16; ++i)
        block += responsePacket() + connectionPacket() + tcpRequestPacket()
                 + packet("82 65 05 66 01", body({{101, "65 05"}, {304, bigBuffer.constData()}}));
    // 16 rounds of four packets. Consumers check each list against this number, so it must change
    // together with the loop above.
    const int perBlock = 64;
    const int producers = 3;
    const int consumers = 2;
    const int rounds = 400;

    DiagnosticCapture capture; // the connections' lines
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<PacketList> lists;
    int producersLeft = producers;
    // Threads only count, and the totals are compared after the join, because a failing QCOMPARE
    // inside a lambda would return from the lambda and not end the test.
    std::atomic<int> deleted{0};
    std::atomic<int> faults{0};

    auto produce = [&] {
        for (int round = 0; round < rounds; ++round) {
            PacketList packets;
            try {
                // Parsing runs outside the lock, so that producers really decode at the same time
                // as each other and as the deletions.
                PacketsQueue().parse(block.constData(), block.size(), packets);
            } catch (...) {
                ++faults;
            }
            // The list is queued even after a throw. Its packets are then still deleted by a
            // consumer, which also counts the wrong size as a fault.
            std::lock_guard<std::mutex> lock(mutex);
            lists.push_back(std::move(packets));
            ready.notify_one();
        }
        std::lock_guard<std::mutex> lock(mutex);
        // Decremented under the mutex so a consumer about to wait cannot miss the change. All
        // consumers are woken, since each has to see the end for itself.
        if (--producersLeft == 0)
            ready.notify_all();
    };
    auto consume = [&] {
        for (;;) {
            PacketList packets;
            {
                std::unique_lock<std::mutex> lock(mutex);
                ready.wait(lock, [&] { return !lists.empty() || producersLeft == 0; });
                // An empty queue after the wait means that no producer is left. Lists still queued
                // are taken first, so none is left undeleted.
                if (lists.empty())
                    return;
                packets = std::move(lists.front());
                lists.pop_front();
            }
            // A pointer that occurs twice makes the set smaller than the list, which reveals two
            // entries sharing one object.
            if (packets.size() != std::size_t(perBlock)
                || std::set<BasicPacket *>(packets.begin(), packets.end()).size() != packets.size())
                ++faults;
            for (std::size_t i = 0; i < packets.size(); ++i) {
                const auto *traffic = dynamic_cast<const EventTCPRequest *>(packets[i]);
                // Expected buffer size by position in the group of four: index 6 gives 3, index 7
                // gives 64, and indexes 4 and 5 give 0, meaning no traffic packet.
                const std::size_t bytes = i % 4 == 2 ? 3 : i % 4 == 3 ? 64 : 0;
                // The conditions depend on their order: a traffic packet in the wrong place or
                // with the wrong size is caught first, so back() is never called on an empty
                // buffer.
                if ((traffic != nullptr) != (bytes != 0)
                    || (traffic && traffic->buffer.size() != bytes)
                    || (traffic && traffic->buffer.back() != (bytes == 3 ? 0xFF : 'A')))
                    ++faults;
            }
            deleted += int(packets.size());
            deletePackets(packets);
        }
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < producers; ++i)
        threads.emplace_back(produce);
    for (int i = 0; i < consumers; ++i)
        threads.emplace_back(consume);
    // The joins must come before the comparisons: a failing QCOMPARE returns at once, and
    // destroying a std::thread that is still joinable terminates the program.
    for (std::thread &thread : threads)
        thread.join();
    QCOMPARE(faults.load(), 0);
    // 3 producers * 400 rounds * 64 packets = 76800.
    QCOMPARE(deleted.load(), producers * rounds * perBlock);
}

// Supplies a main() that creates no application object. The moc output is included after it
// because a class with Q_OBJECT is declared in this .cpp and not in a header.
QTEST_APPLESS_MAIN(TestPacketsQueue)
#include "tst_packetsqueue.moc"
