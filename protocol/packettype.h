#pragma once

#include <cstdint>

// Packet type numbers carried under key 101 of every header.
enum PacketType : std::uint32_t {
    Connection = 1,
    TcpRequest = 2,
    GenericResponse = 3,
    TcpResponse = 4,
    SerialRequest = 5,
    SerialResponse = 6,
};
