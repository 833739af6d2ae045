#include "packetpool.h"

#include <atomic>
#include <new>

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
    return ::operator new((c + 1) * step);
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

void deleteChain(Node *node) noexcept
{
    while (node) {
        Node *next = node->next;
        ::operator delete(node);
        node = next;
    }
}

} // namespace

void trim() noexcept
{
    for (std::size_t c = 0; c < classCount; ++c) {
        if (!cacheGone) {
            deleteChain(cache.ready[c]);
            cache.ready[c] = nullptr;
            deleteChain(cache.freed[c].first);
            cache.freed[c] = Chain();
        }
        deleteChain(shared[c].exchange(nullptr, std::memory_order_acquire));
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
