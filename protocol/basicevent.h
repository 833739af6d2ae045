#pragma once

#include "basicpacket.h"

// Construction by the decoder, which sets the time from the body straight away: the clock
// is not read for it.
struct TimeFromBody {
};

class BasicEvent : public BasicPacket {
public:
    BasicEvent();
    explicit BasicEvent(TimeFromBody) {}

    void packFields(MsgPackMap &map) const override;
    void unpackFields(MsgPackMap &map) override;

    // In this order the three fill 14 bytes after the packet's 16, and a subclass's first
    // small field fits in the 2 left over.
    std::int64_t timeSec = 0;   // seconds since 1970-01-01 00:00 UTC
    std::uint32_t id = 0;
    std::uint16_t timeMsec = 0; // not limited to 0..999 when read
};
