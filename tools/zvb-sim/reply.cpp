/*
 * Assembles one reply in memory by appending complete values one after another and noting the
 * offset where each starts. The constructor puts the status first, then the optional bad value,
 * and events follow. The last `eventCount` offsets therefore belong to events, which the search
 * for whole events before a cut relies on.
 */
#include "reply.h"

#include "responsegeneric.h"

#include <msgpack.hpp>

#include <algorithm>

namespace {

QByteArray bytesOf(const msgpack::sbuffer &buffer)
{
    // Copies the bytes, as the buffer is freed when its owner returns.
    return QByteArray(buffer.data(), int(buffer.size()));
}

} // namespace

Reply::Reply(const SimOptions &options)
{
    ResponseGeneric status;
    status.value102 = 1;
    // 2/100 is how the device says monitoring is switched off in its settings.
    status.value501 = 2;
    status.value502 = options.monitoringOff ? 100 : 0;

    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> packer(buffer);
    writePacket(packer, status);
    addValue(bytesOf(buffer));

    if (options.malformed == SimOptions::Malformed::ByteC1) {
        addValue(QByteArray(1, char(0xC1)));
    } else if (options.malformed == SimOptions::Malformed::ArrayOfThree) {
        msgpack::sbuffer bad;
        msgpack::packer<msgpack::sbuffer> badPacker(bad);
        badPacker.pack_array(3);
        badPacker.pack_map(2);
        badPacker.pack(101);
        badPacker.pack(3);
        badPacker.pack(102);
        badPacker.pack(1);
        status.pack(badPacker);
        badPacker.pack_nil();
        addValue(bytesOf(bad));
    }
}

void Reply::addValue(const QByteArray &value)
{
    starts.push_back(data.size());
    data += value;
}

void Reply::addEvent(const QByteArray &packet)
{
    addValue(packet);
    ++eventCount;
}

int Reply::cutInsideValue() const
{
    // Offsets only grow, so `starts` is sorted as the binary search needs. If the middle falls on
    // a start, the next byte is tried.
    int cut = data.size() / 2;
    // Every value is at least two bytes long except the lone C1, which cannot be cut.
    while (cut > 0 && cut < data.size() && std::binary_search(starts.begin(), starts.end(), cut))
        ++cut;
    return cut;
}

int Reply::wholeEventsBefore(int position) const
{
    // With starts 0, 20 and 50, 80 bytes and two events, a cut at 60 gives 1: the first event ends
    // at 50, the second at 80.
    const std::size_t first = starts.size() - std::size_t(eventCount);
    int whole = 0;
    for (std::size_t i = first; i < starts.size(); ++i) {
        const int end = i + 1 < starts.size() ? starts[i + 1] : data.size();
        if (end > position)
            break;
        ++whole;
    }
    return whole;
}
