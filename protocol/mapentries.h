#pragma once

#include <msgpack.hpp>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

struct MapEntry {
    std::uint32_t key;
    msgpack::object value;
};

// Entries of one packet map, kept in a small array: a packet's map fits inline, so reading a
// packet allocates nothing for its maps. Larger maps move to the heap.
class MapEntries {
public:
    static constexpr std::size_t inlineCapacity = 12;

    MapEntries() = default;
    MapEntries(const MapEntries &other) { assign(other.begin(), other.size()); }
    MapEntries &operator=(const MapEntries &other)
    {
        if (this != &other) {
            clear();
            assign(other.begin(), other.size());
        }
        return *this;
    }

    MapEntry *begin() { return spilled ? heap.data() : inlineItems(); }
    MapEntry *end() { return begin() + size(); }
    const MapEntry *begin() const { return spilled ? heap.data() : inlineItems(); }
    const MapEntry *end() const { return begin() + size(); }
    std::size_t size() const { return spilled ? heap.size() : count; }
    bool empty() const { return size() == 0; }

    void clear()
    {
        count = 0;
        heap.clear();
        spilled = false;
    }

    void reserve(std::size_t n)
    {
        if (n > inlineCapacity) {
            spill();
            heap.reserve(n);
        }
    }

    void pushBack(const MapEntry &entry)
    {
        if (!spilled) {
            if (count < inlineCapacity) {
                new (inlineItems() + count) MapEntry(entry);
                ++count;
                return;
            }
            spill();
        }
        heap.push_back(entry);
    }

    void insert(std::size_t index, const MapEntry &entry)
    {
        pushBack(entry);
        MapEntry *items = begin();
        for (std::size_t i = size() - 1; i > index; --i)
            items[i] = items[i - 1];
        items[index] = entry;
    }

    void erase(std::size_t index)
    {
        MapEntry *items = begin();
        std::size_t n = size();
        for (std::size_t i = index + 1; i < n; ++i)
            items[i - 1] = items[i];
        if (spilled)
            heap.pop_back();
        else
            --count;
    }

    // Index of the first entry whose key is not below `key`.
    std::size_t lowerBound(std::uint32_t key) const
    {
        const MapEntry *items = begin();
        std::size_t lo = 0;
        std::size_t hi = size();
        while (lo < hi) {
            std::size_t mid = (lo + hi) / 2;
            if (items[mid].key < key)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }

    // Sorts by key and keeps the last of equal keys, in O(n log n) even for hostile maps.
    void sortKeepingLast();

private:
    MapEntry *inlineItems() { return reinterpret_cast<MapEntry *>(storage); }
    const MapEntry *inlineItems() const { return reinterpret_cast<const MapEntry *>(storage); }

    void assign(const MapEntry *items, std::size_t n)
    {
        reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            pushBack(items[i]);
    }

    void spill()
    {
        if (spilled)
            return;
        heap.assign(inlineItems(), inlineItems() + count);
        count = 0;
        spilled = true;
    }

    alignas(MapEntry) unsigned char storage[inlineCapacity * sizeof(MapEntry)];
    std::size_t count = 0;
    bool spilled = false;
    std::vector<MapEntry> heap;
};
