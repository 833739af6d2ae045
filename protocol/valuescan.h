#pragma once

#include <cstddef>

// How far one MessagePack value reaches, found without allocating anything. Every claimed
// count and length is checked against the bytes left after what the containers still open
// already need (1 byte an array element, 2 a map entry), so a header claiming more than the
// block can hold is an incomplete value rather than a reason to reserve memory.
enum class ValueScan {
    Complete,   // `extent` holds the value's size in bytes
    Incomplete, // the block ends before the value does
    Malformed,  // the byte 0xC1, or containers nested deeper than maxValueDepth
};

constexpr int maxValueDepth = 32;

ValueScan scanValue(const unsigned char *data, std::size_t length, std::size_t &extent);
