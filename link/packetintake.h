#pragma once

#include "basicpacket.h"
#include "packetstream.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// The one way in for the device's replies, for every reader of them (the device window, the
// recorder): it joins a value that the end of a reply cut, skips a value that is not a packet
// by its exact bytes, drops a reply that fails to decode, finds the device saying that its
// monitoring is off, says each in the system's words and counts it. A further reader adds a
// listener instead of repeating the rules.
class PacketIntake {
public:
    // Why bytes were dropped; each has a counter.
    enum class Drop { Cut, NotPacket, Decode };
    static constexpr int dropKinds = 3;
    // "cut", "not_packet", "decode": the names of the counters.
    static const char *dropName(Drop drop);

    struct Message {
        enum Kind { Cut, NotPacket, DecodeError, MonitoringOff };
        Kind kind;
        QString text;          // as the user reads it
        std::size_t bytes = 0; // the bytes it speaks of; 0 for MonitoringOff
    };

    // What one reply gave. The packets belong to it until a holder takes them out of the list;
    // those left are deleted with it.
    struct Reply {
        Reply() = default;
        Reply(Reply &&other) noexcept;
        Reply &operator=(Reply &&other) noexcept;
        Reply(const Reply &) = delete;
        Reply &operator=(const Reply &) = delete;
        ~Reply();

        PacketList packets; // in stream order
        // The bytes of exactly these packets, as a log holds them; valid until the next take.
        const char *logData = nullptr;
        std::size_t logSize = 0;
        // False when the reply failed to decode: it is dropped whole, and `packets` is empty.
        bool decoded = true;
        std::vector<Message> messages; // in the order they happened
        // What the last status of the reply said of the device's monitoring.
        enum class Monitoring { Unsaid, On, Off } monitoring = Monitoring::Unsaid;
    };

    // Counted since construction; read from any thread.
    struct Counters {
        std::uint64_t replies = 0; // replies taken
        std::uint64_t packets = 0; // packets they gave (those of failed replies not)
        std::uint64_t bytes = 0;   // the bytes of those packets
        std::uint64_t dropped[dropKinds] = {};
        // The time of the last reply that decoded, in ms since 1970; 0 before the first.
        qint64 lastReplyMs = 0;
    };

    // Called with every reply (and every restart) before it is handed back.
    using Listener = std::function<void(const Reply &reply)>;

    PacketIntake();
    PacketIntake(const PacketIntake &) = delete;
    PacketIntake &operator=(const PacketIntake &) = delete;

    Reply take(const char *data, int size);
    Reply take(const QByteArray &data) { return take(data.constData(), data.size()); }
    // A new connection, or the end: a value the last reply cut can never be completed now.
    Reply restart();

    void addListener(Listener listener);
    Counters counters() const;

    static QString cutText(std::size_t bytes);
    static QString notPacketText(std::size_t bytes);
    static QString monitoringOffText();
    // A command response saying that monitoring is switched off in the device's settings.
    static bool saysMonitoringOff(const BasicPacket &packet);

private:
    void say(Reply &reply, Message::Kind kind, const QString &text, std::size_t bytes);
    void drop(Drop why, std::size_t bytes);
    void tell(const Reply &reply);

    PacketStream stream;
    std::vector<Listener> listeners;
    std::atomic<std::uint64_t> replies{0};
    std::atomic<std::uint64_t> packets{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> dropped[dropKinds] = {};
    std::atomic<qint64> lastReplyMs{0};
};
