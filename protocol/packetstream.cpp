#include "packetstream.h"

#include "errors.h"
#include "valuescan.h"

#include <cstring>
#include <exception>
#include <limits>
#include <new>

namespace {

// Only an array can be a packet; the decoder stops at any other top-level value.
bool startsArray(char byte)
{
    const auto b = static_cast<unsigned char>(byte);
    return (b >= 0x90 && b <= 0x9F) || b == 0xDC || b == 0xDD;
}

// Values of one byte: a positive or negative fixint, nil, false, true.
bool singleByte(unsigned char b)
{
    return b <= 0x7F || b >= 0xE0 || b == 0xC0 || b == 0xC2 || b == 0xC3;
}

// The decoder takes a signed 32-bit length.
constexpr std::size_t maxBlock = std::size_t(std::numeric_limits<std::int32_t>::max());

// A buffer that once held a long tail is given back when no tail needs it any more.
constexpr std::size_t idleBuffer = std::size_t(64) << 10;

} // namespace

PacketStream::PacketStream(Joining joining, NotPackets notPackets)
    : PacketStream(joining, joining == Joining::Replies ? maxReplyTail : maxFileValue, notPackets)
{}

PacketStream::PacketStream(Joining joining, std::size_t maxKept, NotPackets notPackets)
    : joining(joining), maxKept(maxKept), notPackets(notPackets)
{}

PacketStream::Result PacketStream::feed(const char *data, std::int32_t size, PacketList &packets)
{
    Result result;
    const std::size_t blockSize = size > 0 ? std::size_t(size) : 0;
    const std::size_t tail = tailSize;

    if (tail && blockSize > maxBlock - tail) {
        if (joining == Joining::Replies)
            result.droppedTail = tail;
        else
            result.droppedOversized = tail;
        tailSize = 0;
    }
    if (tailSize == 0) {
        if (buffer.capacity() > idleBuffer)
            std::vector<char>().swap(buffer);
        settle(data, blockSize, false, decode(data, blockSize, packets), result);
        return result;
    }

    try {
        join(data, blockSize);
    } catch (const std::bad_alloc &) {
        tailSize = 0;
        std::vector<char>().swap(buffer);
        result.error = BadAllocation().what();
        result.droppedAtError = tail + blockSize;
        return result;
    }
    const std::size_t mark = packets.size();
    const Pass pass = decode(buffer.data(), buffer.size(), packets);
    if (joining == Joining::File || (pass.error.empty() && pass.firstStop >= tail)) {
        settle(buffer.data(), buffer.size(), true, pass, result);
        return result;
    }

    // The tail had its one chance: what the joined block gave is not shown, and the block is
    // read as if the tail had never been.
    for (std::size_t i = mark; i < packets.size(); ++i)
        delete packets[i];
    packets.resize(mark);
    result.droppedTail = tail;
    tailSize = 0;
    settle(data, blockSize, false, decode(data, blockSize, packets), result);
    return result;
}

std::size_t PacketStream::reset()
{
    const std::size_t size = tailSize;
    tailSize = 0;
    tailOffset = 0;
    if (buffer.capacity() > idleBuffer)
        std::vector<char>().swap(buffer);
    return size;
}

PacketStream::Pass PacketStream::decode(const char *data, std::size_t size, PacketList &packets)
{
    Pass pass;
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    std::size_t offset = 0;
    while (true) {
        const bool whole = decodeFrom(data, size, offset, packets, pass);
        if (offset == 0)
            pass.firstStop = whole ? pass.consumed : std::size_t(pass.notArray);
        if (whole || notPackets == NotPackets::Stop)
            return pass;

        // The decoder stopped at a value that is not a packet: this value and any like it
        // that follow are skipped by their exact extent, up to where an array begins.
        std::size_t at = std::size_t(pass.notArray);
        pass.notArray = -1;
        while (at < size && !startsArray(data[at])) {
            std::size_t extent = 1;
            if (!singleByte(bytes[at])) {
                const ValueScan scan = scanValue(bytes + at, size - at, extent);
                if (scan == ValueScan::Malformed) {
                    pass.error = ParseError().what();
                    pass.consumed = at;
                    return pass;
                }
                if (scan == ValueScan::Incomplete)
                    extent = size - at; // can never be a packet, however it ends
            }
            pass.skipped += extent;
            at += extent;
        }
        pass.consumed = at;
        if (at >= size)
            return pass;
        offset = at;
    }
}

bool PacketStream::decodeFrom(const char *data, std::size_t size, std::size_t offset,
                              PacketList &packets, Pass &pass)
{
    std::int32_t consumed = 0;
    std::int32_t notArray = -1;
    try {
        queue.parse(data + offset, std::int32_t(size - offset), packets, &consumed, &notArray);
    } catch (const std::exception &e) {
        pass.error = e.what();
    }
    const std::size_t end = offset + std::size_t(notArray >= 0 ? notArray : consumed);
    if (end > offset) {
        if (pass.segments == 0) {
            pass.first = {offset, end};
        } else {
            try {
                pass.more.push_back({offset, end});
            } catch (const std::bad_alloc &) {
                // The run's packets stay in the list; its bytes count as dropped with the error.
                pass.error = BadAllocation().what();
                pass.consumed = offset;
                return true;
            }
        }
        ++pass.segments;
    }
    pass.consumed = offset + std::size_t(consumed);
    if (notArray >= 0 && pass.error.empty()) {
        pass.notArray = std::int32_t(offset + std::size_t(notArray));
        return false;
    }
    return true;
}

void PacketStream::settle(const char *data, std::size_t size, bool inBuffer, const Pass &pass,
                          Result &result)
{
    tailSize = 0;
    if (!pass.error.empty()) {
        result.error = pass.error;
        result.droppedAtError = size - pass.consumed;
    } else if (pass.notArray >= 0) {
        result.droppedNotArray = size - std::size_t(pass.notArray);
    } else if (pass.consumed < size) {
        const std::size_t at = pass.consumed;
        const std::size_t cut = size - at;
        if (!startsArray(data[at]))
            result.droppedNotArray = cut; // can never be a packet, however it ends
        else if (cut > maxKept)
            result.droppedOversized = cut;
        else if (inBuffer) {
            tailOffset = at;
            tailSize = cut;
        } else {
            try {
                buffer.assign(data + at, data + size);
                tailOffset = 0;
                tailSize = cut;
            } catch (const std::bad_alloc &) {
                result.error = BadAllocation().what();
                result.droppedAtError = cut;
            }
        }
    }
    result.droppedNotArray += pass.skipped;

    result.logData = data;
    result.logSize = 0;
    if (pass.segments == 1) {
        result.logData = data + pass.first.begin;
        result.logSize = pass.first.end - pass.first.begin;
    } else if (pass.segments > 1) {
        // The packets on both sides of a skipped value, back to back, as a log holds them.
        std::size_t total = 0;
        for (std::size_t i = 0; i < pass.segments; ++i)
            total += pass.segment(i).end - pass.segment(i).begin;
        try {
            compacted.clear();
            compacted.reserve(total);
            for (std::size_t i = 0; i < pass.segments; ++i)
                compacted.insert(compacted.end(), data + pass.segment(i).begin,
                                 data + pass.segment(i).end);
            result.logData = compacted.data();
            result.logSize = compacted.size();
        } catch (const std::bad_alloc &) {
            std::vector<char>().swap(compacted);
            result.error = BadAllocation().what();
            result.droppedAtError += total;
        }
    }
    if (pass.segments <= 1 && compacted.capacity() > idleBuffer)
        std::vector<char>().swap(compacted);
    result.kept = tailSize;
}

void PacketStream::join(const char *data, std::size_t size)
{
    const std::size_t need = tailSize + size;
    if (buffer.capacity() > idleBuffer && buffer.capacity() / 2 > need) {
        std::vector<char> fresh;
        fresh.reserve(need);
        fresh.assign(buffer.data() + tailOffset, buffer.data() + tailOffset + tailSize);
        buffer.swap(fresh);
    } else {
        std::memmove(buffer.data(), buffer.data() + tailOffset, tailSize);
        buffer.resize(tailSize);
    }
    tailOffset = 0;
    buffer.insert(buffer.end(), data, data + size);
}
