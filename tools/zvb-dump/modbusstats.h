#pragma once

#include "recordformatter.h"

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

class BasicPacket;

// Per TCP port and per RS-485 port: requests, responses, exceptions, bad CRCs, malformed
// frames, requests never answered, responses without a request, and response times.
// Memory grows with the ports, the requests still waiting for an answer and the distinct
// response times (milliseconds), not with the log.
class ModbusStats {
public:
    void add(const BasicPacket &packet);
    // Counts the requests still waiting as unanswered; call once, after the last packet.
    void finish();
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
