// Arbitrary bytes into PacketsQueue::parse, whole and in two pieces. The contract: parse
// returns or throws a std::exception whose text is one of the three; the count is the number
// of pointers appended; entries already in the list stay; a block cut where `consumed` says
// continues exactly as the whole block does. Then into a PacketStream in several pieces: as
// a file it gives the whole block's packets; as replies every byte is logged, dropped or
// kept, and the logged bytes decode to the packets the feeds gave.
#include "diagnostics.h"
#include "modbus.h"
#include "packets.h"
#include "packetsqueue.h"
#include "packetstream.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Outcome {
    bool threw = false;
    std::string error;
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
        outcome.error = e.what();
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

// Cut points taken from the input itself, at most eight pieces.
std::vector<std::size_t> pieceEnds(const std::uint8_t *data, std::size_t size)
{
    std::vector<std::size_t> ends;
    std::uint32_t state = size ? data[0] : 0;
    const int pieces = 1 + int(state % 8);
    for (int i = 1; i < pieces; ++i) {
        state = state * 1103515245u + 12345u;
        ends.push_back(size ? (state >> 8) % (size + 1) : 0);
    }
    ends.push_back(size);
    std::sort(ends.begin(), ends.end());
    return ends;
}

void streamChecked(const std::uint8_t *data, std::size_t size, const Outcome &whole)
{
    const std::vector<std::size_t> ends = pieceEnds(data, size);
    for (PacketStream::Joining joining :
         {PacketStream::Joining::File, PacketStream::Joining::Replies}) {
        const bool file = joining == PacketStream::Joining::File;
        PacketStream stream(joining);
        std::vector<std::uint32_t> types;
        std::vector<char> log;
        std::string error;
        bool notArray = false;
        std::size_t from = 0;
        for (std::size_t end : ends) {
            std::vector<char> piece(data + from, data + end);
            from = end;
            const std::size_t before = stream.kept();
            PacketList packets;
            PacketStream::Result result;
            try {
                result = stream.feed(piece.data(), std::int32_t(piece.size()), packets);
            } catch (...) {
                fail("the stream threw");
            }
            if (before + piece.size() != result.logSize + result.dropped() + result.kept)
                fail("bytes neither logged, dropped nor kept");
            if (result.kept != stream.kept())
                fail("kept() differs from the result");
            log.insert(log.end(), result.logData, result.logData + result.logSize);
            for (BasicPacket *packet : packets) {
                types.push_back(packet->type);
                delete packet;
            }
            if (file && (!result.error.empty() || result.droppedNotArray)) {
                error = result.error;
                notArray = result.droppedNotArray != 0;
                break; // the rest of a file is not read after that
            }
        }
        if (file) {
            if (types != whole.types)
                fail("a file read in pieces gives other packets than the whole block");
            if (error != whole.error && !(whole.threw && notArray))
                fail("a file read in pieces fails otherwise than the whole block");
        }
        const Outcome logged =
            parseChecked(reinterpret_cast<const std::uint8_t *>(log.data()), log.size());
        if (logged.threw || std::size_t(logged.consumed) != log.size() || logged.types != types)
            fail("the logged bytes do not decode to the packets the feeds gave");
    }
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
    streamChecked(data, size, whole);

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
