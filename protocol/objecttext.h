#pragma once

#include <msgpack.hpp>

#include <cstddef>
#include <string>

// A value as one line of text, for the leftover keys a packet does not read: nil, true or
// false, integers in decimal, floats as printf's %g, str in double quotes with JSON-style
// escapes, bin in double quotes as its raw bytes (a NUL among them too), ext as EXT, arrays as
// [a, b], maps as {k:v, k:v}.
// A value from the device is bounded only by the reply, so the text is too: a non-empty
// container more than maxTextDepth levels down shows as […] or {…}, and the text stops
// after maxTextLength bytes with "…". The walk keeps its own stack, never the C++ one.
constexpr int maxTextDepth = 32;
constexpr std::size_t maxTextLength = 4096;

std::string objectText(const msgpack::object &value);
