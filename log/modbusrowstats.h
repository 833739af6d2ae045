#pragma once

#include "modbusstats.h"

class BasicPacket;
class PacketRows;

// The Modbus statistics of a window's rows, kept by listening to the records as the rows keep
// them: a traffic record is counted from the frame the rows decoded for it, not decoded
// again, and a response that answers a waiting request gives its record the time it came
// after that request.
class ModbusRowStats {
public:
    // The record `rows` kept last, made of `packet`.
    void recordKept(PacketRows &rows, int record, const BasicPacket &packet);
    // Of every record so far, in arrival order.
    const ModbusStats &stats() const { return modbus; }

private:
    ModbusStats modbus;
};
