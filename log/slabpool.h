#pragma once

#include <cstddef>
#include <cstdint>

// Fixed-size objects carved from 64 KiB blocks: no allocator header a slot, so a slot takes
// exactly the object's size. A block goes back to the C library once its last object is
// freed. Not thread-safe: each pool belongs to one thread (the table items', the GUI's).
class SlabPool {
public:
    explicit SlabPool(std::size_t slotSize);
    ~SlabPool();
    SlabPool(const SlabPool &) = delete;
    SlabPool &operator=(const SlabPool &) = delete;

    void *allocate();
    void deallocate(void *slot);

    std::size_t blockCount() const { return blocks; }

private:
    struct Block;
    void unlink(Block *block);
    void pushFront(Block *block);

    std::size_t slotSize;
    std::size_t slotsPerBlock;
    Block *available = nullptr; // blocks with a free slot
    std::size_t blocks = 0;
};
