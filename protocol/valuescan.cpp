#include "valuescan.h"

#include <cstdint>
#include <vector>

namespace {

// What the first byte of a value says about its extent.
enum Kind : std::uint8_t {
    Fixed,    // `n` more bytes
    Sized,    // an `n`-byte length, then that many bytes (str, bin)
    ExtSized, // an `n`-byte length, a type byte, then that many bytes
    FixArray, // `n` elements follow
    FixMap,   // `n` entries follow
    Array,    // an `n`-byte element count
    Map,      // an `n`-byte entry count
    Invalid,
};

struct Lead {
    Kind kind;
    std::uint8_t n;
};

struct LeadTable {
    Lead lead[256];

    constexpr LeadTable() : lead()
    {
        for (int b = 0; b < 256; ++b)
            lead[b] = Lead{Fixed, 0};
        for (int b = 0x80; b <= 0x8F; ++b)
            lead[b] = Lead{FixMap, std::uint8_t(b & 0x0F)};
        for (int b = 0x90; b <= 0x9F; ++b)
            lead[b] = Lead{FixArray, std::uint8_t(b & 0x0F)};
        for (int b = 0xA0; b <= 0xBF; ++b)
            lead[b] = Lead{Fixed, std::uint8_t(b & 0x1F)};
        lead[0xC1] = Lead{Invalid, 0};
        lead[0xC4] = Lead{Sized, 1};
        lead[0xC5] = Lead{Sized, 2};
        lead[0xC6] = Lead{Sized, 4};
        lead[0xC7] = Lead{ExtSized, 1};
        lead[0xC8] = Lead{ExtSized, 2};
        lead[0xC9] = Lead{ExtSized, 4};
        lead[0xCA] = Lead{Fixed, 4};
        lead[0xCB] = Lead{Fixed, 8};
        lead[0xCC] = Lead{Fixed, 1};
        lead[0xCD] = Lead{Fixed, 2};
        lead[0xCE] = Lead{Fixed, 4};
        lead[0xCF] = Lead{Fixed, 8};
        lead[0xD0] = Lead{Fixed, 1};
        lead[0xD1] = Lead{Fixed, 2};
        lead[0xD2] = Lead{Fixed, 4};
        lead[0xD3] = Lead{Fixed, 8};
        lead[0xD4] = Lead{Fixed, 2};
        lead[0xD5] = Lead{Fixed, 3};
        lead[0xD6] = Lead{Fixed, 5};
        lead[0xD7] = Lead{Fixed, 9};
        lead[0xD8] = Lead{Fixed, 17};
        lead[0xD9] = Lead{Sized, 1};
        lead[0xDA] = Lead{Sized, 2};
        lead[0xDB] = Lead{Sized, 4};
        lead[0xDC] = Lead{Array, 2};
        lead[0xDD] = Lead{Array, 4};
        lead[0xDE] = Lead{Map, 2};
        lead[0xDF] = Lead{Map, 4};
    }
};

constexpr LeadTable leads;

std::uint32_t bigEndian(const unsigned char *p, int n)
{
    if (n == 1)
        return p[0];
    if (n == 2)
        return std::uint32_t(p[0]) << 8 | p[1];
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Items still to come in each open container. A packet nests three deep; a deeper value
// takes heap memory, as the value's own bytes bound it (one byte at least a container).
class OpenContainers {
public:
    bool empty() const { return depth == 0; }
    std::uint64_t &top()
    {
        return depth <= inlineDepth ? inlineItems[depth - 1] : deeper[depth - 1 - inlineDepth];
    }
    void push(std::uint64_t items)
    {
        if (depth < inlineDepth)
            inlineItems[depth] = items;
        else if (depth - inlineDepth < deeper.size())
            deeper[depth - inlineDepth] = items;
        else
            deeper.push_back(items);
        ++depth;
    }
    void pop() { --depth; }

private:
    static constexpr std::size_t inlineDepth = 32;
    std::uint64_t inlineItems[inlineDepth];
    std::vector<std::uint64_t> deeper;
    std::size_t depth = 0;
};

} // namespace

ValueScan scanValue(const unsigned char *data, std::size_t length, std::size_t &extent)
{
    OpenContainers open;
    std::size_t pos = 0;

    // Item by item, as a parser reads: a container that claims more items than the bytes left
    // is read on, so that a malformed byte among those bytes is found as reading on would.
    for (;;) {
        if (pos == length)
            return ValueScan::Incomplete;
        const Lead lead = leads.lead[data[pos++]];
        std::size_t left = length - pos;

        if (lead.kind == Fixed) { // most items of a packet: numbers, keys, short texts
            if (lead.n > left)
                return ValueScan::Incomplete;
            pos += lead.n;
        } else if (lead.kind == Sized || lead.kind == ExtSized) {
            if (lead.n > left)
                return ValueScan::Incomplete;
            std::size_t size =
                std::size_t(bigEndian(data + pos, lead.n)) + (lead.kind == ExtSized ? 1 : 0);
            pos += lead.n;
            left -= lead.n;
            if (size > left)
                return ValueScan::Incomplete; // the rest is its contents, whatever the bytes
            pos += size;
        } else if (lead.kind == Invalid) {
            return ValueScan::Malformed;
        } else {
            std::uint64_t items = lead.n;
            if (lead.kind == Array || lead.kind == Map) {
                if (lead.n > left)
                    return ValueScan::Incomplete;
                items = bigEndian(data + pos, lead.n);
                pos += lead.n;
            }
            if (lead.kind == FixMap || lead.kind == Map)
                items *= 2; // a key and a value
            if (items > 0)
                open.push(items);
        }

        while (!open.empty() && open.top() == 0)
            open.pop();
        if (open.empty()) {
            extent = pos;
            return ValueScan::Complete;
        }
        --open.top(); // the next item begins
    }
}
