/*
 * Packs, unpacks and prints traffic events. Keys 301 to 304 follow the base event's keys; the
 * three subclasses inherit that unchanged and only replace the type number set by their base's
 * constructor. The hexadecimal text of the payload comes from hexBytes.
 */
#include "eventtcprequest.h"

#include "conversions.h"
#include "msgpackmap.h"
#include "packettype.h"

EventTCPRequest::EventTCPRequest()
{
    type = TcpRequest;
}

EventTCPRequest::EventTCPRequest(TimeFromBody time) : BasicEvent(time)
{
    type = TcpRequest;
}

EventTCPRequest::~EventTCPRequest() = default;

void EventTCPRequest::packFields(MsgPackMap &map) const
{
    BasicEvent::packFields(map);
    map.put(301, strObject(map.newZone(), clientAddress));
    map.put(302, unsignedObject(tcpPort));
    map.put(303, unsignedObject(rs485Port));
    // The payload is written as bin and the address as str, though toBytes accepts either when
    // reading.
    map.put(304, binObject(map.newZone(), buffer));
}

void EventTCPRequest::unpackFields(MsgPackMap &map)
{
    BasicEvent::unpackFields(map);
    toBytes(map.take(301), clientAddress);
    tcpPort = toUInt16(map.take(302));
    rs485Port = toUInt8(map.take(303));
    toBytes(map.take(304), buffer);
}

std::string EventTCPRequest::bufferHex(std::string_view separator) const
{
    return hexBytes(buffer.data(), buffer.size(), separator);
}

std::string hexBytes(const std::uint8_t *bytes, std::size_t size, std::string_view separator)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    // For no bytes the length below would subtract a separator from zero.
    if (size == 0)
        return text;
    const std::size_t step = 2 + separator.size();
    // Every byte but the last is followed by a separator: 3 bytes with a one-character separator
    // take 3 * 3 - 1 = 8 characters.
    text.resize(size * step - separator.size());
    char *out = text.data();
    for (std::size_t i = 0; i < size; ++i, out += step) {
        out[0] = digits[bytes[i] >> 4];
        out[1] = digits[bytes[i] & 0x0F];
        // The text ends with the last byte's digits, so a separator there would be written past
        // it.
        if (i + 1 < size)
            separator.copy(out + 2, separator.size());
    }
    return text;
}

EventTCPResponse::EventTCPResponse()
{
    type = TcpResponse;
}

EventTCPResponse::EventTCPResponse(TimeFromBody time) : EventTCPRequest(time)
{
    type = TcpResponse;
}

EventSerialRequest::EventSerialRequest()
{
    type = SerialRequest;
}

EventSerialRequest::EventSerialRequest(TimeFromBody time) : EventTCPRequest(time)
{
    type = SerialRequest;
}

EventSerialResponse::EventSerialResponse()
{
    type = SerialResponse;
}

EventSerialResponse::EventSerialResponse(TimeFromBody time) : EventTCPRequest(time)
{
    type = SerialResponse;
}
