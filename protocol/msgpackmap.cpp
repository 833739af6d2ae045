#include "msgpackmap.h"

#include "keymap.h"

MsgPackMap::MsgPackMap(const KeyMap &map)
{
    Slot *out = slots.grow(map.size());
    for (const MapEntry &entry : map)
        *out++ = Slot{entry, false};
}

MsgPackMap::~MsgPackMap() = default;

msgpack::object MsgPackMap::take(std::uint32_t key)
{
    // linear: a packet's map is short, and its keys are found in the same few steps each time
    for (Slot &slot : slots) {
        if (slot.entry.key == key) {
            if (slot.taken)
                break;
            slot.taken = true;
            ++takenCount;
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
