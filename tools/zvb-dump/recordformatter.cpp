/*
 * Renders packets as text table, TSV, JSON lines or CSV, appended to the caller's string. header()
 * gives the opening line where the format has one; append() then wraps each packet in a PacketRow
 * and hands it to the function for the format. Text and TSV share appendCell(), which follows the
 * window's cell texts, while JSON and CSV write the raw fields and share modbusFields() for
 * decoded frames. Log bytes pass a UTF-8 check on the way out. The time column remembers earlier
 * records, so records must be appended in the order they are to be shown.
 */
#include "recordformatter.h"

#include "modbus.h"
#include "packetrow.h"
#include "packets.h"

#include <QLocale>
#include <QString>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <string_view>

namespace {

// appendCsv() fills its cells by position in this list, so a change of order here has to be made
// there too.
const char *const fieldNames[] = {
    "class",  "type",          "value102", "id",        "timeSec", "timeMsec", "ipAddress",
    "ipPort", "clientAddress", "tcpPort",  "rs485Port", "buffer",  "value501", "value502",
};
const int fieldCount = int(sizeof fieldNames / sizeof fieldNames[0]);

// Tells appendJson() how to write a value: String is escaped and quoted, List goes in brackets,
// Number and Bool stand bare. CSV ignores it.
enum class Kind { Number, String, Bool, List };

// The Modbus fields of the jsonl "modbus" object and of the csv columns, in this order.
const char *const modbusNames[] = {
    "frame",         "transactionId", "protocolId",    "length",    "unitId",   "function",
    "functionName",  "exceptionCode", "exceptionName", "address",   "quantity", "writeAddress",
    "writeQuantity", "byteCount",     "value",         "registers", "coils",    "data",
    "crc",           "crcExpected",   "crcOk",         "ok",        "problem",
};
const int modbusCount = int(sizeof modbusNames / sizeof modbusNames[0]);

// Widths of the text table's columns, in characters.
const std::size_t textWidths[PacketRow::ColumnCount] = {10, 23, 21, 13, 11, 8, 0};

std::string number(std::uint64_t n)
{
    // The longest 64-bit value takes 20 characters, sign included. to_chars() writes no
    // terminator, so the end pointer gives the length.
    char text[24];
    return std::string(text, std::to_chars(text, text + sizeof text, n).ptr);
}

std::string signedNumber(std::int64_t n)
{
    char text[24];
    return std::string(text, std::to_chars(text, text + sizeof text, n).ptr);
}

// Calls `field(index, kind, value)` for every Modbus field the frame has.
template <typename F>
void modbusFields(const ModbusFrame &f, F field)
{
    // Index into modbusNames. It moves on for absent fields too, so every step here must match one
    // name there.
    int i = 0;
    // Tests whether the field is there, not its number, so a field that holds 0 is still reported.
    auto opt = [&](int index, const auto &value) {
        if (value)
            field(index, Kind::Number, number(*value));
    };
    field(i++, Kind::String, std::string(f.isTcp() ? "tcp" : "rtu"));
    opt(i++, f.transactionId);
    opt(i++, f.protocolId);
    opt(i++, f.length);
    opt(i++, f.unitId);
    opt(i++, f.function());
    // A code without a known name gives an empty text, and the name is then left out; the numeric
    // code is reported on its own.
    if (f.functionCode && *modbusFunctionName(*f.functionCode))
        field(i, Kind::String, std::string(modbusFunctionName(*f.functionCode)));
    ++i;
    opt(i++, f.exceptionCode);
    if (f.exceptionCode && *modbusExceptionName(*f.exceptionCode))
        field(i, Kind::String, std::string(modbusExceptionName(*f.exceptionCode)));
    ++i;
    opt(i++, f.address);
    opt(i++, f.quantity);
    opt(i++, f.writeAddress);
    opt(i++, f.writeQuantity);
    opt(i++, f.byteCount);
    opt(i++, f.value);
    if (!f.registers.empty()) {
        // Registers 10 and 20 give 10,20, which becomes [10,20] in JSON and a quoted cell in CSV
        // because of the comma.
        std::string list;
        for (std::uint16_t r : f.registers) {
            if (!list.empty())
                list += ',';
            list += number(r);
        }
        field(i, Kind::List, list);
    }
    ++i;
    if (!f.coils.empty()) {
        // One character a coil, in order: on, off, on gives 101. As a String it keeps its leading
        // zeros.
        std::string bits;
        for (bool bit : f.coils)
            bits += bit ? '1' : '0';
        field(i, Kind::String, bits);
    }
    ++i;
    if (!f.data.empty())
        field(i, Kind::String, hexBytes(f.data.data(), f.data.size(), {}));
    ++i;
    opt(i++, f.crc);
    opt(i++, f.crcComputed);
    // Depends on the frame having a CRC at all, so that a frame without one is not shown as
    // failing the check.
    if (f.crc)
        field(i, Kind::Bool, std::string(f.crcOk() ? "true" : "false"));
    ++i;
    field(i++, Kind::Bool, std::string(f.ok() ? "true" : "false"));
    if (f.problem != ModbusProblem::None)
        field(i, Kind::String, modbusProblemText(f));
}

// Length of one well-formed UTF-8 sequence at `p`, or 0.
std::size_t utf8Sequence(const unsigned char *p, std::size_t left)
{
    // Reads the first byte at once: `left` must be at least 1.
    const unsigned char b = p[0];
    if (b < 0x80)
        return 1;
    std::size_t n;
    std::uint32_t cp;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII, and bytes
    // above 0xF4 because they would pass U+10FFFF.
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    if (left < n)
        return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (p[i] & 0x3F);
    }
    // Refuses what has the right shape but is not allowed: E0 80 AF would be an overlong 0x2F, and
    // ED A0 80 the surrogate 0xD800.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF
        || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

const char replacement[] = "\xEF\xBF\xBD";

// Calls `valid(p, n)` for each well-formed sequence; every byte that starts none becomes
// U+FFFD in `out`.
template <typename F>
void walkUtf8(std::string &out, const char *bytes, std::size_t size, F valid)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes);
    std::size_t left = size;
    while (left) {
        const std::size_t n = utf8Sequence(p, left);
        // Only one byte is skipped, so good text right behind a broken start survives: C3 28 gives
        // one replacement and then "(".
        if (n == 0) {
            out += replacement;
            ++p;
            --left;
            continue;
        }
        valid(p, n);
        p += n;
        left -= n;
    }
}

// Tab counts as well, since in TSV it would start a new column.
bool breaksLine(QChar c)
{
    return c.unicode() < 0x20 || c.unicode() == 0x7F || c == QChar::LineSeparator;
}

// A window cell's text in UTF-8 on one line: a control character, and the line separator the
// window shows for a line end, become U+FFFD.
void appendOneLine(std::string &out, QString text)
{
    // The search uses const iterators; begin() on a shared QString would copy its data, which is
    // worth it only when something must be replaced.
    if (std::any_of(text.cbegin(), text.cend(), breaksLine))
        std::replace_if(text.begin(), text.end(), breaksLine, QChar(QChar::ReplacementCharacter));
    const QByteArray utf8 = text.toUtf8();
    out.append(utf8.constData(), std::size_t(utf8.size()));
}

// Printable ASCII, which is its own cell text.
bool plainAscii(std::string_view bytes)
{
    for (char c : bytes) {
        // Holds for signed and unsigned char alike: a byte from 0x80 up is either negative or
        // above 0x7E.
        if (c < 0x20 || c > 0x7E)
            return false;
    }
    return true;
}

void appendNumber(std::string &out, std::uint64_t n)
{
    char text[24];
    out.append(text, std::to_chars(text, text + sizeof text, n).ptr);
}

} // namespace

std::string cleanUtf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    walkUtf8(out, bytes.data(), bytes.size(), [&out](const unsigned char *p, std::size_t n) {
        out.append(reinterpret_cast<const char *>(p), n);
    });
    return out;
}

// The counterpart of appendOneLine() for raw log bytes: besides broken UTF-8, control characters
// and U+2028 (E2 80 A8) are replaced.
std::string oneLineUtf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    walkUtf8(out, bytes.data(), bytes.size(), [&out](const unsigned char *p, std::size_t n) {
        // As breaksLine() has it for the window's texts.
        const bool breaks = (n == 1 && (*p < 0x20 || *p == 0x7F))
                            || (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && p[2] == 0xA8);
        if (breaks)
            out += replacement;
        else
            out.append(reinterpret_cast<const char *>(p), n);
    });
    return out;
}

void padCell(std::string &out, std::size_t begin, std::size_t width)
{
    // Counts characters rather than bytes by leaving out UTF-8 continuation bytes. A cell that is
    // too long is not cut, and two blanks follow in either case: "12345" in a width of 10 gets
    // seven.
    std::size_t used = 0;
    for (std::size_t i = begin; i < out.size(); ++i)
        used += (static_cast<unsigned char>(out[i]) & 0xC0) != 0x80;
    out.append(used < width ? width - used : 0, ' ');
    out += "  ";
}

void appendCsvField(std::string &out, const std::string &text)
{
    // Only a text with a comma, quote or line break is quoted, and quotes inside are doubled: a
    // "b" becomes "a ""b""".
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        out += text;
        return;
    }
    out += '"';
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

void TimeColumn::append(std::string &out, std::int64_t msecs)
{
    // The first record is its own reference, so Relative and Delta both start at 0.000.
    if (!haveFirst) {
        haveFirst = true;
        firstMsecs = msecs;
        previousMsecs = msecs;
    }
    std::int64_t shown = msecs;
    switch (display) {
    case TimeDisplay::Absolute: {
        previousMsecs = msecs;
        // formatLocalTime() fills exactly these 23 characters; they are appended by size, without
        // a terminator.
        char text[23];
        formatLocalTime(msecs, text);
        out.append(text, sizeof text);
        return;
    }
    case TimeDisplay::Relative:
        shown = msecs - firstMsecs;
        break;
    case TimeDisplay::Delta:
        shown = msecs - previousMsecs;
        break;
    case TimeDisplay::Epoch:
        break;
    }
    // Must come after the difference is taken, or Delta would always show zero.
    previousMsecs = msecs;
    // The sign is printed apart from the magnitude, since whole seconds alone would lose it: -500
    // ms is 0 seconds and 500, shown as -0.500.
    const std::uint64_t magnitude = shown < 0 ? std::uint64_t(-shown) : std::uint64_t(shown);
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%s%" PRIu64 ".%03u", shown < 0 ? "-" : "",
                                magnitude / 1000, unsigned(magnitude % 1000));
    out.append(text, std::size_t(n));
}

void appendJsonString(std::string &out, const char *bytes, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    walkUtf8(out, bytes, size, [&out](const unsigned char *p, std::size_t n) {
        if (n > 1) {
            out.append(reinterpret_cast<const char *>(p), n);
            return;
        }
        const unsigned char c = *p;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20) {
            out += "\\u00";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += char(c);
        }
    });
}

RecordFormatter::RecordFormatter(DumpFormat format, TimeDisplay time, bool decode)
    : format(format), time(time), decode(decode)
{
    for (std::uint32_t type = 0; type < 8; ++type)
        typeLabels[type] = PacketRow::typeLabel(type).toStdString();
    // Ten digits are enough to show both group separators and a locale's own digits. If the
    // default locale prints them plainly, appendCell() may skip QLocale; the answer is kept, so
    // that locale has to be set before the formatter is made.
    plainNumbers = QLocale().toString(qulonglong(1234567890)) == QLatin1String("1234567890");
}

// Empty for the formats without a header line, JSON lines and pcap. In CSV, decoding adds one
// column for each Modbus name, 14 + 23 = 37 in all.
std::string RecordFormatter::header() const
{
    std::string out;
    if (format == DumpFormat::Text) {
        for (int column = 0; column < PacketRow::DescriptionColumn; ++column) {
            const std::size_t begin = out.size();
            out += PacketRow::header(column).toStdString();
            padCell(out, begin, textWidths[column]);
        }
        (out += PacketRow::header(PacketRow::DescriptionColumn).toStdString()) += '\n';
    } else if (format == DumpFormat::Tsv) {
        for (int column = 0; column < PacketRow::ColumnCount; ++column) {
            if (column)
                out += '\t';
            out += PacketRow::header(column).toStdString();
        }
        if (decode)
            out += "\tModbus";
        out += '\n';
    } else if (format == DumpFormat::Csv) {
        for (int i = 0; i < fieldCount; ++i) {
            if (i)
                out += ',';
            out += fieldNames[i];
        }
        if (decode) {
            for (int i = 0; i < modbusCount; ++i)
                (out += ",modbus.") += modbusNames[i];
        }
        out += "\r\n";
    }
    return out;
}

// Tells whether a record was written. On false `out` is unchanged: TSV leaves out types that have
// no row in the window, and pcap is not made here.
bool RecordFormatter::append(std::string &out, const BasicPacket &packet)
{
    const PacketRow row(packet);
    switch (format) {
    case DumpFormat::Text:
        appendText(out, row, packet);
        return true;
    case DumpFormat::Tsv:
        if (!PacketRow::hasRow(row.type))
            return false;
        appendTsv(out, row, packet);
        return true;
    case DumpFormat::Jsonl:
        appendJson(out, row, packet);
        return true;
    case DumpFormat::Csv:
        appendCsv(out, row, packet);
        return true;
    case DumpFormat::Pcap:
        break;
    }
    return false;
}

// Adds nothing for a cell the row does not have; separators and padding are the caller's part. A
// case that breaks out of the switch falls through to the general way at the end.
void RecordFormatter::appendCell(std::string &out, const PacketRow &row, int column)
{
    if (!row.hasCell(column))
        return;
    // What row.text() gives, made the quick way where that is the same text.
    switch (column) {
    case PacketRow::IdColumn:
        if (plainNumbers)
            return appendNumber(out, row.id);
        break;
    case PacketRow::TimeColumn:
        // Goes through the formatter's time column, not row.text(), so that the chosen display
        // applies. This changes its state: call it once a record.
        return time.append(out, row.msecs());
    case PacketRow::ClientColumn:
        if (plainAscii(row.address))
            return void(out.append(row.address));
        break;
    case PacketRow::TypeColumn:
        // Labels are prepared for types 0 to 7; a higher type takes the label of 7.
        return void(out += typeLabels[std::min(row.type, 7u)]);
    case PacketRow::Rs485PortColumn:
        if (plainNumbers)
            return appendNumber(out, row.rs485Port);
        break;
    case PacketRow::TcpPortColumn:
        if (plainNumbers)
            return appendNumber(out, row.tcpPort);
        break;
    }
    appendOneLine(out, row.text(column));
}

void RecordFormatter::appendText(std::string &out, const PacketRow &row, const BasicPacket &packet)
{
    for (int column = 0; column < PacketRow::DescriptionColumn; ++column) {
        const std::size_t begin = out.size();
        // The window shows no command responses; their records leave the label empty.
        if (column != PacketRow::TypeColumn || PacketRow::hasRow(row.type))
            appendCell(out, row, column);
        padCell(out, begin, textWidths[column]);
    }
    if (row.packetClass == PacketClass::ResponseGeneric)
        out += "value501: " + number(row.value501) + ", value502: " + number(row.value502);
    else
        appendCell(out, row, PacketRow::DescriptionColumn);
    if (decode && row.isTraffic())
        (out += "  | ") += modbusSummary(*decodeModbus(packet));
    // Padding of empty cells at the end is dropped. The loop cannot eat into an earlier record,
    // because that ends with a line feed.
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    out += '\n';
}

void RecordFormatter::appendTsv(std::string &out, const PacketRow &row, const BasicPacket &packet)
{
    for (int column = 0; column < PacketRow::ColumnCount; ++column) {
        if (column)
            out += '\t';
        appendCell(out, row, column);
    }
    if (decode) {
        // The tab is written for rows without traffic too, so that each line has as many columns
        // as the header.
        out += '\t';
        if (row.isTraffic())
            out += modbusSummary(*decodeModbus(packet));
    }
    out += '\n';
}

void RecordFormatter::appendJson(std::string &out, const PacketRow &row, const BasicPacket &packet)
{
    // Each key brings its own leading comma, which is why "class" is written by hand as the first
    // one. Fields a packet does not have are left out, not set to null.
    auto key = [&out](const char *name) { ((out += ",\"") += name) += "\":"; };
    auto text = [&out](std::string_view bytes) {
        out += '"';
        appendJsonString(out, bytes.data(), bytes.size());
        out += '"';
    };

    ((out += "{\"class\":\"") += packetClassName(row.packetClass)) += '"';
    key("type");
    out += number(row.type);
    key("value102");
    out += number(row.value102);
    if (row.isEvent()) {
        key("id");
        out += number(row.id);
        key("timeSec");
        out += signedNumber(row.timeSec);
        key("timeMsec");
        out += number(row.timeMsec);
    }
    if (row.isConnection()) {
        key("ipAddress");
        text(row.address);
        key("ipPort");
        out += number(row.ipPort);
    }
    if (row.isTraffic()) {
        key("clientAddress");
        text(row.address);
        key("tcpPort");
        out += number(row.tcpPort);
        key("rs485Port");
        out += number(row.rs485Port);
        key("buffer");
        ((out += '"') += static_cast<const EventTCPRequest &>(packet).bufferHex({})) += '"';
        if (decode) {
            key("modbus");
            out += '{';
            // modbusFields() skips absent fields, so the comma depends on what was written before
            // and not on the index.
            bool first = true;
            modbusFields(*decodeModbus(packet),
                         [&](int index, Kind kind, const std::string &value) {
                             if (!first)
                                 out += ',';
                             first = false;
                             ((out += '"') += modbusNames[index]) += "\":";
                             if (kind == Kind::String)
                                 text(value);
                             else if (kind == Kind::List)
                                 ((out += '[') += value) += ']';
                             else
                                 out += value;
                         });
            out += '}';
        }
    }
    if (row.packetClass == PacketClass::ResponseGeneric) {
        key("value501");
        out += number(row.value501);
        key("value502");
        out += number(row.value502);
    }
    out += "}\n";
}

void RecordFormatter::appendCsv(std::string &out, const PacketRow &row, const BasicPacket &packet)
{
    // Cells a packet does not fill stay empty, which keeps the columns in place. The row's one
    // address goes to column 6 for connection events and to column 8 for traffic.
    std::string cells[fieldCount];
    cells[0] = packetClassName(row.packetClass);
    cells[1] = number(row.type);
    cells[2] = number(row.value102);
    if (row.isEvent()) {
        cells[3] = number(row.id);
        cells[4] = signedNumber(row.timeSec);
        cells[5] = number(row.timeMsec);
    }
    if (row.isConnection()) {
        // Line breaks in the address may stay, unlike in the text table, because appendCsvField()
        // quotes them.
        cells[6] = cleanUtf8(row.address);
        cells[7] = number(row.ipPort);
    }
    if (row.isTraffic()) {
        cells[8] = cleanUtf8(row.address);
        cells[9] = number(row.tcpPort);
        cells[10] = number(row.rs485Port);
        cells[11] = static_cast<const EventTCPRequest &>(packet).bufferHex({});
    }
    if (row.packetClass == PacketClass::ResponseGeneric) {
        cells[12] = number(row.value501);
        cells[13] = number(row.value502);
    }
    for (int i = 0; i < fieldCount; ++i) {
        if (i)
            out += ',';
        appendCsvField(out, cells[i]);
    }
    if (decode) {
        // Filled by index, so absent fields, and all of them for a packet without traffic, still
        // come out as empty cells.
        std::string modbus[modbusCount];
        if (row.isTraffic()) {
            modbusFields(*decodeModbus(packet),
                         [&](int index, Kind, const std::string &value) { modbus[index] = value; });
        }
        for (const std::string &cell : modbus) {
            out += ',';
            appendCsvField(out, cell);
        }
    }
    out += "\r\n";
}
