#pragma once

#include "basicpacket.h"
#include "packetsqueue.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The decoder over a sequence of blocks: keeps the beginning of a value cut off by a block's
// end and joins it to the next block, so that callers never handle a tail themselves.
class PacketStream {
public:
    enum class Joining {
        // Device replies: a kept tail is joined to the next block once. If that does not give
        // a whole packet, the tail is dropped and the block is decoded on its own.
        Replies,
        // A file read in pieces: a kept tail grows across blocks until its value ends.
        File,
    };

    // What a top-level value that is not a packet does to the rest of its block.
    enum class NotPackets {
        // Decoding stops there, as the decoder does: the value and the rest of the block are
        // dropped.
        Stop,
        // That one value is dropped, its extent known exactly, and decoding goes on after it.
        Skip,
    };

    // The longest tail each way keeps; a longer cut value is dropped. The device's values are
    // small: for a file, one that has not ended after this many bytes is a damaged log.
    static constexpr std::size_t maxReplyTail = std::size_t(4) << 20;
    static constexpr std::size_t maxFileValue = std::size_t(32) << 20;

    struct Result {
        // The bytes that held the packets: the kept tail and the block up to where decoding
        // stopped, contiguous, valid until the next call. Decoded again they give exactly the
        // packets of this call.
        const char *logData = nullptr;
        std::size_t logSize = 0;

        // Bytes dropped, by reason. Every byte of the kept tail and of the block is either
        // logged, dropped or kept. When values were skipped, logData is the packets' bytes
        // without them, copied.
        std::size_t droppedTail = 0;      // a kept tail that did not complete into a packet
        std::size_t droppedOversized = 0; // a cut value longer than the stream keeps
        std::size_t droppedNotArray = 0;  // a top-level value that is not an array (also one
                                          // cut at the end) and, unless skipping, the rest of
                                          // the block after it
        std::size_t droppedAtError = 0;   // the value that failed to decode and the rest

        std::size_t kept = 0; // bytes kept for the next block

        // "parse error", "bad cast" or "bad allocation" as the decoder throws it; empty when
        // decoding went through. The packets decoded before the failure are still appended.
        std::string error;

        std::size_t dropped() const
        {
            return droppedTail + droppedOversized + droppedNotArray + droppedAtError;
        }
    };

    explicit PacketStream(Joining joining = Joining::Replies,
                          NotPackets notPackets = NotPackets::Stop);
    // `maxKept`: the longest cut value kept, instead of the default of the joining.
    PacketStream(Joining joining, std::size_t maxKept, NotPackets notPackets = NotPackets::Stop);

    // Decodes the kept tail and `data` into `packets`, which the caller owns (also after a
    // failure). Never throws.
    Result feed(const char *data, std::int32_t size, PacketList &packets);

    // Drops a kept tail; returns how many bytes it held.
    std::size_t reset();

    std::size_t kept() const { return tailSize; }

private:
    struct Segment {
        std::size_t begin, end;
    };
    struct Pass {
        std::size_t consumed = 0;   // where decoding ended: a cut value, an error or the end
        std::int32_t notArray = -1; // where a value that is not a packet stopped it
        std::size_t firstStop = 0;  // where the first run of the decoder stopped
        std::size_t skipped = 0;    // bytes of the values that are not packets, when skipping
        // The ranges that held packets: the first without allocating (all there is unless
        // values were skipped), the others after it.
        Segment first = {0, 0};
        std::size_t segments = 0;
        std::vector<Segment> more;
        std::string error;

        const Segment &segment(std::size_t i) const { return i == 0 ? first : more[i - 1]; }
    };

    Pass decode(const char *data, std::size_t size, PacketList &packets);
    // One run of the decoder from `offset`, appended to `pass`; false when it stopped at a
    // value that is not a packet.
    bool decodeFrom(const char *data, std::size_t size, std::size_t offset, PacketList &packets,
                    Pass &pass);
    // Sorts the bytes of a pass over `data` (the caller's block, or `buffer` when inBuffer)
    // into logged, dropped and kept.
    void settle(const char *data, std::size_t size, bool inBuffer, const Pass &pass,
                Result &result);
    // `buffer` becomes the kept tail followed by `data`.
    void join(const char *data, std::size_t size);

    PacketsQueue queue;
    Joining joining;
    std::size_t maxKept;
    NotPackets notPackets;
    std::vector<char> compacted; // the logged packets of a block that held skipped values
    std::vector<char> buffer;    // the kept tail, behind the bytes last logged from it
    std::size_t tailOffset = 0;
    std::size_t tailSize = 0;
};
