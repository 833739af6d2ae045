#include "msgpackmap.h"

#include "keymap.h"

MsgPackMap::MsgPackMap(const KeyMap &map)
{
    Slot *out = slots.grow(map.size());
    for (const MapEntry &entry : map) {
        // field by field: the entries were just written that way, and a wider load that
        // spans two of those stores would stall
        out->entry.key = entry.key;
        out->entry.value = entry.value;
        out->taken = false;
        ++out;
    }
}

MsgPackMap::~MsgPackMap() = default;

msgpack::object MsgPackMap::search(std::uint32_t key)
{
    for (std::size_t i = 0; i < slots.size(); ++i) {
        Slot &slot = slots[i];
        if (slot.entry.key == key) {
            if (slot.taken)
                break;
            slot.taken = true;
            ++takenCount;
            cursor = i + 1;
            return slot.entry.value;
        }
    }
    return msgpack::object();
}

void MsgPackMap::put(std::uint32_t key, const msgpack::object &object)
{
    std::size_t index = 0;
    while (index < slots.size() && slots[index].entry.key < key)
        ++index;
    if (index < slots.size() && slots[index].entry.key == key) {
        Slot &slot = slots[index];
        if (slot.taken) {
            slot = Slot{MapEntry{key, object}, false};
            --takenCount;
        }
        return;
    }
    slots.insert(index, Slot{MapEntry{key, object}, false});
}

msgpack::zone &MsgPackMap::newZone()
{
    zones.push_back(std::make_unique<msgpack::zone>(MSGPACK_ZONE_CHUNK_SIZE));
    return *zones.back();
}
