/*
 * Finds the byte range of each packet by scanning the block value by value. Equal counts of values
 * and packets are taken as a one-to-one match; otherwise each value is decoded alone, and only
 * those that give exactly one packet are kept, with their ranges.
 */
#include "packetextents.h"

#include "diagnostics.h"
#include "packetsqueue.h"
#include "valuescan.h"

#include <exception>

void packetExtents(const char *data, std::size_t size, PacketList &packets,
                   std::vector<std::pair<std::size_t, std::size_t>> &extents)
{
    extents.clear();
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    std::size_t offset = 0;
    while (offset < size) {
        std::size_t extent = 0;
        if (scanValue(bytes + offset, size - offset, extent) != ValueScan::Complete)
            break; // not so for a stream's logData
        extents.emplace_back(offset, offset + extent);
        offset += extent;
    }
    if (extents.size() == packets.size())
        return;

    // The decoder's own answer for each value; its lines were written the first time.
    const bool shown = diagnosticsShown();
    setDiagnosticsShown(false);
    PacketsQueue queue;
    PacketList single;
    std::vector<std::pair<std::size_t, std::size_t>> kept;
    PacketList fresh;
    kept.reserve(extents.size());
    fresh.reserve(extents.size());
    for (const auto &value : extents) {
        try {
            queue.parse(data + value.first, std::int32_t(value.second - value.first), single);
        } catch (const std::exception &) {
            // A throw may leave packets behind; once they are freed, the value counts as having
            // none.
            deletePackets(single);
        }
        if (single.size() == 1) {
            fresh.push_back(single.front());
            kept.push_back(value);
        } else {
            deletePackets(single);
        }
        // Clears the list only: its packet now belongs to fresh or is already freed.
        single.clear();
    }
    setDiagnosticsShown(shown);
    // Freed before the swap, which moves the old list into a local.
    deletePackets(packets);
    packets.swap(fresh);
    extents.swap(kept);
}
