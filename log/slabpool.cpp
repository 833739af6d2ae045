#include "slabpool.h"

#include <cstdlib>
#include <new>

namespace {

const std::size_t blockSize = 64 * 1024;

} // namespace

// Blocks are aligned to their size, so a slot finds its block by masking its address.
struct SlabPool::Block {
    Block *previous;
    Block *next;
    void *freed;     // a list through the freed slots
    char *untouched; // slots never handed out start here
    std::size_t live;
    bool listed; // in `available`
};

SlabPool::SlabPool(std::size_t size)
    : slotSize((size + alignof(std::max_align_t) - 1) / alignof(std::max_align_t)
               * alignof(std::max_align_t)),
      slotsPerBlock((blockSize - sizeof(Block)) / slotSize)
{}

// Objects still alive when the pool goes would dangle: the pool outlives them by being a
// function-local static, and its blocks are left to the process's end.
// Blocks that still hold objects stay: their objects may be freed later, and they are the
// owner's to free.
SlabPool::~SlabPool()
{
    for (Block *block = available; block;) {
        Block *next = block->next;
        if (block->live == 0)
            std::free(block);
        block = next;
    }
}

void SlabPool::unlink(Block *block)
{
    if (block->previous)
        block->previous->next = block->next;
    else
        available = block->next;
    if (block->next)
        block->next->previous = block->previous;
    block->previous = block->next = nullptr;
    block->listed = false;
}

void SlabPool::pushFront(Block *block)
{
    block->previous = nullptr;
    block->next = available;
    if (available)
        available->previous = block;
    available = block;
    block->listed = true;
}

void *SlabPool::allocate()
{
    Block *block = available;
    if (!block) {
        void *memory = std::aligned_alloc(blockSize, blockSize);
        if (!memory)
            throw std::bad_alloc();
        block = static_cast<Block *>(memory);
        block->previous = block->next = nullptr;
        block->freed = nullptr;
        block->untouched = static_cast<char *>(memory) + sizeof(Block);
        block->live = 0;
        block->listed = false;
        pushFront(block);
        ++blocks;
    }
    void *slot;
    if (block->freed) {
        slot = block->freed;
        block->freed = *static_cast<void **>(slot);
    } else {
        slot = block->untouched;
        block->untouched += slotSize;
    }
    ++block->live;
    const bool full = !block->freed
                      && block->untouched + slotSize > reinterpret_cast<char *>(block)
                                                           + sizeof(Block)
                                                           + slotsPerBlock * slotSize;
    if (full)
        unlink(block);
    return slot;
}

void SlabPool::deallocate(void *slot)
{
    if (!slot)
        return;
    auto *block =
        reinterpret_cast<Block *>(reinterpret_cast<std::uintptr_t>(slot) & ~(blockSize - 1));
    *static_cast<void **>(slot) = block->freed;
    block->freed = slot;
    --block->live;
    // One empty block stays, so that a lone object made and freed in turn does not cost a
    // block each time.
    if (block->live == 0 && blocks > 1) {
        if (block->listed)
            unlink(block);
        std::free(block);
        --blocks;
        return;
    }
    if (!block->listed)
        pushFront(block);
}
