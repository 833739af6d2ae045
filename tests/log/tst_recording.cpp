/*
 * Builds logs of known events, writes them into a temporary folder and checks what the readers
 * make of them: names, order, time spans, pieces, ranges and damage. The private write() puts each
 * log on disk, and the tests hand its path to the code under test. What is expected comes from a
 * full decoding of the same bytes, or from ids, times and bytes put together by hand. The tests
 * share the temporary folder and the UTC time zone, both of which initTestCase() settles before
 * the first of them runs. Packets handed out by a stream or a reader are freed with
 * deletePackets() by whoever received them.
 */
#include "dumplog.h"

#include "basicevent.h"
#include "eventspan.h"
#include "eventtime.h"
#include "logreader.h"
#include "packetextents.h"
#include "packetstream.h"
#include "recordeddevices.h"
#include "recordingfolder.h"
#include "recordingreader.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

using namespace dumplog;

namespace {

// 21.12.2026 10:00:00 UTC, in ms
const qint64 t0 = qint64(1797847200) * 1000;

// An event whose buffer is `size` bytes of 0x92, the first byte of every packet, followed by
// what looks like a packet's header: the end of a file is searched through such bytes.
QByteArray lookalike(quint32 id, qint64 msecs, int size)
{
    // For i = 0 to 6 this gives 92 92 92 82 92 92 92, so three or more 92 bytes stand before each
    // 82.
    QByteArray hex;
    for (int i = 0; i < size; ++i)
        hex += i % 7 == 3 ? "82" : "92";
    // The time is stored in two parts: t0 + 100 becomes 1797847200 s and 100 ms, and the
    // remainder, at most 999, fits the quint16.
    return traffic<EventSerialRequest>(id, msecs / 1000, quint16(msecs % 1000), "c", 502, 1, hex);
}

// The events of a log as the decoder gives them: ids and times.
struct Decoded {
    // Both lists grow together, so index i in each is the same event.
    QList<quint32> ids;
    QList<qint64> times;
};

// -1 for none, so that a failed comparison prints a number.
qint64 timeOr(const std::optional<qint64> &time)
{
    // The times in these tests lie near t0, far above zero, so -1 cannot be mistaken for one of
    // them.
    return time ? *time : -1;
}

// The yardstick for the readers that look only at a file's ends: the whole log goes in with one
// feed().
Decoded decode(const QByteArray &log)
{
    Decoded decoded;
    PacketStream stream(PacketStream::Joining::File);
    PacketList packets;
    stream.feed(log.constData(), log.size(), packets);
    for (const BasicPacket *packet : packets) {
        // A packet that is no event gives null here and is left out, so a log of commands alone
        // decodes to two empty lists.
        if (auto *event = dynamic_cast<const BasicEvent *>(packet)) {
            decoded.ids << event->id;
            decoded.times << eventMsecs(*event);
        }
    }
    // Ids and times are copied by now; no packet pointer is used past this point.
    deletePackets(packets);
    return decoded;
}

} // namespace

// Each slot with a _data partner runs once per row of that partner's table. All slots write below
// one folder, so a test takes its own subfolder or file name to keep out of another's listing.
class TestRecording : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void recordedNames_data();
    void recordedNames();
    void folderInTheRecordersOrder();
    void deviceLabels_data();
    void deviceLabels();
    void eventTimes_data();
    void eventTimes();
    void endsOfAFile_data();
    void endsOfAFile();
    void filesOutsideARange_data();
    void filesOutsideARange();
    void extentsKeepTheBytesOfEachPacket();
    void piecesOfALongFile();
    void rangeAcrossFiles();
    void devicesOfAFolder();

private:
    // Gives the path of the written file, or an empty string when it could not be opened or fully
    // written. The name may contain folders, which are made on the way. The file is closed as the
    // function returns, so a reader opened afterwards sees every byte. Writing a name again
    // replaces its content.
    QString write(const QString &name, const QByteArray &bytes)
    {
        const QString path = dir.filePath(name);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        // An empty log writes 0 of 0 bytes and passes, so the empty files some tests need still
        // give a path.
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return QString();
        return path;
    }

    QTemporaryDir dir;
};

void TestRecording::initTestCase()
{
    QVERIFY(dir.isValid());
    // Times written without an offset are read as local time, so "2026-12-21T10:01" is t0 + 60000
    // only in UTC. tzset() makes the C library take up the new value.
    qputenv("TZ", "UTC");
    tzset();
}

void TestRecording::recordedNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("device"); // empty: not a recorder's name
    QTest::addColumn<QString>("stamp");
    QTest::addColumn<int>("sequence");
    QTest::newRow("host") << "192.168.1.20-20261221-150714.zvb"
                          << "192.168.1.20"
                          << "20261221-150714" << 0;
    // The port stays part of the device behind its underscore, and only the number after the time
    // is the sequence.
    QTest::newRow("host_port, -12") << "gw-2_50201-20261221-150714-12.zvb"
                                    << "gw-2_50201"
                                    << "20261221-150714" << 12;
    // The stamp has to be found from the right: the device itself is made of digit groups and
    // dashes, which must not be taken for a date or a sequence.
    QTest::newRow("a host of digits and dashes") << "10-20-30-20261221-150714-1.zvb"
                                                 << "10-20-30"
                                                 << "20261221-150714" << 1;
    QTest::newRow("a window's log") << "192.168.1.20.zvb"
                                    << ""
                                    << "" << 0;
    // The time has four digits where a stamp needs six, so the whole name is refused instead of
    // being read in part.
    QTest::newRow("time cut short") << "gw-20261221-1507.zvb"
                                    << ""
                                    << "" << 0;
    QTest::newRow("no device") << "-20261221-150714.zvb"
                               << ""
                               << "" << 0;
}

void TestRecording::recordedNames()
{
    QFETCH(QString, name);
    QFETCH(QString, device);
    QFETCH(QString, stamp);
    QFETCH(int, sequence);
    RecordingFile file;
    // A name is accepted exactly when the row names a device. For a refused one the next three
    // checks also require the fields to stay empty and 0, so nothing half read is left behind.
    QCOMPARE(parseRecordedName(name, file), !device.isEmpty());
    QCOMPARE(file.device, device);
    QCOMPARE(file.stamp, stamp);
    QCOMPARE(file.sequence, sequence);
}

// By device, time and the number after it (-2 before -10), never by the bare name; what is
// no regular file is named, hidden files and other endings are left out.
void TestRecording::folderInTheRecordersOrder()
{
    const QString folder = dir.filePath("order");
    // Listed in the order expected back. Sorted by bare name, "-10.zvb" would come before
    // "-2.zvb", and "-1.zvb" before the file with no number, because '-' sorts below '.'.
    const QStringList recorded{"b-20261221-100000.zvb",      "b-20261221-100000-1.zvb",
                               "b-20261221-100000-2.zvb",    "b-20261221-100000-10.zvb",
                               "b-20261221-100001.zvb",      "b-20261222-000000.zvb",
                               "b_50201-20261221-090000.zvb"};
    for (const QString &name : recorded + QStringList{"a.zvb", "c.zvb", ".hidden.zvb", "b.txt"})
        QVERIFY(!write("order/" + name, "").isEmpty());
    // A folder with a perfectly good recorder's name: the name alone must not make it a recording.
    QVERIFY(QDir(folder).mkdir("d-20261221-100000.zvb"));
    // A plain blocking open of this FIFO for reading would wait for a writer that never comes, so
    // the listing has to tell its kind without such an open.
    QCOMPARE(::mkfifo(QFile::encodeName(folder + "/e.zvb").constData(), 0600), 0);

    const FolderListing listing = listFolder(folder);
    QCOMPARE(listing.error, QString());
    QStringList names;
    for (const RecordingFile &file : listing.files)
        names << file.name;
    // Files without a device are placed by name among the devices. b_50201 comes after all six
    // files of b although its stamp, 09:00, is earlier than theirs: the device counts before the
    // time.
    const QStringList expected = QStringList{"a.zvb"} + recorded.mid(0, 6)
                                 + QStringList{"b_50201-20261221-090000.zvb", "c.zvb"};
    QCOMPARE(names, expected);
    QCOMPARE(listing.devices(), (QStringList{"b", "b_50201"}));
    // Six and not seven: b_50201 begins with b but is another device.
    QCOMPARE(listing.filesOf("b").size(), 6);
    QCOMPARE(listing.skipped, (QStringList{folder + "/d-20261221-100000.zvb: Is a directory",
                                           folder + "/e.zvb: Not a regular file"}));

    // Only the presence of an error is checked here; a regular file given as the folder, next,
    // must give its exact text.
    QVERIFY(!listFolder(dir.filePath("missing")).error.isEmpty());
    QCOMPARE(listFolder(dir.filePath("order/a.zvb")).error, QString("Not a directory"));
}

void TestRecording::deviceLabels_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("label");
    QTest::newRow("host") << "192.168.1.20"
                          << "192.168.1.20";
    // Port 50200 is dropped from the label, while another port is kept behind an underscore, as in
    // the recorded file names.
    QTest::newRow("host:50200") << "192.168.1.20:50200"
                                << "192.168.1.20";
    QTest::newRow("host:port") << "gw:50201"
                               << "gw_50201";
    // A label put in again comes out unchanged, so applying the function twice does no harm.
    QTest::newRow("label") << "gw_50201"
                           << "gw_50201";
    QTest::newRow("[v6]:port") << "[::1]:50201"
                               << "::1_50201";
    // Without brackets the colons belong to the address: the last 1 must not be split off as a
    // port.
    QTest::newRow("v6") << "::1"
                        << "::1";
}

void TestRecording::deviceLabels()
{
    QFETCH(QString, device);
    QFETCH(QString, label);
    QCOMPARE(deviceLabel(device), label);
}

void TestRecording::eventTimes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("msecs"); // -1: refused
    QTest::newRow("ISO, ms") << "2026-12-21 10:00:00.250" << t0 + 250;
    QTest::newRow("T, minutes") << "2026-12-21T10:01" << t0 + 60000;
    QTest::newRow("Russian, seconds") << "21.12.2026 10:00:05" << t0 + 5000;
    QTest::newRow("Z") << "2026-12-21T10:00:00Z" << t0;
    // 13:00 at three hours ahead of UTC is 10:00 UTC, which is t0.
    QTest::newRow("offset") << "2026-12-21T13:00:00+03:00" << t0;
    QTest::newRow("offset with ms") << "2026-12-21T13:00:00.007+03:00" << t0 + 7;
    // A bare date means its midnight, ten hours or 36000000 ms before t0.
    QTest::newRow("a day") << "2026-12-21" << t0 - 10 * 3600 * 1000;
    QTest::newRow("a Russian day") << "21.12.2026" << t0 - 10 * 3600 * 1000;
    QTest::newRow("epoch seconds") << "@1797847200" << t0;
    // The decimals are a fraction of a second: .25 is 250 ms, not 25.
    QTest::newRow("epoch with ms") << "@1797847200.25" << t0 + 250;
    // More than three decimals are refused, not rounded to a millisecond.
    QTest::newRow("epoch, four decimals") << "@1797847200.2501" << qint64(-1);
    QTest::newRow("epoch negative") << "@-1" << qint64(-1);
    // A general number parser would accept 1e9; here only plain digits count.
    QTest::newRow("epoch exponent") << "@1e9" << qint64(-1);
    QTest::newRow("month 13") << "2026-13-01 10:00" << qint64(-1);
    QTest::newRow("a word") << "yesterday" << qint64(-1);
}

void TestRecording::eventTimes()
{
    QFETCH(QString, text);
    QFETCH(qint64, msecs);
    qint64 read = -1;
    // The row's -1 stands for "refused". For such a text only the return value is checked, not
    // what is left in read.
    QCOMPARE(parseEventTime(text, read), msecs >= 0);
    if (msecs >= 0)
        QCOMPARE(read, msecs);
}

void TestRecording::endsOfAFile_data()
{
    QTest::addColumn<QByteArray>("log");
    QTest::addColumn<bool>("quickTells"); // the last MiB tells the last event

    // Ids 1 to 30000, 100 ms apart, so the last event is at t0 + 2999900.
    const QByteArray day = requests(1, 30000, t0); // 2 MiB: read from its ends only
    QTest::newRow("small") << requests(1, 20, t0) << true;
    QTest::newRow("a day") << day << true;
    // The 20 bytes begin a packet that never ends, so the last event is still the one with id
    // 30000.
    QTest::newRow("a day, its last packet cut") << day + day.left(20) << true;
    // The last event does not stand at the very end here, but 2000 responses are short enough to
    // leave it within the last MiB.
    QTest::newRow("a day ending in command responses")
        << day + command(2, 0).repeated(2000) << true;
    // The 199 added events follow the day's in time, the first at t0 + 3000100. Their buffers take
    // 300 to 349 bytes, so the true packet starts fall at changing distances from the file's end.
    QByteArray likes = day;
    for (quint32 id = 30001; id < 30200; ++id)
        likes += lookalike(id, t0 + id * 100, 300 + int(id % 50));
    QTest::newRow("buffers of packet-like bytes") << likes << true;
    // The trailing bytes form no packet: the quick reading must give no time at all, while the
    // thorough one still finds the last event.
    QTest::newRow("a day, then no packet") << day + QByteArray("\x05\x06\x07", 3) << false;
    // There is no event to find, so -1 is the right answer for both readings and quickTells stays
    // true.
    QTest::newRow("commands only") << command(2, 0).repeated(100) << true;
    QTest::newRow("empty") << QByteArray() << true;
    QTest::newRow("events, then a megabyte of commands")
        << requests(1, 100, t0) + command(2, 0).repeated(200000) << false;
}

// The first and last events found from a file's ends are those a full decoding finds.
void TestRecording::endsOfAFile()
{
    QFETCH(QByteArray, log);
    QFETCH(bool, quickTells);
    // The row's name becomes the file's name, so each row has a file of its own.
    const QString path = write(QStringLiteral("ends/%1.zvb").arg(QTest::currentDataTag()), log);
    QVERIFY(!path.isEmpty());
    const Decoded truth = decode(log);
    const qint64 first = truth.times.isEmpty() ? -1 : truth.times.first();
    const qint64 last = truth.times.isEmpty() ? -1 : truth.times.last();

    QCOMPARE(timeOr(firstEventTime(path, SpanReading::Thorough)), first);
    QCOMPARE(timeOr(firstEventTime(path, SpanReading::Quick)), first);
    QCOMPARE(timeOr(lastEventTime(path, SpanReading::Thorough)), last);
    // Where the last MiB does not tell, the quick reading must say so with no time; a wrong time
    // would let a caller leave out a file that matters.
    QCOMPARE(timeOr(lastEventTime(path, SpanReading::Quick)), quickTells ? last : -1);
}

void TestRecording::filesOutsideARange_data()
{
    // The range includes since and excludes until. The first event, at t0, is outside when until
    // is t0 and inside at t0 + 1; the last, at t0 + 99 * 100, is inside when since is t0 + 9900
    // and outside at 9901.
    QTest::addColumn<qint64>("since");
    QTest::addColumn<qint64>("until");
    QTest::addColumn<bool>("mayHold");
    // The file's events: t0 + 0.0 s to t0 + 9.9 s.
    QTest::newRow("before") << t0 - 5000 << t0 << false;
    QTest::newRow("up to the first") << t0 - 5000 << t0 + 1 << true;
    QTest::newRow("inside") << t0 + 3000 << t0 + 4000 << true;
    QTest::newRow("from the last") << t0 + 9900 << t0 + 20000 << true;
    QTest::newRow("after") << t0 + 9901 << t0 + 20000 << false;
    QTest::newRow("around") << t0 - 1 << t0 + 20000 << true;
}

void TestRecording::filesOutsideARange()
{
    QFETCH(qint64, since);
    QFETCH(qint64, until);
    QFETCH(bool, mayHold);
    const QString path = write("range.zvb", requests(1, 100, t0));
    QCOMPARE(mayHoldEvents(path, since, until), mayHold);
    // Ends that do not tell: always read.
    const QString odd =
        write("range-odd.zvb", requests(1, 100, t0) + command(2, 0).repeated(100000) + "\x05");
    // Required in each row, even those whose range misses all the events: a false here would drop
    // the file unread, while a needless true costs only time.
    QVERIFY(mayHoldEvents(odd, since, until));
}

// A value of an unknown type makes no packet: the bytes of each packet are still its own.
void TestRecording::extentsKeepTheBytesOfEachPacket()
{
    // A whole, well-formed value is spoiled in its fourth byte only, so the stream can step over
    // it and find the packets behind it.
    QByteArray unknown = connection(9, 1, 0, "x", 1);
    unknown[3] = 7; // the header's type
    const QList<QByteArray> values{requests(1, 1, t0), unknown, command(2, 0),
                                   requests(2, 2, t0 + 100)};
    QByteArray block;
    for (const QByteArray &value : values)
        block += value;
    PacketStream stream(PacketStream::Joining::File);
    PacketList packets;
    const PacketStream::Result result = stream.feed(block.constData(), block.size(), packets);
    // Four values but three packets, so the bytes cannot be shared out by counting values.
    QCOMPARE(packets.size(), std::size_t(3));
    std::vector<std::pair<std::size_t, std::size_t>> extents;
    packetExtents(result.logData, result.logSize, packets, extents);
    // The list must come back from packetExtents() with the same number of packets, one for each
    // extent.
    QCOMPARE(packets.size(), std::size_t(3));
    QCOMPARE(extents.size(), std::size_t(3));
    const QList<QByteArray> kept{values[0], values[2], values[3]};
    // An extent is a begin and an end offset, the end not included, hence the length second -
    // first. If the spoiled value's bytes were added to a neighbour, its piece would be longer
    // than the kept value.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(block.mid(int(extents[std::size_t(i)].first),
                           int(extents[std::size_t(i)].second - extents[std::size_t(i)].first)),
                 kept[i]);
    // The last packet is the second request, so packets and extents are in the same order.
    QCOMPARE(dynamic_cast<BasicEvent *>(packets[2])->id, 2u);
    deletePackets(packets);
}

// Every piece's bytes, the last one's too, are whole values that reach the end of the file:
// a value cut by a piece's end is joined in the next piece, in the stream's own buffer.
void TestRecording::piecesOfALongFile()
{
    // file gets everything, events only the events: the plain reader must give back the first, the
    // range reader the second.
    QByteArray file;
    QByteArray events;
    for (quint32 id = 1; id <= 40000; ++id) {
        const qint64 ms = t0 + qint64(id) * 10;
        // The buffer takes 0 to 89 bytes as the id grows, so the ends of the pieces fall at
        // different places within a packet.
        const QByteArray event = traffic<EventSerialRequest>(
            id, ms / 1000, quint16(ms % 1000), "c", 502, 1, QByteArray(2 * int(id % 90), 'A'));
        file += event;
        events += event;
        if (id % 7 == 0)
            file += command(2, 0);
    }
    // Makes sure the file is too long for a few pieces; otherwise the joining of cut values would
    // not be tried.
    QVERIFY(file.size() > (3 << 20));
    const QString path = write("pieces.zvb", file);

    LogReader reader;
    QString reason;
    QVERIFY(reader.open(path, true, reason));
    QByteArray logged;
    PacketList packets;
    int pieces = 0;
    LogReader::Piece piece;
    do {
        piece = reader.read(packets);
        deletePackets(packets);
        // Done before the outcome is looked at, because the last piece, marked End, carries bytes
        // too. They are copied out before the next read().
        logged.append(piece.logData, int(piece.logSize));
        ++pieces;
    } while (piece.outcome == LogReader::Outcome::More);
    QCOMPARE(piece.outcome, LogReader::Outcome::End);
    // No unfinished value is left at the end of the file.
    QCOMPARE(piece.cut, std::size_t(0));
    QVERIFY(pieces >= 4);
    QCOMPARE(logged, file);

    RecordingReader recording({path}, t0, t0 + 1000000, qint64(1) << 30);
    QByteArray log;
    // next() adds to log rather than replacing it, so after the loop it holds all 40000 events and
    // none of the 5714 commands written between them.
    while (recording.next(packets, log))
        deletePackets(packets);
    QCOMPARE(recording.events(), qulonglong(40000));
    QCOMPARE(log, events);
}

// The events of a range from several files, with their bytes as recorded and nothing else;
// a value cut at a file's end does not continue in the next; a file that cannot be read,
// or is damaged, is said and the others still read.
void TestRecording::rangeAcrossFiles()
{
    // One packet, id 205, laid across two files: its first 10 bytes end b and the rest begins c.
    const QByteArray split = requests(205, 205, t0 + 20400);
    const QString a = write("across/gw-20261221-100000.zvb", requests(1, 100, t0));
    const QString b =
        write("across/gw-20261221-100010.zvb", requests(101, 204, t0 + 10000) + split.left(10));
    const QString c =
        write("across/gw-20261221-100020.zvb", split.mid(10) + requests(206, 300, t0 + 20500));
    // The 0xC1 byte stops the decoding of this file: ids 301 to 320 before it are kept, 321 to 330
    // behind it are lost.
    const QString d = write("across/gw-20261221-100030.zvb", requests(301, 320, t0 + 30000) + "\xC1"
                                                                 + requests(321, 330, t0 + 32000));
    // Never written, so that opening it fails in the middle of the list and e still has to be read
    // after it.
    const QString gone = dir.filePath("across/gw-20261221-100040.zvb");
    const QString e = write("across/gw-20261221-100050.zvb", requests(401, 500, t0 + 50000));
    QVERIFY(!a.isEmpty() && !b.isEmpty() && !c.isEmpty() && !d.isEmpty() && !e.isEmpty());

    // From id 151 (15 s) to before id 451 (55 s).
    RecordingReader reader({a, b, c, d, gone, e}, t0 + 15000, t0 + 55000, qint64(1) << 30);
    PacketList packets;
    QByteArray log;
    QList<quint32> ids;
    int steps = 0;
    while (reader.next(packets, log)) {
        ++steps;
        // The cast is used unchecked, since next() is to hand out nothing but events of the range.
        for (const BasicPacket *packet : packets)
            ids << dynamic_cast<const BasicEvent *>(packet)->id;
        deletePackets(packets);
    }
    QList<quint32> expected;
    QByteArray expectedLog;
    // Of these 300 ids, 124 remain: 151 to 204 from b, 301 to 320 from d and 401 to 450 from e.
    // 206 to 300 are lost with c, and 331 to 400 are in no file.
    for (quint32 id = 151; id <= 450; ++id) {
        // c begins with the rest of b's last packet: nothing of it is a packet
        if ((id >= 205 && id <= 300) || (id > 320 && id <= 400))
            continue;
        expected << id;
        // Up to id 400 an event's time follows from its id, as 301 gives 30 s. File e starts anew
        // at 50 s with id 401, which the first rule would put at 40 s.
        const qint64 ms = id > 400 ? t0 + 50000 + (id - 401) * 100 : t0 + (id - 1) * 100;
        expectedLog += traffic<EventTCPRequest>(id, ms / 1000, quint16(ms % 1000), "10.0.0.5:40000",
                                                502, 1, "0001 0000 0006 01 03 0000 0001");
    }
    QCOMPARE(ids, expected);
    QCOMPARE(log, expectedLog);
    QCOMPARE(reader.events(), qulonglong(expected.size()));
    // Its last event, at 9.9 s, is before the range. The file that cannot be opened counts neither
    // as passed over nor as read.
    QCOMPARE(reader.filesPassedOver(), 1); // a
    QCOMPARE(reader.filesRead(), 4);       // b, c, d, e
    // The progress must reach its total even with a file passed over, one missing and two damaged.
    QCOMPARE(reader.doneBytes(), reader.totalBytes());
    QVERIFY(steps >= 6);

    // Notices come in the order of the files, so each index below stands for one of b, c, d and
    // gone.
    const std::vector<RecordingReader::Notice> notices = reader.takeNotices();
    QCOMPARE(notices.size(), std::size_t(4));
    QCOMPARE(notices[0].kind, RecordingReader::Notice::CutTail);
    QCOMPARE(notices[0].path, b);
    // The 10 bytes of packet 205 that b ends with.
    QCOMPARE(notices[0].bytes, qulonglong(10));
    QCOMPARE(notices[1].kind, RecordingReader::Notice::NotPacket);
    QCOMPARE(notices[1].path, c);
    QCOMPARE(notices[2].kind, RecordingReader::Notice::DecodeError);
    QCOMPARE(notices[2].text, QString("parse error"));
    QCOMPARE(notices[3].kind, RecordingReader::Notice::CannotRead);
    QCOMPARE(notices[3].path, gone);
    QCOMPARE(notices[3].text, QString("No such file or directory"));

    // A log that would pass the most a window holds stops there, whole packets only.
    RecordingReader small({e}, t0, t0 + 100000, 1000);
    QByteArray smallLog;
    while (small.next(packets, smallLog))
        deletePackets(packets);
    // A request here takes about 70 bytes (2 MiB for 30000), so a dozen would fit into 1000, yet
    // the log stays empty: it is not filled up to the limit.
    QCOMPARE(smallLog, QByteArray());
    const std::vector<RecordingReader::Notice> full = small.takeNotices();
    QCOMPARE(full.size(), std::size_t(1));
    QCOMPARE(full[0].kind, RecordingReader::Notice::TooLarge);
}

void TestRecording::devicesOfAFolder()
{
    // The command in front has no time to give, so the device's first time is that of the event
    // after it.
    write("devices/gw-20261221-100000.zvb", command(2, 0) + requests(1, 10, t0 + 500));
    write("devices/gw-20261221-100010.zvb", requests(11, 20, t0 + 10000));
    write("devices/gw-20261221-100020.zvb", command(2, 0)); // idle since
    write("devices/gw-20261221-100030.zvb", QByteArray());  // just opened
    write("devices/idle_50201-20261221-100000.zvb", command(2, 0).repeated(10));
    // Full of events, but its name has no device or stamp, so it must not become a third device.
    write("devices/notes.zvb", requests(1, 10, t0));

    const QList<RecordedDevice> devices = recordedDevices(listFolder(dir.filePath("devices")));
    QCOMPARE(devices.size(), 2);
    QCOMPARE(devices[0].name, QString("gw"));
    // The two files without events still belong to the device, though they add nothing to its
    // times.
    QCOMPARE(devices[0].files.size(), 4);
    QCOMPARE(timeOr(devices[0].first), t0 + 500);
    // From the second file: ten events 100 ms apart end 900 ms after its start. The two newer
    // files hold no event and must not hide it.
    QCOMPARE(timeOr(devices[0].last), t0 + 10000 + 900);
    QCOMPARE(devices[1].name, QString("idle_50201"));
    // A device that never saw an event is still listed, with neither a first nor a last time.
    QCOMPARE(timeOr(devices[1].first), qint64(-1));
    QCOMPARE(timeOr(devices[1].last), qint64(-1));
}

QTEST_GUILESS_MAIN(TestRecording)
#include "tst_recording.moc"
