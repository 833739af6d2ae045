#pragma once

#include "eventconnection.h"
#include "eventtcprequest.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <vector>

// What can go wrong in an exchange through the gateway, each giving the exchange one status
// (the word in brackets).
enum class SimFault : std::uint8_t {
    LineTimeout,   // the line does not answer, and the gateway tells the client nothing
                   // (no-line-response)
    LostResponse,  // the line answers, the client hears nothing (no-tcp-response)
    BadCrc,        // the line's answer has a wrong CRC; the gateway passes its data on (bad-crc)
    Mismatch,      // the gateway's answer differs from the line's in its last byte (mismatch)
    Malformed,     // the gateway's answer has an MBAP length one too large (malformed)
    NotForwarded,  // the request never goes out on the line, nor is it answered (not-forwarded)
    StrayResponse, // the line sends its answer twice: the second has no request (unmatched)
    Exception,     // the line answers with exception 1 to 4, passed on (exception)
};
constexpr int simFaultCount = 8;
const char *simFaultName(SimFault fault);
std::optional<SimFault> simFaultOf(const QString &name);

struct SimFaults {
    std::vector<SimFault> kinds; // none: the traffic of the seed alone
    quint32 every = 10;          // about one exchange in `every` gets one of them
};

// One event of the simulated gateway, already written as the device writes it.
struct SimEvent {
    quint32 id = 0;
    qint64 offsetMs = 0; // since the traffic began, on the simulated clock
    QByteArray bytes;
};

// Traffic of a gateway with TCP clients on ports 501-504 and their Modbus exchanges passed to
// the RS-485 lines. The sequence depends only on the seed and the rate, so that the same
// seed gives the same bytes once the clock's start is fixed too.
class TrafficGenerator {
public:
    // Faults are drawn from a generator of their own: the traffic of a seed stays what it is
    // without them, and with them has the same exchanges, some of them gone wrong.
    TrafficGenerator(quint32 seed, double eventsPerSecond, qint64 clockStartMs,
                     SimFaults faults = {});

    // When the next event happens, in ms after the traffic began; meaningless at rate 0.
    qint64 nextOffsetMs() const { return qint64(nextOffset); }
    SimEvent next();
    quint32 lastId() const { return id; }
    void setClockStart(qint64 epochMs) { clockStartMs = epochMs; }

private:
    struct Client {
        std::string ip;
        quint16 port = 0;
        quint16 tcpPort = 501;
        quint8 unitId = 1;
        quint16 transactionId = 0;
    };
    enum class Kind { Connection, TcpRequest, TcpResponse, SerialRequest, SerialResponse };
    struct Planned {
        Kind kind;
        std::size_t client;
        std::vector<std::uint8_t> frame;
        // An event of the seed's traffic that a fault took away: it is not sent, but takes
        // its time.
        bool lost = false;
        // An event a fault added: its time comes from the faults' generator.
        bool extra = false;
    };

    quint32 uniform(quint32 n); // 0 .. n-1, the same on every platform
    std::optional<SimFault> drawFault();
    void plan();
    void planExchange(std::size_t client);
    std::size_t newClient();

    std::mt19937 rng;
    std::mt19937 faultRng;
    SimFaults faults;
    double meanGapMs;
    double nextOffset = 0;
    qint64 clockStartMs;
    quint32 id = 0;
    std::vector<Client> clients;
    std::deque<Planned> planned;

    // Reused for every event, so the protocol's creation lines are written once only.
    EventConnection connection;
    EventTCPRequest tcpRequest;
    EventTCPResponse tcpResponse;
    EventSerialRequest serialRequest;
    EventSerialResponse serialResponse;
};
