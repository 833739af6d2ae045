#include "basicpacket.h"

#include "conversions.h"
#include "diagnostics.h"
#include "keymap.h"
#include "msgpackmap.h"
#include "objecttext.h"
#include "packetheader.h"

#include <string>

void BasicPacket::pack(msgpack::packer<msgpack::sbuffer> &packer) const
{
    MsgPackMap map;
    packFields(map);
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
    if (map.empty())
        return;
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
    // A long list's packets were made long ago and left the cache: each is fetched a few
    // packets ahead, its start (the class) and its end (the buffer), instead of when its
    // destructor needs it.
    constexpr std::size_t ahead = 8;
    const std::size_t n = packets.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i + ahead < n) {
            const char *next = reinterpret_cast<const char *>(packets[i + ahead]);
            __builtin_prefetch(next, 1);
            __builtin_prefetch(next + 64, 1);
            __builtin_prefetch(next + 127, 1);
        }
        delete packets[i];
    }
    packets.clear();
}

void writePacket(msgpack::packer<msgpack::sbuffer> &packer, const BasicPacket &packet)
{
    packer.pack_array(2);
    PacketHeader(&packet).pack(packer);
    packet.pack(packer);
}
