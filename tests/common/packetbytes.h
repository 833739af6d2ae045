#pragma once

// Packets as bytes on the wire, through the protocol's own writer.

#include "packets.h"

#include <QByteArray>

#include <msgpack.hpp>

inline QByteArray bytesOf(const msgpack::sbuffer &buffer)
{
    return QByteArray(buffer.data(), int(buffer.size()));
}

inline QByteArray bytesOf(const BasicPacket &packet)
{
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> packer(buffer);
    writePacket(packer, packet);
    return bytesOf(buffer);
}
