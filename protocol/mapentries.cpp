#include "mapentries.h"

#include <algorithm>

std::size_t sortKeepingLast(MapEntry *items, std::size_t n)
{
    if (n <= 32) {
        // a packet's few keys, often in class-level order: insertion sort, stable, no buffer
        for (std::size_t i = 1; i < n; ++i) {
            MapEntry entry = items[i];
            std::size_t j = i;
            for (; j > 0 && items[j - 1].key > entry.key; --j)
                items[j] = items[j - 1];
            items[j] = entry;
        }
    } else {
        // O(n log n) for a hostile map of many keys in any order
        std::stable_sort(items, items + n,
                         [](const MapEntry &a, const MapEntry &b) { return a.key < b.key; });
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (kept > 0 && items[kept - 1].key == items[i].key)
            items[kept - 1] = items[i];
        else
            items[kept++] = items[i];
    }
    return kept;
}
