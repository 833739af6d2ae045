#pragma once

#include "valuescan.h"

#include <msgpack.hpp>

#include <cstddef>
#include <cstdint>

// msgpack-c's object builder with two checks of its own made before it reserves room for a
// container: nesting of at most maxValueDepth containers, and a claimed element count the
// rest of the block could hold at all. Every claimed item takes one byte at least, so the
// claims of one value together may not exceed the bytes from its start to the block's end;
// that keeps the memory of a value below a small multiple of the block.
class BoundedObjectBuilder : public msgpack::detail::create_object_visitor {
public:
    BoundedObjectBuilder();

    void start(msgpack::zone &zone, std::size_t bytesLeft)
    {
        set_zone(zone);
        set_referenced(false);
        claimed = 1; // the value itself
        budget = bytesLeft;
        depth = 0;
    }

    // called by the parser, which sees only this class
    bool start_array(std::uint32_t count)
    {
        return claim(count) && create_object_visitor::start_array(count);
    }
    bool end_array()
    {
        --depth;
        return create_object_visitor::end_array();
    }
    bool start_map(std::uint32_t count)
    {
        return claim(2 * std::uint64_t(count)) && create_object_visitor::start_map(count);
    }
    bool end_map()
    {
        --depth;
        return create_object_visitor::end_map();
    }
    // reported through the parser's return value instead of a throw
    void parse_error(std::size_t, std::size_t) {}
    void insufficient_bytes(std::size_t, std::size_t) {}

private:
    bool claim(std::uint64_t items)
    {
        if (depth == maxValueDepth)
            return false;
        ++depth;
        claimed += items;
        return claimed <= budget;
    }

    std::uint64_t claimed = 0;
    std::uint64_t budget = 0;
    int depth = 0;
};

// msgpack-c's parser, kept for a whole block so that each value starts without allocating.
// str, bin and ext refer into the block.
class ValueReader : public msgpack::detail::context<ValueReader> {
public:
    BoundedObjectBuilder &visitor() { return builder; }

    // Builds the value at `data` in `zone`. True with its size in `extent`; false when the
    // value is cut off, malformed or claims more than the bytes left (ValueScan tells which).
    bool read(const char *data, std::size_t length, msgpack::zone &zone, msgpack::object &value,
              std::size_t &extent)
    {
        init();
        builder.start(zone, length);
        std::size_t end = 0;
        if (execute(data, length, end) != msgpack::PARSE_SUCCESS)
            return false;
        value = builder.data();
        extent = end;
        return true;
    }

private:
    BoundedObjectBuilder builder;
};
