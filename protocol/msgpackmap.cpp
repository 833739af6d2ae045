#include "msgpackmap.h"

#include "keymap.h"

MsgPackMap::MsgPackMap(const KeyMap &map)
{
    entries.reserve(map.size());
    for (const MapEntry &entry : map)
        entries.pushBack(entry);
}

MsgPackMap::~MsgPackMap() = default;

msgpack::object MsgPackMap::take(std::uint32_t key)
{
    std::size_t index = entries.lowerBound(key);
    if (index < entries.size() && entries.begin()[index].key == key) {
        msgpack::object object = entries.begin()[index].value;
        entries.erase(index);
        return object;
    }
    return msgpack::object();
}

void MsgPackMap::put(std::uint32_t key, const msgpack::object &object)
{
    std::size_t index = entries.lowerBound(key);
    if (index < entries.size() && entries.begin()[index].key == key)
        return;
    entries.insert(index, MapEntry{key, object});
}

msgpack::zone &MsgPackMap::newZone()
{
    zones.push_back(std::make_unique<msgpack::zone>(MSGPACK_ZONE_CHUNK_SIZE));
    return *zones.back();
}
