#pragma once

#include "modbus.h"
#include "packetclass.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class BasicPacket;

// Both sides of a Modbus exchange through the gateway, paired from the traffic events in
// stream order:
// - TCP request and TCP response: the same client address, TCP port, MBAP transaction id and
//   unit. A request with the key of one still open closes the older one (its client gave up
//   on it), in a log as live: a transaction id that wraps around would otherwise pair an
//   answer with a request from an hour before.
// - TCP request and RS-485 request: the oldest TCP request still waiting for its answer and
//   not yet forwarded, with the same client address, TCP port, unit and PDU.
// - RS-485 request and response: the next response on the same RS-485 port, client address
//   and TCP port. A line serves one request at a time: a second request on the port closes
//   the first as unanswered on the line.
// Any part that pairs with nothing starts an exchange of its own.
//
// An exchange is decided once it can gain no part: every part there, or the missing ones
// closed as above, or after 10 s without the missing part, or by finish() (the end of a log).
// The 10 s are counted on the events' clock as they are added, in a log as live, so that a
// saved log pairs as its live window did and a request is never paired with a part from
// hours later; expire() adds the wall time of a quiet device. Decided exchanges go to the listener
// and are forgotten; the builder keeps only the open ones and the counts, so a recorder stays flat
// for weeks. Callers that keep every exchange add them to an ExchangeList from the listener.

// How an exchange went: the first that applies, in this order.
enum class ExchangeStatus : std::uint8_t {
    Exception,      // a response is a Modbus exception
    BadCrc,         // an RS-485 frame's CRC is wrong
    Malformed,      // a frame that does not decode, or an MBAP length that disagrees
    NoLineResponse, // an RS-485 request without its response
    NotForwarded,   // a TCP request without an RS-485 request
    NoTcpResponse,  // the line answered the request, the client got nothing
    Mismatch,       // the TCP response's PDU differs from the line's
    Unmatched,      // a response with no request
    Ok,
};
constexpr int exchangeStatusCount = 9;

// "no-line-response"; and back (nothing for another word).
const char *exchangeStatusWord(ExchangeStatus status);
std::optional<ExchangeStatus> exchangeStatusOf(std::string_view word);

// The parts, in the order they pass the gateway.
enum ExchangePart : std::uint8_t {
    TcpRequestPart,
    Rs485RequestPart,
    Rs485ResponsePart,
    TcpResponsePart,
};
constexpr int exchangePartCount = 4;

// One traffic event as the builder reads it. `ref` is the caller's own: the builder hands it
// back with the exchange (the device window's record number, zvb-dump's event id). The
// bytes and the client are read during add() only.
struct ExchangeEvent {
    PacketClass packetClass = PacketClass::BasicPacket; // other than the 4 traffic classes: ignored
    std::uint32_t ref = 0;
    std::uint32_t id = 0;
    std::int64_t msecs = 0; // eventMsecs(): the time as the window shows it
    std::string_view client;
    std::uint16_t tcpPort = 0;
    std::uint8_t rs485Port = 0;
    const std::uint8_t *bytes = nullptr;
    std::size_t size = 0;

    // A packet's fields, viewed: the packet must live through add().
    static ExchangeEvent of(const BasicPacket &packet, std::uint32_t ref);
};

struct Exchange {
    struct Part {
        std::uint32_t ref = 0;
        std::uint32_t id = 0;
        std::int64_t msecs = 0;
    };

    ExchangeStatus status = ExchangeStatus::Ok;
    std::uint8_t parts = 0; // a bit for each ExchangePart present
    Part part[exchangePartCount];
    std::string_view client; // valid during the listener call
    std::uint16_t tcpPort = 0;
    // The line the RS-485 request went out on; without one, what the TCP request names.
    std::uint8_t rs485Port = 0;
    // Of the request (the TCP one, else the RS-485 one), else of the response. Each is there
    // only with the one before it: a unit with a function, a function with an address, an
    // address with a quantity.
    std::optional<std::uint8_t> unit;
    std::optional<std::uint8_t> function; // without the exception bit
    std::optional<std::uint16_t> address;
    std::optional<std::uint16_t> quantity;
    // With the status Exception: the TCP response's code, else the line's.
    std::optional<std::uint8_t> exceptionCode;
    bool badCrc = false; // an RS-485 frame of it, whatever the status

    bool has(ExchangePart p) const { return (parts >> p) & 1u; }
    // The TCP request's time, else the first part's.
    std::int64_t start() const;
    // The part start() is the time of.
    ExchangePart first() const;
    // TCP request to TCP response, and RS-485 request to its response; nothing without both.
    std::optional<std::int64_t> totalMsecs() const;
    std::optional<std::int64_t> lineMsecs() const;
};

class ExchangeBuilder {
public:
    // Called inside add(), expire() and finish(), never from elsewhere; it must not call the
    // builder back.
    using Listener = std::function<void(const Exchange &)>;
    static constexpr std::int64_t liveTimeoutMsecs = 10000;

    explicit ExchangeBuilder(Listener listener);
    ~ExchangeBuilder();
    ExchangeBuilder(const ExchangeBuilder &) = delete;
    ExchangeBuilder &operator=(const ExchangeBuilder &) = delete;

    void add(const ExchangeEvent &event);
    // The same with the event's frame decoded already (decodeModbus or decodeModbusHeader of
    // the same bytes and class), for callers that decode every frame anyway.
    void add(const ExchangeEvent &event, const ModbusFrame &frame);
    // Decides the exchanges whose newest part is at least liveTimeoutMsecs older than
    // `nowMsecs`, a time on the events' clock (the device's). add() does it with each event's
    // time; live windows and the recorder call it with the newest event time plus the wall
    // time since it came while the device is quiet.
    void expire(std::int64_t nowMsecs);
    // The end of the log: decides every open exchange, oldest first.
    void finish();
    // Decides the open exchange that began first, as finish() would; false when none is open.
    // For a reader that holds packets until their exchange is decided and bounds how many
    // wait: the oldest open exchange is the one of the oldest packet still waiting.
    bool decideOldest();

    std::size_t openCount() const { return openTotal; }
    // Decided exchanges by status, since construction.
    const std::array<std::uint64_t, exchangeStatusCount> &counts() const { return statusCounts; }
    std::uint64_t decidedCount() const;
    // Memory held for the open exchanges.
    std::size_t heapBytes() const;

private:
    struct Open;
    struct Heads {
        std::uint32_t head;
        std::uint32_t tail;
    };
    // Lists of open exchanges by a hash of their key, the hash itself the table's key: open
    // addressing with linear probing, so that an exchange costs no allocation.
    class HeadTable {
    public:
        Heads *find(std::uint64_t hash);
        // The hash's heads, made empty (head == none) when it had none.
        Heads &insert(std::uint64_t hash);
        void erase(std::uint64_t hash);
        std::size_t heapBytes() const { return entries.capacity() * sizeof(Entry); }

    private:
        struct Entry {
            std::uint64_t hash;
            Heads heads; // head == none: a free entry
        };
        std::size_t home(std::uint64_t hash) const { return std::size_t(hash >> (64 - bits)); }
        void grow();

        std::vector<Entry> entries; // a power of two of them, at most half used
        std::size_t used = 0;
        int bits = 0;
    };
    static constexpr std::uint32_t none = UINT32_MAX;

    void addTcpRequest(const ExchangeEvent &event, const ModbusFrame &frame);
    void addTcpResponse(const ExchangeEvent &event, const ModbusFrame &frame);
    void addRs485Request(const ExchangeEvent &event, const ModbusFrame &frame);
    void addRs485Response(const ExchangeEvent &event, const ModbusFrame &frame);

    std::uint32_t open(const ExchangeEvent &event, const ModbusFrame &frame, ExchangePart part);
    void attach(std::uint32_t slot, const ExchangeEvent &event, const ModbusFrame &frame,
                ExchangePart part);
    void answered(Open &o, std::string_view pdu);
    void decideIfSettled(std::uint32_t slot);
    void decide(std::uint32_t slot);

    // Lists of open exchanges by a hash of their key, oldest first; the caller compares the
    // key itself, so that keys whose hashes collide only share a list.
    void link(HeadTable &lists, int which, std::uint64_t hash, std::uint32_t slot);
    void unlink(HeadTable &lists, int which, std::uint32_t slot);
    std::uint32_t firstOf(HeadTable &lists, std::uint64_t hash);

    Listener listener;
    // Slots of open exchanges, reused: their texts keep their memory.
    std::vector<Open> pool;
    std::vector<std::uint32_t> freeSlots;
    std::size_t openTotal = 0;
    // Open exchanges in the order they began, for expire() and finish().
    std::uint32_t oldest = none;
    std::uint32_t newest = none;
    // TCP requests waiting for their answer, by client, TCP port, transaction id and unit.
    HeadTable tcpWaiting;
    // TCP requests waiting to go out on the line, by client, TCP port, unit and PDU.
    HeadTable forwardWaiting;
    // The request each RS-485 port serves now.
    std::uint32_t lineWaiting[256];

    std::array<std::uint64_t, exchangeStatusCount> statusCounts{};
    ModbusFrame scratchFrame;
    // The events' clock reached here last; expired again once it is a step further on.
    std::int64_t expiredAt = INT64_MIN / 2;
};
