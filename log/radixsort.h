#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

// Stable LSD radix sort of `items` by an unsigned key of 32 or 64 bits that `keyOf` gives each
// item, 16 bits a pass: equal keys keep their order. Passes whose digits are all equal are
// skipped, so keys that fit in 16 bits cost one pass. A million rows take a few passes over
// the rows where a comparison sort takes twenty.
template <typename Item, typename KeyOf>
void radixSort(std::vector<Item> &items, KeyOf keyOf)
{
    using Key = std::decay_t<decltype(keyOf(items.front()))>;
    static_assert(std::is_unsigned<Key>::value && sizeof(Key) >= 4,
                  "keys are unsigned, of 32 or 64 bits");
    if (items.size() < 2)
        return;
    std::vector<Item> scratch(items.size());
    std::vector<std::size_t> counts(65537);
    for (int shift = 0; shift < int(sizeof(Key) * 8); shift += 16) {
        std::fill(counts.begin(), counts.end(), 0);
        for (const Item &item : items)
            ++counts[((keyOf(item) >> shift) & 0xFFFF) + 1];
        if (std::count(counts.begin() + 1, counts.end(), std::size_t(0)) == 65535)
            continue;
        for (std::size_t i = 1; i < counts.size(); ++i)
            counts[i] += counts[i - 1];
        for (const Item &item : items)
            scratch[counts[(keyOf(item) >> shift) & 0xFFFF]++] = item;
        items.swap(scratch);
    }
}
