#pragma once

#include "dumpformat.h"
#include "exchangelist.h"
#include "recordformatter.h"

#include <string>
#include <string_view>

// One record per exchange (zvb-dump --exchanges) in the text, tsv, jsonl or csv format, each
// ending with its line end.
// - csv: start,client,tcp_port,rs485_port,unit,fc,status,exception,total_ms,line_ms and the
//   ids of the four parts; start in ms since 1970 UTC, empty where a value is missing.
// - jsonl: the same keys, and addr and qty after fc; null where a value is missing.
// - text and tsv: the start as -t asks, the client, the ports, the unit, the function's code
//   and name, the address and quantity, the two times in ms, the ids, and the status with
//   the exception's code and name.
class ExchangeFormatter {
public:
    ExchangeFormatter(DumpFormat format, TimeDisplay time);

    // The header line; empty for jsonl.
    std::string header() const;
    // `client` is the exchange's client address; the ids are its parts' references.
    void append(std::string &out, const ExchangeList::Entry &exchange, std::string_view client);

private:
    void appendText(std::string &out, const ExchangeList::Entry &e, std::string_view client,
                    bool tabs);
    void appendJson(std::string &out, const ExchangeList::Entry &e, std::string_view client);
    void appendCsv(std::string &out, const ExchangeList::Entry &e, std::string_view client);

    DumpFormat format;
    TimeColumn time;
};
