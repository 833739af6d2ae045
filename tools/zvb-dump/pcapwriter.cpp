/*
 * Turns logged traffic events into the blocks of a pcapng capture, appended to a string the caller
 * owns. start() has to come first, since packet blocks refer to interfaces by the order in which
 * it describes them. add() then sorts the events: serial frames go out as they are, while TCP data
 * passes through client(), which settles the peer's address and port, and addTcp(), which builds
 * the IPv4 and TCP headers. Sequence numbers and the ports given to clients without one live in
 * the writer, so one writer must see a capture's events in order.
 */
#include "pcapwriter.h"

#include "packetclass.h"
#include "packetrow.h"
#include "packets.h"

#include <cstdio>
#include <cstring>

namespace {

const std::uint16_t linkTypeRawIp = 101;
const std::uint16_t linkTypeUser0 = 147;
// An IPv4 datagram holds at most 65535 bytes, 40 of them the two headers.
const std::size_t maxSegment = 65535 - 40;

// pcapng blocks are written in host byte order, which the section header's magic tells.
void put16(std::string &out, std::uint16_t v)
{
    out.append(reinterpret_cast<const char *>(&v), 2);
}
void put32(std::string &out, std::uint32_t v)
{
    out.append(reinterpret_cast<const char *>(&v), 4);
}
// Zero bytes up to the next multiple of 4: size 7 gets one, size 8 none, which is what the outer
// modulo is for.
void pad4(std::string &out, std::size_t size)
{
    out.append((4 - size % 4) % 4, '\0');
}
// The length counts the data without its padding. A 7-byte name takes 4 + 7 + 1 = 12 bytes.
void option(std::string &out, std::uint16_t code, const void *data, std::size_t size)
{
    put16(out, code);
    put16(out, std::uint16_t(size));
    out.append(static_cast<const char *>(data), size);
    pad4(out, size);
}
void endOfOptions(std::string &out)
{
    put32(out, 0);
}
// Fills in the total length at `begin` and repeats it at the end of the block.
void closeBlock(std::string &out, std::size_t begin)
{
    // The 4 added is the trailing length itself, not yet written. For the "zvb-tcp" interface: 16
    // bytes of fixed fields, 12 of name option and 4 of end marker make 32, so both lengths say
    // 36.
    const std::uint32_t total = std::uint32_t(out.size() - begin + 4);
    std::memcpy(&out[begin + 4], &total, 4);
    put32(out, total);
}

void be16(std::uint8_t *p, std::uint16_t v)
{
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}
void be32(std::uint8_t *p, std::uint32_t v)
{
    be16(p, std::uint16_t(v >> 16));
    be16(p + 2, std::uint16_t(v));
}

// Adds up big-endian 16-bit words; an odd last byte counts as the high half of a word. `sum`
// carries on from an earlier piece, which must have been of even length.
std::uint32_t sum16(const std::uint8_t *p, std::size_t size, std::uint32_t sum = 0)
{
    for (std::size_t i = 0; i + 1 < size; i += 2)
        sum += std::uint32_t(p[i] << 8 | p[i + 1]);
    if (size % 2)
        sum += std::uint32_t(p[size - 1] << 8);
    return sum;
}
std::uint16_t fold(std::uint32_t sum)
{
    // One round can carry again: 0x2FFFF gives 0x10001, then 2, and the result is 0xFFFD.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return std::uint16_t(~sum);
}

// "a.b.c.d:port", or "a.b.c.d" alone (then `port` is left as it is), each part in range.
bool parseAddress(const std::string &text, std::uint32_t &address, std::uint16_t &port,
                  bool &withPort)
{
    // Letting only digits, dots and colons through keeps out the blanks and signs that %u would
    // accept.
    if (text.empty() || text.find_first_not_of("0123456789.:") != std::string::npos)
        return false;
    unsigned a, b, c, d, p;
    int used = 0;
    const int n =
        std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%n:%5u%n", &a, &b, &c, &d, &used, &p, &used);
    if (n < 4 || std::size_t(used) != text.size() || a > 255 || b > 255 || c > 255 || d > 255)
        return false;
    withPort = n == 5;
    if (withPort && (p == 0 || p > 65535))
        return false;
    address = a << 24 | b << 16 | c << 8 | d;
    if (withPort)
        port = std::uint16_t(p);
    return true;
}

void startPacketBlock(std::string &out, std::size_t &begin, std::uint32_t interface,
                      std::uint64_t micros, std::size_t size)
{
    // The caller appends exactly `size` bytes of packet data next, then calls finishPacketBlock()
    // with the same `begin` and `size`. The size is written twice, as captured and as original
    // length, because nothing is cut off.
    begin = out.size();
    put32(out, 6); // enhanced packet block
    put32(out, 0);
    put32(out, interface);
    put32(out, std::uint32_t(micros >> 32));
    put32(out, std::uint32_t(micros));
    put32(out, std::uint32_t(size));
    put32(out, std::uint32_t(size));
}

void finishPacketBlock(std::string &out, std::size_t begin, std::size_t size, bool inbound,
                       const std::string &comment)
{
    pad4(out, size);
    // The direction bits of the flags option: 1 is inbound, 2 outbound, here as the device sees
    // it.
    const std::uint32_t flags = inbound ? 1 : 2;
    option(out, 2, &flags, 4);
    option(out, 1, comment.data(), comment.size());
    endOfOptions(out);
    closeBlock(out, begin);
}

} // namespace

void PcapWriter::start(std::string &out, const char *application)
{
    std::size_t begin = out.size();
    put32(out, 0x0A0D0D0A); // section header block
    put32(out, 0);
    put32(out, 0x1A2B3C4D);
    put16(out, 1);
    put16(out, 0);
    put32(out, 0xFFFFFFFF); // section length unknown
    put32(out, 0xFFFFFFFF);
    option(out, 4, application, std::strlen(application));
    endOfOptions(out);
    closeBlock(out, begin);

    const std::pair<std::uint16_t, const char *> interfaces[] = {
        {linkTypeRawIp, "zvb-tcp"},
        {linkTypeUser0, "zvb-rs485"},
    };
    // The position in this array is the interface number that add() and addTcp() pass on: 0 for
    // TCP, 1 for RS-485.
    for (const auto &[linkType, name] : interfaces) {
        begin = out.size();
        put32(out, 1); // interface description block
        put32(out, 0);
        put16(out, linkType);
        put16(out, 0);
        put32(out, 0); // no snapshot limit
        option(out, 2, name, std::strlen(name));
        endOfOptions(out);
        closeBlock(out, begin);
    }
}

PcapWriter::Client PcapWriter::client(const std::string &clientAddress)
{
    Client c{placeholderAddress, placeholderPort};
    bool withPort = false;
    if (!parseAddress(clientAddress, c.address, c.port, withPort))
        c.address = placeholderAddress;
    if (withPort)
        return c;
    // Looked up by the whole text, so a client logged without a port keeps one port, and with it
    // one connection, through the capture.
    const auto it = placeholders.find(clientAddress);
    if (it != placeholders.end()) {
        c.port = it->second;
        return c;
    }
    // One port per distinct text, while the range lasts; then texts share ports.
    if (placeholders.size() < 65536u - placeholderPort) {
        // At most 16384 texts get here, for ports 49152 to 65535; the counter wraps only after the
        // last one is given out.
        c.port = nextPlaceholder++;
        placeholders.emplace(clientAddress, c.port);
    } else {
        c.port = std::uint16_t(
            placeholderPort + std::hash<std::string>()(clientAddress) % (65536u - placeholderPort));
    }
    return c;
}

void PcapWriter::add(std::string &out, const BasicPacket &packet)
{
    const PacketClass packetClass = packetClassOf(packet);
    if (!isTraffic(packetClass))
        return;
    const auto *event = static_cast<const EventTCPRequest *>(&packet);
    if (event->buffer.empty())
        return;
    // No resolution option is written for the interfaces, so readers take timestamps as
    // microseconds, the pcapng default.
    const std::uint64_t micros =
        std::uint64_t(PacketRow::msecsOf(event->timeSec, event->timeMsec)) * 1000;
    char comment[80];
    std::snprintf(comment, sizeof comment, "id %u, TCP port %u, RS-485 port %u", event->id,
                  event->tcpPort, event->rs485Port);

    const bool serialRequest = packetClass == PacketClass::EventSerialRequest;
    const bool serialResponse = packetClass == PacketClass::EventSerialResponse;
    if (serialRequest || serialResponse) {
        std::size_t begin;
        startPacketBlock(out, begin, 1, micros, event->buffer.size());
        out.append(reinterpret_cast<const char *>(event->buffer.data()), event->buffer.size());
        finishPacketBlock(out, begin, event->buffer.size(), serialResponse, comment);
        return;
    }
    const bool fromDevice = packetClass == PacketClass::EventTCPResponse;
    const Client c = client(event->clientAddress);
    const std::uint8_t *payload = event->buffer.data();
    std::size_t left = event->buffer.size();
    while (left) {
        // A buffer of 70000 bytes becomes segments of 65495 and 4505 bytes, with the same time and
        // comment and consecutive sequence numbers.
        const std::size_t size = left < maxSegment ? left : maxSegment;
        addTcp(out, micros, c, event->tcpPort, fromDevice, payload, size, comment);
        payload += size;
        left -= size;
    }
}

void PcapWriter::addTcp(std::string &out, std::uint64_t micros, const Client &c,
                        std::uint16_t devicePort, bool fromDevice, const std::uint8_t *payload,
                        std::size_t size, const std::string &comment)
{
    Connection &connection = connections[{c.address, c.port, devicePort}];
    // A reference, so that the addition further down moves this direction on. After a 12-byte
    // request at sequence 1, clientSeq is 13, and the next response acknowledges 13.
    std::uint32_t &seq = fromDevice ? connection.deviceSeq : connection.clientSeq;
    const std::uint32_t ack = fromDevice ? connection.clientSeq : connection.deviceSeq;

    std::uint8_t headers[40] = {};
    std::uint8_t *ip = headers;
    std::uint8_t *tcp = headers + 20;
    const std::uint32_t source = fromDevice ? deviceAddress : c.address;
    const std::uint32_t destination = fromDevice ? c.address : deviceAddress;
    ip[0] = 0x45;
    be16(ip + 2, std::uint16_t(40 + size));
    be16(ip + 4, ipId++);
    be16(ip + 6, 0x4000); // don't fragment
    ip[8] = 64;
    ip[9] = 6;
    be32(ip + 12, source);
    be32(ip + 16, destination);
    // Summed while the checksum field is still zero, and after the other fields of the header are
    // set.
    be16(ip + 10, fold(sum16(ip, 20)));

    be16(tcp, fromDevice ? devicePort : c.port);
    be16(tcp + 2, fromDevice ? c.port : devicePort);
    be32(tcp + 4, seq);
    be32(tcp + 8, ack);
    tcp[12] = 5 << 4;
    tcp[13] = 0x18; // PSH, ACK
    be16(tcp + 14, 65535);
    // The TCP checksum also covers addresses, protocol and TCP length; this pseudo header is
    // summed but never written.
    std::uint8_t pseudo[12];
    be32(pseudo, source);
    be32(pseudo + 4, destination);
    pseudo[8] = 0;
    pseudo[9] = 6;
    be16(pseudo + 10, std::uint16_t(20 + size));
    std::uint32_t sum = sum16(pseudo, 12);
    sum = sum16(tcp, 20, sum);
    // The payload continues the header's 16-bit words: the header is of even length.
    sum = sum16(payload, size, sum);
    be16(tcp + 16, fold(sum));
    seq += std::uint32_t(size);

    std::size_t begin;
    startPacketBlock(out, begin, 0, micros, 40 + size);
    out.append(reinterpret_cast<const char *>(headers), 40);
    out.append(reinterpret_cast<const char *>(payload), size);
    finishPacketBlock(out, begin, 40 + size, !fromDevice, comment);
}
