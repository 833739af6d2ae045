/*
 * Runs the zvb-dump program as a separate process on logs built in memory and compares its exit
 * code, standard output and standard error with expected bytes. A log is made of encoded packets
 * joined together, written into a temporary folder or piped in, and dumped with the options of a
 * data row. initTestCase() must come first: it makes the sample log, the log with every exchange
 * status and the recorder-like folder that later tests share by path. Tests that need tshark, the
 * simulator or the recorder skip or fall back when these are absent.
 */
#include "dumplog.h"
#include "modbuslog.h"
#include "packetsqueue.h"
#include "simulator.h"
#include "zvbidentity.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using namespace dumplog;

namespace {

// A code of -1 means that the program did not start or did not exit normally. No test expects -1,
// so either case fails at the comparison of the code.
struct Run {
    int code = -1;
    QByteArray out;
    QByteArray err;
};

// 21.12.2026 10:00:00 UTC
const qint64 t0 = 1797847200;

// A short day: a read of two registers on TCP 502 passed to RS-485 port 1 and answered, a
// write on TCP 501 to RS-485 port 2 answered with an exception, a command response, then a
// TCP request never answered and an RS-485 request with a bad CRC.
QByteArray sampleLog()
{
    // The times are chosen so that every latency can be told apart from its neighbour in the log:
    // TCP 502 takes 145 - 100 = 45 ms and its RS-485 part 140 - 105 = 35 ms, TCP 501 takes 535 -
    // 500 = 35 ms and its RS-485 part 530 - 510 = 20 ms. Many expected tables below hold these
    // ids, times and bytes, so a change here changes them too.
    return connection(1, t0, 0, "192.168.1.10", 50312)
           + traffic<EventTCPRequest>(2, t0, 100, "192.168.1.10:50312", 502, 1,
                                      "0011 0000 0006 01 03 007C 0002")
           + traffic<EventSerialRequest>(3, t0, 105, "192.168.1.10:50312", 502, 1,
                                         "01 03 007C 0002 05D3")
           + traffic<EventSerialResponse>(4, t0, 140, "192.168.1.10:50312", 502, 1,
                                          "01 03 04 000A 0102 5A60")
           + traffic<EventTCPResponse>(5, t0, 145, "192.168.1.10:50312", 502, 1,
                                       "0011 0000 0007 01 03 04 000A 0102")
           + command(2, 100)
           + traffic<EventTCPRequest>(6, t0 + 1, 500, "10.0.0.5:40000", 501, 2,
                                      "0001 0000 0006 05 06 0010 0003")
           + traffic<EventSerialRequest>(7, t0 + 1, 510, "10.0.0.5:40000", 501, 2,
                                         "05 06 0010 0003 C98A")
           + traffic<EventSerialResponse>(8, t0 + 1, 530, "10.0.0.5:40000", 501, 2, "05 86 02 8260")
           + traffic<EventTCPResponse>(9, t0 + 1, 535, "10.0.0.5:40000", 501, 2,
                                       "0001 0000 0003 05 86 02")
           + traffic<EventTCPRequest>(10, t0 + 2, 0, "192.168.1.10:50312", 502, 1,
                                      "0012 0000 0006 01 03 0012 0001")
           + traffic<EventSerialRequest>(11, t0 + 2, 5, "192.168.1.10:50312", 502, 1,
                                         "01 03 0012 0001 240E");
}

// Empty when the variable is not set; initTestCase() turns that into a failure before a test tries
// to start the program.
QString dumpPath()
{
    return QString::fromLocal8Bit(qgetenv("ZVB_DUMP"));
}

// Runs the dumper once and collects what it wrote. The input goes to its standard input, which
// matters when "-" is among the arguments; the zone is the time zone in which the program shows
// local time.
Run runDump(const QStringList &arguments, const QByteArray &input = QByteArray(),
            const QString &zone = QStringLiteral("UTC"))
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Without a fixed zone the expected times in the text and tsv rows would hold on machines set
    // to UTC and fail elsewhere.
    environment.insert(QStringLiteral("TZ"), zone);
    process.setProcessEnvironment(environment);
    process.start(dumpPath(), arguments);
    Run run;
    // With no process there is nothing to write to or wait for; the result goes back with its code
    // still -1.
    if (!process.waitForStarted(-1))
        return run;
    process.write(input);
    // Closing the channel is what gives the dumper the end of its input. Without it a dump of "-"
    // would wait for more bytes, and the wait below, which has no limit, would not return.
    process.closeWriteChannel();
    process.waitForFinished(-1);
    // After a crash exitCode() means nothing, so a crash is given as -1 and cannot pass for an
    // ordinary exit with an error.
    run.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// Ends each line with a line feed, the last one too, as the text, tsv and jsonl dumps do. The csv
// dumps end theirs with CR LF and are therefore written out by hand in the rows.
QByteArray lines(const QStringList &list)
{
    QByteArray out;
    for (const QString &line : list)
        out += line.toUtf8() + '\n';
    return out;
}

// A recorder's file from `startMs` after t0 on.
QByteArray requestsAt(quint32 first, quint32 last, qint64 startMs)
{
    // The ids from first to last stand 100 ms apart, which the counts in
    // filesOutsideTheRangeAreNotRead() rest on: ids 101 to 200 from 10000 ms on put id 121 at
    // 12000 ms.
    return dumplog::requests(first, last, t0 * 1000 + startMs);
}

// The ids of a jsonl dump, in order.
QList<int> idsOf(const QByteArray &jsonl)
{
    QList<int> ids;
    for (const QByteArray &line : jsonl.split('\n')) {
        const QJsonObject record = QJsonDocument::fromJson(line).object();
        // Records without an id, such as a command response, are passed over, and so is the empty
        // piece after the last line end, which parses to an empty object.
        if (record.contains("id"))
            ids << record.value("id").toInt();
    }
    return ids;
}

// A recorder's folder of a short day: device 10.0.0.1 in five files (three of them opened in
// one second, so named -1, -2 and -10 after it), device 10.0.0.2 on port 50201 in one, a log
// saved under a name of its own and a file that is no log.
struct Site {
    QString folder;
    // The map keeps its names sorted as text, which is not the order the dumper reads them in.
    // Expected orders therefore come from the name lists below and not from walking this map.
    QMap<QString, QByteArray> files; // name -> content

    QString path(const QString &name) const { return QDir(folder).filePath(name); }
    // The named files' contents back to back.
    QByteArray joined(const QStringList &names) const
    {
        // The order of the names given is the order of the bytes, so the caller decides what the
        // one log looks like. A name that is not in the map adds nothing.
        QByteArray all;
        for (const QString &name : names)
            all += files.value(name);
        return all;
    }
};

// The order here is the order in which the files must be read: the bare name, then the suffixes by
// their number. Sorting the names as text would put -10 before -2 and the bare name last of the
// four, because '-' sorts before '.'.
const QStringList firstDevice{"10.0.0.1-20261221-100000.zvb", "10.0.0.1-20261221-100000-1.zvb",
                              "10.0.0.1-20261221-100000-2.zvb", "10.0.0.1-20261221-100000-10.zvb",
                              "10.0.0.1-20261221-100100.zvb"};
const QStringList secondDevice{"10.0.0.2_50201-20261221-100000.zvb"};
// A name with neither device nor time in it. A folder's dump reads it after the devices' files,
// and --device leaves it out.
const QString savedLog = QStringLiteral("notes.zvb");

} // namespace

class TestZvbDump : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void records_data();
    void records();
    void textFieldsStayRecords_data();
    void textFieldsStayRecords();
    void localTime_data();
    void localTime();
    void stats_data();
    void stats();
    void decodingErrorKeepsEarlierRecords_data();
    void decodingErrorKeepsEarlierRecords();
    void unreadableFile_data();
    void unreadableFile();
    void valuesCutByChunksStayWhole_data();
    void valuesCutByChunksStayWhole();
    void valueThatNeverEndsIsDamage();
    void valueThatIsNoPacketEndsTheLog_data();
    void valueThatIsNoPacketEndsTheLog();
    void fileWithoutPackets_data();
    void fileWithoutPackets();
    void diagnosticsGoToStandardError_data();
    void diagnosticsGoToStandardError();
    void captureReadByTshark();
    void badValues_data();
    void badValues();
    void version_data();
    void version();
    void help();
    void folderReadAsOneLog_data();
    void folderReadAsOneLog();
    void folderInTheRecordersOrder();
    void cutValueDoesNotContinueInTheNextFile();
    void filesOutsideTheRangeAreNotRead();
    void troubleInAFolder_data();
    void troubleInAFolder();
    void recorderFolderReadAsOneLog();
    void exchanges_data();
    void exchanges();
    void exchangesAsText_data();
    void exchangesAsText();
    void packetsByFilter_data();
    void packetsByFilter();
    void counts_data();
    void counts();
    void filterErrors_data();
    void filterErrors();
    void exchangesAcrossFiles_data();
    void exchangesAcrossFiles();
    void simulatorFaultsGiveEveryStatus();

private:
    // Holds the files of all the tests and is removed with the test object. Tests share it, so a
    // file name used by two of them would be overwritten by the later one.
    QTemporaryDir dir;
    QString sample;
    QString everyStatus; // modbuslog::everyStatusLog()
    // Written to disk once in initTestCase(); the contents stay here so that a test can build the
    // joined log to compare with.
    Site site;

    // Writes a file into the temporary folder and gives its full path, or an empty string when it
    // could not be opened or took fewer bytes than given. An existing file is replaced, which lets
    // the rows of one test use one name. The file closes as the function returns, so its bytes are
    // there when the dumper opens it. A subfolder in the name must exist already.
    QString writeLog(const QString &name, const QByteArray &bytes)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return QString();
        return path;
    }
};

// Qt Test calls this before the other test functions and runs none of them when it fails, so they
// may take the program and the shared files for granted.
void TestZvbDump::initTestCase()
{
    QVERIFY2(!dumpPath().isEmpty(), "ZVB_DUMP names the zvb-dump program");
    QVERIFY(dir.isValid());
    sample = writeLog(QStringLiteral("sample.zvb"), sampleLog());
    QVERIFY(!sample.isEmpty());
    everyStatus = writeLog(QStringLiteral("every-status.zvb"), modbuslog::everyStatusLog());
    QVERIFY(!sample.isEmpty());
    // A folder with nothing in it, for the row of unreadableFile() that expects to hear of missing
    // log files.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("empty")));

    site.folder = dir.filePath(QStringLiteral("site"));
    QVERIFY(QDir().mkpath(site.folder));
    // File i holds ids i * 100 + 1 to i * 100 + 100 and begins i * 10 seconds after t0. The third,
    // i = 2, holds 201 to 300 from 10:00:20 on. Ids that rise without a gap over the five files
    // make a wrong reading order visible.
    for (int i = 0; i < firstDevice.size(); ++i)
        site.files[firstDevice[i]] =
            requestsAt(quint32(i * 100 + 1), quint32(i * 100 + 100), i * 10000);
    // These events begin at t0 as well, so they overlap in time with the first device's. A dump
    // that sorted by time would mix the two devices; one that goes file by file keeps them apart.
    site.files[secondDevice.first()] = requestsAt(1001, 1050, 0);
    site.files[savedLog] = requestsAt(2001, 2005, 60000);
    // A file without the .zvb ending: the folder's dump must pass it by without a word, and
    // folderReadAsOneLog() checks that standard error stays empty.
    site.files[QStringLiteral("readme.txt")] = "not a log";
    for (auto file = site.files.cbegin(); file != site.files.cend(); ++file)
        QVERIFY(!writeLog("site/" + file.key(), file.value()).isEmpty());
}

// Expected dumps of sampleLog() in the packet formats, with the filters and time displays. Ids,
// times and bytes all come from that log, and the column widths of the text form are part of what
// is compared.
void TestZvbDump::records_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("expected");

    const QString header =
        QStringLiteral("ID          Дата/Время               Адрес клиента          Тип сообщения  "
                       "RS-485 порт  TCP порт  Описание сообщения");
    // The command response has no id and no time, so its row in the text form is blank up to the
    // description. It stands where it stood in the log, between ids 5 and 6.
    QTest::newRow("text")
        << QStringList()
        << lines({
               header,
               "1           21.12.2026 10:00:00.000                         Подключение            "
               "               IP адрес: 192.168.1.10, IP порт: 50312.",
               "2           21.12.2026 10:00:00.100  192.168.1.10:50312     TCP запрос     1       "
               "     502       Буфер: 00 11 00 00 00 06 01 03 00 7C 00 02",
               "3           21.12.2026 10:00:00.105  192.168.1.10:50312     RS-485 запрос  1       "
               "     502       Буфер: 01 03 00 7C 00 02 05 D3",
               "4           21.12.2026 10:00:00.140  192.168.1.10:50312     RS-485 ответ   1       "
               "     502       Буфер: 01 03 04 00 0A 01 02 5A 60",
               "5           21.12.2026 10:00:00.145  192.168.1.10:50312     TCP ответ      1       "
               "     502       Буфер: 00 11 00 00 00 07 01 03 04 00 0A 01 02",
               "                                                                                   "
               "               value501: 2, value502: 100",
               "6           21.12.2026 10:00:01.500  10.0.0.5:40000         TCP запрос     2       "
               "     501       Буфер: 00 01 00 00 00 06 05 06 00 10 00 03",
               "7           21.12.2026 10:00:01.510  10.0.0.5:40000         RS-485 запрос  2       "
               "     501       Буфер: 05 06 00 10 00 03 C9 8A",
               "8           21.12.2026 10:00:01.530  10.0.0.5:40000         RS-485 ответ   2       "
               "     501       Буфер: 05 86 02 82 60",
               "9           21.12.2026 10:00:01.535  10.0.0.5:40000         TCP ответ      2       "
               "     501       Буфер: 00 01 00 00 00 03 05 86 02",
               "10          21.12.2026 10:00:02.000  192.168.1.10:50312     TCP запрос     1       "
               "     502       Буфер: 00 12 00 00 00 06 01 03 00 12 00 01",
               "11          21.12.2026 10:00:02.005  192.168.1.10:50312     RS-485 запрос  1       "
               "     502       Буфер: 01 03 00 12 00 01 24 0E",
           });
    // The port picks the RS-485 events too, because they carry the TCP port their request came in
    // on: ids 7 and 8 pass along with 6 and 9. The connection and the command response carry no
    // TCP port and drop out.
    QTest::newRow("text --decode --port 501")
        << QStringList{"--decode", "--port", "501"}
        << lines({
               header,
               "6           21.12.2026 10:00:01.500  10.0.0.5:40000         TCP запрос     2       "
               "     501       Буфер: 00 01 00 00 00 06 05 06 00 10 00 03"
               "  | tcp tid=1 pid=0 len=6 unit=5 fc=6 (Write Single Register) addr=16 value=3",
               "7           21.12.2026 10:00:01.510  10.0.0.5:40000         RS-485 запрос  2       "
               "     501       Буфер: 05 06 00 10 00 03 C9 8A"
               "  | rtu unit=5 fc=6 (Write Single Register) addr=16 value=3 crc=ok",
               "8           21.12.2026 10:00:01.530  10.0.0.5:40000         RS-485 ответ   2       "
               "     501       Буфер: 05 86 02 82 60"
               "  | rtu unit=5 fc=6 (Write Single Register) exception=2 (Illegal Data Address) "
               "crc=ok",
               "9           21.12.2026 10:00:01.535  10.0.0.5:40000         TCP ответ      2       "
               "     501       Буфер: 00 01 00 00 00 03 05 86 02"
               "  | tcp tid=1 pid=0 len=3 unit=5 fc=6 (Write Single Register) exception=2 (Illegal "
               "Data Address)",
           });
    // Types may be given by name and by number in one list; 6 is the RS-485 response. Relative
    // time counts from the first record shown and not from the start of the log: id 3 at .105 is
    // 0.000, id 4 at .140 is 0.035 and id 11 at 2.005 is 1.900.
    QTest::newRow("-t rel --rs485 1 --type rs485-request,6")
        << QStringList{"-t", "rel", "--rs485", "1", "--type", "rs485-request,6"}
        << lines({
               header,
               "3           0.000                    192.168.1.10:50312     RS-485 запрос  1       "
               "     502       Буфер: 01 03 00 7C 00 02 05 D3",
               "4           0.035                    192.168.1.10:50312     RS-485 ответ   1       "
               "     502       Буфер: 01 03 04 00 0A 01 02 5A 60",
               "11          1.900                    192.168.1.10:50312     RS-485 запрос  1       "
               "     502       Буфер: 01 03 00 12 00 01 24 0E",
           });
    // Delta is the time since the record shown before: 145 - 140 = 5 ms for id 5, then 1500 - 145
    // = 1355 ms for id 6. The lower bound is inclusive, since id 4 lies exactly on it. The command
    // response between ids 5 and 6 has no time and so does not pass a time range. The two bounds
    // are written in two different date forms.
    QTest::newRow("-t delta --since --until -c 3")
        << QStringList{"-t",      "delta",
                       "--since", "2026-12-21 10:00:00.140",
                       "--until", "21.12.2026 10:00:02",
                       "-c",      "3"}
        << lines({
               header,
               "4           0.000                    192.168.1.10:50312     RS-485 ответ   1       "
               "     502       Буфер: 01 03 04 00 0A 01 02 5A 60",
               "5           0.005                    192.168.1.10:50312     TCP ответ      1       "
               "     502       Буфер: 00 11 00 00 00 07 01 03 04 00 0A 01 02",
               "6           1.355                    10.0.0.5:40000         TCP запрос     2       "
               "     501       Буфер: 00 01 00 00 00 06 05 06 00 10 00 03",
           });
    // The row's name gives the types by number and the arguments give the same two by name. The
    // command response keeps a blank time cell under this display as well.
    QTest::newRow("-t epoch --type 1,3")
        << QStringList{"-t", "epoch", "--type", "connection,command"}
        << lines({
               header,
               "1           1797847200.000                                  Подключение            "
               "               IP адрес: 192.168.1.10, IP порт: 50312.",
               "                                                                                   "
               "               value501: 2, value502: 100",
           });
    // The tsv header has the columns of the text form without their padding; --decode adds one
    // more at the end.
    const QString tsvHeader = QStringLiteral(
        "ID\tДата/Время\tАдрес клиента\tТип сообщения\tRS-485 порт\tTCP порт\tОписание сообщения");
    QTest::newRow("tsv -c 3") << QStringList{"--format", "tsv", "-c", "3"}
                              << lines({
                                     tsvHeader,
                                     "1\t21.12.2026 10:00:00.000\t\tПодключение\t\t\tIP адрес: "
                                     "192.168.1.10, IP порт: 50312.",
                                     "2\t21.12.2026 10:00:00.100\t192.168.1.10:50312\tTCP "
                                     "запрос\t1\t502\tБуфер: 00 11 00 00 00 06 01 03 00 7C 00 02",
                                     "3\t21.12.2026 10:00:00.105\t192.168.1.10:50312\tRS-485 "
                                     "запрос\t1\t502\tБуфер: 01 03 00 7C 00 02 05 D3",
                                 });
    // The command response gives no line, as it gives no row, and is not counted.
    QTest::newRow("tsv --decode --type command,2 -c 2")
        << QStringList{"--format", "tsv", "--decode", "--type", "command,2", "-c", "2"}
        << lines({
               tsvHeader + "\tModbus",
               "2\t21.12.2026 10:00:00.100\t192.168.1.10:50312\tTCP запрос\t1\t502\tБуфер: 00 11 "
               "00 00 00 06 01 03 00 7C 00 02"
               "\ttcp tid=17 pid=0 len=6 unit=1 fc=3 (Read Holding Registers) addr=124 qty=2",
               "6\t21.12.2026 10:00:01.500\t10.0.0.5:40000\tTCP запрос\t2\t501\tБуфер: 00 01 00 00 "
               "00 06 05 06 00 10 00 03"
               "\ttcp tid=1 pid=0 len=6 unit=5 fc=6 (Write Single Register) addr=16 value=3",
           });
    // Without --decode a record has no "modbus" member. The buffer is given as hex digits without
    // the blanks of the text form.
    QTest::newRow("jsonl")
        << QStringList{"--format", "jsonl", "-c", "2"}
        << lines({
               R"({"class":"EventConnection","type":1,"value102":1,"id":1,"timeSec":1797847200,"timeMsec":0,"ipAddress":"192.168.1.10","ipPort":50312})",
               R"({"class":"EventTCPRequest","type":2,"value102":1,"id":2,"timeSec":1797847200,"timeMsec":100,"clientAddress":"192.168.1.10:50312","tcpPort":502,"rs485Port":1,"buffer":"0011000000060103007C0002"})",
           });
    // The order is the log's and not that of the types given. Unlike in tsv, the command response
    // is a record here and takes the third place of -c 3. The CRC bytes 5A 60 are read low byte
    // first: 0x605A is 24666. The registers 000A and 0102 are 10 and 258.
    QTest::newRow("jsonl --decode --type 3,4,6")
        << QStringList{"--format", "jsonl", "--decode", "--type", "3,4,6", "-c", "3"}
        << lines({
               R"({"class":"EventSerialResponse","type":6,"value102":1,"id":4,"timeSec":1797847200,"timeMsec":140,"clientAddress":"192.168.1.10:50312","tcpPort":502,"rs485Port":1,"buffer":"010304000A01025A60","modbus":{"frame":"rtu","unitId":1,"function":3,"functionName":"Read Holding Registers","byteCount":4,"registers":[10,258],"crc":24666,"crcExpected":24666,"crcOk":true,"ok":true}})",
               R"({"class":"EventTCPResponse","type":4,"value102":1,"id":5,"timeSec":1797847200,"timeMsec":145,"clientAddress":"192.168.1.10:50312","tcpPort":502,"rs485Port":1,"buffer":"001100000007010304000A0102","modbus":{"frame":"tcp","transactionId":17,"protocolId":0,"length":7,"unitId":1,"function":3,"functionName":"Read Holding Registers","byteCount":4,"registers":[10,258],"ok":true}})",
               R"({"class":"ResponseGeneric","type":3,"value102":0,"value501":2,"value502":100})",
           });
    // One table serves all packet classes, so the columns that a class lacks stay empty. The lower
    // bound is exactly the time of id 11 and lets that event alone through. Its CRC bytes 24 0E
    // read as 0x0E24 = 3620 where 0x0F24 = 3876 is right, which gives crcOk and ok false while the
    // problem column stays empty.
    QTest::newRow("csv --decode bad crc")
        << QStringList{"--format", "csv", "--decode", "--since", "@1797847202.005"}
        << QByteArray("class,type,value102,id,timeSec,timeMsec,ipAddress,ipPort,clientAddress,"
                      "tcpPort,rs485Port,buffer,value501,value502,"
                      "modbus.frame,modbus.transactionId,modbus.protocolId,modbus.length,modbus."
                      "unitId,modbus.function,modbus.functionName,"
                      "modbus.exceptionCode,modbus.exceptionName,modbus.address,modbus.quantity,"
                      "modbus.writeAddress,modbus.writeQuantity,"
                      "modbus.byteCount,modbus.value,modbus.registers,modbus.coils,modbus.data,"
                      "modbus.crc,modbus.crcExpected,modbus.crcOk,"
                      "modbus.ok,modbus.problem\r\n"
                      "EventSerialRequest,5,1,11,1797847202,5,,,192.168.1.10:50312,502,1,"
                      "010300120001240E,,,"
                      "rtu,,,,1,3,Read Holding Registers,,,18,1,,,,,,,,3620,3876,false,false,\r\n");
}

// Runs each row twice, from a file and from standard input, and wants the same bytes both times.
void TestZvbDump::records()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, expected);
    // This appends to the arguments themselves, so the path is their last element and can be
    // replaced by "-" for the second run.
    const Run run = runDump(arguments << sample);
    QCOMPARE(run.code, 0);
    // Comparing as text shows Cyrillic letters in a failure message instead of escaped bytes.
    QCOMPARE(QString::fromUtf8(run.out), QString::fromUtf8(expected));

    // The same bytes through standard input.
    arguments.last() = QStringLiteral("-");
    QFile file(sample);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const Run piped = runDump(arguments, file.readAll());
    QCOMPARE(piped.code, 0);
    QCOMPARE(piped.out, run.out);
}

// The client address of the one packet is "hi" in quotes, a comma, a line feed, the byte 0x01, the
// byte 0xFF, which no UTF-8 text holds, and the two bytes of the letter я. Each format has its own
// way to keep such a field from breaking the record.
void TestZvbDump::textFieldsStayRecords_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("expected");
    // U+FFFD in UTF-8, which takes the place of a byte that cannot be decoded.
    const QByteArray replacement("\xEF\xBF\xBD");
    // JSON escapes the quotes, the line feed and the control character, so the record stays on one
    // line. The invalid byte alone becomes U+FFFD.
    QTest::newRow("jsonl escapes, invalid UTF-8 replaced")
        << QStringList{"--format", "jsonl"}
        << R"({"class":"EventTCPRequest","type":2,"value102":1,"id":1,"timeSec":1797847200,"timeMsec":0,)"
           R"("clientAddress":"\"hi\",\n\u0001)"
               + replacement
               + R"(я","tcpPort":502,"rs485Port":1,"buffer":"00"})"
                 "\n";
    // In csv the field is put in quotes and its own quotes are doubled. The line feed and 0x01
    // stay as they are, so this row spans two lines of the file and is still one record.
    QTest::newRow("csv quoted as RFC 4180 says")
        << QStringList{"--format", "csv"}
        << "class,type,value102,id,timeSec,timeMsec,ipAddress,ipPort,clientAddress,tcpPort,"
           "rs485Port,buffer,value501,value502\r\n"
           "EventTCPRequest,2,1,1,1797847200,0,,,\"\"\"hi\"\",\n\x01"
               + replacement + "я\",502,1,00,,\r\n";
    // A text row has no quoting, so the line feed, 0x01 and 0xFF each turn into U+FFFD: three in a
    // row, and the record keeps to its line.
    QTest::newRow("text on one line")
        << QStringList{"-t", "epoch"}
        << "ID          Дата/Время               Адрес клиента          Тип сообщения  RS-485 порт "
           " TCP порт  Описание сообщения\n"
           "1           1797847200.000           \"hi\","
               + replacement.repeated(3)
               + "я              TCP запрос     1            502       Буфер: 00\n";
    // The exchange of that request: a frame too short to be answered.
    QTest::newRow("exchanges, csv")
        << QStringList{"--exchanges", "--format", "csv"}
        << "start,client,tcp_port,rs485_port,unit,fc,status,exception,total_ms,line_ms,"
           "tcp_request_id,rs485_request_id,rs485_response_id,tcp_response_id\r\n"
           "1797847200000,\"\"\"hi\"\",\n\x01"
               + replacement + "я\",502,1,,,malformed,,,,1,,,\r\n";
    // Members without a value are null and not left out, so a reader finds the same keys in each
    // line. One byte of frame gives no unit and no function, and the request's own id is the
    // single id known.
    QTest::newRow("exchanges, jsonl")
        << QStringList{"--exchanges", "--format", "jsonl"}
        << R"({"start":1797847200000,"client":"\"hi\",\n\u0001)" + replacement
               + R"(я","tcp_port":502,"rs485_port":1,"unit":null,"fc":null,"addr":null,"qty":null,)"
                 R"("status":"malformed","exception":null,"total_ms":null,"line_ms":null,)"
                 R"("tcp_request_id":1,"rs485_request_id":null,"rs485_response_id":null,)"
                 R"("tcp_response_id":null})"
                 "\n";
    // The 90 blanks are the columns from the unit to the line time, which this exchange has no
    // values for. The ids show "-" for each of the three missing parts.
    QTest::newRow("exchanges, text on one line")
        << QStringList{"--exchanges", "-t", "epoch"}
        << "Начало                   Клиент                 TCP порт  RS-485 порт  Устройство  "
           "Функция                      Адрес  Кол-во  Ответ, мс  Линия, мс  ID                  "
           "     Результат\n"
           "1797847200.000           \"hi\","
               + replacement.repeated(3) + "я              502       1" + QByteArray(90, ' ')
               + "1/-/-/-" + QByteArray(18, ' ') + "malformed\n";
    // The filter names the status the exchange gets, so the row also shows that a frame too short
    // to decode can still be found by its status.
    QTest::newRow("exchanges, tsv on one line")
        << QStringList{"--exchanges", "--format",          "tsv", "-t", "epoch",
                       "--filter",    "status = malformed"}
        << "Начало\tКлиент\tTCP порт\tRS-485 порт\tУстройство\tФункция\tАдрес\tКол-во\tОтвет, "
           "мс\tЛиния, мс\tID TCP запроса\tID RS-485 запроса\tID RS-485 ответа\tID TCP "
           "ответа\tРезультат\n"
           "1797847200.000\t\"hi\","
               + replacement.repeated(3) + "я\t502\t1\t\t\t\t\t\t\t1\t\t\t\tmalformed\n";
}

// Text fields of any bytes leave one record per line (text, jsonl) or per quoted row (csv).
void TestZvbDump::textFieldsStayRecords()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, expected);
    const QString path =
        writeLog(QStringLiteral("text.zvb"),
                 traffic<EventTCPRequest>(1, t0, 0, "\"hi\",\n\x01\xFF\xD1\x8F", 502, 1, "00"));
    const Run run = runDump(arguments << path);
    QCOMPARE(run.code, 0);
    QCOMPARE(run.out, expected);
}

// Each row is one log and the zone it is shown in. The rows sit on the edges where a time
// conversion that takes one offset for a whole log, or signed seconds, gives a wrong answer.
void TestZvbDump::localTime_data()
{
    QTest::addColumn<QString>("zone");
    QTest::addColumn<QList<qint64>>("secs");
    QTest::addColumn<QList<int>>("msecs");
    // Berlin moves to 03:00 at 29.03.2026 01:00 UTC and back to 02:00 at 25.10.2026 01:00 UTC.
    QTest::newRow("Berlin, one log across both changes")
        << "Europe/Berlin"
        << QList<qint64>{1774745999, 1774746000, 1774746000, 1792889999, 1792890000, 1792893600}
        << QList<int>{999, 0, 1, 999, 0, 0};
    QTest::newRow("Kolkata, half an hour ahead")
        << "Asia/Kolkata" << QList<qint64>{t0} << QList<int>{5};
    // The milliseconds are not limited to 999: 65535 of them carry over into the minutes, and
    // 10:00:00 becomes 10:01:05.535.
    QTest::newRow("timeMsec past a second") << "UTC" << QList<qint64>{t0} << QList<int>{65535};
    // The low 32 bits of -1 are 4294967295, which is 07.02.2106 06:28:15 UTC and not a second
    // before 1970.
    QTest::newRow("timeSec -1 read as unsigned") << "UTC" << QList<qint64>{-1} << QList<int>{0};
    // The two times are one day apart, 28.02.2100 and 01.03.2100. A rule that took each fourth
    // year for a leap year would show 29.02.2100 for the second.
    QTest::newRow("2100 is no leap year")
        << "UTC" << QList<qint64>{4107456000, 4107542400} << QList<int>{0, 0};
}

// Local time as the device window shows it: the low 32 bits of timeSec unsigned, plus timeMsec.
void TestZvbDump::localTime()
{
    QFETCH(QString, zone);
    QFETCH(QList<qint64>, secs);
    QFETCH(QList<int>, msecs);
    // An unknown zone name would make the expected texts empty, so the test stops here if the
    // system has no data for the zone.
    const QTimeZone timeZone(zone.toLatin1());
    QVERIFY(timeZone.isValid());
    QByteArray log;
    QStringList expected;
    for (int i = 0; i < secs.size(); ++i) {
        // The expected text is worked out by Qt from the same numbers, the seconds cut to 32 bits
        // and widened again before the multiplication, which would overflow in 32 bits. In Berlin
        // 1774745999.999 is 01:59:59.999 and 1 ms later it is 03:00:00.000.
        log += traffic<EventTCPRequest>(1, secs[i], quint16(msecs[i]), "c", 502, 1, "00");
        expected << QDateTime::fromMSecsSinceEpoch(qint64(quint32(secs[i])) * 1000 + msecs[i],
                                                   timeZone)
                        .toString(QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz"));
    }
    const Run run = runDump({writeLog(QStringLiteral("time.zvb"), log)}, QByteArray(), zone);
    QCOMPARE(run.code, 0);
    QStringList shown;
    // The first line is the header. The id column is 12 characters wide and dd.MM.yyyy
    // hh:mm:ss.zzz takes 23; both hold ASCII here, so counting bytes finds the time cell although
    // Cyrillic text follows it.
    for (const QByteArray &row : run.out.split('\n').mid(1, secs.size()))
        shown << QString::fromUtf8(row.mid(12, 23));
    QCOMPARE(shown, expected);
}

// The figures come from sampleLog(): the unanswered ones are ids 10 and 11, and an exception
// counts as a response too.
void TestZvbDump::stats_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("expected");
    // A TCP frame has no CRC, so the text table shows "-" for it. The bad RS-485 request is
    // counted as a request, as a bad CRC and as unanswered.
    QTest::newRow("text") << QStringList()
                          << lines({
                                 "port          requests responses exceptions bad-crc malformed "
                                 "unanswered unmatched  min-ms median-ms  max-ms",
                                 "TCP 501              1         1          1       -         0    "
                                 "      0         0      35        35      35",
                                 "TCP 502              2         1          0       -         0    "
                                 "      1         0      45        45      45",
                                 "RS-485 1             2         1          0       1         0    "
                                 "      1         0      35        35      35",
                                 "RS-485 2             1         1          1       0         0    "
                                 "      0         0      20        20      20",
                             });
    // RS-485 port 2 stays in the table because its events carry TCP port 501. In jsonl the count
    // of bad CRCs on a TCP port is 0 and not a dash.
    QTest::newRow("jsonl --port 501")
        << QStringList{"--format", "jsonl", "--port", "501"}
        << lines({
               R"({"port":"tcp","number":501,"requests":1,"responses":1,"exceptions":1,"badCrc":0,"malformed":0,"unanswered":0,"unmatched":0,"minMs":35,"medianMs":35,"maxMs":35})",
               R"({"port":"rs485","number":2,"requests":1,"responses":1,"exceptions":1,"badCrc":0,"malformed":0,"unanswered":0,"unmatched":0,"minMs":20,"medianMs":20,"maxMs":20})",
           });
    // The statistics see just the packets that pass the filter. With the requests gone both
    // responses are unmatched, and there is no pair left to take a time from, so the three times
    // are empty.
    QTest::newRow("csv, responses only")
        << QStringList{"--format", "csv", "--type", "tcp-response"}
        << QByteArray("port,number,requests,responses,exceptions,badCrc,malformed,unanswered,"
                      "unmatched,minMs,medianMs,maxMs\r\n"
                      "tcp,501,0,1,1,0,0,0,1,,,\r\n"
                      "tcp,502,0,1,0,0,0,0,1,,,\r\n");
}

void TestZvbDump::stats()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, expected);
    const Run run = runDump(arguments << "--stats" << sample);
    QCOMPARE(run.code, 0);
    QCOMPARE(QString::fromUtf8(run.out), QString::fromUtf8(expected));
}

// Three kinds of fault: a byte that MessagePack does not define, a value that is well formed but
// has the wrong shape for a packet, and a packet with a number out of range.
void TestZvbDump::decodingErrorKeepsEarlierRecords_data()
{
    QTest::addColumn<QByteArray>("bad");
    QTest::addColumn<QByteArray>("error");
    QTest::newRow("undefined byte") << QByteArray("\xC1", 1) << QByteArray("parse error");
    // 0x93 begins an array of three, here three empty maps, while a packet is an array of two and
    // begins with 0x92.
    QTest::newRow("array of three") << QByteArray("\x93\x80\x80\x80", 4) << QByteArray("bad cast");
    EventTCPRequest wide;
    // An encoded default packet, changed in place in the next statement. CD 01 2E is the key 302
    // of tcpPort and 00 its value; the value is replaced by CE 00 01 00 00, a 32-bit 65536, one
    // more than a 16-bit port can hold.
    QByteArray body = bytesOf(wide);
    QTest::newRow("tcpPort 65536") << body.replace(
        QByteArray("\xCD\x01\x2E\x00", 4), QByteArray("\xCD\x01\x2E\xCE\x00\x01\x00\x00", 8))
                                   << QByteArray("bad cast");
}

// The records before the fault are printed, then the fault on standard error, exit 1; also
// when the fault lies beyond the first chunk read.
void TestZvbDump::decodingErrorKeepsEarlierRecords()
{
    QFETCH(QByteArray, bad);
    QFETCH(QByteArray, error);
    QByteArray log;
    const QByteArray one = traffic<EventTCPRequest>(1, t0, 0, "c", 502, 1, "00");
    // Enough packets for about 3 MiB, so the fault comes after the first chunk and the earlier
    // records must have been kept across the reads.
    const int before = (3 << 20) / one.size();
    for (int i = 0; i < before; ++i)
        log += one;
    const QString path = writeLog(QStringLiteral("bad.zvb"), log + bad + one);
    // jsonl has no header line, so the number of lines below is the number of packets before the
    // fault. The good packet after it must not be printed.
    const Run run = runDump({"--format", "jsonl", path});
    QCOMPARE(run.code, 1);
    QCOMPARE(run.out.count('\n'), before);
    QVERIFY2(run.err.endsWith(": " + error + '\n'), run.err.constData());
    QVERIFY2(run.err.contains(path.toUtf8()), run.err.constData());
}

// Each name is taken inside the temporary folder. An empty output means that the dump goes to
// standard output.
void TestZvbDump::unreadableFile_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QByteArray>("reason");
    QTest::newRow("missing") << "missing.zvb" << QString()
                             << QByteArray("No such file or directory");
    QTest::newRow("folder without logs")
        << "empty" << QString() << QByteArray("no log files (*.zvb) in this folder");
    // The input is readable here, so the message has to name the output file and not the log.
    QTest::newRow("output in a missing folder")
        << "sample.zvb"
        << "no/such/dump.txt" << QByteArray("No such file or directory");
}

// Exit 2 with a message that names the file and the reason.
void TestZvbDump::unreadableFile()
{
    QFETCH(QString, input);
    QFETCH(QString, output);
    QFETCH(QByteArray, reason);
    QStringList arguments{QDir::cleanPath(dir.filePath(input))};
    // The path the message must hold: the output where the row gives one, otherwise the input. It
    // is cleaned first, so that it is compared in one plain form.
    const QString named = output.isEmpty() ? arguments.first() : dir.filePath(output);
    if (!output.isEmpty())
        arguments << "-o" << named;
    const Run run = runDump(arguments);
    QCOMPARE(run.code, 2);
    QVERIFY2(run.err.contains(named.toUtf8()) && run.err.contains(reason), run.err.constData());
}

// The log is read in chunks, and a packet that straddles two of them must come out whole. The rows
// cover many small packets, packets larger than a chunk, and logs that end badly after the
// packets.
void TestZvbDump::valuesCutByChunksStayWhole_data()
{
    QTest::addColumn<int>("bufferBytes");
    QTest::addColumn<int>("packets");
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<int>("code");
    QTest::newRow("many small packets") << 40 << 60000 << QByteArray() << 0;
    QTest::newRow("packets longer than a chunk") << (3 << 20) << 3 << QByteArray() << 0;
    // The decoder stops at a top-level value that is not an array, here in the second chunk.
    QTest::newRow("stops at a value that is no array") << 40 << 60000 << QByteArray("\x05", 1) << 0;
    // 92 82 65 begins an array of two, a map of two and its first key, and then the log ends. That
    // is a packet cut short, as in a log still being written: the dump ends with 0 and says on
    // standard error that the bytes do not make a whole packet.
    QTest::newRow("cut last packet") << 40 << 60000 << QByteArray("\x92\x82\x65", 3) << 0;
    // An undefined byte at the very end is still damage: exit 1, but the packets before it are all
    // printed.
    QTest::newRow("last value bad") << 40 << 60000 << QByteArray("\xC1", 1) << 1;
}

void TestZvbDump::valuesCutByChunksStayWhole()
{
    QFETCH(int, bufferBytes);
    QFETCH(int, packets);
    QFETCH(QByteArray, tail);
    QFETCH(int, code);
    QByteArray log;
    // The buffer is given as hex digits, and the csv shows just as many digits again, so the last
    // comparison of a row can be built from the same number.
    const QByteArray hex = QByteArray(bufferBytes, 'A');
    for (int i = 0; i < packets; ++i)
        log += traffic<EventSerialRequest>(quint32(i), t0, 0, "c", 502, 1, hex);
    // A packet is put behind the integer, so that the count of rows shows that reading stopped
    // there and did not skip the one value.
    if (tail == "\x05")
        log += tail + traffic<EventSerialRequest>(quint32(packets), t0, 0, "c", 502, 1, hex);
    else
        log += tail;
    const QString path = writeLog(QStringLiteral("big.zvb"), log);
    const Run run = runDump({"--format", "csv", path});
    QCOMPARE(run.code, code);
    const QList<QByteArray> rows = run.out.split('\n');
    QCOMPARE(rows.size(), packets + 2); // header and the empty piece after the last line end
    // Looks at each row's id, since the right number of rows could still hide one packet lost and
    // another given twice.
    for (int i = 0; i < packets; ++i)
        QVERIFY(rows[i + 1].startsWith("EventSerialRequest,5,1," + QByteArray::number(i) + ','));
    QCOMPARE(rows[1], "EventSerialRequest,5,1,0,1797847200,0,,,c,502,1,"
                          + QByteArray(bufferBytes, 'A') + ",,\r");
    // The note belongs to the packet cut short alone. The integer and the undefined byte must not
    // be reported that way.
    QCOMPARE(run.err.contains("do not make a whole packet"), tail.startsWith('\x92'));
}

// A header that claims 4 GiB must not make the dumper read the rest of the log into memory.
void TestZvbDump::valueThatNeverEndsIsDamage()
{
    QByteArray log;
    for (quint32 i = 0; i < 3; ++i)
        log += traffic<EventSerialRequest>(i, t0, 0, "c", 502, 1, "0103");
    // 92 begins an array of two and DB FF FF FF FF a string of 4294967295 bytes. Of these 80 MiB
    // follow, well over the 32 MiB at which the dumper gives up, so the limit is met before the
    // file ends.
    log += QByteArray("\x92\xDB\xFF\xFF\xFF\xFF", 6) + QByteArray(80 << 20, 'A');
    const QString path = writeLog(QStringLiteral("damaged.zvb"), log);
    const Run run = runDump({"--format", "csv", path});
    QCOMPARE(run.code, 1);
    // The header and the three packets before the damage.
    QCOMPARE(run.out.count('\n'), 4);
    QVERIFY2(run.err.contains(path.toUtf8() + ": a value longer than 32 MiB"), run.err.constData());
}

// A value that is not an array ends the log without making it damaged: exit 0 when packets came
// before it. The note must tell where it begins and how much is left unread.
void TestZvbDump::valueThatIsNoPacketEndsTheLog_data()
{
    QTest::addColumn<int>("before"); // packets before the value
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("fromStdin");
    QTest::addColumn<QByteArray>("note"); // %1: where the value begins
    // For a file the bytes up to its end are known from its size. On standard input there is no
    // such size, and the note below counts the bytes that were read.
    const QByteArray toEnd(
        "the value at byte %1 is not a packet; the %2 bytes from there to the end are ignored");
    const QByteArray read("the value at byte %1 is not a packet; it and the rest are ignored (%2 "
                          "bytes read from there)");
    QTest::newRow("integer") << 3 << QByteArray("\x05", 1) << false << toEnd;
    QTest::newRow("map in the second chunk")
        << 6000 << QByteArray("\x81\x01\x02", 3) << false << toEnd;
    // DA begins a string with a two-byte length, of which one byte is there. It is cut, but it
    // could not have become a packet, so the note is the one for a value that is no packet.
    QTest::newRow("cut str at the end") << 3 << QByteArray("\xDA\x00", 2) << false << toEnd;
    QTest::newRow("integer on standard input") << 3 << QByteArray("\x05", 1) << true << read;
    // With nothing before the value the input holds no packet at all, and that turns exit 0 into
    // exit 1.
    QTest::newRow("first byte nil") << 0 << QByteArray("\xC0", 1) << false << toEnd;
}

void TestZvbDump::valueThatIsNoPacketEndsTheLog()
{
    QFETCH(int, before);
    QFETCH(QByteArray, value);
    QFETCH(bool, fromStdin);
    QFETCH(QByteArray, note);
    QByteArray log;
    const QByteArray hex(400, 'A'); // 6000 of them pass the first chunk
    for (int i = 0; i < before; ++i)
        log += traffic<EventSerialRequest>(quint32(i), t0, 0, "c", 502, 1, hex);
    // Makes sure that the row for the second chunk does what its name says: if the packets became
    // smaller, 6000 of them might fit into 1 MiB and the row would prove nothing.
    QVERIFY(before < 6000 || log.size() > (1 << 20));
    const int stop = log.size();
    // what follows the value is not read as packets either
    log += value;
    // The one-byte values are complete, so a good packet can follow them. The longer rows end with
    // the value, and the cut string has to: a packet behind it would be taken for its missing
    // bytes.
    if (value.size() == 1)
        log += traffic<EventSerialRequest>(99, t0, 0, "c", 502, 1, "0103");
    const QString path = writeLog(QStringLiteral("stop.zvb"), log);
    const Run run =
        fromStdin ? runDump({"--format", "csv", "-"}, log) : runDump({"--format", "csv", path});
    // With no packet before it the file holds none: no log at all.
    QCOMPARE(run.code, before == 0 ? 1 : 0);
    // One line for each packet before the value and one for the header, which is printed even when
    // there is no packet.
    QCOMPARE(run.out.count('\n'), before + 1);
    // The first arg() fills %1 with the offset of the value and the second fills %2 with the bytes
    // from it to the end, the value itself included.
    const QByteArray expected =
        (fromStdin ? QByteArray("standard input") : path.toUtf8()) + ": "
        + QString::fromLatin1(note).arg(stop).arg(log.size() - stop).toUtf8();
    QVERIFY2(run.err.contains(expected), run.err.constData());
    QVERIFY(!run.err.contains("do not make a whole packet"));
}

// Exit 1 is for content that holds no packet and exit 0 for an empty log or one whose packets are
// merely not shown. The rows lie on both sides of that line.
void TestZvbDump::fileWithoutPackets_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("fromStdin");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("code");

    const QByteArray request = traffic<EventTCPRequest>(1, t0, 0, "c", 502, 1, "0103");
    // The letter p is the byte 0x70, which MessagePack reads as the integer 112. A text file thus
    // stops at its first byte and is not a parse error.
    QTest::newRow("a text file") << QByteArray("port = 502\nhost = 10.0.0.1\n") << false
                                 << QStringList() << 1;
    QTest::newRow("a text file on standard input")
        << QByteArray("hello\n") << true << QStringList() << 1;
    QTest::newRow("a map") << QByteArray("\x81\x01\x02", 3) << false
                           << QStringList{"--format", "jsonl"} << 1;
    // These bytes do begin with an array of two, but no packet is completed before they end, so
    // the input is no log either.
    QTest::newRow("the first bytes of a packet")
        << request.left(request.size() / 2) << false << QStringList() << 1;
    QTest::newRow("statistics of a text file")
        << QByteArray("hello\n") << false << QStringList{"--stats"} << 1;
    // Nothing was read and nothing was wrong: a recorder that has seen no event yet leaves such a
    // file.
    QTest::newRow("empty: an empty log") << QByteArray() << false << QStringList() << 0;
    QTest::newRow("empty on standard input") << QByteArray() << true << QStringList() << 0;
    // Packets, though none passes the filter or gets a record: a log.
    QTest::newRow("a command response only")
        << command(1, 1) << false << QStringList{"--format", "tsv"} << 0;
    // A packet was decoded and then left out by the port. What counts for the exit code is that it
    // was there.
    QTest::newRow("filtered out") << request << false << QStringList{"--port", "501"} << 0;
}

// A file that is not empty but holds no packet at all is no log: exit 1 with a line saying
// so, so that a script tells a text file from a log.
void TestZvbDump::fileWithoutPackets()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, fromStdin);
    QFETCH(QStringList, options);
    QFETCH(int, code);
    const QString path = writeLog(QStringLiteral("nothing.zvb"), content);
    const Run run = fromStdin ? runDump(options + QStringList{"-"}, content)
                              : runDump(options + QStringList{path});
    QCOMPARE(run.code, code);
    // The line gives the full size of the input, so it is compared whole and not by a part of it.
    const QByteArray line = (fromStdin ? QByteArray("standard input") : path.toUtf8())
                            + ": no packet in its " + QByteArray::number(content.size())
                            + " bytes; it is not a ZVB log\n";
    // Checks both ways: the line is there on exit 1 and missing on exit 0. A false alarm on a good
    // log fails as much as silence on a text file.
    QCOMPARE(run.err.contains(line), code == 1);
    if (code == 0)
        QVERIFY2(!run.err.contains("no packet"), run.err.constData());
}

// The last row has no option, and there standard error must stay empty even though the same
// packets are decoded.
void TestZvbDump::diagnosticsGoToStandardError_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("shown");
    QTest::newRow("-v") << QStringList{"-v"} << true;
    QTest::newRow("--verbose") << QStringList{"--verbose"} << true;
    QTest::newRow("neither: records only") << QStringList() << false;
}

// With -v the protocol's diagnostic lines go to standard error, never among the records;
// without it nowhere.
void TestZvbDump::diagnosticsGoToStandardError()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, shown);
    const Run sampleRun = runDump(arguments + QStringList{"--format", "jsonl", sample});
    QCOMPARE(sampleRun.code, 0);
    // The sample holds one connection, and that class alone reports its making and its end. Both
    // lines being there also shows that the packet was freed.
    QCOMPARE(sampleRun.err,
             shown ? QByteArray("Creating EventConnection\nDestroying EventConnection\n")
                   : QByteArray());
    // The records must be the same bytes with and without -v, so a program that reads them need
    // not care about the option.
    QCOMPARE(sampleRun.out, runDump({"--format", "jsonl", sample}).out);

    QByteArray seven = connection(1, t0, 0, "x", 1);
    // Pins down the encoding before the byte is changed: an array of two, a map of two, the key
    // 101 and its value, the type. Should the encoding change, this fails instead of the wrong
    // byte being set.
    QCOMPARE(seven.left(4), QByteArray("\x92\x82\x65\x01", 4));
    seven[3] = 7; // the header's type
    const QString path = writeLog(QStringLiteral("seven.zvb"), seven + command(1, 1));
    // A packet of unknown type is passed over and the one behind it is still printed, with exit 0.
    // The trouble is reported with -v alone.
    const Run run = runDump(arguments + QStringList{"--format", "jsonl", path});
    QCOMPARE(run.code, 0);
    QCOMPARE(
        run.out,
        QByteArray(R"({"class":"ResponseGeneric","type":3,"value102":0,"value501":1,"value502":1})"
                   "\n"));
    QCOMPARE(run.err.contains("Error - packet type 7 unknown\n"), shown);
    if (!shown)
        QCOMPARE(run.err, QByteArray());
}

// The message is the beginning of the line, so a row may leave out the rest, such as the list of
// types after the first one.
void TestZvbDump::badValues_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    const QString type = QStringLiteral("is not a packet type; use 1 connection");
    const QString time = QStringLiteral("is not a time; use yyyy-MM-dd hh:mm:ss[.zzz]");
    QTest::newRow("--type 7") << QStringList{"--type", "7"} << "--type: \"7\" " + type;
    // In a list the message names the one item that is wrong, "0" here, and not the whole value
    // "1,0".
    QTest::newRow("--type 0") << QStringList{"--type", "1,0"} << "--type: \"0\" " + type;
    QTest::newRow("--type misspelt")
        << QStringList{"--type", "tcp-request,tcp-reqest"} << "--type: \"tcp-reqest\" " + type;
    // A list of empty items has no single culprit, so the message gives the value as it was typed.
    QTest::newRow("--type empty") << QStringList{"--type", ","} << "--type: \",\" " + type;
    QTest::newRow("--port 65536") << QStringList{"--port", "502,65536"}
                                  << "--port: \"65536\" is not a TCP port number (0 to 65535)";
    QTest::newRow("--port word") << QStringList{"--port", "modbus"}
                                 << "--port: \"modbus\" is not a TCP port number";
    QTest::newRow("--port -1") << QStringList{"--port", "-1"}
                               << "--port: \"-1\" is not a TCP port number";
    QTest::newRow("--port empty") << QStringList{"--port", ""} << "--port: \"\" names no port";
    // The RS-485 port fits into one byte, so 256 is the first number that is refused, as 65536 is
    // for a TCP port.
    QTest::newRow("--rs485 256") << QStringList{"--rs485", "256"}
                                 << "--rs485: \"256\" is not an RS-485 port number (0 to 255)";
    QTest::newRow("--since month 13") << QStringList{"--since", "2026-13-01 10:00:00"}
                                      << "--since: \"2026-13-01 10:00:00\" " + time;
    QTest::newRow("--since no time")
        << QStringList{"--since", "yesterday"} << "--since: \"yesterday\" " + time;
    // The @ form takes seconds since 1970. A word that some number readers accept is refused here,
    // and in the next row a negative number.
    QTest::newRow("--until @nan") << QStringList{"--until", "@nan"} << "--until: \"@nan\" " + time;
    QTest::newRow("--until @-1") << QStringList{"--until", "@-1"} << "--until: \"@-1\" " + time;
    // Without seconds the time is 10:00:00, one second before the lower bound. Such a range would
    // be empty, so it is refused rather than giving a dump with no records.
    QTest::newRow("--until not after --since")
        << QStringList{"--since", "2026-12-21 10:00:01", "--until", "21.12.2026 10:00"}
        << "--until: \"21.12.2026 10:00\" is not after --since";
    QTest::newRow("-c many") << QStringList{"-c", "many"}
                             << "-c: \"many\" is not a number of records";
    QTest::newRow("-t clock") << QStringList{"-t", "clock"} << "unknown time display \"clock\"";
    QTest::newRow("--format xml") << QStringList{"--format", "xml"} << "unknown format \"xml\"";
    // From here on the values are good by themselves but do not go together: a report and a
    // format, two reports, or an option that has no meaning for the report.
    QTest::newRow("--stats --format tsv") << QStringList{"--stats", "--format", "tsv"}
                                          << "--stats prints its table as text, jsonl or csv";
    QTest::newRow("--exchanges --stats") << QStringList{"--exchanges", "--stats"}
                                         << "--exchanges and --stats are two different reports";
    QTest::newRow("--exchanges as a capture")
        << QStringList{"--exchanges", "--format", "pcap"} << "--exchanges prints text, tsv";
    QTest::newRow("--exchanges --decode")
        << QStringList{"--exchanges", "--decode"} << "--decode adds to packets";
    QTest::newRow("--exchanges --type")
        << QStringList{"--exchanges", "--type", "tcp-request"} << "--type chooses packets";
    QTest::newRow("--count --stats")
        << QStringList{"--count", "--stats"} << "--count counts records; --stats prints a table";
}

// A value that cannot be read is exit 2 with a message that names it, before any record.
void TestZvbDump::badValues()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    // The log is a good one, so the option is the one thing that can fail. Empty standard output
    // shows that the options were checked before the header was printed.
    const Run run = runDump(arguments << sample);
    QCOMPARE(run.code, 2);
    QCOMPARE(run.out, QByteArray());
    QVERIFY2(run.err.startsWith("zvb-dump: " + message.toUtf8()), run.err.constData());
}

void TestZvbDump::version_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("--version") << QStringList{"--version"};
    // The unknown format would be exit 2 by itself, as badValues() shows. With --version in front
    // it must not matter, and -v must add nothing to standard error.
    QTest::newRow("before the other options are read")
        << QStringList{"--version", "--format", "xml", "-v"};
}

void TestZvbDump::version()
{
    QFETCH(QStringList, arguments);
    const Run run = runDump(arguments);
    QCOMPARE(run.code, 0);
    QCOMPARE(run.out, QByteArray("zvb-dump " ZVB_VERSION "\n"));
    QCOMPARE(run.err, QByteArray());
}

void TestZvbDump::help()
{
    const Run run = runDump({"--help"});
    QCOMPARE(run.code, 0);
    // Besides the options the help must hold pieces that users rely on: how to open a capture, the
    // csv columns of an exchange, a status and a size limit. A piece that is missing is named by
    // the failure.
    for (const char *option :
         {"--format",
          "--decode",
          "--stats",
          "--port",
          "--rs485",
          "--type",
          "--since",
          "--until",
          "-c",
          "-t",
          "mbtcp",
          "192.0.2.1",
          "tsv",
          "--version",
          "--verbose",
          "--exchanges",
          "--filter",
          "--count",
          "no-line-response",
          "100,000 packets",
          "start,client,tcp_port,rs485_port,unit,fc,status,exception,total_ms,line_ms,"})
        QVERIFY2(run.out.contains(option), option);
    // A wrong option must not end like a request for help: exit 2 against 0.
    QCOMPARE(runDump({"--format", "xml", sample}).code, 2);
}

// The capture of a simulator log, read by the real tshark, shows the frames the decoder sees:
// same events, times, transaction ids, units, function codes, addresses and CRC verdicts,
// and TCP streams without sequence faults.
void TestZvbDump::captureReadByTshark()
{
    // The program is looked for in the PATH, and the test is skipped without it because nothing
    // else here reads the capture back.
    const QString tshark = QStandardPaths::findExecutable(QStringLiteral("tshark"));
    if (tshark.isEmpty())
        QSKIP("tshark is not installed (tools/install-deps.sh installs it): the capture is not "
              "read back");

    // The sample log is the fallback. With a simulator the log has 3000 events, made with a fixed
    // seed and a clock that starts at t0.
    QByteArray log = sampleLog();
    if (!Simulator::program().isEmpty()) {
        log = Simulator::once(
            {"--seed", "7", "--clock", "1797847200000", "--rate", "1000", "--max-events", "3000"},
            -1);
        QVERIFY2(!log.isEmpty(), "the simulator made no log");
    } else {
        qInfo("ZVB_SIM is not set: the capture is made from the built-in sample log");
    }
    const QString logPath = writeLog(QStringLiteral("capture.zvb"), log);
    const QString capture = dir.filePath(QStringLiteral("capture.pcapng"));
    // One log is turned into a capture and into decoded json, and the two are then compared frame
    // by frame. Both runs read the same file, so their orders must agree.
    QCOMPARE(runDump({"--format", "pcap", "-o", capture, logPath}).code, 0);
    const Run decoded = runDump({"--format", "jsonl", "--decode", logPath});
    QCOMPARE(decoded.code, 0);

    QProcess reader;
    // The ports 501 to 504 are read as Modbus TCP and link type 147 as Modbus RTU with its CRC
    // checked; without these settings the fields would be empty. The output has one line a frame
    // with the fields separated by tabs, so the order of -e gives the indexes below: 0 comment, 1
    // time, 2 length, 3 sequence flags, 4 transaction, 5 and 6 unit for TCP and RTU, 7 function, 8
    // address, 9 exception, 10 CRC status.
    reader.start(tshark, {"-r", capture,
                          "-d", "tcp.port==501-504,mbtcp",
                          "-o", "mbtcp.tcp.port:501-504",
                          "-o", R"uat(uat:user_dlts:"User 0 (DLT=147)","mbrtu","0","","0","")uat",
                          "-o", "mbrtu.crc_verification:TRUE",
                          "-T", "fields",
                          "-E", "occurrence=f",
                          "-e", "frame.comment",
                          "-e", "frame.time_epoch",
                          "-e", "tcp.len",
                          "-e", "tcp.analysis.flags",
                          "-e", "mbtcp.trans_id",
                          "-e", "mbtcp.unit_id",
                          "-e", "mbrtu.unit_id",
                          "-e", "modbus.func_code",
                          "-e", "modbus.reference_num",
                          "-e", "modbus.exception_code",
                          "-e", "mbrtu.crc16.status"});
    QVERIFY(reader.waitForFinished(-1));
    QVERIFY2(reader.exitCode() == 0, reader.readAllStandardError().constData());
    QList<QByteArray> frames = reader.readAllStandardOutput().split('\n');
    // Removes the piece after the last line end. A frame whose fields are all empty still has its
    // tabs and stays.
    frames.removeAll(QByteArray());

    int compared = 0;
    int withAddress = 0;
    for (const QByteArray &line : decoded.out.split('\n')) {
        const QJsonObject record = QJsonDocument::fromJson(line).object();
        // Connections and command responses have no buffer and give no frame in the capture, so
        // they must not use one up here.
        if (record.value("buffer").toString().isEmpty())
            continue;
        // Checked before the index is used; without it too short a capture would read past the end
        // of the list.
        QVERIFY2(compared < frames.size(), "fewer frames than traffic events");
        const QList<QByteArray> f = frames[compared++].split('\t');
        // Empty fields keep their tabs, so the count is 11 whatever the frame holds. Another count
        // would shift all the indexes below.
        QCOMPARE(f.size(), 11);
        const QJsonObject modbus = record.value("modbus").toObject();
        const bool tcp = modbus.value("frame").toString() == "tcp";
        const QByteArray where = "frame " + QByteArray::number(compared) + ": " + line;
        // The frame's comment begins with the record's id. The comma after it keeps id 1 from
        // matching 10 or 11.
        QVERIFY2(f[0].startsWith("id " + QByteArray::number(record.value("id").toInt()) + ','),
                 where);
        // Read as a double, since a time beyond 2147483647 does not fit the int that toInt()
        // gives; then cut to 32 bits without sign, as the dump shows times.
        const qint64 msecs = qint64(quint32(record.value("timeSec").toDouble())) * 1000
                             + record.value("timeMsec").toInt();
        // Rounded and not cut, because a time such as .145 read as a double and multiplied by 1000
        // may come out just under the whole number.
        QVERIFY2(qRound64(f[1].toDouble() * 1000) == msecs, where);
        if (tcp) {
            // Two hex digits make one byte of payload. The next check wants no sequence flag, so
            // the made-up TCP streams must have no gap and no repeated segment.
            QVERIFY2(f[2].toInt() == record.value("buffer").toString().size() / 2, where);
            QVERIFY2(f[3].isEmpty(), where + " tcp.analysis.flags " + f[3]);
        }
        // A frame that could not be decoded has no fields to compare. An RTU frame with a bad CRC
        // is still compared, because the verdict on its CRC is one of the things to check.
        if (!modbus.value("ok").toBool() && !modbus.contains("crcOk"))
            continue;
        QVERIFY2(f[tcp ? 5 : 6].toInt() == modbus.value("unitId").toInt(), where);
        QVERIFY2(f[7].toInt() == modbus.value("function").toInt(), where);
        if (tcp)
            QVERIFY2(f[4].toInt() == modbus.value("transactionId").toInt(), where);
        else
            QVERIFY2((f[10] == "1") == modbus.value("crcOk").toBool(), where);
        // A frame can have an address in one decoder and an empty field in the other, so the two
        // are compared where both have it. The counter makes sure at the end that this happened at
        // all.
        if (modbus.contains("address") && !f[8].isEmpty()) {
            QVERIFY2(f[8].toInt() == modbus.value("address").toInt(), where);
            ++withAddress;
        }
        if (modbus.contains("exceptionCode"))
            QVERIFY2(f[9].toInt() == modbus.value("exceptionCode").toInt(), where);
    }
    // Equal counts rule out extra frames at the end, which the loop by itself would not notice.
    QCOMPARE(compared, frames.size());
    QVERIFY(withAddress > 0);
}

// The last column is written by hand and not asked of the dumper: it says which files must be
// read, and in what order, for the input given.
void TestZvbDump::folderReadAsOneLog_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("inputs"); // "SITE" for the folder, else a file of it
    QTest::addColumn<QStringList>("read");   // the files the dump reads, in order

    const QStringList all = firstDevice + secondDevice + QStringList{savedLog};
    QTest::newRow("folder, text -t rel") << QStringList{"-t", "rel"} << QStringList{"SITE"} << all;
    QTest::newRow("folder, --stats") << QStringList{"--stats"} << QStringList{"SITE"} << all;
    QTest::newRow("folder, pcap") << QStringList{"--format", "pcap"} << QStringList{"SITE"} << all;
    // The first file has 100 packets, so the count of 150 runs out in the middle of the second.
    // Counting anew in each file would print more.
    QTest::newRow("--device, csv -c 150 across a file's end")
        << QStringList{"--device", "10.0.0.1", "--format", "csv", "-c", "150"}
        << QStringList{"SITE"} << firstDevice;
    // The device is asked for as host:port while its file name has an underscore between the two.
    QTest::newRow("--device host:port, jsonl")
        << QStringList{"--device", "10.0.0.2:50201", "--format", "jsonl"} << QStringList{"SITE"}
        << secondDevice;
    // A file named outright is read whatever --device says; the option chooses among the files of
    // the folder. Delta times must run on from the first input to the second.
    QTest::newRow("a file, then a device's folder, tsv --decode -t delta")
        << QStringList{"--device", "10.0.0.2_50201", "--format", "tsv", "--decode", "-t", "delta"}
        << QStringList{savedLog, "SITE"} << QStringList{savedLog} + secondDevice;
    // From the middle of the second file to the middle of the fourth, in time zone names too.
    QTest::newRow("--since --until across files, jsonl")
        << QStringList{"--device", "10.0.0.1",
                       "--format", "jsonl",
                       "--since",  "2026-12-21T10:00:15Z",
                       "--until",  "2026-12-21 10:00:35.050"}
        << QStringList{"SITE"} << firstDevice;
    // A date alone stands for the beginning of that day. No event lies before it, so all the files
    // are still in question.
    QTest::newRow("--since a day, --type, text")
        << QStringList{"--since", "2026-12-21", "--type", "command"} << QStringList{"SITE"} << all;
}

// A folder, and files with it, dump as the concatenation of their files does, in every mode.
void TestZvbDump::folderReadAsOneLog()
{
    QFETCH(QStringList, options);
    QFETCH(QStringList, inputs);
    QFETCH(QStringList, read);
    QStringList arguments = options;
    // The folder's path is known only once initTestCase() has run, so the rows hold a word that is
    // replaced here.
    for (const QString &input : inputs)
        arguments << (input == "SITE" ? site.folder : site.path(input));
    const Run run = runDump(arguments);
    QVERIFY2(run.code == 0, run.err.constData());
    QCOMPARE(run.err, QByteArray());

    // The comparison is with the dumper itself reading one joined file. That file's correctness is
    // the business of the other tests; here the two ways must agree.
    const QString joined = writeLog(QStringLiteral("joined.zvb"), site.joined(read));
    QStringList oneLog = options;
    // The joined file has no device in its name, so the option and its value, two neighbours in
    // the list, are taken out. The end of the range given to erase() is exclusive, hence the 2.
    const int device = oneLog.indexOf("--device");
    if (device >= 0)
        oneLog.erase(oneLog.begin() + device, oneLog.begin() + device + 2);
    const Run one = runDump(oneLog << joined);
    QCOMPARE(one.code, 0);
    // Two empty dumps would be equal as well and prove nothing.
    QVERIFY(!one.out.isEmpty());
    QCOMPARE(run.out, one.out);
}

void TestZvbDump::folderInTheRecordersOrder()
{
    const Run run = runDump({"--format", "jsonl", site.folder});
    QCOMPARE(run.code, 0);
    // The ids tell the files apart: 1 to 500 for the first device, 1001 to 1050 for the second and
    // 2001 to 2005 for the saved log. Id 1001 has the time of id 1 and still comes after 500, so
    // the order is by file and not by time.
    QList<int> expected;
    for (int id = 1; id <= 500; ++id)
        expected << id;
    for (int id = 1001; id <= 1050; ++id)
        expected << id;
    for (int id = 2001; id <= 2005; ++id)
        expected << id;
    QCOMPARE(idsOf(run.out), expected);
}

// The first file ends after the header of a packet whose body begins the second file: each
// file stands alone, so the packet is in neither, and the second file's body map ends it.
void TestZvbDump::cutValueDoesNotContinueInTheNextFile()
{
    const QByteArray split = traffic<EventTCPRequest>(2, t0, 100, "c", 502, 1, "0103");
    // The array byte and the five bytes of the header map, 82 65 02 66 01; the -1 takes off the
    // zero that ends the literal. That makes 6, and the next line checks the bytes up to there.
    const int body = 1 + int(sizeof("\x82\x65\x02\x66\x01")) - 1; // 0x92 and the header map
    QCOMPARE(split.left(body), QByteArray("\x92\x82\x65\x02\x66\x01", body));
    const QByteArray first = connection(1, t0, 0, "10.0.0.5", 40000) + split.left(body);
    // The part after the cut begins with the body map. Read alone it is a value that is no packet,
    // so the whole packet with id 3 behind it is ignored too.
    const QByteArray second =
        split.mid(body) + traffic<EventTCPRequest>(3, t0, 200, "c", 502, 1, "0103");
    const QString a = writeLog(QStringLiteral("cut-a.zvb"), first);
    const QString b = writeLog(QStringLiteral("cut-b.zvb"), second);

    const Run run = runDump({"--format", "jsonl", a, b});
    // The second file's packet stands behind the rest of the cut value: it holds none.
    QCOMPARE(run.code, 1);
    QCOMPARE(idsOf(run.out), QList<int>{1});
    QVERIFY2(run.err.contains(b.toUtf8() + ": no packet in its"), run.err.constData());
    // The first file's own trouble is a packet cut short, which is a note. Exit 1 comes from the
    // second file, which holds no packet.
    QVERIFY2(run.err.contains(a.toUtf8() + ": the last " + QByteArray::number(body)
                              + " bytes do not make a whole packet"),
             run.err.constData());
    QVERIFY2(run.err.contains(b.toUtf8() + ": the value at byte 0 is not a packet"),
             run.err.constData());
    // One stream would have joined them.
    QCOMPARE(idsOf(runDump({"--format", "jsonl", "-"}, first + second).out), (QList<int>{1, 2, 3}));
}

// A file damaged inside, between its first and last events, is not read when both lie
// before --since: only its ends are.
void TestZvbDump::filesOutsideTheRangeAreNotRead()
{
    // A folder of its own, so that the damaged file does not turn up in the dumps of the shared
    // one.
    const QString folder = dir.filePath(QStringLiteral("passed"));
    QVERIFY(QDir().mkpath(folder));
    // The events are 100 ms apart: ids 1 to 50 go up to 10:00:04.900, then comes the undefined
    // byte, and ids 51 to 100 run from 10:00:05 to 10:00:09.900. The ends of the file are good,
    // and the damage shows only to a reader that goes through it.
    QVERIFY(!writeLog("passed/gw-20261221-100000.zvb",
                      requestsAt(1, 50, 0) + QByteArray("\xC1", 1) + requestsAt(51, 100, 5000))
                 .isEmpty());
    QVERIFY(!writeLog("passed/gw-20261221-100010.zvb", requestsAt(101, 200, 10000)).isEmpty());

    // The first file's last event, at 10:00:09.900, is before the bound, so the file is passed
    // over and its damage is not reported. In the second file ids 101 to 120 are too early, which
    // leaves 80 from 121 on.
    const Run later = runDump({"--format", "jsonl", "--since", "2026-12-21 10:00:12", folder});
    QVERIFY2(later.code == 0, later.err.constData());
    QCOMPARE(later.err, QByteArray());
    QCOMPARE(idsOf(later.out).size(), 80);
    QCOMPARE(idsOf(later.out).first(), 121);

    // This bound lies inside the first file, so the file is read. Ids 41 to 50 pass before the
    // damage stops it, and the second file then gives its 100.
    const Run all = runDump({"--format", "jsonl", "--since", "2026-12-21 10:00:04", folder});
    QCOMPARE(all.code, 1);
    QVERIFY2(all.err.contains("gw-20261221-100000.zvb: parse error"), all.err.constData());
    QCOMPARE(idsOf(all.out).size(), 10 + 100);
}

// Each kind of trouble has a name that lies between those of two good files. The records column
// shows that the good file after it was read as well.
void TestZvbDump::troubleInAFolder_data()
{
    QTest::addColumn<QString>("trouble");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message"); // %1: the folder
    QTest::addColumn<int>("records");     // of the good files

    QTest::newRow("a FIFO") << "fifo" << 2
                            << "cannot read %1/gw-20261221-100005.zvb: Not a regular file" << 200;
    QTest::newRow("a folder") << "folder" << 2
                              << "cannot read %1/gw-20261221-100005.zvb: Is a directory" << 200;
    QTest::newRow("a dangling link")
        << "link" << 2 << "cannot read %1/gw-20261221-100005.zvb: No such file or directory" << 200;
    // The superuser may read a file whatever its mode, so the row would fail for root and is left
    // out.
    if (::geteuid() != 0)
        QTest::newRow("an unreadable file")
            << "unreadable" << 2 << "cannot read %1/gw-20261221-100005.zvb: Permission denied"
            << 200;
    // Exit 1 and not 2, because the file could be opened. The ten packets before the undefined
    // byte count too: 100 + 10 + 100 = 210.
    QTest::newRow("a damaged file: the next is still read")
        << "damaged" << 1 << "%1/gw-20261221-100005.zvb: parse error" << 210;
    QTest::newRow("no logs") << "none" << 2 << "%1: no log files (*.zvb) in this folder" << 0;
    // The message lists the devices that are there, so that a mistyped one can be corrected. The
    // two good files are not read, since they belong to gw.
    QTest::newRow("no such device")
        << "device" << 2 << "%1: no log files of device 10.9.9.9 in this folder (devices: gw)" << 0;
}

// Whatever else a folder holds, the message names it and the reason, the good files are read
// and nothing waits: a FIFO is never opened.
void TestZvbDump::troubleInAFolder()
{
    QFETCH(QString, trouble);
    QFETCH(int, code);
    QFETCH(QString, message);
    QFETCH(int, records);
    const QString folder = dir.filePath("trouble-" + trouble);
    QVERIFY(QDir().mkpath(folder));
    // Kept as bytes for the system calls below, which want a file name and not a QString.
    const QByteArray bad = QDir(folder).filePath("gw-20261221-100005.zvb").toUtf8();
    QStringList arguments{"--format", "jsonl", folder};
    if (trouble == "none") {
        // A good log under another ending: what makes the folder empty of logs is the name and not
        // the content.
        QVERIFY(!writeLog("trouble-none/gw.txt", requestsAt(1, 10, 0)).isEmpty());
    } else {
        QVERIFY(!writeLog("trouble-" + trouble + "/gw-20261221-100000.zvb", requestsAt(1, 100, 0))
                     .isEmpty());
        QVERIFY(
            !writeLog("trouble-" + trouble + "/gw-20261221-100010.zvb", requestsAt(101, 200, 10000))
                 .isEmpty());
    }
    // Opening a FIFO for reading waits until someone writes to it. runDump() has no time limit, so
    // a dumper that opened this one would hang the test.
    if (trouble == "fifo")
        QCOMPARE(::mkfifo(bad.constData(), 0600), 0);
    else if (trouble == "folder")
        QVERIFY(QDir().mkdir(QString::fromUtf8(bad)));
    else if (trouble == "link")
        QCOMPARE(::symlink("gone.zvb", bad.constData()), 0);
    else if (trouble == "unreadable" || trouble == "damaged")
        QVERIFY(!writeLog("trouble-" + trouble + "/gw-20261221-100005.zvb",
                          requestsAt(1001, 1010, 5000) + QByteArray("\xC1", 1)
                              + requestsAt(1011, 1020, 6000))
                     .isEmpty());
    // After the writing, since the mode would forbid it. The content behind it is damaged as well,
    // but the message must be about the permission.
    if (trouble == "unreadable")
        QCOMPARE(::chmod(bad.constData(), 0), 0);
    if (trouble == "device")
        arguments = QStringList{"--device", "10.9.9.9"} + arguments;

    const Run run = runDump(arguments);
    QCOMPARE(run.code, code);
    QVERIFY2(run.err.contains(message.arg(folder).toUtf8()), run.err.constData());
    QCOMPARE(idsOf(run.out).size(), records);
}

// zvb-record's own files of a simulated device, rotated by size: the folder dumps as the
// files in the order the recorder wrote them, every event once, also for a time range.
void TestZvbDump::recorderFolderReadAsOneLog()
{
    // The one test here that needs both other programs. It checks that the names zvb-record really
    // gives sort the way zvb-dump expects.
    if (Simulator::program().isEmpty() || qEnvironmentVariable("ZVB_RECORD").isEmpty())
        QSKIP("ZVB_SIM or ZVB_RECORD is not set");
    const int count = 1200;
    Simulator sim({"--rate", "300", "--max-events", QString::number(count), "--quiet"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    const QString folder = dir.filePath(QStringLiteral("recorded"));
    // The simulator's port is part of the device's name, and the same text goes to the recorder
    // and to --device.
    const QString device = QStringLiteral("127.0.0.1:%1").arg(sim.port());
    QProcess recorder;
    // The size limit is small, so that 1200 events are spread over several files.
    recorder.start(qEnvironmentVariable("ZVB_RECORD"),
                   {"--out", folder, "--max-size", "20000", device});
    QVERIFY(recorder.waitForStarted());
    const QStringList options{"--format", "jsonl", "--device", device};
    // Dumps the folder again and again while the recorder is still writing, until all the events
    // are on disk or 30 seconds are over. Stopping the recorder earlier could leave the last
    // events out of the files.
    QTRY_VERIFY_WITH_TIMEOUT(idsOf(runDump(options + QStringList{folder}).out).size() >= count,
                             30000);
    ::kill(pid_t(recorder.processId()), SIGTERM);
    // The recorder was asked to stop by a signal and must end by itself with 0, which makes its
    // files and its log complete before they are read.
    QVERIFY(recorder.waitForFinished(20000));
    QCOMPARE(recorder.exitCode(), 0);

    // The recorder's order from its own log: "writing FIRST", then "rotated (size): NEW
    // follows OLD".
    const QString log = QString::fromLocal8Bit(recorder.readAllStandardError());
    QStringList order;
    // With the multiline option $ matches at the end of each line and not just at the end of the
    // log. One match is taken, the first file; the later ones come from the rotation lines.
    const QRegularExpression writing(QStringLiteral("writing (\\S+\\.zvb)$"),
                                     QRegularExpression::MultilineOption);
    order << writing.match(log).captured(1);
    QRegularExpressionMatchIterator rotated =
        QRegularExpression(QStringLiteral("rotated \\(size\\): (\\S+\\.zvb) follows"))
            .globalMatch(log);
    while (rotated.hasNext())
        order << rotated.next().captured(1);
    // At least three rotations, otherwise there would be too few files for a wrong order to show.
    // The recorder's log is printed when this fails.
    QVERIFY2(order.size() >= 4, qPrintable(log));
    QByteArray joined;
    // The files are joined in the order the recorder reported and not in that of a folder listing,
    // so the expected dump does not depend on the order under test.
    for (const QString &path : order) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        joined += file.readAll();
    }
    const QString joinedPath = writeLog(QStringLiteral("recorded-joined.zvb"), joined);

    const Run run = runDump(options + QStringList{folder});
    QCOMPARE(run.code, 0);
    QCOMPARE(run.err, QByteArray());
    QCOMPARE(run.out, runDump({"--format", "jsonl", joinedPath}).out);
    const QList<int> ids = idsOf(run.out);
    QCOMPARE(ids.size(), count);
    // The simulator counts its events from 1, so ids equal to the position plus one show that no
    // event is lost, repeated or out of place at a file's end.
    for (int i = 0; i < ids.size(); ++i)
        QCOMPARE(ids[i], i + 1);

    // A range from the middle of one file to the middle of another.
    const QList<QByteArray> records = run.out.split('\n');
    // Writes a record's time in the @ form. The milliseconds are padded to three digits, because 5
    // ms must become .005; .5 would be half a second.
    auto timeOf = [&](int index) {
        const QJsonObject record = QJsonDocument::fromJson(records[index]).object();
        return QStringLiteral("@%1.%2")
            .arg(qint64(record.value("timeSec").toDouble()))
            .arg(record.value("timeMsec").toInt(), 3, 10, QLatin1Char('0'));
    };
    // The bounds are the times of the records at positions 240 and 900 of 1200, neither near an
    // end of the log.
    const QStringList range{"--since", timeOf(count / 5), "--until", timeOf(count * 3 / 4)};
    const Run part = runDump(options + range + QStringList{folder});
    QCOMPARE(part.code, 0);
    QCOMPARE(part.out,
             runDump(QStringList{"--format", "jsonl"} + range + QStringList{joinedPath}).out);
    // The bounds are 660 records apart and the check asks for 600, which leaves room for events
    // that share a millisecond with a bound. It mainly keeps two empty dumps from passing.
    QVERIFY(idsOf(part.out).size() >= count / 2);
}

namespace {

const QByteArray exchangeHeader =
    "start,client,tcp_port,rs485_port,unit,fc,status,exception,total_ms,line_ms,tcp_request_id,"
    "rs485_request_id,rs485_response_id,tcp_response_id\r\n";

// The csv rows of modbuslog::everyStatusLog()'s exchanges, in their order.
const QList<QByteArray> exchangeRows{
    "1797847200000,192.168.1.10:50312,502,1,1,3,ok,,35,25,2,3,4,5",
    "1797847200100,192.168.1.10:50312,501,2,5,6,exception,2,25,16,6,7,8,9",
    "1797847200200,192.168.1.11:50400,502,1,1,3,bad-crc,,25,17,10,11,12,13",
    "1797847200300,192.168.1.11:50400,503,3,1,4,malformed,,30,18,14,15,16,17",
    "1797847200400,192.168.1.10:50312,504,4,2,3,no-line-response,,,,18,19,,",
    "1797847200500,192.168.1.11:50400,501,2,1,3,not-forwarded,,,,20,,,",
    "1797847200600,192.168.1.10:50312,502,1,1,3,no-tcp-response,,,18,21,22,23,",
    "1797847200700,192.168.1.11:50400,502,1,1,3,mismatch,,26,18,24,25,26,27",
    "1797847200800,192.168.1.10:50312,503,3,1,3,unmatched,,,,,,28,",
    "1797847200800,192.168.1.11:50400,504,4,1,3,unmatched,,,,,,,29",
};

// The numbers are positions in exchangeRows, counted from 0, so a row of a test can say which
// exchanges it expects without repeating them. The rows have no line end, and CR LF is added here.
QByteArray exchangeCsv(const QList<int> &rows)
{
    QByteArray out = exchangeHeader;
    for (int row : rows)
        out += exchangeRows[row] + "\r\n";
    return out;
}

// "status ids" of each exchange of a jsonl dump, in order.
QStringList exchangesOf(const QByteArray &jsonl)
{
    QStringList out;
    for (const QByteArray &line : jsonl.split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonObject e = QJsonDocument::fromJson(line).object();
        QStringList ids;
        // The four keys stand in the order in which an exchange's packets follow one another.
        // Missing parts are left out, so the exchange with ids 18 and 19 and no answer becomes
        // "no-line-response 18,19".
        for (const char *key :
             {"tcp_request_id", "rs485_request_id", "rs485_response_id", "tcp_response_id"}) {
            if (!e.value(key).isNull())
                ids << QString::number(e.value(key).toInt());
        }
        out << e.value("status").toString() + ' ' + ids.join(',');
    }
    return out;
}

} // namespace

// The expected rows are those of exchangeRows by position. Position 0 is the one exchange that is
// ok and 1 to 9 have a trouble each, the last two both being unmatched.
void TestZvbDump::exchanges_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("expected");

    // The last two exchanges start at the same millisecond, so their first ids, 28 and 29, decide.
    // Without that second key their order could change from run to run.
    QTest::newRow("csv: every status, by start, then by first id")
        << QStringList{"--format", "csv"} << exchangeCsv({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    QTest::newRow("csv --filter status != ok")
        << QStringList{"--format", "csv", "--filter", "status != ok"}
        << exchangeCsv({1, 2, 3, 4, 5, 6, 7, 8, 9});
    // Position 0 passes with 35 ms, 3 with 30 and 7 with 26; position 1 passes by its line time of
    // 16. Position 2, with 25 and 17, just fails both. A missing time satisfies neither
    // comparison.
    QTest::newRow("csv --filter on the times: absent where a part is missing")
        << QStringList{"--format", "csv", "--filter", "rt >= 26 || line < 17"}
        << exchangeCsv({0, 1, 3, 7});
    // The text is found without regard to case, and in the name Illegal Data Address, which the
    // csv itself does not show.
    QTest::newRow("csv --filter a text: the exception's name")
        << QStringList{"--format", "csv", "--filter", "illegal"} << exchangeCsv({1});
    // The address without a port matches the client on any port, and = means the same as ==.
    // Position 3 has this client too but function 4, so it is left out.
    QTest::newRow("csv --filter the client, with its port")
        << QStringList{"--format", "csv", "--filter", "client == 192.168.1.11 && fc = 3"}
        << exchangeCsv({2, 5, 7, 9});
    // Id 19 is the second part of the exchange that begins with 18, so it adds nothing; 18 gives
    // position 4 and 29 gives position 9.
    QTest::newRow("csv --filter id is the first part's")
        << QStringList{"--format", "csv", "--filter", "id in {18, 29, 19}"} << exchangeCsv({4, 9});
    QTest::newRow("csv -c 2: the first two by start")
        << QStringList{"--format", "csv", "-c", "2"} << exchangeCsv({0, 1});
    QTest::newRow("csv --port 502: the exchanges' TCP port")
        << QStringList{"--format", "csv", "--port", "502"} << exchangeCsv({0, 2, 6, 7});
    QTest::newRow("csv --rs485 4")
        << QStringList{"--format", "csv", "--rs485", "4"} << exchangeCsv({4, 9});
    // The lower bound is inclusive and the upper one exclusive: the exchange that starts at .300
    // is in and the one at .700 is out. An exchange is judged by its start, wherever its later
    // parts lie.
    QTest::newRow("csv --since --until: the start")
        << QStringList{"--format",        "csv",     "--since",
                       "@1797847200.300", "--until", "2026-12-21T10:00:00.700Z"}
        << exchangeCsv({3, 4, 5, 6});
    // The write of a single register has an address but no quantity, so qty is null although the
    // exchange is answered. Statuses can be given as a set.
    QTest::newRow("jsonl: null for what is missing")
        << QStringList{"--format", "jsonl", "--filter", "status in {exception, no-line-response}"}
        << lines({
               R"({"start":1797847200100,"client":"192.168.1.10:50312","tcp_port":501,"rs485_port":2,"unit":5,"fc":6,"addr":16,"qty":null,"status":"exception","exception":2,"total_ms":25,"line_ms":16,"tcp_request_id":6,"rs485_request_id":7,"rs485_response_id":8,"tcp_response_id":9})",
               R"({"start":1797847200400,"client":"192.168.1.10:50312","tcp_port":504,"rs485_port":4,"unit":2,"fc":3,"addr":0,"qty":1,"status":"no-line-response","exception":null,"total_ms":null,"line_ms":null,"tcp_request_id":18,"rs485_request_id":19,"rs485_response_id":null,"tcp_response_id":null})",
           });
}

// The exchanges of a log with every status, as csv and jsonl: the columns a spreadsheet or
// another program reads, in a stable order.
void TestZvbDump::exchanges()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, expected);
    // The report option goes in front and the log at the end, so the rows hold just what differs.
    // The plus binds before the <<, which therefore appends to a temporary list.
    const Run run = runDump(QStringList{"--exchanges"} + arguments << everyStatus);
    QVERIFY2(run.code == 0, run.err.constData());
    QCOMPARE(run.err, QByteArray());
    QCOMPARE(QString::fromUtf8(run.out), QString::fromUtf8(expected));
}

// The widths of the columns and the words in them are part of what is compared, as in
// records_data().
void TestZvbDump::exchangesAsText_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("expected");
    const QString header = QStringLiteral(
        "Начало                   Клиент                 TCP порт  RS-485 порт  Устройство  "
        "Функция                      Адрес  Кол-во  Ответ, мс  Линия, мс  ID                  "
        "     Результат");
    // The four ids share one cell, with "-" for a missing part: 20/-/-/- is a request that went no
    // further. An exception shows its number and its name after the status.
    QTest::newRow("text")
        << QStringList{"--filter", "status in {ok, exception, not-forwarded, unmatched}"}
        << lines({
               header,
               "21.12.2026 10:00:00.000  192.168.1.10:50312     502       1            1           "
               "03 Read Holding Registers    0      2       35         25         2/3/4/5          "
               "        ok",
               "21.12.2026 10:00:00.100  192.168.1.10:50312     501       2            5           "
               "06 Write Single Register     16             25         16         "
               "6/7/8/9                  exception 02 Illegal Data Address",
               "21.12.2026 10:00:00.500  192.168.1.11:50400     501       2            1           "
               "03 Read Holding Registers    100    1                             20/-/-/-         "
               "        not-forwarded",
               "21.12.2026 10:00:00.800  192.168.1.10:50312     503       3            1           "
               "03 Read Holding Registers                                         -/-/28/-         "
               "        unmatched",
               "21.12.2026 10:00:00.800  192.168.1.11:50400     504       4            1           "
               "03 Read Holding Registers                                         -/-/-/29         "
               "        unmatched",
           });
    // Relative times count from the first exchange shown, the one at .100, so those at .500 and
    // .700 become 0.400 and 0.600. In tsv the four ids have a column each, empty where a part is
    // missing.
    QTest::newRow("tsv -t rel")
        << QStringList{"--format", "tsv",      "-t",
                       "rel",      "--filter", "status == mismatch || rs485 == 2"}
        << lines({
               "Начало\tКлиент\tTCP порт\tRS-485 порт\tУстройство\tФункция\tАдрес\tКол-во\tОтвет, "
               "мс\tЛиния, мс\tID TCP запроса\tID RS-485 запроса\tID RS-485 ответа\tID TCP "
               "ответа\tРезультат",
               "0.000\t192.168.1.10:50312\t501\t2\t5\t06 Write Single "
               "Register\t16\t\t25\t16\t6\t7\t"
               "8\t9\texception 02 Illegal Data Address",
               "0.400\t192.168.1.11:50400\t501\t2\t1\t03 Read Holding Registers\t100\t1\t\t\t20\t\t"
               "\t\tnot-forwarded",
               "0.600\t192.168.1.11:50400\t502\t1\t1\t03 Read Holding Registers\t3\t1\t26\t18\t24\t"
               "25\t26\t27\tmismatch",
           });
}

// The text and tsv forms: the window's way with times and cells, a column a field.
void TestZvbDump::exchangesAsText()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, expected);
    const Run run = runDump(QStringList{"--exchanges"} + arguments << everyStatus);
    QVERIFY2(run.code == 0, run.err.constData());
    QCOMPARE(QString::fromUtf8(run.out), QString::fromUtf8(expected));
}

// The ids are those of modbuslog::everyStatusLog(); exchangeRows tells which of them belong
// together and with what status and times.
void TestZvbDump::packetsByFilter_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QList<int>>("ids");

    QTest::newRow("status: every part of the exchange")
        << QStringList{"--filter", "status == ok"} << QList<int>{2, 3, 4, 5};
    // That a request stays unanswered can be known no sooner than at the end of the log, so the
    // dumper has to hold such packets back and still print them.
    QTest::newRow("status decided at the end of the log")
        << QStringList{"--filter", "status in {not-forwarded, no-line-response}"}
        << QList<int>{18, 19, 20};
    // Three exchanges on port 502 are not ok, with the ids 10 to 13, 21 to 23 and 24 to 27. They
    // come out in the order of the log.
    QTest::newRow("status and a port, in stream order")
        << QStringList{"--filter", "status != ok && tcp == 502"}
        << QList<int>{10, 11, 12, 13, 21, 22, 23, 24, 25, 26, 27};
    // Exchanges of 35, 30 and 26 ms pass and the two of 25 ms do not. The time belongs to the
    // exchange, so its requests pass as well as its responses.
    QTest::newRow("rt: the exchange's, on all its parts")
        << QStringList{"--filter", "rt > 25"}
        << QList<int>{2, 3, 4, 5, 14, 15, 16, 17, 24, 25, 26, 27};
    QTest::newRow("line") << QStringList{"--filter", "line < 18"}
                          << QList<int>{6, 7, 8, 9, 10, 11, 12, 13};
    // Unlike a status, this field is the frame's own: the two responses, 8 and 9, hold the
    // exception, and their requests 6 and 7 do not pass.
    QTest::newRow("the frame's own exception")
        << QStringList{"--filter", "exception == 2"} << QList<int>{8, 9};
    QTest::newRow("crc") << QStringList{"--filter", "crc = bad"} << QList<int>{12};
    // Two packets are unmatched, but 28 is an RS-485 response and fails the type.
    QTest::newRow("a type and a status")
        << QStringList{"--filter", "type == tcp.resp && status == unmatched"} << QList<int>{29};
    // && binds tighter than ||. The name of function 4 gives ids 14 to 17, and the client with the
    // RS-485 requests gives 11, 15 and 25. The text finds a function's name, which is not in the
    // packet itself.
    QTest::newRow("a text: the cells and the names")
        << QStringList{"--filter", "\"Read Input\" || 192.168.1.11 && type = rtu.req"}
        << QList<int>{11, 14, 15, 16, 17, 25};
    QTest::newRow("with --type") << QStringList{"--type", "rs485-request", "--filter",
                                                "status == no-line-response"}
                                 << QList<int>{19};
    // The requests are not shown, yet the mismatch was found by comparing with them. If the
    // exchange were built after --type, the response would be unmatched and nothing would be
    // printed.
    QTest::newRow("with --port: the exchange is built of all packets")
        << QStringList{"--port", "502", "--type", "tcp-response", "--filter", "status == mismatch"}
        << QList<int>{27};
    // Ids 2 and 3 lie before the range and 8 and 9 after it. They are not printed, but without
    // them the exchanges would have neither the time of 35 ms nor the exception.
    QTest::newRow("with --since: the exchange's parts before it count")
        << QStringList{"--since",         "@1797847200.030", "--until",
                       "@1797847200.110", "--filter",        "rt == 35 || status == exception"}
        << QList<int>{4, 5, 6, 7};
    // The count is of packets that pass and not of exchanges, so the last part of the second
    // exchange, id 9, is cut off.
    QTest::newRow("-c stops after N that pass")
        << QStringList{"-c", "3", "--filter", "status != ok"} << QList<int>{6, 7, 8};
    // The status of id 20 is settled late, but its place in the output is that of the log: it
    // comes before 28 and counts first.
    QTest::newRow("-c with a status decided at the end")
        << QStringList{"-c", "2", "--filter", "status == not-forwarded || status == unmatched"}
        << QList<int>{20, 28};
}

// --filter over packets, with the other filters: a packet's status and times are its
// exchange's, whenever that is decided.
void TestZvbDump::packetsByFilter()
{
    QFETCH(QStringList, arguments);
    QFETCH(QList<int>, ids);
    // The path is appended to a temporary list, as the plus binds first. The row's own arguments
    // stay without a file, so "-" can be appended to them for the second run.
    const Run run = runDump(QStringList{"--format", "jsonl"} + arguments << everyStatus);
    QVERIFY2(run.code == 0, run.err.constData());
    QCOMPARE(idsOf(run.out), ids);
    // The same through standard input.
    arguments << "-";
    QFile file(everyStatus);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(idsOf(runDump(QStringList{"--format", "jsonl"} + arguments, file.readAll()).out), ids);
}

// The log has 30 packets, of which one is a command response, and they make ten exchanges.
void TestZvbDump::counts_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("packets, the command response too") << QStringList() << QByteArray("30\n");
    QTest::newRow("tsv counts its lines: no command response")
        << QStringList{"--format", "tsv"} << QByteArray("29\n");
    QTest::newRow("packets of a status")
        << QStringList{"--filter", "status == no-line-response"} << QByteArray("2\n");
    // The limit counts here as it does in a dump: the answer is 7 although more packets have
    // function 3.
    QTest::newRow("packets, -c") << QStringList{"-c", "7", "--filter", "fc == 3"}
                                 << QByteArray("7\n");
    QTest::newRow("none") << QStringList{"--filter", "fc == 23"} << QByteArray("0\n");
    QTest::newRow("exchanges") << QStringList{"--exchanges"} << QByteArray("10\n");
    QTest::newRow("exchanges of a filter")
        << QStringList{"--exchanges", "--filter", "status != ok"} << QByteArray("9\n");
    QTest::newRow("exchanges, -c") << QStringList{"--exchanges", "-c", "4"} << QByteArray("4\n");
    // Zero is a limit like any other and gives 0. It does not stand for no limit.
    QTest::newRow("exchanges, -c 0") << QStringList{"--exchanges", "-c", "0"} << QByteArray("0\n");
    // The two exchanges on port 501 are at positions 1 and 5 of exchangeRows. The csv format adds
    // no header to the count.
    QTest::newRow("exchanges on a port")
        << QStringList{"--exchanges", "--port", "501", "--format", "csv"} << QByteArray("2\n");
}

// --count prints the number of records that pass and nothing else, whatever the format.
void TestZvbDump::counts()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, expected);
    const Run run = runDump(QStringList{"--count"} + arguments << everyStatus);
    QVERIFY2(run.code == 0, run.err.constData());
    QCOMPARE(run.out, expected);
    QCOMPARE(run.err, QByteArray());
}

// An error is three lines: what is wrong, the expression indented by two, and a mark under the
// place. The mark's blanks are therefore 2 plus the characters before that place.
void TestZvbDump::filterErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("message"); // the first line of standard error
    QTest::addColumn<QByteArray>("mark");    // the line under the expression

    // The expression has 10 characters and the fault is behind the last one, so the mark is a
    // single ^ after 2 + 10 = 12 blanks.
    QTest::newRow("an operator without its value")
        << QStringList{"--filter", "fc == 3 &&"}
        << QByteArray("zvb-dump: --filter: at the end: expected a field, a text or (")
        << QByteArray("            ^");
    // The name begins at character 15, counted from 1, so 2 + 14 = 16 blanks come first. One ^
    // stands under each letter of the wrong word.
    QTest::newRow("an unknown field")
        << QStringList{"--filter", "tcp == 502 && port == 1"}
        << QByteArray("zvb-dump: --filter: at character 15: no field \"port\"")
        << QByteArray("                ^^^^");
    // Places are counted in characters. The Cyrillic word has 10 letters but 20 bytes in UTF-8;
    // counting bytes would give 37 instead of 27 and move the mark away from the word.
    QTest::newRow("a bad status, after Cyrillic text")
        << QStringList{"--filter", "\"Исключение\" && status == fine"}
        << QByteArray("zvb-dump: --filter: at character 27: ")
        << QByteArray("                            ^^^^");
    // The fault begins at the quote that is not closed and not at the end, so the mark covers the
    // quote and the four letters after it.
    QTest::newRow("a quote not closed")
        << QStringList{"--exchanges", "--filter", "\"Read"}
        << QByteArray("zvb-dump: --filter: at character 1: ") << QByteArray("  ^^^^^");
    QTest::newRow("a ( without its )")
        << QStringList{"--count", "--filter", "(rt > 5"}
        << QByteArray("zvb-dump: --filter: at the end: expected ) for the (")
        << QByteArray("         ^");
}

// An expression that does not parse: exit 2 before any record, with where it fails.
void TestZvbDump::filterErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, mark);
    const Run run = runDump(arguments << everyStatus);
    QCOMPARE(run.code, 2);
    QCOMPARE(run.out, QByteArray());
    const QList<QByteArray> err = run.err.split('\n');
    // The lines below are taken by index, so a shorter message has to fail here first.
    QVERIFY2(err.size() >= 3, run.err.constData());
    QVERIFY2(err[0].startsWith(message), run.err.constData());
    // The expression is found as the argument after --filter, since the rows put other options
    // before it. It must be repeated as it was typed.
    QCOMPARE(err[1], "  " + arguments[arguments.indexOf("--filter") + 1].toUtf8());
    QCOMPARE(err[2], mark);
}

// The rows cover both reports and the count. In each of them a part that lost its partner at a
// file's end would change the status or the time and so the output.
void TestZvbDump::exchangesAcrossFiles_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::newRow("exchanges, csv") << QStringList{"--exchanges", "--format", "csv"};
    QTest::newRow("exchanges, a filter")
        << QStringList{"--exchanges", "--format", "jsonl", "--filter", "status != ok"};
    QTest::newRow("packets of a status")
        << QStringList{"--format", "jsonl", "--filter", "status in {ok, no-tcp-response}"};
    QTest::newRow("packets by times")
        << QStringList{"--format", "csv", "--filter", "rt > 25 || line >= 18"};
    QTest::newRow("a count") << QStringList{"--count", "--filter", "status == mismatch"};
}

// A recorder's files, each exchange cut by a file's end, read as one log: an exchange's
// parts pair across the files, as in the one log they make.
void TestZvbDump::exchangesAcrossFiles()
{
    QFETCH(QStringList, options);
    const QByteArray log = modbuslog::everyStatusLog();
    const QString folder = dir.filePath(QStringLiteral("exchanges-site"));
    QVERIFY(QDir().mkpath(folder));
    // Cut after the ok exchange's RS-485 request (the 3rd packet), inside the malformed one
    // (the 16th) and after the no-line-response's TCP request (the 19th).
    const QList<int> cuts{3, 16, 19};
    // One empty part to begin with, so that last() below has something to append to before the
    // first cut.
    QList<QByteArray> parts{QByteArray()};
    {
        PacketList list;
        // The log is decoded to find where its packets end, which its bytes do not tell at a
        // glance. The packets in the list belong to this test, which frees them with
        // deletePackets() once they are encoded again.
        PacketsQueue().parse(log.constData(), log.size(), list);
        QCOMPARE(int(list.size()), 30);
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (cuts.contains(int(i)))
                parts << QByteArray();
            parts.last() += bytesOf(*list[i]);
        }
        deletePackets(list);
    }
    // The parts must be the same bytes as the whole log. If encoding a decoded packet changed it,
    // the files would no longer be pieces of the log they are compared with.
    QCOMPARE(parts.join(), log);
    QStringList files;
    for (int i = 0; i < parts.size(); ++i) {
        // The number is the seconds in the name, padded to two digits: 100000, 100010, 100020 and
        // 100030. The names thus sort in the order of the parts, which the dump of the folder
        // depends on.
        const QString name =
            QStringLiteral("gw-20261221-1000%1.zvb").arg(i * 10, 2, 10, QLatin1Char('0'));
        files << writeLog("exchanges-site/" + name, parts[i]);
        QVERIFY(!files.last().isEmpty());
    }
    // The dump of the uncut log is what the other two must equal.
    const Run one = runDump(options + QStringList{everyStatus});
    QVERIFY2(one.code == 0, one.err.constData());
    QVERIFY(!one.out.isEmpty());
    // Once with the files listed in order and once with their folder, since the order comes from
    // the command line in one case and from the names in the other.
    const Run several = runDump(options + files);
    QVERIFY2(several.code == 0, several.err.constData());
    QCOMPARE(several.out, one.out);
    const Run asFolder = runDump(options + QStringList{folder});
    QVERIFY2(asFolder.code == 0, asFolder.err.constData());
    QCOMPARE(asFolder.out, one.out);
}

// The simulator's faults give every status, and a packet's status is its exchange's: the
// packets of a status are the parts of the exchanges of that status.
void TestZvbDump::simulatorFaultsGiveEveryStatus()
{
    if (Simulator::program().isEmpty())
        QSKIP("ZVB_SIM is not set");
    const QString path = dir.filePath(QStringLiteral("faults.zvb"));
    // A fixed seed and clock make the same log each time. Faults of all kinds come often enough
    // for every status to appear many times in 6000 events.
    QVERIFY(Simulator::onceToFile({"--seed", "4", "--clock", "1797847200000", "--max-events",
                                   "6000", "--faults", "all", "--fault-every", "3"},
                                  path, 30000));
    const Run listed = runDump({"--exchanges", "--format", "jsonl", path});
    QVERIFY2(listed.code == 0, listed.err.constData());
    // Collects for each status the ids of the packets in its exchanges, as the exchange report
    // gives them. The packet filter must then find the same ids by itself.
    QMap<QString, QSet<int>> partsOf;
    for (const QString &exchange : exchangesOf(listed.out)) {
        // The text before the first blank is the status and the ids follow it. No status has a
        // blank in it, so the cut is clear.
        const QString status = exchange.section(' ', 0, 0);
        for (const QString &id : exchange.section(' ', 1).split(',', Qt::SkipEmptyParts))
            partsOf[status] << id.toInt();
    }
    // A map gives its keys sorted, so the expected list is in alphabetical order. It holds the
    // nine statuses, and an additional one would fail as much as a missing one.
    QCOMPARE(partsOf.keys(),
             (QStringList{"bad-crc", "exception", "malformed", "mismatch", "no-line-response",
                          "no-tcp-response", "not-forwarded", "ok", "unmatched"}));
    int exchanges = 0;
    for (auto it = partsOf.cbegin(); it != partsOf.cend(); ++it) {
        const QString filter = "status == " + it.key();
        const Run packets = runDump({"--format", "jsonl", "--filter", filter, path});
        QCOMPARE(packets.code, 0);
        const QList<int> ids = idsOf(packets.out);
        // Compared as sets, because the report goes by exchange and the dump by packet, and
        // exchanges that overlap give the ids in different orders.
        QCOMPARE(QSet<int>(ids.cbegin(), ids.cend()), it.value());
        const Run counted = runDump({"--exchanges", "--count", "--filter", filter, path});
        QCOMPARE(counted.code, 0);
        const int count = counted.out.trimmed().toInt();
        // A status that turned up once or twice would be a weak proof, so at least 20 exchanges of
        // each are asked for.
        QVERIFY2(count >= 20, qPrintable(it.key() + ": " + counted.out));
        exchanges += count;
    }
    // An exchange has exactly one status, so the counts of the nine filters must add up to the
    // count without a filter. An exchange in two of them, or in none, would break the sum.
    QCOMPARE(QByteArray::number(exchanges) + '\n', runDump({"--exchanges", "--count", path}).out);
}

QTEST_GUILESS_MAIN(TestZvbDump)
#include "tst_zvbdump.moc"
