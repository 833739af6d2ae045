#pragma once

#include "mapentries.h"

#include <msgpack.hpp>

#include <cstddef>
#include <cstdint>

// A packet map by unsigned 32-bit key in ascending order, the later of two equal keys kept.
// The values stay unconverted and refer into the decoder's memory, so a KeyMap must not
// outlive the value it was built from.
class KeyMap {
public:
    KeyMap() = default;
    // Throws BadCast when `object` is not a map or a key is not an integer 0..0xFFFFFFFF.
    explicit KeyMap(const msgpack::object &object);

    const MapEntry *begin() const { return entries.begin(); }
    const MapEntry *end() const { return entries.end(); }
    std::size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }

    // The value under `key`, or null.
    const msgpack::object *find(std::uint32_t key) const;

private:
    MapEntries entries;
};
