#pragma once

#include "dumpformat.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class BasicPacket;
struct ModbusFrame;

// How often each response time (ms) occurred. Times up to a few seconds are counted in place:
// a map step for every response cost more than all the rest of the counting.
class TimeCounts {
public:
    void add(std::int64_t msecs);
    std::uint64_t count() const { return total; }
    // All three 0 without times. The median is the lower middle time for an even count, so
    // that it is a time that occurred.
    std::int64_t min() const { return total ? lowest : 0; }
    std::int64_t max() const { return total ? highest : 0; }
    std::int64_t median() const;

private:
    static const std::int64_t denseLimit = 4096;
    std::vector<std::uint64_t> dense;             // 0 .. denseLimit - 1, grown as needed
    std::map<std::int64_t, std::uint64_t> sparse; // the rest, negative ones included
    std::uint64_t total = 0;
    std::int64_t lowest = 0;
    std::int64_t highest = 0;
};

// Per TCP port and per RS-485 port: requests, responses, exceptions, bad CRCs, malformed
// frames, requests never answered, responses without a request, and response times.
// Memory grows with the ports, the requests still waiting for an answer and the distinct
// response times (milliseconds), not with the log.
//
// A TCP response answers the waiting request of the same client, TCP port and transaction
// id; an RS-485 response answers the last request of its RS-485 port.
class ModbusStats {
public:
    // Counts a traffic event (anything else is ignored). For a response that answers a
    // waiting request: how many milliseconds after the request it came.
    std::optional<std::int64_t> add(const BasicPacket &packet);
    // The same for a frame decoded already: its event's client address, ports and time
    // (eventMsecs).
    std::optional<std::int64_t> add(const ModbusFrame &frame, std::string_view clientAddress,
                                    std::uint16_t tcpPort, std::uint8_t rs485Port,
                                    std::int64_t msecs);
    // Counts the requests still waiting as unanswered; call once, after the last packet.
    void finish();
    // Counts the requests that have waited `timeoutMsecs` or longer at `nowMsecs` (the events'
    // clock) as unanswered and forgets them, and the clients that then have none waiting: for
    // a reader that counts for weeks, whose memory must not keep every request and client it
    // ever saw. A response that comes after its request was forgotten is unmatched.
    void expire(std::int64_t nowMsecs, std::int64_t timeoutMsecs);
    // Client addresses remembered for the waiting requests.
    std::size_t clientCount() const { return clientIds.size(); }
    // The table of zvb-dump --stats in its text, jsonl or csv form (Pcap gives jsonl).
    std::string report(DumpFormat format) const;

    struct PortStats {
        std::uint64_t requests = 0;
        std::uint64_t responses = 0;
        std::uint64_t exceptions = 0;
        std::uint64_t badCrc = 0;
        std::uint64_t malformed = 0;
        std::uint64_t unanswered = 0;
        std::uint64_t unmatched = 0;
        TimeCounts times;
        // Requests waiting for their answer now; finish() counts them as unanswered.
        std::uint64_t waiting = 0;
    };
    const std::map<std::uint16_t, PortStats> &tcp() const { return tcpPorts; }
    const std::map<std::uint8_t, PortStats> &rs485() const { return rs485Ports; }

private:
    std::map<std::uint16_t, PortStats> tcpPorts;
    std::map<std::uint8_t, PortStats> rs485Ports;
    std::uint32_t clientId(std::string_view clientAddress);

    // Request times by key, open addressing with linear probing: a lookup reads one slot
    // where a node-based map chases two or three pointers, and a device that leaves requests
    // unanswered fills it with tens of thousands.
    class WaitingTable {
    public:
        static const std::size_t npos = SIZE_MAX;
        std::size_t find(std::uint64_t key) const;
        // The slot of `key`, and whether it was added (with `msecs`) or was there already.
        std::pair<std::size_t, bool> tryEmplace(std::uint64_t key, std::int64_t msecs);
        std::int64_t &msecsAt(std::size_t slot) { return entries[slot].msecs; }
        void eraseAt(std::size_t slot);
        void clear();
        // Removes the entries `drop(key, msecs)` holds for, and gives back the memory the
        // removed ones took.
        template <typename Drop>
        void removeIf(Drop drop);

    private:
        struct Slot {
            std::uint64_t key;
            std::int64_t msecs;
        };
        static const std::uint64_t emptyKey = UINT64_MAX;
        std::size_t home(std::uint64_t key) const;
        void grow();

        std::vector<Slot> entries; // a power of two of them, at most half used
        std::size_t used = 0;
        int bits = 0;
    };

    // TCP requests waiting, by client (its number), TCP port and transaction id.
    WaitingTable tcpWaiting;
    // Each client address once, numbered; a device's traffic comes from few clients, often
    // the same one several times in a row.
    std::map<std::string, std::uint32_t, std::less<>> clientIds;
    std::uint32_t nextClientId = 0; // never reused: a forgotten client's number stays unused
    std::string lastClient;
    std::uint32_t lastClientId = UINT32_MAX;
    // The last RS-485 request of each port, while it waits.
    std::map<std::uint8_t, std::int64_t> rs485Waiting;
};
