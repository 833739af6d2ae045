#pragma once

#include <msgpack.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

// One key and value of a packet's map, the value unconverted.
struct MapEntry {
    std::uint32_t key;
    msgpack::object value;
};

// A copy of an object msgpack-c's builder has just written, field by field as it wrote them:
// one wide load across several of those recent stores would wait for all of them.
inline void copyObject(msgpack::object &to, const msgpack::object &from)
{
    to.type = from.type;
    switch (from.type) {
    case msgpack::type::STR:
    case msgpack::type::BIN:
    case msgpack::type::EXT:
    case msgpack::type::ARRAY:
    case msgpack::type::MAP:
        to.via.str.size = from.via.str.size;
        to.via.str.ptr = from.via.str.ptr;
        break;
    case msgpack::type::BOOLEAN:
        to.via.boolean = from.via.boolean;
        break;
    default:
        to.via.u64 = from.via.u64;
        break;
    }
}

// A small array of trivially copyable items: a packet's map fits inline, so reading a packet
// allocates nothing for its maps. Larger maps move to the heap.
template <typename T, std::size_t inlineCapacity>
class SmallArray {
    static_assert(std::is_trivially_copyable<T>::value, "items are copied as bytes");

public:
    SmallArray() = default;
    SmallArray(const SmallArray &other) { append(other.begin(), other.size()); }
    SmallArray &operator=(const SmallArray &other)
    {
        if (this != &other) {
            clear();
            append(other.begin(), other.size());
        }
        return *this;
    }

    T *begin() { return spilled ? heap.data() : inlineItems(); }
    T *end() { return begin() + size(); }
    const T *begin() const { return spilled ? heap.data() : inlineItems(); }
    const T *end() const { return begin() + size(); }
    std::size_t size() const { return spilled ? heap.size() : count; }
    bool empty() const { return size() == 0; }
    T &operator[](std::size_t i) { return begin()[i]; }
    const T &operator[](std::size_t i) const { return begin()[i]; }

    void clear()
    {
        count = 0;
        heap.clear();
        spilled = false;
    }

    // `n` more items at the end, left for the caller to fill.
    T *grow(std::size_t n)
    {
        std::size_t old = size();
        if (!spilled && old + n <= inlineCapacity) {
            count = old + n;
            return inlineItems() + old;
        }
        spill();
        heap.resize(old + n);
        return heap.data() + old;
    }

    void append(const T *items, std::size_t n)
    {
        if (n)
            std::memcpy(static_cast<void *>(grow(n)), items, n * sizeof(T));
    }

    void insert(std::size_t index, const T &item)
    {
        T copy = item;
        T *items = grow(1);
        items -= size() - 1 - index; // now points at `index`
        std::memmove(static_cast<void *>(items + 1), items, (size() - 1 - index) * sizeof(T));
        *items = copy;
    }

    void shrink(std::size_t n)
    {
        if (spilled)
            heap.resize(n);
        else
            count = n;
    }

private:
    T *inlineItems() { return reinterpret_cast<T *>(storage); }
    const T *inlineItems() const { return reinterpret_cast<const T *>(storage); }

    void spill()
    {
        if (spilled)
            return;
        heap.assign(inlineItems(), inlineItems() + count);
        count = 0;
        spilled = true;
    }

    alignas(T) unsigned char storage[inlineCapacity * sizeof(T)];
    std::size_t count = 0;
    bool spilled = false;
    std::vector<T> heap;
};

using MapEntries = SmallArray<MapEntry, 12>;

// Sorts by key, keeping the last of equal keys; returns how many entries remain.
std::size_t sortKeepingLast(MapEntry *items, std::size_t n);
