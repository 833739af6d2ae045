#pragma once

#include <msgpack.hpp>

#include <cstdint>

class BasicPacket;
class KeyMap;

// The first map of every packet value: its type number selects the packet's class.
class PacketHeader {
public:
    explicit PacketHeader(const BasicPacket *packet = nullptr);

    // Always 0x82, then 101 and `type`, 102 and `value102`, integers in their shortest form.
    virtual void pack(msgpack::packer<msgpack::sbuffer> &packer) const;
    // Keys other than 101 and 102 are ignored; an absent key keeps its default.
    virtual void unpack(const KeyMap &map);
    virtual void unpackNext(msgpack::unpacker &unpacker);

    std::uint32_t type = 0;
    std::uint32_t value102 = 1;
};
