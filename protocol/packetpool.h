#pragma once

#include <cstddef>

// The memory of packets: a decoded block makes one packet after another and its holder
// deletes them all soon after, often in another thread. Freed packets are kept for the next
// ones instead of going back to the C library, which would merge and split them again.
// Blocks are grouped by size (16-byte steps up to 256 bytes; bigger ones go to the global
// operator new) and carved from slabs of 2 MiB with huge pages. Any thread may free what
// another allocated. Memory once taken is kept for later packets until trim(). Under
// AddressSanitizer every block is the global operator new's own, so that leaks and uses after
// free are still found.
namespace packetpool {

void *allocate(std::size_t size);
void release(void *block, std::size_t size) noexcept;

// Gives back to the system every slab whose blocks are all kept for reuse by this thread or
// shared by all threads (other threads keep their own few, and the slabs they still carve
// from). For after a great many packets (a whole log) are gone.
void trim() noexcept;

// True when blocks are kept for reuse (not under AddressSanitizer).
bool pooling();

} // namespace packetpool
