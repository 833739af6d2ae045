#pragma once

// Packets as bytes on the wire, the one way tests build them. The fixtures are written value
// by value, the way the device frames its replies: an array of a header map and a body map,
// unsigned integer keys, integers in their shortest form, so that a test can also write what
// the protocol's writer never would (a body type other than the header's). bytesOf() writes
// a packet object through the protocol's own writer. dumplog.h builds whole logs of them.

#include "packets.h"

#include <QByteArray>

#include <msgpack.hpp>

#include <cstdint>
#include <string>

inline QByteArray bytesOf(const msgpack::sbuffer &buffer)
{
    return QByteArray(buffer.data(), int(buffer.size()));
}

inline QByteArray bytesOf(const BasicPacket &packet)
{
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> packer(buffer);
    writePacket(packer, packet);
    return bytesOf(buffer);
}

namespace fixtures {

using Packer = msgpack::packer<msgpack::sbuffer>;

inline void packHeader(Packer &p, std::uint32_t type)
{
    p.pack_map(2);
    p.pack(101u);
    p.pack(type);
    p.pack(102u);
    p.pack(1u);
}

inline void packEventKeys(Packer &p, std::uint32_t type, std::uint32_t id, std::int64_t timeSec,
                          std::uint32_t timeMsec)
{
    p.pack(101u);
    p.pack(type);
    p.pack(102u);
    p.pack(1u);
    p.pack(103u);
    p.pack(id);
    p.pack(401u);
    p.pack(timeSec);
    p.pack(402u);
    p.pack(timeMsec);
}

inline void packBytes(Packer &p, const std::string &bytes, bool asBin)
{
    if (asBin) {
        p.pack_bin(std::uint32_t(bytes.size()));
        p.pack_bin_body(bytes.data(), std::uint32_t(bytes.size()));
    } else {
        p.pack_str(std::uint32_t(bytes.size()));
        p.pack_str_body(bytes.data(), std::uint32_t(bytes.size()));
    }
}

struct Traffic {
    std::uint32_t type = 2;     // header type: chooses the class
    std::uint32_t bodyType = 0; // key 101 of the body; 0 means the same as `type`
    std::uint32_t id = 1;
    std::int64_t timeSec = 1600000000;
    std::uint32_t timeMsec = 0;
    std::string client = "10.0.0.2";
    std::uint32_t tcpPort = 501;
    std::uint32_t rs485Port = 1;
    std::string buffer;
};

inline QByteArray traffic(const Traffic &t)
{
    msgpack::sbuffer b;
    Packer p(b);
    p.pack_array(2);
    packHeader(p, t.type);
    p.pack_map(9);
    packEventKeys(p, t.bodyType ? t.bodyType : t.type, t.id, t.timeSec, t.timeMsec);
    p.pack(301u);
    packBytes(p, t.client, false);
    p.pack(302u);
    p.pack(t.tcpPort);
    p.pack(303u);
    p.pack(t.rs485Port);
    p.pack(304u);
    packBytes(p, t.buffer, true);
    return bytesOf(b);
}

inline QByteArray traffic(std::uint32_t type, std::uint32_t id, std::uint32_t tcpPort = 501,
                          const std::string &buffer = std::string())
{
    Traffic t;
    t.type = type;
    t.id = id;
    t.tcpPort = tcpPort;
    t.buffer = buffer;
    return traffic(t);
}

inline QByteArray connection(std::uint32_t id, const std::string &ip = "192.168.1.7",
                             std::uint32_t ipPort = 49152, std::int64_t timeSec = 1600000000,
                             std::uint32_t timeMsec = 0, std::uint32_t bodyType = 1)
{
    msgpack::sbuffer b;
    Packer p(b);
    p.pack_array(2);
    packHeader(p, 1);
    p.pack_map(7);
    packEventKeys(p, bodyType, id, timeSec, timeMsec);
    p.pack(201u);
    packBytes(p, ip, false);
    p.pack(202u);
    p.pack(ipPort);
    return bytesOf(b);
}

inline QByteArray response(std::uint32_t value501, std::uint32_t value502)
{
    msgpack::sbuffer b;
    Packer p(b);
    p.pack_array(2);
    packHeader(p, 3);
    p.pack_map(2);
    p.pack(501u);
    p.pack(value501);
    p.pack(502u);
    p.pack(value502);
    return bytesOf(b);
}

} // namespace fixtures
