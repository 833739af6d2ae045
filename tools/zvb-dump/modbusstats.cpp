/*
 * Pairs Modbus requests with their responses and prints counts and response times per port. add()
 * decodes a packet, counts its frame under its port, then stores a request's time or uses a stored
 * one to time a response. finish() turns the requests left over into unanswered ones, and report()
 * prints the totals. Pairing follows the order of the add() calls, and a report made before
 * finish() leaves out requests still waiting.
 */
#include "modbusstats.h"

#include "modbus.h"
#include "packetrow.h"
#include "packets.h"

#include <cinttypes>
#include <cstdio>

namespace {

// The last four bytes are port and transaction id, high byte first, so portOfKey() finds the port
// whatever the address length. Port 502 (0x01F6) and id 7 end the key with 01 F6 00 07.
std::string waitingKey(const std::string &client, std::uint16_t port, std::uint16_t tid)
{
    std::string key = client;
    key += '\0';
    key += char(port >> 8);
    key += char(port & 0xFF);
    key += char(tid >> 8);
    key += char(tid & 0xFF);
    return key;
}

std::uint16_t portOfKey(const std::string &key)
{
    const std::size_t at = key.size() - 4;
    // The uint8_t casts matter where char is signed: F6 would widen to a negative int and its sign
    // bits would turn 0x01F6 into 0xFFF6.
    return std::uint16_t(std::uint8_t(key[at]) << 8 | std::uint8_t(key[at + 1]));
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

// Keeps a histogram, not a list; timed must stay the sum of its counts, because median() takes its
// position from it.
void answered(ModbusStats::PortStats &port, std::int64_t msecs)
{
    ++port.times[msecs];
    ++port.timed;
}

// The lower middle value for an even count, so that the median is a time that occurred.
std::int64_t median(const ModbusStats::PortStats &port)
{
    // Zero-based position of the median: times 5, 5, 9, 9 give (4 - 1) / 2 = 1, and the first
    // bucket brings seen to 2, so the result is 5. The subtraction needs timed above 0, which
    // report() checks.
    const std::uint64_t wanted = (port.timed - 1) / 2;
    std::uint64_t seen = 0;
    for (const auto &[msecs, n] : port.times) {
        seen += n;
        if (seen > wanted)
            return msecs;
    }
    return 0;
}

struct Row {
    const char *kind; // "tcp" or "rs485"
    unsigned port;
    const ModbusStats::PortStats *stats;
};

} // namespace

void ModbusStats::add(const BasicPacket &packet)
{
    const std::optional<ModbusKind> kind = modbusKind(packet);
    if (!kind)
        return;
    // Relies on modbusKind() giving a kind only for EventTCPRequest objects; the cast itself
    // checks nothing.
    const auto &event = static_cast<const EventTCPRequest &>(packet);
    const ModbusFrame frame = decodeModbus(*kind, event.buffer.data(), event.buffer.size());
    const std::int64_t msecs = PacketRow::msecsOf(event.timeSec, event.timeMsec);

    if (frame.isTcp()) {
        PortStats &port = tcpPorts[event.tcpPort];
        count(port, frame);
        // Without a transaction id there is nothing to pair by: a response is unmatched at once,
        // and a request is counted but never waits.
        if (!frame.transactionId) {
            if (frame.isResponse())
                ++port.unmatched;
            return;
        }
        const std::string key = waitingKey(event.clientAddress, event.tcpPort, *frame.transactionId);
        if (!frame.isResponse()) {
            // emplace() leaves an existing entry alone, so the time is replaced by hand. Requests
            // at 1000 and 1500 and a response at 1520 give one unanswered request and a time of 20
            // ms.
            auto [it, added] = tcpWaiting.emplace(key, msecs);
            if (!added) {
                // The same transaction again before an answer: the first went unanswered.
                ++port.unanswered;
                it->second = msecs;
            }
            return;
        }
        const auto it = tcpWaiting.find(key);
        if (it == tcpWaiting.end()) {
            ++port.unmatched;
            return;
        }
        answered(port, msecs - it->second);
        tcpWaiting.erase(it);
        return;
    }

    // RS-485 pairs by port alone: one request waits at a time, and the next response on that port
    // is taken as its answer.
    PortStats &port = rs485Ports[event.rs485Port];
    count(port, frame);
    if (!frame.isResponse()) {
        auto [it, added] = rs485Waiting.emplace(event.rs485Port, msecs);
        if (!added) {
            ++port.unanswered;
            it->second = msecs;
        }
        return;
    }
    const auto it = rs485Waiting.find(event.rs485Port);
    if (it == rs485Waiting.end()) {
        ++port.unmatched;
        return;
    }
    answered(port, msecs - it->second);
    rs485Waiting.erase(it);
}

void ModbusStats::finish()
{
    // The entry's value is just a time, so the port is read back from the key. Clearing the maps
    // keeps a repeated call from counting twice.
    for (const auto &[key, msecs] : tcpWaiting)
        ++tcpPorts[portOfKey(key)].unanswered;
    tcpWaiting.clear();
    for (const auto &[port, msecs] : rs485Waiting)
        ++rs485Ports[port].unanswered;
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
        // snprintf() returns the length of the full text, so a cut line is capped at the 511
        // characters really stored.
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
        // An empty map has no first or last entry to read; the zeros used instead are not printed.
        const bool timed = s.timed > 0;
        const std::int64_t min = timed ? s.times.begin()->first : 0;
        const std::int64_t max = timed ? s.times.rbegin()->first : 0;
        const std::int64_t mid = timed ? median(s) : 0;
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
            // Two commas make three empty fields, so the row keeps the header's 12 columns; JSON
            // drops the time keys instead.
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
