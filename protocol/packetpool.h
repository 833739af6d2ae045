#pragma once

#include <cstddef>

// The memory of packets: a decoded block makes one packet after another and its holder
// deletes them all soon after, often in another thread. Freed packets are kept for the next
// ones instead of going back to the C library, which would merge and split them again.
// Blocks are grouped by size (16-byte steps up to 256 bytes; bigger ones go to the global
// operator new). Any thread may free what another allocated. Memory once taken is kept for
// later packets. Under AddressSanitizer every block is the global operator new's own, so that
// leaks and uses after free are still found.
namespace packetpool {

void *allocate(std::size_t size);
void release(void *block, std::size_t size) noexcept;

// Gives the blocks kept for reuse by this thread and those shared by all threads back to the
// global operator delete; other threads keep their own few. For after a great many packets
// (a whole log) are gone, and for tests that count allocations.
void trim() noexcept;

// True when blocks are kept for reuse (not under AddressSanitizer).
bool pooling();

} // namespace packetpool
