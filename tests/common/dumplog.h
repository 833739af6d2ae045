#pragma once

// Logs for the tools' tests, built from packet objects through the protocol's own writer (its
// key order and value102 are the writer's, which the tools' expected outputs rely on). For a
// packet written value by value, or one the writer cannot express, see packetbytes.h.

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

// TCP requests with ids `first` to `last` on port 502, a tenth of a second apart from
// `startMsecs` (since 1970), and a command response after every tenth id, as a device's
// replies carry them: a recorder's file.
inline QByteArray requests(quint32 first, quint32 last, qint64 startMsecs)
{
    QByteArray log;
    for (quint32 id = first; id <= last; ++id) {
        const qint64 ms = startMsecs + qint64(id - first) * 100;
        log += traffic<EventTCPRequest>(id, ms / 1000, quint16(ms % 1000), "10.0.0.5:40000", 502, 1,
                                        "0001 0000 0006 01 03 0000 0001");
        if (id % 10 == 0)
            log += command(2, 0);
    }
    return log;
}

} // namespace dumplog
