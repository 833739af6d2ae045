#include "keymap.h"

#include "conversions.h"

KeyMap::KeyMap(const msgpack::object &object)
{
    if (object.type != msgpack::type::MAP)
        throwBadCast();
    const msgpack::object_kv *kv = object.via.map.ptr;
    const msgpack::object_kv *const kvEnd = kv + object.via.map.size;
    entries.reserve(object.via.map.size);
    bool ascending = true;
    for (; kv != kvEnd; ++kv) {
        std::uint32_t key = toUInt32(kv->key);
        if (!entries.empty() && entries.end()[-1].key >= key)
            ascending = false;
        entries.pushBack(MapEntry{key, kv->val});
    }
    // Keys come ascending or in class-level order; sorted once, the later duplicate winning.
    if (!ascending)
        entries.sortKeepingLast();
}

const msgpack::object *KeyMap::find(std::uint32_t key) const
{
    std::size_t index = entries.lowerBound(key);
    if (index < entries.size() && entries.begin()[index].key == key)
        return &entries.begin()[index].value;
    return nullptr;
}
