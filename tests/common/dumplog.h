#pragma once

// Builds log files the way the device writes its replies, through the protocol's own writer.

#include "packetbytes.h"
#include "packets.h"

#include <QByteArray>

namespace dumplog {

// A traffic event of class T; `hex` is the buffer ("00 11 ...", blanks ignored).
template <typename T>
QByteArray traffic(quint32 id, qint64 sec, quint16 msec, const char *client, quint16 tcpPort,
                   quint8 rs485Port, QByteArray hex)
{
    T event;
    event.value102 = 1;
    event.id = id;
    event.timeSec = sec;
    event.timeMsec = msec;
    event.clientAddress = client;
    event.tcpPort = tcpPort;
    event.rs485Port = rs485Port;
    const QByteArray bytes = QByteArray::fromHex(hex.replace(' ', ""));
    event.buffer.assign(bytes.begin(), bytes.end());
    return bytesOf(event);
}

inline QByteArray connection(quint32 id, qint64 sec, quint16 msec, const char *ip, quint32 port)
{
    EventConnection event;
    event.value102 = 1;
    event.id = id;
    event.timeSec = sec;
    event.timeMsec = msec;
    event.ipAddress = ip;
    event.ipPort = port;
    return bytesOf(event);
}

inline QByteArray command(quint32 value501, quint32 value502)
{
    ResponseGeneric response;
    response.value501 = value501;
    response.value502 = value502;
    return bytesOf(response);
}

} // namespace dumplog
