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
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = MapEntry;
        using difference_type = std::ptrdiff_t;
        using pointer = const MapEntry *;
        using reference = const MapEntry &;

        Iterator(const Slot *slot, const Slot *end) : slot(slot), end(end) { skipTaken(); }
        const MapEntry &operator*() const { return slot->entry; }
        const MapEntry *operator->() const { return &slot->entry; }
        Iterator &operator++()
        {
            ++slot;
            skipTaken();
            return *this;
        }
        bool operator==(const Iterator &other) const { return slot == other.slot; }
        bool operator!=(const Iterator &other) const { return slot != other.slot; }

    private:
        void skipTaken()
        {
            while (slot != end && slot->taken)
                ++slot;
        }
        const Slot *slot;
        const Slot *end;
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

    Iterator begin() const { return Iterator(cells.begin(), cells.end()); }
    Iterator end() const { return Iterator(cells.end(), cells.end()); }
    std::size_t size() const { return cells.size() - takenCount; }
    bool empty() const { return size() == 0; }

private:
    msgpack::object search(std::uint32_t key);

    SmallArray<Slot, 12> cells;
    std::size_t takenCount = 0;
    std::size_t cursor = 0; // where take looks first
    std::vector<std::unique_ptr<msgpack::zone>> zones;
};
