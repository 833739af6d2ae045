#pragma once

#include "basiccommand.h"

// The device's answer to a command. Its field levels skip BasicPacket's keys 101 and 102,
// so it keeps the type its constructor set.
class ResponseGeneric : public BasicCommand {
public:
    ResponseGeneric();

    void packFields(MsgPackMap &map) const override;
    void unpackFields(MsgPackMap &map) override;

    std::uint32_t value501 = 0;
    std::uint32_t value502 = 0xFFFFFFFF;
};
