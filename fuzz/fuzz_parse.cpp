// Arbitrary bytes into PacketsQueue::parse, whole and in two pieces. The contract: parse
// returns or throws a std::exception whose text is one of the three; the count is the number
// of pointers appended; entries already in the list stay; a block cut where `consumed` says
// continues exactly as the whole block does.
#include "diagnostics.h"
#include "modbus.h"
#include "packets.h"
#include "packetsqueue.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Outcome {
    bool threw = false;
    std::int32_t consumed = -1;
    std::vector<std::uint32_t> types; // of the packets appended
};

void fail(const char *what)
{
    std::fprintf(stderr, "contract broken: %s\n", what);
    std::abort();
}

Outcome parseChecked(const std::uint8_t *data, std::size_t size)
{
    // an exact heap copy, so that any read past the end is caught
    std::vector<char> block(data, data + size);
    Outcome outcome;
    PacketList packets;
    ResponseGeneric earlier;
    packets.push_back(&earlier);
    std::int32_t count = -1;
    try {
        count = PacketsQueue().parse(block.data(), std::int32_t(size), packets, &outcome.consumed);
    } catch (const std::exception &e) {
        outcome.threw = true;
        if (std::strcmp(e.what(), "bad cast") != 0 && std::strcmp(e.what(), "parse error") != 0
            && std::strcmp(e.what(), "bad allocation") != 0)
            fail(e.what());
    } catch (...) {
        fail("an exception outside the standard family");
    }
    if (packets.empty() || packets[0] != &earlier)
        fail("an earlier entry changed");
    if (!outcome.threw) {
        if (count != std::int32_t(packets.size()) - 1)
            fail("count differs from the pointers appended");
        if (outcome.consumed < 0 || std::size_t(outcome.consumed) > size)
            fail("consumed outside the block");
    }
    for (std::size_t i = 1; i < packets.size(); ++i) {
        if (!packets[i])
            fail("a null packet appended");
        outcome.types.push_back(packets[i]->type);
        // every buffer the decoder yields goes through the Modbus decoder as the window's
        // tool tip and zvb-dump --decode would take it
        if (const auto frame = decodeModbus(*packets[i]); frame && modbusSummary(*frame).empty())
            fail("an empty Modbus summary");
        delete packets[i];
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static std::FILE *sink = [] {
        std::FILE *f = std::fopen("/dev/null", "w");
        setDiagnosticOutput(f);
        return f;
    }();
    (void)sink;
    if (size > 1 << 20)
        return 0;

    Outcome whole = parseChecked(data, size);

    // the first piece ends where the last byte says; its cut value starts the second piece
    std::size_t split = size ? std::size_t(data[size - 1]) * size / 255 : 0;
    Outcome first = parseChecked(data, split);
    if (first.threw || std::size_t(first.consumed) == split)
        return 0; // no cut value, or the first piece stopped at a value that is not an array
    Outcome rest = parseChecked(data + first.consumed, size - std::size_t(first.consumed));
    if (whole.threw)
        return 0;
    if (rest.threw)
        fail("the rest of a cut block throws where the whole block does not");
    std::vector<std::uint32_t> joined = first.types;
    joined.insert(joined.end(), rest.types.begin(), rest.types.end());
    if (joined != whole.types)
        fail("two pieces give other packets than the whole block");
    return 0;
}
