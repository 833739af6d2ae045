#include "fixtures.h"
#include "packetsqueue.h"

#include <QtTest>

#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <new>

// Every operator new of this program goes through here, so a test can make the n-th
// allocation fail and see how the decoder leaves.
namespace {
std::atomic<long> allocationsLeft{-1}; // -1: never fail
}

void *operator new(std::size_t size)
{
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
};

void TestParseAllocation::everyFailedAllocationIsBadAllocation()
{
    // leftovers, a connection event and a skipped value: every allocating path of a parse
    const QByteArray block = tcpRequestPacket() + connectionPacket()
                             + packet("82 65 03 66 01", hex("83 CD 01 F5 02 CD 01 F6 64 CD 03 E7 92 C3 A1 78"))
                             + packet("81 65 09", hex("80")) + tcpRequestPacket();
    DiagnosticCapture capture;
    for (long failAt = 0;; ++failAt) {
        PacketList packets;
        QString error;
        std::int32_t count = -1;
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
            QVERIFY(failAt >= 10);
            break;
        }
        QCOMPARE(error, QString("bad allocation"));
        QVERIFY(appended <= 4);
    }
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
    QByteArray block = hex("92 C6") + hex("01 00 00 00") + QByteArray(length, '\x20')
                       + hex("DD 01 00 00 00");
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
