// The statistics' response times: pairing, what add() reports, and the minimum, median and
// maximum of times short and long.
#include "modbusstats.h"

#include "modbus.h"

#include <QtTest>

#include <string>
#include <vector>

namespace {

// Builds a Modbus TCP request for one register of unit 1, or the answer carrying the value 7, and
// patches in the transaction number; a kind other than TcpRequest gets the answer's bytes. The
// sixth byte is the length of what follows it, 6 or 5, so a change to the arrays must keep it in
// step.
ModbusFrame tcp(ModbusKind kind, std::uint16_t tid)
{
    const std::uint8_t request[] = {0, 0, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
    const std::uint8_t response[] = {0, 0, 0, 0, 0, 5, 1, 3, 2, 0, 7};
    const bool isRequest = kind == ModbusKind::TcpRequest;
    std::vector<std::uint8_t> bytes =
        isRequest ? std::vector<std::uint8_t>(std::begin(request), std::end(request))
                  : std::vector<std::uint8_t>(std::begin(response), std::end(response));
    // The transaction number goes high byte first, as Modbus TCP has it: 19999 is 0x4E1F, so the
    // two bytes become 4E 1F.
    bytes[0] = std::uint8_t(tid >> 8);
    bytes[1] = std::uint8_t(tid & 0xFF);
    return decodeModbus(kind, bytes.data(), bytes.size());
}

} // namespace

class TestModbusStats : public QObject {
    Q_OBJECT

private slots:
    void times_data();
    void times();
    void addGivesTheResponseTime();
    void manyWaitingAnsweredInAnyOrder();
    void expireCountsLongWaitsUnanswered();
    void expireForgetsClientsAndRequests();
};

void TestModbusStats::times_data()
{
    QTest::addColumn<QList<qint64>>("times");
    QTest::addColumn<qint64>("min");
    QTest::addColumn<qint64>("median");
    QTest::addColumn<qint64>("max");
    QTest::addColumn<quint64>("count");
    QTest::newRow("none") << QList<qint64>{} << qint64(0) << qint64(0) << qint64(0) << quint64(0);
    QTest::newRow("one") << QList<qint64>{171} << qint64(171) << qint64(171) << qint64(171)
                         << quint64(1);
    // Sorted, the times are 10, 20, 30, 40; the median is the element at index (4 - 1) / 2 = 1,
    // thus 20 and not the average 25.
    QTest::newRow("even count: the lower middle")
        << QList<qint64>{40, 10, 30, 20} << qint64(10) << qint64(20) << qint64(40) << quint64(4);
    QTest::newRow("repeated") << QList<qint64>{5, 5, 5, 900} << qint64(5) << qint64(5)
                              << qint64(900) << quint64(4);
    // Sorted: 3, 4095, 4096, 4096, 100000. The repeated 4096 counts twice, which puts it at the
    // middle index 2.
    QTest::newRow("short and long") << QList<qint64>{4095, 4096, 100000, 3, 4096} << qint64(3)
                                    << qint64(4096) << qint64(100000) << quint64(5);
    // Order is by signed value, so -20 is the least and -3 stands between it and 7.
    QTest::newRow("negative") << QList<qint64>{-20, 7, -3} << qint64(-20) << qint64(-3) << qint64(7)
                              << quint64(3);
    QTest::newRow("long only") << QList<qint64>{86400000, 5000} << qint64(5000) << qint64(5000)
                               << qint64(86400000) << quint64(2);
}

void TestModbusStats::times()
{
    QFETCH(QList<qint64>, times);
    QFETCH(qint64, min);
    QFETCH(qint64, median);
    QFETCH(qint64, max);
    QFETCH(quint64, count);
    TimeCounts counts;
    for (qint64 t : times)
        counts.add(t);
    QCOMPARE(counts.count(), count);
    QCOMPARE(counts.min(), min);
    QCOMPARE(counts.median(), median);
    QCOMPARE(counts.max(), max);
}

// A response answering a waiting request reports its time; a second one, an unknown
// transaction or another client report none. Waiting requests count until finish().
void TestModbusStats::addGivesTheResponseTime()
{
    ModbusStats stats;
    // Both requests carry transaction 7 and go to port 502; just the client differs, so each must
    // wait on its own, hence two waiting.
    QVERIFY(!stats.add(tcp(ModbusKind::TcpRequest, 7), "a", 502, 1, 1000));
    QVERIFY(!stats.add(tcp(ModbusKind::TcpRequest, 7), "b", 502, 1, 1010));
    QCOMPARE(stats.tcp().at(502).waiting, 2u);
    // Client a asked at 1000 and is answered at 1171, which gives 171. The answer also takes the
    // request out of the waiting ones, so the same response at 1200 finds none and counts as
    // unmatched.
    QCOMPARE(stats.add(tcp(ModbusKind::TcpResponse, 7), "a", 502, 1, 1171),
             std::optional<std::int64_t>(171));
    QVERIFY(!stats.add(tcp(ModbusKind::TcpResponse, 7), "a", 502, 1, 1200));
    QVERIFY(!stats.add(tcp(ModbusKind::TcpResponse, 8), "b", 502, 1, 1200));
    const ModbusStats::PortStats &port = stats.tcp().at(502);
    QCOMPARE(port.waiting, 1u);
    QCOMPARE(port.unmatched, 2u);
    QCOMPARE(port.unanswered, 0u);
    // Client b's request is all that still waits; finish() moves it from waiting to unanswered
    // without recording a time, so times keeps the single 171.
    stats.finish();
    QCOMPARE(stats.tcp().at(502).waiting, 0u);
    QCOMPARE(stats.tcp().at(502).unanswered, 1u);
    QCOMPARE(stats.tcp().at(502).times.count(), 1u);
}

// Tens of thousands of requests waiting at once, answered in a shuffled order: each answer
// finds its own request's time, however the waiting ones were stored and removed.
void TestModbusStats::manyWaitingAnsweredInAnyOrder()
{
    struct Request {
        std::string client;
        std::uint16_t port;
        std::uint16_t tid;
        std::int64_t msecs;
    };
    std::vector<Request> requests;
    for (int i = 0; i < 40000; ++i) {
        // Client, port and transaction together differ for each i: 37 and 3 have no common factor,
        // so 111 consecutive values give 111 different client and port pairs, and i / 111 then
        // moves on to the next transaction. Two equal triples would make the expected times
        // ambiguous.
        requests.push_back({"10.0.0." + std::to_string(i % 37), std::uint16_t(501 + i % 3),
                            std::uint16_t(i / 111), std::int64_t(i) * 3});
    }
    ModbusStats stats;
    for (const Request &r : requests)
        QVERIFY(!stats.add(tcp(ModbusKind::TcpRequest, r.tid), r.client, r.port, 1, r.msecs));
    std::uint64_t waiting = 0;
    for (const auto &[port, s] : stats.tcp())
        waiting += s.waiting;
    QCOMPARE(waiting, std::uint64_t(requests.size()));

    std::vector<std::size_t> order(requests.size());
    // 7919 shares no factor with 40000, so each index comes up once: 0, 7919, 15838, 23757, 31676,
    // 39595, 7514 and so on. Another request count must keep this property, or some requests would
    // be answered twice and others not at all.
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = (i * 7919) % order.size();
    for (std::size_t i : order) {
        const Request &r = requests[i];
        // Requests are 3 apart, so pairing with request j instead of i would put the time off by 3
        // * (i - j). For i = 7919 the request is at 23757, the response at 24776 and the time is
        // 1019.
        const std::optional<std::int64_t> after =
            stats.add(tcp(ModbusKind::TcpResponse, r.tid), r.client, r.port, 1,
                      r.msecs + 1000 + std::int64_t(i % 50));
        QCOMPARE(after, std::optional<std::int64_t>(1000 + std::int64_t(i % 50)));
    }
    for (const auto &[port, s] : stats.tcp()) {
        QCOMPARE(s.waiting, 0u);
        QCOMPARE(s.unmatched, 0u);
        QCOMPARE(s.unanswered, 0u);
    }
    QVERIFY(!stats.add(tcp(ModbusKind::TcpResponse, requests[5].tid), requests[5].client,
                       requests[5].port, 1, 0));
}

// RTU frames have no transaction number, just unit, function, data and a two-byte checksum that
// must match the bytes before it. The frames are the same on each call, so the client and the
// RS-485 port given to add() are what tells requests apart.
ModbusFrame rtu(ModbusKind kind)
{
    const std::uint8_t request[] = {1, 3, 0, 0, 0, 1, 0x84, 0x0A};
    const std::uint8_t response[] = {1, 3, 2, 0, 7, 0xF9, 0x86};
    return kind == ModbusKind::RtuRequest ? decodeModbus(kind, request, sizeof request)
                                          : decodeModbus(kind, response, sizeof response);
}

// Requests that waited the timeout or longer become unanswered once, those younger keep
// waiting and are still answered; an answer to a forgotten request is unmatched. The counts
// only rise.
void TestModbusStats::expireCountsLongWaitsUnanswered()
{
    ModbusStats stats;
    stats.add(tcp(ModbusKind::TcpRequest, 1), "a", 502, 1, 1000);
    stats.add(tcp(ModbusKind::TcpRequest, 2), "a", 502, 1, 5000);
    stats.add(rtu(ModbusKind::RtuRequest), "a", 502, 2, 1000);
    stats.add(rtu(ModbusKind::RtuRequest), "a", 502, 3, 5000);

    // At 10999 the oldest requests have waited 9999, one short of the timeout; at 11000 they reach
    // exactly 10000 and expire, while those from 5000 have waited 6000.
    stats.expire(10999, 10000);
    QCOMPARE(stats.tcp().at(502).unanswered, 0u);
    stats.expire(11000, 10000);
    QCOMPARE(stats.tcp().at(502).unanswered, 1u);
    QCOMPARE(stats.tcp().at(502).waiting, 1u);
    QCOMPARE(stats.rs485().at(2).unanswered, 1u);
    QCOMPARE(stats.rs485().at(2).waiting, 0u);
    QCOMPARE(stats.rs485().at(3).waiting, 1u);
    stats.expire(11000, 10000);
    QCOMPARE(stats.tcp().at(502).unanswered, 1u);

    QVERIFY(!stats.add(tcp(ModbusKind::TcpResponse, 1), "a", 502, 1, 11100));
    QCOMPARE(stats.add(tcp(ModbusKind::TcpResponse, 2), "a", 502, 1, 11100),
             std::optional<std::int64_t>(6100));
    QVERIFY(!stats.add(rtu(ModbusKind::RtuResponse), "a", 502, 2, 11100));
    QCOMPARE(stats.add(rtu(ModbusKind::RtuResponse), "a", 502, 3, 11100),
             std::optional<std::int64_t>(6100));
    QCOMPARE(stats.tcp().at(502).unmatched, 1u);
    QCOMPARE(stats.rs485().at(2).unmatched, 1u);
    QCOMPARE(stats.tcp().at(502).waiting, 0u);
    // Nothing waits any more, so finish() must leave the counts as they are.
    stats.finish();
    QCOMPARE(stats.tcp().at(502).unanswered, 1u);
    QCOMPARE(stats.rs485().at(2).unanswered, 1u);
    QCOMPARE(stats.rs485().at(3).unanswered, 0u);
}

// A client on a new port every time, for weeks: expire() keeps only the clients and
// requests still waiting, and a client seen again pairs as before.
void TestModbusStats::expireForgetsClientsAndRequests()
{
    ModbusStats stats;
    std::int64_t now = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string client = "10.0.0.1:" + std::to_string(1024 + i);
        now = std::int64_t(i) * 100;
        stats.add(tcp(ModbusKind::TcpRequest, std::uint16_t(i)), client, 502, 1, now);
        if (i % 2 == 0)
            stats.add(tcp(ModbusKind::TcpResponse, std::uint16_t(i)), client, 502, 1, now + 5);
        // The last expire() runs at i = 19999 with now = 1999900. Request 19899 has then waited
        // exactly 10000 and goes; the odd ones from 19901 to 19999 stay, 50 of them, under the
        // bound of 60.
        if (i % 100 == 99)
            stats.expire(now, 10000);
    }
    // 10 s of requests wait (every second one unanswered), 100 ms apart.
    QVERIFY2(stats.clientCount() <= 60, qPrintable(QString::number(stats.clientCount())));
    const ModbusStats::PortStats &port = stats.tcp().at(502);
    QCOMPARE(port.requests, 20000u);
    QCOMPARE(port.responses, 10000u);
    QCOMPARE(port.unanswered + port.waiting, 10000u);
    QVERIFY(port.waiting <= 60);

    const std::string last = "10.0.0.1:" + std::to_string(1024 + 19999);
    // Request 19999 is odd and so still waits. Answering it leaves 49, which the next expire()
    // turns unanswered: 9950 + 49 = 9999.
    QCOMPARE(stats.add(tcp(ModbusKind::TcpResponse, 19999), last, 502, 1, now + 7),
             std::optional<std::int64_t>(7));
    stats.expire(now + 20000, 10000);
    QCOMPARE(stats.clientCount(), std::size_t(0));
    QCOMPARE(stats.tcp().at(502).waiting, 0u);
    QCOMPARE(stats.tcp().at(502).unanswered, 9999u);
}

// The class has Q_OBJECT and is declared in a .cpp file, so moc's output must be included after
// it, at the end.
QTEST_APPLESS_MAIN(TestModbusStats)
#include "tst_modbusstats.moc"
