/*
 * Keeps one device's Modbus counts in tables that the feeding thread alone works on, and hands
 * finished copies to readers. Each reply goes through add() packet by packet, then overdue
 * requests are expired and the result is published; a tick does the last two steps without new
 * packets. add() splits the traffic by side and port and keeps exceptions and response times in
 * `extra`, under the same keys that publish() uses to merge them with the ModbusStats counts.
 * Readers see only `published`, under its mutex, and two atomics.
 */
#include "devicemetrics.h"

#include "basicevent.h"
#include "eventtcprequest.h"

#include <algorithm>

// Must stay in ascending order, because add() searches it with lower_bound.
const std::array<std::int64_t, DeviceMetrics::bucketCount> DeviceMetrics::bucketMsecs = {
    5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000};

DeviceMetrics::DeviceMetrics() : exchanges(nullptr)
{
    publish();
}

void DeviceMetrics::take(const PacketIntake::Reply &reply)
{
    for (const BasicPacket *packet : reply.packets)
        add(*packet);
    expire();
    publish();
}

void DeviceMetrics::tick()
{
    expire();
    publish();
}

int DeviceMetrics::seriesPort(Side side, int port)
{
    // First come, first served: a port once listed keeps its series, and with 16 listed a
    // seventeenth gets otherPort on every call.
    std::vector<int> &known = side == Side::Tcp ? tcpPorts : rs485Ports;
    if (std::find(known.begin(), known.end(), port) != known.end())
        return port;
    if (known.size() >= portsPerSide)
        return otherPort;
    known.push_back(port);
    return port;
}

void DeviceMetrics::add(const BasicPacket &packet)
{
    const std::optional<ModbusKind> kind = modbusKind(packet);
    if (!kind)
        return;
    const auto &event = static_cast<const EventTCPRequest &>(packet);
    const std::int64_t msecs = eventMsecs(event);
    // The clock only moves forward: a packet with an older time is still counted but does not set
    // deviceNow() back.
    if (!anyEvent || msecs >= newestEventMsecs) {
        newestEventMsecs = msecs;
        sinceNewestEvent.start();
        anyEvent = true;
    }
    decodeModbus(*kind, event.buffer.data(), event.buffer.size(), frame);

    const Side side = frame.isTcp() ? Side::Tcp : Side::Rs485;
    const int port = seriesPort(side, side == Side::Tcp ? event.tcpPort : event.rs485Port);
    const bool other = port == otherPort;
    const std::optional<std::int64_t> after =
        other ? otherStats.add(frame, event.clientAddress, 0, 0, msecs)
              : stats.add(frame, event.clientAddress, event.tcpPort, event.rs485Port, msecs);

    ExchangeEvent exchangeEvent = ExchangeEvent::of(packet, 0);
    exchanges.add(exchangeEvent, frame);

    // Leaves before `extra` is touched, so that requests and responses without a time or an
    // exception create no empty entry.
    if (!frame.isResponse() || (!frame.isException() && !after))
        return;
    Extra &counts = extra[{side, port}];
    if (frame.isException())
        ++counts.exceptions[frame.exceptionCode ? int(*frame.exceptionCode) : -1];
    if (after) {
        // A device clock stepped back would make a time negative; the sum must never fall.
        const std::int64_t ms = std::max<std::int64_t>(0, *after);
        // The first bound not below the time: 5 ms falls in bucket 0, 6 ms in bucket 1, and 10001
        // ms gives index 11, the extra last slot.
        const auto bucket = std::lower_bound(bucketMsecs.begin(), bucketMsecs.end(), ms);
        ++counts.buckets[std::size_t(bucket - bucketMsecs.begin())];
        ++counts.timed;
        counts.timedMsecs += std::uint64_t(ms);
    }
}

std::int64_t DeviceMetrics::deviceNow() const
{
    return newestEventMsecs + sinceNewestEvent.elapsed();
}

void DeviceMetrics::expire()
{
    if (!anyEvent)
        return;
    const std::int64_t now = deviceNow();
    stats.expire(now, ExchangeBuilder::liveTimeoutMsecs);
    otherStats.expire(now, ExchangeBuilder::liveTimeoutMsecs);
    exchanges.expire(now);
}

void DeviceMetrics::publish()
{
    Snapshot next;
    const auto fill = [&](Side side, int port, const ModbusStats::PortStats &s) {
        PortCounts &counts = next.ports[{side, port}];
        counts.requests += s.requests;
        counts.responses += s.responses;
        counts.unanswered += s.unanswered;
        counts.badCrc += s.badCrc;
    };
    for (const auto &[port, s] : stats.tcp())
        fill(Side::Tcp, port, s);
    for (const auto &[port, s] : stats.rs485())
        fill(Side::Rs485, port, s);
    for (const auto &[port, s] : otherStats.tcp())
        fill(Side::Tcp, otherPort, s);
    for (const auto &[port, s] : otherStats.rs485())
        fill(Side::Rs485, otherPort, s);
    for (const auto &[key, counts] : extra) {
        PortCounts &target = next.ports[key];
        target.exceptions = counts.exceptions;
        target.buckets = counts.buckets;
        target.timed = counts.timed;
        target.timedMsecs = counts.timedMsecs;
    }
    next.exchanges = exchanges.counts();

    // The new tables are built before the lock is taken. The old map ends up in `next`, which is
    // destroyed after the lock, so readers do not wait for its release either.
    std::lock_guard<std::mutex> lock(publishedMutex);
    published.ports.swap(next.ports);
    published.exchanges = next.exchanges;
}

DeviceMetrics::Snapshot DeviceMetrics::snapshot() const
{
    Snapshot copy;
    {
        std::lock_guard<std::mutex> lock(publishedMutex);
        copy.ports = published.ports;
        copy.exchanges = published.exchanges;
    }
    // These come from their own atomics, not from `published`, and may be newer than the tables
    // copied above.
    copy.up = upNow.load(std::memory_order_relaxed);
    copy.reconnects = reconnectCount.load(std::memory_order_relaxed);
    return copy;
}
