#include "packetsqueue.h"

#include "diagnostics.h"
#include "errors.h"
#include "keymap.h"
#include "packetheader.h"
#include "packets.h"
#include "valuereader.h"
#include "valuescan.h"

#include <memory>

PacketsQueue::~PacketsQueue() = default;

std::int32_t PacketsQueue::parse(const char *data, std::int32_t length, PacketList &packets,
                                 std::int32_t *consumed, std::int32_t *notArray)
{
    if (consumed)
        *consumed = 0;
    if (notArray)
        *notArray = -1;
    const std::size_t size = length > 0 ? static_cast<std::size_t>(length) : 0;
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    std::size_t offset = 0;
    std::int32_t count = 0;

    try {
        // One zone for the whole call, emptied before each value: a value's memory lives
        // until the next one is read. A packet's objects take about 600 bytes; a chunk below
        // the C library's large-request size (1008 bytes) keeps it from merging all the small
        // blocks freed since, the previous call's packets among them, on every call.
        msgpack::zone zone(960);
        ValueReader reader;
        bool zoneUsed = false;
        while (offset < size) {
            if (consumed)
                *consumed = static_cast<std::int32_t>(offset);
            if (zoneUsed)
                zone.clear();
            zoneUsed = true;
            msgpack::object value;
            std::size_t extent = 0;
            if (!reader.read(data + offset, size - offset, zone, value, extent)) {
                // Rare: tell a value cut off by the block's end (or claiming more than is
                // left) from a malformed one, exactly and without building it.
                if (scanValue(bytes + offset, size - offset, extent) == ValueScan::Incomplete)
                    return count;
                throw ParseError();
            }
            offset += extent;

            if (value.type != msgpack::type::ARRAY) {
                if (notArray)
                    *notArray = static_cast<std::int32_t>(offset - extent);
                offset = size; // the rest of the block is discarded
                break;
            }
            if (value.via.array.size != 2)
                throw BadCast();
            KeyMap headerMap(value.via.array.ptr[0]);
            KeyMap bodyMap(value.via.array.ptr[1]);
            PacketHeader header;
            header.unpack(headerMap);
            std::unique_ptr<BasicPacket> packet(newPacket(header.type));
            if (!packet)
                continue;
            packet->unpack(bodyMap); // on a throw the half-read packet goes with the unique_ptr
            packets.push_back(packet.get());
            packet.release();
            ++count;
        }
    } catch (const BadCast &) {
        throw;
    } catch (const ParseError &) {
        throw;
    } catch (const BadAllocation &) {
        throw;
    } catch (const msgpack::type_error &) {
        throw BadCast();
    } catch (const msgpack::unpack_error &) {
        throw ParseError();
    } catch (const std::bad_alloc &) {
        throw BadAllocation();
    }
    if (consumed)
        *consumed = static_cast<std::int32_t>(offset);
    return count;
}

namespace {

// The factory for both ways in: createPacket stamps events with the clock, the decoder gives
// them the time of their body.
template <typename... Time>
BasicPacket *makePacket(std::uint32_t type, Time... time)
{
    switch (type) {
    case Connection:
        return new EventConnection(time...);
    case TcpRequest:
        return new EventTCPRequest(time...);
    case GenericResponse:
        return new ResponseGeneric;
    case TcpResponse:
        return new EventTCPResponse(time...);
    case SerialRequest:
        return new EventSerialRequest(time...);
    case SerialResponse:
        return new EventSerialResponse(time...);
    }
    diagnosticPrintf("Error - packet type %u unknown\n", type);
    return nullptr;
}

} // namespace

BasicPacket *PacketsQueue::createPacket(std::uint32_t type)
{
    return makePacket(type);
}

BasicPacket *PacketsQueue::newPacket(std::uint32_t type)
{
    return makePacket(type, TimeFromBody());
}
