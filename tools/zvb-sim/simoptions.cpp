/*
 * Turns the command line into a SimOptions, checking each number against its range before it is
 * stored. Options with a default are read unconditionally; those without one are looked at only
 * when given, so that the -1 and 0 meaning "no limit" or "never" survive. The first problem ends
 * the parse with a message, and help and version leave the process from here. The application's
 * name and version must already be set, since both of those texts use them.
 */
#include "simoptions.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <limits>

namespace {

// Overwrites `value` even when it returns false: text that is no number leaves 0, and 65536
// against a maximum of 65535 leaves 65536. Callers must not use it after a failure.
bool toInteger(const QString &text, qint64 min, qint64 max, qint64 &value)
{
    bool ok = false;
    value = text.toLongLong(&ok);
    return ok && value >= min && value <= max;
}

} // namespace

QString simFaultsText(const SimFaults &faults)
{
    // An empty list means that no fault is ever injected, so the interval would say nothing.
    if (faults.kinds.empty())
        return QString();
    QStringList names;
    // Names come in the order they were given, and a kind listed twice is printed twice.
    for (SimFault fault : faults.kinds)
        names << QLatin1String(simFaultName(fault));
    return names.join(',') + QStringLiteral(" every %1").arg(faults.every);
}

// `options` is filled in as the checks pass, so after false it may be partly changed. It should
// come in freshly constructed: fault kinds are appended to the list, not replaced. The first entry
// of `arguments` must be the program's name, which the parser skips.
bool parseSimOptions(const QStringList &arguments, SimOptions &options, QString &error)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Simulated ZVB gateway monitoring service.\n"
        "Answers each request \"Hello server\\r\\n\\r\\n\" with the device status and the\n"
        "events since that connection's previous poll: TCP clients connecting, Modbus TCP\n"
        "requests and responses on ports 501-504 and the matching RTU frames on RS-485\n"
        "lines 1-4. Traffic starts with the first connection; logs go to standard error,\n"
        "the first line naming the simulator and its version (\"zvb-sim 5.12.10 listening\n"
        "on 127.0.0.1 port 50200, ...\").");
    parser.addHelpOption();
    // Not addVersionOption(): -v is --verbose and -V the version, as in the other tools.
    const QCommandLineOption version({"V", "version"}, "Shows the version and exits.");
    parser.addOption(version);
    const QCommandLineOption address("address", "Listen on address A (default 127.0.0.1).", "A",
                                     "127.0.0.1");
    // The default is text and goes through the same check as a typed value. It repeats the initial
    // value in SimOptions, so a change to one needs the same change in the other; the same holds
    // for address, rate and seed.
    const QCommandLineOption port(
        "port",
        "Listen on port N (default 50200; 0 takes a free port). The port is printed as "
        "the first line on standard output.",
        "N", "50200");
    const QCommandLineOption rate("rate",
                                  "Traffic events per second (default 5; 0 for an idle "
                                  "device; up to 1000000).",
                                  "EPS", "5");
    const QCommandLineOption seed("seed",
                                  "Random seed (default 1): the same seed gives the same "
                                  "traffic.",
                                  "N", "1");
    const QCommandLineOption maxEvents(
        "max-events", "Stop generating after N events in all and say so on standard error.", "N");
    const QCommandLineOption clock(
        "clock",
        "Start the simulated clock at EPOCH_MS (ms since 1970 UTC) instead of the real "
        "clock; with --seed the bytes are then the same on every run.",
        "EPOCH_MS");
    const QCommandLineOption monitoringOff(
        "monitoring-off", "Monitoring switched off: the status says so (501: 2, 502: 100) and "
                          "no events are sent.");
    const QCommandLineOption split("split",
                                   "Send each reply in two pieces GAP_MS apart, cut "
                                   "inside a value.",
                                   "GAP_MS");
    const QCommandLineOption malformed(
        "malformed",
        "Put a bad value after the status in every reply: c1 (the byte C1, which "
        "MessagePack does not define) or array3 (an array of three).",
        "KIND");
    const QCommandLineOption silent("silent", "Read the requests but never answer.");
    const QCommandLineOption closeAfter("close-after",
                                        "Close each connection after answering "
                                        "N polls.",
                                        "N");
    const QCommandLineOption resetAfter(
        "reset-after",
        "Answer the Nth poll of each connection with the first part of the reply "
        "only, cut inside an event, then reset the connection.",
        "N");
    const QCommandLineOption resume(
        "resume", "A new connection first hears the events the previous one was not sent "
                  "whole, as a device that keeps them for its one monitor.");
    const QCommandLineOption refuse("refuse",
                                    "Close the first N connections as soon as they "
                                    "arrive, without a word.",
                                    "N");
    const QCommandLineOption refuseFor(
        "refuse-for",
        "Hold the port without listening for MS milliseconds, so that connection "
        "attempts are refused by the system.",
        "MS");
    const QCommandLineOption delayAccept(
        "delay-accept",
        "Leave each new connection unserved for MS milliseconds; requests sent "
        "meanwhile are answered afterwards.",
        "MS");
    const QCommandLineOption once("once", "Write one reply (the status and --max-events events, "
                                          "or a second's worth at --rate) to standard output "
                                          "and exit.");
    const QCommandLineOption quiet("quiet", "Log connections and faults only, not every poll.");
    const QCommandLineOption verbose({"v", "verbose"},
                                     "Also log the ids of the events each poll's answer "
                                     "carries (not with --quiet).");
    const QCommandLineOption faults(
        "faults",
        "Exchanges that go wrong, so that every status of an exchange turns up (comma-separated, "
        "or all): line-timeout (the line does not answer, and the gateway tells the client "
        "nothing: no-line-response), lost-response (the line answers, the client hears "
        "nothing: no-tcp-response), bad-crc (the line's answer has a wrong CRC, its data "
        "passed on: bad-crc), mismatch (the gateway's answer differs from the line's in its "
        "last byte: mismatch), malformed (the gateway's answer has an MBAP length one too "
        "large: malformed), not-forwarded (the request never goes out on the line, nor is it "
        "answered: not-forwarded), stray-response (the line sends its answer twice, the "
        "second has no request: unmatched), exception (the line answers with exception 1 to "
        "4, passed on: exception). The rest stay ok, but for the seed's own exceptions. The "
        "faults are drawn apart from the traffic: a seed gives the same exchanges with and "
        "without them.",
        "LIST");
    const QCommandLineOption faultEvery(
        "fault-every",
        "With --faults, about one exchange in N gets one of them, chosen at random (default 10; "
        "1: every exchange).",
        "N", "10");
    // The parser knows only the options registered by this point, and one left out of the list
    // would be reported as unknown.
    parser.addOptions({address,       port,   rate,      seed,        maxEvents,  clock,
                       monitoringOff, split,  malformed, silent,      closeAfter, resetAfter,
                       resume,        refuse, refuseFor, delayAccept, once,       quiet,
                       verbose,       faults, faultEvery});

    // parse() reports errors through its result, where process() would print them and exit. The
    // caller thus chooses the message's prefix and exit code, but help and version have to be
    // handled by hand below.
    if (!parser.parse(arguments)) {
        error = parser.errorText();
        return false;
    }
    // Comes before any value is checked, so `--help --port x` still prints the help. An unknown
    // option has already failed above, even next to --help.
    if (parser.isSet("help"))
        parser.showHelp(0); // exits
    if (parser.isSet(version))
        parser.showVersion(); // exits
    if (!parser.positionalArguments().isEmpty()) {
        error = "unexpected argument: " + parser.positionalArguments().first();
        return false;
    }

    // Scratch for the options that are converted one at a time; each result is copied out before
    // the next call overwrites it.
    qint64 value = 0;
    // Takes literal IPv4 or IPv6 addresses and looks up no names, so `localhost` is refused.
    if (!options.address.setAddress(parser.value(address))) {
        error = "--address: not an IP address: " + parser.value(address);
        return false;
    }
    if (!toInteger(parser.value(port), 0, 65535, value)) {
        error = "--port: expected 0 to 65535";
        return false;
    }
    options.port = quint16(value);
    bool ok = false;
    options.rate = parser.value(rate).toDouble(&ok);
    if (!ok || !(options.rate >= 0 && options.rate <= 1000000)) {
        error = "--rate: expected 0 to 1000000 events per second";
        return false;
    }
    if (!toInteger(parser.value(seed), 0, std::numeric_limits<quint32>::max(), value)) {
        error = "--seed: expected 0 to 4294967295";
        return false;
    }
    options.seed = quint32(value);
    // The upper bound for counts that end up in an int.
    const qint64 int32Max = std::numeric_limits<qint32>::max();
    // One row for each optional number: its range and where the result goes. All targets are
    // qint64 so that one loop can serve them; narrowing to the real types waits until every range
    // has been checked.
    struct Count {
        const QCommandLineOption &option;
        qint64 min;
        qint64 max;
        qint64 *target;
    };
    // These three start from the values already in `options`, so an option that is not given keeps
    // its -1. The others start from 0, which stands for "never" or "none".
    qint64 maxEventsValue = options.maxEvents, clockValue = options.clockMs;
    qint64 splitValue = options.splitGapMs, closeValue = 0, refuseValue = 0, delayValue = 0;
    qint64 resetValue = 0;
    qint64 refuseForValue = 0;
    // The lower bounds matter. --split takes 0, which still cuts the reply and differs from the -1
    // for whole replies, while --close-after and --reset-after start at 1 because 0 already means
    // never. --max-events stops at the largest quint32, the type that event ids have.
    const Count counts[] = {
        {maxEvents, 0, std::numeric_limits<quint32>::max(), &maxEventsValue},
        {clock, 0, qint64(253402300799999), &clockValue}, // the end of year 9999
        {split, 0, 60000, &splitValue},
        {closeAfter, 1, int32Max, &closeValue},
        {resetAfter, 1, int32Max, &resetValue},
        {refuse, 0, int32Max, &refuseValue},
        {refuseFor, 0, 600000, &refuseForValue},
        {delayAccept, 0, 600000, &delayValue},
    };
    for (const Count &count : counts) {
        if (!parser.isSet(count.option))
            continue;
        // For example, `--split 70000` fails here and gives "--split: expected 0 to 60000".
        if (!toInteger(parser.value(count.option), count.min, count.max, *count.target)) {
            error = QString("--%1: expected %2 to %3")
                        .arg(count.option.names().first())
                        .arg(count.min)
                        .arg(count.max);
            return false;
        }
    }
    // The casts below lose nothing: the table limits each of these values to what an int can hold.
    options.maxEvents = maxEventsValue;
    options.clockMs = clockValue;
    options.splitGapMs = int(splitValue);
    options.closeAfter = int(closeValue);
    options.resetAfter = int(resetValue);
    options.refuse = int(refuseValue);
    options.refuseForMs = int(refuseForValue);
    options.delayAcceptMs = int(delayValue);

    if (parser.isSet(malformed)) {
        const QString kind = parser.value(malformed);
        if (kind == "c1") {
            options.malformed = SimOptions::Malformed::ByteC1;
        } else if (kind == "array3") {
            options.malformed = SimOptions::Malformed::ArrayOfThree;
        } else {
            error = "--malformed: expected c1 or array3";
            return false;
        }
    }
    if (parser.isSet(faults)) {
        // Empty parts are dropped, so `bad-crc,,mismatch` is two names. A part made only of spaces
        // is kept, becomes empty when trimmed and is then refused as unknown.
        for (const QString &raw : parser.value(faults).split(',', Qt::SkipEmptyParts)) {
            const QString name = raw.trimmed();
            if (name == "all") {
                // Adds to whatever is already listed. Duplicates stay and act as weights, because
                // a fault is drawn by its position in the list: with `all,bad-crc`, bad-crc comes
                // up twice as often as each other kind.
                for (int i = 0; i < simFaultCount; ++i)
                    options.faults.kinds.push_back(SimFault(i));
                continue;
            }
            const std::optional<SimFault> fault = simFaultOf(name);
            if (!fault) {
                // The message lists the names from the same table that the lookup uses, so it
                // stays right when a kind is added.
                QStringList known;
                for (int i = 0; i < simFaultCount; ++i)
                    known << simFaultName(SimFault(i));
                error = QString("--faults: unknown fault \"%1\"; use %2 or all")
                            .arg(name, known.join(", "));
                return false;
            }
            options.faults.kinds.push_back(*fault);
        }
        // Reached with an empty value or one of commas only, such as `--faults ,`.
        if (options.faults.kinds.empty()) {
            error = "--faults: name at least one fault, or all";
            return false;
        }
    }
    // Read only when given; otherwise the interval that SimFaults starts with stays in force. The
    // minimum is 1 because the value serves as a divisor when faults are drawn.
    if (parser.isSet(faultEvery)) {
        if (!toInteger(parser.value(faultEvery), 1, 1000000, value)) {
            error = "--fault-every: expected 1 to 1000000";
            return false;
        }
        // An interval without any fault kinds would have no effect, so it is refused rather than
        // ignored.
        if (!parser.isSet(faults)) {
            error = "--fault-every: give --faults too";
            return false;
        }
        options.faults.every = quint32(value);
    }
    options.monitoringOff = parser.isSet(monitoringOff);
    options.silent = parser.isSet(silent);
    options.once = parser.isSet(once);
    options.quiet = parser.isSet(quiet);
    options.verbose = parser.isSet(verbose);
    // One asks for less than the normal log and the other for more, so neither could be honoured
    // without dropping the other.
    if (options.quiet && options.verbose) {
        error = "--quiet and --verbose exclude each other";
        return false;
    }
    options.resume = parser.isSet(resume);
    return true;
}
