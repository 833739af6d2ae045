#pragma once

#include "exchangelist.h"
#include "exchanges.h"
#include "filter.h"
#include "packetselection.h"

#include <cstdint>
#include <optional>
#include <vector>

class BasicPacket;

// The exchanges of zvb-dump --exchanges: built from every traffic event of the logs, kept
// when they pass the options (ports, the start's time range) as the builder decides them,
// 44 bytes each, then filtered by the expression and ordered by start, then by the first
// part's id: exchanges are decided out of order, and a folder of several devices runs back
// in time at each device's first file. A busy gateway's day, a quarter of a million
// exchanges, takes about 15 MB.
class ExchangeListing {
public:
    ExchangeListing(const PacketFilters &filters, const Filter &expression);

    // Every packet of the logs, in stream order; its event id is the part's id.
    void add(const BasicPacket &packet);
    // The end of the logs: the exchanges that pass, in order, at most `limit` of them.
    std::vector<std::uint32_t> finish(std::optional<std::uint64_t> limit);

    const ExchangeList &list() const { return exchanges; }

private:
    PacketFilters filters;
    Filter expression;
    ExchangeList exchanges{false};
    ExchangeBuilder builder;
};
