/*
 * Passes the frame already decoded for a kept Modbus record to the statistics, and writes the
 * response time they return into that record.
 */
#include "modbusrowstats.h"

#include "basicevent.h"
#include "eventtcprequest.h"
#include "packetrows.h"

void ModbusRowStats::recordKept(PacketRows &rows, int record, const BasicPacket &packet)
{
    // Only traffic of a Modbus kind has a frame.
    const ModbusFrame *frame = rows.lastFrame();
    if (!frame)
        return;
    // The cast relies on the check above.
    const auto &traffic = static_cast<const EventTCPRequest &>(packet);
    const std::optional<std::int64_t> after = modbus.add(
        *frame, traffic.clientAddress, traffic.tcpPort, traffic.rs485Port, eventMsecs(traffic));
    if (after)
        rows.setResponseMsecs(record, *after);
}
