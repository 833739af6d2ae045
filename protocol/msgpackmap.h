#pragma once

#include "mapentries.h"

#include <msgpack.hpp>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

class KeyMap;

// The working map of one packet's fields while it reads or writes itself, in ascending key
// order. Objects built for text and bytes while packing live in the map's own zones.
class MsgPackMap {
    // Taking an entry only marks it: a packet takes all its keys, and closing the gap each
    // time would cost more than the rest of the map's work.
    struct Slot {
        MapEntry entry;
        bool taken;
    };

public:
    // Yields the entries not taken, in key order; an entry stays valid until the next step.
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = MapEntry;
        using difference_type = std::ptrdiff_t;
        using pointer = const MapEntry *;
        using reference = const MapEntry &;

        Iterator(const MsgPackMap *map, std::size_t index) : map(map), index(index) { settle(); }
        const MapEntry &operator*() const { return entry; }
        const MapEntry *operator->() const { return &entry; }
        Iterator &operator++()
        {
            ++index;
            settle();
            return *this;
        }
        bool operator==(const Iterator &other) const { return index == other.index; }
        bool operator!=(const Iterator &other) const { return index != other.index; }

    private:
        void settle()
        {
            while (index < map->total && map->isTaken(index))
                ++index;
            if (index < map->total)
                entry = map->entryAt(index);
        }
        const MsgPackMap *map;
        std::size_t index;
        MapEntry entry{};
    };

    MsgPackMap() = default;
    explicit MsgPackMap(const KeyMap &map);
    MsgPackMap(const MsgPackMap &) = delete;
    MsgPackMap &operator=(const MsgPackMap &) = delete;
    virtual ~MsgPackMap();

    // The object under `key`, removed from the map; nil when absent.
    msgpack::object take(std::uint32_t key)
    {
        // a packet takes its keys mostly in ascending order: the next one is usually here
        if (view) {
            if (cursor < total && view[cursor].key.via.u64 == key && !(viewTaken >> cursor & 1)) {
                viewTaken |= std::uint64_t(1) << cursor;
                ++takenCount;
                return view[cursor++].val;
            }
            return search(key);
        }
        if (cursor < cells.size()) {
            Slot &slot = cells[cursor];
            if (slot.entry.key == key && !slot.taken) {
                slot.taken = true;
                ++takenCount;
                ++cursor;
                return slot.entry.value;
            }
        }
        return search(key);
    }
    // Leaves an entry already present under `key` unchanged.
    void put(std::uint32_t key, const msgpack::object &object);
    // A zone with the default 8192-byte chunks, owned by the map.
    msgpack::zone &newZone();

    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, total); }
    std::size_t size() const { return total - takenCount; }
    bool empty() const { return size() == 0; }

private:
    msgpack::object search(std::uint32_t key);
    bool isTaken(std::size_t i) const { return view ? (viewTaken >> i & 1) != 0 : cells[i].taken; }
    MapEntry entryAt(std::size_t i) const
    {
        if (view)
            return MapEntry{static_cast<std::uint32_t>(view[i].key.via.u64), view[i].val};
        return cells[i].entry;
    }
    // From reading where the entries lie to a map of its own, for put.
    void ownEntries();

    // A KeyMap whose keys ascend as written is read where it lies, with no copy: a packet's
    // body almost always is one.
    const msgpack::object_kv *view = nullptr;
    std::uint64_t viewTaken = 0; // a bit an entry
    SmallArray<Slot, 12> cells;  // otherwise
    std::size_t total = 0;       // entries, taken ones included
    std::size_t takenCount = 0;
    std::size_t cursor = 0; // where take looks first
    std::vector<std::unique_ptr<msgpack::zone>> zones;
};
