// The filter language over packets: a window's rows and rows made from packets (zvb-dump)
// keep the same records, with the exchange fields of each packet's exchange, the frame's
// fields and the find bar's text search (reasons and exception names included).
#include "exchangelist.h"
#include "modbuslog.h"
#include "packetrows.h"
#include "packetsqueue.h"
#include "rowfilter.h"

#include <QtTest>

#include <memory>
#include <vector>

namespace {

// Joins record numbers in the order given, so {0, 3} becomes "0,3". Expected results can then be
// written as plain strings, and a wrong order fails as well as a wrong set.
QString listed(const std::vector<std::uint32_t> &records)
{
    QStringList parts;
    for (std::uint32_t r : records)
        parts << QString::number(r);
    return parts.join(',');
}

// modbuslog's mixed log, then a connection of its second client.
QByteArray testLog()
{
    // Appended after the mixed log, this packet becomes the last record, 20, with id 21. It
    // carries an address but no frame, which the client, type and fc rows below depend on.
    EventConnection connection;
    connection.value102 = 1;
    connection.id = 21;
    connection.timeSec = modbuslog::startSec + 2;
    connection.ipAddress = "192.168.1.11";
    connection.ipPort = 50400;
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> packer(buffer);
    writePacket(packer, connection);
    // The QByteArray copies the bytes, so the result outlives the local buffer.
    return modbuslog::mixedLog() + QByteArray(buffer.data(), int(buffer.size()));
}

} // namespace

// The packets, rows and exchanges are filled once and share one numbering: record n is packets[n],
// row n of rows, and n in the events given to the exchange builder. The tests read them and leave
// them unchanged.
class TestRowFilter : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void keeps_data();
    void keeps();
    void statusWaitsForTheDecision();

private:
    // Holds raw pointers that this class owns; cleanupTestCase frees them.
    PacketList packets;
    PacketRows rows;
    ExchangeList exchanges;
};

void TestRowFilter::initTestCase()
{
    const QByteArray log = testLog();
    PacketsQueue().parse(log.constData(), log.size(), packets);
    // Twenty packets of the mixed log and the added connection. The expected record numbers below
    // are positions in this list, so a change to the log shifts them.
    QCOMPARE(packets.size(), std::size_t(21));
    ExchangeBuilder builder(exchanges.adder());
    for (BasicPacket *packet : packets) {
        // append returns the new row's number, and the event carries it on, which ties each
        // exchange to the rows it is made of.
        const int record = rows.append(*packet);
        builder.add(ExchangeEvent::of(*packet, std::uint32_t(record)));
    }
    // Decides the exchanges that are still open when the log ends. Without it their packets would
    // have no status, as statusWaitsForTheDecision shows.
    builder.finish();
}

void TestRowFilter::cleanupTestCase()
{
    deletePackets(packets);
}

// The kept column lists record numbers counted from 0, not packet ids: "id in {1, 21}" keeps
// records 0 and 20.
void TestRowFilter::keeps_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<QString>("kept");

    // A status belongs to the whole exchange, so its requests are kept too. The bare word
    // exception further down keeps just 5, 6 and 15, the packets that carry the exception
    // themselves.
    QTest::newRow("exception exchanges") << "status == exception"
                                         << "4,5,6,14,15";
    QTest::newRow("not forwarded, a request closed by its reuse among them")
        << "status == not-forwarded"
        << "0,1,2,3,9,10,11,19";
    QTest::newRow("malformed") << "status == malformed"
                               << "7,8";
    QTest::newRow("bad CRC") << "status == bad-crc"
                             << "16,17";
    QTest::newRow("no TCP response") << "status == no-tcp-response"
                                     << "12,13";
    QTest::newRow("no line response") << "status == no-line-response"
                                      << "18";
    QTest::newRow("rt") << "rt > 100"
                        << "0,3";
    QTest::newRow("line") << "line >= 35"
                          << "12,13,16,17";
    QTest::newRow("the packet's own exception") << "exception"
                                                << "5,6,15";
    QTest::newRow("its code") << "exception == 3"
                              << "15";
    QTest::newRow("the tool tip's reason") << "Исключение"
                                           << "5,6,15";
    // A text search looks at the packet's own reason, so it finds 16 alone, while status ==
    // bad-crc above also keeps 17 from the same exchange.
    QTest::newRow("another reason") << "CRC"
                                    << "16";
    QTest::newRow("the MBAP reason") << "mbap"
                                     << "7";
    QTest::newRow("exception names") << "Illegal"
                                     << "5,15";
    QTest::newRow("crc bad") << "crc == bad"
                             << "16";
    // With crc == bad this covers records 12 to 18. Packets that are not RTU frames have no CRC
    // and match neither comparison.
    QTest::newRow("crc ok: RTU frames only") << "crc == ok"
                                             << "12,13,14,15,17,18";
    // A Modbus exception reply sends the function code with its high bit set; fc compares the code
    // without that bit, so request 14 and reply 15 both match 6.
    QTest::newRow("function of a request and of its exception") << "fc == 6"
                                                                << "14,15";
    // A packet without a function code fails != as well as ==, so record 20 is not kept as
    // "different from 3".
    QTest::newRow("fc != leaves the connection out") << "fc != 3"
                                                     << "14,15";
    QTest::newRow("addr and qty") << "addr == 124 && qty == 2"
                                  << "0";
    QTest::newRow("client, a connection's address too") << "client == 192.168.1.11"
                                                        << "1,2,7,8,19,20";
    QTest::newRow("type") << "type == rtu.req"
                          << "12,14,16,18";
    QTest::newRow("type conn") << "type == conn"
                               << "20";
    // The records on port 501 include 5, 6 and 15, and !exception takes these three out.
    QTest::newRow("tcp and not") << "tcp == 501 && !exception"
                                 << "4,7,8,14,16,17";
    QTest::newRow("id") << "id in {1, 21}"
                        << "0,20";
    // The space is part of the searched text, and no quotes are needed around it.
    QTest::newRow("text of the cells") << "RS-485 ответ"
                                       << "13,15,17";
    QTest::newRow("function name and a field") << "read holding && tcp == 502 && unit == 1"
                                               << "0,1,2,3,9,10,11,12,13,18,19";
}

// The window's rows and rows made from the packets keep the same records.
void TestRowFilter::keeps()
{
    QFETCH(QString, expression);
    QFETCH(QString, kept);
    const Filter filter(expression.toStdString());
    // QVERIFY2 evaluates its message even when the check passes, and a valid filter has no error
    // to read, hence the test for null.
    QVERIFY2(filter.isValid(), filter.error() ? filter.error()->message.c_str() : "");

    PacketRowsFilterSource windowRows(rows, &exchanges);
    FilterMatcher fromRows(filter, windowRows);
    std::vector<std::uint32_t> got;
    fromRows.select(0, std::uint32_t(rows.size()), got);
    QCOMPARE(listed(got), kept);

    std::vector<PacketRow> made;
    std::vector<std::uint32_t> exchangeOf;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        made.emplace_back(*packets[i]);
        // The exchange number of each record, in step with made: entry i of both vectors describes
        // packet i.
        exchangeOf.push_back(exchanges.exchangeOf(std::uint32_t(i)));
    }
    PacketRowFilterSource dumpRows(&exchanges);
    // The raw pointers are taken after the loop has ended, since emplace_back may move the
    // elements as the vectors grow. Both vectors must outlive the matching.
    dumpRows.setRows(made.data(), made.size(), exchangeOf.data());
    FilterMatcher fromPackets(filter, dumpRows);
    // Emptied so that nothing of the first result can pass for the second.
    got.clear();
    fromPackets.select(0, std::uint32_t(made.size()), got);
    QCOMPARE(listed(got), kept);
}

// Live, before an exchange is decided its packets have no status: no comparison on it holds.
void TestRowFilter::statusWaitsForTheDecision()
{
    PacketRows live;
    ExchangeList decided;
    ExchangeBuilder builder(decided.adder());
    for (std::size_t i = 0; i < 4; ++i) // two requests and their answers, not forwarded
        builder.add(ExchangeEvent::of(*packets[i], std::uint32_t(live.append(*packets[i]))));
    // Packet 9 is appended fifth, so its record number here is 4. Its exchange stays undecided
    // until finish.
    builder.add(ExchangeEvent::of(*packets[9], std::uint32_t(live.append(*packets[9]))));
    PacketRowsFilterSource source(live, &decided);
    // Records 0 to 3 pass by the first half. On record 4 neither comparison holds, so the negated
    // second half lets it through.
    const Filter any("status != ok || !(status == ok)");
    FilterMatcher matcher(any, source);
    std::vector<std::uint32_t> got;
    matcher.select(0, std::uint32_t(live.size()), got);
    QCOMPARE(listed(got), QStringLiteral("0,1,2,3,4")); // the ! of an absent status holds
    const Filter known("status != ok");
    FilterMatcher decidedOnly(known, source);
    got.clear();
    decidedOnly.select(0, std::uint32_t(live.size()), got);
    QCOMPARE(listed(got), QStringLiteral("0,1,2,3"));
    // Once finish has decided the last exchange, the same matcher over the same source also keeps
    // record 4: statuses are read at each select and not stored when the matcher is made.
    builder.finish();
    got.clear();
    decidedOnly.select(0, std::uint32_t(live.size()), got);
    QCOMPARE(listed(got), QStringLiteral("0,1,2,3,4"));
}

// No application object is created, as filters, rows and exchanges work without an event loop.
QTEST_APPLESS_MAIN(TestRowFilter)
#include "tst_rowfilter.moc"
