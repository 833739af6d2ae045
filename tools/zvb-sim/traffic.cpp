#include "traffic.h"

#include "modbus.h"

#include <msgpack.hpp>

namespace {

void putWord(std::vector<std::uint8_t> &out, quint16 value)
{
    out.push_back(std::uint8_t(value >> 8));
    out.push_back(std::uint8_t(value & 0xFF));
}

std::vector<std::uint8_t> mbap(quint16 transactionId, quint8 unitId,
                               const std::vector<std::uint8_t> &pdu)
{
    std::vector<std::uint8_t> frame;
    putWord(frame, transactionId);
    putWord(frame, 0);                       // protocol id: Modbus
    putWord(frame, quint16(pdu.size() + 1)); // unit id and PDU
    frame.push_back(unitId);
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    return frame;
}

std::vector<std::uint8_t> rtu(quint8 unitId, const std::vector<std::uint8_t> &pdu)
{
    std::vector<std::uint8_t> frame;
    frame.push_back(unitId);
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    const quint16 crc = modbusCrc(frame.data(), frame.size());
    frame.push_back(std::uint8_t(crc & 0xFF));
    frame.push_back(std::uint8_t(crc >> 8));
    return frame;
}

QByteArray written(const BasicPacket &packet)
{
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> packer(buffer);
    writePacket(packer, packet);
    return QByteArray(buffer.data(), int(buffer.size()));
}

} // namespace

TrafficGenerator::TrafficGenerator(quint32 seed, double eventsPerSecond, qint64 clockStartMs)
    : rng(seed),
      meanGapMs(eventsPerSecond > 0 ? 1000.0 / eventsPerSecond : 0),
      clockStartMs(clockStartMs)
{
    for (BasicPacket *packet : std::initializer_list<BasicPacket *>{
             &connection, &tcpRequest, &tcpResponse, &serialRequest, &serialResponse})
        packet->value102 = 1;
    nextOffset = meanGapMs * (0.5 + uniform(1000) / 1000.0);
}

quint32 TrafficGenerator::uniform(quint32 n)
{
    return quint32(rng() % n);
}

std::size_t TrafficGenerator::newClient()
{
    Client client;
    client.ip =
        "192.168." + std::to_string(1 + uniform(3)) + "." + std::to_string(2 + uniform(250));
    client.port = quint16(49152 + uniform(16384));
    client.tcpPort = quint16(501 + uniform(4));
    client.unitId = quint8(1 + uniform(16));
    client.transactionId = quint16(uniform(65536));
    if (clients.size() < 4) {
        clients.push_back(client);
        return clients.size() - 1;
    }
    const std::size_t replaced = uniform(quint32(clients.size()));
    clients[replaced] = client;
    return replaced;
}

void TrafficGenerator::plan()
{
    if (clients.empty() || uniform(25) == 0) {
        const std::size_t client = newClient();
        planned.push_back({Kind::Connection, client, {}});
        planExchange(client);
        return;
    }
    planExchange(uniform(quint32(clients.size())));
}

void TrafficGenerator::planExchange(std::size_t index)
{
    Client &client = clients[index];
    static const std::uint8_t functions[] = {3, 4, 6, 16};
    const std::uint8_t function = functions[uniform(4)];
    const quint16 address = quint16(uniform(2000));

    std::vector<std::uint8_t> request{function};
    std::vector<std::uint8_t> response{function};
    putWord(request, address);
    if (function == 3 || function == 4) {
        const quint16 count = quint16(1 + uniform(12));
        putWord(request, count);
        response.push_back(std::uint8_t(2 * count));
        for (quint16 i = 0; i < count; ++i)
            putWord(response, quint16(uniform(65536)));
    } else if (function == 6) {
        const quint16 value = quint16(uniform(65536));
        putWord(request, value);
        response = request; // the echo
    } else {
        const quint16 count = quint16(1 + uniform(8));
        putWord(request, count);
        request.push_back(std::uint8_t(2 * count));
        for (quint16 i = 0; i < count; ++i)
            putWord(request, quint16(uniform(65536)));
        putWord(response, address);
        putWord(response, count);
    }

    // Now and then the line device rejects the address, or does not answer at all, and the
    // gateway answers the client with "target device failed to respond" (0x0B).
    bool lineAnswers = true;
    const quint32 fault = uniform(40);
    if (fault == 0) {
        response = {std::uint8_t(function | 0x80), 0x02};
    } else if (fault == 1) {
        response = {std::uint8_t(function | 0x80), 0x0B};
        lineAnswers = false;
    }

    const quint16 transactionId = client.transactionId++;
    planned.push_back({Kind::TcpRequest, index, mbap(transactionId, client.unitId, request)});
    planned.push_back({Kind::SerialRequest, index, rtu(client.unitId, request)});
    if (lineAnswers)
        planned.push_back({Kind::SerialResponse, index, rtu(client.unitId, response)});
    planned.push_back({Kind::TcpResponse, index, mbap(transactionId, client.unitId, response)});
}

SimEvent TrafficGenerator::next()
{
    if (planned.empty())
        plan();
    const Planned step = planned.front();
    planned.pop_front();
    const Client &client = clients[step.client];

    SimEvent event;
    event.id = ++id;
    event.offsetMs = qint64(nextOffset);
    const qint64 timeMs = clockStartMs + event.offsetMs;

    BasicEvent *packet = nullptr;
    if (step.kind == Kind::Connection) {
        connection.ipAddress = client.ip;
        connection.ipPort = client.port;
        packet = &connection;
    } else {
        EventTCPRequest *message = &tcpRequest;
        if (step.kind == Kind::TcpResponse)
            message = &tcpResponse;
        else if (step.kind == Kind::SerialRequest)
            message = &serialRequest;
        else if (step.kind == Kind::SerialResponse)
            message = &serialResponse;
        message->clientAddress = client.ip;
        message->tcpPort = client.tcpPort;
        message->rs485Port = quint8(client.tcpPort - 500); // port 50N serves line N
        message->buffer = step.frame;
        packet = message;
    }
    packet->id = event.id;
    packet->timeSec = timeMs / 1000;
    packet->timeMsec = quint16(timeMs % 1000);
    event.bytes = written(*packet);

    nextOffset += meanGapMs * (0.5 + uniform(1000) / 1000.0);
    return event;
}
