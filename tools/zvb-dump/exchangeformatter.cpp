/*
 * Writes exchanges as lines of text, tsv, jsonl or csv at the end of a string that the caller owns
 * and empties. header() gives what comes before the first record, and append() picks one of three
 * writers by the format fixed at construction; text and tsv share a writer and differ in padding,
 * separators and how the ids are laid out. Headers and values are matched by position only, so a
 * column added or moved in a table here has to be moved in its writer too.
 */
#include "exchangeformatter.h"

#include "modbus.h"

#include <charconv>
#include <cstdio>
#include <optional>

namespace {

// The names stand in the order in which appendCsv() writes its values.
const char *const csvHeader = "start,client,tcp_port,rs485_port,unit,fc,status,exception,total_ms,"
                              "line_ms,tcp_request_id,rs485_request_id,rs485_response_id,"
                              "tcp_response_id";

// The text table's columns and widths in characters; the last one takes what it needs.
const char *const textHeaders[] = {"Начало",     "Клиент",    "TCP порт", "RS-485 порт",
                                   "Устройство", "Функция",   "Адрес",    "Кол-во",
                                   "Ответ, мс",  "Линия, мс", "ID",       "Результат"};
// One width for each header, by index. The 0 of the last column is never used for padding, as the
// loops pad only while c + 1 < textColumns.
const std::size_t textWidths[] = {23, 21, 8, 11, 10, 27, 5, 6, 9, 9, 23, 0};
const int textColumns = int(sizeof textWidths / sizeof textWidths[0]);
// Index of "ID" in textHeaders. It is also a case label in appendText(), so it has to follow the
// column when columns move.
const int idColumn = 10;
// In tsv the ids have a column each.
const char *const idHeaders[exchangePartCount] = {"ID TCP запроса", "ID RS-485 запроса",
                                                  "ID RS-485 ответа", "ID TCP ответа"};
const char *const idKeys[exchangePartCount] = {"tcp_request_id", "rs485_request_id",
                                               "rs485_response_id", "tcp_response_id"};

void appendNumber(std::string &out, std::int64_t n)
{
    // The longest 64-bit number takes 20 characters, 19 digits and a sign, so to_chars() cannot
    // run out of room. It writes no terminating zero; the returned pointer marks the end.
    char text[24];
    out.append(text, std::to_chars(text, text + sizeof text, n).ptr);
}

template <typename T>
void appendOptional(std::string &out, const std::optional<T> &value, const char *none = "")
{
    // Tests for presence, not for the value: a held 0 is written as "0", and only a missing value
    // gives `none`.
    if (value)
        appendNumber(out, std::int64_t(*value));
    else
        out += none;
}

// "03 Read Holding Registers", "65" for a function without a name.
std::string functionText(const ExchangeList::Entry &e)
{
    if (!e.function)
        return std::string();
    // Pads to at least two digits: 3 becomes "03", while 16 stays "16".
    char code[8];
    std::snprintf(code, sizeof code, "%02u", unsigned(*e.function));
    std::string text = code;
    // The space is added together with the name, so a code without a name leaves no space behind
    // it.
    if (const char *name = modbusFunctionName(*e.function); *name)
        (text += ' ') += name;
    return text;
}

// The status word, and with an exception its code and name: "exception 02 Illegal Data
// Address".
std::string resultText(const ExchangeList::Entry &e)
{
    std::string text = exchangeStatusWord(e.status);
    if (e.exceptionCode) {
        char code[8];
        std::snprintf(code, sizeof code, " %02u", unsigned(*e.exceptionCode));
        text += code;
        if (const char *name = modbusExceptionName(*e.exceptionCode); *name)
            (text += ' ') += name;
    }
    return text;
}

} // namespace

ExchangeFormatter::ExchangeFormatter(DumpFormat format, TimeDisplay time)
    : format(format), time(time)
{}

std::string ExchangeFormatter::header() const
{
    std::string out;
    switch (format) {
    case DumpFormat::Text:
        for (int c = 0; c + 1 < textColumns; ++c) {
            const std::size_t begin = out.size();
            out += textHeaders[c];
            padCell(out, begin, textWidths[c]);
        }
        (out += textHeaders[textColumns - 1]) += '\n';
        break;
    case DumpFormat::Tsv:
        for (int c = 0; c < textColumns; ++c) {
            if (c)
                out += '\t';
            // In tsv this one column becomes four, so the 12 text columns give 15 cells, in the
            // header as in each record.
            if (c != idColumn) {
                out += textHeaders[c];
                continue;
            }
            for (int p = 0; p < exchangePartCount; ++p)
                (out += idHeaders[p]) += p + 1 < exchangePartCount ? "\t" : "";
        }
        out += '\n';
        break;
    case DumpFormat::Csv:
        (out += csvHeader) += "\r\n";
        break;
    case DumpFormat::Jsonl:
    case DumpFormat::Pcap:
        break;
    }
    return out;
}

void ExchangeFormatter::append(std::string &out, const ExchangeList::Entry &exchange,
                               std::string_view client)
{
    switch (format) {
    case DumpFormat::Text:
        return appendText(out, exchange, client, false);
    case DumpFormat::Tsv:
        return appendText(out, exchange, client, true);
    case DumpFormat::Jsonl:
        return appendJson(out, exchange, client);
    case DumpFormat::Csv:
        return appendCsv(out, exchange, client);
    case DumpFormat::Pcap:
        break;
    }
}

void ExchangeFormatter::appendText(std::string &out, const ExchangeList::Entry &e,
                                   std::string_view client, bool tabs)
{
    // `out` may already hold earlier records, so the trimming at the end must know where this line
    // starts.
    const std::size_t lineStart = out.size();
    for (int c = 0; c < textColumns; ++c) {
        if (tabs && c)
            out += '\t';
        const std::size_t begin = out.size();
        // The case numbers are indexes into textHeaders; the default case is the last column, the
        // result.
        switch (c) {
        case 0:
            // The rel and delta displays count from earlier records, so exchanges must be appended
            // in output order through the same formatter.
            time.append(out, e.start);
            break;
        case 1:
            out += oneLineUtf8(client);
            break;
        case 2:
            appendNumber(out, e.tcpPort);
            break;
        case 3:
            appendNumber(out, e.rs485Port);
            break;
        case 4:
            appendOptional(out, e.unit);
            break;
        case 5:
            out += functionText(e);
            break;
        case 6:
            appendOptional(out, e.address);
            break;
        case 7:
            appendOptional(out, e.quantity);
            break;
        case 8:
            appendOptional(out, e.totalMsecs);
            break;
        case 9:
            appendOptional(out, e.lineMsecs);
            break;
        case idColumn:
            for (int p = 0; p < exchangePartCount; ++p) {
                if (p)
                    out += tabs ? '\t' : '/';
                // In text a missing part keeps its place: a lone TCP request with id 17 gives
                // "17/-/-/-". In tsv its cell is left empty between the tabs.
                if (e.has(ExchangePart(p)))
                    appendNumber(out, e.ref[p]);
                else if (!tabs)
                    out += '-';
            }
            break;
        default:
            out += resultText(e);
            break;
        }
        if (!tabs && c + 1 < textColumns)
            padCell(out, begin, textWidths[c]);
    }
    if (!tabs) {
        while (out.size() > lineStart && out.back() == ' ')
            out.pop_back();
    }
    out += '\n';
}

void ExchangeFormatter::appendJson(std::string &out, const ExchangeList::Entry &e,
                                   std::string_view client)
{
    // Puts the comma before the key, so it serves the keys after "start", which is written by hand
    // as the first.
    auto key = [&out](const char *name) { ((out += ",\"") += name) += "\":"; };
    out += "{\"start\":";
    appendNumber(out, e.start);
    key("client");
    out += '"';
    appendJsonString(out, client.data(), client.size());
    out += '"';
    key("tcp_port");
    appendNumber(out, e.tcpPort);
    key("rs485_port");
    appendNumber(out, e.rs485Port);
    key("unit");
    appendOptional(out, e.unit, "null");
    key("fc");
    appendOptional(out, e.function, "null");
    key("addr");
    appendOptional(out, e.address, "null");
    key("qty");
    appendOptional(out, e.quantity, "null");
    key("status");
    ((out += '"') += exchangeStatusWord(e.status)) += '"';
    key("exception");
    appendOptional(out, e.exceptionCode, "null");
    key("total_ms");
    appendOptional(out, e.totalMsecs, "null");
    key("line_ms");
    appendOptional(out, e.lineMsecs, "null");
    for (int p = 0; p < exchangePartCount; ++p) {
        key(idKeys[p]);
        if (e.has(ExchangePart(p)))
            appendNumber(out, e.ref[p]);
        else
            out += "null";
    }
    out += "}\n";
}

void ExchangeFormatter::appendCsv(std::string &out, const ExchangeList::Entry &e,
                                  std::string_view client)
{
    appendNumber(out, e.start);
    out += ',';
    appendCsvField(out, cleanUtf8(client));
    out += ',';
    appendNumber(out, e.tcpPort);
    out += ',';
    appendNumber(out, e.rs485Port);
    out += ',';
    appendOptional(out, e.unit);
    out += ',';
    appendOptional(out, e.function);
    out += ',';
    out += exchangeStatusWord(e.status);
    out += ',';
    appendOptional(out, e.exceptionCode);
    out += ',';
    appendOptional(out, e.totalMsecs);
    out += ',';
    appendOptional(out, e.lineMsecs);
    // The comma is written whether or not the part exists, which keeps 14 fields in a record: with
    // only the TCP request's id 17 the line ends in ",17,,,".
    for (int p = 0; p < exchangePartCount; ++p) {
        out += ',';
        if (e.has(ExchangePart(p)))
            appendNumber(out, e.ref[p]);
    }
    out += "\r\n";
}
