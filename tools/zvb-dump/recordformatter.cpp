#include "recordformatter.h"

#include "modbus.h"
#include "packets.h"

#include <QDateTime>

#include <charconv>
#include <cinttypes>
#include <cstdio>

namespace {

const char *const fieldNames[] = {
    "class", "type", "value102", "id", "timeSec", "timeMsec", "ipAddress", "ipPort",
    "clientAddress", "tcpPort", "rs485Port", "buffer", "value501", "value502",
};
const int fieldCount = int(sizeof fieldNames / sizeof fieldNames[0]);

enum class Kind { Number, String, Bool, List };

// The Modbus fields of the jsonl "modbus" object and of the csv columns, in this order.
const char *const modbusNames[] = {
    "frame", "transactionId", "protocolId", "length", "unitId", "function", "functionName",
    "exceptionCode", "exceptionName", "address", "quantity", "writeAddress", "writeQuantity",
    "byteCount", "value", "registers", "coils", "data", "crc", "crcExpected", "crcOk", "ok",
    "problem",
};
const int modbusCount = int(sizeof modbusNames / sizeof modbusNames[0]);

std::string number(std::uint64_t n)
{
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
    int i = 0;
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
        std::string bits;
        for (bool bit : f.coils)
            bits += bit ? '1' : '0';
        field(i, Kind::String, bits);
    }
    ++i;
    if (!f.data.empty()) {
        static const char digits[] = "0123456789ABCDEF";
        std::string hex;
        for (std::uint8_t b : f.data) {
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        field(i, Kind::String, hex);
    }
    ++i;
    opt(i++, f.crc);
    opt(i++, f.crcComputed);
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
    const unsigned char b = p[0];
    if (b < 0x80)
        return 1;
    std::size_t n;
    std::uint32_t cp;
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
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF
        || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

const char replacement[] = "\xEF\xBF\xBD";

// Invalid UTF-8 becomes U+FFFD; so do control characters when the text must stay on one line.
std::string replaceInvalid(const std::string &bytes, bool oneLine)
{
    std::string out;
    out.reserve(bytes.size());
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    std::size_t left = bytes.size();
    while (left) {
        const std::size_t n = utf8Sequence(p, left);
        if (n == 0 || (oneLine && n == 1 && (*p < 0x20 || *p == 0x7F))) {
            out += replacement;
            ++p;
            --left;
            continue;
        }
        out.append(reinterpret_cast<const char *>(p), n);
        p += n;
        left -= n;
    }
    return out;
}

// Text for a table cell on one line.
std::string cleanText(const std::string &bytes)
{
    return replaceInvalid(bytes, true);
}

std::size_t displayWidth(const std::string &utf8)
{
    std::size_t width = 0;
    for (unsigned char c : utf8)
        width += (c & 0xC0) != 0x80;
    return width;
}

void appendCell(std::string &out, const std::string &text, std::size_t width)
{
    out += text;
    const std::size_t used = displayWidth(text);
    out.append(used < width ? width - used : 0, ' ');
    out += "  ";
}

std::string upperHex(const std::vector<std::uint8_t> &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

void appendCsvField(std::string &out, const std::string &text)
{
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

std::string cleanUtf8(const std::string &bytes)
{
    return replaceInvalid(bytes, false);
}

// "dd.MM.yyyy hh:mm:ss.zzz" of seconds since 1970 in local time (the offset already added).
std::string localText(std::int64_t local, int msec)
{
    std::int64_t days = local / 86400;
    std::int64_t rest = local % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian, eras of 400 years).
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int day = int(doy - (153 * mp + 2) / 5 + 1);
    const int month = int(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = yoe + era * 400 + (month <= 2);
    char text[40];
    const int n = std::snprintf(text, sizeof text, "%02d.%02d.%04" PRId64 " %02d:%02d:%02d.%03d", day,
                                month, year, int(rest / 3600), int(rest / 60 % 60), int(rest % 60), msec);
    return std::string(text, std::size_t(n));
}

// Column widths of the text table, in characters.
const std::size_t idWidth = 10;
const std::size_t timeWidth = 23;
const std::size_t clientWidth = 21;
const std::size_t typeWidth = 13;
const std::size_t rs485Width = 11;
const std::size_t tcpWidth = 8;

} // namespace

const char *packetClassName(const BasicPacket &packet)
{
    if (dynamic_cast<const EventTCPResponse *>(&packet))
        return "EventTCPResponse";
    if (dynamic_cast<const EventSerialRequest *>(&packet))
        return "EventSerialRequest";
    if (dynamic_cast<const EventSerialResponse *>(&packet))
        return "EventSerialResponse";
    if (dynamic_cast<const EventTCPRequest *>(&packet))
        return "EventTCPRequest";
    if (dynamic_cast<const EventConnection *>(&packet))
        return "EventConnection";
    if (dynamic_cast<const ResponseGeneric *>(&packet))
        return "ResponseGeneric";
    if (dynamic_cast<const BasicEvent *>(&packet))
        return "BasicEvent";
    if (dynamic_cast<const BasicCommand *>(&packet))
        return "BasicCommand";
    return "BasicPacket";
}

void appendJsonString(std::string &out, const char *bytes, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    const auto *p = reinterpret_cast<const unsigned char *>(bytes);
    std::size_t left = size;
    while (left) {
        const std::size_t n = utf8Sequence(p, left);
        if (n == 0) {
            out += replacement;
            ++p;
            --left;
            continue;
        }
        if (n == 1) {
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
        } else {
            out.append(reinterpret_cast<const char *>(p), n);
        }
        p += n;
        left -= n;
    }
}

RecordFormatter::RecordFormatter(DumpFormat format, TimeDisplay time, bool decode)
    : format(format), time(time), decode(decode)
{
    typeLabels[Connection] = "Подключение";
    typeLabels[TcpRequest] = "TCP запрос";
    typeLabels[TcpResponse] = "TCP ответ";
    typeLabels[SerialRequest] = "RS-485 запрос";
    typeLabels[SerialResponse] = "RS-485 ответ";
    unknownType = "Неопределён";
}

std::string RecordFormatter::header() const
{
    std::string out;
    if (format == DumpFormat::Text) {
        appendCell(out, "ID", idWidth);
        appendCell(out, "Дата/Время", timeWidth);
        appendCell(out, "Адрес клиента", clientWidth);
        appendCell(out, "Тип сообщения", typeWidth);
        appendCell(out, "RS-485 порт", rs485Width);
        appendCell(out, "TCP порт", tcpWidth);
        out += "Описание сообщения\n";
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

void RecordFormatter::append(std::string &out, const BasicPacket &packet)
{
    switch (format) {
    case DumpFormat::Text:
        appendText(out, packet);
        break;
    case DumpFormat::Jsonl:
        appendJson(out, packet);
        break;
    case DumpFormat::Csv:
        appendCsv(out, packet);
        break;
    case DumpFormat::Pcap:
        break;
    }
}

void RecordFormatter::appendTime(std::string &out, std::int64_t msecs)
{
    std::int64_t shown = msecs;
    switch (time) {
    case TimeDisplay::Absolute: {
        const std::int64_t second = msecs / 1000; // never negative: timeSec is taken unsigned
        const std::int64_t quarter = second / 900;
        if (quarter != offsetQuarter) {
            offsetQuarter = quarter;
            offsetSeconds = QDateTime::fromMSecsSinceEpoch(quarter * 900 * 1000).offsetFromUtc();
        }
        appendCell(out, localText(second + offsetSeconds, int(msecs % 1000)), timeWidth);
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
    const std::uint64_t magnitude = shown < 0 ? std::uint64_t(-shown) : std::uint64_t(shown);
    char text[32];
    std::snprintf(text, sizeof text, "%s%" PRIu64 ".%03u", shown < 0 ? "-" : "", magnitude / 1000,
                  unsigned(magnitude % 1000));
    appendCell(out, text, timeWidth);
}

void RecordFormatter::appendText(std::string &out, const BasicPacket &packet)
{
    const auto *event = dynamic_cast<const BasicEvent *>(&packet);
    if (event) {
        const std::int64_t msecs = eventMsecs(*event);
        if (!haveFirst) {
            haveFirst = true;
            firstMsecs = msecs;
            previousMsecs = msecs;
        }
        appendCell(out, number(event->id), idWidth);
        appendTime(out, msecs);
        previousMsecs = msecs;
    } else {
        appendCell(out, std::string(), idWidth);
        appendCell(out, std::string(), timeWidth);
    }

    std::string description;
    const ModbusFrame *frame = nullptr;
    std::optional<ModbusFrame> decoded;
    if (const auto *traffic = dynamic_cast<const EventTCPRequest *>(&packet)) {
        appendCell(out, cleanText(traffic->clientAddress), clientWidth);
    } else {
        appendCell(out, std::string(), clientWidth);
    }

    if (packet.type == GenericResponse)
        appendCell(out, std::string(), typeWidth);
    else if (packet.type < 7 && !typeLabels[packet.type].empty())
        appendCell(out, typeLabels[packet.type], typeWidth);
    else
        appendCell(out, unknownType, typeWidth);

    if (const auto *traffic = dynamic_cast<const EventTCPRequest *>(&packet)) {
        appendCell(out, number(traffic->rs485Port), rs485Width);
        appendCell(out, number(traffic->tcpPort), tcpWidth);
        description = "Буфер: " + traffic->bufferHex();
        if (decode) {
            decoded = decodeModbus(packet);
            frame = &*decoded;
        }
    } else {
        appendCell(out, std::string(), rs485Width);
        appendCell(out, std::string(), tcpWidth);
        if (const auto *connection = dynamic_cast<const EventConnection *>(&packet)) {
            description = "IP адрес: " + cleanText(connection->ipAddress) + ", IP порт: "
                + number(connection->ipPort) + ".";
        } else if (const auto *response = dynamic_cast<const ResponseGeneric *>(&packet)) {
            description = "value501: " + number(response->value501)
                + ", value502: " + number(response->value502);
        }
    }
    out += description;
    if (frame)
        (out += "  | ") += modbusSummary(*frame);
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    out += '\n';
}

void RecordFormatter::appendJson(std::string &out, const BasicPacket &packet)
{
    auto key = [&out](const char *name) {
        ((out += ",\"") += name) += "\":";
    };
    auto text = [&out](const std::string &bytes) {
        out += '"';
        appendJsonString(out, bytes.data(), bytes.size());
        out += '"';
    };

    ((out += "{\"class\":\"") += packetClassName(packet)) += '"';
    key("type");
    out += number(packet.type);
    key("value102");
    out += number(packet.value102);
    if (const auto *event = dynamic_cast<const BasicEvent *>(&packet)) {
        key("id");
        out += number(event->id);
        key("timeSec");
        out += signedNumber(event->timeSec);
        key("timeMsec");
        out += number(event->timeMsec);
    }
    if (const auto *connection = dynamic_cast<const EventConnection *>(&packet)) {
        key("ipAddress");
        text(connection->ipAddress);
        key("ipPort");
        out += number(connection->ipPort);
    }
    if (const auto *traffic = dynamic_cast<const EventTCPRequest *>(&packet)) {
        key("clientAddress");
        text(traffic->clientAddress);
        key("tcpPort");
        out += number(traffic->tcpPort);
        key("rs485Port");
        out += number(traffic->rs485Port);
        key("buffer");
        ((out += '"') += upperHex(traffic->buffer)) += '"';
        if (decode) {
            key("modbus");
            out += '{';
            bool first = true;
            modbusFields(*decodeModbus(packet), [&](int index, Kind kind, const std::string &value) {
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
    if (const auto *response = dynamic_cast<const ResponseGeneric *>(&packet)) {
        key("value501");
        out += number(response->value501);
        key("value502");
        out += number(response->value502);
    }
    out += "}\n";
}

void RecordFormatter::appendCsv(std::string &out, const BasicPacket &packet)
{
    std::string cells[fieldCount];
    cells[0] = packetClassName(packet);
    cells[1] = number(packet.type);
    cells[2] = number(packet.value102);
    if (const auto *event = dynamic_cast<const BasicEvent *>(&packet)) {
        cells[3] = number(event->id);
        cells[4] = signedNumber(event->timeSec);
        cells[5] = number(event->timeMsec);
    }
    if (const auto *connection = dynamic_cast<const EventConnection *>(&packet)) {
        cells[6] = cleanUtf8(connection->ipAddress);
        cells[7] = number(connection->ipPort);
    }
    const auto *traffic = dynamic_cast<const EventTCPRequest *>(&packet);
    if (traffic) {
        cells[8] = cleanUtf8(traffic->clientAddress);
        cells[9] = number(traffic->tcpPort);
        cells[10] = number(traffic->rs485Port);
        cells[11] = upperHex(traffic->buffer);
    }
    if (const auto *response = dynamic_cast<const ResponseGeneric *>(&packet)) {
        cells[12] = number(response->value501);
        cells[13] = number(response->value502);
    }
    for (int i = 0; i < fieldCount; ++i) {
        if (i)
            out += ',';
        appendCsvField(out, cells[i]);
    }
    if (decode) {
        std::string modbus[modbusCount];
        if (traffic) {
            modbusFields(*decodeModbus(packet), [&](int index, Kind, const std::string &value) {
                modbus[index] = value;
            });
        }
        for (const std::string &cell : modbus) {
            out += ',';
            appendCsvField(out, cell);
        }
    }
    out += "\r\n";
}
