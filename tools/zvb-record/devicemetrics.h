#pragma once

#include "packetintake.h"

#include "exchanges.h"
#include "modbus.h"
#include "modbusstats.h"

#include <QElapsedTimer>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// The Modbus counts of one device since the recorder started, for the metrics: the counts of
// zvb-dump --stats through a ModbusStats of its own that is never replaced, the response times
// as a histogram, the exceptions by code and the exchanges by status. Fed in the device's
// thread with every reply; a snapshot is read from any thread (the HTTP server's) and costs
// the feeding thread no more than a copy of the small tables under a short lock.
//
// Requests still waiting 10 s after they went out (by the device's clock, moved on by the
// wall clock while the device is quiet) count as unanswered, as the exchanges decide them,
// so that the count never goes down and nothing waits for ever.
class DeviceMetrics {
public:
    static constexpr int bucketCount = 11;
    // The upper bounds of the response-time buckets, in ms (+Inf beyond).
    static const std::array<std::int64_t, bucketCount> bucketMsecs;
    // Distinct TCP ports and RS-485 lines with series of their own; further ones are counted
    // together as "other", so that a device sending arbitrary port numbers can neither grow
    // the memory nor flood the scrape.
    static constexpr std::size_t portsPerSide = 16;
    static constexpr int otherPort = 65536; // after every real one

    enum class Side : std::uint8_t { Tcp, Rs485 };
    struct PortCounts {
        std::uint64_t requests = 0, responses = 0, unanswered = 0, badCrc = 0;
        // By exception code; -1: an exception response too short to carry one.
        std::map<int, std::uint64_t> exceptions;
        std::array<std::uint64_t, bucketCount + 1> buckets{}; // not cumulative; the last: +Inf
        std::uint64_t timed = 0;
        std::uint64_t timedMsecs = 0;
    };
    struct Snapshot {
        bool up = false;
        std::uint64_t reconnects = 0;
        // By side, then port (otherPort last).
        std::map<std::pair<Side, int>, PortCounts> ports;
        std::array<std::uint64_t, exchangeStatusCount> exchanges{};
    };

    DeviceMetrics();
    DeviceMetrics(const DeviceMetrics &) = delete;
    DeviceMetrics &operator=(const DeviceMetrics &) = delete;

    // The device's thread: every reply as the intake hands it over, and a tick while the
    // device is quiet.
    void take(const PacketIntake::Reply &reply);
    void tick();
    // Whether the connection stands and the last poll got a reply that decoded.
    void setUp(bool up) { upNow.store(up, std::memory_order_relaxed); }
    void reconnected() { reconnectCount.fetch_add(1, std::memory_order_relaxed); }

    // Any thread.
    Snapshot snapshot() const;

private:
    // What ModbusStats does not keep: the exceptions by code and the response times.
    struct Extra {
        std::map<int, std::uint64_t> exceptions;
        std::array<std::uint64_t, bucketCount + 1> buckets{};
        std::uint64_t timed = 0;
        std::uint64_t timedMsecs = 0;
    };
    void add(const BasicPacket &packet);
    // The device's clock now: its newest event, and the wall time since it came.
    std::int64_t deviceNow() const;
    void expire();
    void publish();
    // The port of a side's series: the port itself, or otherPort beyond portsPerSide.
    int seriesPort(Side side, int port);

    ModbusFrame frame; // kept: its vectors keep their memory
    ModbusStats stats;
    ModbusStats otherStats; // the ports beyond portsPerSide, all as port 0
    std::map<std::pair<Side, int>, Extra> extra;
    ExchangeBuilder exchanges;
    std::vector<int> tcpPorts, rs485Ports; // those with series of their own
    std::int64_t newestEventMsecs = 0;
    bool anyEvent = false;
    QElapsedTimer sinceNewestEvent;

    std::atomic<bool> upNow{false};
    std::atomic<std::uint64_t> reconnectCount{0};
    mutable std::mutex publishedMutex;
    Snapshot published;
};
