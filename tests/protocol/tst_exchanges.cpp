// Exchanges built from logs of packets: the pairing of the four parts, the status of each
// (every one of them, and the order they are tried in), the times, deciding live after 10 s,
// and the compact list that keeps them.
#include "exchangelist.h"
#include "exchanges.h"
#include "filter.h"
#include "modbuslog.h"
#include "packetsqueue.h"

#include <QtTest>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

using namespace modbuslog;

namespace {

// Passed where a call has to spell out its client: B for a second client beside the first, A
// mostly to reach the unit argument behind it.
const char *const A = clientA;
const char *const B = clientB;

using Log = TrafficLog;

// "status[:code] ids of the four parts rt line", "-" for what is missing.
QString render(ExchangeStatus status, std::optional<std::uint8_t> code, const quint32 ids[4],
               std::optional<std::int64_t> total, std::optional<std::int64_t> line)
{
    // Builder and list results both go through here, so one expected string can check the two.
    // Exception with code 11, ids {1, 2, 0, 3}, a total of 1000 and no line time gives
    // "exception:11 1,2,-,3 rt=1000 line=-".
    QString text = QString::fromLatin1(exchangeStatusWord(status));
    if (code)
        text += QStringLiteral(":%1").arg(*code);
    QStringList parts;
    // An id of 0 stands for a missing part, which works because the packets of these logs are
    // numbered from 1.
    for (int p = 0; p < exchangePartCount; ++p)
        parts << (ids[p] ? QString::number(ids[p]) : QStringLiteral("-"));
    auto ms = [](std::optional<std::int64_t> t) {
        return t ? QString::number(*t) : QStringLiteral("-");
    };
    return text + ' ' + parts.join(',') + " rt=" + ms(total) + " line=" + ms(line);
}

// The results of one log in two renderings, with the list itself so that a test can query it
// further. The list's entries hold record indexes and no packet ids; `ids` turns the one into the
// other.
struct Built {
    QStringList exchanges; // ordered by start, then by first id, as zvb-dump lists them
    QStringList listed;    // the same read back from an ExchangeList
    std::unique_ptr<ExchangeList> list;
    std::vector<quint32> ids; // by record
};

// Feeds every packet of the log, its index as the reference, and ends the log.
Built build(const QByteArray &bytes)
{
    // The parsed packets are owned here and freed only after finish(), so they stay alive for as
    // long as the builder can still call back.
    PacketList packets;
    PacketsQueue().parse(bytes.constData(), bytes.size(), packets);
    Built built;
    built.list = std::make_unique<ExchangeList>();
    struct Decided {
        std::int64_t start;
        std::uint32_t firstId;
        QString text;
    };
    // The start and the first id travel beside the text because the text shows no absolute time to
    // sort by.
    std::vector<Decided> decided;
    // Runs once for each exchange as it is decided, which may be in the middle of add() or as late
    // as finish(). What it collects is therefore in order of decision.
    ExchangeBuilder builder([&](const Exchange &e) {
        quint32 ids[4] = {};
        for (int p = 0; p < exchangePartCount; ++p)
            ids[p] = e.has(ExchangePart(p)) ? e.part[p].id : 0;
        decided.push_back({e.start(), e.part[e.first()].id,
                           render(e.status, e.exceptionCode, ids, e.totalMsecs(), e.lineMsecs())});
        // The list is filled in order of decision too, so an index into it is that order and not
        // the order of start times. The filter rows count on this.
        built.list->add(e);
    });
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // The cast is unchecked, so a log given to build() may hold events only. The push keeps
        // ids[i] in step with the reference i passed to the builder on the next line.
        built.ids.push_back(static_cast<const BasicEvent *>(packets[i])->id);
        builder.add(ExchangeEvent::of(*packets[i], std::uint32_t(i)));
    }
    // Decides whatever still waits for a part. Without it a lone request, such as the row "not
    // forwarded, never answered", would give no exchange at all.
    builder.finish();
    deletePackets(packets);

    // Decision order can differ from start order. In "another unit does not answer" the stray
    // response of 5 ms is decided at once and the request of 0 ms only at the end, yet the request
    // is expected first. Equal starts fall back to the first id.
    std::stable_sort(decided.begin(), decided.end(), [](const Decided &a, const Decided &b) {
        return a.start != b.start ? a.start < b.start : a.firstId < b.firstId;
    });
    for (const Decided &d : decided)
        built.exchanges << d.text;
    // The same exchanges rebuilt from what the list stored, to show that packing a record loses
    // nothing that render() prints.
    std::vector<Decided> listed;
    for (std::uint32_t i = 0; i < built.list->size(); ++i) {
        const ExchangeList::Entry e = built.list->at(i);
        quint32 ids[4] = {};
        // The reference kept for a part is the packet's index in the log, so it looks up the id
        // directly.
        for (int p = 0; p < exchangePartCount; ++p)
            ids[p] = e.has(ExchangePart(p)) ? built.ids[e.ref[p]] : 0;
        listed.push_back({e.start, ids[e.first()],
                          render(e.status, e.exceptionCode, ids, e.totalMsecs, e.lineMsecs)});
    }
    // The same order as above, so that both renderings can be compared with one expected list,
    // position by position.
    std::stable_sort(listed.begin(), listed.end(), [](const Decided &a, const Decided &b) {
        return a.start != b.start ? a.start < b.start : a.firstId < b.firstId;
    });
    for (const Decided &d : listed)
        built.listed << d.text;
    return built;
}

} // namespace

// Qt Test runs the private slots in turn. A slot ending in _data fills the table for the slot of
// the same name, which then runs once per row.
class TestExchanges : public QObject {
    Q_OBJECT

private slots:
    void statuses_data();
    void statuses();
    void fieldsOfTheRequest();
    void decidedLiveAfterTenSeconds();
    void logPairsWithinTenSeconds();
    void liveBuilderStaysFlat();
    void oldestDecidedAsTheEndWould();
    void listKeepsExtremes();
    void filtersExchanges_data();
    void filtersExchanges();
};

// Each row is a log and the exchanges expected from it, ordered by start. Times are milliseconds
// from the start of the log, and packets get the ids 1, 2, 3 and so on as they are appended. The
// four places of the id list are TCP request, RS-485 request, RS-485 response and TCP response.
void TestExchanges::statuses_data()
{
    // The column names and types have to agree with the QFETCH lines in statuses().
    QTest::addColumn<QByteArray>("log");
    QTest::addColumn<QStringList>("exchanges");

    // rt is the TCP response less the TCP request, 30 - 0 = 30; line is the RS-485 response less
    // the RS-485 request, 25 - 5 = 20.
    QTest::newRow("ok") << Log()
                               .tcpRequest(0, 1, "03 0000 0002")
                               .rtuRequest(5, "03 0000 0002")
                               .rtuResponse(25, "03 04 000A 000B")
                               .tcpResponse(30, 1, "03 04 000A 000B")
                               .bytes
                        << QStringList{"ok 1,2,3,4 rt=30 line=20"};
    // An exception response sets the top bit of the function code: 83 is function 03 with 80
    // added, and the byte after it is the exception code.
    QTest::newRow("exception from the line") << Log()
                                                    .tcpRequest(0, 1, "03 0100 0001")
                                                    .rtuRequest(4, "03 0100 0001")
                                                    .rtuResponse(20, "83 02")
                                                    .tcpResponse(22, 1, "83 02")
                                                    .bytes
                                             << QStringList{"exception:2 1,2,3,4 rt=22 line=16"};
    // Code 0B prints as 11, and packet 3 stands in the fourth place because it is the TCP
    // response. The exception wins although the line response is missing. The second exchange
    // takes 1125 - 1100 = 25 in all and 1120 - 1103 = 17 on the line.
    QTest::newRow("line silent, the gateway answers 0B; the next request on the line closes it")
        << Log()
               .tcpRequest(0, 1, "03 0000 0001")
               .rtuRequest(3, "03 0000 0001")
               .tcpResponse(1000, 1, "83 0B")
               .tcpRequest(1100, 2, "03 0000 0002")
               .rtuRequest(1103, "03 0000 0002")
               .rtuResponse(1120, "03 04 0001 0002")
               .tcpResponse(1125, 2, "03 04 0001 0002")
               .bytes
        << QStringList{"exception:11 1,2,-,3 rt=1000 line=-", "ok 4,5,6,7 rt=25 line=17"};
    // The raw frame ends in 0000 where the CRC belongs. The TCP response carries the same PDU, so
    // the CRC is the one thing wrong with this exchange.
    QTest::newRow("bad CRC on the line") << Log()
                                                .tcpRequest(0, 1, "03 0000 0001")
                                                .rtuRequest(3, "03 0000 0001")
                                                .raw<EventSerialResponse>(20, "01 03 02 0007 0000")
                                                .tcpResponse(25, 1, "03 02 0007")
                                                .bytes
                                         << QStringList{"bad-crc 1,2,3,4 rt=25 line=17"};
    QTest::newRow("an exception comes before a bad CRC")
        << Log()
               .tcpRequest(0, 1, "03 0000 0001")
               .rtuRequest(3, "03 0000 0001")
               .raw<EventSerialResponse>(20, "01 83 02 0000")
               .tcpResponse(25, 1, "83 02")
               .bytes
        << QStringList{"exception:2 1,2,3,4 rt=25 line=17"};
    // The MBAP header announces 9 bytes, but only 5 follow: the unit 01 and the PDU 03 02 0007.
    // All four parts are there, so the length alone decides the status.
    QTest::newRow("malformed: an MBAP length that disagrees")
        << Log()
               .tcpRequest(0, 1, "03 0000 0001")
               .rtuRequest(3, "03 0000 0001")
               .rtuResponse(20, "03 02 0007")
               .raw<EventTCPResponse>(25, "0001 0000 0009 01 03 02 0007")
               .bytes
        << QStringList{"malformed 1,2,3,4 rt=25 line=17"};
    // The length says 6 and 3 bytes follow. With a sound frame the same lone request would be
    // not-forwarded, so the row fixes which test comes first.
    QTest::newRow("malformed comes before a missing part")
        << Log().raw<EventTCPRequest>(0, "0001 0000 0006 01 03 00").bytes
        << QStringList{"malformed 1,-,-,- rt=- line=-"};
    // One byte cannot hold the two-byte transaction id, so no response could ever be paired with
    // this request. The response uses id 0 to show that a missing id is not taken for 0.
    QTest::newRow("no transaction id: decided at once")
        << Log().raw<EventTCPRequest>(0, "00").tcpResponse(5, 0, "03 02 0001").bytes
        << QStringList{"malformed 1,-,-,- rt=- line=-", "unmatched -,-,-,2 rt=- line=-"};
    QTest::newRow("no line response, at the end of the log")
        << Log().tcpRequest(0, 1, "06 0001 0003").rtuRequest(2, "06 0001 0003").bytes
        << QStringList{"no-line-response 1,2,-,- rt=- line=-"};
    QTest::newRow("not forwarded: the gateway answered itself")
        << Log().tcpRequest(0, 1, "03 0000 0001").tcpResponse(2, 1, "03 02 0000").bytes
        << QStringList{"not-forwarded 1,-,-,2 rt=2 line=-"};
    QTest::newRow("not forwarded, never answered")
        << Log().tcpRequest(0, 1, "03 0000 0001").bytes
        << QStringList{"not-forwarded 1,-,-,- rt=- line=-"};
    // The forward at 6 ms comes after the client's answer at 5 ms, so it does not join that
    // exchange. It starts one without TCP parts, which puts id 3 in the second place.
    QTest::newRow("forwarded only before the answer")
        << Log()
               .tcpRequest(0, 1, "03 0000 0001")
               .tcpResponse(5, 1, "03 02 0000")
               .rtuRequest(6, "03 0000 0001")
               .bytes
        << QStringList{"not-forwarded 1,-,-,2 rt=5 line=-", "no-line-response -,3,-,- rt=- line=-"};
    QTest::newRow("no TCP response") << Log()
                                            .tcpRequest(0, 1, "03 0000 0001")
                                            .rtuRequest(3, "03 0000 0001")
                                            .rtuResponse(9, "03 02 0001")
                                            .bytes
                                     << QStringList{"no-tcp-response 1,2,3,- rt=- line=6"};
    // With no TCP request the exchange starts at its RS-485 request, and the line time is still
    // known: 9 - 0 = 9.
    QTest::newRow("a line exchange without its TCP request")
        << Log().rtuRequest(0, "03 0000 0001").rtuResponse(9, "03 02 0001").bytes
        << QStringList{"no-tcp-response -,1,2,- rt=- line=9"};
    // Both responses are well formed and differ only in the register value, 0007 on the line
    // against 0008 to the client.
    QTest::newRow("mismatch") << Log()
                                     .tcpRequest(0, 1, "03 0000 0001")
                                     .rtuRequest(3, "03 0000 0001")
                                     .rtuResponse(20, "03 02 0007")
                                     .tcpResponse(25, 1, "03 02 0008")
                                     .bytes
                              << QStringList{"mismatch 1,2,3,4 rt=25 line=17"};
    // An exchange already answered over TCP still waits for its line response, which arrives at 25
    // and gives 25 - 3 = 22. The ids read 4,3 at the end because places go by part, not by
    // arrival.
    QTest::newRow("mismatch, the client answered before the line")
        << Log()
               .tcpRequest(0, 1, "03 0000 0001")
               .rtuRequest(3, "03 0000 0001")
               .tcpResponse(20, 1, "03 02 0008")
               .rtuResponse(25, "03 02 0007")
               .bytes
        << QStringList{"mismatch 1,2,4,3 rt=20 line=22"};
    QTest::newRow("unmatched responses")
        << Log().tcpResponse(0, 9, "03 02 0001").rtuResponse(10, "03 02 0001").bytes
        << QStringList{"unmatched -,-,-,1 rt=- line=-", "unmatched -,-,2,- rt=- line=-"};
    // The client is part of what pairs a response with its request. The answers come in reverse
    // order: packet 3 belongs to B's request, 10 - 1 = 9, and packet 4 to A's, 20 - 0 = 20.
    QTest::newRow("two clients, one transaction id")
        << Log()
               .tcpRequest(0, 1, "03 0000 0001")
               .tcpRequest(1, 1, "03 0000 0001", B)
               .tcpResponse(10, 1, "03 02 0002", B)
               .tcpResponse(20, 1, "03 02 0001")
               .bytes
        << QStringList{"not-forwarded 1,-,-,4 rt=20 line=-", "not-forwarded 2,-,-,3 rt=9 line=-"};
    // The last argument, 2, is the unit of the response. Client and transaction id agree with the
    // request, and that is not enough to pair them.
    QTest::newRow("another unit does not answer")
        << Log().tcpRequest(0, 1, "03 0000 0001").tcpResponse(5, 1, "03 02 0001", A, 2).bytes
        << QStringList{"not-forwarded 1,-,-,- rt=- line=-", "unmatched -,-,-,2 rt=- line=-"};
    // The answer goes to the newer request, 110 - 100 = 10, and the older one is left with nothing
    // but itself.
    QTest::newRow("a transaction id used again closes the earlier request")
        << Log()
               .tcpRequest(0, 1, "03 0000 0001")
               .tcpRequest(100, 1, "03 0000 0001")
               .tcpResponse(110, 1, "03 02 0001")
               .bytes
        << QStringList{"not-forwarded 1,-,-,- rt=- line=-", "not-forwarded 2,-,-,3 rt=10 line=-"};
    // RS-485 frames carry no transaction id, so equal PDUs can be told apart only by order: packet
    // 3 goes to request 1 and packet 5 to request 2. Total times are 21 - 0 and 22 - 1, line times
    // 10 - 2 = 8 and 20 - 11 = 9.
    QTest::newRow("the oldest waiting request with the same PDU goes out first")
        << Log()
               .tcpRequest(0, 1, "03 0000 0001")
               .tcpRequest(1, 2, "03 0000 0001")
               .rtuRequest(2, "03 0000 0001")
               .rtuResponse(10, "03 02 0001")
               .rtuRequest(11, "03 0000 0001")
               .rtuResponse(20, "03 02 0002")
               .tcpResponse(21, 1, "03 02 0001")
               .tcpResponse(22, 2, "03 02 0002")
               .bytes
        << QStringList{"ok 1,3,4,7 rt=21 line=8", "ok 2,5,6,8 rt=21 line=9"};
    QTest::newRow("another PDU is not the forward")
        << Log().tcpRequest(0, 1, "03 0000 0001").rtuRequest(2, "03 0000 0002").bytes
        << QStringList{"not-forwarded 1,-,-,- rt=- line=-", "no-line-response -,2,-,- rt=- line=-"};
    // B's forward has the PDU of A's request but not its client, and the line response from A does
    // not answer B's forward. Three packets therefore end as three exchanges of one part each.
    QTest::newRow("the line answers its own client only")
        << Log()
               .tcpRequest(0, 1, "03 0000 0001")
               .rtuRequest(1, "03 0000 0001", B)
               .rtuResponse(5, "03 02 0001")
               .bytes
        << QStringList{"not-forwarded 1,-,-,- rt=- line=-", "no-line-response -,2,-,- rt=- line=-",
                       "unmatched -,-,3,- rt=- line=-"};
}

// Each exchange with its status, parts and times, from the builder and from the list alike.
void TestExchanges::statuses()
{
    QFETCH(QByteArray, log);
    QFETCH(QStringList, exchanges);
    const Built built = build(log);
    QCOMPARE(built.exchanges, exchanges);
    QCOMPARE(built.listed, exchanges);
    // Every traffic record links to the exchange that holds it.
    for (std::uint32_t i = 0; i < built.list->size(); ++i) {
        // The way back from a record to its exchange has to agree with the references the entry
        // itself holds.
        const ExchangeList::Entry e = built.list->at(i);
        for (int p = 0; p < exchangePartCount; ++p) {
            if (e.has(ExchangePart(p)))
                QCOMPARE(built.list->exchangeOf(e.ref[p]), i);
        }
    }
    // One past the last record: a reference the list never saw gives npos.
    QCOMPARE(built.list->exchangeOf(std::uint32_t(built.ids.size())), ExchangeList::npos);
}

// The unit, function, address and quantity come from the TCP request; the address and
// client of every part are the same.
void TestExchanges::fieldsOfTheRequest()
{
    // The request is function 10 hex, 16, with address 0064 = 100, quantity 2, a byte count of 4
    // and two registers. The response 90 03 is the same function with the exception bit set and
    // code 3, but from another client, so the two do not pair.
    const QByteArray log =
        Log().tcpRequest(0, 7, "10 0064 0002 04 0001 0002", A, 17).rtuResponse(3, "90 03", B).bytes;
    PacketList packets;
    PacketsQueue().parse(log.constData(), log.size(), packets);
    ExchangeList list;
    std::vector<Exchange> decided;
    ExchangeBuilder builder([&](const Exchange &e) {
        decided.push_back(e);
        list.add(e);
    });
    for (std::size_t i = 0; i < packets.size(); ++i)
        builder.add(ExchangeEvent::of(*packets[i], std::uint32_t(i)));
    QCOMPARE(decided.size(), std::size_t(1)); // the unmatched response, at once
    // The request is still waiting for its other parts, so just this one exchange is open until
    // finish() decides it.
    QCOMPARE(builder.openCount(), std::size_t(1));
    builder.finish();
    deletePackets(packets);
    QCOMPARE(decided.size(), std::size_t(2));

    // The request was decided last, by finish(), so it has index 1 although it came first in the
    // log.
    const ExchangeList::Entry request = list.at(1);
    QCOMPARE(list.clientText(request.client), std::string_view(A));
    QCOMPARE(request.tcpPort, quint16(502));
    QCOMPARE(request.rs485Port, quint8(1));
    QCOMPARE(request.unit, std::optional<std::uint8_t>(17));
    QCOMPARE(request.function, std::optional<std::uint8_t>(16));
    QCOMPARE(request.address, std::optional<std::uint16_t>(100));
    QCOMPARE(request.quantity, std::optional<std::uint16_t>(2));
    QCOMPARE(request.start, startSec * 1000);

    const ExchangeList::Entry response = list.at(0);
    QCOMPARE(list.clientText(response.client), std::string_view(B));
    QCOMPARE(response.status, ExchangeStatus::Exception);
    QCOMPARE(response.exceptionCode, std::optional<std::uint8_t>(3));
    // The exception bit is taken off: 90 hex reads back as function 16.
    QCOMPARE(response.function, std::optional<std::uint8_t>(16));
    // A response PDU does not name the address it answers for, and without a request there is none
    // to show.
    QVERIFY(!response.address);
    QCOMPARE(list.counts()[std::size_t(ExchangeStatus::Exception)], std::uint64_t(1));
    QCOMPARE(list.counts()[std::size_t(ExchangeStatus::NotForwarded)], std::uint64_t(1));
}

// Live: a missing part is given up 10 s after the newest part came, and a part that comes
// later starts an exchange of its own.
void TestExchanges::decidedLiveAfterTenSeconds()
{
    const QByteArray log = Log()
                               .tcpRequest(0, 1, "03 0000 0001")
                               .rtuRequest(5, "03 0000 0001")
                               .rtuResponse(12000, "03 02 0001")
                               .bytes;
    PacketList packets;
    PacketsQueue().parse(log.constData(), log.size(), packets);
    QStringList decided;
    ExchangeBuilder builder(
        [&](const Exchange &e) { decided << QString::fromLatin1(exchangeStatusWord(e.status)); });
    const std::int64_t start = startSec * 1000;
    builder.add(ExchangeEvent::of(*packets[0], 0));
    builder.add(ExchangeEvent::of(*packets[1], 1));
    // The newest part came at 5 ms, so at 10004 it is 9999 ms old and the exchange still waits; at
    // 10005 it is exactly 10000 ms old and is given up. Counted from the request at 0 ms it would
    // already have gone at the first call.
    builder.expire(start + 10004);
    QVERIFY(decided.isEmpty());
    builder.expire(start + 10005);
    QCOMPARE(decided, QStringList{"no-line-response"});
    QCOMPARE(builder.openCount(), std::size_t(0));
    // The response that would have completed the exchange finds no open line request any more and
    // is decided at once as a stray.
    builder.add(ExchangeEvent::of(*packets[2], 2));
    QCOMPARE(decided, (QStringList{"no-line-response", "unmatched"}));
    deletePackets(packets);
}

// A log pairs as its live window did: a part that comes more than 10 s after the last one
// of an exchange starts one of its own, also hours later with the same request on the line.
void TestExchanges::logPairsWithinTenSeconds()
{
    const std::int64_t nineHours = 9 * 3600 * 1000;
    const QByteArray log = Log()
                               .tcpRequest(0, 1, "03 0000 0001")
                               .rtuRequest(5, "03 0000 0001")
                               .rtuResponse(12000, "03 02 0001")
                               .tcpRequest(20000, 2, "03 0000 0002")
                               .rtuRequest(nineHours, "03 0000 0002")
                               .rtuResponse(nineHours + 20, "03 04 0001 0002")
                               .bytes;
    PacketList packets;
    PacketsQueue().parse(log.constData(), log.size(), packets);
    QStringList decided;
    ExchangeBuilder builder(
        [&](const Exchange &e) { decided << QString::fromLatin1(exchangeStatusWord(e.status)); });
    // expire() is not called here, unlike in the live test: the times of the packets alone have to
    // keep late parts out.
    for (std::size_t i = 0; i < packets.size(); ++i)
        builder.add(ExchangeEvent::of(*packets[i], std::uint32_t(i)));
    builder.finish();
    // In order of decision: packets 1 and 2; packet 3, which came 11995 ms after packet 2; packet
    // 4, whose forward came hours too late; and packets 5 and 6, a line exchange left without its
    // TCP request.
    QCOMPARE(decided,
             (QStringList{"no-line-response", "unmatched", "not-forwarded", "no-tcp-response"}));
    deletePackets(packets);
}

// A recorder's builder over a day of requests never answered, expired as it goes: it holds
// only the last 10 s of them, and counts every one.
void TestExchanges::liveBuilderStaysFlat()
{
    std::uint64_t seen = 0;
    ExchangeBuilder builder([&](const Exchange &) { ++seen; });
    // A complete request frame: transaction id 0, protocol 0, length 6, unit 1, function 3,
    // address 0, quantity 1. The loop changes just the first two bytes.
    const std::uint8_t request[] = {0, 0, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
    std::uint8_t frame[sizeof request];
    std::memcpy(frame, request, sizeof request);
    std::size_t mostOpen = 0;
    std::size_t mostHeap = 0;
    const int count = 200000;
    for (int i = 0; i < count; ++i) {
        // The transaction id is the low 16 bits of the counter and repeats after 65536 requests.
        // The client text ends in the full counter, so no request reuses another's client and id
        // and closes it early.
        frame[0] = std::uint8_t(i >> 8);
        frame[1] = std::uint8_t(i);
        const std::string client = "10.0.0." + std::to_string(i % 200) + ":" + std::to_string(i);
        ExchangeEvent event;
        event.packetClass = PacketClass::EventTCPRequest;
        event.ref = std::uint32_t(i);
        event.msecs = std::int64_t(i) * 10; // 100 a second
        event.client = client;
        event.tcpPort = 502;
        event.bytes = frame;
        event.size = sizeof frame;
        builder.add(event);
        mostOpen = std::max(mostOpen, builder.openCount());
        // Expiring once per 100 requests is once per second of log time. Each call leaves the 1000
        // requests younger than 10 s, and up to 100 more arrive before the next, which gives the
        // limit of 1100 checked below.
        if (i % 100 == 99) {
            // Measured just before expiring, when the most is held, and only in the second half,
            // when the builder has long reached its steady size.
            if (i > count / 2)
                mostHeap = std::max(mostHeap, builder.heapBytes());
            builder.expire(event.msecs);
        }
    }
    QVERIFY2(mostOpen <= 1100, qPrintable(QString::number(mostOpen)));
    QVERIFY2(mostHeap < 1000000, qPrintable(QString::number(mostHeap)));
    // Decides the requests still inside their 10 s, so that the callback count and the builder's
    // own counts reach the full number.
    builder.finish();
    QCOMPARE(seen, std::uint64_t(count));
    QCOMPARE(builder.counts()[std::size_t(ExchangeStatus::NotForwarded)], std::uint64_t(count));
    QCOMPARE(builder.decidedCount(), std::uint64_t(count));
}

// A reader bounding what waits decides the exchange that began first, with the parts it has,
// as the end of the log would; the others go on pairing, and a part of the one decided that
// comes later is one of its own.
void TestExchanges::oldestDecidedAsTheEndWould()
{
    // Packets 1 and 2 are requests with ids 1 and 2; packets 3 to 5 complete the second. Packets 6
    // and 7 are a line exchange without a TCP request, and packet 8 answers the first request too
    // late.
    const QByteArray log = Log()
                               .tcpRequest(0, 1, "03 0000 0001")
                               .tcpRequest(10, 2, "03 0000 0002")
                               .rtuRequest(12, "03 0000 0002")
                               .rtuResponse(30, "03 04 0001 0002")
                               .tcpResponse(35, 2, "03 04 0001 0002")
                               .rtuRequest(40, "06 0001 0003")
                               .rtuResponse(60, "06 0001 0003")
                               .tcpResponse(70, 1, "03 02 0009")
                               .bytes;
    PacketList packets;
    PacketsQueue().parse(log.constData(), log.size(), packets);
    // The steps below pick packets by fixed index, so a log that parsed short has to stop the test
    // here.
    QCOMPARE(packets.size(), std::size_t(8));
    QStringList decided;
    ExchangeBuilder builder([&](const Exchange &e) {
        quint32 ids[4] = {};
        for (int p = 0; p < exchangePartCount; ++p)
            ids[p] = e.has(ExchangePart(p)) ? e.part[p].id : 0;
        decided << render(e.status, e.exceptionCode, ids, e.totalMsecs(), e.lineMsecs());
    });
    auto add = [&](std::size_t i) {
        builder.add(ExchangeEvent::of(*packets[i], std::uint32_t(i)));
    };
    add(0);
    add(1);
    // Both requests wait; the one of 0 ms began first and is decided with the single part it has.
    QVERIFY(builder.decideOldest());
    QCOMPARE(decided, QStringList{"not-forwarded 1,-,-,- rt=- line=-"});
    QCOMPARE(builder.openCount(), std::size_t(1));
    for (std::size_t i = 2; i < 6; ++i)
        add(i);
    // Packet 5 completes request 2 and decides it at once, 35 - 10 = 25 and 30 - 12 = 18. Packet 6
    // opens an exchange that stays undecided, so the count is 2 and not 3.
    QCOMPARE(decided.size(), 2);
    QCOMPARE(decided.last(), QStringLiteral("ok 2,3,4,5 rt=25 line=18"));
    // The line request decided: the line serves nothing any more, so its answer is a stray.
    QVERIFY(builder.decideOldest());
    add(6);
    add(7);
    QCOMPARE(decided.mid(2),
             (QStringList{"no-line-response -,6,-,- rt=- line=-", "unmatched -,-,7,- rt=- line=-",
                          "unmatched -,-,-,8 rt=- line=-"}));
    QCOMPARE(builder.openCount(), std::size_t(0));
    // With nothing open the call reports false, which lets a caller stop when there is nothing
    // left to give up.
    QVERIFY(!builder.decideOldest());
    QCOMPARE(builder.decidedCount(), std::uint64_t(5));
    deletePackets(packets);
}

// What a record holds at the edges of its bits comes back as it went in.
void TestExchanges::listKeepsExtremes()
{
    ExchangeList list;
    Exchange e;
    e.status = ExchangeStatus::Exception;
    e.parts = 0x0F;
    // The largest value that fits in 42 bits, the latest time this test expects a record to keep.
    const std::int64_t last = (std::int64_t(1) << 42) - 1;
    e.part[TcpRequestPart] = {5, 1, last - 100};
    // The line request at 0 is earlier than the TCP request, yet the start expected below is the
    // TCP request's time: the first part present gives the start, not the smallest time. The line
    // time of 2^40 ms does not fit in 32 bits and is expected to come back as INT32_MAX.
    e.part[Rs485RequestPart] = {6, 2, 0};
    e.part[Rs485ResponsePart] = {100000, 3, std::int64_t(1) << 40};
    e.part[TcpResponsePart] = {8, 4, last};
    e.client = "fe80::1";
    e.tcpPort = 65535;
    e.rs485Port = 255;
    e.unit = 255;
    e.function = 127;
    e.address = 65535;
    e.quantity = 65535;
    e.exceptionCode = 255;
    e.badCrc = true;
    QCOMPARE(list.add(e), 0u);
    const ExchangeList::Entry got = list.at(0);
    QCOMPARE(got.status, ExchangeStatus::Exception);
    QCOMPARE(got.parts, std::uint8_t(0x0F));
    QCOMPARE(got.ref[Rs485ResponsePart], 100000u);
    QCOMPARE(got.start, last - 100);
    QCOMPARE(got.totalMsecs, std::optional<std::int64_t>(100));
    QCOMPARE(got.lineMsecs, std::optional<std::int64_t>(INT32_MAX)); // 12 days: clocks wrong
    QCOMPARE(list.clientText(got.client), std::string_view("fe80::1"));
    QCOMPARE(got.tcpPort, quint16(65535));
    QCOMPARE(got.rs485Port, quint8(255));
    QCOMPARE(got.unit, std::optional<std::uint8_t>(255));
    QCOMPARE(got.function, std::optional<std::uint8_t>(127));
    QCOMPARE(got.address, std::optional<std::uint16_t>(65535));
    QCOMPARE(got.quantity, std::optional<std::uint16_t>(65535));
    QCOMPARE(got.exceptionCode, std::optional<std::uint8_t>(255));
    QVERIFY(got.badCrc);
    // The references stored are 5, 6, 8 and 100000. The gap just below the last one has to read as
    // npos and not as a neighbour's exchange.
    QCOMPARE(list.exchangeOf(100000), 0u);
    QCOMPARE(list.exchangeOf(99999), ExchangeList::npos);

    Exchange bare;
    bare.status = ExchangeStatus::Unmatched;
    // `parts` has one bit per part, so this exchange holds a TCP response alone, where 0x0F above
    // holds all four.
    bare.parts = 1u << TcpResponsePart;
    bare.part[TcpResponsePart] = {9, 9, 1000};
    bare.unit = 1;
    bare.address = 7; // without a function: not kept
    QCOMPARE(list.add(bare), 1u);
    const ExchangeList::Entry b = list.at(1);
    QCOMPARE(b.unit, std::optional<std::uint8_t>(1));
    // The unit is kept by itself, but the address is dropped with the missing function. One part
    // alone gives no total time either.
    QVERIFY(!b.function && !b.address && !b.exceptionCode && !b.totalMsecs && !b.badCrc);
    QCOMPARE(b.start, std::int64_t(1000));
    QCOMPARE(list.clientText(b.client), std::string_view());

    // Hundreds of clients taking turns, some addresses alike but for their last character: each
    // keeps its number and its text.
    std::vector<std::string> clients;
    for (int c = 0; c < 700; ++c)
        clients.push_back("10.0." + std::to_string(c / 10) + "." + std::to_string(c % 10 * 25));
    std::vector<std::uint32_t> numbers(clients.size(), ExchangeList::npos);
    // The first round adds every client, the next two every second and every third. Each later
    // round meets the clients at other distances and must find the number given in the first.
    for (int round = 0; round < 3; ++round) {
        for (std::size_t c = 0; c < clients.size(); c += std::size_t(1 + round)) {
            bare.client = clients[c];
            const ExchangeList::Entry x = list.at(list.add(bare));
            QCOMPARE(list.clientText(x.client), std::string_view(clients[c]));
            if (numbers[c] == ExchangeList::npos)
                numbers[c] = x.client;
            QCOMPARE(x.client, numbers[c]);
        }
    }
    // The 700 clients, "fe80::1" from the first record and the empty client of the bare one.
    QCOMPARE(list.clientCount(), std::uint32_t(clients.size() + 2));
}

// The log in filtersExchanges() gives four exchanges: 0 is ok, 1 ends in exception 2, 2 is B's
// unmatched response, and 3 is a write request nobody answered, decided last by finish().
void TestExchanges::filtersExchanges_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<QString>("kept"); // exchange indexes, in the order they were decided

    QTest::newRow("status") << "status == ok"
                            << "0";
    QTest::newRow("exception code") << "exception == 2"
                                    << "1";
    // A field named without a comparison asks whether it is present; the next row is its negation.
    QTest::newRow("exception alone") << "exception"
                                     << "1";
    QTest::newRow("no exception") << "!exception"
                                  << "0,2,3";
    // The total times are 30 and 25, so 26 separates them. The second half would catch a missing
    // time that was read as a negative number.
    QTest::newRow("rt, absent without both TCP parts") << "rt > 26 || rt < 0"
                                                       << "0";
    // The line times are 20 and 17. Exchanges 2 and 3 have none, and must not pass as if it were
    // 0.
    QTest::newRow("line") << "line < 18"
                          << "1";
    // Exchanges 0 and 2 are function 3, the latter known from its response alone, and exchange 3
    // is 10 hex = 16. Exchange 1 is function 6.
    QTest::newRow("function of the request, else of the response") << "fc in {3, 16}"
                                                                   << "0,2,3";
    QTest::newRow("address and quantity of the request") << "addr == 100 || qty == 2"
                                                         << "0,3";
    QTest::newRow("client") << "client == 10.0.0.2"
                            << "2";
    // Exchanges 2 and 3 have TCP parts alone, so there is no CRC to be ok.
    QTest::newRow("crc: exchanges with RS-485 parts only") << "crc == ok"
                                                           << "0,1";
    // The field is valid in the language, so the filter compiles and simply keeps nothing.
    QTest::newRow("exchanges have no type") << "type == tcp.req"
                                            << "";
    // Packet 5 is the first part of exchange 1 and packet 9 the lone response of exchange 2.
    QTest::newRow("id of the first part") << "id == 5 || id == 9"
                                          << "1,2";
    // The number is the start of the log plus 200 ms: exchange 2 begins exactly there and is kept,
    // exchange 1 begins at 100 and is not.
    QTest::newRow("time is the start") << "time >= 1797847200200"
                                       << "2,3";
    QTest::newRow("ports") << "tcp == 502 && rs485 == 1"
                           << "0,1,2,3";
    QTest::newRow("text: the status word") << "unmatched"
                                           << "2";
    QTest::newRow("text: the function's name") << "write multiple"
                                               << "3";
    QTest::newRow("text: the exception's name") << "Illegal"
                                                << "1";
    QTest::newRow("text: the client") << "10.0.0.2"
                                      << "2";
}

// The filter language over the exchanges of a list, as the exchange tab and zvb-dump
// --exchanges run it.
void TestExchanges::filtersExchanges()
{
    QFETCH(QString, expression);
    QFETCH(QString, kept);
    const Built built = build(Log()
                                  .tcpRequest(0, 1, "03 0000 0002")
                                  .rtuRequest(5, "03 0000 0002")
                                  .rtuResponse(25, "03 04 000A 000B")
                                  .tcpResponse(30, 1, "03 04 000A 000B")
                                  .tcpRequest(100, 2, "06 0001 0003")
                                  .rtuRequest(103, "06 0001 0003")
                                  .rtuResponse(120, "86 02")
                                  .tcpResponse(125, 2, "86 02")
                                  .tcpResponse(200, 9, "03 02 0001", B)
                                  .tcpRequest(300, 3, "10 0064 0001 02 0005")
                                  .bytes);
    // The expected indexes mean nothing unless the log gave exactly these four exchanges.
    QCOMPARE(built.list->size(), 4u);
    // The list knows records by reference, so the source needs this lookup to answer for packet
    // ids. It captures `built` by reference, which must therefore outlive the source and the
    // matcher.
    ExchangeFilterSource source(*built.list,
                                [&built](std::uint32_t ref) { return built.ids[ref]; });
    const Filter filter(expression.toStdString());
    QVERIFY2(filter.isValid(), filter.error() ? filter.error()->message.c_str() : "");
    FilterMatcher matcher(filter, source);
    std::vector<std::uint32_t> got;
    // Tests the whole range of the list and collects the indexes that pass; if none do, the joined
    // text is empty, as the row on type expects.
    matcher.select(0, built.list->size(), got);
    QStringList indexes;
    for (std::uint32_t i : got)
        indexes << QString::number(i);
    QCOMPARE(indexes.join(','), kept);
}

// Generates a main() that runs the slots without an application object. The class is defined in
// this source file, so its moc output has to be included here as well.
QTEST_APPLESS_MAIN(TestExchanges)
#include "tst_exchanges.moc"
