#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>

class BasicPacket;

// Writes a pcapng capture: TCP events as IPv4/TCP segments (interface 0, raw IPv4) between
// the client's address and port and the device's TCP port, RS-485 frames as records of link
// type 147 (interface 1). Streams: only the TCP sequence state of each connection is kept.
class PcapWriter {
public:
    // Stands in for the device, whose own address the log does not hold.
    static constexpr std::uint32_t deviceAddress = 0xC0000202; // 192.0.2.2
    // Stands in for a client whose clientAddress is no "a.b.c.d:port": a bare "a.b.c.d" keeps
    // its address, anything else gets placeholderAddress; each distinct text gets its own
    // port, counting up from placeholderPort.
    static constexpr std::uint32_t placeholderAddress = 0xC0000201; // 192.0.2.1
    static constexpr std::uint16_t placeholderPort = 49152;

    // The section header, naming the program that wrote the capture, and the two interfaces.
    void start(std::string &out, const char *application = "zvb-dump");
    // Nothing for connection events, command responses and empty buffers.
    void add(std::string &out, const BasicPacket &packet);

private:
    struct Client {
        std::uint32_t address;
        std::uint16_t port;
    };
    struct Connection {
        std::uint32_t clientSeq = 1; // next sequence number client to device
        std::uint32_t deviceSeq = 1; // next sequence number device to client
    };
    Client client(const std::string &clientAddress);
    void addTcp(std::string &out, std::uint64_t micros, const Client &c, std::uint16_t devicePort,
                bool fromDevice, const std::uint8_t *payload, std::size_t size,
                const std::string &comment);

    std::map<std::tuple<std::uint32_t, std::uint16_t, std::uint16_t>, Connection> connections;
    std::unordered_map<std::string, std::uint16_t> placeholders;
    std::uint16_t nextPlaceholder = placeholderPort;
    std::uint16_t ipId = 0;
};
