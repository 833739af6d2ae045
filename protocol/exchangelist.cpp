/*
 * Stores exchanges as packed records and serves them to filters. add() numbers the client address
 * through clientOf(), packs the fields, counts the status and, if references are record numbers,
 * links each part's record to the exchange; at() undoes the packing. ExchangeFilterSource reads
 * these records field by field, and ExchangeText answers text searches from results it remembers
 * for one needle. Records are only appended, so an index keeps its meaning as long as the list
 * lives.
 */
#include "exchangelist.h"

#include <algorithm>
#include <stdexcept>

namespace {

// The start has 42 bits in a record: 32 in startLow and 10 in meta.
const std::int64_t maxStart = (std::int64_t(1) << 42) - 1;
// maxClients is a power of two, so one less is a mask of the 27 client bits.
const std::uint32_t clientMask = ExchangeList::maxClients - 1;

std::int32_t shortTime(std::int64_t msecs)
{
    // Clamped, not cut: 3,000,000,000 ms is kept as 2,147,483,647 instead of turning negative.
    return std::int32_t(std::clamp<std::int64_t>(msecs, INT32_MIN, INT32_MAX));
}

char lowerAscii(char c)
{
    // Bytes outside A to Z stay as they are, so multi-byte UTF-8 letters are not damaged.
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        c = lowerAscii(c);
    return out;
}

// Lowers only the text; the needle must come already lowered.
bool holds(std::string_view text, const std::string &needle)
{
    return lowered(text).find(needle) != std::string::npos;
}

// The default text search of exchanges: the status word, the client address and the names.
class ExchangeText : public FilterTextTerm {
public:
    ExchangeText(const ExchangeList &list, const std::string &text)
        : list(list), needle(lowered(text))
    {
        // Statuses, functions and exception codes have few values, so each word is searched once
        // here and search() only looks up the outcome.
        for (int s = 0; s < exchangeStatusCount; ++s)
            statusMatches[s] = holds(exchangeStatusWord(ExchangeStatus(s)), needle);
        // Numbers without a name stay false, or an empty needle would match through them.
        for (int f = 0; f < 128; ++f)
            functionMatches[f] = *modbusFunctionName(std::uint8_t(f))
                                 && holds(modbusFunctionName(std::uint8_t(f)), needle);
        for (int e = 0; e < 256; ++e)
            exceptionMatches[e] = *modbusExceptionName(std::uint8_t(e))
                                  && holds(modbusExceptionName(std::uint8_t(e)), needle);
    }

    void search(const std::uint32_t *records, std::size_t count, std::uint8_t *found) override
    {
        for (std::size_t i = 0; i < count; ++i) {
            const ExchangeList::Entry e = list.at(records[i]);
            // add() keeps 7 bits of the function, so it stays within the 128 entries.
            bool match = statusMatches[int(e.status)]
                         || (e.function && functionMatches[*e.function])
                         || (e.exceptionCode && exceptionMatches[*e.exceptionCode]);
            if (!match) {
                // The list may have gained clients since the last call, so the cache grows as
                // needed. -1 marks an address not searched yet; afterwards its 0 or 1 is reused.
                if (clients.size() <= e.client)
                    clients.resize(std::size_t(e.client) + 1, -1);
                if (clients[e.client] < 0)
                    clients[e.client] = holds(list.clientText(e.client), needle) ? 1 : 0;
                match = clients[e.client] != 0;
            }
            found[i] = match;
        }
    }

private:
    const ExchangeList &list;
    std::string needle;
    bool statusMatches[exchangeStatusCount] = {};
    bool functionMatches[128] = {};
    bool exceptionMatches[256] = {};
    std::vector<std::int8_t> clients;
};

} // namespace

ExchangePart ExchangeList::Entry::first() const
{
    // The lowest-numbered part present wins, the same one firstRef() picks from the bits. An entry
    // without parts gives TcpRequestPart.
    for (int p = 0; p < exchangePartCount; ++p) {
        if (has(ExchangePart(p)))
            return ExchangePart(p);
    }
    return TcpRequestPart;
}

ExchangeList::ExchangeList(bool refsAreRecords) : refsAreRecords(refsAreRecords) {}

ExchangeList::~ExchangeList() = default;

namespace {

std::size_t addressHash(std::string_view address)
{
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (char c : address)
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
    // Folds high bits into the low ones, since clientOf() masks the hash down to its low bits.
    return std::size_t(h ^ (h >> 29));
}

} // namespace

// Tries the last client, then the hash table, and only then numbers a new address. A new number is
// the count so far, which makes it the address's index in clientTexts.
std::uint32_t ExchangeList::clientOf(std::string_view address)
{
    // Parts of one client come in runs.
    if (lastClient != npos && *clientTexts[lastClient] == address)
        return lastClient;
    // With no slots yet the mask wraps round, but it is not used: the slot is 0 and the probe is
    // skipped.
    const std::size_t mask = clientSlots.size() - 1;
    std::size_t slot = clientSlots.empty() ? 0 : addressHash(address) & mask;
    if (!clientSlots.empty()) {
        // Probes slot by slot; at least half the slots are free, so the loop ends. After a miss
        // `slot` is the free place where the new number goes.
        for (; clientSlots[slot] != npos; slot = (slot + 1) & mask) {
            if (*clientTexts[clientSlots[slot]] == address)
                return lastClient = clientSlots[slot];
        }
    }
    if (clientTexts.size() >= maxClients)
        throw std::length_error("too many client addresses");
    const auto it =
        clientIds.emplace(std::string(address), std::uint32_t(clientTexts.size())).first;
    // The map owns the text. Its nodes do not move when others are added, so pointers to the keys
    // stay good.
    clientTexts.push_back(&it->first);
    // The 33rd client in 64 slots makes 66 > 64, so the table doubles to 128. A place depends on
    // the mask, so every number is placed again, the new one included.
    if (clientTexts.size() * 2 > clientSlots.size()) {
        clientSlots.assign(std::max<std::size_t>(64, clientSlots.size() * 2), npos);
        const std::size_t bigger = clientSlots.size() - 1;
        for (std::uint32_t id = 0; id < clientTexts.size(); ++id) {
            std::size_t at = addressHash(*clientTexts[id]) & bigger;
            while (clientSlots[at] != npos)
                at = (at + 1) & bigger;
            clientSlots[at] = id;
        }
    } else {
        clientSlots[slot] = it->second;
    }
    return lastClient = it->second;
}

std::uint32_t ExchangeList::add(const Exchange &e)
{
    const std::uint32_t client = clientOf(e.client);
    const std::uint32_t index = count;
    // A block holds 4096 records: index 5000 is place 904 of block 1.
    if ((index >> blockBits) >= blocks.size())
        blocks.push_back(std::make_unique<Record[]>(std::size_t(1) << blockBits));
    Record &r = blocks[index >> blockBits][index & ((1u << blockBits) - 1)];

    const auto start = std::uint64_t(std::clamp<std::int64_t>(e.start(), 0, maxStart));
    // Counts the fields present in the order unit, function, address, quantity. Each is kept only
    // if those before it are there, so one small number tells at() which to restore.
    unsigned depth = 0;
    if (e.unit) {
        depth = 1;
        if (e.function) {
            depth = 2;
            if (e.address)
                depth = e.quantity ? 4 : 3;
        }
    }
    const bool exception = e.status == ExchangeStatus::Exception;
    // A start of 2^32 + 5 leaves 5 here and 1 in the low bits of meta. The clamp above keeps the
    // high part within 10 bits, clear of the status.
    r.startLow = std::uint32_t(start);
    r.meta = std::uint32_t(start >> 32) | unsigned(e.status) << 10 | depth << 14
             | unsigned(depth >= 2 ? *e.function & 0x7F : 0) << 17
             | unsigned(exception ? e.exceptionCode.value_or(0) : 0) << 24;
    r.clientParts = client | unsigned(e.parts & 0x0F) << 27 | unsigned(e.badCrc) << 31;
    // A missing time is stored as 0; readers tell it from a real 0 by the parts bits, not by the
    // number.
    r.totalMsecs = shortTime(e.totalMsecs().value_or(0));
    r.lineMsecs = shortTime(e.lineMsecs().value_or(0));
    for (int p = 0; p < exchangePartCount; ++p)
        r.ref[p] = e.has(ExchangePart(p)) ? e.part[p].ref : 0;
    r.tcpPort = e.tcpPort;
    r.address = depth >= 3 ? *e.address : 0;
    r.quantity = depth >= 4 ? *e.quantity : 0;
    r.rs485Port = e.rs485Port;
    r.unit = depth >= 1 ? *e.unit : 0;
    ++count;
    ++statusCounts[std::size_t(e.status) % exchangeStatusCount];
    // link() allocates up to the highest reference, which suits record numbers counted from 0 but
    // not arbitrary ids.
    if (refsAreRecords) {
        for (int p = 0; p < exchangePartCount; ++p) {
            if (e.has(ExchangePart(p)))
                link(e.part[p].ref, index);
        }
    }
    return index;
}

ExchangeBuilder::Listener ExchangeList::adder()
{
    // Holds a pointer to this list, so the list must outlive the listener's use.
    return [this](const Exchange &exchange) { add(exchange); };
}

void ExchangeList::link(std::uint32_t record, std::uint32_t exchange)
{
    // Adds blocks until the record fits, filled with npos so that unlinked records read as having
    // no exchange. Record 9000 in an empty table takes three blocks, 12288 places.
    while (std::uint64_t(record) >= linked) {
        auto block = std::make_unique<std::uint32_t[]>(std::size_t(1) << blockBits);
        std::fill(block.get(), block.get() + (std::size_t(1) << blockBits), npos);
        links.push_back(std::move(block));
        linked += 1u << blockBits;
    }
    // If two exchanges name the same record, the later one stays.
    links[record >> blockBits][record & ((1u << blockBits) - 1)] = exchange;
}

ExchangeList::Entry ExchangeList::at(std::uint32_t index) const
{
    const Record &r = record(index);
    Entry e;
    e.status = ExchangeStatus((r.meta >> 10) & 0x0F);
    e.parts = std::uint8_t((r.clientParts >> 27) & 0x0F);
    std::copy(std::begin(r.ref), std::end(r.ref), e.ref);
    e.client = r.clientParts & clientMask;
    e.tcpPort = r.tcpPort;
    e.rs485Port = r.rs485Port;
    // A depth of 2 sets unit and function and leaves address and quantity empty, although the
    // record holds 0 for them.
    const unsigned depth = (r.meta >> 14) & 7;
    if (depth >= 1)
        e.unit = r.unit;
    if (depth >= 2)
        e.function = std::uint8_t((r.meta >> 17) & 0x7F);
    if (depth >= 3)
        e.address = r.address;
    if (depth >= 4)
        e.quantity = r.quantity;
    // The status decides, since the stored code is 0 for exchanges that are no exception.
    if (e.status == ExchangeStatus::Exception)
        e.exceptionCode = std::uint8_t(r.meta >> 24);
    e.badCrc = (r.clientParts >> 31) != 0;
    e.start = std::int64_t(r.meta & 0x3FF) << 32 | r.startLow;
    if (e.has(TcpRequestPart) && e.has(TcpResponsePart))
        e.totalMsecs = r.totalMsecs;
    if (e.has(Rs485RequestPart) && e.has(Rs485ResponsePart))
        e.lineMsecs = r.lineMsecs;
    return e;
}

std::int64_t ExchangeList::start(std::uint32_t index) const
{
    const Record &r = record(index);
    return std::int64_t(r.meta & 0x3FF) << 32 | r.startLow;
}

std::uint32_t ExchangeList::client(std::uint32_t index) const
{
    return record(index).clientParts & clientMask;
}

std::string_view ExchangeList::clientText(std::uint32_t client) const
{
    // An unknown number gives an empty view; a known one views the map's key and must not outlive
    // the list.
    return client < clientTexts.size() ? std::string_view(*clientTexts[client])
                                       : std::string_view();
}

std::size_t ExchangeList::heapBytes() const
{
    std::size_t total =
        blocks.size() * (sizeof(Record) << blockBits)
        + links.size() * (sizeof(std::uint32_t) << blockBits)
        + (blocks.capacity() + links.capacity() + clientTexts.capacity()) * sizeof(void *)
        + clientSlots.capacity() * sizeof(std::uint32_t);
    // A map node: its links and colour, the key and the number.
    const std::size_t node = 4 * sizeof(void *) + sizeof(std::string) + sizeof(std::uint32_t);
    // Texts up to 15 bytes are counted as lying inside the string object; longer ones add their
    // buffer and its NUL.
    for (const auto &[text, id] : clientIds)
        total += node + (text.capacity() > 15 ? text.capacity() + 1 : 0);
    return total;
}

ExchangeFilterSource::ExchangeFilterSource(const ExchangeList &list,
                                           std::function<std::uint32_t(std::uint32_t)> idOf)
    : list(list), idOf(std::move(idOf))
{}

void ExchangeFilterSource::fetch(FilterField field, const std::uint32_t *records, std::size_t count,
                                 std::int64_t *values)
{
    // Unpacks a whole entry for each record. Start, client, status and the two times have cheaper
    // accessors, so their cases loop on their own.
    auto each = [&](auto value) {
        for (std::size_t i = 0; i < count; ++i)
            values[i] = value(list.at(records[i]));
    };
    using E = const ExchangeList::Entry &;
    auto optional = [](const auto &v) { return v ? std::int64_t(*v) : filterAbsent; };
    switch (field) {
    case FilterField::Id:
        if (!idOf)
            std::fill(values, values + count, filterAbsent);
        else
            each([this](E e) { return std::int64_t(idOf(e.ref[e.first()])); });
        break;
    case FilterField::Time:
        for (std::size_t i = 0; i < count; ++i)
            values[i] = list.start(records[i]);
        break;
    case FilterField::Client:
        for (std::size_t i = 0; i < count; ++i)
            values[i] = list.client(records[i]);
        break;
    case FilterField::Tcp:
        each([](E e) { return std::int64_t(e.tcpPort); });
        break;
    case FilterField::Rs485:
        each([](E e) { return std::int64_t(e.rs485Port); });
        break;
    case FilterField::Type:
        std::fill(values, values + count, filterAbsent);
        break;
    case FilterField::Unit:
        each([&](E e) { return optional(e.unit); });
        break;
    case FilterField::Fc:
        each([&](E e) { return optional(e.function); });
        break;
    case FilterField::Addr:
        each([&](E e) { return optional(e.address); });
        break;
    case FilterField::Qty:
        each([&](E e) { return optional(e.quantity); });
        break;
    case FilterField::Exception:
        each([](E e) {
            return e.exceptionCode ? std::int64_t(*e.exceptionCode) : filterNoException;
        });
        break;
    case FilterField::Crc:
        // The CRC belongs to the RS-485 side: an exchange with neither serial part has no value
        // here, not a good one.
        each([](E e) {
            if (!e.has(Rs485RequestPart) && !e.has(Rs485ResponsePart))
                return filterAbsent;
            return e.badCrc ? filterCrcBad : filterCrcOk;
        });
        break;
    case FilterField::Status:
        for (std::size_t i = 0; i < count; ++i)
            values[i] = std::int64_t(list.status(records[i]));
        break;
    case FilterField::Rt:
        for (std::size_t i = 0; i < count; ++i)
            values[i] = optional(list.totalMsecs(records[i]));
        break;
    case FilterField::Line:
        for (std::size_t i = 0; i < count; ++i)
            values[i] = optional(list.lineMsecs(records[i]));
        break;
    }
}

std::string ExchangeFilterSource::clientText(std::int64_t client)
{
    // Takes the number fetch() gives for FilterField::Client; it began as 32 bits, so narrowing
    // loses nothing.
    return std::string(list.clientText(std::uint32_t(client)));
}

std::unique_ptr<FilterTextTerm> ExchangeFilterSource::textTerm(const std::string &text)
{
    // The term keeps a reference to the list, which must outlive it.
    return std::make_unique<ExchangeText>(list, text);
}
