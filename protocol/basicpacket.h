#pragma once

#include "packetpool.h"

#include <msgpack.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

class KeyMap;
class MsgPackMap;

// Root of the packet tree. Each class level reads and writes its own keys after its base
// level (packFields/unpackFields); pack, unpack and unpackNext are defined here only.
class BasicPacket {
public:
    // inline: the decoder makes and deletes a packet in a few hundred nanoseconds
    BasicPacket() = default;
    virtual ~BasicPacket() = default;

    // A block makes packets by the thousand and its holder deletes them soon after, maybe in
    // another thread: their memory is pooled. Each packet is still deleted on its own.
    static void *operator new(std::size_t size) { return packetpool::allocate(size); }
    static void operator delete(void *block, std::size_t size) noexcept
    {
        packetpool::release(block, size);
    }

    virtual void pack(msgpack::packer<msgpack::sbuffer> &packer) const;
    virtual void unpack(const KeyMap &map);
    virtual void unpackNext(msgpack::unpacker &unpacker);
    virtual void packFields(MsgPackMap &map) const;
    virtual void unpackFields(MsgPackMap &map);

    std::uint32_t value102 = 0;
    std::uint32_t type = 0;
};

// Owning pointers in stream order; the holder deletes every packet, also after a throw.
using PacketList = std::vector<BasicPacket *>;

// Deletes every packet of the list and empties it.
void deletePackets(PacketList &packets);

// Writes one whole packet as the device does: an array of two maps, header then body.
void writePacket(msgpack::packer<msgpack::sbuffer> &packer, const BasicPacket &packet);
