#pragma once

#include <msgpack.hpp>
#include <new>

// libstdc++ names std::bad_cast and std::bad_alloc "std::bad_cast" and "std::bad_alloc";
// the user is shown the texts below on every platform, so the protocol throws these.
class BadCast : public msgpack::type_error {
public:
    const char *what() const noexcept override { return "bad cast"; }
};

class ParseError : public msgpack::parse_error {
public:
    ParseError() : msgpack::parse_error("parse error") {}
};

class BadAllocation : public std::bad_alloc {
public:
    const char *what() const noexcept override { return "bad allocation"; }
};

// Out of line, so that the conversions inlined into every field read stay small.
[[noreturn]] void throwBadCast();
