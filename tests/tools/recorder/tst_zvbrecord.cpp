// zvb-record as a service runs it: against the simulator on 127.0.0.1, into a temporary
// folder, ended by SIGTERM; its files read back by the device window's decoder, a file window
// and zvb-dump.
#include "fakedevice.h"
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
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <grp.h>
#include <map>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The recorder ($ZVB_RECORD), optionally under a file size limit, as a full disk would
// stop it; the limit can be raised while it runs, as when room is freed.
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

    // Room on the "disk": a new limit of the file size.
    bool setFileSizeLimit(rlim_t limit)
    {
        rlimit now = {};
        if (::prlimit(pid_t(processId()), RLIMIT_FSIZE, nullptr, &now) != 0)
            return false;
        now.rlim_cur = limit;
        return ::prlimit(pid_t(processId()), RLIMIT_FSIZE, &now, nullptr) == 0;
    }

    // Run as a user that may not write where the test may (root may write anywhere).
    void runAsNobody() { asNobody = ::geteuid() == 0; }

    QString log()
    {
        errors += QString::fromLocal8Bit(readAllStandardError());
        return errors;
    }

protected:
    void setupChildProcess() override
    {
        if (fileSizeLimit != RLIM_INFINITY) {
            rlimit limit = {};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = fileSizeLimit;
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (asNobody
            && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(99);
    }

private:
    rlim_t fileSizeLimit;
    bool asNobody = false;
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
// Waits on it go by the clock (QTest::qWaitFor): QTRY counts its steps, and reading the files
// each time would stretch its timeout many times over on a busy machine.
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

class TestZvbRecord : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void recordsEveryEvent_data();
    void recordsEveryEvent();
    void rotatesBySize_data();
    void rotatesBySize();
    void rotatesByTime();
    void fullDisk();
    void fullDiskFreed();
    void terminatedMidReply_data();
    void terminatedMidReply();
    void terminatedWhileAReplyArrives();
    void notAPacketMidReply();
    void twoDevicesFromAConfig();
    void statisticsEveryPeriod();
    void badOptions_data();
    void badOptions();
    void linksNoGuiLibrary();

private:
    QTemporaryDir dir;
    QTcpServer busy; // holds a port the recorder may not take
};

void TestZvbRecord::initTestCase()
{
    QVERIFY(!qEnvironmentVariableIsEmpty("ZVB_RECORD"));
    QVERIFY(!qEnvironmentVariableIsEmpty("ZVB_SIM"));
    QVERIFY(!qEnvironmentVariableIsEmpty("ZVB_DUMP"));
    // A recorder run as another user (badOptions) finds its way in.
    QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                  | QFile::ReadOther | QFile::ExeOther));
}

void TestZvbRecord::recordsEveryEvent_data()
{
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QStringList>("expectedLines");
    QTest::addColumn<QStringList>("recorderArgs");
    QTest::newRow("plain") << QStringList{} << QStringList{": connected"} << QStringList{};
    // Replies of about 30 KB on a healthy disk: --max-pending bounds only what waits for a disk
    // that refused.
    QTest::newRow("replies over --max-pending")
        << QStringList{} << QStringList{": connected"} << QStringList{"--max-pending", "4K"};
    // The second piece comes 200 ms later, after the reply's 50 ms silence: the cut value is
    // joined with the next reply.
    QTest::newRow("split reply") << QStringList{"--split", "200"} << QStringList{": connected"}
                                 << QStringList{};
    QTest::newRow("reset mid-reply")
        << QStringList{"--reset-after", "2", "--resume"}
        << QStringList{": lost the connection", "Отброшен неполный пакет (", ": reconnected"}
        << QStringList{};
    QTest::newRow("reconnection") << QStringList{"--close-after", "2", "--resume"}
                                  << QStringList{": lost the connection", ": reconnected"}
                                  << QStringList{};
    // The first attempts are refused: the polling thread ends, and is started again.
    QTest::newRow("absent at start")
        << QStringList{"--refuse-for", "2500"} << QStringList{": cannot connect: ", ": connected"}
        << QStringList{};
}

void TestZvbRecord::recordsEveryEvent()
{
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, expectedLines);
    QFETCH(QStringList, recorderArgs);
    const quint32 count = 1200;
    Simulator sim(QStringList{"--rate", "400", "--max-events", QString::number(count), "--quiet"}
                  + simArgs);
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    const QString out = dir.filePath(QTest::currentDataTag());
    Recorder recorder;
    recorder.begin(QStringList{"--out", out, deviceOf(sim)} + recorderArgs);

    QString why;
    QVERIFY2(QTest::qWaitFor([&] { return recordedIds(out, labelOf(sim)).size() >= count; }, 20000),
             qPrintable(recorder.log()));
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

void TestZvbRecord::rotatesBySize_data()
{
    QTest::addColumn<int>("keep");
    QTest::newRow("every file") << 0;
    QTest::newRow("keep 2") << 2;
}

// About 9 KB a reply against 20 KB a file: two replies a file.
void TestZvbRecord::rotatesBySize()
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
    QVERIFY2(QTest::qWaitFor([&] { return lastId() >= count; }, 30000), qPrintable(recorder.log()));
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

void TestZvbRecord::rotatesByTime()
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
void TestZvbRecord::fullDisk()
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

// The packets of "dropped ... (N packets)" lines, summed.
qulonglong droppedPackets(const QString &log)
{
    qulonglong sum = 0;
    static const QRegularExpression line("dropped \\d+ bytes \\((\\d+) packets\\)");
    auto matches = line.globalMatch(log);
    while (matches.hasNext())
        sum += matches.next().captured(1).toULongLong();
    return sum;
}

// Replies of about 300 KB; the file may not pass 400,000 bytes, and up to 1 MB waits. Then
// 300,000 bytes are freed, fewer than wait: they take as many whole packets as fit. Then the
// disk has room again: what waits and what comes is written.
void TestZvbRecord::fullDiskFreed()
{
    const rlim_t limit = 400000;
    const quint32 count = 40000;
    Simulator sim({"--rate", "4000", "--max-events", QString::number(count), "--quiet"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    const QString out = dir.filePath("freed");
    Recorder recorder(limit);
    recorder.begin({"--out", out, "--max-pending", "1M", deviceOf(sim)});
    QTRY_VERIFY2_WITH_TIMEOUT(recorder.log().contains(": dropped "), qPrintable(recorder.log()),
                              30000);
    const QStringList files = filesOf(out, labelOf(sim));
    QCOMPARE(files.size(), 1);
    const qint64 full = QFileInfo(files.first()).size();
    QVERIFY(full <= qint64(limit));

    QVERIFY(recorder.setFileSizeLimit(limit + 300000));
    QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo(files.first()).size() > full + 250000,
                              qPrintable(recorder.log()), 10000);
    QVERIFY(QFileInfo(files.first()).size() <= qint64(limit + 300000));
    // Said right after the write.
    QTRY_VERIFY2_WITH_TIMEOUT(recorder.log().contains("bytes that waited are written to"),
                              qPrintable(recorder.log()), 5000);

    QVERIFY(recorder.setFileSizeLimit(RLIM_INFINITY));
    auto lastId = [&] {
        const std::vector<quint32> ids = recordedIds(out, labelOf(sim));
        return ids.empty() ? 0 : ids.back();
    };
    QVERIFY2(QTest::qWaitFor([&] { return lastId() >= count; }, 30000), qPrintable(recorder.log()));
    QVERIFY(recorder.stop());
    const QString log = recorder.log();
    QVERIFY2(
        log.contains(QRegularExpression("writing \\S+ again: \\d+ bytes that waited are written")),
        qPrintable(log));
    QVERIFY2(!log.contains("at the end"), qPrintable(log));

    checkFiles(out, labelOf(sim));
    // Every event is in the file or in a line that counted it (with the statuses of the
    // replies dropped).
    const std::vector<quint32> ids = recordedIds(out, labelOf(sim));
    QVERIFY(ids.size() < count);
    QVERIFY2(droppedPackets(log) >= count - ids.size(), qPrintable(log));
    for (std::size_t i = 1; i < ids.size(); ++i)
        QVERIFY(ids[i] > ids[i - 1]);
}

void TestZvbRecord::terminatedMidReply_data()
{
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<bool>("tailDropped");
    // The reply's second half waits 3 s: the recorder holds a cut value when it is ended.
    QTest::newRow("holding a cut value")
        << QStringList{"--rate", "2000", "--split", "3000"} << true;
    // Replies of a few hundred KB: the signal comes at any point of a poll cycle.
    QTest::newRow("at any moment") << QStringList{"--rate", "5000"} << false;
}

void TestZvbRecord::terminatedMidReply()
{
    QFETCH(QStringList, simArgs);
    QFETCH(bool, tailDropped);
    Simulator sim(simArgs + QStringList{"--quiet"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    const QString out = dir.filePath(QString("term-%1").arg(tailDropped));
    Recorder recorder;
    recorder.begin({"--out", out, deviceOf(sim)});
    QVERIFY2(QTest::qWaitFor([&] { return recordedIds(out, labelOf(sim)).size() > 100; }, 20000),
             qPrintable(recorder.log()));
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

// A reply of 589 events in 30 pieces 30 ms apart, one answer of 0.9 s to the polling thread;
// SIGTERM comes a third into it. The answer is gathered to its end and written whole.
void TestZvbRecord::terminatedWhileAReplyArrives()
{
    const quint32 count = 589;
    const QByteArray reply = Simulator::once({"--max-events", QString::number(count)});
    QVERIFY(!reply.isEmpty());
    QList<QByteArray> pieces;
    const int piece = (reply.size() + 29) / 30;
    for (int at = 0; at < reply.size(); at += piece)
        pieces << reply.mid(at, piece);
    FakeDevice device;
    QVERIFY(device.isListening());
    device.queuePieces(pieces, 30);
    QSignalSpy polled(&device, &FakeDevice::requestReceived);

    const QString out = dir.filePath("term-arriving");
    const QString label = QString("127.0.0.1_%1").arg(device.port());
    Recorder recorder;
    recorder.begin({"--out", out, QString("127.0.0.1:%1").arg(device.port())});
    QVERIFY2(polled.wait(10000), qPrintable(recorder.log()));
    QTRY_VERIFY(device.piecesSent() >= 10);
    ::kill(pid_t(recorder.processId()), SIGTERM);
    // The device sends its pieces from this thread's event loop.
    QTRY_VERIFY_WITH_TIMEOUT(recorder.state() == QProcess::NotRunning, 10000);
    QCOMPARE(recorder.exitStatus(), QProcess::NormalExit);
    QCOMPARE(recorder.exitCode(), 0);

    QString why;
    QVERIFY2(isEveryEvent(recordedIds(out, label), count, why),
             qPrintable(why + "\n" + recorder.log()));
    checkFiles(out, label);
    QVERIFY2(!recorder.log().contains("Отброшен"), qPrintable(recorder.log()));
}

// The status, the integer 5, then 212 events: only the integer is dropped, and said.
void TestZvbRecord::notAPacketMidReply()
{
    const quint32 count = 212;
    QByteArray reply = Simulator::once({"--max-events", QString::number(count)});
    QVERIFY(!reply.isEmpty());
    reply.insert(15, '\x05'); // after the 15 bytes of the status
    FakeDevice device;
    QVERIFY(device.isListening());
    device.queueReply(reply);

    const QString out = dir.filePath("not-a-packet");
    const QString label = QString("127.0.0.1_%1").arg(device.port());
    Recorder recorder;
    recorder.begin({"--out", out, QString("127.0.0.1:%1").arg(device.port())});
    QVERIFY2(QTest::qWaitFor([&] { return recordedIds(out, label).size() >= count; }, 10000),
             qPrintable(recorder.log()));
    QVERIFY(recorder.stop());
    QString why;
    QVERIFY2(isEveryEvent(recordedIds(out, label), count, why), qPrintable(why));
    checkFiles(out, label);
    const QString log = recorder.log();
    QCOMPARE(log.count("Отброшены данные, не являющиеся пакетами (1 байт)"), 1);
    QCOMPARE(log.count("Отброшен"), 1);
}

void TestZvbRecord::twoDevicesFromAConfig()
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
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     return recordedIds(out, labelOf(first)).size() >= count
                            && recordedIds(out, labelOf(second)).size() >= count;
                 },
                 20000),
             qPrintable(recorder.log()));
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
void TestZvbRecord::statisticsEveryPeriod()
{
    const quint32 count = 1000;
    Simulator sim({"--rate", "500", "--max-events", QString::number(count), "--quiet"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    const QString out = dir.filePath("stats");
    Recorder recorder;
    recorder.begin({"--out", out, "--stats-every", "1s", deviceOf(sim)});
    QVERIFY2(QTest::qWaitFor([&] { return recordedIds(out, labelOf(sim)).size() >= count; }, 20000),
             qPrintable(recorder.log()));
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

void TestZvbRecord::badOptions_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no folder") << QStringList{"127.0.0.1"} << "no output folder";
    QTest::newRow("no device") << QStringList{"--out", "x"} << "no device";
    QTest::newRow("size") << QStringList{"--out", "x", "--max-size", "big", "h"} << "--max-size";
    QTest::newRow("size 0") << QStringList{"--out", "x", "--max-size", "0", "h"} << "--max-size";
    QTest::newRow("size empty") << QStringList{"--out", "x", "--max-size", "", "h"}
                                << "--max-size: no value given";
    QTest::newRow("age") << QStringList{"--out", "x", "--max-age", "1y", "h"} << "--max-age";
    QTest::newRow("keep") << QStringList{"--out", "x", "--keep", "-1", "h"} << "--keep";
    QTest::newRow("pending") << QStringList{"--out", "x", "--max-pending", "2G", "h"}
                             << "--max-pending";
    QTest::newRow("port 65536") << QStringList{"--out", "x", "h:65536"} << "not a device";
    QTest::newRow("device twice") << QStringList{"--out", "x", "h", "h:50200"}
                                  << "device given twice";
    QTest::newRow("no config") << QStringList{"--config", "/nonexistent/zvb.ini"}
                               << "--config: cannot read";
    QTest::newRow("unknown option") << QStringList{"--fast"} << "fast";
    QTest::newRow("metrics without a port")
        << QStringList{"--out", "x", "--metrics", "127.0.0.1", "h"} << "--metrics: expected";
    QTest::newRow("metrics at a name")
        << QStringList{"--out", "x", "--metrics", "gw.example:9720", "h"} << "--metrics: expected";
    QTest::newRow("metrics port 65536")
        << QStringList{"--out", "x", "--metrics", "127.0.0.1:65536", "h"} << "--metrics: expected";
    QTest::newRow("metrics empty")
        << QStringList{"--out", "x", "--metrics", "", "h"} << "--metrics: no value given";
    QVERIFY(busy.listen(QHostAddress::LocalHost, 0));
    QTest::newRow("metrics port in use")
        << QStringList{"--out", "x", "--metrics", QString("127.0.0.1:%1").arg(busy.serverPort()),
                       "h"}
        << QString("--metrics: cannot listen on 127.0.0.1:%1: Address already in use")
               .arg(busy.serverPort());
    QTest::newRow("metrics address not of this machine")
        << QStringList{"--out", "x", "--metrics", "192.0.2.1:9720", "h"}
        << "--metrics: cannot listen on 192.0.2.1:9720: Cannot assign requested address";
    // Where the system lets every user take the low ports (some containers), there is no
    // such refusal.
    QFile unprivileged("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    if (unprivileged.open(QIODevice::ReadOnly) && unprivileged.readAll().trimmed().toInt() > 1)
        QTest::newRow("metrics on a port below 1024")
            << QStringList{"--out", "x", "--metrics", "127.0.0.1:1", "h"}
            << "--metrics: cannot listen on 127.0.0.1:1: Permission denied";

    QFile config(dir.filePath("maybe.ini"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write("out = x\ndevices = h\nverbose = maybe\n");
    config.close();
    QTest::newRow("verbose maybe")
        << QStringList{"--config", config.fileName()} << "verbose: expected true or false";
    QFile badMetrics(dir.filePath("metrics.ini"));
    QVERIFY(badMetrics.open(QIODevice::WriteOnly));
    badMetrics.write("out = x\ndevices = h\nmetrics = 9720\n");
    badMetrics.close();
    QTest::newRow("metrics without an address in the file")
        << QStringList{"--config", badMetrics.fileName()} << "--metrics: expected ADDRESS:PORT";
    QFile empty(dir.filePath("empty-size.ini"));
    QVERIFY(empty.open(QIODevice::WriteOnly));
    empty.write("out = x\ndevices = h\nmax_size =\n");
    empty.close();
    QTest::newRow("max_size empty in the file")
        << QStringList{"--config", empty.fileName()} << "\"max_size\" has no value";

    QFile file(dir.filePath("afile"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("a file");
    file.close();
    QTest::newRow("out is a file")
        << QStringList{"--out", "afile", "h"} << "--out: afile is not a folder";
    QVERIFY(QDir(dir.path()).mkpath("ro"));
    QVERIFY(QFile::setPermissions(dir.filePath("ro"), QFile::ReadOwner | QFile::ExeOwner
                                                          | QFile::ReadOther | QFile::ExeOther));
    QTest::newRow("out cannot be written")
        << QStringList{"--out", "ro", "h"} << "--out: cannot write into the folder ro";
    QTest::newRow("below a folder that cannot be written")
        << QStringList{"--out", "ro/sub", "h"} << "--out: cannot make the folder ro/sub";
}

// Exit status 2 with the reason, and nothing written.
void TestZvbRecord::badOptions()
{
    QFETCH(QStringList, args);
    QFETCH(QString, reason);
    const QStringList before = QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    Recorder process;
    process.runAsNobody();
    process.setWorkingDirectory(dir.path());
    process.begin(args);
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 2);
    const QString said = process.log();
    QVERIFY2(said.startsWith("zvb-record: "), qPrintable(said));
    QVERIFY2(said.contains(reason), qPrintable(said));
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
    QVERIFY(QDir(dir.filePath("ro")).isEmpty());
    QCOMPARE(QFileInfo(dir.filePath("afile")).size(), qint64(6));
}

// A server has no display: the recorder needs neither Qt Widgets nor Qt Gui.
void TestZvbRecord::linksNoGuiLibrary()
{
    QProcess ldd;
    ldd.start("ldd", {qEnvironmentVariable("ZVB_RECORD")});
    if (!ldd.waitForStarted(5000))
        QSKIP("ldd is not there");
    QVERIFY(ldd.waitForFinished(10000));
    const QString libraries = QString::fromLocal8Bit(ldd.readAllStandardOutput());
    QVERIFY2(libraries.contains("libQt5Core"), qPrintable(libraries));
    QVERIFY2(libraries.contains("libQt5Network"), qPrintable(libraries));
    QVERIFY2(!libraries.contains("libQt5Widgets"), qPrintable(libraries));
    QVERIFY2(!libraries.contains("libQt5Gui"), qPrintable(libraries));
}

QTEST_MAIN(TestZvbRecord)
#include "tst_zvbrecord.moc"
