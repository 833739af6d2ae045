#pragma once

#include "dumpformat.h"

#include <cstdint>
#include <string>
#include <string_view>

class BasicPacket;
class PacketRow;

enum class TimeDisplay { Absolute, Relative, Delta, Epoch };

// Appends `bytes` to `out` as the inside of a JSON string; invalid UTF-8 becomes U+FFFD.
void appendJsonString(std::string &out, const char *bytes, std::size_t size);
// The bytes with invalid UTF-8 replaced by U+FFFD, byte by byte.
std::string cleanUtf8(std::string_view bytes);
// The same, and every control character and the line separator U+FFFD too: a text cell
// that keeps its line.
std::string oneLineUtf8(std::string_view bytes);
// A csv field, quoted as RFC 4180 says when it must be.
void appendCsvField(std::string &out, const std::string &text);
// Pads what was appended to `out` from `begin` on to `width` characters, then the gap of a
// text table.
void padCell(std::string &out, std::size_t begin, std::size_t width);

// The time column of the text and tsv formats, as -t asks: each call is the next record.
class TimeColumn {
public:
    explicit TimeColumn(TimeDisplay display) : display(display) {}
    void append(std::string &out, std::int64_t msecs);

private:
    TimeDisplay display;
    bool haveFirst = false;
    std::int64_t firstMsecs = 0;
    std::int64_t previousMsecs = 0;
};

// One record per packet in the text, tsv, jsonl or csv format, each ending with its line end.
// The text and tsv cells are the device window's (PacketRow); jsonl and csv carry the fields.
class RecordFormatter {
public:
    RecordFormatter(DumpFormat format, TimeDisplay time, bool decode);

    // The text table's, tsv's or csv's header line; empty for jsonl.
    std::string header() const;
    // False when the format has no record for the packet: tsv, like the window, shows no
    // command response.
    bool append(std::string &out, const BasicPacket &packet);

private:
    void appendText(std::string &out, const PacketRow &row, const BasicPacket &packet);
    void appendTsv(std::string &out, const PacketRow &row, const BasicPacket &packet);
    void appendJson(std::string &out, const PacketRow &row, const BasicPacket &packet);
    void appendCsv(std::string &out, const PacketRow &row, const BasicPacket &packet);
    // A cell's text as the window shows it, on one line; the time as -t asks.
    void appendCell(std::string &out, const PacketRow &row, int column);

    DumpFormat format;
    TimeColumn time;
    bool decode;
    // The window's labels in UTF-8, made once: a day's log has a million rows.
    std::string typeLabels[8];
    // The locale writes numbers as plain ASCII digits.
    bool plainNumbers = true;
};
