/*
 * Stores a growable run of bytes in a union of a local array and a heap pointer, with the capacity
 * telling which one is live. Copies, fills and conversions go through the assign overloads, while
 * moves go through take, which empties the source. Growth runs through regrow, which keeps the
 * contents, or reserveDiscarding, which doesn't. Clearing, shrinking and assigning fewer bytes
 * leave the capacity as it is. A growth or a move ends the validity of pointers, references and
 * iterators taken before it.
 */
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

// Bytes with the interface of std::vector<std::uint8_t> (the part its users take), held
// inside the object up to 48 bytes and on the heap beyond: a traffic event's message is
// mostly a Modbus frame of a few dozen bytes, and a packet with no second allocation is
// made and freed at half the price. At most 0xFFFFFFFF bytes (std::length_error beyond).
class SmallBytes {
public:
    using value_type = std::uint8_t;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = std::uint8_t &;
    using const_reference = const std::uint8_t &;
    using pointer = std::uint8_t *;
    using const_pointer = const std::uint8_t *;
    using iterator = std::uint8_t *;
    using const_iterator = const std::uint8_t *;

    static constexpr std::size_t inlineCapacity = 48;

    // The empty body leaves the inline bytes uninitialized; only the first `count` bytes may be
    // read.
    SmallBytes() noexcept {}
    explicit SmallBytes(std::size_t n, std::uint8_t value = 0) { assign(n, value); }
    SmallBytes(std::initializer_list<std::uint8_t> bytes) { assign(bytes.begin(), bytes.end()); }
    SmallBytes(const std::vector<std::uint8_t> &bytes) { assign(bytes.begin(), bytes.end()); }
    // The second template parameter admits iterators only. Without it two ints, as in
    // SmallBytes(10, 5), would match here better than the count-and-value constructor.
    template <typename It, typename = typename std::iterator_traits<It>::iterator_category>
    SmallBytes(It first, It last)
    {
        assign(first, last);
    }
    SmallBytes(const SmallBytes &other) { assign(other.begin(), other.end()); }
    SmallBytes(SmallBytes &&other) noexcept { take(other); }
    ~SmallBytes() { release(); }

    SmallBytes &operator=(const SmallBytes &other)
    {
        if (this != &other)
            assign(other.begin(), other.end());
        return *this;
    }
    SmallBytes &operator=(SmallBytes &&other) noexcept
    {
        // On a self-move release would free the very block that take then adopts.
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    SmallBytes &operator=(std::initializer_list<std::uint8_t> bytes)
    {
        assign(bytes.begin(), bytes.end());
        return *this;
    }
    SmallBytes &operator=(const std::vector<std::uint8_t> &bytes)
    {
        assign(bytes.begin(), bytes.end());
        return *this;
    }

    // For code that wants the bytes as a vector: a copy.
    operator std::vector<std::uint8_t>() const { return std::vector<std::uint8_t>(begin(), end()); }

    // While the bytes are inline this points into the object itself, so it doesn't follow them
    // when the object is moved.
    std::uint8_t *data() noexcept { return onHeap() ? heap : local; }
    const std::uint8_t *data() const noexcept { return onHeap() ? heap : local; }
    std::size_t size() const noexcept { return count; }
    bool empty() const noexcept { return count == 0; }
    std::size_t capacity() const noexcept { return room; }

    std::uint8_t &operator[](std::size_t i) { return data()[i]; }
    const std::uint8_t &operator[](std::size_t i) const { return data()[i]; }
    std::uint8_t &front() { return data()[0]; }
    const std::uint8_t &front() const { return data()[0]; }
    std::uint8_t &back() { return data()[count - 1]; }
    const std::uint8_t &back() const { return data()[count - 1]; }

    iterator begin() noexcept { return data(); }
    iterator end() noexcept { return data() + count; }
    const_iterator begin() const noexcept { return data(); }
    const_iterator end() const noexcept { return data() + count; }
    const_iterator cbegin() const noexcept { return begin(); }
    const_iterator cend() const noexcept { return end(); }

    void clear() noexcept { count = 0; }

    void reserve(std::size_t n)
    {
        if (n > room)
            regrow(n);
    }

    // Shrinking only lowers the count. Growing from 10 to 20 bytes writes `value` to positions 10
    // to 19.
    void resize(std::size_t n, std::uint8_t value = 0)
    {
        reserve(n);
        if (n > count)
            std::memset(data() + count, value, n - count);
        count = std::uint32_t(n);
    }

    void push_back(std::uint8_t value)
    {
        // A full inline buffer asks for 49 bytes here, and regrow doubles that step to 96.
        if (count == room)
            regrow(std::size_t(room) + 1);
        data()[count++] = value;
    }

    void assign(std::size_t n, std::uint8_t value)
    {
        // With the count at zero, resize fills all `n` bytes, and a regrow on the way has no old
        // bytes to copy.
        count = 0;
        resize(n, value);
    }

    void assign(std::initializer_list<std::uint8_t> bytes) { assign(bytes.begin(), bytes.end()); }

    template <typename It, typename = typename std::iterator_traits<It>::iterator_category>
    void assign(It first, It last)
    {
        using Category = typename std::iterator_traits<It>::iterator_category;
        using Item = typename std::iterator_traits<It>::value_type;
        if constexpr (std::is_pointer<It>::value && sizeof(Item) == 1
                      && std::is_trivially_copyable<Item>::value) {
            // the decoder's way in: bytes that lie in the block
            const std::size_t n = std::size_t(last - first);
            // A source inside these bytes has at most `room` of them, so this branch, which frees
            // the old block, is not taken for it.
            if (n > room)
                reserveDiscarding(n);
            // An empty range may come with a null pointer, which memmove must not be given.
            if (n)
                std::memmove(data(), first, n); // `first` may point into these bytes
            count = std::uint32_t(n);
        } else if constexpr (std::is_base_of<std::forward_iterator_tag, Category>::value) {
            const std::size_t n = std::size_t(std::distance(first, last));
            if (n > room)
                reserveDiscarding(n);
            std::uint8_t *out = data();
            for (; first != last; ++first)
                *out++ = static_cast<std::uint8_t>(*first);
            count = std::uint32_t(n);
        } else {
            // A single-pass range can't be measured beforehand, so it is appended byte by byte and
            // grows by doubling.
            count = 0;
            for (; first != last; ++first)
                push_back(static_cast<std::uint8_t>(*first));
        }
    }

    void swap(SmallBytes &other) noexcept
    {
        // Three moves pass the heap pointer or the inline bytes along without allocating. Swapping
        // an object with itself also keeps its contents.
        SmallBytes moved(std::move(other));
        other = std::move(*this);
        *this = std::move(moved);
    }

    friend bool operator==(const SmallBytes &a, const SmallBytes &b)
    {
        return a.count == b.count
               && (a.count == 0 || std::memcmp(a.data(), b.data(), a.count) == 0);
    }
    friend bool operator!=(const SmallBytes &a, const SmallBytes &b) { return !(a == b); }
    friend bool operator==(const SmallBytes &a, const std::vector<std::uint8_t> &b)
    {
        // The zero check keeps memcmp away from an empty vector's data(), which may be null.
        return a.count == b.size()
               && (a.count == 0 || std::memcmp(a.data(), b.data(), a.count) == 0);
    }
    friend bool operator==(const std::vector<std::uint8_t> &a, const SmallBytes &b)
    {
        return b == a;
    }
    friend bool operator!=(const SmallBytes &a, const std::vector<std::uint8_t> &b)
    {
        return !(a == b);
    }
    friend bool operator!=(const std::vector<std::uint8_t> &a, const SmallBytes &b)
    {
        return !(b == a);
    }

private:
    // A capacity of exactly 48 means inline. Both growing functions are called only for more than
    // `room`, so a heap block always has at least 49 bytes.
    bool onHeap() const noexcept { return room > inlineCapacity; }

    // Leaves `room` and `heap` stale, so a caller that goes on using the object must set both
    // anew.
    void release() noexcept
    {
        if (onHeap())
            ::operator delete(heap);
    }

    // This object must own no heap block on entry, since its fields are overwritten unread.
    void take(SmallBytes &other) noexcept
    {
        count = other.count;
        room = other.room;
        if (other.onHeap()) {
            heap = other.heap;
            // Puts the source back to inline, so that its destructor doesn't free the block that
            // now belongs here.
            other.room = inlineCapacity;
        } else {
            std::memcpy(local, other.local, count);
        }
        other.count = 0;
    }

    static constexpr std::size_t maxSize = 0xFFFFFFFF;

    // Room for `n` bytes at least, keeping the contents.
    void regrow(std::size_t n)
    {
        if (n > maxSize)
            throw std::length_error("SmallBytes");
        // Doubling keeps repeated appends cheap. Near the top it is cut to the limit: a room of
        // 0x90000000 would double past 32 bits and gets 0xFFFFFFFF instead.
        n = std::min(std::max(n, std::size_t(room) * 2), maxSize);
        auto *grown = static_cast<std::uint8_t *>(::operator new(n));
        // The copy must come before `heap` is set, because the pointer shares its storage with the
        // inline bytes. Allocating first also leaves the object unchanged if operator new throws.
        std::memcpy(grown, data(), count);
        release();
        heap = grown;
        room = std::uint32_t(n);
    }

    // Room for exactly `n` bytes, the contents dropped.
    void reserveDiscarding(std::size_t n)
    {
        if (n > maxSize)
            throw std::length_error("SmallBytes");
        auto *grown = static_cast<std::uint8_t *>(::operator new(n));
        release();
        heap = grown;
        room = std::uint32_t(n);
        // The new block is uninitialized, so the old count must not stand; the caller sets it once
        // the bytes are written.
        count = 0;
    }

    // 32 bits each, so that the whole takes 56 bytes (a MessagePack bin is shorter anyway)
    std::uint32_t count = 0;
    // Never below inlineCapacity, even when the object is empty.
    std::uint32_t room = inlineCapacity;
    union {
        std::uint8_t local[inlineCapacity];
        std::uint8_t *heap;
    };
};
