#include "keymap.h"

#include "conversions.h"

KeyMap::KeyMap(const msgpack::object &object)
{
    if (object.type != msgpack::type::MAP)
        throwBadCast();
    const std::size_t n = object.via.map.size;
    const msgpack::object_kv *kv = object.via.map.ptr;
    MapEntry *out = entries.grow(n);
    bool ascending = true;
    std::uint32_t previous = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t key = toUInt32(kv[i].key);
        ascending = ascending && (i == 0 || previous < key);
        previous = key;
        out[i].key = key;
        out[i].value = kv[i].val;
    }
    // Keys come ascending or in class-level order; sorted once, the later duplicate winning.
    if (!ascending)
        entries.shrink(sortKeepingLast(out, n));
}

const msgpack::object *KeyMap::find(std::uint32_t key) const
{
    for (const MapEntry &entry : entries) {
        if (entry.key == key)
            return &entry.value;
    }
    return nullptr;
}
