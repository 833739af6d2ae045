/*
 * Builds one RecordOptions from the command line and an optional INI file. parseRecordOptions()
 * first gathers every setting as text, lets the command line replace what the file gave, and only
 * then converts it, so both sources pass the same checks and get the same messages. The parse
 * functions signal unreadable text with -1 or false; parseRecordOptions() puts the message for it
 * into `error` and stops at the first one, when `options` may already be partly filled. Settings
 * that nobody gave keep the defaults of the struct.
 */
#include "recordoptions.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSettings>

#include <cmath>
#include <limits>

namespace {

// The INI keys shown here are the ones parseRecordOptions() accepts in its `known` list, so a new
// key has to go into both. The text holds characters outside ASCII, which is why it is passed on
// through fromUtf8().
const char description[] =
    R"help(Records the replies of one or more ZVB gateways into log files, without a window.
Each device is polled as the device window polls it, in a thread of its own; the packet
bytes of every reply are appended to the device's current file as they arrive, so that
the device window's "Открыть..." and zvb-dump read every file, also the one being written.

Files: DIR/<host>-<yyyyMMdd-HHmmss>.zvb (local time; "<host>_<port>" when the port is not
50200; "-1", "-2" after the time when that name is taken). A new file is started when the
current one would pass --max-size or is older than --max-age.

Standard error: one line per event (connected, lost, reconnected, rotated, bytes dropped
and why, a disk error with the system's reason). Standard output: the --stats-every
tables. --metrics ADDRESS:PORT: GET /metrics there in the Prometheus text format (the
devices' state, what was recorded and dropped, the Modbus counts of zvb-dump --stats,
the exchanges by status, response times). SIGINT and SIGTERM end the recording with
whole packets in every file, after the reply under way (for a few seconds at most).

--config FILE: an INI file with the keys of the options, in the [General] group or none:
  out = /var/lib/zvb-record
  devices = 192.168.1.10, 192.168.1.11:50201
  max_size = 64M
  max_age = 1h
  max_pending = 4M
  keep = 48
  stats_every = 10
  metrics = 127.0.0.1:9720
  verbose = false
Options on the command line win over the file; devices on the command line are added.
Exit status: 0 stopped by a signal; 2 a wrong option or configuration, or the output
folder cannot be used.)help";

// Accepts a whole decimal number from 0 to `max`, with blanks around it. Empty text, a sign below
// zero and a number too large for 64 bits all give false; `value` is overwritten even then, so
// callers use it only after true.
bool parseCount(const QString &text, qint64 max, qint64 &value)
{
    bool ok = false;
    value = text.trimmed().toLongLong(&ok);
    return ok && value >= 0 && value <= max;
}

} // namespace

QString RecordDevice::label() const
{
    // A slash would be taken for a folder separator in a file name. parseDevice() refuses such
    // hosts already; this covers a RecordDevice filled in some other way.
    QString name = host;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    if (port != 50200)
        name += QLatin1Char('_') + QString::number(port);
    return name;
}

// A host with a colon is an IPv6 address and needs brackets to keep its end apart from the port:
// ::1 becomes "[::1]:50200", which parseDevice() reads back to the same device.
QString RecordDevice::display() const
{
    if (host.contains(QLatin1Char(':')))
        return QStringLiteral("[%1]:%2").arg(host).arg(port);
    return QStringLiteral("%1:%2").arg(host).arg(port);
}

// Multiplies the number by a power of two chosen by the unit letter, so "1.5G" is 1.5 * 2^30 =
// 1610612736. "64M", "64mb" and "64 MiB" all give 67108864; a fraction of a byte is cut off, so
// "1.3K" gives 1331.
qint64 parseSize(const QString &text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^\\s*(\\d+(?:\\.\\d+)?)\\s*([kmgt]?)(?:i?b)?\\s*$"),
        QRegularExpression::CaseInsensitiveOption);
    const auto match = pattern.match(text);
    if (!match.hasMatch())
        return -1;
    double value = match.captured(1).toDouble();
    const QString unit = match.captured(2).toLower();
    const int shift = unit.isEmpty() ? 0
                      : unit == "k"  ? 10
                      : unit == "m"  ? 20
                      : unit == "g"  ? 30
                                     : 40;
    value = std::ldexp(value, shift);
    // Written as a negated range so that a NaN would fail too. The upper bound lies below 2^63,
    // about 9.22e18, so the conversion to qint64 cannot overflow. "0" and "0.5" are refused, while
    // "0.5K" is 512.
    if (!(value >= 1 && value < 9.0e18))
        return -1;
    return qint64(value);
}

// The caller picks the meaning of a number without a unit: --max-age passes 1000, so "90" is 90000
// ms, and --stats-every passes 60000, so "10" is 600000 ms.
qint64 parseDuration(const QString &text, qint64 bareUnitMs)
{
    // "m" stands before "min" in the alternation, yet "10min" matches: the pattern must reach the
    // end of the text, so the short form is given up and the longer one tried.
    static const QRegularExpression pattern(
        QStringLiteral("^\\s*(\\d+(?:\\.\\d+)?)\\s*(ms|s|m|min|h|d)?\\s*$"),
        QRegularExpression::CaseInsensitiveOption);
    const auto match = pattern.match(text);
    if (!match.hasMatch())
        return -1;
    const QString unit = match.captured(2).toLower();
    qint64 unitMs = bareUnitMs;
    if (unit == "ms")
        unitMs = 1;
    else if (unit == "s")
        unitMs = 1000;
    else if (unit == "m" || unit == "min")
        unitMs = 60000;
    else if (unit == "h")
        unitMs = 3600000;
    else if (unit == "d")
        unitMs = 86400000;
    // A result under 1 ms is refused, so "0" is an error and not a way to switch the setting off;
    // leaving the option out does that. The upper bound keeps the value where a double still holds
    // whole milliseconds exactly.
    const double value = match.captured(1).toDouble() * double(unitMs);
    if (!(value >= 1 && value < 1.0e15))
        return -1;
    return qint64(value);
}

// The number of colons decides the form: none is a plain host, one separates host and port, more
// must be an IPv6 address as a whole. So "fe80::1:50201" is all address and gets port 50200; a
// port for it needs brackets. When the port is wrong, `device` already holds the new host although
// the result is false.
bool parseDevice(const QString &text, RecordDevice &device)
{
    const QString spec = text.trimmed();
    QString host = spec;
    QString portText;
    if (spec.startsWith(QLatin1Char('['))) {
        const int close = spec.indexOf(QLatin1Char(']'));
        if (close < 0)
            return false;
        // For "[::1]:50201" the bracket closes at index 4, so three characters from index 1 give
        // "::1" and the rest is ":50201". Anything but a colon after the bracket is an error.
        host = spec.mid(1, close - 1);
        const QString rest = spec.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':')))
                return false;
            portText = rest.mid(1);
        }
    } else if (spec.count(QLatin1Char(':')) == 1) {
        const int colon = spec.indexOf(QLatin1Char(':'));
        host = spec.left(colon);
        portText = spec.mid(colon + 1);
    } else if (spec.contains(QLatin1Char(':')) && QHostAddress(spec).isNull()) {
        return false;
    }
    // The outer blanks are gone by now, so this catches blanks inside the host, as in "gw 1", and
    // slashes, as in a pasted URL.
    if (host.isEmpty() || host.contains(QLatin1Char('/'))
        || host.contains(QRegularExpression("\\s")))
        return false;
    device.host = host;
    device.port = 50200;
    // "gateway:" with nothing after the colon counts as no port and keeps 50200. Port 0 is refused
    // because no connection can be made to it, unlike in parseListenAddress().
    if (!portText.isEmpty()) {
        qint64 value = 0;
        if (!parseCount(portText, 65535, value) || value == 0)
            return false;
        device.port = quint16(value);
    }
    return true;
}

// Takes numeric addresses plus "localhost" and "*"; other names are not looked up. `address` and
// `port` are set only on success, so after a failure they keep what they held.
bool parseListenAddress(const QString &text, QString &address, int &port)
{
    const QString spec = text.trimmed();
    // The last colon is the one before the port, since an IPv6 address has colons of its own. A
    // bare "::1" splits into host ":" and port 1, and then fails the IPv4 check below, so IPv6 has
    // to come in brackets.
    const int colon = spec.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return false;
    QString host = spec.left(colon);
    qint64 value = 0;
    if (!parseCount(spec.mid(colon + 1), 65535, value) || spec.mid(colon + 1).trimmed().isEmpty())
        return false;
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) {
        host = host.mid(1, host.size() - 2);
        if (QHostAddress(host).protocol() != QAbstractSocket::IPv6Protocol)
            return false;
    } else if (host == QLatin1String("*")) {
        // An empty address stands for every address, so "*:9720" and ":9720" mean the same.
        host.clear();
    } else if (host == QLatin1String("localhost")) {
        host = QStringLiteral("127.0.0.1");
    } else if (!host.isEmpty()) {
        if (QHostAddress(host).protocol() != QAbstractSocket::IPv4Protocol)
            return false;
    }
    address = host;
    port = int(value);
    return true;
}

bool parseRecordOptions(const QStringList &arguments, RecordOptions &options, QString &error)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(description));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption out("out", "Write the files into DIR (made if missing).", "DIR");
    const QCommandLineOption maxSize(
        "max-size",
        "Start a new file before one passes SIZE (default 64M; K, M, G, T: "
        "binary multiples).",
        "SIZE");
    const QCommandLineOption maxAge(
        "max-age",
        "Start a new file when the current one is older than AGE (e.g. 30s, 10m, "
        "1h, 1d; default none).",
        "AGE");
    const QCommandLineOption maxPending(
        "max-pending",
        "While the disk refuses writes, keep up to SIZE bytes of whole packets for "
        "the next try (default 4M); beyond, packets are dropped and counted. A reply "
        "is written whatever its size.",
        "SIZE");
    const QCommandLineOption keep("keep",
                                  "Keep only the N newest files of each device; older "
                                  "ones are deleted (default 0: keep all).",
                                  "N");
    const QCommandLineOption statsEvery(
        "stats-every",
        "Every N minutes print the per-port Modbus statistics of zvb-dump "
        "--stats for those N minutes, per device (a suffix s, m or h also "
        "works).",
        "N");
    const QCommandLineOption metrics(
        "metrics",
        "Serve the metrics for Prometheus at http://ADDRESS:PORT/metrics (e.g. "
        "127.0.0.1:9720, [::1]:9720, :9720 for every address; port 0 takes a free one).",
        "ADDRESS:PORT");
    const QCommandLineOption config("config", "Read the options from this INI file first.", "FILE");
    const QCommandLineOption verbose("verbose", "Also print the protocol's diagnostic lines on "
                                                "standard error.");
    parser.addOptions(
        {out, maxSize, maxAge, maxPending, keep, statsEvery, metrics, config, verbose});
    parser.addPositionalArgument("device",
                                 "HOST[:PORT] of a device (port 50200 by default); "
                                 "[ADDRESS]:PORT for IPv6.",
                                 "HOST[:PORT]...");

    // parse() only reports an error, where process() would print it and exit; this way the caller
    // gets the text. It also means that --help and --version have to be handled by hand below.
    if (!parser.parse(arguments)) {
        error = parser.errorText();
        return false;
    }
    // Both calls end the process. They come before any other check, so that help can be had
    // without a device, an output folder or a readable configuration.
    if (parser.isSet("help"))
        parser.showHelp(0);
    if (parser.isSet("version"))
        parser.showVersion();

    // The file first, then the command line over it. A key or option given with an empty
    // value is a mistake, not a default.
    QString outValue, sizeValue, ageValue, pendingValue, keepValue, statsValue, metricsValue;
    QStringList deviceValues;
    QStringList emptyGiven;
    if (parser.isSet(config)) {
        const QString path = parser.value(config);
        // QSettings takes a missing file for an empty one and reports no error, so a mistyped path
        // would go unnoticed without this test.
        if (!QFileInfo(path).isFile() || !QFileInfo(path).isReadable()) {
            error = "--config: cannot read " + path;
            return false;
        }
        QSettings settings(path, QSettings::IniFormat);
        if (settings.status() != QSettings::NoError) {
            error = "--config: " + path + " is not a readable INI file";
            return false;
        }
        const QStringList known = {"out",  "devices",     "max_size", "max_age", "max_pending",
                                   "keep", "stats_every", "metrics",  "verbose"};
        // Keys of [General] come without a prefix, those of another section as "section/key", so a
        // key in a wrong section is refused as unknown just like a misspelt one.
        for (const QString &key : settings.allKeys()) {
            if (!known.contains(key)) {
                error = QString("--config: unknown key \"%1\" in %2").arg(key, path);
                return false;
            }
            // `devices` is left out because QSettings turns a value with commas into a string
            // list, and toString() of a list of several items is empty: two devices would look
            // like no value. If it really is empty, the check for no device at the end applies.
            if (key != "devices" && settings.value(key).toString().trimmed().isEmpty()) {
                error = QString("--config: \"%1\" has no value in %2").arg(key, path);
                return false;
            }
        }
        outValue = settings.value("out").toString();
        sizeValue = settings.value("max_size").toString();
        ageValue = settings.value("max_age").toString();
        pendingValue = settings.value("max_pending").toString();
        keepValue = settings.value("keep").toString();
        statsValue = settings.value("stats_every").toString();
        metricsValue = settings.value("metrics").toString();
        const QVariant devices = settings.value("devices");
        // Two devices separated by a comma arrive as a list already; a single one, or a list in
        // quotes, arrives as one string and is split here.
        deviceValues = devices.type() == QVariant::StringList
                           ? devices.toStringList()
                           : devices.toString().split(QLatin1Char(','), Qt::SkipEmptyParts);
        if (settings.contains("verbose")) {
            const QString verboseText = settings.value("verbose").toString().trimmed().toLower();
            const QStringList yes = {"true", "1", "yes", "on"};
            const QStringList no = {"false", "0", "no", "off"};
            if (!yes.contains(verboseText) && !no.contains(verboseText)) {
                error = QString("--config: verbose: expected true or false, not \"%1\" in %2")
                            .arg(settings.value("verbose").toString(), path);
                return false;
            }
            options.verbose = yes.contains(verboseText);
        }
    }
    // An option that is absent leaves the file's value alone. Empty values are collected, and the
    // first in the order of the calls below is reported, whatever the order on the command line.
    const auto take = [&](const QCommandLineOption &option, QString &value) {
        if (!parser.isSet(option))
            return;
        value = parser.value(option);
        if (value.trimmed().isEmpty())
            emptyGiven << option.names().first();
    };
    take(out, outValue);
    take(maxSize, sizeValue);
    take(maxAge, ageValue);
    take(maxPending, pendingValue);
    take(keep, keepValue);
    take(statsEvery, statsValue);
    take(metrics, metricsValue);
    if (!emptyGiven.isEmpty()) {
        error = QString("--%1: no value given").arg(emptyGiven.first());
        return false;
    }
    // The switch can only turn the output on: it overrides verbose = false in the file, but
    // nothing on the command line undoes verbose = true.
    if (parser.isSet(verbose))
        options.verbose = true;
    deviceValues += parser.positionalArguments();

    options.outDir = outValue.trimmed();
    if (options.outDir.isEmpty()) {
        error = "no output folder: give --out DIR (or out= in the --config file)";
        return false;
    }
    // From here on blank text means that neither source gave the setting, and the default in
    // `options` stays.
    if (!sizeValue.trimmed().isEmpty()) {
        options.maxSize = parseSize(sizeValue);
        if (options.maxSize < 1) {
            error = "--max-size: expected a size such as 4096, 512K, 64M or 1G, not " + sizeValue;
            return false;
        }
    }
    if (!ageValue.trimmed().isEmpty()) {
        options.maxAgeMs = parseDuration(ageValue, 1000);
        if (options.maxAgeMs < 1) {
            error = "--max-age: expected a duration such as 30s, 10m or 1h, not " + ageValue;
            return false;
        }
    }
    if (!pendingValue.trimmed().isEmpty()) {
        options.maxPending = parseSize(pendingValue);
        // The bound is 2^30 bytes, so "1G" itself is still accepted.
        if (options.maxPending < 1 || options.maxPending > (qint64(1) << 30)) {
            error =
                "--max-pending: expected a size up to 1G such as 256K or 4M, not " + pendingValue;
            return false;
        }
    }
    if (!keepValue.trimmed().isEmpty()) {
        qint64 value = 0;
        // The bound is the largest int, so the conversion below loses nothing. Zero is valid here
        // and means no limit.
        if (!parseCount(keepValue, std::numeric_limits<int>::max(), value)) {
            error = "--keep: expected a number of files, not " + keepValue;
            return false;
        }
        options.keep = int(value);
    }
    if (!statsValue.trimmed().isEmpty()) {
        options.statsEveryMs = parseDuration(statsValue, 60000);
        if (options.statsEveryMs < 1) {
            error = "--stats-every: expected minutes such as 10 (or 30s, 1h), not " + statsValue;
            return false;
        }
    }
    // Without a value the parser is not called and the port stays -1, which means no metrics.
    if (!metricsValue.trimmed().isEmpty()
        && !parseListenAddress(metricsValue, options.metricsAddress, options.metricsPort)) {
        error = "--metrics: expected ADDRESS:PORT such as 127.0.0.1:9720, [::1]:9720 or :9720 "
                "(every address), not "
                + metricsValue;
        return false;
    }
    for (const QString &value : deviceValues) {
        // A stray comma in the file can leave a blank entry; it is passed over.
        if (value.trimmed().isEmpty())
            continue;
        RecordDevice device;
        if (!parseDevice(value, device)) {
            error = "not a device HOST[:PORT]: " + value.trimmed();
            return false;
        }
        for (const RecordDevice &other : options.devices) {
            // "gw" and "gw:50200" have the same label and are refused, as they would write to the
            // same file names; "gw" and "gw:50201" may stand together. A device named both in the
            // file and on the command line is an error too.
            if (other.label() == device.label()) {
                error = "device given twice: " + device.display();
                return false;
            }
        }
        options.devices.push_back(device);
    }
    if (options.devices.empty()) {
        error = "no device: give HOST[:PORT] (or devices= in the --config file)";
        return false;
    }
    return true;
}
