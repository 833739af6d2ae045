#include "mapentries.h"

#include <algorithm>

void MapEntries::sortKeepingLast()
{
    MapEntry *items = begin();
    std::size_t n = size();
    std::stable_sort(items, items + n,
                     [](const MapEntry &a, const MapEntry &b) { return a.key < b.key; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (kept > 0 && items[kept - 1].key == items[i].key)
            items[kept - 1] = items[i];
        else
            items[kept++] = items[i];
    }
    if (spilled)
        heap.resize(kept);
    else
        count = kept;
}
