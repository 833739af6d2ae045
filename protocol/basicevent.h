#pragma once

#include "basicpacket.h"

// Construction by the decoder, which sets the time from the body straight away: the clock
// is not read for it.
struct TimeFromBody {};

// The base of what the device reports happened (connections, traffic): each event has its
// number and the time it happened.
class BasicEvent : public BasicPacket {
public:
    BasicEvent();
    explicit BasicEvent(TimeFromBody) {}

    void packFields(MsgPackMap &map) const override;
    void unpackFields(MsgPackMap &map) override;

    // In this order the three fill 14 bytes after the packet's 16, and a subclass's first
    // small field fits in the 2 left over.
    std::int64_t timeSec = 0; // seconds since 1970-01-01 00:00 UTC
    std::uint32_t id = 0;
    std::uint16_t timeMsec = 0; // not limited to 0..999 when read
};

// The event time as the device window makes it: the low 32 bits of timeSec as unsigned
// seconds since 1970 plus timeMsec milliseconds (which may exceed 999).
inline std::int64_t eventMsecs(std::int64_t timeSec, std::uint16_t timeMsec)
{
    return std::int64_t(std::uint32_t(timeSec)) * 1000 + timeMsec;
}
inline std::int64_t eventMsecs(const BasicEvent &event)
{
    return eventMsecs(event.timeSec, event.timeMsec);
}
