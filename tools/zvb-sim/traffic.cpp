/*
 * Generates a repeatable stream of gateway events from a seed. When the queue runs dry, a whole
 * Modbus exchange is planned at once, sometimes after a new client connects, and next() then hands
 * out one step at a time with an id and a simulated time. Traffic and faults draw from separate
 * random generators. Steps that a fault removes stay queued as lost and those it adds are marked
 * extra, which keeps the traffic generator's sequence the same with or without faults.
 */
#include "traffic.h"

#include "modbus.h"

#include <msgpack.hpp>

#include <algorithm>

namespace {

// High byte first, as Modbus sends its words: 0x1234 becomes 12 34.
void putWord(std::vector<std::uint8_t> &out, quint16 value)
{
    out.push_back(std::uint8_t(value >> 8));
    out.push_back(std::uint8_t(value & 0xFF));
}

// Indexed by the value of SimFault, so the order must follow the enumerators.
const char *const faultNames[simFaultCount] = {
    "line-timeout", "lost-response", "bad-crc",        "mismatch",
    "malformed",    "not-forwarded", "stray-response", "exception",
};

// `longer`: an MBAP length that many bytes larger than what follows it.
std::vector<std::uint8_t> mbap(quint16 transactionId, quint8 unitId,
                               const std::vector<std::uint8_t> &pdu, quint16 longer = 0)
{
    std::vector<std::uint8_t> frame;
    putWord(frame, transactionId);
    putWord(frame, 0);                                // protocol id: Modbus
    // A read request has a PDU of 5 bytes, so the length is 6, or 7 when `longer` is 1.
    putWord(frame, quint16(pdu.size() + 1 + longer)); // unit id and PDU
    frame.push_back(unitId);
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    return frame;
}

std::vector<std::uint8_t> rtu(quint8 unitId, const std::vector<std::uint8_t> &pdu)
{
    std::vector<std::uint8_t> frame;
    frame.push_back(unitId);
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    // The CRC covers the unit id and the PDU and goes out low byte first, unlike the words inside
    // the PDU.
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

const char *simFaultName(SimFault fault)
{
    const auto i = std::size_t(fault);
    return i < std::size_t(simFaultCount) ? faultNames[i] : "";
}

std::optional<SimFault> simFaultOf(const QString &name)
{
    for (int i = 0; i < simFaultCount; ++i) {
        if (name == QLatin1String(faultNames[i]))
            return SimFault(i);
    }
    return std::nullopt;
}

TrafficGenerator::TrafficGenerator(quint32 seed, double eventsPerSecond, qint64 clockStartMs,
                                   SimFaults faults)
    : rng(seed),
      faultRng(seed ^ 0x5A17FA17u),
      faults(std::move(faults)),
      meanGapMs(eventsPerSecond > 0 ? 1000.0 / eventsPerSecond : 0),
      clockStartMs(clockStartMs)
{
    // The packet objects are reused for every event, so this field is set once here and next()
    // fills in only what changes.
    for (BasicPacket *packet : std::initializer_list<BasicPacket *>{
             &connection, &tcpRequest, &tcpResponse, &serialRequest, &serialResponse})
        packet->value102 = 1;
    // Gaps run from half the mean to just under one and a half times it: at 5 events per second
    // the mean is 200 ms and a gap is 100 to 299.8 ms. The first event waits for one too.
    nextOffset = meanGapMs * (0.5 + uniform(1000) / 1000.0);
}

// Gives 0 to n - 1; n must not be 0. Each call advances the traffic generator, so adding, removing
// or reordering calls changes what every seed produces.
quint32 TrafficGenerator::uniform(quint32 n)
{
    return quint32(rng() % n);
}

std::optional<SimFault> TrafficGenerator::drawFault()
{
    // With `every` at 10, one draw in ten passes on average; 0 counts as 1. Only `faultRng` is
    // used, so the traffic's own draws are untouched.
    if (faults.kinds.empty() || faultRng() % std::max<quint32>(faults.every, 1) != 0)
        return std::nullopt;
    return faults.kinds[faultRng() % faults.kinds.size()];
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
    // Four clients at most are kept, and a newcomer then takes a random slot. Queued steps refer
    // to clients by index, so this relies on plan() running only when the queue is empty;
    // otherwise waiting steps would change owner.
    const std::size_t replaced = uniform(quint32(clients.size()));
    clients[replaced] = client;
    return replaced;
}

void TrafficGenerator::plan()
{
    // The first call must create a client, as there is none to choose; later about one plan in 25
    // does.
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
        // The byte count fits in one byte, since at most 12 registers of two bytes are read.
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
        // A multiple write is answered with the address and the count only, without the values.
        putWord(response, address);
        putWord(response, count);
    }

    // Now and then the line device rejects the address, or does not answer at all, and the
    // gateway answers the client with "target device failed to respond" (0x0B).
    const std::vector<std::uint8_t> answer = response;
    bool lineAnswers = true;
    const quint32 fault = uniform(40);
    if (fault == 0) {
        // An exception reply sets the top bit of the function, so 3 becomes 0x83, followed by the
        // exception code.
        response = {std::uint8_t(function | 0x80), 0x02};
    } else if (fault == 1) {
        response = {std::uint8_t(function | 0x80), 0x0B};
        lineAnswers = false;
    }

    // A fault asked for takes the place of those.
    const bool seedLineAnswers = lineAnswers;
    bool forwarded = true;
    bool clientAnswered = true;
    bool badCrc = false;
    bool stray = false;
    quint16 longer = 0;
    std::vector<std::uint8_t> passedOn;
    if (const std::optional<SimFault> injected = drawFault()) {
        // Goes back to the normal answer saved above, so that an exception of the seed's own does
        // not mix with the injected fault.
        response = answer;
        lineAnswers = true;
        switch (*injected) {
        case SimFault::LineTimeout:
            lineAnswers = false;
            clientAnswered = false;
            break;
        case SimFault::LostResponse:
            clientAnswered = false;
            break;
        case SimFault::BadCrc:
            badCrc = true;
            break;
        case SimFault::Mismatch:
            // Only the copy for the client is altered. The line frame is built from `response` and
            // keeps a valid CRC.
            passedOn = response;
            passedOn.back() ^= 0x01;
            break;
        case SimFault::Malformed:
            longer = 1;
            break;
        case SimFault::NotForwarded:
            forwarded = false;
            clientAnswered = false;
            break;
        case SimFault::StrayResponse:
            stray = true;
            break;
        case SimFault::Exception:
            response = {std::uint8_t(function | 0x80), std::uint8_t(1 + faultRng() % 4)};
            break;
        }
    }
    if (passedOn.empty())
        passedOn = response;

    // `seeds`: the seed's own traffic has the event, sent or not; the others are added.
    auto put = [&](Kind kind, std::vector<std::uint8_t> frame, bool sent, bool seeds) {
        // A seed event that is not sent is still queued, marked lost, because its time gap must be
        // drawn. With line-timeout on a normal exchange, both responses are queued as lost and
        // only the two requests come out.
        if (seeds)
            planned.push_back({kind, index, std::move(frame), !sent, false});
        else if (sent)
            planned.push_back({kind, index, std::move(frame), false, true});
    };
    // Wraps from 65535 to 0, like the 16-bit field it fills.
    const quint16 transactionId = client.transactionId++;
    std::vector<std::uint8_t> lineFrame = rtu(client.unitId, response);
    // Done after the CRC is computed; inverting one of its bytes makes a mismatch certain.
    if (badCrc)
        lineFrame.back() ^= 0xFF;
    put(Kind::TcpRequest, mbap(transactionId, client.unitId, request), true, true);
    put(Kind::SerialRequest, rtu(client.unitId, request), forwarded, true);
    put(Kind::SerialResponse, lineFrame, forwarded && lineAnswers, seedLineAnswers);
    if (stray)
        put(Kind::SerialResponse, lineFrame, true, false);
    put(Kind::TcpResponse, mbap(transactionId, client.unitId, passedOn, longer), clientAnswered,
        true);
}

SimEvent TrafficGenerator::next()
{
    if (planned.empty())
        plan();
    // A lost step takes no id but uses up its gap, so the steps after it get the draws they would
    // have had. The loop ends because every plan starts with a connection or a TCP request, and
    // those are always sent.
    while (planned.front().lost) {
        planned.pop_front();
        nextOffset += meanGapMs * (0.5 + uniform(1000) / 1000.0);
        if (planned.empty())
            plan();
    }
    const Planned step = planned.front();
    planned.pop_front();
    const Client &client = clients[step.client];

    SimEvent event;
    event.id = ++id;
    // Only the reported time drops the fraction; `nextOffset` keeps it, so high rates do not
    // drift.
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
    // 1700000000123 ms is split into 1700000000 s and 123 ms.
    packet->timeSec = timeMs / 1000;
    packet->timeMsec = quint16(timeMs % 1000);
    event.bytes = written(*packet);

    // An extra event is not part of the seed's traffic, so its gap comes from the fault generator.
    // Using uniform() here would shift every later exchange.
    const quint32 gap = step.extra ? quint32(faultRng() % 1000) : uniform(1000);
    nextOffset += meanGapMs * (0.5 + gap / 1000.0);
    return event;
}
