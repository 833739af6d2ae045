#pragma once

#include "dumpformat.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

class BasicPacket;
struct ModbusFrame;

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
                                    std::uint16_t tcpPort, std::uint8_t rs485Port, std::int64_t msecs);
    // Counts the requests still waiting as unanswered; call once, after the last packet.
    void finish();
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
        std::map<std::int64_t, std::uint64_t> times; // response time in ms -> how often
        std::uint64_t timed = 0;
        // Requests waiting for their answer now; finish() counts them as unanswered.
        std::uint64_t waiting = 0;

        // The lower middle time for an even count, so that the median is a time that
        // occurred; 0 without times.
        std::int64_t medianMsecs() const;
    };
    const std::map<std::uint16_t, PortStats> &tcp() const { return tcpPorts; }
    const std::map<std::uint8_t, PortStats> &rs485() const { return rs485Ports; }

private:
    std::map<std::uint16_t, PortStats> tcpPorts;
    std::map<std::uint8_t, PortStats> rs485Ports;
    // TCP requests waiting, by client address, TCP port and transaction id.
    std::unordered_map<std::string, std::int64_t> tcpWaiting;
    // The last RS-485 request of each port, while it waits.
    std::map<std::uint8_t, std::int64_t> rs485Waiting;
};
