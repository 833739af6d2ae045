#pragma once

#include "basicpacket.h"

#include <cstddef>
#include <utility>
#include <vector>

// Where each packet's value lies in the bytes that held the packets (a stream's logData:
// whole values only), so that a part of them can be kept exactly as recorded. A value the
// decoder made no packet of (an unknown type) belongs to no packet. When that happens the
// block is decoded once more a value at a time, and `packets` is replaced by the packets of
// that decoding, the same ones.
void packetExtents(const char *data, std::size_t size, PacketList &packets,
                   std::vector<std::pair<std::size_t, std::size_t>> &extents);
