#pragma once

#include "mapentries.h"

#include <msgpack.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class KeyMap;

// The working map of one packet's fields while it reads or writes itself. Objects built for
// text and bytes while packing live in the map's own zones.
class MsgPackMap {
public:
    MsgPackMap() = default;
    explicit MsgPackMap(const KeyMap &map);
    MsgPackMap(const MsgPackMap &) = delete;
    MsgPackMap &operator=(const MsgPackMap &) = delete;
    virtual ~MsgPackMap();

    // The object under `key`, removed from the map; nil when absent.
    msgpack::object take(std::uint32_t key);
    // Leaves an entry already present under `key` unchanged.
    void put(std::uint32_t key, const msgpack::object &object);
    // A zone with the default 8192-byte chunks, owned by the map.
    msgpack::zone &newZone();

    const MapEntry *begin() const { return entries.begin(); }
    const MapEntry *end() const { return entries.end(); }
    std::size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }

private:
    MapEntries entries;
    std::vector<std::unique_ptr<msgpack::zone>> zones;
};
