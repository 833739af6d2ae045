#include "packetsqueue.h"

#include "diagnostics.h"
#include "errors.h"
#include "keymap.h"
#include "packetheader.h"
#include "packets.h"
#include "valuescan.h"

#include <memory>

namespace {

// str, bin and ext refer into the caller's block instead of being copied.
bool referenceAll(msgpack::type::object_type, std::size_t, void *)
{
    return true;
}

} // namespace

PacketsQueue::~PacketsQueue() = default;

std::int32_t PacketsQueue::parse(const char *data, std::int32_t length, PacketList &packets,
                                 std::int32_t *consumed)
{
    const std::size_t size = length > 0 ? static_cast<std::size_t>(length) : 0;
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    std::size_t offset = 0;
    std::int32_t count = 0;

    try {
        // One zone for the whole call, emptied before each value: a value's memory lives
        // until the next one is read.
        msgpack::zone zone;
        bool zoneUsed = false;
        while (offset < size) {
            if (consumed)
                *consumed = static_cast<std::int32_t>(offset);
            std::size_t extent = 0;
            ValueScan scan = scanValue(bytes + offset, size - offset, extent);
            if (scan == ValueScan::Incomplete)
                return count;
            if (scan == ValueScan::Malformed)
                throw ParseError();

            if (zoneUsed)
                zone.clear();
            zoneUsed = true;
            std::size_t end = 0;
            bool referenced = false;
            msgpack::object value =
                msgpack::unpack(zone, data + offset, extent, end, referenced, referenceAll);
            if (end != extent)
                throw ParseError();
            offset += extent;

            if (value.type != msgpack::type::ARRAY) {
                offset = size; // the rest of the block is discarded
                break;
            }
            if (value.via.array.size != 2)
                throw BadCast();
            KeyMap headerMap(value.via.array.ptr[0]);
            KeyMap bodyMap(value.via.array.ptr[1]);
            PacketHeader header;
            header.unpack(headerMap);
            std::unique_ptr<BasicPacket> packet(createPacket(header.type));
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

BasicPacket *PacketsQueue::createPacket(std::uint32_t type)
{
    switch (type) {
    case Connection: return new EventConnection;
    case TcpRequest: return new EventTCPRequest;
    case GenericResponse: return new ResponseGeneric;
    case TcpResponse: return new EventTCPResponse;
    case SerialRequest: return new EventSerialRequest;
    case SerialResponse: return new EventSerialResponse;
    }
    diagnosticPrintf("Error - packet type %u unknown\n", type);
    return nullptr;
}
