#pragma once

#include <cstddef>

// How far one MessagePack value reaches, found without building it. Counts and lengths that
// claim more than the block holds reserve nothing: the scan reads on item by item, as a
// parser would, until the bytes end or one of them is malformed.
enum class ValueScan {
    Complete,   // `extent` holds the value's size in bytes
    Incomplete, // the block ends before the value does
    Malformed,  // the byte 0xC1 where an item begins
};

ValueScan scanValue(const unsigned char *data, std::size_t length, std::size_t &extent);
