#pragma once

#include "basicpacket.h"

#include <cstdint>

// Stateless decoder of a block of back-to-back MessagePack values (a device reply or a whole
// log file) into packets. Every call of parse stands alone.
class PacketsQueue {
public:
    virtual ~PacketsQueue();

    // Appends the block's packets to `packets` and returns how many it appended. Throws
    // exceptions of the std::exception family with the texts "bad cast", "parse error" or
    // "bad allocation"; packets appended before a throw stay in the list.
    // When `consumed` is given it receives the offset where a value cut off by the end of the
    // block begins, or `length` when there is none; after a throw, where the value that failed
    // begins. When `notArray` is given it receives the offset of the top-level value that is
    // not an array at which decoding stopped, or -1.
    std::int32_t parse(const char *data, std::int32_t length, PacketList &packets,
                       std::int32_t *consumed = nullptr, std::int32_t *notArray = nullptr);

    // A new packet of the class for `type`, or null (with a diagnostic line) for an unknown one.
    BasicPacket *createPacket(std::uint32_t type);

private:
    // createPacket for parse, whose events take their time from the body at once.
    BasicPacket *newPacket(std::uint32_t type);
};
