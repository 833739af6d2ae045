#pragma once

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

    void start(msgpack::zone &zone, std::size_t bytesLeft);
    bool claimsExceeded() const { return exceeded; }

    bool start_array(std::uint32_t count);
    bool end_array();
    bool start_map(std::uint32_t count);
    bool end_map();
    // reported through the parser's return value instead of a throw
    void parse_error(std::size_t, std::size_t) {}
    void insufficient_bytes(std::size_t, std::size_t) {}

private:
    bool claim(std::uint64_t items);

    std::uint64_t claimed = 0;
    std::uint64_t budget = 0;
    int depth = 0;
    bool exceeded = false;
};

// msgpack-c's parser, kept for a whole block so that each value starts without allocating.
// str, bin and ext refer into the block.
class ValueReader : public msgpack::detail::context<ValueReader> {
public:
    BoundedObjectBuilder &visitor() { return builder; }

    // Builds the value at `data` in `zone`. True with its size in `extent`; false when the
    // value is cut off, malformed or claims more than the bytes left (see ValueScan for which).
    bool read(const char *data, std::size_t length, msgpack::zone &zone, msgpack::object &value,
              std::size_t &extent);

private:
    BoundedObjectBuilder builder;
};
