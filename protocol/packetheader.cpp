/*
 * Writes and reads the small map that carries a packet's type and value102 under the keys 101 and
 * 102.
 */
#include "packetheader.h"

#include "basicpacket.h"
#include "conversions.h"
#include "keymap.h"

PacketHeader::PacketHeader(const BasicPacket *packet)
{
    if (packet) {
        type = packet->type;
        value102 = packet->value102;
    }
}

void PacketHeader::pack(msgpack::packer<msgpack::sbuffer> &packer) const
{
    // Promises exactly two pairs, so a further key must raise this number too.
    packer.pack_map(2);
    packer.pack_uint32(101);
    packer.pack_uint32(type);
    packer.pack_uint32(102);
    packer.pack_uint32(value102);
}

void PacketHeader::unpack(const KeyMap &map)
{
    map.forEach([this](std::uint32_t key, const msgpack::object &value) {
        if (key == 101)
            type = toUInt32(value);
        else if (key == 102)
            value102 = toUInt32(value);
    });
}

void PacketHeader::unpackNext(msgpack::unpacker &unpacker)
{
    // Owns the memory behind the object, so it must outlive the KeyMap made from it.
    msgpack::object_handle handle;
    unpacker.next(handle);
    unpack(KeyMap(handle.get()));
}
