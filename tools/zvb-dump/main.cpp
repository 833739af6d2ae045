// zvb-dump: prints the packets of log files and recorders' folders (or of standard input)
// one record each, in stream order, as text, tsv, jsonl or csv, or writes them as a capture
// file; with --stats, the Modbus traffic of each port instead; with --exchanges, the Modbus
// exchanges through the gateway.

#include "dumpinputs.h"
#include "exchangeformatter.h"
#include "exchangelisting.h"
#include "modbusstats.h"
#include "packetselection.h"
#include "pcapwriter.h"
#include "recordformatter.h"

#include "diagnostics.h"
#include "eventspan.h"
#include "eventtime.h"
#include "exchanges.h"
#include "filter.h"
#include "logreader.h"
#include "packetrow.h"
#include "packets.h"
#include "zvbidentity.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QSet>
#include <QStringList>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// A raw string, so line breaks and indentation reach the terminal as typed here. It holds Cyrillic
// column names, which is why main() reads it with fromUtf8(). It describes the formats, the
// filters and the exit status by hand, so a change in any of those has to be made here as well.
const char helpText[] =
    R"help(Decodes ZVB log files (the raw replies of the device, as the device window saves
them and zvb-record writes them) and prints one record per packet, in stream order. With "-"
it reads standard input.

Several files and folders are read one after another as one log; a value cut off at the end
of a file does not continue in the next. A folder stands for its *.zvb files (regular files
only; hidden ones left out) in zvb-record's order: by device, then by the time in the name
and the -1, -2 after it (zvb-record names its files <host>-<yyyyMMdd-HHmmss>.zvb, or
<host>_<port>-... for a port other than 50200). --device keeps a folder's files of one device.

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
only, --since and --until events only, by their time across all the files, --filter those
its expression holds for. Time values:
"yyyy-MM-dd hh:mm[:ss[.zzz]]", "yyyy-MM-ddThh:mm[:ss[.zzz]]" or "dd.MM.yyyy hh:mm[:ss[.zzz]]"
in local time, or with "Z" or an offset after it ("2026-12-21T10:00:00+03:00"); "yyyy-MM-dd"
or "dd.MM.yyyy" for the start of that day; "@" and seconds since 1970 with up to three
decimals ("@1766300000.250", as -t epoch writes them). --since is inclusive, --until
exclusive. With either, a file whose first and last events both lie before --since, or both
from --until on, is passed over unread.

Exchanges: each Modbus exchange through the gateway, its four parts paired from the traffic
events across all the files: the TCP request and its TCP response (client, TCP port,
transaction id, unit), the RS-485 request that forwards it (the same unit and PDU), and the
line's answer (the next response on its RS-485 port). Its status is the first that applies
of exception, bad-crc, malformed, no-line-response, not-forwarded, no-tcp-response, mismatch,
unmatched (a response with no request) and ok; a part that comes more than 10 s after the
exchange's last one (by the events' times) is an exchange of its own, as in a live window,
and what is still missing at the end of the logs stays missing. --exchanges prints them, ordered by their start (the TCP request's time, else
the first part's), then by the first part's id, with --port, --rs485, --since and --until
applied to the exchange (its ports, its start; the files within 10 s of the range are read
for the parts beyond it). --type, --decode, --stats and pcap do not go with it.
  text   Начало (the start, as -t shows times), Клиент, TCP порт, RS-485 порт, Устройство
         (the unit), Функция (code and name), Адрес, Кол-во, Ответ, мс (TCP request to TCP
         response), Линия, мс (RS-485 request to its response), ID (of the TCP request,
         RS-485 request, RS-485 response and TCP response, "-" for a part missing), Результат
         (the status; with an exception its code and name).
  tsv    the same columns tab-separated, the four ids in columns of their own.
  csv    start,client,tcp_port,rs485_port,unit,fc,status,exception,total_ms,line_ms,
         tcp_request_id,rs485_request_id,rs485_response_id,tcp_response_id: start in ms
         since 1970 UTC, exception the code, empty where a value is missing.
  jsonl  the csv's keys, with addr and qty after fc; null where a value is missing.
All the exchanges are kept until the end of the logs, 44 bytes each (a day of a busy
gateway, a quarter of a million exchanges, in about 15 MB), then sorted.

--filter EXPR: the find bar's language, e.g.
    fc == 3 && status != ok        rt > 200 || line >= 1s        !exception
    type in {tcp.req, rtu.req}      client == 192.168.1.10        "Read Holding"
    time >= "2026-12-21 10:00"      (exception == 2 or crc == bad) and not tcp == 504
Fields: id, time, client, tcp, rs485, type, unit, fc, addr, qty, exception (its code, or
true/false), crc (ok, bad), status (the words above: a packet's is its exchange's), rt (the
exchange's total ms), line (its line ms); rt and line take ms, "ms" or "s". Operators == (=),
!=, <, <=, >, >=, in {a, b}, && (and), || (or), ! (not), parentheses. A comparison on a field
a record does not have is false. Anything else is a text searched as the device window's
find bar searches its rows (an exchange: its status, client and the function's and
exception's names). An expression that does not parse is exit 2 with the place it fails.
Over packets, status, rt and line hold each packet back until its exchange is decided
(most at once; a request never answered at the end of the logs). At most 100,000 packets
wait (about 40 MB): beyond, the exchange of the oldest is decided with the parts it has, as
the end of the logs would decide it, and a part of it that comes later is an exchange of its
own (--exchanges, which holds no packets, still pairs it).

Exit status: 0 done (a top-level value that is not a packet ends that file: where it starts
and how many bytes were ignored go to standard error; an empty file is an empty log); 1 a file
holds a decoding error (the records before it are printed, the error goes to standard error,
the next file is read), or it is not empty but holds no packet at all; 2 a file cannot be read
or written, a folder holds no logs, or a wrong option or value (an unknown --type, a port or
time that cannot be read): the message names it. The other files are still read; the status
is the highest of them.
With -v the protocol's diagnostic lines ("Creating EventConnection", unknown packet types,
leftover keys) go to standard error too.)help";

// Only prints. The exit status is the caller's business: the option checks return 2 after it, and
// the reading loop goes through inputFailed() when the status has to rise.
void fail(const QString &message)
{
    std::fprintf(stderr, "zvb-dump: %s\n", qPrintable(message));
}

// The message for a wrong option value, naming the option and the value.
QString badValue(const char *option, const QString &value, const char *wanted)
{
    // The three texts are passed in one arg() call, which replaces them in a single pass; with
    // chained calls a "%2" inside the user's value would be taken for a placeholder.
    return QStringLiteral("--%1: \"%2\" %3")
        .arg(QLatin1String(option), value, QLatin1String(wanted));
}

// Characters (code points) in UTF-8 bytes.
int characters(const QByteArray &utf8)
{
    int n = 0;
    // Counts the bytes that are not continuation bytes (10xxxxxx). A two-byte letter such as 0xC3
    // 0xA9 counts once, for its first byte.
    for (char c : utf8)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// "--filter: at character 9: expected ...", then the expression with a mark under the place.
QString filterErrorText(const QByteArray &text, const FilterError &error)
{
    // The error's position and length are in bytes, but the message and the marks need characters.
    // For ASCII text with position 5 and length 2 this gives "at character 6" and, below the
    // expression, five spaces and "^^".
    const QByteArray before = text.left(int(error.position));
    const int column = characters(before);
    // At least one mark, so that an error of length 0, or one at the end of the text, still shows
    // its place.
    const int marks = std::max(1, characters(text.mid(int(error.position), int(error.length))));
    const QString where = error.position >= std::size_t(text.size())
                              ? QStringLiteral("at the end")
                              : QStringLiteral("at character %1").arg(column + 1);
    return QStringLiteral("--filter: %1: %2\n  %3\n  %4%5")
        .arg(where, QString::fromStdString(error.message), QString::fromUtf8(text),
             QString(column, QLatin1Char(' ')), QString(marks, QLatin1Char('^')));
}

// A comma-separated list of port numbers 0 to `max`; an empty string when it reads.
QString parsePorts(const char *option, const QString &text, quint32 max, QSet<quint16> &into)
{
    // `max` also chooses the wording, so a call with a limit other than 65535 gets the RS-485
    // message.
    const char *wanted = max == 65535 ? "is not a TCP port number (0 to 65535)"
                                      : "is not an RS-485 port number (0 to 255)";
    // Empty parts are skipped, so "501,,502," reads as two ports. A text of commas alone leaves
    // the set empty and is refused at the end.
    for (const QString &raw : text.split(',', Qt::SkipEmptyParts)) {
        const QString part = raw.trimmed();
        bool ok = false;
        const uint n = part.toUInt(&ok);
        // The range is checked before the cast to 16 bits; without that, 65537 would be taken as
        // port 1.
        if (!ok || n > max)
            return badValue(option, part, wanted);
        into.insert(quint16(n));
    }
    return into.isEmpty() ? badValue(option, text, "names no port, e.g. 501,502") : QString();
}

// Follows the convention of parsePorts(): the result is the message, empty on success. Numbers and
// names may be mixed, so "2,rs485-request" gives the types 2 and 5.
QString parseTypes(const QString &text, QSet<quint32> &into)
{
    // The index is the type's number. Entry 0 is a null pointer that only fills the place, so the
    // search for a name has to start at 1.
    static const char *const names[] = {nullptr,        "connection",    "tcp-request",   "command",
                                        "tcp-response", "rs485-request", "rs485-response"};
    const char *wanted = "is not a packet type; use 1 connection, 2 tcp-request, 3 command, "
                         "4 tcp-response, 5 rs485-request or 6 rs485-response";
    for (const QString &raw : text.split(',', Qt::SkipEmptyParts)) {
        const QString part = raw.trimmed();
        bool ok = false;
        uint found = part.toUInt(&ok);
        if (!ok) {
            // Stays 0 when no name matches, and the range check below then refuses it together
            // with numbers such as 0 or 7.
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

// Collects output in memory and writes it in large pieces. The formatters append straight to
// `text`, and nothing reaches the file before a flush; there is no flush on destruction, so main()
// has to make the last one itself.
class Output {
public:
    explicit Output(std::FILE *file) : file(file) {}
    // Writes only from 1,048,576 bytes (1 MiB) on, and is true without writing below that. False
    // means that the write failed, with the reason in errno.
    bool flushIfFull() { return text.size() < (1u << 20) || flush(); }
    bool flush()
    {
        // After a failed write `text` is kept, although part of it may already be in the file.
        // Flushing again would repeat that part, so the caller must stop writing after the first
        // false.
        if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file) != text.size())
            return false;
        text.clear();
        // Without fflush() the data could stay in the stream's own buffer, and a full disk would
        // show only later.
        return std::fflush(file) == 0;
    }
    std::string text;

private:
    // Not owned: main() opens the file and closes it.
    std::FILE *file;
};

} // namespace

// Runs in four steps: read and check the options, expand the arguments into inputs, read each
// input piece by piece, then write what can be known only at the end. A wrong option returns 2 at
// once, before the output file is touched. From the reading loop on, an input's error only raises
// `status` and the next input is still read, while a failed write ends the loop. Packets go to
// `selection` or, under --exchanges, to `listing`, never to both.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zvb-dump"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZVB_VERSION));
    // Diagnostics go to standard error so that they cannot mix with the records on standard
    // output.
    setDiagnosticOutput(stderr);

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(helpText));
    const QCommandLineOption helpOption = parser.addHelpOption();
    // Not addVersionOption(): -v is --verbose and -V the version, as in the other tools.
    const QCommandLineOption versionOption({QStringLiteral("V"), QStringLiteral("version")},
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
    const QCommandLineOption deviceOption(
        QStringLiteral("device"),
        QStringLiteral("Of a folder, only the files of this device, as their names have it "
                       "(host, host_port) or as host:port."),
        QStringLiteral("device"));
    const QCommandLineOption countOption(
        QStringLiteral("c"), QStringLiteral("Stop after N records."), QStringLiteral("N"));
    const QCommandLineOption filterOption(
        QStringLiteral("filter"),
        QStringLiteral("Only the records that pass this expression (see above), besides the "
                       "other filters; under --exchanges, the exchanges that pass."),
        QStringLiteral("expression"));
    const QCommandLineOption countOnlyOption(
        QStringLiteral("count"),
        QStringLiteral("Print only the number of records that pass: packets, or exchanges "
                       "under --exchanges (at most N with -c N)."));
    const QCommandLineOption exchangesOption(
        QStringLiteral("exchanges"),
        QStringLiteral("Instead of packets, the exchanges (see above), in the text, tsv, "
                       "jsonl or csv format, ordered by their start, then by the first "
                       "part's id."));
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
    // An option has to be registered here before parse(), or it is refused as unknown. The help
    // option is not in the list because addHelpOption() has registered it already.
    parser.addOptions({versionOption, verboseOption, formatOption, decodeOption, statsOption,
                       exchangesOption, filterOption, countOnlyOption, portOption, rs485Option,
                       typeOption, sinceOption, untilOption, deviceOption, countOption, timeOption,
                       outputOption});
    parser.addPositionalArgument(
        QStringLiteral("logs"),
        QStringLiteral("Log files and folders of log files, or - for standard input."),
        QStringLiteral("log..."));

    // parse() leaves errors and --help to this code. process() would end the program itself, with
    // status 1 for an unknown option, and 1 here stands for a log that cannot be decoded.
    if (!parser.parse(QCoreApplication::arguments())) {
        fail(parser.errorText());
        return 2;
    }
    // Help and version are answered before the values of other options are looked at, so they work
    // even next to a wrong --format.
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
    // Gives the option's default, "text", when --format is absent, so the chain below needs no
    // case of its own for that.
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

    // Checked for every format, although only text and tsv show the time this way.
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

    PacketFilters filter;
    // Holds the first complaint. Each later check runs only while it is empty, so one wrong value
    // is reported per run, in the order of the checks.
    QString wrong;
    if (parser.isSet(portOption))
        wrong = parsePorts("port", parser.value(portOption), 65535, filter.tcpPorts);
    if (wrong.isEmpty() && parser.isSet(rs485Option))
        wrong = parsePorts("rs485", parser.value(rs485Option), 255, filter.rs485Ports);
    if (wrong.isEmpty() && parser.isSet(typeOption))
        wrong = parseTypes(parser.value(typeOption), filter.types);
    // Kept in a variable because badValue() takes a plain pointer into it.
    const QByteArray timeFormats = "is not a time; use " + eventTimeForms().toUtf8();
    if (wrong.isEmpty() && parser.isSet(sinceOption)) {
        filter.haveSince = parseEventTime(parser.value(sinceOption), filter.since);
        if (!filter.haveSince)
            wrong = badValue("since", parser.value(sinceOption), timeFormats.constData());
    }
    if (wrong.isEmpty() && parser.isSet(untilOption)) {
        filter.haveUntil = parseEventTime(parser.value(untilOption), filter.until);
        if (!filter.haveUntil)
            wrong = badValue("until", parser.value(untilOption), timeFormats.constData());
    }
    // Equal bounds are refused too: --since is inclusive and --until exclusive, so no time could
    // lie between them.
    if (wrong.isEmpty() && filter.haveSince && filter.haveUntil && filter.until <= filter.since)
        wrong = badValue("until", parser.value(untilOption), "is not after --since");
    if (!wrong.isEmpty()) {
        fail(wrong);
        return 2;
    }
    // Has a meaning only while `limited` is true. "-c 0" is a valid limit of no records, not the
    // absence of one.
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
    const bool exchanges = parser.isSet(exchangesOption);
    const bool countOnly = parser.isSet(countOnlyOption);
    // The combinations that make no sense with --exchanges. The first one that applies gives the
    // message.
    if (exchanges) {
        QString refused;
        if (stats)
            refused = QStringLiteral("--exchanges and --stats are two different reports; use one");
        else if (format == DumpFormat::Pcap)
            refused = QStringLiteral("--exchanges prints text, tsv, jsonl or csv; a capture holds "
                                     "packets");
        else if (parser.isSet(decodeOption))
            refused = QStringLiteral("--decode adds to packets; --exchanges shows the function, "
                                     "address and quantity of each exchange already");
        else if (parser.isSet(typeOption))
            refused = QStringLiteral("--type chooses packets; an exchange holds several types "
                                     "(choose exchanges with --filter, e.g. \"status != ok\")");
        if (!refused.isEmpty()) {
            fail(refused);
            return 2;
        }
    }
    if (countOnly && stats) {
        fail(QStringLiteral("--count counts records; --stats prints a table"));
        return 2;
    }
    Filter expression;
    if (parser.isSet(filterOption)) {
        const QByteArray text = parser.value(filterOption).toUtf8();
        expression = Filter(std::string_view(text.constData(), std::size_t(text.size())));
        // error() is dereferenced only for an expression that did not parse. The positions in it
        // refer to the UTF-8 bytes of `text`, so the same array goes to filterErrorText().
        if (!expression.isValid()) {
            fail(filterErrorText(text, *expression.error()));
            return 2;
        }
    }
    const QStringList arguments = parser.positionalArguments();
    if (arguments.isEmpty()) {
        fail(QStringLiteral("give log files or folders, or - for standard input (see --help)"));
        return 2;
    }
    QStringList inputErrors;
    // The device narrows folders only; a file named directly on the command line is read whatever
    // device it comes from.
    const std::vector<DumpInput> inputs =
        dumpInputs(arguments, parser.value(deviceOption), inputErrors);
    for (const QString &message : inputErrors)
        fail(message);
    // No message is needed here: there was at least one argument, and dumpInputs() reports each
    // one that gives no input.
    if (inputs.empty())
        return 2;
    std::FILE *out = stdout;
    const QString outputName = parser.value(outputOption);
    if (parser.isSet(outputOption)) {
        // Opened only now because "w" empties an existing file: a wrong option, or arguments that
        // give no input at all, leave it as it was.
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
    ExchangeFormatter exchangeFormatter(format, time);
    PcapWriter pcap;
    ModbusStats modbusStats;
    Output output(out);
    // With --stats the table comes at the end, with --count the number.
    if (!countOnly && !stats) {
        // Goes into the buffer before any record can. If no record follows, the final flush still
        // writes it, so an empty result keeps its header.
        if (exchanges)
            output.text = exchangeFormatter.header();
        else if (format == DumpFormat::Pcap)
            pcap.start(output.text);
        else
            output.text = formatter.header();
    }

    // Counts packets in take() or, under --exchanges, the listed exchanges at the end. --count
    // prints it, and take() compares it with -c.
    qulonglong records = 0;
    // Each packet that passes, in stream order; false once -c is reached.
    auto take = [&](const BasicPacket &packet) {
        // With --count nothing is formatted, so the packets that would give no line in tsv have to
        // be left out by hand to get the same number.
        if (countOnly) {
            // Counted as -c counts them: tsv has no line for a command response.
            if (format == DumpFormat::Tsv && !PacketRow::hasRow(packet.type))
                return true;
        } else if (stats) {
            modbusStats.add(packet);
        } else if (format == DumpFormat::Pcap) {
            pcap.add(output.text, packet);
        } else if (!formatter.append(output.text, packet)) {
            return true;
        }
        // Reached only by packets that gave output or were counted; the early returns above leave
        // the number alone, so they do not use up -c.
        ++records;
        // Tested after counting: with -c 3 the third packet is written, the count becomes 3 and
        // the false stops the selection before a fourth.
        return !(limited && records >= limit);
    };
    PacketSelection selection(filter, expression, take);
    // Set only under --exchanges. From here on a non-null pointer is what tells that mode from the
    // packet mode.
    std::unique_ptr<ExchangeListing> listing;
    if (exchanges)
        listing = std::make_unique<ExchangeListing>(filter, expression);

    PacketList packets;
    // With -c 0 no input is opened at all, but the header, the count or the table is still
    // written.
    bool done = limited && limit == 0;
    // An argument that could not be taken fixes the status at 2 from the start, even if all the
    // inputs that remain read well.
    int status = inputErrors.isEmpty() ? 0 : 2;
    // An exchange at the edge of the range has parts beyond it: the files around it are read
    // too.
    const qint64 margin =
        exchanges || expression.usesExchanges() ? ExchangeBuilder::liveTimeoutMsecs : 0;
    // The wider range only decides which files are read; `filter` keeps the exact bounds. With the
    // margin of 10 s, --since 10:00:00 also reads a file whose last event is at 09:59:55. Without
    // the option the bound is the type's limit, with no margin taken from it, as that would
    // overflow.
    const qint64 since =
        filter.haveSince ? filter.since - margin : std::numeric_limits<qint64>::min();
    const qint64 until =
        filter.haveUntil ? filter.until + margin : std::numeric_limits<qint64>::max();
    bool writeFailed = false;
    // errno is saved right where a write fails, since the calls made before the message is printed
    // may change it.
    int writeErrno = 0;
    // What one input ends with is said once the records before it are out.
    auto inputFailed = [&](const QString &message, int code) {
        // Flushing first puts the records ahead of the message when both streams go to the same
        // terminal. After a failed write the flush is skipped, as the buffer must not be written
        // twice.
        if (!writeFailed && !output.flush()) {
            writeFailed = true;
            writeErrno = errno;
        }
        fail(message);
        // The status only rises: a decoding error (1) after an unreadable file (2) leaves it at 2.
        status = std::max(status, code);
    };

    for (const DumpInput &input : inputs) {
        if (done || writeFailed)
            break;
        // Only a regular file can be looked into and then read again from its start; with a FIFO
        // the bytes used for the look would be gone. A file passed over here is no error and
        // leaves the status alone.
        if (input.regular && (filter.haveSince || filter.haveUntil)
            && !mayHoldEvents(input.path, since, until))
            continue;
        LogReader reader;
        QString reason;
        // An empty path stands for standard input, as dumpInputs() sets it.
        if (input.path.isEmpty()) {
            reader.openStandardInput();
        } else if (!reader.open(input.path, false, reason)) {
            inputFailed(QStringLiteral("cannot read %1: %2").arg(input.shown, reason), 2);
            continue;
        }
        qulonglong decoded = 0; // this input's packets, before the filters
        bool failed = false;
        // Each pass reads one piece, hands its packets on, writes if the buffer is full, and only
        // then looks at how the piece ended. The packets that came before an error are therefore
        // handled before the error is reported.
        while (!done) {
            const LogReader::Piece piece = reader.read(packets);
            // Counted before the list is handed on, and before any filter, so a log whose packets
            // are all filtered out is not mistaken for something that is no log.
            decoded += packets.size();
            // The listing only looks at the packets, so they are deleted here afterwards. On the
            // other path the list goes to `selection`, and main() does not delete them.
            if (listing) {
                for (const BasicPacket *packet : packets)
                    listing->add(*packet);
                deletePackets(packets);
            } else {
                selection.add(packets);
                // Only this path can end the reading early. An exchange listing needs the whole of
                // the logs before it can be sorted, so its limit is applied in finish().
                done = selection.stopped();
            }
            if (!output.flushIfFull()) {
                // Leaves the reading loop; the flag then ends the loop over the inputs at its next
                // check.
                writeFailed = true;
                writeErrno = errno;
                break;
            }
            // Tested before the outcome, so once -c is reached an error at the end of the same
            // piece is neither reported nor counted in the status.
            if (done)
                break;
            // `continue` acts on the while loop and reads the next piece. A `break` leaves only
            // the switch and meets the `break` behind it, which ends this input.
            switch (piece.outcome) {
            case LogReader::Outcome::More:
                continue;
            case LogReader::Outcome::End:
                // Bytes left over from a value that was cut off are mentioned, but do not change
                // the status.
                if (piece.cut)
                    fail(QStringLiteral("%1: the last %2 bytes do not make a whole packet; ignored")
                             .arg(input.shown)
                             .arg(piece.cut));
                break;
            case LogReader::Outcome::NotPacket:
                // The two wordings differ in what the byte count covers: everything up to the end
                // of the input, or just what had been read by then. Neither raises the status by
                // itself; an input without a single packet is caught after the loop.
                if (piece.toEnd)
                    fail(QStringLiteral("%1: the value at byte %2 is not a packet; the %3 bytes "
                                        "from there to the end are ignored")
                             .arg(input.shown)
                             .arg(piece.stop)
                             .arg(piece.ignored));
                else
                    fail(QStringLiteral("%1: the value at byte %2 is not a packet; it and the "
                                        "rest are ignored (%3 bytes read from there)")
                             .arg(input.shown)
                             .arg(piece.stop)
                             .arg(piece.ignored));
                break;
            case LogReader::Outcome::Damaged:
                // Marks that this input has had its error, so the check after the loop does not
                // add "no packet" for the same cause.
                failed = true;
                // The shift by 20 turns bytes into MiB: 1,048,576 would show as 1.
                inputFailed(QStringLiteral("%1: a value longer than %2 MiB; the log is damaged")
                                .arg(input.shown)
                                .arg(PacketStream::maxFileValue >> 20),
                            1);
                break;
            case LogReader::Outcome::DecodeError:
                failed = true;
                inputFailed(QStringLiteral("%1: %2").arg(input.shown, piece.error), 1);
                break;
            // Status 2, as for a file that cannot be opened; the two cases above are faults in the
            // data and give 1.
            case LogReader::Outcome::ReadError:
                failed = true;
                inputFailed(QStringLiteral("cannot read %1: %2").arg(input.shown, piece.error), 2);
                break;
            }
            break;
        }
        // So that a script tells a text file, or anything else, from a log; an empty file is
        // an empty log.
        if (!failed && !writeFailed && decoded == 0 && reader.bytesRead() > 0)
            inputFailed(QStringLiteral("%1: no packet in its %2 bytes; it is not a ZVB log")
                            .arg(input.shown)
                            .arg(reader.bytesRead()),
                        1);
    }
    // The end of the logs: what waited for its exchange, and the exchanges in their order.
    if (!done && !writeFailed) {
        if (listing) {
            // The limit goes into finish(), so that it counts exchanges in their final order and
            // not in the order in which they were decided.
            const std::vector<std::uint32_t> order =
                listing->finish(limited ? std::optional<std::uint64_t>(limit) : std::nullopt);
            const ExchangeList &list = listing->list();
            for (std::uint32_t index : order) {
                if (!countOnly) {
                    const ExchangeList::Entry entry = list.at(index);
                    exchangeFormatter.append(output.text, entry, list.clientText(entry.client));
                    // Checked after each record, so a long listing is written in pieces and does
                    // not build up in memory as one text.
                    if (!output.flushIfFull()) {
                        writeFailed = true;
                        writeErrno = errno;
                        break;
                    }
                }
                // Also counts when nothing is printed, which is all that --count needs here.
                ++records;
            }
        } else {
            // Packets still held for their exchange come out now and may call take() again, adding
            // records to the buffer. It has to run before the count is written below.
            selection.finish();
        }
    }
    // No header was written in this mode, so the number is the whole output. It goes through the
    // same buffer, and the final flush covers it.
    if (countOnly && !writeFailed)
        output.text += std::to_string(records) + '\n';
    QString error;
    // The reason is the one saved when the write failed. The message is kept in `error` and
    // printed once, after the last steps.
    if (writeFailed) {
        error = QStringLiteral("cannot write %1: %2")
                    .arg(outputShown, QString::fromLocal8Bit(std::strerror(writeErrno)));
        status = 2;
    }

    if (stats && !writeFailed) {
        // finish() comes before report(), once no more packets can arrive. With -c N the table
        // covers just the first N packets that pass, since take() counts them in this mode too.
        modbusStats.finish();
        output.text += modbusStats.report(format);
    }
    // Writes what never reached 1 MiB, which for a short result is all of it. It is skipped after
    // an earlier failure, where the buffer still holds text that may be partly written.
    if (!writeFailed && !output.flush()) {
        error = QStringLiteral("cannot write %1: %2")
                    .arg(outputShown, QString::fromLocal8Bit(std::strerror(errno)));
        status = 2;
    }
    if (!error.isEmpty())
        fail(error);
    // fclose() can report a write error that shows only on closing. It stands before the test of
    // the status, so the file is closed whatever happened earlier; standard output is not closed
    // here.
    if (out != stdout && std::fclose(out) != 0 && status == 0) {
        fail(QStringLiteral("cannot write %1: %2")
                 .arg(outputShown, QString::fromLocal8Bit(std::strerror(errno))));
        status = 2;
    }
    // The highest status met: 0 done, 1 for a fault in a log's data, 2 for something that could
    // not be read or written.
    return status;
}
