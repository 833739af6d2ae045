#pragma once

#include "eventconnection.h"
#include "eventtcprequest.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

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
    TrafficGenerator(quint32 seed, double eventsPerSecond, qint64 clockStartMs);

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
    };

    quint32 uniform(quint32 n); // 0 .. n-1, the same on every platform
    void plan();
    void planExchange(std::size_t client);
    std::size_t newClient();

    std::mt19937 rng;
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
