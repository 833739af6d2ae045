#pragma once

#include "mapentries.h"

#include <msgpack.hpp>

#include <cstddef>
#include <cstdint>
#include <iterator>

// A packet map by unsigned 32-bit key in ascending order, the later of two equal keys kept.
// The values stay unconverted and refer into the decoder's memory, so a KeyMap must not
// outlive the value it was built from. A map whose keys already ascend (as a device writes
// them) is read where it lies; any other is sorted into a copy.
class KeyMap {
public:
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = MapEntry;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = MapEntry;

        Iterator(const msgpack::object_kv *kv, const MapEntry *entry) : kv(kv), entry(entry) {}
        MapEntry operator*() const
        {
            if (kv) {
                MapEntry out;
                out.key = static_cast<std::uint32_t>(kv->key.via.u64);
                copyObject(out.value, kv->val);
                return out;
            }
            return *entry;
        }
        Iterator &operator++()
        {
            if (kv)
                ++kv;
            else
                ++entry;
            return *this;
        }
        bool operator==(const Iterator &other) const { return kv == other.kv && entry == other.entry; }
        bool operator!=(const Iterator &other) const { return !(*this == other); }

    private:
        const msgpack::object_kv *kv;
        const MapEntry *entry;
    };

    KeyMap() = default;
    // Throws BadCast when `object` is not a map or a key is not an integer 0..0xFFFFFFFF.
    explicit KeyMap(const msgpack::object &object);

    Iterator begin() const { return view ? Iterator(view, nullptr) : Iterator(nullptr, sorted.begin()); }
    Iterator end() const
    {
        return view ? Iterator(view + viewSize, nullptr) : Iterator(nullptr, sorted.end());
    }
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

private:
    const msgpack::object_kv *view = nullptr; // the map itself, keys checked and ascending
    std::size_t viewSize = 0;
    MapEntries sorted; // otherwise
};
