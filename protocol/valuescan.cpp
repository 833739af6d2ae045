#include "valuescan.h"

#include <cstdint>

namespace {

std::uint32_t bigEndian(const unsigned char *p, int n)
{
    std::uint32_t value = 0;
    for (int i = 0; i < n; ++i)
        value = (value << 8) | p[i];
    return value;
}

} // namespace

ValueScan scanValue(const unsigned char *data, std::size_t length, std::size_t &extent)
{
    std::uint64_t remaining[maxValueDepth]; // items still to come in each open container
    int depth = 0;
    // Bytes the open containers still need at least: one for every item to come. Always at
    // most the bytes left, so every claim below is bounded by the block's size.
    std::size_t promised = 0;
    std::size_t pos = 0;

    for (;;) {
        if (pos >= length)
            return ValueScan::Incomplete;
        if (depth > 0) {
            --remaining[depth - 1];
            --promised;
        }
        unsigned char byte = data[pos++];
        std::size_t left = length - pos - promised; // what this item may still take

        std::size_t payload = 0;    // bytes after the header and its length field
        std::uint64_t items = 0;    // for a container: items to come, keys and values apart
        bool container = false;
        int lengthBytes = 0;        // size of the length or count field
        std::size_t extra = 0;      // the type byte of an ext

        if (byte <= 0x7F || byte >= 0xE0) {
        } else if (byte <= 0x8F) {
            container = true;
            items = 2u * (byte & 0x0F);
        } else if (byte <= 0x9F) {
            container = true;
            items = byte & 0x0F;
        } else if (byte <= 0xBF) {
            payload = byte & 0x1F;
        } else {
            switch (byte) {
            case 0xC0: case 0xC2: case 0xC3: break;
            case 0xC1: return ValueScan::Malformed;
            case 0xC4: case 0xD9: lengthBytes = 1; break;
            case 0xC5: case 0xDA: lengthBytes = 2; break;
            case 0xC6: case 0xDB: lengthBytes = 4; break;
            case 0xC7: lengthBytes = 1; extra = 1; break;
            case 0xC8: lengthBytes = 2; extra = 1; break;
            case 0xC9: lengthBytes = 4; extra = 1; break;
            case 0xCA: payload = 4; break;
            case 0xCB: payload = 8; break;
            case 0xCC: case 0xD0: payload = 1; break;
            case 0xCD: case 0xD1: payload = 2; break;
            case 0xCE: case 0xD2: payload = 4; break;
            case 0xCF: case 0xD3: payload = 8; break;
            case 0xD4: payload = 2; break;
            case 0xD5: payload = 3; break;
            case 0xD6: payload = 5; break;
            case 0xD7: payload = 9; break;
            case 0xD8: payload = 17; break;
            case 0xDC: container = true; lengthBytes = 2; break;
            case 0xDD: container = true; lengthBytes = 4; break;
            case 0xDE: container = true; lengthBytes = 2; items = 1; break;
            case 0xDF: container = true; lengthBytes = 4; items = 1; break;
            }
        }

        if (lengthBytes) {
            if (left < static_cast<std::size_t>(lengthBytes))
                return ValueScan::Incomplete;
            std::uint32_t n = bigEndian(data + pos, lengthBytes);
            pos += lengthBytes;
            left -= lengthBytes;
            if (container)
                items = items ? 2u * std::uint64_t(n) : n; // items was 1 for maps
            else
                payload = std::size_t(n) + extra;
        }

        if (container) {
            if (depth == maxValueDepth)
                return ValueScan::Malformed;
            if (items > left)
                return ValueScan::Incomplete;
            if (items > 0) {
                remaining[depth++] = items;
                promised += static_cast<std::size_t>(items);
            }
        } else {
            if (payload > left)
                return ValueScan::Incomplete;
            pos += payload;
        }

        while (depth > 0 && remaining[depth - 1] == 0)
            --depth;
        if (depth == 0) {
            extent = pos;
            return ValueScan::Complete;
        }
    }
}
