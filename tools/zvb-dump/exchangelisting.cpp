/*
 * Gathers exchanges while packets are added and gives their order at the end. add() feeds the
 * builder, whose callback stores the exchanges that pass the options; finish() has the builder
 * decide the rest, applies the expression and sorts indexes into the list, not the entries. It
 * belongs after the last add().
 */
#include "exchangelisting.h"

#include <algorithm>

// The callback captures `this`, so the object must stay at its address while the builder is in
// use.
ExchangeListing::ExchangeListing(const PacketFilters &filters, const Filter &expression)
    : filters(filters), expression(expression), builder([this](const Exchange &e) {
          if (this->filters.accepts(e))
              exchanges.add(e);
      })
{}

void ExchangeListing::add(const BasicPacket &packet)
{
    ExchangeEvent event = ExchangeEvent::of(packet, 0);
    event.ref = event.id;
    builder.add(event);
}

std::vector<std::uint32_t> ExchangeListing::finish(std::optional<std::uint64_t> limit)
{
    builder.finish();
    std::vector<std::uint32_t> kept;
    if (expression.isEmpty()) {
        kept.resize(exchanges.size());
        for (std::uint32_t i = 0; i < exchanges.size(); ++i)
            kept[i] = i;
    } else {
        ExchangeFilterSource source(exchanges, [](std::uint32_t ref) { return ref; });
        FilterMatcher(expression, source).select(0, exchanges.size(), kept);
    }

    struct Key {
        std::int64_t start;
        std::uint32_t firstId;
        std::uint32_t index; // the order they were decided in, for equal starts and ids
        bool operator<(const Key &o) const
        {
            if (start != o.start)
                return start < o.start;
            return firstId != o.firstId ? firstId < o.firstId : index < o.index;
        }
    };
    std::vector<Key> keys;
    keys.reserve(kept.size());
    for (std::uint32_t index : kept) {
        const ExchangeList::Entry e = exchanges.at(index);
        keys.push_back({e.start, e.ref[e.first()], index});
    }
    // Frees the index array before sorting; clear() would keep its memory.
    std::vector<std::uint32_t>().swap(kept);
    const std::size_t wanted =
        limit ? std::size_t(std::min<std::uint64_t>(*limit, keys.size())) : keys.size();
    // With a limit of 10 among 250,000 exchanges only the first ten are put in order, and the
    // others are dropped unsorted.
    if (wanted < keys.size()) {
        std::partial_sort(keys.begin(), keys.begin() + std::ptrdiff_t(wanted), keys.end());
        keys.resize(wanted);
    } else {
        std::sort(keys.begin(), keys.end());
    }
    std::vector<std::uint32_t> order;
    order.reserve(keys.size());
    for (const Key &key : keys)
        order.push_back(key.index);
    return order;
}
