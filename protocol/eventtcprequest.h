#pragma once

#include "basicevent.h"
#include "packettype.h"
#include "smallbytes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A message passing one of the device's TCP or RS-485 ports. The three subclasses carry the
// same fields and differ only in class and type number.
class EventTCPRequest : public BasicEvent {
public:
    EventTCPRequest();
    explicit EventTCPRequest(TimeFromBody time) : BasicEvent(time) { type = TcpRequest; }

    void packFields(MsgPackMap &map) const override;
    void unpackFields(MsgPackMap &map) override;

    // "00 0A FF": two upper-case digits a byte, single blanks between, empty for no bytes;
    // zvb-dump's machine formats want no blanks.
    std::string bufferHex(std::string_view separator = " ") const;

    // In this order a traffic event takes 128 bytes, two cache lines.
    std::uint16_t tcpPort = 0;
    std::string clientAddress; // bytes as received; read as UTF-8
    std::uint8_t rs485Port = 0;
    SmallBytes buffer;
};

class EventTCPResponse : public EventTCPRequest {
public:
    EventTCPResponse();
    explicit EventTCPResponse(TimeFromBody time) : EventTCPRequest(time) { type = TcpResponse; }
};

class EventSerialRequest : public EventTCPRequest {
public:
    EventSerialRequest();
    explicit EventSerialRequest(TimeFromBody time) : EventTCPRequest(time) { type = SerialRequest; }
};

class EventSerialResponse : public EventTCPRequest {
public:
    EventSerialResponse();
    explicit EventSerialResponse(TimeFromBody time) : EventTCPRequest(time)
    {
        type = SerialResponse;
    }
};

// Two upper-case hexadecimal digits a byte, `separator` between bytes.
std::string hexBytes(const std::uint8_t *bytes, std::size_t size, std::string_view separator = " ");
