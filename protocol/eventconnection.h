#pragma once

#include "basicevent.h"

#include <string>

// A TCP client connected to one of the device's ports: its IP address and port.
class EventConnection : public BasicEvent {
public:
    EventConnection();
    explicit EventConnection(TimeFromBody);
    ~EventConnection() override;

    void packFields(MsgPackMap &map) const override;
    void unpackFields(MsgPackMap &map) override;

    std::string ipAddress; // bytes as received; read as UTF-8
    std::uint32_t ipPort = 0;
};
