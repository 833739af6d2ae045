#pragma once

#include <cstdint>
#include <string>

#include <QString>

#include "basicevent.h"
#include "dumpformat.h"

class BasicPacket;
struct ModbusFrame;

enum class TimeDisplay { Absolute, Relative, Delta, Epoch };

// The class name of a packet, found by its class ("EventSerialRequest").
const char *packetClassName(const BasicPacket &packet);

// Appends `bytes` to `out` as the inside of a JSON string; invalid UTF-8 becomes U+FFFD.
void appendJsonString(std::string &out, const char *bytes, std::size_t size);

// One record per packet in the text, jsonl or csv format, each ending with its line end.
class RecordFormatter {
public:
    RecordFormatter(DumpFormat format, TimeDisplay time, bool decode);

    // The text table's or csv's header line; empty for jsonl.
    std::string header() const;
    void append(std::string &out, const BasicPacket &packet);

private:
    void appendText(std::string &out, const BasicPacket &packet);
    void appendJson(std::string &out, const BasicPacket &packet);
    void appendCsv(std::string &out, const BasicPacket &packet);
    void appendTime(std::string &out, std::int64_t msecs);

    DumpFormat format;
    TimeDisplay time;
    bool decode;
    bool haveFirst = false;
    std::int64_t firstMsecs = 0;
    std::int64_t previousMsecs = 0;
    // The local offset from UTC of one quarter hour of UTC: asking the C library for local
    // time costs a look at the time zone file every time, and zones change their offset on
    // quarter-hour boundaries only.
    std::int64_t offsetQuarter = INT64_MIN;
    std::int64_t offsetSeconds = 0;
    std::string typeLabels[7];
    std::string unknownType;
};
