/*
 * Answers a filter's questions about packet rows: the value of a field as a 64-bit number, or
 * which records have it within a range. Two sources do this, one over the kept records of
 * PacketRows and one over a batch of PacketRow set by the caller. Each wraps itself in an Adapter
 * with the same calls, so the templates here serve both: visit() picks the value for a field, and
 * fetchOrKeep() stores it or tests it. A field that a record does not have is given as
 * filterAbsent. Status and times come from an optional ExchangeList, looked up by the record's
 * exchange number.
 */
#include "rowfilter.h"

#include "packetrows.h"
#include "rowmatcher.h"

#include <array>

namespace {

// What the filter needs to know of a packet class; `kind` stays empty for a class that carries no
// Modbus frame.
struct ClassInfo {
    bool event = false;
    bool traffic = false;
    std::optional<ModbusKind> kind;
};

// Looked up a million times a filter: a table, not the functions' switches.
const std::array<ClassInfo, 16> classInfo = [] {
    std::array<ClassInfo, 16> t{};
    for (std::size_t c = 0; c < t.size(); ++c) {
        t[c].event = isEvent(PacketClass(c));
        t[c].traffic = isTraffic(PacketClass(c));
        t[c].kind = modbusKind(PacketClass(c));
    }
    return t;
}();

// The mask keeps the index within the 16 entries without a branch. Classes are told apart only
// while their numbers stay below 16.
inline const ClassInfo &infoOf(PacketClass packetClass)
{
    return classInfo[std::size_t(packetClass) & 15];
}

// The frame's fields the filter reads, in 8 bytes: a cache of them is kept for thousands of
// records.
struct FrameValues {
    // Bits of `has`. All eight are taken, so one more flag needs a wider field and makes the
    // struct larger than its 8 bytes.
    enum : std::uint8_t {
        HasUnit = 1,
        HasFunction = 2,
        HasAddress = 4,
        HasQuantity = 8,
        IsFrame = 16, // of a traffic event: `exception` applies
        IsException = 32,
        HasCrc = 64,
        CrcOk = 128,
    };
    std::uint16_t address = 0;
    std::uint16_t quantity = 0;
    std::uint8_t unit = 0;
    std::uint8_t function = 0;
    std::uint8_t exceptionCode = 0;
    std::uint8_t has = 0;

    // The bit decides, not the number: a unit of 0 with HasUnit set is a real 0, and without it
    // the field is absent.
    std::int64_t value(std::uint8_t bit, unsigned v) const
    {
        return (has & bit) ? std::int64_t(v) : filterAbsent;
    }
    std::int64_t unitValue() const { return value(HasUnit, unit); }
    std::int64_t functionValue() const { return value(HasFunction, function); }
    std::int64_t addressValue() const { return value(HasAddress, address); }
    std::int64_t quantityValue() const { return value(HasQuantity, quantity); }
    // Three answers: absent when there is no frame at all, filterNoException for a frame that
    // reports none, otherwise the code.
    std::int64_t exceptionValue() const
    {
        if (!(has & IsFrame))
            return filterAbsent;
        return (has & IsException) ? std::int64_t(exceptionCode) : filterNoException;
    }
    // A CRC counts only when the frame carries one and it could be computed; otherwise the answer
    // is absent, not bad.
    std::int64_t crcValue() const
    {
        if (!(has & HasCrc))
            return filterAbsent;
        return (has & CrcOk) ? filterCrcOk : filterCrcBad;
    }
};

// Keeps a time of 0 ms apart from a time that is not known.
template <typename T>
std::int64_t valueOf(const std::optional<T> &v)
{
    return v ? std::int64_t(*v) : filterAbsent;
}

// `frame` is a work object lent by the caller, so that calls can share one; what the filter needs
// is copied out of it into the result.
FrameValues decodeValues(PacketClass packetClass, std::string_view buffer, ModbusFrame &frame)
{
    FrameValues out;
    const std::optional<ModbusKind> kind = infoOf(packetClass).kind;
    if (!kind)
        return out;
    decodeModbusHeader(*kind, reinterpret_cast<const std::uint8_t *>(buffer.data()), buffer.size(),
                       frame);
    // The exception and CRC flags are set before the check for another protocol below, so those
    // two fields are answered even where unit, function, address and quantity stay absent.
    out.has = FrameValues::IsFrame;
    if (frame.isResponse() && frame.isException() && frame.exceptionCode) {
        out.has |= FrameValues::IsException;
        out.exceptionCode = *frame.exceptionCode;
    }
    if (frame.crc && frame.crcComputed)
        out.has |= FrameValues::HasCrc | (frame.crcOk() ? FrameValues::CrcOk : 0);
    // Bytes of another protocol have no Modbus fields, as their tool tip says.
    if (frame.problem == ModbusProblem::ProtocolId || frame.problem == ModbusProblem::NoFunction)
        return out;
    // Sets the bit and the number together, so that a bit never stands for a number that was not
    // filled in.
    auto keep = [&out](const auto &v, std::uint8_t bit, auto &into) {
        if (v) {
            out.has |= bit;
            into = *v;
        }
    };
    keep(frame.unitId, FrameValues::HasUnit, out.unit);
    keep(frame.function(), FrameValues::HasFunction, out.function);
    keep(frame.address, FrameValues::HasAddress, out.address);
    keep(frame.quantity, FrameValues::HasQuantity, out.quantity);
    return out;
}

std::int64_t totalOf(const ExchangeList &list, std::uint32_t exchange)
{
    return valueOf(list.totalMsecs(exchange));
}

std::int64_t lineOf(const ExchangeList &list, std::uint32_t exchange)
{
    return valueOf(list.lineMsecs(exchange));
}

// Both sources read their records through an adapter with the same calls, and hand each
// value to `take(i, record, value)`, so that the loops are made once and inlined for each source
// and for fetching and selecting alike.
template <typename Rows, typename Take>
void visit(Rows &rows, FilterField field, const std::uint32_t *records, std::size_t count,
           Take &&take)
{
    // A run of records one after the other (a window's rows read in order) is counted, not
    // read.
    const bool run = count > 0 && records[count - 1] - records[0] == count - 1;
    // The run test looks only at the two ends, so records must come in ascending order without
    // repeats. 5, 6, 7 gives 7 - 5 == 2 and is a run, but 5, 9, 7 would pass as one too.
    auto each = [&](auto value) {
        if (run) {
            // Taken before the loop, because `take` may write kept records over the same array and
            // so change records[0].
            const std::uint32_t first = records[0];
            for (std::size_t i = 0; i < count; ++i)
                take(i, first + std::uint32_t(i), value(first + std::uint32_t(i)));
        } else {
            for (std::size_t i = 0; i < count; ++i)
                take(i, records[i], value(records[i]));
        }
    };
    switch (field) {
    case FilterField::Id:
        each([&](std::uint32_t r) {
            return infoOf(rows.packetClass(r)).event ? std::int64_t(rows.id(r)) : filterAbsent;
        });
        break;
    case FilterField::Time:
        each([&](std::uint32_t r) {
            return infoOf(rows.packetClass(r)).event ? rows.msecs(r) : filterAbsent;
        });
        break;
    case FilterField::Client:
        each([&](std::uint32_t r) { return rows.client(r); });
        break;
    // The port numbers mean something only for traffic; for any other class the field is absent
    // rather than whatever number the row holds.
    case FilterField::Tcp:
        each([&](std::uint32_t r) {
            return infoOf(rows.packetClass(r)).traffic ? std::int64_t(rows.tcpPort(r))
                                                       : filterAbsent;
        });
        break;
    case FilterField::Rs485:
        each([&](std::uint32_t r) {
            return infoOf(rows.packetClass(r)).traffic ? std::int64_t(rows.rs485Port(r))
                                                       : filterAbsent;
        });
        break;
    case FilterField::Type:
        each([&](std::uint32_t r) { return std::int64_t(rows.type(r)); });
        break;
    case FilterField::Unit:
        each([&](std::uint32_t r) { return rows.frame(r).unitValue(); });
        break;
    case FilterField::Fc:
        each([&](std::uint32_t r) { return rows.frame(r).functionValue(); });
        break;
    case FilterField::Addr:
        each([&](std::uint32_t r) { return rows.frame(r).addressValue(); });
        break;
    case FilterField::Qty:
        each([&](std::uint32_t r) { return rows.frame(r).quantityValue(); });
        break;
    case FilterField::Exception:
        each([&](std::uint32_t r) { return rows.frame(r).exceptionValue(); });
        break;
    case FilterField::Crc:
        each([&](std::uint32_t r) { return rows.frame(r).crcValue(); });
        break;
    case FilterField::Status:
    case FilterField::Rt:
    case FilterField::Line: {
        // Without a list the loop must not ask for exchanges, as the adapters reach through the
        // list pointer to find them. Every record is then absent.
        const ExchangeList *list = rows.list();
        if (!list) {
            each([](std::uint32_t) { return filterAbsent; });
            break;
        }
        // Wraps a lookup by exchange number into one by record; a record that belongs to no
        // exchange gives filterAbsent and the list is not read for it.
        auto exchanged = [&](auto value) {
            each([&](std::uint32_t r) {
                const std::uint32_t e = rows.exchange(r);
                return e == ExchangeList::npos ? filterAbsent : value(*list, e);
            });
        };
        if (field == FilterField::Status)
            exchanged(
                [](const ExchangeList &l, std::uint32_t e) { return std::int64_t(l.status(e)); });
        else if (field == FilterField::Rt)
            exchanged([](const ExchangeList &l, std::uint32_t e) { return totalOf(l, e); });
        else
            exchanged([](const ExchangeList &l, std::uint32_t e) { return lineOf(l, e); });
        break;
    }
    }
}

// Keeps the records whose value lies in a range: the tests of 64 records gathered as bits
// without a branch, then the kept ones written, so that a few kept of many cost no more
// than a loop's well-guessed branch, and many kept no more than writing them.
struct Keeper {
    const std::uint32_t *records;
    std::size_t count;
    std::uint32_t *out; // may be `records`: a record is written no further on than it was read
    std::int64_t lo;
    std::uint64_t span; // hi - lo
    std::size_t kept = 0;
    // The tests of the current group of up to 64 records; writing the group out clears it for the
    // next.
    std::uint64_t bits = 0;

    // Must be called with i = 0, 1, 2 and so on up to count - 1, since a group is written out only
    // at its 64th record or at the last one. One unsigned comparison tests both ends: for 10 to 20
    // the span is 10, so 15 gives 5 and is kept, while 9 wraps round to a huge number and is
    // dropped.
    void take(std::size_t i, std::int64_t v)
    {
        bits |= std::uint64_t(std::uint64_t(v) - std::uint64_t(lo) <= span) << (i & 63);
        if ((i & 63) == 63 || i + 1 == count) {
            // The group's first index: for i = 130 it is 128, and bit 2 stands for record 130. The
            // lowest set bit is taken and cleared each time, so the kept records stay in order.
            const std::size_t base = i & ~std::size_t(63);
            for (; bits; bits &= bits - 1)
                out[kept++] = records[base + std::size_t(__builtin_ctzll(bits))];
        }
    }
};

// The exchange fields wanted into their columns, the exchange looked up once a record; the
// fields chosen when the loop is made, not in it.
template <bool status, bool total, bool line, typename Rows>
void exchangeColumnsOf(Rows &rows, const std::uint32_t *records, std::size_t count,
                       std::int64_t *const *columns)
{
    // The caller makes sure that there is a list before coming here.
    const ExchangeList &list = *rows.list();
    // `columns` is indexed by field number. The pointers of fields not asked for are read here but
    // never written through.
    std::int64_t *statuses = columns[int(FilterField::Status)];
    std::int64_t *totals = columns[int(FilterField::Rt)];
    std::int64_t *lines = columns[int(FilterField::Line)];
    const bool run = count > 0 && records[count - 1] - records[0] == count - 1;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t record = run ? records[0] + std::uint32_t(i) : records[i];
        const std::uint32_t e = rows.exchange(record);
        // With no exchange, hasTotal and hasLine stay false and make the times absent by
        // themselves. The status needs `known`, because Ok is a real status and would look like an
        // answer.
        ExchangeList::Outcome o{ExchangeStatus::Ok, false, false, 0, 0};
        const bool known = e != ExchangeList::npos;
        if (known)
            o = list.outcome(e);
        if constexpr (status)
            statuses[i] = known ? std::int64_t(o.status) : filterAbsent;
        if constexpr (total)
            totals[i] = o.hasTotal ? o.totalMsecs : filterAbsent;
        if constexpr (line)
            lines[i] = o.hasLine ? o.lineMsecs : filterAbsent;
    }
}

template <typename Rows>
void exchangeColumns(Rows &rows, std::uint32_t fields, const std::uint32_t *records,
                     std::size_t count, std::int64_t *const *columns)
{
    // Relies on at least two of the three fields being asked for: that is why the last branch can
    // only be the total and the line without the status.
    const bool status = (fields >> int(FilterField::Status)) & 1u;
    const bool total = (fields >> int(FilterField::Rt)) & 1u;
    const bool line = (fields >> int(FilterField::Line)) & 1u;
    if (status && total && line)
        exchangeColumnsOf<true, true, true>(rows, records, count, columns);
    else if (status && total)
        exchangeColumnsOf<true, true, false>(rows, records, count, columns);
    else if (status)
        exchangeColumnsOf<true, false, true>(rows, records, count, columns);
    else
        exchangeColumnsOf<false, true, true>(rows, records, count, columns);
}

const std::uint32_t exchangeFields =
    1u << int(FilterField::Status) | 1u << int(FilterField::Rt) | 1u << int(FilterField::Line);

// Both sources through their adapters: fetches into `values`, or, without them, keeps in `out`
// the records whose value lies in [lo, hi].
template <typename Rows>
std::size_t fetchOrKeep(Rows &rows, FilterField field, const std::uint32_t *records,
                        std::size_t count, std::int64_t *values, std::int64_t lo, std::int64_t hi,
                        std::uint32_t *out)
{
    // A null `values` chooses the second way of working. The range and `out` are used only then,
    // and the return is the number of records kept.
    if (values) {
        visit(rows, field, records, count,
              [values](std::size_t i, std::uint32_t, std::int64_t v) { values[i] = v; });
        return count;
    }
    // Needs lo <= hi. The subtraction is unsigned so that even the full 64-bit range, whose width
    // does not fit a signed number, gives a correct span.
    Keeper keeper{records, count, out, lo, std::uint64_t(hi) - std::uint64_t(lo)};
    visit(rows, field, records, count,
          [&keeper](std::size_t i, std::uint32_t, std::int64_t v) { keeper.take(i, v); });
    return keeper.kept;
}

// Two or three of the exchange's fields: the exchange is looked up once for them. Returns the
// fields still to fetch.
template <typename Rows>
std::uint32_t exchangeColumnsOnce(Rows &rows, bool paired, std::uint32_t fields,
                                  const std::uint32_t *records, std::size_t count,
                                  std::int64_t *const *columns)
{
    const std::uint32_t exchanged = fields & exchangeFields;
    // Clearing the lowest bit leaves something only when two or more are set: 0110 & 0101 is 0100,
    // while 0100 & 0011 is 0. A single field gains nothing here and goes the usual way.
    if (!paired || !(exchanged & (exchanged - 1)))
        return fields;
    exchangeColumns(rows, exchanged, records, count, columns);
    return fields & ~exchangeFields;
}

// Text search over kept records: the numbers it gets are record numbers of `rows`, which must
// outlive the term.
class RowsText : public FilterTextTerm {
public:
    RowsText(const PacketRows &rows, const std::string &text)
        : rows(rows), matcher(QString::fromStdString(text))
    {}
    void search(const std::uint32_t *records, std::size_t count, std::uint8_t *found) override
    {
        for (std::size_t i = 0; i < count; ++i)
            found[i] = matcher.matches(rows, int(records[i]));
    }

private:
    const PacketRows &rows;
    RowMatcher matcher;
};

// Text search over a batch: the numbers it gets are places in the batch. It refers to the source's
// own pointer, not to a copy, so a term made once follows each later setRows() and must not
// outlive the source.
class SpanText : public FilterTextTerm {
public:
    SpanText(const PacketRow *const &rows, const std::string &text)
        : rows(rows), matcher(QString::fromStdString(text))
    {}
    void search(const std::uint32_t *records, std::size_t count, std::uint8_t *found) override
    {
        for (std::size_t i = 0; i < count; ++i)
            found[i] = matcher.matches(rows[records[i]]);
    }

private:
    const PacketRow *const &rows; // the source's current batch
    RowMatcher matcher;
};

// One slot for each remainder, 12 bytes each, so about 48 KB in all. Records 5 and 4101 share a
// slot and push each other out.
const std::size_t cacheSize = 4096;

} // namespace

struct PacketRowsFilterSource::Decoded {
    // Marks a slot not filled yet, so no record may have this number.
    std::uint32_t record = UINT32_MAX;
    FrameValues values;
};

PacketRowsFilterSource::PacketRowsFilterSource(const PacketRows &rows,
                                               const ExchangeList *exchanges)
    : rows(rows), exchanges(exchanges), cache(cacheSize)
{}

// Defined here because destroying the cache needs the full definition of Decoded.
PacketRowsFilterSource::~PacketRowsFilterSource() = default;

// Decodes a frame at its first use and answers from the slot afterwards, so a filter with several
// frame fields decodes a record once as long as its slot is not taken over. The reference is good
// only until another record with the same remainder is decoded.
const PacketRowsFilterSource::Decoded &PacketRowsFilterSource::decoded(std::uint32_t record)
{
    // Records never change once kept, so neither does what their frames say.
    Decoded &slot = cache[record % cacheSize];
    if (slot.record != record) {
        const PacketRows::Fields f = rows.fields(int(record));
        slot.values = decodeValues(f.packetClass, f.buffer, frame);
        slot.record = record;
    }
    return slot;
}

// The calls visit() expects, answered from the kept records. A client is the number of its address
// there, and UINT32_MAX stands for a record without one. exchange() may be called only when list()
// is not null.
struct PacketRowsFilterSource::Adapter {
    PacketRowsFilterSource &s;
    PacketClass packetClass(std::uint32_t r) const { return s.rows.fields(int(r)).packetClass; }
    std::uint32_t id(std::uint32_t r) const { return s.rows.fields(int(r)).id; }
    std::int64_t msecs(std::uint32_t r) const { return s.rows.fields(int(r)).msecs; }
    std::uint16_t tcpPort(std::uint32_t r) const { return s.rows.fields(int(r)).tcpPort; }
    std::uint8_t rs485Port(std::uint32_t r) const { return s.rows.fields(int(r)).rs485Port; }
    std::uint8_t type(std::uint32_t r) const { return s.rows.fields(int(r)).type; }
    std::int64_t client(std::uint32_t r) const
    {
        const std::uint32_t address = s.rows.fields(int(r)).address;
        return address == UINT32_MAX ? filterAbsent : std::int64_t(address);
    }
    const FrameValues &frame(std::uint32_t r) const { return s.decoded(r).values; }
    const ExchangeList *list() const { return s.exchanges; }
    std::uint32_t exchange(std::uint32_t r) const { return s.exchanges->exchangeOf(r); }
};

void PacketRowsFilterSource::fetch(FilterField field, const std::uint32_t *records,
                                   std::size_t count, std::int64_t *values)
{
    read(field, records, count, values, 0, 0, nullptr);
}

std::size_t PacketRowsFilterSource::selectRange(FilterField field, std::int64_t lo, std::int64_t hi,
                                                const std::uint32_t *records, std::size_t count,
                                                std::uint32_t *out, std::int64_t *)
{
    // Values are tested as they are read, so the last argument, a buffer for them, is not needed.
    return read(field, records, count, nullptr, lo, hi, out);
}

void PacketRowsFilterSource::fetchColumns(std::uint32_t fields, const std::uint32_t *records,
                                          std::size_t count, std::int64_t *const *columns)
{
    // Exchange fields asked for together are filled first with a single lookup per record; the
    // base class gets only the fields that are left.
    Adapter adapter{*this};
    FilterSource::fetchColumns(
        exchangeColumnsOnce(adapter, exchanges != nullptr, fields, records, count, columns),
        records, count, columns);
}

std::size_t PacketRowsFilterSource::read(FilterField field, const std::uint32_t *records,
                                         std::size_t count, std::int64_t *values, std::int64_t lo,
                                         std::int64_t hi, std::uint32_t *out)
{
    Adapter adapter{*this};
    // The bounds must lie within the real statuses, so that narrowing them to unsigned loses
    // nothing; any other range goes the general way below.
    if (!values && field == FilterField::Status && exchanges && lo >= 0
        && hi < exchangeStatusCount) {
        // The most asked for of all: the status as the small number it is, tested as a
        // hand-written loop would.
        const auto first = unsigned(lo);
        const auto width = unsigned(hi - lo);
        std::size_t k = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t e = exchanges->exchangeOf(records[i]);
            // For statuses 1 to 2 the width is 1: status 2 gives 1 and is kept, status 0 wraps
            // round and is dropped. `out` may be `records`, since k never passes i.
            if (e != ExchangeList::npos && unsigned(exchanges->status(e)) - first <= width)
                out[k++] = records[i];
        }
        return k;
    }
    return fetchOrKeep(adapter, field, records, count, values, lo, hi, out);
}

// Turns the number given for the client field back into its address; filterAbsent or a number out
// of range must not reach the table, and an address out of range gives an empty text.
std::string PacketRowsFilterSource::clientText(std::int64_t client)
{
    if (client < 0 || client >= std::int64_t(rows.addressCount()))
        return std::string();
    return std::string(rows.addressBytes(std::uint32_t(client)));
}

std::unique_ptr<FilterTextTerm> PacketRowsFilterSource::textTerm(const std::string &text)
{
    return std::make_unique<RowsText>(rows, text);
}

PacketRowFilterSource::PacketRowFilterSource(const ExchangeList *exchanges) : exchanges(exchanges)
{}

PacketRowFilterSource::~PacketRowFilterSource() = default;

// Starts a new batch without copying it: both arrays must stay in place while the batch is
// filtered. Records are then places in `rows`. `exchangeOf` may be null, which leaves the rows
// without exchanges. Client numbers are kept from batch to batch.
void PacketRowFilterSource::setRows(const PacketRow *rows, std::size_t count,
                                    const std::uint32_t *exchangeOf)
{
    this->rows = rows;
    rowCount = count;
    this->exchangeOf = exchangeOf;
}

// Gives each distinct address a number, in the order they are first seen: the first is 0, the next
// new one 1. The number is also the place of the text in clientTexts, so the two containers must
// grow together.
std::uint32_t PacketRowFilterSource::clientOf(std::string_view address)
{
    // The lookup key only points at the row's bytes, which spares an allocation for an address
    // already known. The key inserted below is a copy, because it must outlive the row.
    const QByteArray key = QByteArray::fromRawData(address.data(), int(address.size()));
    const auto found = clientIds.constFind(key);
    if (found != clientIds.constEnd())
        return found.value();
    const auto id = std::uint32_t(clientTexts.size());
    clientTexts.emplace_back(address);
    clientIds.insert(QByteArray(address.data(), int(address.size())), id);
    return id;
}

struct PacketRowFilterSource::Adapter {
    PacketRowFilterSource &s;
    PacketClass packetClass(std::uint32_t r) const { return s.rows[r].packetClass; }
    std::uint32_t id(std::uint32_t r) const { return s.rows[r].id; }
    std::int64_t msecs(std::uint32_t r) const { return s.rows[r].msecs(); }
    std::uint16_t tcpPort(std::uint32_t r) const { return s.rows[r].tcpPort; }
    std::uint8_t rs485Port(std::uint32_t r) const { return s.rows[r].rs485Port; }
    std::uint32_t type(std::uint32_t r) const { return s.rows[r].type; }
    // Reading this field may add a new client number, which is why the adapter holds the source by
    // a reference it can change.
    std::int64_t client(std::uint32_t r) const
    {
        const PacketRow &row = s.rows[r];
        if (!row.isTraffic() && !row.isConnection())
            return filterAbsent;
        return s.clientOf(row.address);
    }
    // Decoded anew each time: the same number means another row in the next batch, so a cache by
    // record number would give old values.
    FrameValues frame(std::uint32_t r) const
    {
        return decodeValues(s.rows[r].packetClass, s.rows[r].buffer, s.frame);
    }
    const ExchangeList *list() const { return s.exchanges; }
    // A number beyond the end of the list is treated as no exchange, so that the lookups by status
    // and time never go past it.
    std::uint32_t exchange(std::uint32_t r) const
    {
        const std::uint32_t e = s.exchangeOf ? s.exchangeOf[r] : ExchangeList::npos;
        return e < s.exchanges->size() ? e : ExchangeList::npos;
    }
};

void PacketRowFilterSource::fetch(FilterField field, const std::uint32_t *records,
                                  std::size_t count, std::int64_t *values)
{
    read(field, records, count, values, 0, 0, nullptr);
}

std::size_t PacketRowFilterSource::selectRange(FilterField field, std::int64_t lo, std::int64_t hi,
                                               const std::uint32_t *records, std::size_t count,
                                               std::uint32_t *out, std::int64_t *)
{
    return read(field, records, count, nullptr, lo, hi, out);
}

void PacketRowFilterSource::fetchColumns(std::uint32_t fields, const std::uint32_t *records,
                                         std::size_t count, std::int64_t *const *columns)
{
    Adapter adapter{*this};
    FilterSource::fetchColumns(
        exchangeColumnsOnce(adapter, exchanges != nullptr, fields, records, count, columns),
        records, count, columns);
}

std::size_t PacketRowFilterSource::read(FilterField field, const std::uint32_t *records,
                                        std::size_t count, std::int64_t *values, std::int64_t lo,
                                        std::int64_t hi, std::uint32_t *out)
{
    Adapter adapter{*this};
    return fetchOrKeep(adapter, field, records, count, values, lo, hi, out);
}

// Numbers from earlier batches still find their text, as clientTexts is never emptied here.
std::string PacketRowFilterSource::clientText(std::int64_t client)
{
    if (client < 0 || client >= std::int64_t(clientTexts.size()))
        return std::string();
    return clientTexts[std::size_t(client)];
}

std::unique_ptr<FilterTextTerm> PacketRowFilterSource::textTerm(const std::string &text)
{
    // The member itself is passed, so that the term keeps seeing the batch set last.
    return std::make_unique<SpanText>(rows, text);
}
