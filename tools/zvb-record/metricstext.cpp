/*
 * Turns snapshots of the devices' counts into one page in the Prometheus text format.
 * metricsText() goes through the metrics one by one and, for each, writes the header and then the
 * samples of all devices, because the format wants the lines of a metric together; a loop over
 * devices on the outside would scatter them. Writer appends to the one output string, and
 * eachPort() walks the counts kept per side and port. Nothing is kept between calls, so the
 * counters' growth comes wholly from the views passed in.
 */
#include "metricstext.h"

#include <cinttypes>
#include <cstdio>
#include <functional>

const char metricsContentType[] = "text/plain; version=0.0.4";

namespace {

// The bounds of DeviceMetrics::bucketMsecs as the label shows them.
const char *const bucketLabels[DeviceMetrics::bucketCount] = {
    "0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10"};

// Appends to a string owned by the caller, which must outlive it. family() has to come before the
// samples of the same name.
class Writer {
public:
    explicit Writer(std::string &out) : out(out) {}

    // The help text goes out unescaped, so it must hold no line break and no backslash.
    void family(const char *name, const char *type, const char *help)
    {
        out += "# HELP ";
        out += name;
        out += ' ';
        out += help;
        out += "\n# TYPE ";
        out += name;
        out += ' ';
        out += type;
        out += '\n';
    }

    // name{device="...",more} value
    void sample(const char *name, const std::string &device, const std::string &labels,
                const std::string &value)
    {
        // Only the device name is escaped. `labels` must come ready for output, with its quotes
        // and without a leading comma; with port="1" the line reads name{device="x",port="1"} 5.
        out += name;
        out += "{device=\"";
        escaped(device);
        out += '"';
        if (!labels.empty()) {
            out += ',';
            out += labels;
        }
        out += "} ";
        out += value;
        out += '\n';
    }

private:
    // Escapes the three characters that would break a quoted label value. It goes through the
    // input character by character, so a backslash it adds is not escaped again: a"b becomes a\"b.
    void escaped(const std::string &text)
    {
        for (char c : text) {
            if (c == '\\')
                out += "\\\\";
            else if (c == '"')
                out += "\\\"";
            else if (c == '\n')
                out += "\\n";
            else
                out += c;
        }
    }

    std::string &out;
};

std::string number(std::uint64_t value)
{
    return std::to_string(value);
}

// Milliseconds as seconds, to the millisecond.
std::string seconds(std::int64_t msecs)
{
    char text[32];
    // The sign is written apart because the whole seconds may be 0: -5 gives "-0.005", where -5 /
    // 1000 alone would lose the minus.
    const char *sign = msecs < 0 ? "-" : "";
    // Negating the smallest value directly would overflow. Adding 1 first, negating, and adding
    // the 1 back as unsigned gives its magnitude too.
    const std::uint64_t magnitude =
        msecs < 0 ? std::uint64_t(-(msecs + 1)) + 1 : std::uint64_t(msecs);
    // Whole numbers on both sides of a literal point, so the locale cannot turn it into a comma
    // and no digits are rounded: 1500 gives "1.500" and 42 gives "0.042".
    std::snprintf(text, sizeof text, "%s%" PRIu64 ".%03" PRIu64, sign, magnitude / 1000,
                  magnitude % 1000);
    return text;
}

const char *sideName(DeviceMetrics::Side side)
{
    return side == DeviceMetrics::Side::Tcp ? "tcp" : "rs485";
}

std::string portName(int port)
{
    // otherPort is a marker and not a real port number, so it is shown as a word.
    return port == DeviceMetrics::otherPort ? std::string("other") : std::to_string(port);
}

std::string sidePort(DeviceMetrics::Side side, int port)
{
    // Ready-made labels for Writer::sample(), such as side="tcp",port="502". They need no
    // escaping, being fixed words and digits.
    return std::string("side=\"") + sideName(side) + "\",port=\"" + portName(port) + '"';
}

using PortVisit = std::function<void(const DeviceMetricsView &, DeviceMetrics::Side, int,
                                     const DeviceMetrics::PortCounts &)>;

// Calls `visit` for each side and port that has an entry. A device without entries adds no
// samples, though the metric's header still stands.
void eachPort(const std::vector<DeviceMetricsView> &devices, const PortVisit &visit)
{
    for (const DeviceMetricsView &device : devices) {
        for (const auto &[key, counts] : device.modbus.ports)
            visit(device, key.first, key.second, counts);
    }
}

} // namespace

std::string metricsText(const std::vector<DeviceMetricsView> &devices, std::int64_t startMsecs)
{
    std::string out;
    // Room for a usual page, to save regrowing: 28672 bytes for three devices. A longer text still
    // fits, as the string grows.
    out.reserve(4096 + devices.size() * 8192);
    Writer w(out);
    using Side = DeviceMetrics::Side;
    using Counts = DeviceMetrics::PortCounts;

    // The usual name, so that alerts can wait for a recorder that has just started.
    w.family("process_start_time_seconds", "gauge",
             "When the recorder started, in seconds since 1970.");
    // Written without Writer::sample(), which would add a device label; this value belongs to the
    // whole process. 1700000000123 ms becomes 1700000000.123.
    out += "process_start_time_seconds " + seconds(startMsecs) + '\n';

    w.family("zvb_device_up", "gauge",
             "1 while the connection to the device stands and its last poll got a reply that "
             "decoded, else 0.");
    for (const DeviceMetricsView &d : devices)
        w.sample("zvb_device_up", d.device, {}, d.modbus.up ? "1" : "0");

    w.family("zvb_device_last_reply_timestamp_seconds", "gauge",
             "When the device's last reply that decoded came, in seconds since 1970; 0 before "
             "the first.");
    for (const DeviceMetricsView &d : devices)
        w.sample("zvb_device_last_reply_timestamp_seconds", d.device, {},
                 seconds(d.intake.lastReplyMs));

    w.family("zvb_device_reconnects_total", "counter",
             "Connections to the device made again after it was lost.");
    for (const DeviceMetricsView &d : devices)
        w.sample("zvb_device_reconnects_total", d.device, {}, number(d.modbus.reconnects));

    w.family("zvb_recorded_packets_total", "counter", "Packets written to the device's files.");
    for (const DeviceMetricsView &d : devices)
        w.sample("zvb_recorded_packets_total", d.device, {}, number(d.disk.recordedPackets));

    w.family("zvb_recorded_bytes_total", "counter", "Bytes written to the device's files.");
    for (const DeviceMetricsView &d : devices)
        w.sample("zvb_recorded_bytes_total", d.device, {}, number(d.disk.recordedBytes));

    w.family("zvb_dropped_bytes_total", "counter",
             "Bytes of the device's replies not recorded, by reason: cut (a value cut off and "
             "never completed), not_packet (a value that is not a packet), decode (a reply that "
             "failed to decode), disk (whole packets the disk did not take).");
    for (const DeviceMetricsView &d : devices) {
        // The reasons are numbered from 0 without gaps, as the cast needs. Zero counts are written
        // too, so that each series exists before its first drop.
        for (int i = 0; i < PacketIntake::dropKinds; ++i) {
            const char *reason = PacketIntake::dropName(PacketIntake::Drop(i));
            w.sample("zvb_dropped_bytes_total", d.device, std::string("reason=\"") + reason + '"',
                     number(d.intake.dropped[i]));
        }
        // Counted by the disk side and not by the intake, hence outside the loop under the same
        // metric name.
        w.sample("zvb_dropped_bytes_total", d.device, "reason=\"disk\"",
                 number(d.disk.droppedBytes));
    }

    // One body for the plain counters per port; the member pointer picks the field. The inner
    // lambda may capture the parameters by reference because eachPort() is done with it before
    // this returns.
    const auto counter = [&](const char *name, const char *help, std::uint64_t Counts::*field) {
        w.family(name, "counter", help);
        eachPort(devices, [&](const DeviceMetricsView &d, Side side, int port, const Counts &c) {
            w.sample(name, d.device, sidePort(side, port), number(c.*field));
        });
    };
    counter("zvb_requests_total",
            "Modbus requests, as zvb-dump --stats counts them: side tcp on the TCP port (501-504), "
            "side rs485 on the RS-485 line (1-4).",
            &Counts::requests);
    counter("zvb_responses_total", "Modbus responses, exception responses included.",
            &Counts::responses);

    w.family("zvb_exceptions_total", "counter",
             "Modbus exception responses, by exception code (none: a frame too short to carry "
             "one).");
    eachPort(devices, [&](const DeviceMetricsView &d, Side side, int port, const Counts &c) {
        // Only codes that have an entry get a line. A negative code stands for a frame without
        // one: 2 gives code="2", -1 gives code="none".
        for (const auto &[code, count] : c.exceptions) {
            w.sample("zvb_exceptions_total", d.device,
                     sidePort(side, port) + ",code=\""
                         + (code < 0 ? std::string("none") : std::to_string(code)) + '"',
                     number(count));
        }
    });

    w.family("zvb_bad_crc_total", "counter", "RS-485 frames with a wrong CRC, by line.");
    eachPort(devices, [&](const DeviceMetricsView &d, Side side, int port, const Counts &c) {
        // The CRC belongs to the serial lines, so TCP entries are skipped and the label needs no
        // side.
        if (side == Side::Rs485)
            w.sample("zvb_bad_crc_total", d.device, "port=\"" + portName(port) + '"',
                     number(c.badCrc));
    });

    counter("zvb_unanswered_total",
            "Modbus requests never answered: followed by another of the same client and "
            "transaction (tcp) or on the same line (rs485) before their response, or still "
            "waiting 10 s after they were sent.",
            &Counts::unanswered);

    w.family("zvb_exchanges_total", "counter",
             "Modbus exchanges through the gateway, once decided, by status (as zvb-dump "
             "--exchanges decides them).");
    for (const DeviceMetricsView &d : devices) {
        // The status serves both as the index into the counts and, through the cast, as the source
        // of its word, so the two must keep the same order.
        for (int i = 0; i < exchangeStatusCount; ++i) {
            w.sample("zvb_exchanges_total", d.device,
                     std::string("status=\"") + exchangeStatusWord(ExchangeStatus(i)) + '"',
                     number(d.modbus.exchanges[std::size_t(i)]));
        }
    }

    w.family("zvb_response_time_seconds", "histogram",
             "Time from a Modbus request to its response, on the device's clock.");
    eachPort(devices, [&](const DeviceMetricsView &d, Side side, int port, const Counts &c) {
        const std::string labels = sidePort(side, port);
        // The format wants each bucket to include the faster ones, while c.buckets holds separate
        // counts. With 3, 2 and 0 in the first three, the lines for 0.005, 0.01 and 0.025 say 3, 5
        // and 5. The sum starts anew for each port.
        std::uint64_t cumulative = 0;
        for (int i = 0; i < DeviceMetrics::bucketCount; ++i) {
            cumulative += c.buckets[std::size_t(i)];
            // bucketLabels must match the buckets in order and number. A label missing from the
            // list would be a null pointer here, and the compiler would not complain.
            w.sample("zvb_response_time_seconds_bucket", d.device,
                     labels + ",le=\"" + bucketLabels[i] + '"', number(cumulative));
        }
        // Taken from c.timed, as the count below is, since the format wants the two equal. It must
        // not be less than the last sum above, or the histogram would fall at its end.
        w.sample("zvb_response_time_seconds_bucket", d.device, labels + ",le=\"+Inf\"",
                 number(c.timed));
        // Kept in milliseconds and shown in seconds, the unit of the bucket bounds: 12345 gives
        // 12.345. Divided by the count, it gives the mean.
        w.sample("zvb_response_time_seconds_sum", d.device, labels,
                 seconds(std::int64_t(c.timedMsecs)));
        w.sample("zvb_response_time_seconds_count", d.device, labels, number(c.timed));
    });
    return out;
}
