/*
 * Pairs Modbus requests and responses seen on the TCP and RS-485 sides of a gateway into
 * exchanges, and gives each a status. An event first moves the clock and sweeps out stale
 * exchanges, then joins an open exchange found through a hash table or the per-port line entry, or
 * opens a new one. Open exchanges live in slots of a pool and refer to each other by index,
 * because the pool may move when it grows. One slot can be in several lists at once: all open ones
 * by age, those waiting for a TCP answer, those waiting to be forwarded. decide() is the single
 * way out: it takes the slot off its lists, sets the status, calls the listener and frees the
 * slot.
 */
#include "exchanges.h"

#include "packets.h"

#include <algorithm>
#include <cstring>

namespace {

// Indexed by the value of ExchangeStatus, so the words must stay in the order of the enum.
const char *const statusWords[exchangeStatusCount] = {
    "exception", "bad-crc",   "malformed", "no-line-response", "not-forwarded", "no-tcp-response",
    "mismatch",  "unmatched", "ok",
};

// The unit as a key: 256 for a frame too short to have one.
std::uint16_t unitKey(const ModbusFrame &frame)
{
    // 256 lies outside the range of a one-byte unit, so a short frame never shares a key with a
    // real unit.
    return frame.unitId ? *frame.unitId : std::uint16_t(256);
}

std::string_view bytesView(const std::uint8_t *bytes, std::size_t size)
{
    return std::string_view(reinterpret_cast<const char *>(bytes), size);
}

// The PDU (function code and data) of either framing.
std::string_view pduOf(const ExchangeEvent &event, bool tcp)
{
    // Framing is cut off so that the two sides compare equal: a 12-byte TCP frame loses its 7-byte
    // header and an 8-byte RS-485 frame its unit byte and 2 CRC bytes, leaving 5 bytes each. A
    // frame too short for that gives an empty view.
    if (tcp)
        return event.size > 7 ? bytesView(event.bytes + 7, event.size - 7) : std::string_view();
    return event.size >= 3 ? bytesView(event.bytes + 1, event.size - 3) : std::string_view();
}

std::uint64_t mix(std::uint64_t x)
{
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

std::uint64_t hashBytes(std::string_view bytes, std::uint64_t seed)
{
    std::uint64_t h = seed ^ 0xCBF29CE484222325ull;
    for (char c : bytes)
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
    // HeadTable takes an entry's position from the top bits of the hash, so the last bytes must be
    // stirred into those too.
    return mix(h);
}

std::uint64_t tcpKey(std::string_view client, std::uint16_t port, std::uint16_t tid,
                     std::uint16_t unit)
{
    // The fields do not overlap: the unit needs 9 bits at most (256) and has 16, the transaction
    // id has the next 16, and the port starts at bit 32.
    return hashBytes(client, std::uint64_t(port) << 32 | std::uint64_t(tid) << 16 | unit);
}

std::uint64_t forwardKey(std::string_view client, std::uint16_t port, std::uint16_t unit,
                         std::string_view pdu)
{
    // The hash of the client, port and unit is the seed for the PDU's, so that all four count.
    return hashBytes(pdu, hashBytes(client, std::uint64_t(port) << 16 | unit));
}

} // namespace

const char *exchangeStatusWord(ExchangeStatus status)
{
    const auto i = std::size_t(status);
    // A value outside the enum gives an empty word instead of a read past the table.
    return i < std::size_t(exchangeStatusCount) ? statusWords[i] : "";
}

std::optional<ExchangeStatus> exchangeStatusOf(std::string_view word)
{
    for (int i = 0; i < exchangeStatusCount; ++i) {
        if (word == statusWords[i])
            return ExchangeStatus(i);
    }
    return std::nullopt;
}

ExchangeEvent ExchangeEvent::of(const BasicPacket &packet, std::uint32_t ref)
{
    ExchangeEvent event;
    event.packetClass = packetClassOf(packet);
    event.ref = ref;
    if (isEvent(event.packetClass)) {
        const auto &basic = static_cast<const BasicEvent &>(packet);
        event.id = basic.id;
        event.msecs = eventMsecs(basic);
    }
    if (isTraffic(event.packetClass)) {
        // All traffic classes are read through this one type, so the cast relies on each of them
        // being an EventTCPRequest or derived from it.
        const auto &traffic = static_cast<const EventTCPRequest &>(packet);
        event.client = traffic.clientAddress;
        event.tcpPort = traffic.tcpPort;
        event.rs485Port = traffic.rs485Port;
        event.bytes = traffic.buffer.data();
        event.size = traffic.buffer.size();
    }
    return event;
}

ExchangePart Exchange::first() const
{
    // The enum's order is the order through the gateway, so the lowest bit set is the earliest
    // stage, not necessarily the smallest time. With no part at all the TCP request is named,
    // whose time is then 0.
    for (int p = 0; p < exchangePartCount; ++p) {
        if (has(ExchangePart(p)))
            return ExchangePart(p);
    }
    return TcpRequestPart;
}

std::int64_t Exchange::start() const
{
    return part[first()].msecs;
}

std::optional<std::int64_t> Exchange::totalMsecs() const
{
    if (!has(TcpRequestPart) || !has(TcpResponsePart))
        return std::nullopt;
    // Not clamped: a device clock set back between the two gives a negative time.
    return part[TcpResponsePart].msecs - part[TcpRequestPart].msecs;
}

std::optional<std::int64_t> Exchange::lineMsecs() const
{
    if (!has(Rs485RequestPart) || !has(Rs485ResponsePart))
        return std::nullopt;
    return part[Rs485ResponsePart].msecs - part[Rs485RequestPart].msecs;
}

// One slot of the pool: the exchange being built, plus what is needed to find, compare and unlink
// it. The flags inTcp, inForward and onLine mirror membership in the waiting lists and must change
// together with them.
struct ExchangeBuilder::Open {
    Exchange exchange;
    std::string client;
    std::uint16_t tid = 0;
    std::uint16_t unit = 256; // the key's unit: of the first frame
    // No TCP response can come any more (nor a forward of the request).
    bool tcpClosed = false;
    // No RS-485 response can come any more.
    bool lineClosed = false;
    bool malformed = false;
    bool mismatch = false;
    bool haveAnswer = false;
    bool inTcp = false;
    bool inForward = false;
    bool onLine = false;
    bool used = false;
    // Kept apart until decide(), because the TCP response's code wins whichever of the two came
    // first.
    std::optional<std::uint8_t> tcpException;
    std::optional<std::uint8_t> lineException;
    // The TCP request's PDU while it waits to go out on the line.
    std::string requestPdu;
    // The PDU of the first response, until the other one comes.
    std::string answer;
    // Time of the part added last; the timeout counts from here, not from the start of the
    // exchange.
    std::int64_t last = 0;
    // Index 0 of these three arrays belongs to tcpWaiting, index 1 to forwardWaiting, so a slot
    // can be in both lists at once.
    std::uint64_t hash[2] = {};
    std::uint32_t prev[2] = {none, none};
    std::uint32_t next[2] = {none, none};
    // Neighbours in the list of all open exchanges, by the order they began.
    std::uint32_t older = none;
    std::uint32_t newer = none;

    // Free again, its texts keeping their memory.
    void reset()
    {
        // The hash, prev and next arrays are left out: link() sets them before use, and unlink()
        // has put the links back to none by now.
        exchange = Exchange();
        client.clear();
        requestPdu.clear();
        answer.clear();
        tid = 0;
        unit = 256;
        tcpClosed = lineClosed = malformed = mismatch = haveAnswer = false;
        inTcp = inForward = onLine = used = false;
        tcpException.reset();
        lineException.reset();
        last = 0;
        older = newer = none;
    }
};

ExchangeBuilder::ExchangeBuilder(Listener listener) : listener(std::move(listener))
{
    // 0 is a valid slot, so an idle port has to be marked with none.
    std::fill(std::begin(lineWaiting), std::end(lineWaiting), none);
}

// Defined here because destroying the pool needs the complete type Open, which the header only
// declares.
ExchangeBuilder::~ExchangeBuilder() = default;

void ExchangeBuilder::add(const ExchangeEvent &event)
{
    const std::optional<ModbusKind> kind = modbusKind(event.packetClass);
    // Such a packet is dropped before it can move the clock or start a sweep.
    if (!kind)
        return;
    decodeModbusHeader(*kind, event.bytes, event.size, scratchFrame);
    add(event, scratchFrame);
}

void ExchangeBuilder::add(const ExchangeEvent &event, const ModbusFrame &frame)
{
    // A sweep per step of the clock, not per event; a part may thus pair up to a step past
    // the 10 s, the same live and in the log.
    const std::int64_t expireStep = 100;
    // With the last sweep at 5000, events from 5000 to 5099 start none and one at 5100 does. A
    // time before the last sweep means the clock went back, and the sweeps start again from there.
    // The sweep comes before the pairing, so a part it finds too old cannot take this event.
    if (event.msecs < expiredAt || event.msecs >= expiredAt + expireStep) {
        expiredAt = event.msecs;
        expire(event.msecs);
    }
    switch (event.packetClass) {
    case PacketClass::EventTCPRequest:
        addTcpRequest(event, frame);
        break;
    case PacketClass::EventTCPResponse:
        addTcpResponse(event, frame);
        break;
    case PacketClass::EventSerialRequest:
        addRs485Request(event, frame);
        break;
    case PacketClass::EventSerialResponse:
        addRs485Response(event, frame);
        break;
    default:
        break;
    }
}

void ExchangeBuilder::addTcpRequest(const ExchangeEvent &event, const ModbusFrame &frame)
{
    const std::uint16_t unit = unitKey(frame);
    std::uint64_t key = 0;
    if (frame.transactionId) {
        key = tcpKey(event.client, event.tcpPort, *frame.transactionId, unit);
        for (std::uint32_t s = firstOf(tcpWaiting, key); s != none; s = pool[s].next[0]) {
            const Open &o = pool[s];
            if (o.tid == *frame.transactionId && o.unit == unit
                && o.exchange.tcpPort == event.tcpPort && o.client == event.client) {
                // Must come before open() below: the older exchange leaves the list first, so at
                // most one request per key waits in tcpWaiting. The loop has to stop here, as the
                // slot is reset and its links are gone.
                decide(s);
                break;
            }
        }
    }
    const std::uint32_t s = open(event, frame, TcpRequestPart);
    // Taken only after open(), which may grow the pool and move every slot.
    Open &o = pool[s];
    if (!frame.transactionId) {
        // Nothing can answer it, and nothing would tell its forward apart.
        o.tcpClosed = true;
        decideIfSettled(s);
        return;
    }
    o.tid = *frame.transactionId;
    link(tcpWaiting, 0, key, s);
    const std::string_view pdu = pduOf(event, true);
    // A copy, since the event's bytes are gone after add() and the forward comes in a later one.
    o.requestPdu.assign(pdu.data(), pdu.size());
    link(forwardWaiting, 1, forwardKey(event.client, event.tcpPort, unit, pdu), s);
}

void ExchangeBuilder::addTcpResponse(const ExchangeEvent &event, const ModbusFrame &frame)
{
    if (frame.transactionId) {
        const std::uint16_t unit = unitKey(frame);
        const std::uint64_t key = tcpKey(event.client, event.tcpPort, *frame.transactionId, unit);
        for (std::uint32_t s = firstOf(tcpWaiting, key); s != none; s = pool[s].next[0]) {
            Open &o = pool[s];
            if (o.tid == *frame.transactionId && o.unit == unit
                && o.exchange.tcpPort == event.tcpPort && o.client == event.client) {
                unlink(tcpWaiting, 0, s);
                // A request answered before it was forwarded must not claim a later RS-485 request
                // with the same PDU.
                if (o.inForward)
                    unlink(forwardWaiting, 1, s);
                o.requestPdu.clear();
                attach(s, event, frame, TcpResponsePart);
                // The exchange stays open if its RS-485 request still waits for the line's
                // response; that response then decides it.
                decideIfSettled(s);
                return;
            }
        }
    }
    // A response nobody asked for can gain no further part, so it is decided at once.
    decide(open(event, frame, TcpResponsePart));
}

void ExchangeBuilder::addRs485Request(const ExchangeEvent &event, const ModbusFrame &frame)
{
    // A reference into a member array, not into the pool, so it stays valid across open() below.
    std::uint32_t &line = lineWaiting[event.rs485Port];
    if (line != none) {
        const std::uint32_t earlier = line;
        pool[earlier].lineClosed = true;
        pool[earlier].onLine = false;
        line = none;
        // This decides the earlier exchange only if its TCP side is finished too. Otherwise it
        // stays in tcpWaiting, and its TCP response can still join it.
        decideIfSettled(earlier);
    }
    const std::uint16_t unit = unitKey(frame);
    const std::string_view pdu = pduOf(event, false);
    std::uint32_t s = none;
    const std::uint64_t key = forwardKey(event.client, event.tcpPort, unit, pdu);
    // Lists are kept oldest first, so of several equal requests the first match is the one that
    // has waited longest.
    for (std::uint32_t f = firstOf(forwardWaiting, key); f != none; f = pool[f].next[1]) {
        const Open &o = pool[f];
        if (o.unit == unit && o.exchange.tcpPort == event.tcpPort && o.requestPdu == pdu
            && o.client == event.client) {
            s = f;
            break;
        }
    }
    if (s != none) {
        // Only the forward list is left; the slot stays in tcpWaiting, where its TCP response will
        // look for it.
        unlink(forwardWaiting, 1, s);
        pool[s].requestPdu.clear();
        attach(s, event, frame, Rs485RequestPart);
    } else {
        s = open(event, frame, Rs485RequestPart);
        pool[s].tcpClosed = true;
    }
    Open &o = pool[s];
    // Replaces the port named by the TCP request. decide() uses this value to find the line entry
    // to clear, so it must be the port the slot is registered under.
    o.exchange.rs485Port = event.rs485Port;
    o.onLine = true;
    line = s;
}

void ExchangeBuilder::addRs485Response(const ExchangeEvent &event, const ModbusFrame &frame)
{
    std::uint32_t &line = lineWaiting[event.rs485Port];
    if (line != none) {
        Open &o = pool[line];
        // Unit and PDU are not compared, only the port, client and TCP port. A response for
        // another client leaves the waiting request on the line and becomes an exchange of its
        // own.
        if (o.exchange.tcpPort == event.tcpPort && o.client == event.client) {
            // Copied because clearing the line entry would lose the slot number.
            const std::uint32_t s = line;
            o.onLine = false;
            line = none;
            attach(s, event, frame, Rs485ResponsePart);
            decideIfSettled(s);
            return;
        }
    }
    const std::uint32_t s = open(event, frame, Rs485ResponsePart);
    pool[s].tcpClosed = true;
    decide(s);
}

// Takes a free slot or grows the pool, puts the exchange at the newest end of the age list and
// attaches its first part. Unit, function, address and quantity come from this first frame and
// later parts do not change them. References to other slots may be invalid after the call.
std::uint32_t ExchangeBuilder::open(const ExchangeEvent &event, const ModbusFrame &frame,
                                    ExchangePart part)
{
    std::uint32_t s;
    if (!freeSlots.empty()) {
        s = freeSlots.back();
        freeSlots.pop_back();
    } else {
        s = std::uint32_t(pool.size());
        pool.emplace_back();
    }
    Open &o = pool[s];
    o.used = true;
    o.client.assign(event.client.data(), event.client.size());
    o.unit = unitKey(frame);
    Exchange &e = o.exchange;
    e.tcpPort = event.tcpPort;
    e.rs485Port = event.rs485Port;
    e.unit = frame.unitId;
    e.function = frame.function();
    e.address = frame.address;
    e.quantity = frame.quantity;
    o.older = newest;
    if (newest != none)
        pool[newest].newer = s;
    else
        oldest = s;
    newest = s;
    ++openTotal;
    attach(s, event, frame, part);
    return s;
}

void ExchangeBuilder::attach(std::uint32_t slot, const ExchangeEvent &event,
                             const ModbusFrame &frame, ExchangePart part)
{
    Open &o = pool[slot];
    // One bit per part: Rs485ResponsePart is 2, so it sets the value 4.
    o.exchange.parts |= std::uint8_t(1u << part);
    o.exchange.part[part] = {event.ref, event.id, event.msecs};
    o.last = event.msecs;
    // Both flags are sticky: one bad frame marks the whole exchange, whatever follows.
    o.malformed = o.malformed || frame.problem != ModbusProblem::None;
    o.exchange.badCrc = o.exchange.badCrc || frame.badCrc();
    if (part == TcpResponsePart || part == Rs485ResponsePart) {
        if (frame.isException() && frame.exceptionCode)
            (part == TcpResponsePart ? o.tcpException : o.lineException) = frame.exceptionCode;
        answered(o, pduOf(event, part == TcpResponsePart));
    }
}

void ExchangeBuilder::answered(Open &o, std::string_view pdu)
{
    // Works in either order of arrival: the first response's PDU is stored, the second is compared
    // with it. An exchange takes one response from each side, so there is no third.
    if (o.haveAnswer) {
        o.mismatch = o.answer != pdu;
        o.answer.clear();
        return;
    }
    o.answer.assign(pdu.data(), pdu.size());
    o.haveAnswer = true;
}

// Decides the exchange once neither side can gain a part. For TCP request, RS-485 request, TCP
// response, the line is still open and nothing happens; the RS-485 response then closes it. The
// slot may be free on return, so callers must not use it afterwards.
void ExchangeBuilder::decideIfSettled(std::uint32_t slot)
{
    const Open &o = pool[slot];
    const Exchange &e = o.exchange;
    const bool tcpOpen = e.has(TcpRequestPart) && !e.has(TcpResponsePart) && !o.tcpClosed;
    const bool lineOpen = e.has(Rs485RequestPart) && !e.has(Rs485ResponsePart) && !o.lineClosed;
    if (!tcpOpen && !lineOpen)
        decide(slot);
}

namespace {

// The order of the tests is the order of precedence, and later ones rely on the earlier: an
// exception wins over a bad CRC, for example. The exception code must be set in the exchange
// before the call.
ExchangeStatus statusOf(const Exchange &e, bool malformed, bool mismatch)
{
    if (e.exceptionCode)
        return ExchangeStatus::Exception;
    if (e.badCrc)
        return ExchangeStatus::BadCrc;
    if (malformed)
        return ExchangeStatus::Malformed;
    if (e.has(Rs485RequestPart) && !e.has(Rs485ResponsePart))
        return ExchangeStatus::NoLineResponse;
    // Holds also when the client did get a TCP response, if no RS-485 request was seen for it.
    if (e.has(TcpRequestPart) && !e.has(Rs485RequestPart))
        return ExchangeStatus::NotForwarded;
    // An RS-485 request and response without any TCP request end here as well.
    if (e.has(Rs485RequestPart) && e.has(Rs485ResponsePart) && !e.has(TcpResponsePart))
        return ExchangeStatus::NoTcpResponse;
    if (mismatch)
        return ExchangeStatus::Mismatch;
    if (!e.has(TcpRequestPart) && !e.has(Rs485RequestPart))
        return ExchangeStatus::Unmatched;
    return ExchangeStatus::Ok;
}

} // namespace

void ExchangeBuilder::decide(std::uint32_t slot)
{
    Open &o = pool[slot];
    // The flag must be tested: unlink() on a slot that is in no list would search the table for an
    // entry that is not there.
    if (o.inTcp)
        unlink(tcpWaiting, 0, slot);
    if (o.inForward)
        unlink(forwardWaiting, 1, slot);
    if (o.onLine && lineWaiting[o.exchange.rs485Port] == slot)
        lineWaiting[o.exchange.rs485Port] = none;
    (o.older != none ? pool[o.older].newer : oldest) = o.newer;
    (o.newer != none ? pool[o.newer].older : newest) = o.older;
    --openTotal;

    Exchange &e = o.exchange;
    // Has to precede statusOf(), which tests this code first.
    e.exceptionCode = o.tcpException ? o.tcpException : o.lineException;
    e.status = statusOf(e, o.malformed, o.mismatch);
    // A view of the slot's own text, which is why the slot is released only after the listener
    // returns.
    e.client = o.client;
    ++statusCounts[std::size_t(e.status)];

    // The slot is free again whatever the listener does, keeping its texts' memory.
    struct Release {
        ExchangeBuilder &builder;
        std::uint32_t slot;
        ~Release()
        {
            // Runs when decide() is left, also by an exception from the listener. The lists and
            // counts are already updated by then, so the builder stays consistent.
            builder.pool[slot].reset();
            builder.freeSlots.push_back(slot);
        }
    } release{*this, slot};
    if (listener)
        listener(e);
}

void ExchangeBuilder::expire(std::int64_t nowMsecs)
{
    // The list is ordered by start, not by last part, so the walk cannot stop at the first fresh
    // one. With one begun at 0 and forwarded at 5000, and another begun at 1000 with nothing
    // since, a sweep at 11000 keeps the first and decides the second.
    for (std::uint32_t s = oldest; s != none;) {
        // Read before decide(), which resets the slot's links.
        const std::uint32_t later = pool[s].newer;
        if (nowMsecs - pool[s].last >= liveTimeoutMsecs)
            decide(s);
        s = later;
    }
}

void ExchangeBuilder::finish()
{
    // Each decide() moves oldest on to the next exchange, so the loop ends with the list empty.
    while (oldest != none)
        decide(oldest);
}

bool ExchangeBuilder::decideOldest()
{
    if (oldest == none)
        return false;
    decide(oldest);
    return true;
}

std::uint64_t ExchangeBuilder::decidedCount() const
{
    std::uint64_t total = 0;
    for (std::uint64_t n : statusCounts)
        total += n;
    return total;
}

std::size_t ExchangeBuilder::heapBytes() const
{
    std::size_t total = pool.capacity() * sizeof(Open) + freeSlots.capacity() * 4;
    for (const Open &o : pool) {
        for (const std::string *text : {&o.client, &o.requestPdu, &o.answer}) {
            // Texts with a capacity up to 15 are taken to lie inside the string object, already
            // counted with the pool; a longer one adds its buffer and the terminator.
            if (text->capacity() > 15)
                total += text->capacity() + 1;
        }
    }
    return total + tcpWaiting.heapBytes() + forwardWaiting.heapBytes();
}

ExchangeBuilder::Heads *ExchangeBuilder::HeadTable::find(std::uint64_t hash)
{
    // Also guards the empty table, where the mask would wrap around and home() would shift by 64
    // bits, which is undefined.
    if (used == 0)
        return nullptr;
    const std::size_t mask = entries.size() - 1;
    // Ends without a counter because at least half of the entries are free, and a free one stops
    // the search.
    for (std::size_t i = home(hash);; i = (i + 1) & mask) {
        Entry &e = entries[i];
        if (e.heads.head == none)
            return nullptr;
        if (e.hash == hash)
            return &e.heads;
    }
}

ExchangeBuilder::Heads &ExchangeBuilder::HeadTable::insert(std::uint64_t hash)
{
    // Growing comes before home() so that the first insert has a table. With 64 entries the 33rd
    // hash grows it, since 66 is more than 64.
    if ((used + 1) * 2 > entries.size())
        grow();
    const std::size_t mask = entries.size() - 1;
    for (std::size_t i = home(hash);; i = (i + 1) & mask) {
        Entry &e = entries[i];
        if (e.heads.head == none) {
            e.hash = hash;
            ++used;
            // The entry counts as used but still looks free, so the caller must set its head
            // before the table is touched again.
            return e.heads;
        }
        if (e.hash == hash)
            return e.heads;
    }
}

// The hash must be in the table, as the search for it has no other end.
void ExchangeBuilder::HeadTable::erase(std::uint64_t hash)
{
    const std::size_t mask = entries.size() - 1;
    std::size_t hole = home(hash);
    // The head is tested as well because a freed entry keeps its old hash.
    while (entries[hole].hash != hash || entries[hole].heads.head == none)
        hole = (hole + 1) & mask;
    // Backward shift: later entries of the same run move up, so that no lookup stops short
    // at the hole.
    for (std::size_t j = (hole + 1) & mask; entries[j].heads.head != none; j = (j + 1) & mask) {
        const std::size_t k = home(entries[j].hash);
        // An entry may stay if its home lies after the hole and no later than its own place, going
        // round the end. With the hole at 5 and the entry at 7, home 6 stays and home 4 or 5
        // moves. With the hole at 62 of 64 and the entry at 1, home 63 or 0 stays and home 60
        // moves.
        const bool staysAfterHole = hole <= j ? (hole < k && k <= j) : (hole < k || k <= j);
        if (!staysAfterHole) {
            entries[hole] = entries[j];
            hole = j;
        }
    }
    entries[hole].heads = {none, none};
    --used;
}

void ExchangeBuilder::HeadTable::grow()
{
    std::vector<Entry> old;
    old.swap(entries);
    // Starts with 64 entries and doubles after that.
    bits = bits ? bits + 1 : 6;
    entries.assign(std::size_t(1) << bits, Entry{0, {none, none}});
    used = 0;
    for (const Entry &e : old) {
        // Every entry is placed anew, since one more bit of the hash now decides its home. The
        // table is at most a quarter full here, so insert() does not grow again.
        if (e.heads.head != none)
            insert(e.hash) = e.heads;
    }
}

void ExchangeBuilder::link(HeadTable &lists, int which, std::uint64_t hash, std::uint32_t slot)
{
    Open &o = pool[slot];
    // Kept so that unlink() can find the list without building the key again.
    o.hash[which] = hash;
    o.next[which] = none;
    Heads &heads = lists.insert(hash);
    if (heads.head == none) {
        o.prev[which] = none;
        heads = {slot, slot};
    } else {
        // Appending at the tail is what keeps each list oldest first.
        o.prev[which] = heads.tail;
        pool[heads.tail].next[which] = slot;
        heads.tail = slot;
    }
    (which == 0 ? o.inTcp : o.inForward) = true;
}

void ExchangeBuilder::unlink(HeadTable &lists, int which, std::uint32_t slot)
{
    Open &o = pool[slot];
    // No neighbours means the slot is alone in its list, so the table entry goes too; an entry
    // never stays with an empty list.
    if (o.prev[which] == none && o.next[which] == none) {
        lists.erase(o.hash[which]);
    } else {
        // At an end of the list there is no neighbour to update, so the head or tail moves
        // instead: taking A out of A, B, C makes B the head, with no predecessor.
        Heads *heads = lists.find(o.hash[which]);
        (o.prev[which] != none ? pool[o.prev[which]].next[which] : heads->head) = o.next[which];
        (o.next[which] != none ? pool[o.next[which]].prev[which] : heads->tail) = o.prev[which];
    }
    o.prev[which] = o.next[which] = none;
    (which == 0 ? o.inTcp : o.inForward) = false;
}

std::uint32_t ExchangeBuilder::firstOf(HeadTable &lists, std::uint64_t hash)
{
    // The list may hold other keys with the same hash, so callers compare the real fields before
    // they take a slot.
    const Heads *heads = lists.find(hash);
    return heads ? heads->head : none;
}
