/*
 * Turns a msgpack value into one line of text, walking nested containers with a fixed array of
 * frames. objectText writes the brackets and separators itself and hands each scalar to Printer,
 * whose text both append to. The walk ends when no item is left or the text is full, and a last
 * step trims what is too long or unfinished.
 */
#include "objecttext.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace {

const char ellipsis[] = "\xE2\x80\xA6"; // …

// An open container: its items, for a map keys and values in turn.
struct Frame {
    const msgpack::object *object;
    // Twice the number of pairs for a map: {1:2, 3:4} has 4 items, keys at even positions and
    // values at odd ones.
    std::uint64_t items;
    std::uint64_t next;
};

// The limit is checked between appends, so text can run some bytes past maxTextLength until
// objectText trims it.
class Printer {
public:
    std::string text;

    bool full() const { return text.size() >= maxTextLength; }

    void scalar(const msgpack::object &value)
    {
        // Enough for the longest 64-bit integer, 20 characters with its sign, and the NUL.
        char number[32];
        switch (value.type) {
        case msgpack::type::NIL:
            text += "nil";
            break;
        case msgpack::type::BOOLEAN:
            text += value.via.boolean ? "true" : "false";
            break;
        case msgpack::type::POSITIVE_INTEGER:
            std::snprintf(number, sizeof number, "%" PRIu64, value.via.u64);
            text += number;
            break;
        case msgpack::type::NEGATIVE_INTEGER:
            std::snprintf(number, sizeof number, "%" PRId64, value.via.i64);
            text += number;
            break;
        case msgpack::type::FLOAT32:
        case msgpack::type::FLOAT64:
            // msgpack-c holds a FLOAT32 widened to double in f64, so both types share this case.
            std::snprintf(number, sizeof number, "%g", value.via.f64);
            text += number;
            break;
        case msgpack::type::STR:
            text += '"';
            escaped(value.via.str.ptr, value.via.str.size);
            text += '"';
            break;
        case msgpack::type::BIN:
            text += '"';
            raw(value.via.bin.ptr, value.via.bin.size);
            text += '"';
            break;
        case msgpack::type::EXT:
            // The word only: an ext's type and bytes mean nothing to the device's readers.
            text += "EXT";
            break;
        default: // containers are the walk's
            break;
        }
    }

private:
    // full() comes first because the unsigned subtraction would wrap once text is past the limit.
    std::size_t room() const { return full() ? 0 : maxTextLength - text.size(); }

    // A value cut short here fills text to exactly maxTextLength; the closing quote then pushes it
    // over, which makes objectText add the ellipsis.
    void raw(const char *bytes, std::size_t size) { text.append(bytes, std::min(size, room())); }

    void escaped(const char *bytes, std::size_t size)
    {
        for (std::size_t i = 0; i < size && !full(); ++i) {
            // Unsigned, so that bytes from 0x80 up are not taken for control characters where char
            // is signed. They are copied unchanged.
            const auto c = static_cast<unsigned char>(bytes[i]);
            switch (c) {
            case '\\':
                text += "\\\\";
                break;
            case '"':
                text += "\\\"";
                break;
            case '/':
                text += "\\/";
                break;
            case '\b':
                text += "\\b";
                break;
            case '\f':
                text += "\\f";
                break;
            case '\n':
                text += "\\n";
                break;
            case '\r':
                text += "\\r";
                break;
            case '\t':
                text += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char code[8];
                    std::snprintf(code, sizeof code, "\\u%04x", c);
                    text += code;
                } else {
                    text += char(c);
                }
            }
        }
    }
};

bool isContainer(const msgpack::object &value)
{
    return value.type == msgpack::type::ARRAY || value.type == msgpack::type::MAP;
}

} // namespace

std::string objectText(const msgpack::object &value)
{
    Printer out;
    Frame stack[maxTextDepth];
    int depth = 0;
    const msgpack::object *item = &value;
    while (item && !out.full()) {
        if (isContainer(*item)) {
            const bool map = item->type == msgpack::type::MAP;
            // Widened before doubling, since a map's 32-bit size times two could overflow.
            const std::uint64_t items =
                map ? 2 * std::uint64_t(item->via.map.size) : item->via.array.size;
            out.text += map ? '{' : '[';
            // With maxTextDepth frames open, a further non-empty container is closed at once
            // around an ellipsis. An empty one needs no frame at any depth.
            if (items && depth < maxTextDepth)
                stack[depth++] = Frame{item, items, 0};
            else
                out.text += std::string(items ? ellipsis : "") + (map ? '}' : ']');
        } else {
            out.scalar(*item);
        }

        item = nullptr;
        // Finds the next item and closes each finished container on the way: after the 1 in [[1]],
        // both brackets are closed here before the walk ends.
        while (depth > 0 && !item) {
            Frame &frame = stack[depth - 1];
            const bool map = frame.object->type == msgpack::type::MAP;
            if (frame.next == frame.items) {
                out.text += map ? '}' : ']';
                --depth;
                continue;
            }
            const std::uint64_t i = frame.next++;
            if (map) {
                const msgpack::object_kv &entry = frame.object->via.map.ptr[i / 2];
                // For i = 0, 1, 2, 3 this writes nothing, a colon, a comma and a colon.
                out.text += i % 2 ? ":" : (i ? ", " : "");
                item = i % 2 ? &entry.val : &entry.key;
            } else {
                if (i)
                    out.text += ", ";
                item = &frame.object->via.array.ptr[i];
            }
        }
    }

    // An item or open frame left over means the walk stopped on a full text, even one of exactly
    // maxTextLength bytes.
    if (item || depth > 0 || out.text.size() > maxTextLength) {
        std::size_t cut = std::min(out.text.size(), maxTextLength);
        // not inside a UTF-8 sequence: back to the lead byte of one the cut would split
        std::size_t lead = cut;
        while (lead > 0 && cut - lead < 3
               && (static_cast<unsigned char>(out.text[lead - 1]) & 0xC0) == 0x80)
            --lead;
        if (lead > 0) {
            const auto b = static_cast<unsigned char>(out.text[lead - 1]);
            const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
            // Say cut is 4096 and the last two bytes are E2 80, the start of a three-byte
            // sequence. lead stops at 4095, and 4094 + 3 exceeds 4096, so cut drops to 4094. A
            // sequence that ends at the cut is kept.
            if (lead - 1 + length > cut)
                cut = lead - 1;
        }
        out.text.resize(cut);
        // Added after the cut, so the result can be three bytes longer than maxTextLength.
        out.text += ellipsis;
    }
    return out.text;
}
