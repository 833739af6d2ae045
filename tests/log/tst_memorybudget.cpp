// When a live window stops receiving: the log at its budget first, then the system's free
// memory against its reserve, read from meminfo texts as the kernel writes them.
#include "memorybudget.h"

#include <QtTest>

namespace {

// Sizes are compared in bytes as qint64; shifting a plain int would overflow for GiB multiples
// such as the 16 GiB total below.
const qint64 MiB = qint64(1) << 20;
const qint64 GiB = qint64(1) << 30;

// Both arguments are in kB, as the text states, so 4 << 20 means 4 GiB. MemFree stays at 123456
// whatever is passed, so a parser that took it for MemAvailable would fail the comparisons.
QByteArray meminfo(qint64 totalKb, qint64 availableKb)
{
    return QStringLiteral("MemTotal:       %1 kB\nMemFree:          123456 kB\n"
                          "MemAvailable:   %2 kB\nBuffers:           4096 kB\n")
        .arg(totalKb)
        .arg(availableKb)
        .toLatin1();
}

} // namespace

// Lets Verdict travel through QVariant, which addColumn and QFETCH need. It stands at global scope
// because the macro specialises a Qt template.
Q_DECLARE_METATYPE(MemoryBudget::Verdict)

class TestMemoryBudget : public QObject {
    Q_OBJECT

private slots:
    void readsMeminfo_data();
    void readsMeminfo();
    void decides_data();
    void decides();
    void logRoom();
    void unreadableFile();
};

void TestMemoryBudget::readsMeminfo_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("available");
    QTest::addColumn<qint64>("total");

    QTest::newRow("both") << meminfo(16 * 1024 * 1024, 3 * 1024 * 1024) << 3 * GiB << 16 * GiB;
    // A missing MemAvailable is reported as -1, and MemFree does not stand in for it. The total
    // still counts: 2048 kB are 2 MiB.
    QTest::newRow("an old kernel without MemAvailable")
        << QByteArray("MemTotal: 2048 kB\nMemFree: 1024 kB\n") << qint64(-1) << qint64(2 * MiB);
    QTest::newRow("empty") << QByteArray() << qint64(-1) << qint64(-1);
    // One key has no colon and the other no number; both must give -1 rather than 0, which would
    // read as no memory left.
    QTest::newRow("garbage") << QByteArray("\x01\x02 MemTotal\n:::\nMemAvailable:\n") << qint64(-1)
                             << qint64(-1);
    // Blanks before the key, tabs, a carriage return and a last line without a line feed must all
    // be accepted.
    QTest::newRow("blanks and tabs")
        << QByteArray("  MemAvailable:\t  512 kB\r\nMemTotal:\t1024 kB") << qint64(512 * 1024)
        << qint64(1024 * 1024);
}

void TestMemoryBudget::readsMeminfo()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, available);
    QFETCH(qint64, total);
    const MemoryBudget::SystemMemory memory = MemoryBudget::parseMeminfo(text);
    QCOMPARE(memory.available, available);
    QCOMPARE(memory.total, total);
}

void TestMemoryBudget::decides_data()
{
    QTest::addColumn<qint64>("logBudget");
    QTest::addColumn<qint64>("logSize");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<MemoryBudget::Verdict>("verdict");

    using V = MemoryBudget::Verdict;
    const qint64 budget = 100 * MiB;
    // 4 GiB: the reserve is 512 MiB; 16 GiB: a tenth, 1.6 GiB.
    QTest::newRow("plenty") << budget << 10 * MiB << meminfo(4 << 20, 2 << 20) << V::Keep;
    QTest::newRow("log one byte under its budget")
        << budget << budget - 1 << meminfo(4 << 20, 2 << 20) << V::Keep;
    // The budget itself already counts as full, while one byte less in the row above does not.
    QTest::newRow("log at its budget")
        << budget << budget << meminfo(4 << 20, 2 << 20) << V::LogFull;
    // With 1024 kB free both conditions hold, so this row fixes which verdict wins.
    QTest::newRow("a full log is told before low memory")
        << budget << budget << meminfo(4 << 20, 1024) << V::LogFull;
    QTest::newRow("free memory just under 512 MiB")
        << budget << MiB << meminfo(4 << 20, 512 * 1024 - 1) << V::MemoryLow;
    QTest::newRow("free memory at 512 MiB")
        << budget << MiB << meminfo(4 << 20, 512 * 1024) << V::Keep;
    // 1 GiB free would satisfy the 512 MiB reserve, but a tenth of 16 GiB is about 1.6 GiB, and
    // the larger reserve applies.
    QTest::newRow("a large memory keeps a tenth")
        << budget << MiB << meminfo(16 << 20, 1 << 20) << V::MemoryLow;
    QTest::newRow("a large memory with more than a tenth free")
        << budget << MiB << meminfo(16 << 20, 2 << 20) << V::Keep;
    QTest::newRow("no meminfo never stops a window") << budget << MiB << QByteArray() << V::Keep;
    // The available figure is -1 here. Compared as a plain number it would lie under the reserve
    // and stop the window, so unknown has to be told apart from low.
    QTest::newRow("no free memory told, only the total")
        << budget << MiB << QByteArray("MemTotal: 4194304 kB\n") << V::Keep;
    QTest::newRow("the default budget")
        << MemoryBudget::defaultLogBudget() << MemoryBudget::defaultLogBudget()
        << meminfo(4 << 20, 2 << 20) << V::LogFull;
}

void TestMemoryBudget::decides()
{
    QFETCH(qint64, logBudget);
    QFETCH(qint64, logSize);
    QFETCH(QByteArray, text);
    QFETCH(MemoryBudget::Verdict, verdict);
    MemoryBudget budget;
    budget.setLogBudget(logBudget);
    QCOMPARE(budget.logLimit(), logBudget);
    QCOMPARE(budget.check(logSize, MemoryBudget::parseMeminfo(text)), verdict);
}

void TestMemoryBudget::logRoom()
{
    // Two answers of the polling thread still fit after the default budget is reached.
    const qint64 largest = MemoryBudget::largestLog();
    QVERIFY(largest < qint64(std::numeric_limits<int>::max()));
    QVERIFY(MemoryBudget().logLimit() == MemoryBudget::defaultLogBudget());
    // The sum is exactly the largest log, which still fits; the checks below put one byte more on
    // either side and expect a refusal.
    QVERIFY(MemoryBudget::fitsInLog(MemoryBudget::defaultLogBudget(),
                                    std::size_t(largest - MemoryBudget::defaultLogBudget())));
    QVERIFY(MemoryBudget::fitsInLog(0, std::size_t(largest)));
    QVERIFY(!MemoryBudget::fitsInLog(1, std::size_t(largest)));
    QVERIFY(!MemoryBudget::fitsInLog(largest, 1));
    // Adding nothing fits even when the log has no room left.
    QVERIFY(MemoryBudget::fitsInLog(largest, 0));
}

void TestMemoryBudget::unreadableFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const MemoryBudget::SystemMemory missing = MemoryBudget::read(dir.filePath("none"));
    QCOMPARE(missing.available, qint64(-1));
    QCOMPARE(missing.total, qint64(-1));

    QFile file(dir.filePath("meminfo"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(meminfo(8 << 20, 1 << 20));
    // Closing flushes the buffered text; read() opens the file by name and could otherwise find it
    // empty.
    file.close();
    const MemoryBudget::SystemMemory read = MemoryBudget::read(file.fileName());
    QCOMPARE(read.available, GiB);
    QCOMPARE(read.total, 8 * GiB);
}

QTEST_APPLESS_MAIN(TestMemoryBudget)
#include "tst_memorybudget.moc"
