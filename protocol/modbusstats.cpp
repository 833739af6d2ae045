/*
 * Counts Modbus frames per TCP port and per RS-485 port, and times each response against the
 * request it answers. A frame is first counted under its port, then either starts waiting as a
 * request or is paired as a response, which yields the elapsed milliseconds. Each port's waiting
 * count must match its entries in tcpWaiting or rs485Waiting, so the two change together. Requests
 * that get no answer turn into unanswered ones when they are repeated, expired or left over at
 * finish(). report() prints no waiting column, so requests still open show up there only after
 * finish() or expire().
 */
#include "modbusstats.h"

#include "modbus.h"
#include "packets.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

namespace {

// Packs the client id into bits 32 to 63, the port into 16 to 31 and the transaction id into 0 to
// 15: client 1, port 502, tid 17 give 0x101F60011. expire() unpacks the same layout, so change
// both together.
std::uint64_t waitingKey(std::uint32_t client, std::uint16_t port, std::uint16_t tid)
{
    return std::uint64_t(client) << 32 | std::uint32_t(port) << 16 | tid;
}

// The counters overlap: a response with a bad CRC and a wrong length adds to badCrc, malformed and
// responses alike. Exceptions are a subset of responses.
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

// Call only for a response whose request was found waiting; the caller still has to remove that
// entry.
std::int64_t answered(ModbusStats::PortStats &port, std::int64_t msecs)
{
    port.times.add(msecs);
    --port.waiting;
    return msecs;
}

// A request that starts waiting; the same one again before an answer means the first went
// unanswered.
template <typename Map, typename Key>
void waitFor(ModbusStats::PortStats &port, Map &waiting, Key &&key, std::int64_t msecs)
{
    auto [it, added] = waiting.try_emplace(std::forward<Key>(key), msecs);
    if (added) {
        ++port.waiting;
    } else {
        // The new request takes the old one's place, so waiting stays as it is and the time
        // restarts from the later request.
        ++port.unanswered;
        it->second = msecs;
    }
}

// Borrows the stats from the port maps, so a row is valid only while those maps keep the element.
struct Row {
    const char *kind; // "tcp" or "rs485"
    unsigned port;
    const ModbusStats::PortStats *stats;
};

} // namespace

void TimeCounts::add(std::int64_t msecs)
{
    // Times from 0 up to denseLimit are counted at their own index; negative ones, from clocks or
    // events out of order, and long ones go to sparse, which keeps the vector bounded.
    if (msecs >= 0 && msecs < denseLimit) {
        if (dense.size() <= std::size_t(msecs))
            dense.resize(std::size_t(msecs) + 1);
        ++dense[std::size_t(msecs)];
    } else {
        ++sparse[msecs];
    }
    // With total still 0, lowest and highest hold no sample yet, so the first time sets both. That
    // is why total is raised last.
    lowest = total ? std::min(lowest, msecs) : msecs;
    highest = total ? std::max(highest, msecs) : msecs;
    ++total;
}

// Walks the counts in ascending order of time: negative sparse entries, then dense, then the
// remaining sparse ones. This relies on sparse being ordered by key.
std::int64_t TimeCounts::median() const
{
    if (total == 0)
        return 0;
    // Zero-based rank of the lower median: 4 samples give rank 1, the second smallest, and 5 give
    // rank 2. No two middle values are averaged.
    const std::uint64_t wanted = (total - 1) / 2;
    std::uint64_t seen = 0;
    auto it = sparse.begin();
    for (; it != sparse.end() && it->first < 0; ++it) {
        seen += it->second;
        if (seen > wanted)
            return it->first;
    }
    for (std::size_t msecs = 0; msecs < dense.size(); ++msecs) {
        seen += dense[msecs];
        if (seen > wanted)
            return std::int64_t(msecs);
    }
    for (; it != sparse.end(); ++it) {
        seen += it->second;
        if (seen > wanted)
            return it->first;
    }
    return 0;
}

std::optional<std::int64_t> ModbusStats::add(const BasicPacket &packet)
{
    const std::optional<ModbusKind> kind = modbusKind(packet);
    if (!kind)
        return std::nullopt;
    // The cast is unchecked: each packet class that modbusKind() gives a kind must be an
    // EventTCPRequest or derive from it.
    const auto &event = static_cast<const EventTCPRequest &>(packet);
    const ModbusFrame frame = decodeModbus(*kind, event.buffer.data(), event.buffer.size());
    return add(frame, event.clientAddress, event.tcpPort, event.rs485Port, eventMsecs(event));
}

// Returns a time only for a response that finds its request. Malformed frames and exceptions are
// paired too, as long as the fields needed for the key were decoded.
std::optional<std::int64_t> ModbusStats::add(const ModbusFrame &frame,
                                             std::string_view clientAddress, std::uint16_t tcpPort,
                                             std::uint8_t rs485Port, std::int64_t msecs)
{
    if (frame.isTcp()) {
        PortStats &port = tcpPorts[tcpPort];
        count(port, frame);
        // Too short to hold a transaction id, so it cannot be paired: a response counts as
        // unmatched, a request never starts waiting.
        if (!frame.transactionId) {
            if (frame.isResponse())
                ++port.unmatched;
            return std::nullopt;
        }
        const std::uint64_t key =
            waitingKey(clientId(clientAddress), tcpPort, *frame.transactionId);
        if (!frame.isResponse()) {
            const auto [slot, added] = tcpWaiting.tryEmplace(key, msecs);
            if (added) {
                ++port.waiting;
            } else {
                ++port.unanswered;
                tcpWaiting.msecsAt(slot) = msecs;
            }
            return std::nullopt;
        }
        const std::size_t slot = tcpWaiting.find(key);
        if (slot == WaitingTable::npos) {
            ++port.unmatched;
            return std::nullopt;
        }
        // The start time is read before eraseAt(), which may move another entry into this slot.
        const std::int64_t after = answered(port, msecs - tcpWaiting.msecsAt(slot));
        tcpWaiting.eraseAt(slot);
        return after;
    }

    // RTU frames carry no transaction id, so a serial port has at most one request waiting, and
    // the next response on that port answers it.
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

// Keeps the top `bits` bits of the product, an index into 2^bits slots: 6 bits give 0 to 63. With
// bits at 0 the shift by 64 would be undefined, so find() leaves early and tryEmplace() grows
// first.
std::size_t ModbusStats::WaitingTable::home(std::uint64_t key) const
{
    return std::size_t((key * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

std::size_t ModbusStats::WaitingTable::find(std::uint64_t key) const
{
    if (used == 0)
        return npos;
    // The size is a power of two, so the mask wraps the probe from the last slot to the first. The
    // loop ends because at least half of the slots are empty.
    const std::size_t mask = entries.size() - 1;
    for (std::size_t i = home(key);; i = (i + 1) & mask) {
        if (entries[i].key == key)
            return i;
        if (entries[i].key == emptyKey)
            return npos;
    }
}

std::pair<std::size_t, bool> ModbusStats::WaitingTable::tryEmplace(std::uint64_t key,
                                                                   std::int64_t msecs)
{
    // Keeps the table at most half full: 64 slots take 32 entries, and the 33rd doubles it. An
    // empty table also grows here, before its size is used for the mask.
    if ((used + 1) * 2 > entries.size())
        grow();
    const std::size_t mask = entries.size() - 1;
    for (std::size_t i = home(key);; i = (i + 1) & mask) {
        // An existing entry keeps its old time; the caller decides whether to overwrite it through
        // the returned slot.
        if (entries[i].key == key)
            return {i, false};
        if (entries[i].key == emptyKey) {
            entries[i] = {key, msecs};
            ++used;
            return {i, true};
        }
    }
}

void ModbusStats::WaitingTable::eraseAt(std::size_t slot)
{
    // Backward shift: later entries of the same run move up, so that no lookup stops short
    // at the hole.
    const std::size_t mask = entries.size() - 1;
    std::size_t hole = slot;
    for (std::size_t j = (slot + 1) & mask; entries[j].key != emptyKey; j = (j + 1) & mask) {
        const std::size_t k = home(entries[j].key);
        // True when the home slot k lies after the hole and up to j, counted around the end of the
        // table. With the hole at 63 and an entry at 0, home 0 stays, but home 63 must move into
        // the hole.
        const bool staysAfterHole = hole <= j ? (hole < k && k <= j) : (hole < k || k <= j);
        if (!staysAfterHole) {
            entries[hole] = entries[j];
            hole = j;
        }
    }
    entries[hole].key = emptyKey;
    --used;
}

void ModbusStats::WaitingTable::grow()
{
    std::vector<Slot> old;
    old.swap(entries);
    // Home slots depend on bits, so every entry is inserted again. The new table is at most a
    // quarter full while this runs, so tryEmplace() does not grow it again.
    bits = bits ? bits + 1 : 6;
    entries.assign(std::size_t(1) << bits, Slot{emptyKey, 0});
    used = 0;
    for (const Slot &s : old) {
        if (s.key != emptyKey)
            tryEmplace(s.key, s.msecs);
    }
}

void ModbusStats::WaitingTable::clear()
{
    entries.clear();
    used = 0;
    bits = 0;
}

// Gives each address a small number for use in the key. Consecutive frames of one client skip the
// map lookup; UINT32_MAX in lastClientId marks that nothing is remembered.
std::uint32_t ModbusStats::clientId(std::string_view clientAddress)
{
    if (lastClientId != UINT32_MAX && clientAddress == lastClient)
        return lastClientId;
    auto it = clientIds.find(clientAddress);
    if (it == clientIds.end())
        it = clientIds.emplace(std::string(clientAddress), nextClientId++).first;
    lastClient.assign(clientAddress);
    lastClientId = it->second;
    return lastClientId;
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
    // Cleared together with the counts: an entry left here would let a later response lower a
    // waiting count that is already 0.
    tcpWaiting.clear();
    rs485Waiting.clear();
}

// Calls drop once for each occupied slot, which matters because expire() counts inside it.
// Survivors are collected and inserted afresh, since erasing in place would shift entries under
// the loop; the table may come out smaller.
template <typename Drop>
void ModbusStats::WaitingTable::removeIf(Drop drop)
{
    std::vector<Slot> kept;
    for (const Slot &s : entries) {
        if (s.key != emptyKey && !drop(s.key, s.msecs))
            kept.push_back(s);
    }
    if (kept.size() == used)
        return;
    std::vector<Slot>().swap(entries);
    used = 0;
    bits = 0;
    for (const Slot &s : kept)
        tryEmplace(s.key, s.msecs);
}

void ModbusStats::expire(std::int64_t nowMsecs, std::int64_t timeoutMsecs)
{
    std::set<std::uint32_t> clientsWaiting;
    tcpWaiting.removeIf([&](std::uint64_t key, std::int64_t msecs) {
        // A request expires once its age reaches the timeout: with 1000 ms, one sent at 5000 stays
        // at 5999 and goes at 6000.
        if (nowMsecs - msecs < timeoutMsecs) {
            clientsWaiting.insert(std::uint32_t(key >> 32));
            return false;
        }
        PortStats &port = tcpPorts[std::uint16_t(key >> 16)];
        --port.waiting;
        ++port.unanswered;
        return true;
    });
    for (auto it = rs485Waiting.begin(); it != rs485Waiting.end();) {
        if (nowMsecs - it->second < timeoutMsecs) {
            ++it;
            continue;
        }
        PortStats &port = rs485Ports[it->first];
        --port.waiting;
        ++port.unanswered;
        it = rs485Waiting.erase(it);
    }
    // Forgets addresses with no request waiting, so the map does not keep every client ever seen.
    // Clients still waiting must keep their id, as it is part of their keys.
    for (auto it = clientIds.begin(); it != clientIds.end();) {
        if (clientsWaiting.count(it->second)) {
            ++it;
            continue;
        }
        // Otherwise clientId() would go on handing out an id the map no longer holds, and the same
        // client would get a different one later, leaving its waiting requests unmatched.
        if (it->second == lastClientId)
            lastClientId = UINT32_MAX;
        it = clientIds.erase(it);
    }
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
        // snprintf returns the length the full text needs, so a cut line is clamped to the 511
        // characters in the buffer, and an error adds nothing.
        if (n > 0)
            out.append(line, std::size_t(n) < sizeof line ? std::size_t(n) : sizeof line - 1);
    };
    if (format == DumpFormat::Text) {
        appendLine(std::snprintf(line, sizeof line,
                                 "%-12s %9s %9s %10s %7s %9s %10s %9s %7s %9s %7s\n", "port",
                                 "requests", "responses", "exceptions", "bad-crc", "malformed",
                                 "unanswered", "unmatched", "min-ms", "median-ms", "max-ms"));
    } else if (format == DumpFormat::Csv) {
        out += "port,number,requests,responses,exceptions,badCrc,malformed,unanswered,unmatched,"
               "minMs,medianMs,maxMs\r\n";
    }
    for (const Row &row : rows) {
        const PortStats &s = *row.stats;
        const bool tcp = row.kind[0] == 't';
        // Without a paired response there are no times: text shows dashes, CSV leaves three empty
        // fields so the columns still line up, and JSON omits the keys.
        const bool timed = s.times.count() > 0;
        const std::int64_t min = s.times.min();
        const std::int64_t max = s.times.max();
        const std::int64_t mid = s.times.median();
        if (format == DumpFormat::Text) {
            char name[24];
            std::snprintf(name, sizeof name, "%s %u", tcp ? "TCP" : "RS-485", row.port);
            // TCP frames carry no CRC, so the text table shows a dash, while CSV and JSON print
            // the counter for both kinds.
            char crc[24] = "-";
            if (!tcp)
                std::snprintf(crc, sizeof crc, "%" PRIu64, s.badCrc);
            char times[64] = "      -         -       -";
            if (timed)
                std::snprintf(times, sizeof times, "%7" PRId64 " %9" PRId64 " %7" PRId64, min, mid,
                              max);
            appendLine(std::snprintf(line, sizeof line,
                                     "%-12s %9" PRIu64 " %9" PRIu64 " %10" PRIu64 " %7s %9" PRIu64
                                     " %10" PRIu64 " %9" PRIu64 " %s\n",
                                     name, s.requests, s.responses, s.exceptions, crc, s.malformed,
                                     s.unanswered, s.unmatched, times));
        } else if (format == DumpFormat::Csv) {
            char times[72] = ",,";
            if (timed)
                std::snprintf(times, sizeof times, "%" PRId64 ",%" PRId64 ",%" PRId64, min, mid,
                              max);
            appendLine(std::snprintf(line, sizeof line,
                                     "%s,%u,%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64
                                     ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%s\r\n",
                                     row.kind, row.port, s.requests, s.responses, s.exceptions,
                                     s.badCrc, s.malformed, s.unanswered, s.unmatched, times));
        } else {
            char times[96] = "";
            if (timed)
                std::snprintf(times, sizeof times,
                              ",\"minMs\":%" PRId64 ",\"medianMs\":%" PRId64 ",\"maxMs\":%" PRId64,
                              min, mid, max);
            appendLine(std::snprintf(line, sizeof line,
                                     "{\"port\":\"%s\",\"number\":%u,\"requests\":%" PRIu64
                                     ",\"responses\":%" PRIu64 ",\"exceptions\":%" PRIu64
                                     ",\"badCrc\":%" PRIu64 ",\"malformed\":%" PRIu64
                                     ",\"unanswered\":%" PRIu64 ",\"unmatched\":%" PRIu64 "%s}\n",
                                     row.kind, row.port, s.requests, s.responses, s.exceptions,
                                     s.badCrc, s.malformed, s.unanswered, s.unmatched, times));
        }
    }
    return out;
}
