// zvb-dump: prints the packets of a log file (or of standard input) one record each, in
// stream order, as text, tsv, jsonl or csv, or writes them as a capture file; with --stats,
// the Modbus traffic of each port instead.

#include "modbusstats.h"
#include "pcapwriter.h"
#include "recordformatter.h"

#include "diagnostics.h"
#include "packetrow.h"
#include "packets.h"
#include "packetstream.h"
#include "zvbidentity.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QSet>
#include <QStringList>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const char helpText[] =
    R"help(Decodes a ZVB log file (the raw replies of the device, as the device window saves
them) and prints one record per packet, in stream order. With "-" it reads standard input.

Formats (--format):
  text   the device window's columns: ID, date/time, client address, message type, RS-485
         port, TCP port, description, each cell's text as the window shows it (a control
         character as U+FFFD, to keep a record on its line). Command responses have empty ID,
         time and port fields and their two values in the description.
  tsv    the device window's rows and cells as they are, tab-separated under the window's
         headers (control characters as U+FFFD); command responses, which the window never
         shows, give no line. With --decode an eighth column "Modbus".
  jsonl  one JSON object per packet: "class" and every field of the class under its name;
         buffer as upper-case hexadecimal, invalid UTF-8 replaced.
  csv    a header line, then the jsonl fields as columns (RFC 4180).
  pcap   a pcapng capture for Wireshark or tshark: TCP events as IPv4/TCP segments between
         the client (its clientAddress "a.b.c.d:port"; for a bare "a.b.c.d" that address,
         for anything else 192.0.2.1, each with a port from 49152 up, one per distinct
         clientAddress) and the device (192.0.2.2, on the event's TCP port); RS-485 frames
         as link type 147 (user 0). Open it with
           tshark -r dump.pcapng -d tcp.port==501-504,mbtcp -o mbtcp.tcp.port:501-504
         and, for the RS-485 frames, add
           -o 'uat:user_dlts:"User 0 (DLT=147)","mbrtu","0","","0",""'

Filters keep the packets that pass all of them: --port and --rs485 keep traffic events
only, --since and --until events only. Time values: "yyyy-MM-dd hh:mm:ss[.zzz]",
"yyyy-MM-ddThh:mm:ss[.zzz]" or "dd.MM.yyyy hh:mm:ss[.zzz]" in local time, or "@" and
seconds since 1970 ("@1766300000.250"). --since is inclusive, --until exclusive.

Exit status: 0 done (a top-level value that is not a packet ends the log: where it starts
and how many bytes were ignored go to standard error; an empty file is an empty log); 1 the
log holds a decoding error (the records before it are printed, the error goes to standard
error), or it is not empty but holds no packet at all; 2 a file cannot be read or
written, or a wrong option or value (an unknown --type, a port or time that cannot be read):
the message names it.
With -v the protocol's diagnostic lines ("Creating EventConnection", unknown packet types,
leftover keys) go to standard error too.)help";

struct Filter {
    QSet<quint16> tcpPorts;
    QSet<quint16> rs485Ports;
    QSet<quint32> types;
    bool haveSince = false;
    bool haveUntil = false;
    qint64 since = 0;
    qint64 until = 0;

    bool accepts(const BasicPacket &packet) const
    {
        if (types.isEmpty() && tcpPorts.isEmpty() && rs485Ports.isEmpty() && !haveSince
            && !haveUntil)
            return true;
        const PacketRow row(packet);
        if (!types.isEmpty() && !types.contains(row.type))
            return false;
        if (!tcpPorts.isEmpty() || !rs485Ports.isEmpty()) {
            if (!row.isTraffic())
                return false;
            if (!tcpPorts.isEmpty() && !tcpPorts.contains(row.tcpPort))
                return false;
            if (!rs485Ports.isEmpty() && !rs485Ports.contains(row.rs485Port))
                return false;
        }
        if (haveSince || haveUntil) {
            if (!row.isEvent())
                return false;
            const qint64 msecs = row.msecs();
            if ((haveSince && msecs < since) || (haveUntil && msecs >= until))
                return false;
        }
        return true;
    }
};

void fail(const QString &message)
{
    std::fprintf(stderr, "zvb-dump: %s\n", qPrintable(message));
}

// The message for a wrong option value, naming the option and the value.
QString badValue(const char *option, const QString &value, const char *wanted)
{
    return QStringLiteral("--%1: \"%2\" %3")
        .arg(QLatin1String(option), value, QLatin1String(wanted));
}

// A comma-separated list of port numbers 0 to `max`; an empty string when it reads.
QString parsePorts(const char *option, const QString &text, quint32 max, QSet<quint16> &into)
{
    const char *wanted = max == 65535 ? "is not a TCP port number (0 to 65535)"
                                      : "is not an RS-485 port number (0 to 255)";
    for (const QString &raw : text.split(',', Qt::SkipEmptyParts)) {
        const QString part = raw.trimmed();
        bool ok = false;
        const uint n = part.toUInt(&ok);
        if (!ok || n > max)
            return badValue(option, part, wanted);
        into.insert(quint16(n));
    }
    return into.isEmpty() ? badValue(option, text, "names no port, e.g. 501,502") : QString();
}

QString parseTypes(const QString &text, QSet<quint32> &into)
{
    static const char *const names[] = {nullptr,        "connection",    "tcp-request",   "command",
                                        "tcp-response", "rs485-request", "rs485-response"};
    const char *wanted = "is not a packet type; use 1 connection, 2 tcp-request, 3 command, "
                         "4 tcp-response, 5 rs485-request or 6 rs485-response";
    for (const QString &raw : text.split(',', Qt::SkipEmptyParts)) {
        const QString part = raw.trimmed();
        bool ok = false;
        uint found = part.toUInt(&ok);
        if (!ok) {
            found = 0;
            for (uint i = 1; i < 7; ++i) {
                if (part == QLatin1String(names[i]))
                    found = i;
            }
        }
        if (found < 1 || found > 6)
            return badValue("type", part, wanted);
        into.insert(quint32(found));
    }
    return into.isEmpty() ? badValue("type", text, wanted) : QString();
}

bool parseTime(const QString &text, qint64 &msecs)
{
    if (text.startsWith('@')) {
        bool ok = false;
        const double seconds = text.mid(1).toDouble(&ok);
        // written so that a NaN fails too
        if (!ok || !(seconds >= 0 && seconds <= 1e12))
            return false;
        msecs = qint64(seconds * 1000 + 0.5);
        return true;
    }
    static const char *const formats[] = {
        "yyyy-MM-dd hh:mm:ss.zzz", "yyyy-MM-dd hh:mm:ss",     "yyyy-MM-ddThh:mm:ss.zzz",
        "yyyy-MM-ddThh:mm:ss",     "dd.MM.yyyy hh:mm:ss.zzz", "dd.MM.yyyy hh:mm:ss",
    };
    for (const char *format : formats) {
        const QDateTime time = QDateTime::fromString(text, QLatin1String(format));
        if (time.isValid()) {
            msecs = time.toMSecsSinceEpoch();
            return true;
        }
    }
    return false;
}

class Output {
public:
    explicit Output(std::FILE *file) : file(file) {}
    bool flushIfFull() { return text.size() < (1u << 20) || flush(); }
    bool flush()
    {
        if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file) != text.size())
            return false;
        text.clear();
        return std::fflush(file) == 0;
    }
    std::string text;

private:
    std::FILE *file;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zvb-dump"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZVB_VERSION));
    setDiagnosticOutput(stderr);

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(helpText));
    const QCommandLineOption helpOption = parser.addHelpOption();
    // Not addVersionOption(): its -v is --verbose here.
    const QCommandLineOption versionOption(QStringLiteral("version"),
                                           QStringLiteral("Shows the version and exits."));
    const QCommandLineOption verboseOption(
        {QStringLiteral("v"), QStringLiteral("verbose")},
        QStringLiteral("Also the protocol's diagnostic lines, on standard error."));
    const QCommandLineOption formatOption(
        QStringLiteral("format"), QStringLiteral("text (default), tsv, jsonl, csv or pcap."),
        QStringLiteral("format"), QStringLiteral("text"));
    const QCommandLineOption decodeOption(
        QStringLiteral("decode"),
        QStringLiteral("Adds the Modbus fields of traffic events: after the description (text), "
                       "as a \"modbus\" object (jsonl), as modbus.* columns (csv)."));
    const QCommandLineOption statsOption(
        QStringLiteral("stats"),
        QStringLiteral("Instead of records: per TCP port and per RS-485 port the requests, "
                       "responses, exceptions, bad CRCs, malformed frames, requests never "
                       "answered, responses without a request, and response times in ms (min, "
                       "median, max). A TCP response pairs with the request of the same client "
                       "address, TCP port and transaction id; an RS-485 response with the last "
                       "request on its RS-485 port. In the text, jsonl or csv format."));
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("Only these TCP ports (comma-separated)."),
                                        QStringLiteral("ports"));
    const QCommandLineOption rs485Option(
        QStringLiteral("rs485"), QStringLiteral("Only these RS-485 ports (comma-separated)."),
        QStringLiteral("ports"));
    const QCommandLineOption typeOption(
        QStringLiteral("type"),
        QStringLiteral("Only these type numbers or names (comma-separated): 1 connection, "
                       "2 tcp-request, 3 command, 4 tcp-response, 5 rs485-request, "
                       "6 rs485-response."),
        QStringLiteral("types"));
    const QCommandLineOption sinceOption(QStringLiteral("since"),
                                         QStringLiteral("Only events at or after this time."),
                                         QStringLiteral("time"));
    const QCommandLineOption untilOption(QStringLiteral("until"),
                                         QStringLiteral("Only events before this time."),
                                         QStringLiteral("time"));
    const QCommandLineOption countOption(
        QStringLiteral("c"), QStringLiteral("Stop after N records."), QStringLiteral("N"));
    const QCommandLineOption timeOption(
        QStringLiteral("t"),
        QStringLiteral(
            "Time column of the text and tsv formats: abs (dd.MM.yyyy hh:mm:ss.zzz, local), "
            "rel (seconds since the first record), delta (since the previous "
            "record), epoch (seconds since 1970); always with milliseconds."),
        QStringLiteral("abs|rel|delta|epoch"), QStringLiteral("abs"));
    const QCommandLineOption outputOption({QStringLiteral("o"), QStringLiteral("output")},
                                          QStringLiteral("Write to this file instead of "
                                                         "standard output."),
                                          QStringLiteral("file"));
    parser.addOptions({versionOption, verboseOption, formatOption, decodeOption, statsOption,
                       portOption, rs485Option, typeOption, sinceOption, untilOption, countOption,
                       timeOption, outputOption});
    parser.addPositionalArgument(QStringLiteral("log"),
                                 QStringLiteral("The log file, or - for standard input."));

    if (!parser.parse(QCoreApplication::arguments())) {
        fail(parser.errorText());
        return 2;
    }
    if (parser.isSet(helpOption)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    if (parser.isSet(versionOption)) {
        std::printf("zvb-dump %s\n", ZVB_VERSION);
        return 0;
    }
    setDiagnosticsShown(parser.isSet(verboseOption));

    DumpFormat format;
    const QString formatName = parser.value(formatOption);
    if (formatName == QLatin1String("text"))
        format = DumpFormat::Text;
    else if (formatName == QLatin1String("tsv"))
        format = DumpFormat::Tsv;
    else if (formatName == QLatin1String("jsonl"))
        format = DumpFormat::Jsonl;
    else if (formatName == QLatin1String("csv"))
        format = DumpFormat::Csv;
    else if (formatName == QLatin1String("pcap"))
        format = DumpFormat::Pcap;
    else {
        fail(QStringLiteral("unknown format \"%1\"; use text, tsv, jsonl, csv or pcap")
                 .arg(formatName));
        return 2;
    }

    TimeDisplay time;
    const QString timeName = parser.value(timeOption);
    if (timeName == QLatin1String("abs"))
        time = TimeDisplay::Absolute;
    else if (timeName == QLatin1String("rel"))
        time = TimeDisplay::Relative;
    else if (timeName == QLatin1String("delta"))
        time = TimeDisplay::Delta;
    else if (timeName == QLatin1String("epoch"))
        time = TimeDisplay::Epoch;
    else {
        fail(QStringLiteral("unknown time display \"%1\"; use abs, rel, delta or epoch")
                 .arg(timeName));
        return 2;
    }

    Filter filter;
    QString wrong;
    if (parser.isSet(portOption))
        wrong = parsePorts("port", parser.value(portOption), 65535, filter.tcpPorts);
    if (wrong.isEmpty() && parser.isSet(rs485Option))
        wrong = parsePorts("rs485", parser.value(rs485Option), 255, filter.rs485Ports);
    if (wrong.isEmpty() && parser.isSet(typeOption))
        wrong = parseTypes(parser.value(typeOption), filter.types);
    const char *timeFormats = "is not a time; use yyyy-MM-dd hh:mm:ss[.zzz], "
                              "yyyy-MM-ddThh:mm:ss[.zzz], dd.MM.yyyy hh:mm:ss[.zzz] or @seconds";
    if (wrong.isEmpty() && parser.isSet(sinceOption)) {
        filter.haveSince = parseTime(parser.value(sinceOption), filter.since);
        if (!filter.haveSince)
            wrong = badValue("since", parser.value(sinceOption), timeFormats);
    }
    if (wrong.isEmpty() && parser.isSet(untilOption)) {
        filter.haveUntil = parseTime(parser.value(untilOption), filter.until);
        if (!filter.haveUntil)
            wrong = badValue("until", parser.value(untilOption), timeFormats);
    }
    if (!wrong.isEmpty()) {
        fail(wrong);
        return 2;
    }
    qulonglong limit = 0;
    bool limited = parser.isSet(countOption);
    if (limited) {
        bool ok = false;
        limit = parser.value(countOption).toULongLong(&ok);
        if (!ok) {
            fail(QStringLiteral("-c: \"%1\" is not a number of records")
                     .arg(parser.value(countOption)));
            return 2;
        }
    }
    const bool stats = parser.isSet(statsOption);
    if (stats && format == DumpFormat::Pcap) {
        fail(QStringLiteral("--stats prints a table; it cannot be written as a capture"));
        return 2;
    }
    if (stats && format == DumpFormat::Tsv) {
        fail(QStringLiteral("--stats prints its table as text, jsonl or csv"));
        return 2;
    }
    const QStringList arguments = parser.positionalArguments();
    if (arguments.size() != 1) {
        fail(QStringLiteral("give one log file, or - for standard input (see --help)"));
        return 2;
    }

    const QString inputName = arguments.first();
    const bool fromStdin = inputName == QLatin1String("-");
    std::FILE *in = fromStdin ? stdin : std::fopen(QFile::encodeName(inputName).constData(), "rb");
    if (!in) {
        fail(QStringLiteral("cannot read %1: %2")
                 .arg(inputName, QString::fromLocal8Bit(std::strerror(errno))));
        return 2;
    }
    std::FILE *out = stdout;
    const QString outputName = parser.value(outputOption);
    if (parser.isSet(outputOption)) {
        out = std::fopen(QFile::encodeName(outputName).constData(), "wb");
        if (!out) {
            fail(QStringLiteral("cannot write %1: %2")
                     .arg(outputName, QString::fromLocal8Bit(std::strerror(errno))));
            return 2;
        }
    }
    const QString outputShown =
        parser.isSet(outputOption) ? outputName : QStringLiteral("standard output");

    RecordFormatter formatter(format, time, parser.isSet(decodeOption));
    PcapWriter pcap;
    ModbusStats modbusStats;
    Output output(out);
    // With --stats the table comes at the end.
    if (!stats && format == DumpFormat::Pcap)
        pcap.start(output.text);
    else if (!stats)
        output.text = formatter.header();

    PacketStream stream(PacketStream::Joining::File);
    PacketList packets;
    std::vector<char> buffer;
    const std::size_t chunk = 1 << 20;
    qulonglong bytesRead = 0;
    qulonglong decoded = 0; // packets, before the filters
    qulonglong records = 0;
    bool done = limited && limit == 0;
    int status = 0;
    QString error;

    const QString shownInput = fromStdin ? QStringLiteral("standard input") : inputName;
    while (!done) {
        // A value longer than a chunk is read on in steps as long as itself, so that the
        // decoder's re-reading of its beginning stays linear in its length.
        const std::size_t want = std::max(stream.kept(), chunk);
        buffer.resize(want);
        const std::size_t got = std::fread(buffer.data(), 1, want, in);
        const bool atEnd = got < want;
        if (atEnd && std::ferror(in)) {
            error = QStringLiteral("cannot read %1: %2")
                        .arg(shownInput, QString::fromLocal8Bit(std::strerror(errno)));
            status = 2;
            break;
        }
        bytesRead += got;

        const PacketStream::Result fed = stream.feed(buffer.data(), std::int32_t(got), packets);
        decoded += packets.size();
        if (!fed.error.empty())
            error = QStringLiteral("%1: %2").arg(shownInput, QString::fromStdString(fed.error));
        for (BasicPacket *packet : packets) {
            if (done)
                break;
            if (!filter.accepts(*packet))
                continue;
            if (stats)
                modbusStats.add(*packet);
            else if (format == DumpFormat::Pcap)
                pcap.add(output.text, *packet);
            else if (!formatter.append(output.text, *packet))
                continue;
            ++records;
            if (limited && records >= limit)
                done = true;
        }
        deletePackets(packets);
        if (!output.flushIfFull()) {
            error = QStringLiteral("cannot write %1: %2")
                        .arg(outputShown, QString::fromLocal8Bit(std::strerror(errno)));
            status = 2;
            break;
        }
        if (!fed.error.empty()) {
            status = 1;
            break;
        }
        if (done)
            break;
        // The decoder stops at a top-level value that is not an array: for a file read in
        // pieces, the rest of the file is not packets either.
        if (fed.droppedNotArray) {
            const qulonglong stop = bytesRead - fed.droppedNotArray;
            struct stat info;
            if (fstat(fileno(in), &info) == 0 && S_ISREG(info.st_mode)
                && qulonglong(info.st_size) >= bytesRead)
                fail(QStringLiteral(
                         "%1: the value at byte %2 is not a packet; the %3 bytes from there "
                         "to the end are ignored")
                         .arg(shownInput)
                         .arg(stop)
                         .arg(qulonglong(info.st_size) - stop));
            else
                fail(QStringLiteral("%1: the value at byte %2 is not a packet; it and the rest are "
                                    "ignored (%3 bytes read from there)")
                         .arg(shownInput)
                         .arg(stop)
                         .arg(fed.droppedNotArray));
            break;
        }
        if (atEnd) {
            if (const std::size_t cut = stream.reset() + fed.droppedOversized)
                fail(QStringLiteral("%1: the last %2 bytes do not make a whole packet; ignored")
                         .arg(shownInput)
                         .arg(cut));
            break;
        }
        // Reading on would hold the rest of the log in memory.
        if (fed.droppedOversized) {
            error = QStringLiteral("%1: a value longer than %2 MiB; the log is damaged")
                        .arg(shownInput)
                        .arg(PacketStream::maxFileValue >> 20);
            status = 1;
            break;
        }
    }

    // So that a script tells a text file, or anything else, from a log; an empty file is
    // an empty log.
    if (status == 0 && bytesRead > 0 && decoded == 0) {
        fail(QStringLiteral("%1: no packet in its %2 bytes; it is not a ZVB log")
                 .arg(shownInput)
                 .arg(bytesRead));
        status = 1;
    }
    if (stats && status != 2) {
        modbusStats.finish();
        output.text += modbusStats.report(format);
    }
    if (!output.flush() && status != 2) {
        error = QStringLiteral("cannot write %1: %2")
                    .arg(outputShown, QString::fromLocal8Bit(std::strerror(errno)));
        status = 2;
    }
    if (!error.isEmpty())
        fail(error);
    if (in != stdin)
        std::fclose(in);
    if (out != stdout && std::fclose(out) != 0 && status == 0) {
        fail(QStringLiteral("cannot write %1: %2")
                 .arg(outputShown, QString::fromLocal8Bit(std::strerror(errno))));
        status = 2;
    }
    return status;
}
