/*
 * Gives the connection event its type number, carries its address and port under keys 201 and 202
 * after the base event's keys, and writes a diagnostic line at creation and destruction.
 */
#include "eventconnection.h"

#include "conversions.h"
#include "diagnostics.h"
#include "msgpackmap.h"
#include "packettype.h"

EventConnection::EventConnection()
{
    type = Connection;
    diagnosticPrintf("Creating EventConnection\n");
}

// The time stays 0 until unpackFields reads it from the body.
EventConnection::EventConnection(TimeFromBody time) : BasicEvent(time)
{
    type = Connection;
    diagnosticPrintf("Creating EventConnection\n");
}

EventConnection::~EventConnection()
{
    diagnosticPrintf("Destroying EventConnection\n");
}

void EventConnection::packFields(MsgPackMap &map) const
{
    BasicEvent::packFields(map);
    map.put(201, strObject(map.newZone(), ipAddress));
    map.put(202, unsignedObject(ipPort));
}

void EventConnection::unpackFields(MsgPackMap &map)
{
    BasicEvent::unpackFields(map);
    toBytes(map.take(201), ipAddress);
    ipPort = toUInt32(map.take(202));
}
