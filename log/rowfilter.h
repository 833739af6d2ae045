#pragma once

#include "exchangelist.h"
#include "filter.h"
#include "packetrow.h"

#include <QByteArray>
#include <QHash>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class PacketRows;

// The filter language over packets, as the device window and zvb-dump show them:
// - a window's rows (PacketRowsFilterSource), records are record numbers;
// - rows made from packets a batch at a time (PacketRowFilterSource, zvb-dump), records are
//   indexes into the batch.
// The fields come from the row and its frame (unit, fc, addr, qty, exception and crc
// decode it, without its values, and only for the records still in question); status, rt and
// line from the exchange list the row belongs to, absent while it has none. `client` is the
// client address of a traffic event and the IP address of a connection. Plain texts are the
// find bar's search (RowMatcher): the cells as shown, the function's and the exception's
// names, and the reasons the tool tip starts with.

class PacketRowsFilterSource : public FilterSource {
public:
    // `exchanges`, when given, links each record number to its exchange.
    explicit PacketRowsFilterSource(const PacketRows &rows,
                                    const ExchangeList *exchanges = nullptr);
    ~PacketRowsFilterSource() override;

    void fetch(FilterField field, const std::uint32_t *records, std::size_t count,
               std::int64_t *values) override;
    std::size_t selectRange(FilterField field, std::int64_t lo, std::int64_t hi,
                            const std::uint32_t *records, std::size_t count, std::uint32_t *out,
                            std::int64_t *scratch) override;
    void fetchColumns(std::uint32_t fields, const std::uint32_t *records, std::size_t count,
                      std::int64_t *const *columns) override;
    std::string clientText(std::int64_t client) override;
    std::unique_ptr<FilterTextTerm> textTerm(const std::string &text) override;

private:
    struct Adapter;
    // Fetches into `values`, or, without them, keeps in `out` what lies in [lo, hi].
    std::size_t read(FilterField field, const std::uint32_t *records, std::size_t count,
                     std::int64_t *values, std::int64_t lo, std::int64_t hi, std::uint32_t *out);
    struct Decoded;
    const Decoded &decoded(std::uint32_t record);

    const PacketRows &rows;
    const ExchangeList *exchanges;
    ModbusFrame frame;
    // The frames of the records last asked for, by record number: the comparisons of one
    // expression read the same records one after the other.
    std::vector<Decoded> cache;
};

class PacketRowFilterSource : public FilterSource {
public:
    explicit PacketRowFilterSource(const ExchangeList *exchanges = nullptr);
    ~PacketRowFilterSource() override;

    // The rows the next select() reads: record i is rows[i], and exchangeOf[i] (when given)
    // its exchange's index in the list, or ExchangeList::npos. Both must outlive the select.
    void setRows(const PacketRow *rows, std::size_t count,
                 const std::uint32_t *exchangeOf = nullptr);

    void fetch(FilterField field, const std::uint32_t *records, std::size_t count,
               std::int64_t *values) override;
    std::size_t selectRange(FilterField field, std::int64_t lo, std::int64_t hi,
                            const std::uint32_t *records, std::size_t count, std::uint32_t *out,
                            std::int64_t *scratch) override;
    void fetchColumns(std::uint32_t fields, const std::uint32_t *records, std::size_t count,
                      std::int64_t *const *columns) override;
    std::string clientText(std::int64_t client) override;
    std::unique_ptr<FilterTextTerm> textTerm(const std::string &text) override;

private:
    struct Adapter;
    std::size_t read(FilterField field, const std::uint32_t *records, std::size_t count,
                     std::int64_t *values, std::int64_t lo, std::int64_t hi, std::uint32_t *out);
    std::uint32_t clientOf(std::string_view address);

    const ExchangeList *exchanges;
    const PacketRow *rows = nullptr;
    std::size_t rowCount = 0;
    const std::uint32_t *exchangeOf = nullptr;
    ModbusFrame frame;
    // Each address once, numbered for the filter's cache of client comparisons.
    QHash<QByteArray, std::uint32_t> clientIds;
    std::vector<std::string> clientTexts;
};
