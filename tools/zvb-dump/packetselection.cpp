/*
 * Filters a stream of packets and hands those that pass to a sink, in the order they came. Where
 * the expression reads no exchange fields, add() filters and passes each list at once. Otherwise
 * packets queue in waiting while the builder groups traffic into exchanges; decided() writes the
 * outcome into the queue, and release() sends the finished front of it through pass(). finish()
 * must follow the last add() to flush the queue. The selection owns the packets it is given and
 * deletes them after use.
 */
#include "packetselection.h"

#include "packets.h"

#include <algorithm>
#include <numeric>

namespace {

// Serial numbers of waiting packets in 31 bits; the top bit marks the traffic events that
// do not wait (left out by the options).
const std::uint32_t serialMask = 0x7FFFFFFFu;
const std::uint32_t notWaiting = 0x80000000u;

bool isExchangeField(FilterField field)
{
    return field == FilterField::Status || field == FilterField::Rt || field == FilterField::Line;
}

// One bit per field, at its enum value; must name the same fields as isExchangeField().
const std::uint32_t exchangeFields =
    1u << int(FilterField::Status) | 1u << int(FilterField::Rt) | 1u << int(FilterField::Line);

} // namespace

// Each criterion that is set must hold, so TCP and RS-485 ports given together must both match.
// The time range is half open: since 1000 and until 2000 accept 1000 but not 2000. A port or time
// limit also rejects packets that have no such value.
bool PacketFilters::accepts(const BasicPacket &packet) const
{
    if (!any())
        return true;
    const PacketRow row(packet);
    if (!types.isEmpty() && !types.contains(row.type))
        return false;
    if (!tcpPorts.isEmpty() || !rs485Ports.isEmpty()) {
        if (!row.isTraffic())
            return false;
        if (!tcpPorts.isEmpty() && !tcpPorts.contains(row.tcpPort))
            return false;
        if (!rs485Ports.isEmpty() && !rs485Ports.contains(row.rs485Port))
            return false;
    }
    if (haveSince || haveUntil) {
        if (!row.isEvent())
            return false;
        const qint64 msecs = row.msecs();
        if ((haveSince && msecs < since) || (haveUntil && msecs >= until))
            return false;
    }
    return true;
}

// Judges the whole exchange by its start time, with the same half-open range.
bool PacketFilters::accepts(const Exchange &exchange) const
{
    if (!tcpPorts.isEmpty() && !tcpPorts.contains(exchange.tcpPort))
        return false;
    if (!rs485Ports.isEmpty() && !rs485Ports.contains(exchange.rs485Port))
        return false;
    const std::int64_t start = exchange.start();
    return !(haveSince && start < since) && !(haveUntil && start >= until);
}

// The rows of a batch as the filter reads them, with the status and times of their
// exchanges from the batch's outcomes.
class PacketSelection::Source : public FilterSource {
public:
    // Borrows both arrays, which must live until matching ends; a record number indexes both.
    // outcomes may be null when the expression reads no exchange fields.
    void setRows(const PacketRow *rows, const Waiting *outcomes, std::size_t count)
    {
        packets.setRows(rows, count);
        this->outcomes = outcomes;
    }

    void fetch(FilterField field, const std::uint32_t *records, std::size_t count,
               std::int64_t *values) override
    {
        if (!isExchangeField(field))
            return packets.fetch(field, records, count, values);
        for (std::size_t i = 0; i < count; ++i) {
            const Waiting &w = outcomes[records[i]];
            values[i] = field == FilterField::Status ? w.status
                        : field == FilterField::Rt   ? w.total
                                                     : w.line;
        }
    }
    std::size_t selectRange(FilterField field, std::int64_t lo, std::int64_t hi,
                            const std::uint32_t *records, std::size_t count, std::uint32_t *out,
                            std::int64_t *scratch) override
    {
        if (isExchangeField(field))
            return FilterSource::selectRange(field, lo, hi, records, count, out, scratch);
        return packets.selectRange(field, lo, hi, records, count, out, scratch);
    }
    // Splits the mask so that each half is filled by the source that has its data.
    void fetchColumns(std::uint32_t fields, const std::uint32_t *records, std::size_t count,
                      std::int64_t *const *columns) override
    {
        FilterSource::fetchColumns(fields & exchangeFields, records, count, columns);
        if (fields & ~exchangeFields)
            packets.fetchColumns(fields & ~exchangeFields, records, count, columns);
    }
    std::string clientText(std::int64_t client) override { return packets.clientText(client); }
    std::unique_ptr<FilterTextTerm> textTerm(const std::string &text) override
    {
        return packets.textTerm(text);
    }

private:
    PacketRowFilterSource packets;
    const Waiting *outcomes = nullptr;
};

// maxWaiting is kept to at least 1 and to half the serial range, well below the point where serial
// numbers would repeat within the queue.
PacketSelection::PacketSelection(const PacketFilters &filters, const Filter &expression, Sink sink,
                                 std::size_t maxWaiting)
    : filters(filters),
      expression(expression),
      sink(std::move(sink)),
      maxWaiting(std::clamp<std::size_t>(maxWaiting, 1, serialMask / 2)),
      holding(expression.usesExchanges()),
      filtering(!expression.isEmpty())
{
    if (filtering) {
        source = std::make_unique<Source>();
        matcher = std::make_unique<FilterMatcher>(this->expression, *source);
    }
    if (holding)
        builder = std::make_unique<ExchangeBuilder>([this](const Exchange &e) { decided(e); });
}

PacketSelection::~PacketSelection()
{
    for (Waiting &w : waiting)
        delete w.packet;
}

void PacketSelection::decided(const Exchange &exchange)
{
    for (int p = 0; p < exchangePartCount; ++p) {
        if (!exchange.has(ExchangePart(p)) || (exchange.part[p].ref & notWaiting))
            continue;
        // Distance from the queue's head, correct across the wrap: head 0x7FFFFFFE and ref 1 give
        // position 3. A packet already released lies behind the head, so its distance comes out
        // huge and the size check skips it.
        const std::uint32_t at = (exchange.part[p].ref - headSerial) & serialMask;
        if (at >= waiting.size())
            continue;
        Waiting &w = waiting[at];
        w.decided = true;
        w.status = std::int64_t(exchange.status);
        const std::optional<std::int64_t> total = exchange.totalMsecs();
        const std::optional<std::int64_t> line = exchange.lineMsecs();
        w.total = total ? *total : filterAbsent;
        w.line = line ? *line : filterAbsent;
    }
}

void PacketSelection::add(PacketList &packets)
{
    if (noMore) {
        deletePackets(packets);
        return;
    }
    if (!holding) {
        batch.clear();
        for (BasicPacket *&packet : packets) {
            if (filters.accepts(*packet))
                batch.push_back(packet);
            else
                delete packet;
            packet = nullptr;
        }
        packets.clear();
        pass(batch.data(), nullptr, batch.size());
        return;
    }
    for (BasicPacket *&packet : packets) {
        BasicPacket *const p = packet;
        packet = nullptr;
        const PacketClass packetClass = packetClassOf(*p);
        const bool traffic = isTraffic(packetClass);
        const bool kept = filters.accepts(*p);
        // Traffic the options reject still goes to the builder, since a kept packet may belong to
        // the same exchange and need its outcome. It carries this mark instead of a serial number.
        std::uint32_t ref = notWaiting;
        if (kept) {
            ref = (headSerial + std::uint32_t(waiting.size())) & serialMask;
            Waiting w;
            w.packet = p;
            // Other packets have no exchange to wait for, but still queue so that they don't
            // overtake earlier traffic.
            w.decided = !traffic;
            waiting.push_back(w);
        }
        // The builder may decide this very packet's exchange: it waits already.
        if (traffic)
            builder->add(ExchangeEvent::of(*p, ref));
        if (!kept)
            delete p;
    }
    packets.clear();
    waitingPeak = std::max(waitingPeak, waiting.size());
    release();
    // The limit is applied after the whole list is queued, so the peak can exceed it. One forced
    // decision may not free the front, hence the loop.
    while (!noMore && waiting.size() > maxWaiting && builder->decideOldest())
        release();
}

void PacketSelection::finish()
{
    if (!holding)
        return;
    builder->finish();
    release();
}

// Takes only the decided run at the front: with decided, decided, undecided, decided, two leave
// and the fourth waits behind the third.
void PacketSelection::release()
{
    std::size_t n = 0;
    while (n < waiting.size() && waiting[n].decided)
        ++n;
    if (n == 0)
        return;
    batch.clear();
    batchOutcomes.clear();
    for (std::size_t i = 0; i < n; ++i) {
        batch.push_back(waiting[i].packet);
        batchOutcomes.push_back(waiting[i]);
    }
    waiting.erase(waiting.begin(), waiting.begin() + std::ptrdiff_t(n));
    // Must advance by the number erased, or later refs would point at the wrong entries.
    headSerial = (headSerial + std::uint32_t(n)) & serialMask;
    pass(batch.data(), batchOutcomes.data(), n);
}

// Deletes all count packets, passed or not, so the sink may use its reference only during the
// call. Once the sink returns false, nothing more is delivered.
void PacketSelection::pass(BasicPacket *const *packets, const Waiting *outcomes, std::size_t count)
{
    std::size_t passed = count;
    if (filtering && !noMore && count > 0) {
        rows.clear();
        for (std::size_t i = 0; i < count; ++i)
            rows.emplace_back(*packets[i]);
        source->setRows(rows.data(), outcomes, count);
        kept.resize(count);
        // Starts with every index and lets the matcher narrow the list in place; kept {1, 4} then
        // sends packets 1 and 4.
        std::iota(kept.begin(), kept.end(), 0u);
        passed = matcher->select(kept.data(), count, kept.data());
    }
    for (std::size_t i = 0; i < passed && !noMore; ++i) {
        const std::size_t index = filtering ? kept[i] : i;
        if (!sink(*packets[index]))
            noMore = true;
    }
    for (std::size_t i = 0; i < count; ++i)
        delete packets[i];
}
