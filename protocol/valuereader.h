#pragma once

#include "valuescan.h"

#include <msgpack.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>

// msgpack-c's object builder with a check of its own made before it reserves room for a
// container: a claimed element count that fits in the bytes left after what the containers
// still open have promised (every item takes one byte at least). Nesting has no limit: the
// parser and the builder keep their stacks on the heap, and each level takes a byte. The builder
// does not see the parser's position; it follows it from below: exactly at the end of each str, bin
// and ext (whose bytes it is handed), plus one byte for every item begun since. So a claim is
// refused only when the block truly cannot hold it, and no value reserves room for more items than
// the rest of the block has bytes.
class BoundedObjectBuilder : public msgpack::detail::create_object_visitor {
public:
    BoundedObjectBuilder();

    void start(msgpack::zone &zone, const char *data, std::size_t length)
    {
        set_zone(zone);
        set_referenced(false);
        end = data + length;
        known = data;
        after = 0;
        claimed = 1; // the value itself
        begun = 0;
    }

    // called by the parser, which sees only this class
    bool start_array(std::uint32_t count)
    {
        return claim(count) && create_object_visitor::start_array(count);
    }
    bool start_map(std::uint32_t count)
    {
        return claim(2 * std::uint64_t(count)) && create_object_visitor::start_map(count);
    }
    bool visit_nil() { return begin() && create_object_visitor::visit_nil(); }
    bool visit_boolean(bool v) { return begin() && create_object_visitor::visit_boolean(v); }
    bool visit_positive_integer(std::uint64_t v)
    {
        return begin() && create_object_visitor::visit_positive_integer(v);
    }
    bool visit_negative_integer(std::int64_t v)
    {
        return begin() && create_object_visitor::visit_negative_integer(v);
    }
    bool visit_float32(float v) { return begin() && create_object_visitor::visit_float32(v); }
    bool visit_float64(double v) { return begin() && create_object_visitor::visit_float64(v); }
    bool visit_str(const char *v, std::uint32_t size)
    {
        return reached(v, size) && create_object_visitor::visit_str(v, size);
    }
    bool visit_bin(const char *v, std::uint32_t size)
    {
        return reached(v, size) && create_object_visitor::visit_bin(v, size);
    }
    bool visit_ext(const char *v, std::uint32_t size)
    {
        return reached(v, size) && create_object_visitor::visit_ext(v, size);
    }
    // reported through the parser's return value instead of a throw
    void parse_error(std::size_t, std::size_t) {}
    void insufficient_bytes(std::size_t, std::size_t) {}

private:
    bool begin()
    {
        ++begun;
        ++after;
        return true;
    }
    // the item's bytes end at v + size: the position is known exactly again (for an empty
    // one the parser may hand over any pointer, even null)
    bool reached(const char *v, std::uint32_t size)
    {
        if (size == 0)
            return begin();
        ++begun;
        known = v + size;
        after = 0;
        return true;
    }
    bool claim(std::uint64_t items)
    {
        begin(); // the container's header
        const std::uint64_t left = std::uint64_t(end - known);
        const std::uint64_t promised = claimed - begun;
        if (after > left || items > left - after - std::min(promised, left - after))
            return false;
        claimed += items;
        return true;
    }

    const char *end = nullptr;
    const char *known = nullptr; // a position the parser has passed
    std::uint64_t after = 0;     // bytes it has passed since, at least
    std::uint64_t claimed = 0;   // items promised by the value and its containers
    std::uint64_t begun = 0;     // items met so far
};

// msgpack-c's parser, kept for a whole block so that each value starts without allocating.
// str, bin and ext refer into the block.
class ValueReader : public msgpack::detail::context<ValueReader> {
public:
    BoundedObjectBuilder &visitor() { return builder; }

    // Builds the value at `data` in `zone`. True with its size in `extent`; false when the
    // value is cut off, malformed or claims more than the bytes left (scanValue tells which).
    bool read(const char *data, std::size_t length, msgpack::zone &zone, msgpack::object &value,
              std::size_t &extent);

private:
    BoundedObjectBuilder builder;
};
