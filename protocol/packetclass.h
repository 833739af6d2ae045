#pragma once

#include <cstdint>

class BasicPacket;

// The class of a packet, found by testing its class (not its type number, which only
// chooses labels). The order matters nowhere.
enum class PacketClass : std::uint8_t {
    BasicPacket,
    BasicEvent,
    EventConnection,
    EventTCPRequest,
    EventTCPResponse,
    EventSerialRequest,
    EventSerialResponse,
    BasicCommand,
    ResponseGeneric,
};

PacketClass packetClassOf(const BasicPacket &packet);

// "EventSerialRequest"
const char *packetClassName(PacketClass packetClass);

// Events carry an id and a time.
bool isEvent(PacketClass packetClass);
// EventTCPRequest and its three subclasses: a message passing a TCP or RS-485 port.
bool isTraffic(PacketClass packetClass);
