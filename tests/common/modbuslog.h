#pragma once

// Logs of Modbus traffic for the row colours, the response times and the statistics: events
// written through the protocol's own writer, frames given in hex.

#include "modbus.h"
#include "packets.h"

#include <QByteArray>
#include <QStringList>

#include <msgpack.hpp>

namespace modbuslog {

// 2026-12-21 10:00:00 UTC: the time of the first event.
const qint64 startSec = 1797847200;

// An RTU frame in hex with its CRC appended, low byte first.
inline QByteArray rtu(QByteArray hex)
{
    const QByteArray bytes = QByteArray::fromHex(hex.replace(' ', ""));
    const std::uint16_t crc =
        modbusCrc(reinterpret_cast<const std::uint8_t *>(bytes.data()), std::size_t(bytes.size()));
    return bytes.toHex() + QByteArray::number(crc & 0xFF, 16).rightJustified(2, '0')
           + QByteArray::number(crc >> 8, 16).rightJustified(2, '0');
}

// A TCP frame in hex: the MBAP header (transaction id, protocol 0, the length) before the
// unit and the PDU given in hex.
inline QByteArray mbap(quint16 tid, quint8 unit, QByteArray pdu)
{
    const QByteArray bytes = QByteArray::fromHex(pdu.replace(' ', ""));
    QByteArray frame;
    frame += char(tid >> 8);
    frame += char(tid & 0xFF);
    frame += QByteArray(2, '\0');
    frame += char((bytes.size() + 1) >> 8);
    frame += char((bytes.size() + 1) & 0xFF);
    frame += char(unit);
    return (frame + bytes).toHex();
}

// A traffic event of class T, `msecs` after the start; `hex` is its buffer, blanks ignored.
template <typename T>
QByteArray frameEvent(quint32 id, qint64 msecs, const char *client, quint16 tcpPort,
                      quint8 rs485Port, QByteArray hex)
{
    T packet;
    packet.value102 = 1;
    packet.id = id;
    packet.timeSec = startSec + msecs / 1000;
    packet.timeMsec = quint16(msecs % 1000);
    packet.clientAddress = client;
    packet.tcpPort = tcpPort;
    packet.rs485Port = rs485Port;
    const QByteArray bytes = QByteArray::fromHex(hex.replace(' ', ""));
    packet.buffer.assign(bytes.begin(), bytes.end());
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> packer(buffer);
    writePacket(packer, packet);
    return QByteArray(buffer.data(), int(buffer.size()));
}

const char *const clientA = "10.0.0.1:50001";
const char *const clientB = "10.0.0.2:50002";

// A log written event by event for pairing exchanges: ids count from 1, times are ms after
// the start, TCP port 502 and RS-485 port 1 unless given.
struct TrafficLog {
    QByteArray bytes;
    quint32 id = 0;
    quint16 tcpPort = 502;
    quint8 rs485Port = 1;

    TrafficLog &tcpRequest(qint64 ms, quint16 tid, const char *pdu, const char *client = clientA,
                           quint8 unit = 1)
    {
        bytes +=
            frameEvent<EventTCPRequest>(++id, ms, client, tcpPort, rs485Port, mbap(tid, unit, pdu));
        return *this;
    }
    TrafficLog &tcpResponse(qint64 ms, quint16 tid, const char *pdu, const char *client = clientA,
                            quint8 unit = 1)
    {
        bytes += frameEvent<EventTCPResponse>(++id, ms, client, tcpPort, rs485Port,
                                              mbap(tid, unit, pdu));
        return *this;
    }
    TrafficLog &rtuRequest(qint64 ms, const char *pdu, const char *client = clientA)
    {
        bytes += frameEvent<EventSerialRequest>(++id, ms, client, tcpPort, rs485Port,
                                                rtu("01" + QByteArray(pdu)));
        return *this;
    }
    TrafficLog &rtuResponse(qint64 ms, const char *pdu, const char *client = clientA)
    {
        bytes += frameEvent<EventSerialResponse>(++id, ms, client, tcpPort, rs485Port,
                                                 rtu("01" + QByteArray(pdu)));
        return *this;
    }
    // A frame exactly as given, CRC and MBAP header included.
    template <typename T>
    TrafficLog &raw(qint64 ms, const char *frame)
    {
        bytes += frameEvent<T>(++id, ms, clientA, tcpPort, rs485Port, frame);
        return *this;
    }
};

// One exchange of every status, a second apart, in the order ExchangeStatus has them but for
// ok first and no line response last (ids 1-4 ok, 5-8 exception, 9-12 bad CRC, 13-16
// malformed, 17-18 not forwarded, 19-21 no TCP response, 22-25 mismatch, 26 unmatched, 27-28
// no line response).
inline QByteArray everyStatusLog()
{
    TrafficLog log;
    log.tcpRequest(0, 1, "03 0000 0002")
        .rtuRequest(5, "03 0000 0002")
        .rtuResponse(25, "03 04 000A 000B")
        .tcpResponse(30, 1, "03 04 000A 000B");
    log.tcpRequest(1000, 2, "03 0100 0001")
        .rtuRequest(1004, "03 0100 0001")
        .rtuResponse(1020, "83 02")
        .tcpResponse(1022, 2, "83 02");
    log.tcpRequest(2000, 3, "03 0000 0001")
        .rtuRequest(2003, "03 0000 0001")
        .raw<EventSerialResponse>(2020, "01 03 02 0007 0000")
        .tcpResponse(2025, 3, "03 02 0007");
    log.tcpRequest(3000, 4, "03 0000 0001")
        .rtuRequest(3003, "03 0000 0001")
        .rtuResponse(3020, "03 02 0007")
        .raw<EventTCPResponse>(3025, "0004 0000 0009 01 03 02 0007");
    log.tcpRequest(4000, 5, "03 0000 0005").tcpResponse(4002, 5, "03 0A 0000 0000 0000 0000 0000");
    log.tcpRequest(5000, 6, "04 0000 0001")
        .rtuRequest(5003, "04 0000 0001")
        .rtuResponse(5009, "04 02 0001");
    log.tcpRequest(6000, 7, "03 0000 0001")
        .rtuRequest(6003, "03 0000 0001")
        .rtuResponse(6020, "03 02 0007")
        .tcpResponse(6025, 7, "03 02 0008");
    log.tcpResponse(7000, 99, "03 02 0001");
    log.tcpRequest(8000, 8, "06 0001 0003").rtuRequest(8002, "06 0001 0003");
    return log.bytes;
}

// Requests and responses on two TCP ports and two RS-485 ports, with every count of the
// statistics above zero somewhere: exceptions, a bad CRC, a wrong MBAP length, a request
// never answered, one asked again before its answer, a response without a request. The
// response times, in row order, are in `times` ("" for a row that has none).
inline QByteArray mixedLog(QStringList *times = nullptr)
{
    const char *a = "192.168.1.10:50312";
    const char *b = "192.168.1.11:50400";
    QByteArray log;
    QStringList t;
    auto add = [&](const QByteArray &bytes, const char *time) {
        log += bytes;
        t << QString::fromLatin1(time);
    };
    // Two clients with the same transaction id on one port: each gets its own answer.
    add(frameEvent<EventTCPRequest>(1, 0, a, 502, 1, "0001 0000 0006 01 03 007C 0002"), "");
    add(frameEvent<EventTCPRequest>(2, 10, b, 502, 1, "0001 0000 0006 01 03 0000 0001"), "");
    add(frameEvent<EventTCPResponse>(3, 40, b, 502, 1, "0001 0000 0005 01 03 02 0007"), "30");
    add(frameEvent<EventTCPResponse>(4, 171, a, 502, 1, "0001 0000 0007 01 03 04 000A 0102"),
        "171");
    // An exception, answering its request.
    add(frameEvent<EventTCPRequest>(5, 300, a, 501, 2, "0002 0000 0006 01 03 0100 0001"), "");
    add(frameEvent<EventTCPResponse>(6, 345, a, 501, 2, "0002 0000 0003 01 83 02"), "45");
    // A response nobody asked for, and one whose MBAP length is wrong.
    add(frameEvent<EventTCPResponse>(7, 400, a, 501, 2, "0009 0000 0003 01 83 04"), "");
    add(frameEvent<EventTCPRequest>(8, 500, b, 501, 2, "0003 0000 0009 01 03 0000 0001"), "");
    add(frameEvent<EventTCPResponse>(9, 520, b, 501, 2, "0003 0000 0005 01 03 02 0001"), "20");
    // The same transaction twice before the answer: the first went unanswered.
    add(frameEvent<EventTCPRequest>(10, 600, a, 502, 1, "0004 0000 0006 01 03 0000 0001"), "");
    add(frameEvent<EventTCPRequest>(11, 700, a, 502, 1, "0004 0000 0006 01 03 0000 0001"), "");
    add(frameEvent<EventTCPResponse>(12, 712, a, 502, 1, "0004 0000 0005 01 03 02 0001"), "12");
    // RS-485: an answer, an exception, a bad CRC, a request never answered.
    add(frameEvent<EventSerialRequest>(13, 800, a, 502, 1, rtu("01 03 0000 0001")), "");
    add(frameEvent<EventSerialResponse>(14, 835, a, 502, 1, rtu("01 03 02 0007")), "35");
    add(frameEvent<EventSerialRequest>(15, 900, a, 501, 2, rtu("02 06 0001 0003")), "");
    add(frameEvent<EventSerialResponse>(16, 920, a, 501, 2, rtu("02 86 03")), "20");
    add(frameEvent<EventSerialRequest>(17, 1000, a, 501, 2, "02 03 0000 0001 0000"), "");
    add(frameEvent<EventSerialResponse>(18, 1100, a, 501, 2, rtu("02 03 02 0001")), "100");
    add(frameEvent<EventSerialRequest>(19, 1200, a, 502, 1, rtu("01 03 0000 0002")), "");
    // Left waiting at the end.
    add(frameEvent<EventTCPRequest>(20, 1300, b, 502, 1, "0005 0000 0006 01 03 0000 0001"), "");
    if (times)
        *times = t;
    return log;
}

} // namespace modbuslog
