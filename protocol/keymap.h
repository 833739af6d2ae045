#pragma once

#include "mapentries.h"

#include <msgpack.hpp>

#include <cstddef>
#include <cstdint>

// A packet map by unsigned 32-bit key in ascending order, the later of two equal keys kept.
// The values stay unconverted and refer into the decoder's memory, so a KeyMap must not
// outlive the value it was built from. A map whose keys already ascend (as a device writes
// them) is read where it lies; any other is sorted into a copy.
class KeyMap {
public:
    KeyMap() = default;
    // Throws BadCast when `object` is not a map or a key is not an integer 0..0xFFFFFFFF.
    explicit KeyMap(const msgpack::object &object);

    std::size_t size() const { return view ? viewSize : sorted.size(); }
    bool empty() const { return size() == 0; }

    // Calls f(key, value) for each entry in order, with no entry copied on the way.
    template <typename F>
    void forEach(F f) const
    {
        if (view) {
            for (std::size_t i = 0; i < viewSize; ++i)
                f(static_cast<std::uint32_t>(view[i].key.via.u64), view[i].val);
        } else {
            for (const MapEntry &entry : sorted)
                f(entry.key, entry.value);
        }
    }

    // The value under `key`, or null.
    const msgpack::object *find(std::uint32_t key) const;

    // The map's own entries, keys checked, when they ascend as written; otherwise null.
    const msgpack::object_kv *entriesInPlace() const { return view; }

private:
    const msgpack::object_kv *view = nullptr; // the map itself, keys checked and ascending
    std::size_t viewSize = 0;
    MapEntries sorted; // otherwise
};
