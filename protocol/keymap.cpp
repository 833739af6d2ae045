/*
 * Gives a msgpack map as entries in ascending key order. The constructor checks the keys and
 * settles whether the map is read where it lies or from a sorted copy; find then scans whichever
 * was chosen.
 */
#include "keymap.h"

#include "conversions.h"

KeyMap::KeyMap(const msgpack::object &object)
{
    if (object.type != msgpack::type::MAP)
        throwBadCast();
    const std::size_t n = object.via.map.size;
    const msgpack::object_kv *kv = object.via.map.ptr;
    bool ascending = true;
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t key = toUInt32(kv[i].key);
        // Strictly less, so a repeated key such as 3, 3 also leads to the sorted copy.
        ascending &= i == 0 || previous < key;
        previous = key;
    }
    // An empty map leaves view null and is served by the empty array.
    if (ascending && n > 0) {
        view = kv;
        viewSize = n;
        return;
    }
    // Keys in class-level order or repeated: sorted once, the later duplicate winning.
    MapEntry *out = sorted.grow(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i].key = static_cast<std::uint32_t>(kv[i].key.via.u64);
        out[i].value = kv[i].val;
    }
    sorted.shrink(sortKeepingLast(out, n));
}

const msgpack::object *KeyMap::find(std::uint32_t key) const
{
    if (view) {
        for (std::size_t i = 0; i < viewSize; ++i) {
            if (view[i].key.via.u64 == key)
                return &view[i].val;
        }
        return nullptr;
    }
    for (const MapEntry &entry : sorted) {
        if (entry.key == key)
            return &entry.value;
    }
    return nullptr;
}
