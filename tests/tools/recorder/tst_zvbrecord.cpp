// zvb-record as a service runs it: against the simulator on 127.0.0.1, into a temporary
// folder, ended by SIGTERM; its files read back by the device window's decoder, a file window
// and zvb-dump.
#include "simulator.h"

#include "basicevent.h"
#include "logfileio.h"
#include "packetsform.h"
#include "packetsqueue.h"
#include "packetstream.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <map>
#include <memory>
#include <sys/resource.h>

namespace {

// The recorder ($ZVB_RECORD), optionally under a file size limit, as a full disk would
// stop it.
class Recorder : public QProcess {
public:
    explicit Recorder(rlim_t fileSizeLimit = RLIM_INFINITY) : fileSizeLimit(fileSizeLimit)
    {
        setProgram(qEnvironmentVariable("ZVB_RECORD"));
    }
    ~Recorder() override
    {
        if (state() != NotRunning) {
            kill();
            waitForFinished(5000);
        }
    }

    void begin(const QStringList &args)
    {
        setArguments(args);
        start();
    }

    // SIGTERM, then the exit; false when it did not end cleanly.
    bool stop(int timeoutMs = 20000)
    {
        ::kill(pid_t(processId()), SIGTERM);
        return waitForFinished(timeoutMs) && exitStatus() == NormalExit && exitCode() == 0;
    }

    QString log()
    {
        errors += QString::fromLocal8Bit(readAllStandardError());
        return errors;
    }

protected:
    void setupChildProcess() override
    {
        if (fileSizeLimit != RLIM_INFINITY) {
            const rlimit limit = {fileSizeLimit, fileSizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
    }

private:
    rlim_t fileSizeLimit;
    QString errors;
};

// One recorded file as the device window and zvb-dump read it.
struct FileContent {
    QString path;
    qint64 size = 0;
    std::vector<quint32> ids;
    QString problem; // empty when every byte is a whole packet
};

FileContent readRecorded(const QString &path)
{
    FileContent file;
    file.path = path;
    QByteArray data;
    QString reason;
    if (!logfileio::readLog(path, data, reason)) {
        file.problem = reason;
        return file;
    }
    file.size = data.size();
    PacketList packets;
    PacketStream stream(PacketStream::Joining::File);
    const PacketStream::Result result = stream.feed(data.constData(), data.size(), packets);
    if (!result.error.empty() || result.dropped() || result.kept
        || qint64(result.logSize) != file.size)
        file.problem = QString("%1: %2 of %3 bytes whole, %4 dropped, %5 kept, error \"%6\"")
                           .arg(path)
                           .arg(result.logSize)
                           .arg(data.size())
                           .arg(result.dropped())
                           .arg(result.kept)
                           .arg(QString::fromStdString(result.error));
    for (BasicPacket *packet : packets) {
        if (auto *event = dynamic_cast<BasicEvent *>(packet))
            file.ids.push_back(event->id);
    }
    deletePackets(packets);
    return file;
}

// The ids zvb-dump prints for the file, or a text saying why not.
QString dumpIds(const QString &path, std::vector<quint32> &ids)
{
    QProcess dump;
    dump.start(qEnvironmentVariable("ZVB_DUMP"), {"--format", "jsonl", path});
    if (!dump.waitForFinished(30000))
        return "zvb-dump did not finish";
    if (dump.exitCode() != 0)
        return "zvb-dump: " + QString::fromLocal8Bit(dump.readAllStandardError());
    static const QRegularExpression id("\"id\":(\\d+)");
    for (const QByteArray &line : dump.readAllStandardOutput().split('\n')) {
        const auto match = id.match(QString::fromUtf8(line));
        if (match.hasMatch())
            ids.push_back(match.captured(1).toUInt());
    }
    return QString();
}

// The files of one device in the order they were written.
QStringList filesOf(const QString &folder, const QString &label)
{
    const QRegularExpression pattern("^" + QRegularExpression::escape(label)
                                     + "-(\\d{8}-\\d{6})(?:-(\\d+))?\\.zvb$");
    QStringList names = QDir(folder).entryList(QDir::Files);
    names.erase(
        std::remove_if(names.begin(), names.end(),
                       [&](const QString &name) { return !pattern.match(name).hasMatch(); }),
        names.end());
    std::sort(names.begin(), names.end(), [&](const QString &a, const QString &b) {
        const auto ma = pattern.match(a), mb = pattern.match(b);
        if (ma.captured(1) != mb.captured(1))
            return ma.captured(1) < mb.captured(1);
        return ma.captured(2).toInt() < mb.captured(2).toInt();
    });
    for (QString &name : names)
        name = QDir(folder).filePath(name);
    return names;
}

// Every event of the device's files, in file order.
std::vector<quint32> recordedIds(const QString &folder, const QString &label)
{
    std::vector<quint32> ids;
    for (const QString &path : filesOf(folder, label)) {
        const FileContent file = readRecorded(path);
        ids.insert(ids.end(), file.ids.begin(), file.ids.end());
    }
    return ids;
}

QString labelOf(const Simulator &sim)
{
    return QString("127.0.0.1_%1").arg(sim.port());
}

QString deviceOf(const Simulator &sim)
{
    return QString("127.0.0.1:%1").arg(sim.port());
}

// Ids 1..count, each once and in order.
bool isEveryEvent(const std::vector<quint32> &ids, quint32 count, QString &why)
{
    if (ids.size() != count) {
        why = QString("%1 events instead of %2").arg(ids.size()).arg(count);
        return false;
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] != quint32(i + 1)) {
            why = QString("event %1 at place %2").arg(ids[i]).arg(i + 1);
            return false;
        }
    }
    return true;
}

// Every file whole for the window's decoder, and zvb-dump reading the same events.
void checkFiles(const QString &folder, const QString &label)
{
    const QStringList files = filesOf(folder, label);
    QVERIFY(!files.isEmpty());
    for (const QString &path : files) {
        const FileContent file = readRecorded(path);
        QVERIFY2(file.problem.isEmpty(), qPrintable(file.problem));
        std::vector<quint32> dumped;
        const QString failure = dumpIds(path, dumped);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QVERIFY2(dumped == file.ids, qPrintable(path));

        // "Открыть...": a file window shows a row per event and says nothing but that the
        // file is open.
        PacketsForm window;
        QSignalSpy messages(&window, &PacketsForm::messageUp);
        QVERIFY(window.loadLogFile(path));
        auto *table = window.findChild<QTableWidget *>(QStringLiteral("tableWidget"));
        QVERIFY(table);
        QCOMPARE(std::size_t(table->rowCount()), file.ids.size());
        QCOMPARE(messages.count(), 1);
        QCOMPARE(messages.first().at(0).toString(), QStringLiteral("Файл %1 открыт").arg(path));
    }
}

} // namespace

class tst_ZVBRecord : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void recordsEveryEvent_data();
    void recordsEveryEvent();
    void rotatesBySize_data();
    void rotatesBySize();
    void rotatesByTime();
    void fullDisk();
    void terminatedMidReply_data();
    void terminatedMidReply();
    void twoDevicesFromAConfig();
    void statisticsEveryPeriod();
    void badOptions_data();
    void badOptions();

private:
    QTemporaryDir dir;
};

void tst_ZVBRecord::initTestCase()
{
    QVERIFY(!qEnvironmentVariableIsEmpty("ZVB_RECORD"));
    QVERIFY(!qEnvironmentVariableIsEmpty("ZVB_SIM"));
    QVERIFY(!qEnvironmentVariableIsEmpty("ZVB_DUMP"));
}

void tst_ZVBRecord::recordsEveryEvent_data()
{
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QStringList>("expectedLines");
    QTest::newRow("plain") << QStringList{} << QStringList{": connected"};
    // The second piece comes 200 ms later, after the reply's 50 ms silence: the cut value is
    // joined with the next reply.
    QTest::newRow("split reply") << QStringList{"--split", "200"} << QStringList{": connected"};
    QTest::newRow("reset mid-reply")
        << QStringList{"--reset-after", "2", "--resume"}
        << QStringList{": lost the connection", "Отброшен неполный пакет (", ": reconnected"};
    QTest::newRow("reconnection") << QStringList{"--close-after", "2", "--resume"}
                                  << QStringList{": lost the connection", ": reconnected"};
    // The first attempts are refused: the polling thread ends, and is started again.
    QTest::newRow("absent at start")
        << QStringList{"--refuse-for", "2500"} << QStringList{": cannot connect: ", ": connected"};
}

void tst_ZVBRecord::recordsEveryEvent()
{
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, expectedLines);
    const quint32 count = 1200;
    Simulator sim(QStringList{"--rate", "400", "--max-events", QString::number(count), "--quiet"}
                  + simArgs);
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    const QString out = dir.filePath(QTest::currentDataTag());
    Recorder recorder;
    recorder.begin({"--out", out, deviceOf(sim)});

    QString why;
    QTRY_VERIFY2_WITH_TIMEOUT(recordedIds(out, labelOf(sim)).size() >= count,
                              qPrintable(recorder.log()), 20000);
    QVERIFY(recorder.stop());
    QVERIFY2(isEveryEvent(recordedIds(out, labelOf(sim)), count, why), qPrintable(why));
    checkFiles(out, labelOf(sim));
    const QString log = recorder.log();
    for (const QString &line : expectedLines)
        QVERIFY2(log.contains(line), qPrintable(log));
    QVERIFY2(log.contains("closed " + out), qPrintable(log));
    // Only the cut status of the last reply, which no poll completes, may be dropped.
    if (simArgs.isEmpty() || simArgs.first() == "--split" || simArgs.first() == "--refuse-for")
        QVERIFY2(!log.contains(QRegularExpression("Отброшен[^\\n]*\\)\\n")), qPrintable(log));
}

void tst_ZVBRecord::rotatesBySize_data()
{
    QTest::addColumn<int>("keep");
    QTest::newRow("every file") << 0;
    QTest::newRow("keep 2") << 2;
}

// About 9 KB a reply against 20 KB a file: two replies a file.
void tst_ZVBRecord::rotatesBySize()
{
    QFETCH(int, keep);
    const quint32 count = 900;
    const qint64 maxSize = 20000;
    Simulator sim({"--rate", "120", "--max-events", QString::number(count), "--quiet"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    const QString out = dir.filePath(QString("size-%1").arg(keep));
    Recorder recorder;
    QStringList args{"--out", out, "--max-size", "20000", deviceOf(sim)};
    if (keep)
        args << "--keep" << QString::number(keep);
    recorder.begin(args);

    auto lastId = [&] {
        const std::vector<quint32> ids = recordedIds(out, labelOf(sim));
        return ids.empty() ? 0 : ids.back();
    };
    QTRY_VERIFY2_WITH_TIMEOUT(lastId() >= count, qPrintable(recorder.log()), 30000);
    QVERIFY(recorder.stop());
    checkFiles(out, labelOf(sim));
    const QStringList files = filesOf(out, labelOf(sim));
    for (const QString &path : files)
        QVERIFY2(QFileInfo(path).size() <= maxSize, qPrintable(path));
    const QString log = recorder.log();
    QVERIFY2(log.contains("rotated (size)"), qPrintable(log));

    const std::vector<quint32> ids = recordedIds(out, labelOf(sim));
    QString why;
    if (!keep) {
        QVERIFY2(files.size() >= 3, qPrintable(files.join('\n')));
        QVERIFY2(isEveryEvent(ids, count, why), qPrintable(why));
    } else {
        QCOMPARE(files.size(), keep);
        QVERIFY2(log.contains("removed "), qPrintable(log));
        // The newest files: the last events, each once, none missing between them.
        QVERIFY(!ids.empty());
        QCOMPARE(ids.back(), count);
        for (std::size_t i = 1; i < ids.size(); ++i)
            QCOMPARE(ids[i], ids[i - 1] + 1);
    }
}

void tst_ZVBRecord::rotatesByTime()
{
    Simulator sim({"--rate", "100", "--quiet"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    const QString out = dir.filePath("age");
    Recorder recorder;
    recorder.begin({"--out", out, "--max-age", "1500ms", deviceOf(sim)});
    QTRY_VERIFY2_WITH_TIMEOUT(filesOf(out, labelOf(sim)).size() >= 3, qPrintable(recorder.log()),
                              30000);
    QVERIFY(recorder.stop());
    checkFiles(out, labelOf(sim));
    QVERIFY2(recorder.log().contains("rotated (age)"), qPrintable(recorder.log()));
    const std::vector<quint32> ids = recordedIds(out, labelOf(sim));
    QString why;
    QVERIFY(!ids.empty());
    QVERIFY2(isEveryEvent(ids, ids.back(), why), qPrintable(why));
}

// Replies of about 150 KB; the file may not pass 400,000 bytes: the write that would fails
// with EFBIG, the file is cut back to its last whole packet, the bytes wait, and past the
// bound of what waits (--max-pending) replies are dropped, with a line saying so.
void tst_ZVBRecord::fullDisk()
{
    const rlim_t limit = 400000;
    Simulator sim({"--rate", "2000", "--quiet"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    const QString out = dir.filePath("full");
    Recorder recorder(limit);
    recorder.begin({"--out", out, "--max-pending", "300K", deviceOf(sim)});
    QTRY_VERIFY2_WITH_TIMEOUT(recorder.log().contains("File too large"), qPrintable(recorder.log()),
                              20000);
    QTRY_VERIFY2_WITH_TIMEOUT(recorder.log().contains(": dropped "), qPrintable(recorder.log()),
                              30000);
    QVERIFY(recorder.stop());
    QVERIFY2(recorder.log().contains("wait for the next reply"), qPrintable(recorder.log()));
    QVERIFY2(recorder.log().contains("at the end"), qPrintable(recorder.log()));

    checkFiles(out, labelOf(sim));
    const QStringList files = filesOf(out, labelOf(sim));
    QCOMPARE(files.size(), 1);
    QVERIFY(QFileInfo(files.first()).size() <= qint64(limit));
    const std::vector<quint32> ids = recordedIds(out, labelOf(sim));
    QString why;
    QVERIFY(!ids.empty());
    QVERIFY2(isEveryEvent(ids, ids.back(), why), qPrintable(why));
}

void tst_ZVBRecord::terminatedMidReply_data()
{
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<bool>("tailDropped");
    // The reply's second half waits 3 s: the recorder holds a cut value when it is ended.
    QTest::newRow("holding a cut value")
        << QStringList{"--rate", "2000", "--split", "3000"} << true;
    // Replies of a few hundred KB: the signal comes at any point of a poll cycle.
    QTest::newRow("at any moment") << QStringList{"--rate", "5000"} << false;
}

void tst_ZVBRecord::terminatedMidReply()
{
    QFETCH(QStringList, simArgs);
    QFETCH(bool, tailDropped);
    Simulator sim(simArgs + QStringList{"--quiet"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    const QString out = dir.filePath(QString("term-%1").arg(tailDropped));
    Recorder recorder;
    recorder.begin({"--out", out, deviceOf(sim)});
    QTRY_VERIFY2_WITH_TIMEOUT(recordedIds(out, labelOf(sim)).size() > 100,
                              qPrintable(recorder.log()), 20000);
    QVERIFY2(recorder.stop(), qPrintable(recorder.log()));
    checkFiles(out, labelOf(sim));
    const std::vector<quint32> ids = recordedIds(out, labelOf(sim));
    QString why;
    QVERIFY2(isEveryEvent(ids, ids.back(), why), qPrintable(why));
    if (tailDropped)
        QVERIFY2(recorder.log().contains(
                     QRegularExpression("Отброшен неполный пакет \\(\\d+ байт\\) at the end")),
                 qPrintable(recorder.log()));
}

void tst_ZVBRecord::twoDevicesFromAConfig()
{
    const quint32 count = 800;
    Simulator first({"--rate", "400", "--max-events", QString::number(count), "--quiet"});
    Simulator second(
        {"--rate", "300", "--max-events", QString::number(count), "--seed", "2", "--quiet"});
    QVERIFY2(first.start(), qPrintable(first.errorString()));
    QVERIFY2(second.start(), qPrintable(second.errorString()));
    const QString out = dir.filePath("two");
    QFile config(dir.filePath("two.ini"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(QString("out = %1\ndevices = %2, %3\nmax_size = 1M\n")
                     .arg(out, deviceOf(first), deviceOf(second))
                     .toUtf8());
    config.close();

    Recorder recorder;
    recorder.begin({"--config", config.fileName()});
    QTRY_VERIFY2_WITH_TIMEOUT(recordedIds(out, labelOf(first)).size() >= count
                                  && recordedIds(out, labelOf(second)).size() >= count,
                              qPrintable(recorder.log()), 20000);
    QVERIFY(recorder.stop());
    QString why;
    for (const Simulator *sim : {&first, &second}) {
        checkFiles(out, labelOf(*sim));
        QVERIFY2(isEveryEvent(recordedIds(out, labelOf(*sim)), count, why), qPrintable(why));
        QVERIFY2(recorder.log().contains(deviceOf(*sim) + ": connected"),
                 qPrintable(recorder.log()));
    }
}

// Requests and responses of each port in zvb-dump --stats tables (text), summed over tables.
std::map<QString, std::pair<qulonglong, qulonglong>> sumTables(const QString &text)
{
    std::map<QString, std::pair<qulonglong, qulonglong>> sums;
    static const QRegularExpression row("^(TCP \\d+|RS-485 \\d+)\\s+(\\d+)\\s+(\\d+)\\s");
    for (const QString &line : text.split('\n')) {
        const auto match = row.match(line);
        if (match.hasMatch()) {
            sums[match.captured(1)].first += match.captured(2).toULongLong();
            sums[match.captured(1)].second += match.captured(3).toULongLong();
        }
    }
    return sums;
}

// A table every second through the shared statistics; over the periods they count what
// zvb-dump --stats counts in the recorded files.
void tst_ZVBRecord::statisticsEveryPeriod()
{
    const quint32 count = 1000;
    Simulator sim({"--rate", "500", "--max-events", QString::number(count), "--quiet"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    const QString out = dir.filePath("stats");
    Recorder recorder;
    recorder.begin({"--out", out, "--stats-every", "1s", deviceOf(sim)});
    QTRY_VERIFY2_WITH_TIMEOUT(recordedIds(out, labelOf(sim)).size() >= count,
                              qPrintable(recorder.log()), 20000);
    QVERIFY(recorder.stop());
    const QString tables = QString::fromUtf8(recorder.readAllStandardOutput());
    QVERIFY2(tables.count("# " + deviceOf(sim) + ": the last 1 s\n") >= 3, qPrintable(tables));

    QByteArray all;
    for (const QString &path : filesOf(out, labelOf(sim))) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        all += file.readAll();
    }
    QFile joined(dir.filePath("stats.zvb"));
    QVERIFY(joined.open(QIODevice::WriteOnly));
    joined.write(all);
    joined.close();
    QProcess dump;
    dump.start(qEnvironmentVariable("ZVB_DUMP"), {"--stats", joined.fileName()});
    QVERIFY(dump.waitForFinished(30000));
    QCOMPARE(dump.exitCode(), 0);
    const auto expected = sumTables(QString::fromUtf8(dump.readAllStandardOutput()));
    QVERIFY(expected.size() >= 2);
    QCOMPARE(sumTables(tables), expected);
}

void tst_ZVBRecord::badOptions_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("no folder") << QStringList{"127.0.0.1"};
    QTest::newRow("no device") << QStringList{"--out", "x"};
    QTest::newRow("size") << QStringList{"--out", "x", "--max-size", "big", "h"};
    QTest::newRow("size 0") << QStringList{"--out", "x", "--max-size", "0", "h"};
    QTest::newRow("age") << QStringList{"--out", "x", "--max-age", "1y", "h"};
    QTest::newRow("keep") << QStringList{"--out", "x", "--keep", "-1", "h"};
    QTest::newRow("pending") << QStringList{"--out", "x", "--max-pending", "2G", "h"};
    QTest::newRow("port 65536") << QStringList{"--out", "x", "h:65536"};
    QTest::newRow("device twice") << QStringList{"--out", "x", "h", "h:50200"};
    QTest::newRow("no config") << QStringList{"--config", "/nonexistent/zvb.ini"};
    QTest::newRow("unknown option") << QStringList{"--fast"};
}

void tst_ZVBRecord::badOptions()
{
    QFETCH(QStringList, args);
    QProcess process;
    process.setWorkingDirectory(dir.path());
    process.start(qEnvironmentVariable("ZVB_RECORD"), args);
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitCode(), 2);
    QVERIFY(process.readAllStandardError().startsWith("zvb-record: "));
    QVERIFY(!QFileInfo::exists(dir.filePath("x")));
}

QTEST_MAIN(tst_ZVBRecord)
#include "tst_zvbrecord.moc"
