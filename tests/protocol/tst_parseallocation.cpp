#include "fixtures.h"
#include "packetpool.h"
#include "packetsqueue.h"
#include "packetstream.h"

#include <QtTest>

#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <new>

Q_DECLARE_METATYPE(PacketStream::Joining)
Q_DECLARE_METATYPE(PacketStream::NotPackets)

// Every operator new of this program goes through here, so a test can make the n-th
// allocation fail and see how the decoder leaves.
namespace {
std::atomic<long> allocationsLeft{-1}; // -1: never fail
std::atomic<long> allocations{0};
} // namespace

void *operator new(std::size_t size)
{
    ++allocations;
    if (allocationsLeft.load() >= 0 && allocationsLeft.fetch_sub(1) == 0)
        throw std::bad_alloc();
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

// The library's own fallbacks (a sort's temporary buffer) ask this way and cope with null.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    return std::malloc(size ? size : 1);
}

void operator delete(void *p) noexcept
{
    std::free(p);
}

void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete(void *p, const std::nothrow_t &) noexcept
{
    std::free(p);
}

class TestParseAllocation : public QObject {
    Q_OBJECT

private slots:
    void everyFailedAllocationIsBadAllocation();
    void claimsBeyondTheRestReserveNothing();
    void streamNeverThrows_data();
    void streamNeverThrows();
};

void TestParseAllocation::everyFailedAllocationIsBadAllocation()
{
    // leftovers, a connection event and a skipped value: every allocating path of a parse
    const QByteArray block =
        tcpRequestPacket() + connectionPacket()
        + packet("82 65 03 66 01", hex("83 CD 01 F5 02 CD 01 F6 64 CD 03 E7 92 C3 A1 78"))
        + packet("81 65 09", hex("80")) + tcpRequestPacket();
    DiagnosticCapture capture;
    // How many allocations a first decode makes: each of them is made to fail in turn below.
    // (The second of two: the first also makes what is made once in a program.)
    long made = 0;
    for (int pass = 0; pass < 2; ++pass) {
        PacketList packets;
        packetpool::trim();
        allocations = 0;
        PacketsQueue().parse(block.constData(), block.size(), packets);
        made = allocations;
        deletePackets(packets);
    }
    QVERIFY(made > 0);
    for (long failAt = 0;; ++failAt) {
        PacketList packets;
        QString error;
        std::int32_t count = -1;
        packetpool::trim(); // packets take new memory, as on a first decode
        allocationsLeft = failAt;
        try {
            count = PacketsQueue().parse(block.constData(), block.size(), packets);
        } catch (const std::exception &e) {
            error = e.what();
        }
        allocationsLeft = -1;
        std::size_t appended = packets.size();
        deletePackets(packets);
        if (error.isEmpty()) {
            QCOMPARE(count, 4);
            QCOMPARE(appended, std::size_t(4));
            QCOMPARE(failAt, made);
            break;
        }
        QCOMPARE(error, QString("bad allocation"));
        QVERIFY(appended <= 4);
    }
}

void TestParseAllocation::streamNeverThrows_data()
{
    QTest::addColumn<PacketStream::Joining>("joining");
    QTest::addColumn<PacketStream::NotPackets>("notPackets");
    QTest::newRow("replies") << PacketStream::Joining::Replies << PacketStream::NotPackets::Stop;
    QTest::newRow("file") << PacketStream::Joining::File << PacketStream::NotPackets::Stop;
    QTest::newRow("replies, skipping what is not a packet")
        << PacketStream::Joining::Replies << PacketStream::NotPackets::Skip;
}

// Whichever allocation fails, in the decoder or in the stream's own buffer: no throw, the
// text "bad allocation", and every byte still logged, dropped or kept.
void TestParseAllocation::streamNeverThrows()
{
    QFETCH(PacketStream::Joining, joining);
    QFETCH(PacketStream::NotPackets, notPackets);
    const QByteArray t = tcpRequestPacket();
    const QByteArray r = responsePacket();
    // Values that are not packets between them, for a stream that skips them.
    const QByteArray skip =
        notPackets == PacketStream::NotPackets::Skip ? QByteArray("\x05\xC0", 2) : QByteArray();
    const QList<QByteArray> blocks = {t + skip + r.left(5),
                                      r.mid(5) + skip + connectionPacket() + skip + t.left(9),
                                      t.mid(9) + skip + r + skip};
    DiagnosticCapture capture;
    int reported = 0;
    for (long failAt = 0;; ++failAt) {
        PacketStream stream(joining, notPackets);
        QString fault;
        packetpool::trim();
        allocationsLeft = failAt;
        for (const QByteArray &block : blocks) {
            PacketList packets;
            const std::size_t before = stream.kept();
            try {
                const PacketStream::Result result =
                    stream.feed(block.constData(), block.size(), packets);
                if (result.error == "bad allocation")
                    ++reported;
                else if (!result.error.empty())
                    fault = QString::fromStdString(result.error);
                if (before + std::size_t(block.size())
                    != result.logSize + result.dropped() + result.kept)
                    fault = "bytes neither logged, dropped nor kept";
            } catch (...) {
                fault = "feed threw";
            }
            deletePackets(packets);
        }
        const bool failed = allocationsLeft < 0;
        allocationsLeft = -1;
        QVERIFY2(fault.isEmpty(), qPrintable(QString("allocation %1: %2").arg(failAt).arg(fault)));
        if (!failed)
            break;
    }
    QVERIFY2(reported > 5, qPrintable(QString::number(reported)));
}

namespace {
long virtualMemoryKb()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmSize:"))
            return line.mid(7).trimmed().split(' ').first().toLong();
    }
    return -1;
}
} // namespace

// A value whose first element is a long bin and whose second claims as many items as the
// block has bytes: the claim counts only against what follows the bin, so it is an incomplete
// value, and the decoder must not reserve room for 16 million objects (384 MiB) first.
void TestParseAllocation::claimsBeyondTheRestReserveNothing()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("AddressSanitizer reserves its shadow memory in the address space this test limits");
#endif
    const int length = 16 << 20;
    QByteArray block =
        hex("92 C6") + hex("01 00 00 00") + QByteArray(length, '\x20') + hex("DD 01 00 00 00");
    const long vmKb = virtualMemoryKb();
    QVERIFY(vmKb > 0);
    rlimit old{};
    QCOMPARE(getrlimit(RLIMIT_AS, &old), 0);
    rlimit limited = old;
    limited.rlim_cur = rlim_t(vmKb + 128 * 1024) * 1024;
    QCOMPARE(setrlimit(RLIMIT_AS, &limited), 0);
    PacketList packets;
    QString error;
    std::int32_t count = -1;
    std::int32_t consumed = -1;
    try {
        count = PacketsQueue().parse(block.constData(), block.size(), packets, &consumed);
    } catch (const std::exception &e) {
        error = e.what();
    }
    setrlimit(RLIMIT_AS, &old);
    deletePackets(packets);
    QCOMPARE(error, QString());
    QCOMPARE(count, 0);
    QCOMPARE(consumed, 0);
}

QTEST_APPLESS_MAIN(TestParseAllocation)
#include "tst_parseallocation.moc"
