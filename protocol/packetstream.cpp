#include "packetstream.h"

#include "errors.h"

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

// The decoder takes a signed 32-bit length.
constexpr std::size_t maxBlock = std::size_t(std::numeric_limits<std::int32_t>::max());

// A buffer that once held a long tail is given back when no tail needs it any more.
constexpr std::size_t idleBuffer = std::size_t(64) << 10;

} // namespace

PacketStream::PacketStream(Joining joining)
    : PacketStream(joining, joining == Joining::Replies ? maxReplyTail : maxFileValue)
{}

PacketStream::PacketStream(Joining joining, std::size_t maxKept)
    : joining(joining), maxKept(maxKept)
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
    const std::size_t reached = pass.notArray >= 0 ? std::size_t(pass.notArray) : pass.consumed;
    if (joining == Joining::File || (pass.error.empty() && reached >= tail)) {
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
    std::int32_t consumed = 0;
    try {
        queue.parse(data, std::int32_t(size), packets, &consumed, &pass.notArray);
    } catch (const std::exception &e) {
        pass.error = e.what();
    }
    pass.consumed = std::size_t(consumed);
    return pass;
}

void PacketStream::settle(const char *data, std::size_t size, bool inBuffer, const Pass &pass,
                          Result &result)
{
    std::size_t logged = pass.consumed;
    std::size_t cut = 0;
    tailSize = 0;
    if (!pass.error.empty()) {
        result.error = pass.error;
        result.droppedAtError = size - logged;
    } else if (pass.notArray >= 0) {
        logged = std::size_t(pass.notArray);
        result.droppedNotArray = size - logged;
    } else if (logged < size) {
        cut = size - logged;
        if (!startsArray(data[logged]))
            result.droppedNotArray = cut; // can never be a packet, however it ends
        else if (cut > maxKept)
            result.droppedOversized = cut;
        else if (inBuffer) {
            tailOffset = logged;
            tailSize = cut;
        } else {
            try {
                buffer.assign(data + logged, data + size);
                tailOffset = 0;
                tailSize = cut;
            } catch (const std::bad_alloc &) {
                result.error = BadAllocation().what();
                result.droppedAtError = cut;
            }
        }
    }
    result.logData = data;
    result.logSize = logged;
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
