#pragma once

#include "exchanges.h"
#include "filter.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The decided exchanges a window or zvb-dump keeps, in the order they were decided (sorting
// is the viewer's), 44 bytes each (a day of a busy gateway is a quarter of a million of
// them), in blocks so that growing never holds twice the list.
// An exchange keeps its parts' caller references, not their ids or times: the window reads
// those from its rows by record number; zvb-dump listing exchanges passes the event ids as
// the references (refsAreRecords false), and the listener's Exchange carries both anyway.
//
// When the references number the caller's records from 0 (the window's record numbers), the
// list also links every record to its exchange (4 bytes a record): a packet's status in the
// filter, and the jump from a request to its answer (exchangeOf(), then at().ref[part]).
class ExchangeList {
public:
    static constexpr std::uint32_t npos = UINT32_MAX;
    // Client addresses one list tells apart (27 bits of a record).
    static constexpr std::uint32_t maxClients = 1u << 27;

    explicit ExchangeList(bool refsAreRecords = true);
    ~ExchangeList();
    ExchangeList(const ExchangeList &) = delete;
    ExchangeList &operator=(const ExchangeList &) = delete;

    // Keeps an exchange and returns its index. Times are kept from 0 to 2^42 - 1 ms (all an
    // event time holds), total and line times within ±2^31 ms (24 days: beyond, the clocks
    // were wrong). Throws std::length_error past maxClients addresses.
    std::uint32_t add(const Exchange &exchange);
    // A listener for ExchangeBuilder that adds to this list.
    ExchangeBuilder::Listener adder();

    std::uint32_t size() const { return count; }
    // The exchange of a record; npos for none (connections, commands) or none decided yet.
    std::uint32_t exchangeOf(std::uint32_t record) const
    {
        if (record >= linked)
            return npos;
        return links[record >> blockBits][record & ((1u << blockBits) - 1)];
    }

    // One exchange, unpacked.
    struct Entry {
        ExchangeStatus status = ExchangeStatus::Ok;
        std::uint8_t parts = 0;
        std::uint32_t ref[exchangePartCount] = {};
        std::uint32_t client = 0; // clientText() gives the address
        std::uint16_t tcpPort = 0;
        std::uint8_t rs485Port = 0;
        std::optional<std::uint8_t> unit;
        std::optional<std::uint8_t> function;
        std::optional<std::uint16_t> address;
        std::optional<std::uint16_t> quantity;
        std::optional<std::uint8_t> exceptionCode;
        bool badCrc = false;
        std::int64_t start = 0;
        std::optional<std::int64_t> totalMsecs;
        std::optional<std::int64_t> lineMsecs;

        bool has(ExchangePart p) const { return (parts >> p) & 1u; }
        ExchangePart first() const;
    };
    Entry at(std::uint32_t index) const;
    // The fields sorts and filters read, without the rest.
    ExchangeStatus status(std::uint32_t index) const
    {
        return ExchangeStatus((record(index).meta >> 10) & 0x0F);
    }
    std::int64_t start(std::uint32_t index) const;
    // The reference of the part start() is the time of.
    std::uint32_t firstRef(std::uint32_t index) const
    {
        const Record &r = record(index);
        const unsigned parts = r.clientParts >> 27 & 0x0F;
        return r.ref[parts ? __builtin_ctz(parts) : 0];
    }
    std::optional<std::int64_t> totalMsecs(std::uint32_t index) const
    {
        const Record &r = record(index);
        const unsigned both = 1u << TcpRequestPart | 1u << TcpResponsePart;
        return (r.clientParts >> 27 & both) == both ? std::optional<std::int64_t>(r.totalMsecs)
                                                    : std::nullopt;
    }
    std::optional<std::int64_t> lineMsecs(std::uint32_t index) const
    {
        const Record &r = record(index);
        const unsigned both = 1u << Rs485RequestPart | 1u << Rs485ResponsePart;
        return (r.clientParts >> 27 & both) == both ? std::optional<std::int64_t>(r.lineMsecs)
                                                    : std::nullopt;
    }
    std::uint32_t client(std::uint32_t index) const;
    // The status and the times from one look at the record, for filters that read them all.
    struct Outcome {
        ExchangeStatus status;
        bool hasTotal;
        bool hasLine;
        std::int32_t totalMsecs;
        std::int32_t lineMsecs;
    };
    Outcome outcome(std::uint32_t index) const
    {
        const Record &r = record(index);
        const unsigned parts = r.clientParts >> 27 & 0x0F;
        const unsigned tcp = 1u << TcpRequestPart | 1u << TcpResponsePart;
        const unsigned line = 1u << Rs485RequestPart | 1u << Rs485ResponsePart;
        return {ExchangeStatus((r.meta >> 10) & 0x0F), (parts & tcp) == tcp, (parts & line) == line,
                r.totalMsecs, r.lineMsecs};
    }
    std::string_view clientText(std::uint32_t client) const;
    // Client addresses told apart so far; clients are numbered from 0 in the order they came.
    std::uint32_t clientCount() const { return std::uint32_t(clientTexts.size()); }

    const std::array<std::uint64_t, exchangeStatusCount> &counts() const { return statusCounts; }
    // Memory held: the records, the links and the addresses.
    std::size_t heapBytes() const;

private:
    // Bits of a record: `meta` holds the start's high 10 bits, the status (4), how many of
    // unit, function, address and quantity there are (3), the function (7) and the exception
    // code (8); `clientParts` the client (27), the parts (4) and a bad CRC (1).
    struct Record {
        std::uint32_t startLow;
        std::uint32_t meta;
        std::uint32_t ref[exchangePartCount];
        std::uint32_t clientParts;
        std::int32_t totalMsecs;
        std::int32_t lineMsecs;
        std::uint16_t tcpPort;
        std::uint16_t address;
        std::uint16_t quantity;
        std::uint8_t rs485Port;
        std::uint8_t unit;
    };
    static_assert(sizeof(Record) == 44, "an exchange in 44 bytes");
    static constexpr int blockBits = 12;

    const Record &record(std::uint32_t index) const
    {
        return blocks[index >> blockBits][index & ((1u << blockBits) - 1)];
    }
    std::uint32_t clientOf(std::string_view address);
    void link(std::uint32_t record, std::uint32_t exchange);

    bool refsAreRecords;
    std::vector<std::unique_ptr<Record[]>> blocks;
    std::uint32_t count = 0;
    std::vector<std::unique_ptr<std::uint32_t[]>> links; // by record, in blocks
    std::uint32_t linked = 0;                            // records the blocks hold
    std::map<std::string, std::uint32_t, std::less<>> clientIds;
    std::vector<const std::string *> clientTexts;
    // The clients by a hash of their address, open addressing (a power of two of slots, at
    // most half of them used): a busy log has hundreds of clients one after the other, too
    // many to find by a walk of the map each time.
    std::vector<std::uint32_t> clientSlots;
    std::uint32_t lastClient = npos;
    std::array<std::uint64_t, exchangeStatusCount> statusCounts{};
};

// A list's exchanges as filter records (their indexes). An exchange's id is its first
// part's, found by `idOf` from the reference (without it, id does not apply); its time is
// its start; it has no type. The text search looks, ignoring ASCII case, in the status word,
// the client address, the function's and the exception's names; the exchange tab words its
// rows in Russian and gives its own search by overriding textTerm().
class ExchangeFilterSource : public FilterSource {
public:
    explicit ExchangeFilterSource(const ExchangeList &list,
                                  std::function<std::uint32_t(std::uint32_t ref)> idOf = {});

    void fetch(FilterField field, const std::uint32_t *records, std::size_t count,
               std::int64_t *values) override;
    std::string clientText(std::int64_t client) override;
    std::unique_ptr<FilterTextTerm> textTerm(const std::string &text) override;

protected:
    const ExchangeList &list;
    std::function<std::uint32_t(std::uint32_t)> idOf;
};
