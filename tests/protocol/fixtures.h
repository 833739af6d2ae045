#pragma once

#include "protocoltest.h"

#include <utility>
#include <vector>

// Hand-written MessagePack of the packets the tests use. Each body entry is its key and
// value bytes together, keyed by the key number so that a row can swap or drop one.
using BodyEntries = std::vector<std::pair<unsigned, const char *>>;

inline const BodyEntries &tcpRequestEntries()
{
    static const BodyEntries entries = {
        {101, "65 02"},                               // type 2
        {102, "66 01"},                               // value102 1
        {103, "67 07"},                               // id 7
        {401, "CD 01 91 CE 65 53 F1 00"},             // timeSec 1700000000
        {402, "CD 01 92 CD 05 DC"},                   // timeMsec 1500
        {301, "CD 01 2D A8 31 30 2E 30 2E 30 2E 31"}, // clientAddress "10.0.0.1"
        {302, "CD 01 2E CD 01 F6"},                   // tcpPort 502
        {303, "CD 01 2F 03"},                         // rs485Port 3
        {304, "CD 01 30 C4 03 00 0A FF"},             // buffer bin 00 0A FF
    };
    return entries;
}

inline const char *tcpRequestText()
{
    return "type=2 v102=1 id=7 sec=1700000000 ms=1500 client=10.0.0.1 tcp=502 rs485=3 buf=[00 0A "
           "FF]";
}

// `base` with an entry replaced (same key), dropped (empty text) or added at the end; the
// map header is a fixmap.
inline QByteArray body(const BodyEntries &changes, const BodyEntries &base = tcpRequestEntries())
{
    std::vector<QByteArray> entries;
    std::vector<bool> used(changes.size());
    for (const auto &entry : base) {
        const char *text = entry.second;
        for (std::size_t i = 0; i < changes.size(); ++i) {
            if (changes[i].first == entry.first) {
                text = changes[i].second;
                used[i] = true;
            }
        }
        if (*text)
            entries.push_back(hex(text));
    }
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (!used[i] && *changes[i].second)
            entries.push_back(hex(changes[i].second));
    }
    QByteArray bytes(1, char(0x80 | entries.size()));
    for (const QByteArray &entry : entries)
        bytes += entry;
    return bytes;
}

inline QByteArray tcpRequestBody()
{
    return body({});
}

inline QByteArray packet(const char *headerHex, const QByteArray &bodyBytes)
{
    return hex("92") + hex(headerHex) + bodyBytes;
}

// {101: 2, 102: 1} and the TCP request body: 57 bytes.
inline QByteArray tcpRequestPacket()
{
    return packet("82 65 02 66 01", tcpRequestBody());
}

// The 15-byte command response: {101: 3, 102: 1}, {501: 2, 502: 100}.
inline QByteArray responsePacket()
{
    return hex("92 82 65 03 66 01 82 CD 01 F5 02 CD 01 F6 64");
}

inline const char *responseText()
{
    return "type=3 v102=0 r501=2 r502=100";
}

inline QByteArray connectionBody()
{
    return hex("87 65 01 66 01 67 08"
               "CD 01 91 CE 65 53 F1 01"       // timeSec 1700000001
               "CD 01 92 00"                   // timeMsec 0
               "CC C9 A7 31 2E 32 2E 33 2E 34" // ipAddress "1.2.3.4"
               "CC CA CD C3 CB");              // ipPort 50123
}

inline QByteArray connectionPacket()
{
    return packet("82 65 01 66 01", connectionBody());
}

inline const char *connectionText()
{
    return "type=1 v102=1 id=8 sec=1700000001 ms=0 ip=1.2.3.4:50123";
}
