// The one intake of the device's replies, as the window and the recorder use it.
#include "packetbytes.h"
#include "packetintake.h"

#include "diagnostics.h"

#include <QtTest>

namespace {

// Only the id varies. request(1) and request(2) must encode to the same length, because
// replies_data() counts the two together as 2 * as.
QByteArray request(std::uint32_t id)
{
    EventTCPRequest event;
    event.id = id;
    event.tcpPort = 502;
    event.clientAddress = "10.0.0.9:40000";
    event.buffer = SmallBytes{0x00, 0x01, 0x00, 0x00};
    return bytesOf(event);
}

// Of the pairs used in these tests, only 2 with 100 is expected to be taken as monitoring switched
// off.
QByteArray status(std::uint32_t value501, std::uint32_t value502)
{
    ResponseGeneric response;
    response.value501 = value501;
    response.value502 = value502;
    return bytesOf(response);
}

// One reply's outcome in a line: "2 packets, 30 logged; Cut 5 | NotPacket 1".
QString outcome(const PacketIntake::Reply &reply)
{
    QStringList said;
    for (const PacketIntake::Message &message : reply.messages) {
        // Indexed by the message's kind, so the names must stand in the order of that enum.
        static const char *const kinds[] = {"Cut", "NotPacket", "DecodeError", "MonitoringOff"};
        said << QString("%1 %2").arg(kinds[message.kind]).arg(message.bytes);
    }
    // With no messages the line still ends in "; ", which is why expected outcomes carry a
    // trailing blank.
    return QString("%1%2 packets, %3 logged; %4")
        .arg(reply.decoded ? "" : "failed: ")
        .arg(reply.packets.size())
        .arg(reply.logSize)
        .arg(said.join(" | "));
}

} // namespace

// Feeds hand-made replies to a PacketIntake and compares what comes back. Each test has its own
// intake, because an unfinished value and the counters carry over from one take() to the next.
class TestPacketIntake : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { setDiagnosticsShown(false); }
    void replies_data();
    void replies();
    void texts();
    void monitoringOffInEveryReply();
    void restartDropsTheTail();
    void listenersSeeEveryReply();
};

// A row holds the replies for one intake in order, one outcome line for each reply, and the
// counters after the last. The three drop counters are in bytes, not in events.
void TestPacketIntake::replies_data()
{
    QTest::addColumn<QList<QByteArray>>("replies");
    QTest::addColumn<QStringList>("outcomes");
    // replies, packets, bytes, cut, not_packet, decode
    QTest::addColumn<QList<qulonglong>>("counted");

    const QByteArray a = request(1), b = request(2), s = status(2, 0);
    // Sizes are measured from the encoded packets, so the expected numbers follow a change in the
    // encoding.
    const qulonglong as = qulonglong(a.size()), ss = qulonglong(s.size());
    // The first is a complete value that is no packet, the second a byte that makes decoding fail.
    const QByteArray five("\x05", 1), c1("\xC1", 1);

    QTest::newRow("whole packets")
        << QList<QByteArray>{s + a} << QStringList{QString("2 packets, %1 logged; ").arg(ss + as)}
        << QList<qulonglong>{1, 2, ss + as, 0, 0, 0};
    // The stray byte is left out of the log from between its neighbours: ss + 2 * as bytes are
    // logged out of ss + 1 + 2 * as received.
    QTest::newRow("an integer after the status")
        << QList<QByteArray>{s + five + a + b}
        << QStringList{QString("3 packets, %1 logged; NotPacket 1").arg(ss + 2 * as)}
        << QList<qulonglong>{1, 3, ss + 2 * as, 0, 1, 0};
    QTest::newRow("a trailing nil")
        << QList<QByteArray>{a + QByteArray("\xC0", 1)}
        << QStringList{QString("1 packets, %1 logged; NotPacket 1").arg(as)}
        << QList<qulonglong>{1, 1, as, 0, 1, 0};
    // The first 7 bytes of b are held back without a message and not logged yet. The second reply
    // brings the other as - 7, and b is then logged whole, as bytes.
    QTest::newRow("a value cut by the reply, completed by the next")
        << QList<QByteArray>{a + b.left(7), b.mid(7)}
        << QStringList{QString("1 packets, %1 logged; ").arg(as),
                       QString("1 packets, %1 logged; ").arg(as)}
        << QList<qulonglong>{2, 2, 2 * as, 0, 0, 0};
    // The 7 held bytes are given up only when the next reply arrives, so the message belongs to
    // that reply, and a is still read as a packet of its own.
    QTest::newRow("a cut value the next reply does not complete")
        << QList<QByteArray>{b.left(7), a}
        << QStringList{"0 packets, 0 logged; ", QString("1 packets, %1 logged; Cut 7").arg(as)}
        << QList<qulonglong>{2, 1, as, 7, 0, 0};
    // The good packet ahead of the bad byte is lost as well: as + 1 + 1 + as bytes all count as a
    // decode error, and the stray integer is not counted as NotPacket. The reply after it decodes
    // normally.
    QTest::newRow("a reply that fails to decode goes whole")
        << QList<QByteArray>{a + five + c1 + b, s}
        << QStringList{QString("failed: 0 packets, 0 logged; DecodeError %1").arg(2 * as + 2),
                       QString("1 packets, %1 logged; ").arg(ss)}
        << QList<qulonglong>{2, 1, ss, 0, 0, 2 * as + 2};
}

void TestPacketIntake::replies()
{
    QFETCH(QList<QByteArray>, replies);
    QFETCH(QStringList, outcomes);
    QFETCH(QList<qulonglong>, counted);

    // One intake takes all replies of the row, otherwise a cut value could not be completed.
    PacketIntake intake;
    QStringList got;
    QByteArray log;
    for (const QByteArray &data : replies) {
        const PacketIntake::Reply reply = intake.take(data);
        got << outcome(reply);
        // The logged bytes come as a pointer and a length; they are copied here, before the next
        // take().
        log += QByteArray(reply.logData, int(reply.logSize));
    }
    QCOMPARE(got, outcomes);

    const PacketIntake::Counters counters = intake.counters();
    // The order is that of the counted column. The extra parentheses keep the commas in the braces
    // from splitting the macro's arguments.
    QCOMPARE((QList<qulonglong>{counters.replies, counters.packets, counters.bytes,
                                counters.dropped[int(PacketIntake::Drop::Cut)],
                                counters.dropped[int(PacketIntake::Drop::NotPacket)],
                                counters.dropped[int(PacketIntake::Drop::Decode)]}),
             counted);
    // Each row yields at least one packet, so the time of the last reply has to be set in all of
    // them.
    QCOMPARE(counters.lastReplyMs > 0, counters.packets > 0);

    // What was logged is packets only, and all of them.
    PacketList again;
    // A fresh queue reads the joined log in one go, so a value that came in two replies must lie
    // in it without a gap.
    PacketsQueue().parse(log.constData(), log.size(), again);
    QCOMPARE(qulonglong(again.size()), counters.packets);
    deletePackets(again);
}

void TestPacketIntake::texts()
{
    PacketIntake intake;
    const QByteArray a = request(1);
    const PacketIntake::Reply reply = intake.take(a.left(9));
    QVERIFY(reply.messages.empty());
    // One reply sets off three messages, and their order is checked too: first the tail held from
    // the reply before, then the stray value, then the status.
    const PacketIntake::Reply next = intake.take(QByteArray("\x05", 1) + a + status(2, 100));
    QStringList said;
    for (const PacketIntake::Message &message : next.messages)
        said << message.text;
    QCOMPARE(said, (QStringList{"Отброшен неполный пакет (9 байт)",
                                "Отброшены данные, не являющиеся пакетами (1 байт)",
                                "Мониторинг выключен в настройках прибора"}));
    const PacketIntake::Reply failed = intake.take(QByteArray("\xC1", 1));
    QCOMPARE(failed.messages.size(), std::size_t(1));
    QCOMPARE(failed.messages[0].text, QString("parse error"));
    QCOMPARE(PacketIntake::dropName(PacketIntake::Drop::NotPacket), "not_packet");
}

// One message for every such status of every reply; the last status of a reply is its word.
void TestPacketIntake::monitoringOffInEveryReply()
{
    PacketIntake intake;
    const QByteArray off = status(2, 100), on = status(2, 0), a = request(1);
    using Monitoring = PacketIntake::Reply::Monitoring;
    // Each step is a reply, the number of messages expected and the monitoring state expected. No
    // step holds a cut or foreign value, so the messages counted are those about monitoring. The
    // steps share one intake: a second "off" reply is reported again, and a reply without a status
    // is Unsaid even right after one that said off.
    const QList<QPair<QByteArray, QPair<int, Monitoring>>> steps = {
        {off + a, {1, Monitoring::Off}},   {off, {1, Monitoring::Off}},
        {off + off, {2, Monitoring::Off}}, {a, {0, Monitoring::Unsaid}},
        {off + on, {1, Monitoring::On}},   {status(1, 100) + status(3, 99), {0, Monitoring::On}},
    };
    for (const auto &step : steps) {
        const PacketIntake::Reply reply = intake.take(step.first);
        QCOMPARE(int(reply.messages.size()), step.second.first);
        QCOMPARE(reply.monitoring, step.second.second);
    }
}

void TestPacketIntake::restartDropsTheTail()
{
    PacketIntake intake;
    const QByteArray a = request(1);
    // One whole packet, then 11 bytes that stay held until restart() gives them up.
    intake.take(a + a.left(11));
    const PacketIntake::Reply restarted = intake.restart();
    QCOMPARE(restarted.messages.size(), std::size_t(1));
    QCOMPARE(restarted.messages[0].text, QString("Отброшен неполный пакет (11 байт)"));
    // The tail is reported once; a second restart has nothing left to drop.
    QVERIFY(intake.restart().messages.empty());
    // The rest of the cut value, on the new connection, is no packet.
    const PacketIntake::Reply reply = intake.take(a.mid(11) + a);
    // Had the tail survived, its 11 bytes and a.mid(11) would have made a whole packet, and there
    // would be two here.
    QCOMPARE(reply.packets.size(), std::size_t(1));
    QCOMPARE(intake.counters().dropped[int(PacketIntake::Drop::Cut)], qulonglong(11));
}

// A further reader listens, with the packets still there.
void TestPacketIntake::listenersSeeEveryReply()
{
    PacketIntake intake;
    int calls = 0;
    std::vector<std::uint32_t> ids;
    QStringList said;
    intake.addListener([&](const PacketIntake::Reply &reply) {
        ++calls;
        // The cast is unchecked and fits because this test sends only requests. The ids are copied
        // out during the call instead of keeping the pointers.
        for (const BasicPacket *packet : reply.packets)
            ids.push_back(static_cast<const BasicEvent *>(packet)->id);
        for (const PacketIntake::Message &message : reply.messages)
            said << message.text;
    });
    intake.take(request(1) + request(2).left(5));
    intake.take(QByteArray("\xC1", 1));
    intake.take(request(3));
    intake.restart();
    // Three takes and one restart: listeners are also called for the reply that failed to decode
    // and for a restart with nothing to drop.
    QCOMPARE(calls, 4);
    QCOMPARE(ids, (std::vector<std::uint32_t>{1, 3}));
    QCOMPARE(said, (QStringList{"Отброшен неполный пакет (5 байт)", "parse error"}));
}

QTEST_GUILESS_MAIN(TestPacketIntake)
#include "tst_packetintake.moc"
