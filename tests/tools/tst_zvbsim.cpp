// The simulator as its users see it: a process on a free port, polled over TCP.
#include "simulator.h"
#include "zvbcommunicationthread.h"
#include "zvbidentity.h"

#include "basicevent.h"
#include "diagnostics.h"
#include "eventconnection.h"
#include "eventtcprequest.h"
#include "exchanges.h"
#include "packetsqueue.h"
#include "packettype.h"
#include "responsegeneric.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <map>
#include <stdexcept>

namespace {

const QByteArray request("Hello server\r\n\r\n");
// The device's "monitoring is switched off" answer, as the device writes it.
const QByteArray monitoringOffReply = QByteArray::fromHex("92826503660182cd01f502cd01f664");

// Owns the decoded packets through raw pointers and frees them on destruction. It is handed around
// by reference or pointer, since a copy would hold the same pointers and free them a second time.
struct Packets {
    PacketList list;
    QString error; // what parse threw, if it threw
    // Stays 0 when parse throws, because the assignment in decode is then skipped.
    int consumed = 0;
    ~Packets() { deletePackets(list); }
};

// Never throws for a std::exception: a parse error ends up as text in packets.error, while packets
// decoded before the bad value remain in the list. A reply that merely stops inside a value gives
// no error, only a consumed count below its size; the split and reset tests rely on that
// difference.
void decode(const QByteArray &bytes, Packets &packets)
{
    // The queue lives for one call, so nothing of an incomplete value is carried over. Pieces of
    // one reply have to be joined before they are decoded.
    PacketsQueue queue;
    std::int32_t consumed = 0;
    try {
        queue.parse(bytes.constData(), bytes.size(), packets.list, &consumed);
        packets.consumed = consumed;
    } catch (const std::exception &e) {
        packets.error = e.what();
    }
}

// A monitor that polls by hand: the request, then everything until 50 ms of silence.
QByteArray poll(QTcpSocket &socket, int firstByteMs = 5000)
{
    socket.write(request);
    // A connection that closes or stays quiet gives whatever is buffered, usually nothing.
    // refusedConnections() counts on the empty result, so a failed wait is not reported in any
    // other way.
    if (!socket.waitForBytesWritten(5000) || !socket.waitForReadyRead(firstByteMs))
        return socket.readAll();
    QByteArray reply;
    // The first bytes have already arrived here, so reading comes before waiting. Pieces sent 10
    // ms apart are joined into one reply; with 300 ms between them the loop ends after the first
    // piece.
    do {
        reply += socket.readAll();
    } while (socket.waitForReadyRead(50));
    return reply;
}

bool connectTo(QTcpSocket &socket, const Simulator &sim)
{
    socket.connectToHost(QHostAddress::LocalHost, sim.port());
    return socket.waitForConnected(5000);
}

// Waits until the simulator's log holds `text`; returns the log so far.
bool waitForLog(Simulator &sim, const QByteArray &text, QByteArray &log, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    // The text is looked for before anything is read, so a line taken in by an earlier call is
    // found at once. Reading drains the process's error output, so a test has to pass the same log
    // to all its calls or lose lines.
    while (!log.contains(text)) {
        if (timer.elapsed() > timeoutMs)
            return false;
        // The result is ignored and the error output is read either way. The short wait lets the
        // timeout be checked again about ten times a second, so the limit may be overrun by about
        // 100 ms.
        sim.process().waitForReadyRead(100);
        log += sim.process().readAllStandardError();
    }
    return true;
}

// Takes in what the simulator logged so far; true once its log holds `text`.
bool logHolds(Simulator &sim, const QByteArray &text, QByteArray &log)
{
    // Does not wait, unlike waitForLog(), which makes it fit as the condition of a QTRY macro that
    // repeats it. The log keeps growing from one attempt to the next, so text that arrives in two
    // parts is still found.
    log += sim.process().readAllStandardError();
    return log.contains(text);
}

// Reads a big-endian word, as Modbus sends its fields: bytes 01 F5 give 0x01F5, or 501. There is
// no bounds check, so the caller makes sure that at + 1 lies inside the buffer.
quint16 word(const std::vector<std::uint8_t> &bytes, std::size_t at)
{
    return quint16(bytes[at] << 8 | bytes[at + 1]);
}

// The Modbus RTU checksum, worked out bit by bit with the lowest bit first: start value 0xFFFF,
// reflected polynomial 0xA001. Size leaves out the two checksum bytes at the frame's end. A single
// byte 00 gives 0x40BF.
quint16 crc16(const std::vector<std::uint8_t> &bytes, std::size_t size)
{
    quint16 crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
    }
    return crc;
}

// The PDU's length as its function code and fields say, or 0 when it makes no sense.
std::size_t pduLength(const std::uint8_t *pdu, std::size_t available, bool response)
{
    // Both the function code and the byte after it are read below, so a shorter PDU cannot be
    // judged. The 0 returned here can never match a real size, as callers pass at least one byte.
    if (available < 2)
        return 0;
    const std::uint8_t function = pdu[0];
    // An exception answer is the function code with its top bit set plus one exception code. The
    // request side is not told apart here.
    if (function & 0x80)
        return 2;
    // Reads answer with a byte count and the data: two registers make pdu[1] 4 and the length 6.
    // Their requests are function, address and quantity, 5 bytes. A write of several registers
    // carries its byte count at index 5, so two registers give 6 + 4 = 10. The answers to both
    // writes are 5 bytes long.
    switch (function) {
    case 3:
    case 4:
        return response ? std::size_t(2 + pdu[1]) : 5;
    case 6:
        return 5;
    case 16:
        return response ? 5 : (available >= 6 ? std::size_t(6 + pdu[5]) : 0);
    default:
        return 0;
    }
}

// Empty when the frame is a whole, consistent Modbus frame; otherwise what is wrong.
QString frameProblem(const EventTCPRequest &event)
{
    // The checks go from the outside in, and the size check of each branch comes first: without it
    // the unsigned subtractions further down would wrap and the indexes would run past the buffer.
    const std::vector<std::uint8_t> &b = event.buffer;
    const bool tcp = event.type == TcpRequest || event.type == TcpResponse;
    const bool response = event.type == TcpResponse || event.type == SerialResponse;
    // A TCP frame has a 7-byte MBAP header and then the PDU, so 8 bytes is the least that holds a
    // function code.
    if (tcp) {
        if (b.size() < 8)
            return "short MBAP frame";
        if (word(b, 2) != 0)
            return "protocol id not 0";
        // The length field counts what follows it, the unit id included. A 12-byte read request
        // therefore says 6: one unit byte and 5 bytes of PDU.
        if (word(b, 4) != b.size() - 6)
            return QString("MBAP length %1, %2 bytes follow").arg(word(b, 4)).arg(b.size() - 6);
        if (pduLength(b.data() + 7, b.size() - 7, response) != b.size() - 7)
            return "PDU length does not match its fields";
    } else {
        // A serial frame is the unit address, the PDU and two checksum bytes, which makes 4 the
        // least and the PDU 3 bytes shorter than the frame.
        if (b.size() < 4)
            return "short RTU frame";
        // The checksum travels low byte first, the reverse of the other Modbus words, so word()
        // would read it the wrong way round.
        const quint16 sent = quint16(b[b.size() - 2] | b[b.size() - 1] << 8);
        if (sent != crc16(b, b.size() - 2))
            return "bad CRC";
        if (pduLength(b.data() + 1, b.size() - 3, response) != b.size() - 3)
            return "PDU length does not match its fields";
    }
    // Unknown plain function codes have already failed the length check. What this still catches
    // is an exception to an unsupported function: 0x81 passes with its 2 bytes and is reported
    // here as function 1.
    const std::uint8_t function = b[tcp ? 7 : 1] & 0x7F;
    if (function != 3 && function != 4 && function != 6 && function != 16)
        return QString("function %1").arg(function);
    return QString();
}

// The exchanges of a reply by status, through the exchange engine; the one holding the
// reply's last event, which --max-events may have cut short, left out.
std::map<QString, int> statusesOf(const QByteArray &reply, QStringList *codes = nullptr)
{
    Packets packets;
    decode(reply, packets);
    std::map<QString, int> statuses;
    // An undecodable reply gives an empty map, which fails the caller's comparison with the
    // expected statuses. It also keeps size() - 1 below from wrapping on an empty list.
    if (!packets.error.isEmpty() || packets.list.empty())
        return statuses;
    // The index of the last packet, with the status as packet 0. A reply of 3000 events has 3001
    // packets, so last is 3000. It can be compared with ref because the loop below hands the same
    // indexes to the builder.
    const auto last = std::uint32_t(packets.list.size() - 1);
    // The callback fills statuses and codes by reference, so neither is complete before finish()
    // has returned. An exchange touching the last event is dropped whole: cut short, it could show
    // a missing answer that no fault caused.
    ExchangeBuilder builder([&](const Exchange &e) {
        for (int p = 0; p < exchangePartCount; ++p) {
            if (e.has(ExchangePart(p)) && e.part[p].ref == last)
                return;
        }
        ++statuses[QString::fromLatin1(exchangeStatusWord(e.status))];
        if (codes && e.exceptionCode)
            *codes << QString::number(*e.exceptionCode);
    });
    for (std::size_t i = 0; i < packets.list.size(); ++i)
        builder.add(ExchangeEvent::of(*packets.list[i], std::uint32_t(i)));
    builder.finish();
    return statuses;
}

// The frames of the TCP requests of a reply, in order.
QList<QByteArray> tcpRequestFrames(const QByteArray &reply)
{
    Packets packets;
    decode(reply, packets);
    QList<QByteArray> frames;
    for (BasicPacket *packet : packets.list) {
        // The same class carries responses and serial frames as well, so the cast alone is not
        // enough and the type has to be checked too.
        auto *event = dynamic_cast<EventTCPRequest *>(packet);
        if (event && event->type == TcpRequest)
            frames << QByteArray::fromStdString(event->bufferHex());
    }
    return frames;
}

// The events of a reply after its status, as bytes: what "the same traffic" compares.
QByteArray eventBytes(const QByteArray &reply)
{
    // The status takes 15 bytes with monitoring on or off, as the two differ in the last byte
    // alone. The length of the one therefore fits replies that start with the other.
    return reply.mid(monitoringOffReply.size());
}

} // namespace

// Qt Test runs the private slots in order, initTestCase() first, and repeats a test for each row
// of the slot named after it with _data. Tests share no simulator: each starts its own process or
// processes, so a failed one leaves no traffic or connection behind for the next.
class TestZvbSim : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void onceWritesValidTraffic();
    void sameSeedSameBytes_data();
    void sameSeedSameBytes();
    void faultsGiveTheirStatus_data();
    void faultsGiveTheirStatus();
    void faultsLeaveTheSeedsExchanges();
    void serverRepeatsTrafficForASeed();
    void statusOnlyReplies_data();
    void statusOnlyReplies();
    void malformedReplies_data();
    void malformedReplies();
    void splitReply_data();
    void splitReply();
    void silentNeverAnswers();
    void closeAfterPolls();
    void resetMidReplyResumes();
    void refusedConnections();
    void refusedForAWhile();
    void delayedAccept();
    void clientsHaveTheirOwnHistory();
    void maxEventsIsTheTotal_data();
    void maxEventsIsTheTotal();
    void stopsOnSignal_data();
    void stopsOnSignal();
    void badOptions_data();
    void badOptions();
    void firstLogLine_data();
    void firstLogLine();
    void verboseNamesTheIds_data();
    void verboseNamesTheIds();
    void pollingThreadReadsTheSimulator();
};

void TestZvbSim::initTestCase()
{
    // A failure here keeps Qt Test from running the other slots, so a missing variable shows up
    // once instead of as a failure in each test.
    QVERIFY2(!qEnvironmentVariableIsEmpty("ZVB_SIM"), "ZVB_SIM is not set");
    // The decoder's creation lines would bury the test output.
    setDiagnosticsShown(false);
}

void TestZvbSim::onceWritesValidTraffic()
{
    // Taken before the process starts, so it is a lower bound for the event times.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const QByteArray reply = Simulator::once({"--seed", "3", "--max-events", "600"});
    Packets packets;
    decode(reply, packets);
    QCOMPARE(packets.error, QString());
    // 600 events and the status in front of them.
    QCOMPARE(int(packets.list.size()), 601);

    auto *status = dynamic_cast<ResponseGeneric *>(packets.list.front());
    QVERIFY(status);
    // Monitoring counts as off when both conditions hold, so one of them failing is enough for it
    // to be on.
    QVERIFY(!(status->value501 >= 2 && status->value502 == 100)); // monitoring on

    std::map<std::uint32_t, int> types;
    int exceptions = 0;
    qint64 previousMs = 0;
    for (std::size_t i = 1; i < packets.list.size(); ++i) {
        auto *event = dynamic_cast<BasicEvent *>(packets.list[i]);
        QVERIFY(event);
        ++types[event->type];
        // The status takes index 0 and ids start at 1, so index and id agree. This rules out gaps,
        // repeats and a wrong order in one comparison.
        QCOMPARE(event->id, std::uint32_t(i));
        QVERIFY(event->timeMsec < 1000);
        const qint64 ms = event->timeSec * 1000 + event->timeMsec;
        // Several events may fall in the same millisecond, so equal times pass and only a step
        // backwards fails.
        QVERIFY(ms >= previousMs);
        previousMs = ms;
        // The real clock: 600 events at 5 a second reach two minutes ahead of it.
        QVERIFY(ms >= before - 1000 && ms < before + 3600 * 1000);

        if (auto *connection = dynamic_cast<EventConnection *>(event)) {
            QVERIFY(!QHostAddress(QString::fromStdString(connection->ipAddress)).isNull());
            QVERIFY(connection->ipPort > 0 && connection->ipPort <= 65535);
        } else {
            auto *message = dynamic_cast<EventTCPRequest *>(event);
            QVERIFY(message);
            QVERIFY2(frameProblem(*message).isEmpty(),
                     qPrintable(QString("event %1 type %2: %3 [%4]")
                                    .arg(event->id)
                                    .arg(event->type)
                                    .arg(frameProblem(*message))
                                    .arg(QString::fromStdString(message->bufferHex()))));
            QVERIFY(message->tcpPort >= 501 && message->tcpPort <= 504);
            QCOMPARE(int(message->rs485Port), message->tcpPort - 500);
            QVERIFY(!QHostAddress(QString::fromStdString(message->clientAddress)).isNull());
            const bool tcp = event->type == TcpRequest || event->type == TcpResponse;
            // The function code sits at byte 7 of a TCP frame and at byte 1 of a serial one.
            // frameProblem() has found the frame long enough, so the index is valid.
            if (message->buffer[tcp ? 7 : 1] & 0x80)
                ++exceptions;
        }
    }
    // Indexing the map adds a count of 0 for a type that never came, so a missing type fails with
    // its number in the message.
    for (std::uint32_t type : {Connection, TcpRequest, TcpResponse, SerialRequest, SerialResponse})
        QVERIFY2(types[type] > 0, qPrintable(QString("no event of type %1").arg(type)));
    QVERIFY(exceptions > 0);
}

void TestZvbSim::sameSeedSameBytes_data()
{
    QTest::addColumn<QStringList>("first");
    QTest::addColumn<QStringList>("second");
    QTest::addColumn<bool>("same");

    // A fixed clock takes the time of the run out of the event times. The last two rows change one
    // option each, so a difference in the bytes can be put down to that option.
    const QStringList clock{"--clock", "1700000000123"};
    QTest::newRow("same seed and clock")
        << (QStringList{"--seed", "7"} + clock) << (QStringList{"--seed", "7"} + clock) << true;
    QTest::newRow("other seed") << (QStringList{"--seed", "7"} + clock)
                                << (QStringList{"--seed", "8"} + clock) << false;
    QTest::newRow("other clock") << (QStringList{"--seed", "7"} + clock)
                                 << QStringList{"--seed", "7", "--clock", "1700000005000"} << false;
}

void TestZvbSim::sameSeedSameBytes()
{
    QFETCH(QStringList, first);
    QFETCH(QStringList, second);
    QFETCH(bool, same);

    const QStringList count{"--max-events", "50"};
    const QByteArray a = Simulator::once(first + count);
    const QByteArray b = Simulator::once(second + count);
    // Two empty or nearly empty replies would compare equal, so the reply first has to be long
    // enough for 50 events of over 20 bytes on average.
    QVERIFY(a.size() > 50 * 20);
    QCOMPARE(a == b, same);
}

void TestZvbSim::faultsGiveTheirStatus_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("statuses"); // every status of the exchanges, none other

    // Puts the fault on each exchange, so a row expects no plain ok beside it; the stray-response
    // row is the exception.
    const QStringList every{"--fault-every", "1"};
    QTest::newRow("no faults: the seed's own exceptions")
        << QStringList() << QStringList{"exception", "ok"};
    QTest::newRow("line-timeout") << QStringList{"--faults", "line-timeout"} + every
                                  << QStringList{"no-line-response"};
    QTest::newRow("lost-response")
        << QStringList{"--faults", "lost-response"} + every << QStringList{"no-tcp-response"};
    QTest::newRow("bad-crc") << QStringList{"--faults", "bad-crc"} + every
                             << QStringList{"bad-crc"};
    QTest::newRow("mismatch") << QStringList{"--faults", "mismatch"} + every
                              << QStringList{"mismatch"};
    QTest::newRow("malformed") << QStringList{"--faults", "malformed"} + every
                               << QStringList{"malformed"};
    QTest::newRow("not-forwarded")
        << QStringList{"--faults", "not-forwarded"} + every << QStringList{"not-forwarded"};
    QTest::newRow("stray-response: the exchange itself is ok")
        << QStringList{"--faults", "stray-response"} + every << QStringList{"ok", "unmatched"};
    QTest::newRow("exception") << QStringList{"--faults", "exception"} + every
                               << QStringList{"exception"};
    // The words have to be in the sort order of the map they are compared with. The hyphen sorts
    // before letters, which puts no-tcp-response ahead of not-forwarded.
    QTest::newRow("all, one exchange in three")
        << QStringList{"--faults", "all", "--fault-every", "3"}
        << QStringList{"bad-crc",          "exception",       "malformed",     "mismatch",
                       "no-line-response", "no-tcp-response", "not-forwarded", "ok",
                       "unmatched"};
}

// Each fault gives its exchanges the status it is named for, as the exchange engine decides
// it; the faults stay apart from each other in the traffic.
void TestZvbSim::faultsGiveTheirStatus()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, statuses);
    const QByteArray reply = Simulator::once(
        QStringList{"--seed", "5", "--clock", "1797847200000", "--max-events", "3000"} + args);
    QVERIFY(!reply.isEmpty());
    QStringList codes;
    const std::map<QString, int> got = statusesOf(reply, &codes);
    QStringList words;
    // Walking the map gives the words sorted and without duplicates. Five exchanges per status are
    // asked for, so one that turns up once or twice by chance does not count as produced.
    for (const auto &[word, count] : got) {
        words << word;
        QVERIFY2(count >= 5, qPrintable(word + ": " + QString::number(count)));
    }
    QCOMPARE(words, statuses);
    // Only the stray-response row has this pair. Each of its exchanges is ok and comes with one
    // stray answer, so the two counts have to be equal.
    if (statuses == QStringList{"ok", "unmatched"})
        QCOMPARE(got.at("unmatched"), got.at("ok"));
    // The exceptions a line gives back: the seed's 2 and 11, the fault's 1 to 4.
    for (const QString &code : codes)
        QVERIFY2(QStringList({"1", "2", "3", "4", "11"}).contains(code), qPrintable(code));
}

// Faults change the exchanges they fall on, not the others: the requests stay the seed's.
void TestZvbSim::faultsLeaveTheSeedsExchanges()
{
    const QStringList seed{"--seed", "9", "--clock", "1797847200000", "--max-events", "2000"};
    const QList<QByteArray> plain = tcpRequestFrames(Simulator::once(seed));
    const QList<QByteArray> faulty = tcpRequestFrames(
        Simulator::once(seed + QStringList{"--faults", "all", "--fault-every", "2"}));
    // The comparison below covers as many requests as the plain run has, so it would prove nothing
    // if that run were empty or tiny.
    QVERIFY(plain.size() > 400);
    QVERIFY(faulty.size() > plain.size()); // fewer events an exchange
    // The faulty run fits more exchanges into its 2000 events, so its list is longer and just the
    // shared beginning can be compared.
    QCOMPARE(faulty.mid(0, plain.size()), plain);
}

void TestZvbSim::serverRepeatsTrafficForASeed()
{
    // Polled at whatever moments, a server run hands out the same events for a seed and clock.
    QByteArray traffic[2];
    for (QByteArray &events : traffic) {
        // 200 events at 400 a second take about half a second, while a poll ends after 50 ms of
        // silence. The events are thus spread over several replies, cut at different places in the
        // two runs.
        Simulator sim({"--seed", "11", "--clock", "1700000000000", "--rate", "400", "--max-events",
                       "200", "--quiet"});
        QVERIFY2(sim.start(), qPrintable(sim.errorString()));
        QTcpSocket socket;
        QVERIFY(connectTo(socket, sim));
        QElapsedTimer timer;
        timer.start();
        int count = 0;
        while (count < 200 && timer.elapsed() < 20000) {
            const QByteArray reply = poll(socket);
            Packets packets;
            decode(reply, packets);
            QCOMPARE(packets.error, QString());
            // The status in front of the events is not counted. It is left out of the compared
            // bytes too, because the number of polls, and so of statuses, may differ between the
            // runs.
            count += int(packets.list.size()) - 1;
            events += eventBytes(reply);
        }
        QCOMPARE(count, 200);
    }
    QCOMPARE(traffic[0], traffic[1]);
}

void TestZvbSim::statusOnlyReplies_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("idle device") << QStringList{"--rate", "0"}
                                 << QByteArray::fromHex("82cd01f502cd01f600");
    QTest::newRow("monitoring off") << QStringList{"--rate", "500", "--monitoring-off"}
                                    << QByteArray::fromHex("82cd01f502cd01f664");
}

void TestZvbSim::statusOnlyReplies()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, body);
    // Both rows share the first 6 bytes, and the row adds the 9 that differ between them.
    const QByteArray expected = QByteArray::fromHex("928265036601") + body;

    Simulator sim(args);
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    QTcpSocket socket;
    QVERIFY(connectTo(socket, sim));
    // Each poll ends with 50 ms of silence, in which 500 events a second would make about 25.
    // Later polls would show them if monitoring off did not hold them back.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(poll(socket), expected);
    QCOMPARE(Simulator::once(args), expected);
}

void TestZvbSim::malformedReplies_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("error");

    QTest::newRow("c1") << "c1"
                        << "parse error";
    QTest::newRow("array3") << "array3"
                            << "bad cast";
}

void TestZvbSim::malformedReplies()
{
    QFETCH(QString, kind);
    QFETCH(QString, error);

    Simulator sim({"--malformed", kind, "--rate", "200"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    QTcpSocket socket;
    QVERIFY(connectTo(socket, sim));
    // Polled until some traffic follows the bad value (the macro tests its condition once
    // more after it held, so a reply that has it is kept).
    QByteArray reply;
    // The status and the longer of the two bad values make 15 + 16 = 31 bytes, so a reply of over
    // 100 must have events behind the bad value.
    QTRY_VERIFY_WITH_TIMEOUT(reply.size() > 100 || (reply = poll(socket)).size() > 100, 10000);
    QVERIFY(reply.startsWith(QByteArray::fromHex("92826503660182cd01f502cd01f600")));

    Packets packets;
    decode(reply, packets);
    QCOMPARE(packets.error, error);
    QCOMPARE(int(packets.list.size()), 1); // the status came before the bad value
    QVERIFY(reply.size() > 100);           // and the events after it
    const QByteArray bad = kind == "c1" ? QByteArray::fromHex("c1")
                                        : QByteArray::fromHex("938265036601"
                                                              "82cd01f502cd01f600"
                                                              "c0");
    // With no events allowed, the reply is the status and the bad value alone and can be compared
    // byte for byte.
    QCOMPARE(Simulator::once({"--malformed", kind, "--max-events", "0"}),
             QByteArray::fromHex("92826503660182cd01f502cd01f600") + bad);
}

void TestZvbSim::splitReply_data()
{
    // The two gaps lie on either side of the 50 ms of silence at which poll() stops reading.
    QTest::addColumn<int>("gapMs");
    QTest::newRow("gap of 10 ms: one reply for a 50 ms reader") << 10;
    QTest::newRow("gap of 300 ms: the first piece ends inside a value") << 300;
}

void TestZvbSim::splitReply()
{
    QFETCH(int, gapMs);
    Simulator sim({"--split", QString::number(gapMs), "--rate", "100", "--max-events", "20"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    QTcpSocket socket;
    QVERIFY(connectTo(socket, sim));
    // Some events, so that the reply is longer than the status; a poll would take them.
    QByteArray log;
    QTRY_VERIFY_WITH_TIMEOUT(logHolds(sim, "traffic stopped after 20 events", log), 10000);

    // A reader that stops at 50 ms of silence, as the polling thread does.
    const QByteArray first = poll(socket);
    Packets firstPackets;
    decode(first, firstPackets);
    QCOMPARE(firstPackets.error, QString());
    // The pieces came close enough together for one poll() to take them all, so the reply is
    // complete and there is no second piece to wait for.
    if (gapMs < 50) {
        QCOMPARE(firstPackets.consumed, first.size());
        QVERIFY(firstPackets.list.size() > 1);
        return;
    }
    // Decoding gave no error, yet bytes are left over: the cut fell inside a value, which the
    // reader can tell from the consumed count alone.
    QVERIFY2(firstPackets.consumed < first.size(), "the first piece ends on a value boundary");

    QElapsedTimer gap;
    gap.start();
    QVERIFY(socket.waitForReadyRead(5000));
    // poll() has already used up 50 ms of the 300 before this timer starts, so about 250 are left.
    // The bound of 150 allows for 100 ms of delay on a busy machine.
    QVERIFY2(gap.elapsed() >= 150, qPrintable(QString::number(gap.elapsed())));
    QByteArray rest = socket.readAll();
    while (socket.waitForReadyRead(50))
        rest += socket.readAll();

    Packets whole;
    // The two pieces decode as one reply once joined, which shows that the split neither lost nor
    // repeated a byte.
    decode(first + rest, whole);
    QCOMPARE(whole.error, QString());
    QCOMPARE(whole.consumed, first.size() + rest.size());
    QVERIFY(whole.list.size() > firstPackets.list.size());
}

void TestZvbSim::silentNeverAnswers()
{
    Simulator sim({"--silent"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    QTcpSocket socket;
    QVERIFY(connectTo(socket, sim));
    socket.write(request);
    QVERIFY(socket.waitForBytesWritten(5000));
    QByteArray log;
    // The log shows that the request has arrived. Without this, the silence checked next could
    // simply mean that the simulator had not read it yet.
    QVERIFY(waitForLog(sim, "poll 1, not answered", log));
    QVERIFY(!socket.waitForReadyRead(300));
    QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
}

void TestZvbSim::closeAfterPolls()
{
    Simulator sim({"--close-after", "2"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    QTcpSocket socket;
    QVERIFY(connectTo(socket, sim));
    QVERIFY(poll(socket).startsWith(QByteArray::fromHex("9282")));
    QVERIFY(poll(socket).startsWith(QByteArray::fromHex("9282")));
    // The close may already have been noticed while poll() was waiting, and waitForDisconnected()
    // returns false on a socket that is no longer connected.
    if (socket.state() == QAbstractSocket::ConnectedState)
        QVERIFY(socket.waitForDisconnected(5000));

    // A new connection is served again, for two polls of its own.
    QTcpSocket again;
    QVERIFY(connectTo(again, sim));
    QVERIFY(poll(again).startsWith(QByteArray::fromHex("9282")));
}

void TestZvbSim::verboseNamesTheIds_data()
{
    QTest::addColumn<QString>("option");
    QTest::newRow("-v") << "-v";
    QTest::newRow("--verbose") << "--verbose";
    QTest::newRow("neither") << QString();
}

// With -v each answered poll also says which events it carried: the ids of the reply.
void TestZvbSim::verboseNamesTheIds()
{
    QFETCH(QString, option);
    QStringList args{"--rate", "500", "--max-events", "50"};
    // The row with neither option must add nothing, as an empty string would reach the simulator
    // as an argument of its own.
    if (!option.isEmpty())
        args << option;
    Simulator sim(args);
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    QTcpSocket socket;
    QVERIFY(connectTo(socket, sim));
    QByteArray log;
    // Polling starts after the last event exists, so the first poll carries all 50 and the log
    // line can be foretold.
    QVERIFY(waitForLog(sim, "traffic stopped", log));
    Packets reply;
    decode(poll(socket), reply);
    std::vector<quint32> ids;
    for (BasicPacket *packet : reply.list)
        if (auto *event = dynamic_cast<BasicEvent *>(packet))
            ids.push_back(event->id);
    QCOMPARE(ids.size(), std::size_t(50));
    QVERIFY(waitForLog(sim, "poll 1, 50 events", log));
    // With ids 1 to 50 this reads "poll 1 carries events 1 to 50". The size check above guarantees
    // that front() and back() exist.
    const QByteArray line = QStringLiteral("poll 1 carries events %1 to %2\n")
                                .arg(ids.front())
                                .arg(ids.back())
                                .toUtf8();
    // A line that should be absent cannot be waited for, so the simulator is ended first and the
    // rest of its log added before the search.
    if (option.isEmpty()) {
        log += sim.finish().toUtf8();
        QVERIFY2(!log.contains("carries"), log.constData());
    } else {
        QVERIFY2(waitForLog(sim, line, log), log.constData());
    }
}

// The second reply ends inside an event and the connection is reset; with --resume the next
// connection hears, from the cut event on, what the first one was not sent whole.
void TestZvbSim::resetMidReplyResumes()
{
    Simulator sim({"--rate", "500", "--max-events", "300", "--reset-after", "2", "--resume"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    QTcpSocket socket;
    QVERIFY(connectTo(socket, sim));
    Packets first;
    decode(poll(socket), first);
    QByteArray log;
    QVERIFY(waitForLog(sim, "traffic stopped", log)); // the rest of the 300 wait
    QByteArray cut = poll(socket);
    if (socket.state() == QAbstractSocket::ConnectedState)
        QVERIFY(socket.waitForDisconnected(5000));
    // Bytes that came just before the connection went down may still be buffered, so they belong
    // to the cut reply.
    cut += socket.readAll();
    Packets partial;
    decode(cut, partial);
    QVERIFY(partial.error.isEmpty());
    QVERIFY2(partial.consumed < cut.size(), "the reply ends inside a value");
    QVERIFY(waitForLog(sim, "reset after", log));

    QTcpSocket again;
    QVERIFY(connectTo(again, sim));
    Packets rest;
    decode(poll(again), rest);
    std::vector<quint32> ids;
    // The order matters: the ids of the three replies are strung together and must run from 1 to
    // 300. The cut event does not decode in the second reply, so it has to be the first one of the
    // third, neither lost nor sent twice.
    for (const Packets *packets : {&first, &partial, &rest})
        for (BasicPacket *packet : packets->list)
            if (auto *event = dynamic_cast<BasicEvent *>(packet))
                ids.push_back(event->id);
    QCOMPARE(ids.size(), std::size_t(300));
    for (std::size_t i = 0; i < ids.size(); ++i)
        QCOMPARE(ids[i], quint32(i + 1));
}

void TestZvbSim::refusedConnections()
{
    Simulator sim({"--refuse", "2"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    for (int i = 0; i < 2; ++i) {
        QTcpSocket refused;
        // Connecting succeeds even here: the connection is taken and then closed without an
        // answer. With --refuse-for, tested next, the attempt itself fails.
        QVERIFY(connectTo(refused, sim));
        QCOMPARE(poll(refused), QByteArray());
        if (refused.state() != QAbstractSocket::UnconnectedState)
            QVERIFY(refused.waitForDisconnected(5000));
    }
    QTcpSocket socket;
    QVERIFY(connectTo(socket, sim));
    QVERIFY(poll(socket).startsWith(QByteArray::fromHex("9282")));
}

void TestZvbSim::refusedForAWhile()
{
    Simulator sim({"--refuse-for", "1000"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));

    // Refused by the system: the polling thread's first attempt fails and its run ends.
    ZVBCommunicationThread thread;
    QList<QAbstractSocket::SocketError> errors;
    // The queued connection runs the lambda in the test's thread, so the list needs no lock. The
    // signal is delivered while the QTRY macros below run the event loop.
    connect(
        &thread, &ZVBCommunicationThread::error, this,
        [&errors](QAbstractSocket::SocketError error) { errors << error; }, Qt::QueuedConnection);
    thread.startConnection("127.0.0.1", sim.port());
    QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, 5000);
    QCOMPARE(errors.first(), QAbstractSocket::ConnectionRefusedError);
    // The run has to be over before the same thread object is started a second time.
    QTRY_VERIFY(thread.isFinished());

    QByteArray log;
    QVERIFY(waitForLog(sim, "now", log));
    // The spy is set up before the start, so a connection made at once is not missed.
    QSignalSpy connectedSpy(&thread, &ZVBCommunicationThread::connected);
    thread.startConnection("127.0.0.1", sim.port());
    QVERIFY(connectedSpy.wait(5000));
}

void TestZvbSim::delayedAccept()
{
    Simulator sim({"--delay-accept", "800"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    QTcpSocket socket;
    QElapsedTimer timer;
    timer.start();
    // The system completes the connection while the simulator still holds back from accepting it,
    // so this returns early and the delay shows up in the wait for the reply.
    QVERIFY(connectTo(socket, sim));
    // The request sent at once is answered only once the connection is served.
    const QByteArray reply = poll(socket);
    // The bound is 300 ms below the delay asked for, which leaves room for inexact timers. The 50
    // ms of silence that poll() adds is far too short to reach it alone.
    QVERIFY2(timer.elapsed() >= 500, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(reply.startsWith(QByteArray::fromHex("9282")));
}

void TestZvbSim::clientsHaveTheirOwnHistory()
{
    Simulator sim({"--rate", "200", "--quiet"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    auto ids = [](const QByteArray &reply) {
        Packets packets;
        decode(reply, packets);
        QList<quint32> result;
        for (BasicPacket *packet : packets.list)
            if (auto *event = dynamic_cast<BasicEvent *>(packet))
                result << event->id;
        return result;
    };

    // The first poll of each connection that brings events (the macro tests its condition
    // once more after it held, so the list that has them is kept).
    QTcpSocket a;
    QVERIFY(connectTo(a, sim));
    QList<quint32> a1;
    QTRY_VERIFY_WITH_TIMEOUT(!a1.isEmpty() || !(a1 = ids(poll(a))).isEmpty(), 10000);
    QTcpSocket b;
    QVERIFY(connectTo(b, sim));
    QList<quint32> b1;
    QTRY_VERIFY_WITH_TIMEOUT(!b1.isEmpty() || !(b1 = ids(poll(b))).isEmpty(), 10000);
    // Polled after B has its events, so this reply reaches at least as far as B's. Taken earlier,
    // it could lack the events that the last check looks for.
    const QList<quint32> a2 = ids(poll(a));
    // first() and last() below need lists that are not empty.
    QVERIFY(!a1.isEmpty() && !b1.isEmpty() && !a2.isEmpty());

    // Each connection gets every event once, in order, whoever else polls.
    QCOMPARE(a2.first(), a1.last() + 1);
    for (const QList<quint32> &list : {a1, b1, a2})
        for (int i = 1; i < list.size(); ++i)
            QCOMPARE(list[i], list[i - 1] + 1);
    // B hears nothing from before it connected, and what it heard A hears too.
    QVERIFY(b1.first() > a1.last());
    QVERIFY(a2.contains(b1.first()) && a2.contains(b1.last()));
}

void TestZvbSim::maxEventsIsTheTotal_data()
{
    QTest::addColumn<QString>("rate");
    QTest::newRow("500 a second") << "500";
    // several events due in the first millisecond, when the first client arrives
    QTest::newRow("5000 a second") << "5000";
}

// The first client hears every event from the first on.
void TestZvbSim::maxEventsIsTheTotal()
{
    QFETCH(QString, rate);
    Simulator sim({"--rate", rate, "--max-events", "120"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    QTcpSocket socket;
    QVERIFY(connectTo(socket, sim));
    QByteArray log;
    QVERIFY(waitForLog(sim, "traffic stopped after 120 events", log));

    int events = 0;
    // All events exist by now, so one poll could take them. The second one shows that nothing is
    // sent again, as repeated events would push the total above 120.
    for (int i = 0; i < 2; ++i) {
        Packets packets;
        decode(poll(socket), packets);
        QCOMPARE(packets.error, QString());
        events += int(packets.list.size()) - 1;
    }
    QCOMPARE(events, 120);
}

void TestZvbSim::stopsOnSignal_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestZvbSim::stopsOnSignal()
{
    QFETCH(int, signalNumber);
    Simulator sim;
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    QTcpSocket socket;
    QVERIFY(connectTo(socket, sim));
    // An answered poll shows that the simulator is up and serving a client when the signal comes.
    QVERIFY(!poll(socket).isEmpty());

    ::kill(pid_t(sim.process().processId()), signalNumber);
    QVERIFY(sim.process().waitForFinished(5000));
    // A process killed by an unhandled signal is reported as a crash, so this tells an orderly
    // stop from the system's default action.
    QCOMPARE(sim.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.process().exitCode(), 0);
    QVERIFY(sim.process().readAllStandardError().contains("stopped"));
}

void TestZvbSim::badOptions_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("rate below 0") << QStringList{"--rate", "-1"};
    QTest::newRow("rate not a number") << QStringList{"--rate", "fast"};
    QTest::newRow("port 65536") << QStringList{"--port", "65536"};
    QTest::newRow("malformed kind") << QStringList{"--malformed", "c2"};
    QTest::newRow("address") << QStringList{"--address", "localhost"};
    QTest::newRow("close after 0") << QStringList{"--close-after", "0"};
    QTest::newRow("reset after 0") << QStringList{"--reset-after", "0"};
    QTest::newRow("unknown option") << QStringList{"--fast"};
    QTest::newRow("unknown fault") << QStringList{"--faults", "bad-crc,slow"};
    // The option is given, but splitting it at the comma leaves no fault name.
    QTest::newRow("no fault named") << QStringList{"--faults", ","};
    QTest::newRow("faults every 0") << QStringList{"--faults", "all", "--fault-every", "0"};
    QTest::newRow("fault-every alone") << QStringList{"--fault-every", "5"};
}

void TestZvbSim::badOptions()
{
    QFETCH(QStringList, args);
    QProcess process;
    // Run directly, as the process is expected to exit with code 2 instead of listening for
    // clients.
    process.start(Simulator::program(), args);
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitCode(), 2);
    QCOMPARE(process.readAllStandardOutput(), QByteArray());
    QVERIFY(process.readAllStandardError().contains("zvb-sim: "));
}

void TestZvbSim::firstLogLine_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("pattern"); // %1: the version
    QTest::newRow("listening") << QStringList{
        "--rate", "5"} << "zvb-sim %1 listening on 127\\.0\\.0\\.1 port \\d+, 5 events/s, seed 1";
    QTest::newRow("monitoring off")
        << QStringList{"--monitoring-off", "--seed", "4"}
        << "zvb-sim %1 listening on 127\\.0\\.0\\.1 port \\d+, 5 events/s, seed 4, monitoring off";
    QTest::newRow("faults")
        << QStringList{"--faults", "line-timeout,bad-crc", "--fault-every", "4"}
        << "zvb-sim %1 listening on 127\\.0\\.0\\.1 port \\d+, 5 events/s, seed 1, faults "
           "line-timeout,bad-crc every 4";
    QTest::newRow("refusing at first")
        << QStringList{"--refuse-for", "200"}
        << "zvb-sim %1 holding 127\\.0\\.0\\.1 port \\d+, refusing connections for 200 ms";
    QTest::newRow("one reply") << QStringList{"--once", "--max-events", "3"}
                               << "zvb-sim %1 wrote one reply: 3 events, \\d+ bytes";
}

// The log starts with the simulator's own line, never with the protocol's creation lines.
void TestZvbSim::firstLogLine()
{
    QFETCH(QStringList, args);
    QFETCH(QString, pattern);
    QByteArray log;
    Simulator sim(args);
    // Simulator::once() gets the row's arguments without the first, so --once has to stand at the
    // front of its row.
    if (args.contains("--once")) {
        QVERIFY(!Simulator::once(args.mid(1), 10000, &log).isEmpty());
    } else {
        QVERIFY2(sim.start(), qPrintable(sim.errorString()));
        // Waits for the first line break, so the line compared below is complete.
        QVERIFY(waitForLog(sim, "\n", log));
    }
    const QString first = QString::fromUtf8(log.left(log.indexOf('\n')));
    // The version is escaped because its dots would otherwise match any character. The anchors
    // make the pattern cover the whole line, so extra text before or after it fails.
    const QRegularExpression expected(
        QRegularExpression::anchoredPattern(pattern.arg(QRegularExpression::escape(ZVB_VERSION))));
    QVERIFY2(expected.match(first).hasMatch(), qPrintable(first));
    QVERIFY(!log.contains("EventConnection"));
}

void TestZvbSim::pollingThreadReadsTheSimulator()
{
    Simulator sim({"--rate", "50"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));

    ZVBCommunicationThread thread;
    QList<QByteArray> replies; // taken in this thread, as a device window takes them
    connect(
        &thread, &ZVBCommunicationThread::newData, this,
        [&replies](const QByteArray &data) { replies << data; }, Qt::QueuedConnection);
    thread.enablePolling();
    thread.startConnection("127.0.0.1", sim.port());
    // Once this holds, the event loop no longer runs, so no further reply is added while the list
    // is walked below.
    QTRY_COMPARE_WITH_TIMEOUT(replies.size(), 2, 10000);

    for (const QByteArray &reply : qAsConst(replies)) {
        Packets packets;
        decode(reply, packets);
        QCOMPARE(packets.error, QString());
        // The thread hands over whole replies: none may end inside a value.
        QCOMPARE(packets.consumed, reply.size());
        QVERIFY(dynamic_cast<ResponseGeneric *>(packets.list.front()));
        QVERIFY(packets.list.size() > 10); // about a second of events at 50 a second
    }
}

// The tests need an event loop but no windows, so the main function sets up a QCoreApplication.
// The moc file is included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestZvbSim)
#include "tst_zvbsim.moc"
