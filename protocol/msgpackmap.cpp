/*
 * Builds a packet's working map from a KeyMap, reading up to 64 ascending entries where they lie
 * and copying the rest into cells. Lookups that miss the inline check in take end up in search,
 * which marks an entry as taken and moves the cursor behind it. The first put on a map read in
 * place copies it into cells, and view stays null from then on.
 */
#include "msgpackmap.h"

#include "keymap.h"

MsgPackMap::MsgPackMap(const KeyMap &map)
{
    total = map.size();
    // viewTaken has one bit for each entry, so a 65th would have none. The entries view points at
    // must stay alive while the map reads them.
    if (map.entriesInPlace() && total <= 64) {
        view = map.entriesInPlace();
        return;
    }
    Slot *out = cells.grow(total);
    map.forEach([&out](std::uint32_t key, const msgpack::object &value) {
        out->entry.key = key;
        copyObject(out->entry.value, value);
        out->taken = false;
        ++out;
    });
}

MsgPackMap::~MsgPackMap() = default;

msgpack::object MsgPackMap::search(std::uint32_t key)
{
    if (view) {
        // keys ascend: the key lies after the cursor if the cursor's key is below it
        std::size_t i = cursor < total && view[cursor].key.via.u64 < key ? cursor : 0;
        // Keys ascend, so a greater key ends the search. With keys 101, 102, 105 and the cursor at
        // 2, looking for 102 restarts at 0 and finds index 1.
        for (; i < total && view[i].key.via.u64 <= key; ++i) {
            if (view[i].key.via.u64 == key) {
                if (viewTaken >> i & 1)
                    break;
                viewTaken |= std::uint64_t(1) << i;
                ++takenCount;
                cursor = i + 1;
                return view[i].val;
            }
        }
        return msgpack::object();
    }
    for (std::size_t i = 0; i < cells.size(); ++i) {
        Slot &slot = cells[i];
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

void MsgPackMap::ownEntries()
{
    Slot *out = cells.grow(total);
    for (std::size_t i = 0; i < total; ++i)
        out[i] = Slot{entryAt(i), isTaken(i)};
    // Only now: entryAt and isTaken read through view in the loop above.
    view = nullptr;
}

void MsgPackMap::put(std::uint32_t key, const msgpack::object &object)
{
    if (view)
        ownEntries();
    std::size_t index = 0;
    while (index < cells.size() && cells[index].entry.key < key)
        ++index;
    if (index < cells.size() && cells[index].entry.key == key) {
        Slot &slot = cells[index];
        if (slot.taken) {
            // The taken slot is used again, and takenCount falls so that size() counts the entry.
            slot = Slot{MapEntry{key, object}, false};
            --takenCount;
        }
        return;
    }
    // This may shift the slot under the cursor. take compares the key there first, so a stale
    // cursor costs only a search.
    cells.insert(index, Slot{MapEntry{key, object}, false});
    ++total;
}

msgpack::zone &MsgPackMap::newZone()
{
    // Held by pointer, so the returned reference survives growth of the vector.
    zones.push_back(std::make_unique<msgpack::zone>(MSGPACK_ZONE_CHUNK_SIZE));
    return *zones.back();
}
