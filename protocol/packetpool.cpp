#include "packetpool.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#define ZVB_PACKET_POOL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZVB_PACKET_POOL 0
#endif
#endif
#ifndef ZVB_PACKET_POOL
#define ZVB_PACKET_POOL 1
#endif

namespace packetpool {

#if ZVB_PACKET_POOL

namespace {

constexpr std::size_t step = 16;
constexpr std::size_t classCount = 16;
// A thread keeps this many of its frees of a class before it shares them: one that only
// deletes packets (the GUI thread, when another thread decodes) holds no more than this.
constexpr std::size_t shareAt = 256;

struct Node {
    Node *next;
};

// Blocks freed by any thread, one stack a class. Chains are pushed and the whole stack is only
// ever taken at once, so no node can leave and come back while another thread looks at it.
std::atomic<Node *> shared[classCount];

void share(std::size_t sizeClass, Node *first, Node *last) noexcept
{
    std::atomic<Node *> &top = shared[sizeClass];
    Node *head = top.load(std::memory_order_relaxed);
    do {
        last->next = head;
    } while (!top.compare_exchange_weak(head, first, std::memory_order_release,
                                        std::memory_order_relaxed));
}

struct Chain {
    Node *first = nullptr;
    Node *last = nullptr;
    std::size_t count = 0;
};

thread_local bool cacheGone = false;

// A thread's own blocks: no atomic operation until a list runs dry or grows long.
struct Cache {
    Node *ready[classCount] = {}; // for this thread's allocations
    Chain freed[classCount];      // this thread's frees since it last shared them

    ~Cache()
    {
        // later frees of this thread (static destructors) go to the shared stacks directly
        cacheGone = true;
        for (std::size_t c = 0; c < classCount; ++c) {
            if (Node *first = ready[c]) {
                Node *last = first;
                while (last->next)
                    last = last->next;
                share(c, first, last);
            }
            if (freed[c].first)
                share(c, freed[c].first, freed[c].last);
        }
    }
};

thread_local Cache cache;

// Fresh blocks are carved from slabs of 2 MiB, aligned to their size and given huge pages
// where the system allows it (madvise): a first decode of a million packets then takes a few dozen
// page faults instead of tens of thousands, and no allocator header a block. A thread carves
// from a slab of its own; trim() gives back every slab whose blocks are all free.
constexpr std::size_t slabBytes = std::size_t(2) << 20;

struct Slab {
    char *start;
    std::size_t carved; // final once retired
    bool retired;       // no thread carves from it any more
};

std::mutex slabsLock;
std::vector<Slab> *slabs = new std::vector<Slab>; // never destroyed: frees may come at exit

struct Carver {
    char *start = nullptr;
    char *next = nullptr;
    char *end = nullptr;

    void retire()
    {
        if (!start)
            return;
        for (Slab &slab : *slabs) {
            if (slab.start == start) {
                slab.carved = std::size_t(next - start);
                slab.retired = true;
            }
        }
        start = next = end = nullptr;
    }
    ~Carver();
};

thread_local Carver carver;
thread_local bool carverGone = false;

Carver::~Carver()
{
    std::lock_guard<std::mutex> hold(slabsLock);
    retire();
    carverGone = true;
}

// Mapped, so that a slab given back leaves the process at once: twice the size, then the
// aligned middle kept.
char *newSlab()
{
    void *mapped =
        mmap(nullptr, 2 * slabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    char *raw = static_cast<char *>(mapped);
    char *aligned = reinterpret_cast<char *>((reinterpret_cast<std::uintptr_t>(raw) + slabBytes - 1)
                                             & ~(slabBytes - 1));
    if (aligned > raw)
        munmap(raw, std::size_t(aligned - raw));
    char *const end = raw + 2 * slabBytes;
    if (aligned + slabBytes < end)
        munmap(aligned + slabBytes, std::size_t(end - (aligned + slabBytes)));
#ifdef MADV_HUGEPAGE
    madvise(aligned, slabBytes, MADV_HUGEPAGE);
#endif
    return aligned;
}

void *carve(std::size_t bytes)
{
    // a thread on its way out (static destructors) takes plain memory
    if (carverGone)
        return ::operator new(bytes);
    if (std::size_t(carver.end - carver.next) < bytes) {
        char *fresh = newSlab();
        std::lock_guard<std::mutex> hold(slabsLock);
        carver.retire();
        try {
            slabs->push_back(Slab{fresh, 0, false});
        } catch (...) {
            munmap(fresh, slabBytes);
            throw;
        }
        carver.start = carver.next = fresh;
        carver.end = fresh + slabBytes;
    }
    void *block = carver.next;
    carver.next += bytes;
    return block;
}

} // namespace

void *allocate(std::size_t size)
{
    const std::size_t c = size == 0 ? 0 : (size - 1) / step;
    if (c >= classCount)
        return ::operator new(size);
    if (!cacheGone) {
        Cache &own = cache;
        Node *node = own.ready[c];
        if (!node) {
            Chain &freed = own.freed[c];
            if (freed.first) {
                node = freed.first;
                freed = Chain();
            } else {
                node = shared[c].exchange(nullptr, std::memory_order_acquire);
            }
        }
        if (node) {
            own.ready[c] = node->next;
            return node;
        }
    }
    // every block of a class has the class's full size, so that any of them serves any request
    return carve((c + 1) * step);
}

void release(void *block, std::size_t size) noexcept
{
    if (!block)
        return;
    const std::size_t c = size == 0 ? 0 : (size - 1) / step;
    if (c >= classCount) {
        ::operator delete(block);
        return;
    }
    Node *node = ::new (block) Node{nullptr};
    if (cacheGone) {
        share(c, node, node);
        return;
    }
    Chain &freed = cache.freed[c];
    if (!freed.first)
        freed.last = node;
    node->next = freed.first;
    freed.first = node;
    if (++freed.count >= shareAt) {
        share(c, freed.first, freed.last);
        freed = Chain();
    }
}

namespace {

struct FreeNode {
    Node *node;
    std::size_t sizeClass;
};

void gather(std::vector<FreeNode> &nodes, std::size_t sizeClass, Node *node)
{
    for (; node; node = node->next)
        nodes.push_back(FreeNode{node, sizeClass});
}

} // namespace

void trim() noexcept
{
    try {
        std::vector<FreeNode> nodes;
        for (std::size_t c = 0; c < classCount; ++c) {
            if (!cacheGone) {
                gather(nodes, c, cache.ready[c]);
                cache.ready[c] = nullptr;
                gather(nodes, c, cache.freed[c].first);
                cache.freed[c] = Chain();
            }
            gather(nodes, c, shared[c].exchange(nullptr, std::memory_order_acquire));
        }
        std::lock_guard<std::mutex> hold(slabsLock);
        if (!carverGone)
            carver.retire();
        // Free bytes by slab: a retired slab whose carved bytes are all free goes back.
        std::unordered_map<std::uintptr_t, std::size_t> freeBytes;
        freeBytes.reserve(slabs->size());
        for (const FreeNode &free : nodes)
            freeBytes[reinterpret_cast<std::uintptr_t>(free.node) & ~(slabBytes - 1)] +=
                (free.sizeClass + 1) * step;
        std::vector<std::uintptr_t> gone;
        auto kept = std::remove_if(slabs->begin(), slabs->end(), [&](const Slab &slab) {
            const auto at = freeBytes.find(reinterpret_cast<std::uintptr_t>(slab.start));
            if (!slab.retired || at == freeBytes.end() || at->second != slab.carved)
                return false;
            gone.push_back(reinterpret_cast<std::uintptr_t>(slab.start));
            munmap(slab.start, slabBytes);
            return true;
        });
        slabs->erase(kept, slabs->end());
        std::sort(gone.begin(), gone.end());
        // The rest are shared again, a chain a class.
        Chain chains[classCount];
        for (const FreeNode &free : nodes) {
            const auto slab = reinterpret_cast<std::uintptr_t>(free.node) & ~(slabBytes - 1);
            if (std::binary_search(gone.begin(), gone.end(), slab))
                continue;
            Chain &chain = chains[free.sizeClass];
            free.node->next = chain.first;
            if (!chain.first)
                chain.last = free.node;
            chain.first = free.node;
        }
        for (std::size_t c = 0; c < classCount; ++c) {
            if (chains[c].first)
                share(c, chains[c].first, chains[c].last);
        }
    } catch (const std::bad_alloc &) {
        // out of memory: the slabs stay, and the blocks gathered so far are not reused
    }
}

bool pooling()
{
    return true;
}

#else

void *allocate(std::size_t size)
{
    return ::operator new(size);
}

void release(void *block, std::size_t) noexcept
{
    ::operator delete(block);
}

void trim() noexcept {}

bool pooling()
{
    return false;
}

#endif

} // namespace packetpool
