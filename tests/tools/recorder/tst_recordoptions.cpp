// zvb-record's option values and its file rules, without a device.
#include "logwriter.h"
#include "recordoptions.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

// Checks how the recorder's option texts become numbers, devices and listen addresses, and how
// LogWriter names, fills and removes its files. The parser tests are table driven: a _data slot
// fills the rows and the slot of the same name runs once per row, comparing the parsed values only
// where the text is accepted. The file tests work in temporary folders and read back what the
// writer left there. The last test starts this same program again as a child process, and an
// environment variable tells the child to create files instead of checking them.
class tst_RecordOptions : public QObject {
    Q_OBJECT

private slots:
    void sizes_data();
    void sizes();
    void durations_data();
    void durations();
    void devices_data();
    void devices();
    void metricsAddresses_data();
    void metricsAddresses();
    void neverReplacesAFile();
    void keepsTheNewest();
    void namesWhenManyStartTogether();
};

void tst_RecordOptions::sizes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("bytes");
    QTest::newRow("bare") << "4096" << qint64(4096);
    QTest::newRow("64M") << "64M" << (qint64(64) << 20);
    QTest::newRow("1G") << "1G" << (qint64(1) << 30);
    QTest::newRow("512k") << "512k" << (qint64(512) << 10);
    QTest::newRow("MiB") << "64MiB" << (qint64(64) << 20);
    // 1.5 * 2^30 is 3 * 2^29 = 1610612736 bytes, so the fraction has to be applied before the
    // result becomes whole; cutting 1.5 to 1 first would give 1G.
    QTest::newRow("1.5G") << "1.5G" << (qint64(3) << 29);
    // -1 is the expected result for a refused text. Zero is refused as well, so a caller never
    // gets 0 as a size.
    QTest::newRow("0 fails") << "0" << qint64(-1);
    QTest::newRow("word fails") << "big" << qint64(-1);
    QTest::newRow("negative fails") << "-1M" << qint64(-1);
    QTest::newRow("unknown unit fails") << "5X" << qint64(-1);
}

void tst_RecordOptions::sizes()
{
    QFETCH(QString, text);
    QFETCH(qint64, bytes);
    QCOMPARE(parseSize(text), bytes);
}

void tst_RecordOptions::durations_data()
{
    QTest::addColumn<QString>("text");
    // The factor for a text without a unit; a written unit overrides it. "10" with 60000 gives
    // 600000 ms, the same as "10m" with 1000.
    QTest::addColumn<qint64>("bareUnitMs");
    QTest::addColumn<qint64>("ms");
    QTest::newRow("30s") << "30s" << qint64(1000) << qint64(30000);
    QTest::newRow("10m") << "10m" << qint64(1000) << qint64(600000);
    QTest::newRow("1h") << "1h" << qint64(1000) << qint64(3600000);
    QTest::newRow("1d") << "1d" << qint64(1000) << qint64(86400000);
    QTest::newRow("250ms") << "250ms" << qint64(1000) << qint64(250);
    QTest::newRow("bare seconds") << "45" << qint64(1000) << qint64(45000);
    QTest::newRow("bare minutes") << "10" << qint64(60000) << qint64(600000);
    QTest::newRow("1y fails") << "1y" << qint64(1000) << qint64(-1);
    QTest::newRow("0 fails") << "0s" << qint64(1000) << qint64(-1);
}

void tst_RecordOptions::durations()
{
    QFETCH(QString, text);
    QFETCH(qint64, bareUnitMs);
    QFETCH(qint64, ms);
    QCOMPARE(parseDuration(text, bareUnitMs), ms);
}

void tst_RecordOptions::devices_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("label");
    QTest::newRow("host") << "192.168.1.20" << true << "192.168.1.20" << 50200 << "192.168.1.20";
    QTest::newRow("host:port") << "gw1:50201" << true << "gw1" << 50201 << "gw1_50201";
    // Several colons without brackets are all taken as the host, so the port stays 50200. A port
    // after an IPv6 host needs the brackets of the next row.
    QTest::newRow("v6 bare") << "::1" << true << "::1" << 50200 << "::1";
    QTest::newRow("v6 with port") << "[fe80::1]:7" << true << "fe80::1" << 7 << "fe80::1_7";
    QTest::newRow("port 0 fails") << "gw1:0" << false << "" << 0 << "";
    QTest::newRow("port 65536 fails") << "gw1:65536" << false << "" << 0 << "";
    QTest::newRow("slash fails") << "a/b" << false << "" << 0 << "";
    QTest::newRow("empty fails") << ":50200" << false << "" << 0 << "";
}

void tst_RecordOptions::devices()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    RecordDevice device;
    QCOMPARE(parseDevice(text, device), ok);
    // Rows that must fail carry only fillers in the other columns, so the device is not compared
    // for them.
    if (!ok)
        return;
    QTEST(device.host, "host");
    // QTEST fetches the expected value by column name and in the type of its first argument, so
    // the cast has to match the int column.
    QTEST(int(device.port), "port");
    QTEST(device.label(), "label");
}

void tst_RecordOptions::metricsAddresses_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::newRow("IPv4") << "127.0.0.1:9720" << true << "127.0.0.1" << 9720;
    QTest::newRow("IPv6") << "[::1]:9720" << true << "::1" << 9720;
    QTest::newRow("every address") << ":9720" << true << "" << 9720;
    QTest::newRow("every address, star") << "*:9720" << true << "" << 9720;
    QTest::newRow("localhost") << "localhost:9720" << true << "127.0.0.1" << 9720;
    // Port 0 is accepted here, while parseDevice refuses it: one can listen on a port the system
    // picks, but not connect to it.
    QTest::newRow("a free port") << "127.0.0.1:0" << true << "127.0.0.1" << 0;
    QTest::newRow("blanks around") << " 127.0.0.1:9720 " << true << "127.0.0.1" << 9720;
    QTest::newRow("no port fails") << "127.0.0.1" << false << "" << 0;
    QTest::newRow("empty port fails") << "127.0.0.1:" << false << "" << 0;
    QTest::newRow("port 65536 fails") << "127.0.0.1:65536" << false << "" << 0;
    QTest::newRow("a name fails") << "gw.example:9720" << false << "" << 0;
    QTest::newRow("IPv6 without brackets fails") << "::1:9720" << false << "" << 0;
    QTest::newRow("IPv4 in brackets fails") << "[127.0.0.1]:9720" << false << "" << 0;
    QTest::newRow("word fails") << "metrics" << false << "" << 0;
}

void tst_RecordOptions::metricsAddresses()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QString address;
    // Starts at a value no row expects, so a parser that reports success without setting the port
    // fails even the row that expects 0.
    int port = -1;
    QCOMPARE(parseListenAddress(text, address, port), ok);
    if (!ok)
        return;
    QTEST(address, "address");
    QTEST(port, "port");
}

// Files of this second and the next ones exist already: the new file takes a suffix and
// leaves them as they are.
void tst_RecordOptions::neverReplacesAFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QDateTime now = QDateTime::currentDateTime();
    // Three names are taken, for now, now + 1 s and now + 2 s, so the writer still meets a taken
    // name if the clock moves on before open().
    for (int s = 0; s < 3; ++s) {
        QFile taken(dir.filePath("gw-" + now.addSecs(s).toString("yyyyMMdd-HHmmss") + ".zvb"));
        QVERIFY(taken.open(QIODevice::WriteOnly));
        taken.write("taken");
    }
    QStringList lines;
    LogWriter writer(dir.path(), "gw", 1 << 20, 0, 1 << 20,
                     [&](const QString &line) { lines << line; });
    QVERIFY(writer.open());
    QVERIFY2(writer.path().endsWith("-1.zvb"), qPrintable(writer.path()));
    writer.append("\x92\x80\x80", 3, 1);
    writer.close();
    for (const QString &name : QDir(dir.path()).entryList({"*.zvb"}, QDir::Files)) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Only the new file can end in "-1.zvb": in the taken names the last dash is followed by
        // the six digits of the time.
        QCOMPARE(file.readAll(),
                 name.endsWith("-1.zvb") ? QByteArray("\x92\x80\x80") : QByteArray("taken"));
    }
}

void tst_RecordOptions::keepsTheNewest()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The "gw_50201" file is the oldest by date, so matching the bare prefix "gw" would remove it
    // first. The "-1" file counts as a file of "gw" like the others.
    const QStringList old = {"gw-20250101-000000.zvb", "gw-20250101-000000-1.zvb",
                             "gw-20250102-000000.zvb", "gw_50201-20240101-000000.zvb", "other.zvb"};
    for (const QString &name : old) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QStringList lines;
    LogWriter writer(dir.path(), "gw", 1 << 20, 2, 1 << 20,
                     [&](const QString &line) { lines << line; });
    QVERIFY(writer.open());
    QStringList left = QDir(dir.path()).entryList({"*.zvb"}, QDir::Files);
    // The new file's name depends on the clock, so it is taken out before the comparison with
    // fixed names.
    left.removeOne(QFileInfo(writer.path()).fileName());
    left.sort();
    // Of "gw": the newest old one and the new one; another device's file and others stay.
    QCOMPARE(left,
             QStringList({"gw-20250102-000000.zvb", "gw_50201-20240101-000000.zvb", "other.zvb"}));
    // Three old files of "gw" and the new one make four; keeping 2 removes two, with one line for
    // each.
    QCOMPARE(lines.filter("removed ").size(), 2);
}

// Devices start in threads of their own, at once: every file name carries its time. The
// local time's rules are read at their first use, so only a fresh process can show a race
// there: the test runs itself in fresh processes.
void tst_RecordOptions::namesWhenManyStartTogether()
{
    // A few at once show it most often: about one fresh process in ten.
    const int devices = 8;
    const int starts = 2;
    // Set only in the child, which creates its files and returns before the loop that starts
    // processes.
    const QString childFolder = qEnvironmentVariable("ZVB_NAMES_FOLDER");
    if (!childFolder.isEmpty()) {
        std::vector<std::thread> threads;
        // Holds the threads until all are created, so that their first uses of the local time fall
        // together.
        std::atomic<bool> go{false};
        for (int d = 0; d < devices; ++d) {
            threads.emplace_back([&, d] {
                while (!go)
                    std::this_thread::yield();
                for (int n = 0; n < starts; ++n) {
                    // Each thread and start has its own label, so no two writers compete for one
                    // name.
                    LogWriter writer(childFolder, QStringLiteral("gw%1_%2").arg(d).arg(n), 1 << 20,
                                     0, 1 << 20, [](const QString &) {});
                    writer.open();
                }
            });
        }
        go = true;
        // The threads use this block's locals by reference, and destroying a std::thread that was
        // not joined ends the process.
        for (std::thread &thread : threads)
            thread.join();
        return;
    }

    const QRegularExpression pattern("^gw\\d+_\\d+-\\d{8}-\\d{6}(-\\d+)?\\.zvb$");
    // At about one failure in ten processes, 100 runs miss the race with a chance of 0.9^100,
    // about 0.00003.
    for (int run = 0; run < 100; ++run) {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("ZVB_NAMES_FOLDER", dir.path());
        child.setProcessEnvironment(environment);
        // The argument limits the child to this one test.
        child.start(QCoreApplication::applicationFilePath(), {"namesWhenManyStartTogether"});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        const QStringList names = QDir(dir.path()).entryList(QDir::Files);
        // 8 threads with 2 starts each make 16 files; an open() that failed in the child shows
        // here as a missing one.
        QCOMPARE(names.size(), devices * starts);
        for (const QString &name : names)
            QVERIFY2(pattern.match(name).hasMatch(), qPrintable(name));
    }
}

// Creates a QCoreApplication, which applicationFilePath() needs, and requires no display.
QTEST_GUILESS_MAIN(tst_RecordOptions)
#include "tst_recordoptions.moc"
