/*
 * Turns packets into MessagePack maps and back. Both directions go through a MsgPackMap that is
 * handed to the virtual packFields or unpackFields. When reading, take() pulls out the known keys,
 * and the entries still in the map afterwards are written as diagnostic lines.
 */
#include "basicpacket.h"

#include "conversions.h"
#include "diagnostics.h"
#include "keymap.h"
#include "msgpackmap.h"
#include "objecttext.h"
#include "packetheader.h"

#include <string>

BasicPacket::BasicPacket() = default;

BasicPacket::~BasicPacket() = default;

void BasicPacket::pack(msgpack::packer<msgpack::sbuffer> &packer) const
{
    MsgPackMap map;
    packFields(map);
    // The format wants the entry count ahead of the entries, so the fields are gathered first.
    packer.pack_map(static_cast<std::uint32_t>(map.size()));
    for (const MapEntry &entry : map) {
        packer.pack_uint32(entry.key);
        packer.pack(entry.value);
    }
}

void BasicPacket::unpack(const KeyMap &keyMap)
{
    MsgPackMap map(keyMap);
    unpackFields(map);
    for (const MapEntry &entry : map) {
        // "%u:%s\n", written whole: raw bin bytes may hold a NUL
        std::string line = std::to_string(entry.key);
        line += ':';
        line += objectText(entry.value);
        line += '\n';
        diagnosticWrite(line.data(), line.size());
    }
}

void BasicPacket::unpackNext(msgpack::unpacker &unpacker)
{
    // Owns the zone of the decoded object, so it has to outlive the unpack call.
    msgpack::object_handle handle;
    unpacker.next(handle); // no value left: nil, which KeyMap refuses
    unpack(KeyMap(handle.get()));
}

void BasicPacket::packFields(MsgPackMap &map) const
{
    map.put(101, unsignedObject(type));
    map.put(102, unsignedObject(value102));
}

void BasicPacket::unpackFields(MsgPackMap &map)
{
    type = toUInt32(map.take(101));
    value102 = toUInt32(map.take(102));
}

void deletePackets(PacketList &packets)
{
    // The list holds plain pointers: clearing it alone would leak the packets.
    for (BasicPacket *packet : packets)
        delete packet;
    packets.clear();
}

void writePacket(msgpack::packer<msgpack::sbuffer> &packer, const BasicPacket &packet)
{
    packer.pack_array(2);
    PacketHeader(&packet).pack(packer);
    packet.pack(packer);
}
