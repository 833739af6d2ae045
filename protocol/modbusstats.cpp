#include "modbusstats.h"

#include "modbus.h"
#include "packets.h"

#include <cinttypes>
#include <cstdio>
#include <utility>
#include <vector>

namespace {

std::string waitingKey(std::string_view client, std::uint16_t port, std::uint16_t tid)
{
    std::string key(client);
    key += '\0';
    key += char(port >> 8);
    key += char(port & 0xFF);
    key += char(tid >> 8);
    key += char(tid & 0xFF);
    return key;
}

void count(ModbusStats::PortStats &port, const ModbusFrame &frame)
{
    if (frame.badCrc())
        ++port.badCrc;
    if (frame.problem != ModbusProblem::None)
        ++port.malformed;
    if (frame.isResponse()) {
        ++port.responses;
        if (frame.isException())
            ++port.exceptions;
    } else {
        ++port.requests;
    }
}

std::int64_t answered(ModbusStats::PortStats &port, std::int64_t msecs)
{
    ++port.times[msecs];
    ++port.timed;
    --port.waiting;
    return msecs;
}

// A request that starts waiting; the same one again before an answer means the first went
// unanswered.
template <typename Map, typename Key>
void waitFor(ModbusStats::PortStats &port, Map &waiting, Key &&key, std::int64_t msecs)
{
    auto [it, added] = waiting.emplace(std::forward<Key>(key), msecs);
    if (added) {
        ++port.waiting;
    } else {
        ++port.unanswered;
        it->second = msecs;
    }
}

struct Row {
    const char *kind; // "tcp" or "rs485"
    unsigned port;
    const ModbusStats::PortStats *stats;
};

} // namespace

std::int64_t ModbusStats::PortStats::medianMsecs() const
{
    if (timed == 0)
        return 0;
    const std::uint64_t wanted = (timed - 1) / 2;
    std::uint64_t seen = 0;
    for (const auto &[msecs, n] : times) {
        seen += n;
        if (seen > wanted)
            return msecs;
    }
    return 0;
}

std::optional<std::int64_t> ModbusStats::add(const BasicPacket &packet)
{
    const std::optional<ModbusKind> kind = modbusKind(packet);
    if (!kind)
        return std::nullopt;
    const auto &event = static_cast<const EventTCPRequest &>(packet);
    const ModbusFrame frame = decodeModbus(*kind, event.buffer.data(), event.buffer.size());
    return add(frame, event.clientAddress, event.tcpPort, event.rs485Port, eventMsecs(event));
}

std::optional<std::int64_t> ModbusStats::add(const ModbusFrame &frame, std::string_view clientAddress,
                                             std::uint16_t tcpPort, std::uint8_t rs485Port,
                                             std::int64_t msecs)
{
    if (frame.isTcp()) {
        PortStats &port = tcpPorts[tcpPort];
        count(port, frame);
        if (!frame.transactionId) {
            if (frame.isResponse())
                ++port.unmatched;
            return std::nullopt;
        }
        std::string key = waitingKey(clientAddress, tcpPort, *frame.transactionId);
        if (!frame.isResponse()) {
            waitFor(port, tcpWaiting, std::move(key), msecs);
            return std::nullopt;
        }
        const auto it = tcpWaiting.find(key);
        if (it == tcpWaiting.end()) {
            ++port.unmatched;
            return std::nullopt;
        }
        const std::int64_t after = answered(port, msecs - it->second);
        tcpWaiting.erase(it);
        return after;
    }

    PortStats &port = rs485Ports[rs485Port];
    count(port, frame);
    if (!frame.isResponse()) {
        waitFor(port, rs485Waiting, rs485Port, msecs);
        return std::nullopt;
    }
    const auto it = rs485Waiting.find(rs485Port);
    if (it == rs485Waiting.end()) {
        ++port.unmatched;
        return std::nullopt;
    }
    const std::int64_t after = answered(port, msecs - it->second);
    rs485Waiting.erase(it);
    return after;
}

void ModbusStats::finish()
{
    for (auto &[number, port] : tcpPorts) {
        port.unanswered += port.waiting;
        port.waiting = 0;
    }
    for (auto &[number, port] : rs485Ports) {
        port.unanswered += port.waiting;
        port.waiting = 0;
    }
    tcpWaiting.clear();
    rs485Waiting.clear();
}

std::string ModbusStats::report(DumpFormat format) const
{
    std::vector<Row> rows;
    for (const auto &[port, stats] : tcpPorts)
        rows.push_back({"tcp", port, &stats});
    for (const auto &[port, stats] : rs485Ports)
        rows.push_back({"rs485", port, &stats});

    std::string out;
    char line[512];
    auto appendLine = [&](int n) {
        if (n > 0)
            out.append(line, std::size_t(n) < sizeof line ? std::size_t(n) : sizeof line - 1);
    };
    if (format == DumpFormat::Text) {
        appendLine(std::snprintf(line, sizeof line, "%-12s %9s %9s %10s %7s %9s %10s %9s %7s %9s %7s\n",
                           "port", "requests", "responses", "exceptions", "bad-crc", "malformed",
                           "unanswered", "unmatched", "min-ms", "median-ms", "max-ms"));
    } else if (format == DumpFormat::Csv) {
        out += "port,number,requests,responses,exceptions,badCrc,malformed,unanswered,unmatched,"
               "minMs,medianMs,maxMs\r\n";
    }
    for (const Row &row : rows) {
        const PortStats &s = *row.stats;
        const bool tcp = row.kind[0] == 't';
        const bool timed = s.timed > 0;
        const std::int64_t min = timed ? s.times.begin()->first : 0;
        const std::int64_t max = timed ? s.times.rbegin()->first : 0;
        const std::int64_t mid = s.medianMsecs();
        if (format == DumpFormat::Text) {
            char name[24];
            std::snprintf(name, sizeof name, "%s %u", tcp ? "TCP" : "RS-485", row.port);
            char crc[24] = "-";
            if (!tcp)
                std::snprintf(crc, sizeof crc, "%" PRIu64, s.badCrc);
            char times[64] = "      -         -       -";
            if (timed)
                std::snprintf(times, sizeof times, "%7" PRId64 " %9" PRId64 " %7" PRId64, min, mid, max);
            appendLine(std::snprintf(line, sizeof line,
                               "%-12s %9" PRIu64 " %9" PRIu64 " %10" PRIu64 " %7s %9" PRIu64
                               " %10" PRIu64 " %9" PRIu64 " %s\n",
                               name, s.requests, s.responses, s.exceptions, crc, s.malformed,
                               s.unanswered, s.unmatched, times));
        } else if (format == DumpFormat::Csv) {
            char times[72] = ",,";
            if (timed)
                std::snprintf(times, sizeof times, "%" PRId64 ",%" PRId64 ",%" PRId64, min, mid, max);
            appendLine(std::snprintf(line, sizeof line,
                               "%s,%u,%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64
                               ",%" PRIu64 ",%" PRIu64 ",%s\r\n",
                               row.kind, row.port, s.requests, s.responses, s.exceptions,
                               s.badCrc, s.malformed, s.unanswered, s.unmatched, times));
        } else {
            char times[96] = "";
            if (timed)
                std::snprintf(times, sizeof times,
                              ",\"minMs\":%" PRId64 ",\"medianMs\":%" PRId64 ",\"maxMs\":%" PRId64, min,
                              mid, max);
            appendLine(std::snprintf(line, sizeof line,
                               "{\"port\":\"%s\",\"number\":%u,\"requests\":%" PRIu64
                               ",\"responses\":%" PRIu64 ",\"exceptions\":%" PRIu64
                               ",\"badCrc\":%" PRIu64 ",\"malformed\":%" PRIu64
                               ",\"unanswered\":%" PRIu64 ",\"unmatched\":%" PRIu64 "%s}\n",
                               row.kind, row.port, s.requests, s.responses, s.exceptions, s.badCrc,
                               s.malformed, s.unanswered, s.unmatched, times));
        }
    }
    return out;
}
