// zvb-dump's choice of packets by an expression on their exchanges: the packets wait for their
// exchange in stream order, however the logs are cut into pieces, and no more of them than
// the bound.
#include "packetselection.h"

#include "diagnostics.h"
#include "modbuslog.h"
#include "packets.h"
#include "packetsqueue.h"

#include <QtTest>

using namespace modbuslog;

namespace {

PacketList parse(const QByteArray &bytes)
{
    PacketList packets;
    PacketsQueue().parse(bytes.constData(), bytes.size(), packets);
    return packets;
}

struct Selected {
    QList<quint32> ids;
    std::size_t mostWaiting = 0;
};

// The ids of the events that pass, the log handed over `piece` packets at a time.
Selected select(const QByteArray &log, const QString &expression, std::size_t piece,
                std::size_t maxWaiting = PacketSelection::defaultMaxWaiting,
                const PacketFilters &filters = {})
{
    const Filter filter(expression.toStdString());
    Selected selected;
    PacketSelection selection(
        filters, filter,
        [&](const BasicPacket &packet) {
            selected.ids << static_cast<const BasicEvent &>(packet).id;
            return true;
        },
        maxWaiting);
    PacketList all = parse(log);
    for (std::size_t i = 0; i < all.size(); i += piece) {
        PacketList some(all.begin() + std::ptrdiff_t(i),
                        all.begin() + std::ptrdiff_t(std::min(all.size(), i + piece)));
        selection.add(some);
        QTest::qVerify(some.empty(), "some.empty()", "the packets are taken", __FILE__, __LINE__);
    }
    selection.finish();
    selected.mostWaiting = selection.mostWaiting();
    return selected;
}

// A request that is never forwarded, `exchanges` exchanges of another client that go well,
// then the request's late answer.
QByteArray longLog(int exchanges)
{
    const char *a = "10.0.0.1:50001";
    const char *b = "10.0.0.2:50002";
    QByteArray log = frameEvent<EventTCPRequest>(1, 0, a, 502, 1, mbap(1, 1, "03 0000 0001"));
    quint32 id = 1;
    for (int i = 0; i < exchanges; ++i) {
        const qint64 ms = 10 + qint64(i) * 10;
        const quint16 tid = quint16(i);
        log += frameEvent<EventTCPRequest>(++id, ms, b, 503, 3, mbap(tid, 1, "03 0000 0001"));
        log += frameEvent<EventSerialRequest>(++id, ms + 1, b, 503, 3, rtu("01 03 0000 0001"));
        log += frameEvent<EventSerialResponse>(++id, ms + 5, b, 503, 3, rtu("01 03 02 0001"));
        log += frameEvent<EventTCPResponse>(++id, ms + 6, b, 503, 3, mbap(tid, 1, "03 02 0001"));
    }
    log += frameEvent<EventTCPResponse>(++id, qint64(exchanges) * 10 + 100, a, 502, 1,
                                        mbap(1, 1, "03 02 0007"));
    return log;
}

} // namespace

class TestPacketSelection : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { setDiagnosticsShown(false); }
    void piecesDoNotMatter_data();
    void piecesDoNotMatter();
    void waitingIsBounded();
    void stopsWhenTheSinkHasEnough();
};

void TestPacketSelection::piecesDoNotMatter_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<QList<quint32>>("ids");
    QTest::newRow("a status decided at once") << "status == ok" << QList<quint32>{2, 3, 4, 5};
    QTest::newRow("statuses decided at the end, the rest let through in order")
        << "status in {no-line-response, not-forwarded} || fc == 4 || type == conn"
        << QList<quint32>{1, 14, 15, 16, 17, 18, 19, 20};
    QTest::newRow("the times of the exchange")
        << "line == 18 && rt > 0" << QList<quint32>{14, 15, 16, 17, 24, 25, 26, 27};
    QTest::newRow("no exchange field: nothing waits")
        << "crc == bad || exception" << QList<quint32>{8, 9, 12};
}

void TestPacketSelection::piecesDoNotMatter()
{
    QFETCH(QString, expression);
    QFETCH(QList<quint32>, ids);
    for (std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(7), std::size_t(100)})
        QCOMPARE(select(everyStatusLog(), expression, piece).ids, ids);
}

// A request never answered holds back every packet after it until the bound: then its
// exchange is decided with what it has, and its late answer is one of its own.
void TestPacketSelection::waitingIsBounded()
{
    // Within the 10 s an answer may come in.
    const int exchanges = 900;
    const QByteArray log = longLog(exchanges);
    const quint32 last = quint32(exchanges) * 4 + 2;

    const Selected bounded = select(log, "status == not-forwarded", 100, 1000);
    QCOMPARE(bounded.ids, QList<quint32>{1});
    QVERIFY2(bounded.mostWaiting <= 1000 + 100, qPrintable(QString::number(bounded.mostWaiting)));
    QCOMPARE(select(log, "status == unmatched", 100, 1000).ids, QList<quint32>{last});
    QCOMPARE(select(log, "status == ok", 100, 1000).ids.size(), exchanges * 4);

    // Unbounded, the answer pairs with its request and everything waits for it.
    const Selected whole = select(log, "status == not-forwarded", 100);
    QCOMPARE(whole.ids, (QList<quint32>{1, last}));
    QCOMPARE(whole.mostWaiting, std::size_t(last));

    // Packets the options leave out do not wait, nor count towards the bound.
    PacketFilters port;
    port.tcpPorts.insert(502);
    QCOMPARE(select(log, "status == not-forwarded", 100, 1000, port).ids,
             (QList<quint32>{1, last}));
    // But they still make their exchanges: the request's time is its answer's.
    PacketFilters requests;
    requests.types.insert(TcpRequest);
    QCOMPARE(select(log, "rt > 1000", 100, PacketSelection::defaultMaxWaiting, requests).ids,
             QList<quint32>{1});
}

// Once the sink has what it wants the rest is dropped: the packets that wait too.
void TestPacketSelection::stopsWhenTheSinkHasEnough()
{
    int taken = 0;
    const Filter filter("status != ok");
    PacketSelection selection(PacketFilters(), filter,
                              [&](const BasicPacket &) { return ++taken < 3; });
    PacketList packets = parse(everyStatusLog());
    PacketList first(packets.begin(), packets.begin() + 10);
    PacketList rest(packets.begin() + 10, packets.end());
    selection.add(first);
    QCOMPARE(taken, 3);
    QVERIFY(selection.stopped());
    selection.add(rest);
    QVERIFY(rest.empty());
    selection.finish();
    QCOMPARE(taken, 3);
}

QTEST_APPLESS_MAIN(TestPacketSelection)
#include "tst_packetselection.moc"
