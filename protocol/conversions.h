/*
 * Converts between MessagePack objects and packet fields. The reading half tests an object's type
 * before touching its value; the writing half builds objects by hand, with text and bytes held in
 * a zone the caller supplies.
 */
#pragma once

#include "errors.h"
#include "smallbytes.h"

#include <msgpack.hpp>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

// Field conversions of packet values; every refusal throws BadCast. A non-negative integer
// arrives as POSITIVE_INTEGER whatever its encoding, so only timeSec accepts NEGATIVE_INTEGER.

template <typename T>
inline T toUnsigned(const msgpack::object &object)
{
    // The type comes first because `via` is a union, and u64 is meaningful for this type only. The
    // limit is T's maximum: for a uint8_t 255 passes, while 256 throws instead of being cut to 0.
    if (object.type != msgpack::type::POSITIVE_INTEGER
        || object.via.u64 > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        throwBadCast();
    return static_cast<T>(object.via.u64);
}

inline std::uint8_t toUInt8(const msgpack::object &object)
{
    return toUnsigned<std::uint8_t>(object);
}
inline std::uint16_t toUInt16(const msgpack::object &object)
{
    return toUnsigned<std::uint16_t>(object);
}
inline std::uint32_t toUInt32(const msgpack::object &object)
{
    return toUnsigned<std::uint32_t>(object);
}

inline std::int64_t toInt64(const msgpack::object &object)
{
    // -1 is read from i64 here; other values go through toUnsigned, which refuses those above 2^63
    // - 1.
    if (object.type == msgpack::type::NEGATIVE_INTEGER)
        return object.via.i64;
    return toUnsigned<std::int64_t>(object);
}

template <typename Bytes>
inline void toBytes(const msgpack::object &object, Bytes &bytes)
{
    // str and bin share one layout in msgpack::object
    if (object.type != msgpack::type::STR && object.type != msgpack::type::BIN)
        throwBadCast();
    const char *data = object.type == msgpack::type::STR ? object.via.str.ptr : object.via.bin.ptr;
    std::uint32_t size =
        object.type == msgpack::type::STR ? object.via.str.size : object.via.bin.size;
    bytes.assign(data, data + size);
}

inline msgpack::object unsignedObject(std::uint64_t value)
{
    msgpack::object object;
    object.type = msgpack::type::POSITIVE_INTEGER;
    object.via.u64 = value;
    return object;
}

inline msgpack::object signedObject(std::int64_t value)
{
    // Zero and above must carry the POSITIVE_INTEGER tag, the one toUnsigned accepts; i64 is for
    // values below 0.
    if (value >= 0)
        return unsignedObject(static_cast<std::uint64_t>(value));
    msgpack::object object;
    object.type = msgpack::type::NEGATIVE_INTEGER;
    object.via.i64 = value;
    return object;
}

// Copies the bytes into `zone`; the object lives as long as the zone.
inline const char *copyToZone(msgpack::zone &zone, const void *data, std::size_t size)
{
    // An empty value takes no zone memory: its object has a null pointer and size 0.
    if (size == 0)
        return nullptr;
    // Plain bytes need no alignment, so the zone can place them without padding.
    char *copy = static_cast<char *>(zone.allocate_no_align(size));
    std::memcpy(copy, data, size);
    return copy;
}

inline msgpack::object strObject(msgpack::zone &zone, const std::string &bytes)
{
    msgpack::object object;
    object.type = msgpack::type::STR;
    object.via.str.ptr = copyToZone(zone, bytes.data(), bytes.size());
    object.via.str.size = static_cast<std::uint32_t>(bytes.size());
    return object;
}

inline msgpack::object binObject(msgpack::zone &zone, const SmallBytes &bytes)
{
    msgpack::object object;
    object.type = msgpack::type::BIN;
    object.via.bin.ptr = copyToZone(zone, bytes.data(), bytes.size());
    object.via.bin.size = static_cast<std::uint32_t>(bytes.size());
    return object;
}
