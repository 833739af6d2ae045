/*
 * Maps a packet's dynamic C++ class to a PacketClass value, by exact typeid first and by
 * dynamic_cast when that finds nothing. The switches further down work on that value alone, giving
 * its name or sorting it into events and traffic. A new class therefore needs its place in
 * packetClassOf and in each switch that should know it.
 */
#include "packetclass.h"

#include "basiccommand.h"
#include "eventconnection.h"
#include "eventtcprequest.h"
#include "responsegeneric.h"

#include <typeinfo>

PacketClass packetClassOf(const BasicPacket &packet)
{
    // The exact classes first: one type comparison each instead of a walk of the tree.
    const std::type_info &type = typeid(packet);
    // BasicPacket is polymorphic, so typeid names the object's real class. Equality holds for that
    // class alone: one derived from EventTCPRequest falls through to the casts.
    if (type == typeid(EventTCPRequest))
        return PacketClass::EventTCPRequest;
    if (type == typeid(EventSerialRequest))
        return PacketClass::EventSerialRequest;
    if (type == typeid(EventSerialResponse))
        return PacketClass::EventSerialResponse;
    if (type == typeid(EventTCPResponse))
        return PacketClass::EventTCPResponse;
    if (type == typeid(EventConnection))
        return PacketClass::EventConnection;
    // A plain BasicEvent or BasicCommand has no exact test and is found by the casts below.
    if (type == typeid(ResponseGeneric))
        return PacketClass::ResponseGeneric;
    // A class derived elsewhere: its nearest known base, subclasses before EventTCPRequest.
    if (dynamic_cast<const EventTCPResponse *>(&packet))
        return PacketClass::EventTCPResponse;
    if (dynamic_cast<const EventSerialRequest *>(&packet))
        return PacketClass::EventSerialRequest;
    if (dynamic_cast<const EventSerialResponse *>(&packet))
        return PacketClass::EventSerialResponse;
    if (dynamic_cast<const EventTCPRequest *>(&packet))
        return PacketClass::EventTCPRequest;
    if (dynamic_cast<const EventConnection *>(&packet))
        return PacketClass::EventConnection;
    if (dynamic_cast<const ResponseGeneric *>(&packet))
        return PacketClass::ResponseGeneric;
    // Behind the narrower event classes, so it gets only the events that none of them matched.
    if (dynamic_cast<const BasicEvent *>(&packet))
        return PacketClass::BasicEvent;
    if (dynamic_cast<const BasicCommand *>(&packet))
        return PacketClass::BasicCommand;
    return PacketClass::BasicPacket;
}

// The names are string literals: they stay valid for the whole run and must not be freed.
const char *packetClassName(PacketClass packetClass)
{
    // Without a default label, compilers that warn about unhandled enumerators point here when
    // PacketClass grows.
    switch (packetClass) {
    case PacketClass::BasicPacket:
        return "BasicPacket";
    case PacketClass::BasicEvent:
        return "BasicEvent";
    case PacketClass::EventConnection:
        return "EventConnection";
    case PacketClass::EventTCPRequest:
        return "EventTCPRequest";
    case PacketClass::EventTCPResponse:
        return "EventTCPResponse";
    case PacketClass::EventSerialRequest:
        return "EventSerialRequest";
    case PacketClass::EventSerialResponse:
        return "EventSerialResponse";
    case PacketClass::BasicCommand:
        return "BasicCommand";
    case PacketClass::ResponseGeneric:
        return "ResponseGeneric";
    }
    // Reached only by a value that is none of the enumerators, such as one cast from an integer.
    return "BasicPacket";
}

bool isEvent(PacketClass packetClass)
{
    switch (packetClass) {
    case PacketClass::BasicEvent:
    case PacketClass::EventConnection:
    case PacketClass::EventTCPRequest:
    case PacketClass::EventTCPResponse:
    case PacketClass::EventSerialRequest:
    case PacketClass::EventSerialResponse:
        return true;
    // A class added to PacketClass counts as no event until it is listed above.
    default:
        return false;
    }
}

// The four classes here are also in isEvent's list, so traffic implies an event; EventConnection
// is an event but not traffic.
bool isTraffic(PacketClass packetClass)
{
    switch (packetClass) {
    case PacketClass::EventTCPRequest:
    case PacketClass::EventTCPResponse:
    case PacketClass::EventSerialRequest:
    case PacketClass::EventSerialResponse:
        return true;
    default:
        return false;
    }
}
