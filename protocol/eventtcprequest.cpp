#include "eventtcprequest.h"

#include "conversions.h"
#include "msgpackmap.h"
#include "packettype.h"

EventTCPRequest::EventTCPRequest()
{
    type = TcpRequest;
}

void EventTCPRequest::packFields(MsgPackMap &map) const
{
    BasicEvent::packFields(map);
    map.put(301, strObject(map.newZone(), clientAddress));
    map.put(302, unsignedObject(tcpPort));
    map.put(303, unsignedObject(rs485Port));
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

std::string EventTCPRequest::bufferHex() const
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    if (buffer.empty())
        return text;
    text.resize(buffer.size() * 3 - 1, ' ');
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        text[i * 3] = digits[buffer[i] >> 4];
        text[i * 3 + 1] = digits[buffer[i] & 0x0F];
    }
    return text;
}

EventTCPResponse::EventTCPResponse()
{
    type = TcpResponse;
}

EventSerialRequest::EventSerialRequest()
{
    type = SerialRequest;
}

EventSerialResponse::EventSerialResponse()
{
    type = SerialResponse;
}
