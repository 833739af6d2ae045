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

// One exchange of every status, each on its own, in this order of their starts (ms after
// startSec): ok (0), exception 2 (100), bad-crc (200), malformed (300), no-line-response
// (400), not-forwarded (500), no-tcp-response (600), mismatch (700), and two unmatched
// responses at 800, an RS-485 one before a TCP one. A connection (id 1) comes first and a
// command response after the malformed exchange; the traffic events have ids 2 to 29:
//   ok 2,3,4,5 rt=35 line=25        exception 6,7,8,9 rt=25 line=16
//   bad-crc 10,11,12,13 rt=25 line=17   malformed 14,15,16,17 rt=30 line=18
//   no-line-response 18,19          not-forwarded 20
//   no-tcp-response 21,22,23 line=18    mismatch 24,25,26,27 rt=26 line=18
//   unmatched 28 (RS-485 port 3), unmatched 29 (TCP port 504)
// The no-line-response and not-forwarded exchanges are decided at the end of the log only.
inline QByteArray everyStatusLog()
{
    const char *a = "192.168.1.10:50312";
    const char *b = "192.168.1.11:50400";
    EventConnection connection;
    connection.value102 = 1;
    connection.id = 1;
    connection.timeSec = startSec;
    connection.ipAddress = "192.168.1.10";
    connection.ipPort = 50312;
    ResponseGeneric command;
    command.value501 = 2;
    command.value502 = 100;
    auto bytes = [](const BasicPacket &packet) {
        msgpack::sbuffer buffer;
        msgpack::packer<msgpack::sbuffer> packer(buffer);
        writePacket(packer, packet);
        return QByteArray(buffer.data(), int(buffer.size()));
    };
    return bytes(connection)
           // ok
           + frameEvent<EventTCPRequest>(2, 0, a, 502, 1, mbap(1, 1, "03 0000 0002"))
           + frameEvent<EventSerialRequest>(3, 5, a, 502, 1, rtu("01 03 0000 0002"))
           + frameEvent<EventSerialResponse>(4, 30, a, 502, 1, rtu("01 03 04 000A 000B"))
           + frameEvent<EventTCPResponse>(5, 35, a, 502, 1, mbap(1, 1, "03 04 000A 000B"))
           // exception 2 from the line, passed on
           + frameEvent<EventTCPRequest>(6, 100, a, 501, 2, mbap(2, 5, "06 0010 0003"))
           + frameEvent<EventSerialRequest>(7, 104, a, 501, 2, rtu("05 06 0010 0003"))
           + frameEvent<EventSerialResponse>(8, 120, a, 501, 2, rtu("05 86 02"))
           + frameEvent<EventTCPResponse>(9, 125, a, 501, 2, mbap(2, 5, "86 02"))
           // the line's answer with a wrong CRC
           + frameEvent<EventTCPRequest>(10, 200, b, 502, 1, mbap(7, 1, "03 0001 0001"))
           + frameEvent<EventSerialRequest>(11, 203, b, 502, 1, rtu("01 03 0001 0001"))
           + frameEvent<EventSerialResponse>(12, 220, b, 502, 1, "01 03 02 0007 0000")
           + frameEvent<EventTCPResponse>(13, 225, b, 502, 1, mbap(7, 1, "03 02 0007"))
           // the client's answer with an MBAP length of 9 for 5 bytes
           + frameEvent<EventTCPRequest>(14, 300, b, 503, 3, mbap(8, 1, "04 0000 0001"))
           + frameEvent<EventSerialRequest>(15, 302, b, 503, 3, rtu("01 04 0000 0001"))
           + frameEvent<EventSerialResponse>(16, 320, b, 503, 3, rtu("01 04 02 0001"))
           + frameEvent<EventTCPResponse>(17, 330, b, 503, 3, "0008 0000 0009 01 04 02 0001")
           + bytes(command)
           // the line never answers, nor the gateway
           + frameEvent<EventTCPRequest>(18, 400, a, 504, 4, mbap(3, 2, "03 0000 0001"))
           + frameEvent<EventSerialRequest>(19, 405, a, 504, 4, rtu("02 03 0000 0001"))
           // never forwarded, never answered
           + frameEvent<EventTCPRequest>(20, 500, b, 501, 2, mbap(9, 1, "03 0064 0001"))
           // the line answers, the client hears nothing
           + frameEvent<EventTCPRequest>(21, 600, a, 502, 1, mbap(4, 1, "03 0002 0001"))
           + frameEvent<EventSerialRequest>(22, 603, a, 502, 1, rtu("01 03 0002 0001"))
           + frameEvent<EventSerialResponse>(23, 621, a, 502, 1, rtu("01 03 02 0009"))
           // the client is told another value than the line's
           + frameEvent<EventTCPRequest>(24, 700, b, 502, 1, mbap(10, 1, "03 0003 0001"))
           + frameEvent<EventSerialRequest>(25, 702, b, 502, 1, rtu("01 03 0003 0001"))
           + frameEvent<EventSerialResponse>(26, 720, b, 502, 1, rtu("01 03 02 0005"))
           + frameEvent<EventTCPResponse>(27, 726, b, 502, 1, mbap(10, 1, "03 02 0006"))
           // answers nobody asked for
           + frameEvent<EventSerialResponse>(28, 800, a, 503, 3, rtu("01 03 02 0001"))
           + frameEvent<EventTCPResponse>(29, 800, b, 504, 4, mbap(11, 1, "03 02 0001"));
}

} // namespace modbuslog
