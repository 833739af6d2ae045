#pragma once

#include "basicpacket.h"
#include "exchanges.h"
#include "filter.h"
#include "packetrow.h"
#include "rowfilter.h"

#include <QSet>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

// zvb-dump's own options that choose packets: --port, --rs485, --type, --since, --until.
struct PacketFilters {
    QSet<quint16> tcpPorts;
    QSet<quint16> rs485Ports;
    QSet<quint32> types;
    bool haveSince = false;
    bool haveUntil = false;
    qint64 since = 0;
    qint64 until = 0;

    bool any() const
    {
        return !types.isEmpty() || !tcpPorts.isEmpty() || !rs485Ports.isEmpty() || haveSince
               || haveUntil;
    }
    bool accepts(const BasicPacket &packet) const;
    // The same for an exchange: its TCP and RS-485 ports and its start (--type does not
    // apply).
    bool accepts(const Exchange &exchange) const;
};

// The packets that pass the options and a --filter expression, handed on in stream order.
//
// An expression on status, rt or line needs each packet's exchange decided, so the packets
// wait for it, in stream order: most only until their exchange's last part (a reused
// transaction id or the next request on the line decides the rest), a request never answered
// until the end of the logs. At most `maxWaiting` of them wait: beyond, the exchange of the
// oldest is decided with the parts it has, as the end would decide it, so that memory stays
// bounded (about 400 bytes a packet that waits, with its row when it is let go); a part of it
// that comes later is an exchange of its own. Every traffic event goes to the exchanges, also those
// the options leave out.
class PacketSelection {
public:
    static constexpr std::size_t defaultMaxWaiting = 100000;
    // Takes a packet that passed; false when no more are wanted (-c reached).
    using Sink = std::function<bool(const BasicPacket &)>;

    PacketSelection(const PacketFilters &filters, const Filter &expression, Sink sink,
                    std::size_t maxWaiting = defaultMaxWaiting);
    ~PacketSelection();
    PacketSelection(const PacketSelection &) = delete;
    PacketSelection &operator=(const PacketSelection &) = delete;

    // Takes the packets of a piece of the logs, in stream order; `packets` is left empty.
    void add(PacketList &packets);
    // The end of the logs: the exchanges still open are decided, the packets waiting handed on.
    void finish();
    // The sink wants no more: the rest of the logs need not be read.
    bool stopped() const { return noMore; }
    // The most packets that waited at once.
    std::size_t mostWaiting() const { return waitingPeak; }

private:
    class Source;
    struct Waiting {
        BasicPacket *packet = nullptr;
        bool decided = false; // no exchange, or its exchange decided
        std::int64_t status = filterAbsent;
        std::int64_t total = filterAbsent;
        std::int64_t line = filterAbsent;
    };

    void decided(const Exchange &exchange);
    // Hands on the decided packets at the head of the queue.
    void release();
    // Runs the expression over packets[0, count) and hands on those that pass; deletes them all.
    void pass(BasicPacket *const *packets, const Waiting *outcomes, std::size_t count);

    PacketFilters filters;
    Filter expression;
    Sink sink;
    std::size_t maxWaiting;
    bool holding;   // the expression reads the exchanges
    bool filtering; // there is an expression
    bool noMore = false;
    std::unique_ptr<Source> source;
    std::unique_ptr<FilterMatcher> matcher;
    std::unique_ptr<ExchangeBuilder> builder;
    std::deque<Waiting> waiting;
    std::uint32_t headSerial = 0; // of waiting.front(), counted modulo 2^31
    std::size_t waitingPeak = 0;
    std::vector<PacketRow> rows;
    std::vector<std::uint32_t> kept;
    std::vector<BasicPacket *> batch;
    std::vector<Waiting> batchOutcomes;
};
