#include "rowfilter.h"

#include "packetrows.h"
#include "rowmatcher.h"

#include <array>

namespace {

struct ClassInfo {
    bool event = false;
    bool traffic = false;
    std::optional<ModbusKind> kind;
};

// Looked up a million times a filter: a table, not the functions' switches.
const ClassInfo &infoOf(PacketClass packetClass)
{
    static const auto table = [] {
        std::array<ClassInfo, 16> t{};
        for (std::size_t c = 0; c < t.size(); ++c) {
            t[c].event = isEvent(PacketClass(c));
            t[c].traffic = isTraffic(PacketClass(c));
            t[c].kind = modbusKind(PacketClass(c));
        }
        return t;
    }();
    return table[std::size_t(packetClass) & 15];
}

// The frame's fields the filter reads, or filterAbsent.
struct FrameValues {
    std::int64_t unit = filterAbsent;
    std::int64_t function = filterAbsent;
    std::int64_t address = filterAbsent;
    std::int64_t quantity = filterAbsent;
    std::int64_t exception = filterAbsent;
    std::int64_t crc = filterAbsent;
};

template <typename T>
std::int64_t valueOf(const std::optional<T> &v)
{
    return v ? std::int64_t(*v) : filterAbsent;
}

FrameValues decodeValues(PacketClass packetClass, std::string_view buffer, ModbusFrame &frame)
{
    FrameValues out;
    const std::optional<ModbusKind> kind = infoOf(packetClass).kind;
    if (!kind)
        return out;
    decodeModbusHeader(*kind, reinterpret_cast<const std::uint8_t *>(buffer.data()), buffer.size(),
                       frame);
    out.exception = frame.isResponse() && frame.isException() && frame.exceptionCode
                        ? std::int64_t(*frame.exceptionCode)
                        : filterNoException;
    if (frame.crc && frame.crcComputed)
        out.crc = frame.crcOk() ? filterCrcOk : filterCrcBad;
    // Bytes of another protocol have no Modbus fields, as their tool tip says.
    if (frame.problem == ModbusProblem::ProtocolId || frame.problem == ModbusProblem::NoFunction)
        return out;
    out.unit = valueOf(frame.unitId);
    out.function = valueOf(frame.function());
    out.address = valueOf(frame.address);
    out.quantity = valueOf(frame.quantity);
    return out;
}

std::int64_t exchangeValue(FilterField field, const ExchangeList *list, std::uint32_t exchange)
{
    if (!list || exchange == ExchangeList::npos || exchange >= list->size())
        return filterAbsent;
    switch (field) {
    case FilterField::Status:
        return std::int64_t(list->status(exchange));
    case FilterField::Rt:
        return valueOf(list->at(exchange).totalMsecs);
    case FilterField::Line:
        return valueOf(list->at(exchange).lineMsecs);
    default:
        return filterAbsent;
    }
}

// Both sources read their records through an adapter with the same calls, so that the loops
// are made once and inlined for each.
template <typename Rows>
void fetchFrom(Rows &rows, FilterField field, const std::uint32_t *records, std::size_t count,
               std::int64_t *values)
{
    auto each = [&](auto value) {
        for (std::size_t i = 0; i < count; ++i)
            values[i] = value(records[i]);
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
        each([&](std::uint32_t r) { return rows.frame(r).unit; });
        break;
    case FilterField::Fc:
        each([&](std::uint32_t r) { return rows.frame(r).function; });
        break;
    case FilterField::Addr:
        each([&](std::uint32_t r) { return rows.frame(r).address; });
        break;
    case FilterField::Qty:
        each([&](std::uint32_t r) { return rows.frame(r).quantity; });
        break;
    case FilterField::Exception:
        each([&](std::uint32_t r) { return rows.frame(r).exception; });
        break;
    case FilterField::Crc:
        each([&](std::uint32_t r) { return rows.frame(r).crc; });
        break;
    case FilterField::Status:
    case FilterField::Rt:
    case FilterField::Line:
        each([&](std::uint32_t r) { return exchangeValue(field, rows.list(), rows.exchange(r)); });
        break;
    }
}

class RowsText : public FilterTextTerm {
public:
    RowsText(const PacketRows &rows, const std::string &text)
        : rows(rows), matcher(QString::fromStdString(text))
    {}
    void search(const std::uint32_t *records, std::size_t count, std::uint8_t *found) override
    {
        for (std::size_t i = 0; i < count; ++i)
            found[i] = matcher.matches(rows.row(int(records[i])));
    }

private:
    const PacketRows &rows;
    RowMatcher matcher;
};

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

const std::size_t cacheSize = 4096;

} // namespace

struct PacketRowsFilterSource::Decoded {
    std::uint32_t record = UINT32_MAX;
    FrameValues values;
};

PacketRowsFilterSource::PacketRowsFilterSource(const PacketRows &rows,
                                               const ExchangeList *exchanges)
    : rows(rows), exchanges(exchanges), cache(cacheSize)
{}

PacketRowsFilterSource::~PacketRowsFilterSource() = default;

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

void PacketRowsFilterSource::fetch(FilterField field, const std::uint32_t *records,
                                   std::size_t count, std::int64_t *values)
{
    struct Adapter {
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
        std::uint32_t exchange(std::uint32_t r) const
        {
            return s.exchanges ? s.exchanges->exchangeOf(r) : ExchangeList::npos;
        }
    } adapter{*this};
    fetchFrom(adapter, field, records, count, values);
}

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

void PacketRowFilterSource::setRows(const PacketRow *rows, std::size_t count,
                                    const std::uint32_t *exchangeOf)
{
    this->rows = rows;
    rowCount = count;
    this->exchangeOf = exchangeOf;
}

std::uint32_t PacketRowFilterSource::clientOf(std::string_view address)
{
    const QByteArray key = QByteArray::fromRawData(address.data(), int(address.size()));
    const auto found = clientIds.constFind(key);
    if (found != clientIds.constEnd())
        return found.value();
    const auto id = std::uint32_t(clientTexts.size());
    clientTexts.emplace_back(address);
    clientIds.insert(QByteArray(address.data(), int(address.size())), id);
    return id;
}

void PacketRowFilterSource::fetch(FilterField field, const std::uint32_t *records,
                                  std::size_t count, std::int64_t *values)
{
    struct Adapter {
        PacketRowFilterSource &s;
        PacketClass packetClass(std::uint32_t r) const { return s.rows[r].packetClass; }
        std::uint32_t id(std::uint32_t r) const { return s.rows[r].id; }
        std::int64_t msecs(std::uint32_t r) const { return s.rows[r].msecs(); }
        std::uint16_t tcpPort(std::uint32_t r) const { return s.rows[r].tcpPort; }
        std::uint8_t rs485Port(std::uint32_t r) const { return s.rows[r].rs485Port; }
        std::uint32_t type(std::uint32_t r) const { return s.rows[r].type; }
        std::int64_t client(std::uint32_t r) const
        {
            const PacketRow &row = s.rows[r];
            if (!row.isTraffic() && !row.isConnection())
                return filterAbsent;
            return s.clientOf(row.address);
        }
        FrameValues frame(std::uint32_t r) const
        {
            return decodeValues(s.rows[r].packetClass, s.rows[r].buffer, s.frame);
        }
        const ExchangeList *list() const { return s.exchanges; }
        std::uint32_t exchange(std::uint32_t r) const
        {
            return s.exchangeOf ? s.exchangeOf[r] : ExchangeList::npos;
        }
    } adapter{*this};
    fetchFrom(adapter, field, records, count, values);
}

std::string PacketRowFilterSource::clientText(std::int64_t client)
{
    if (client < 0 || client >= std::int64_t(clientTexts.size()))
        return std::string();
    return clientTexts[std::size_t(client)];
}

std::unique_ptr<FilterTextTerm> PacketRowFilterSource::textTerm(const std::string &text)
{
    return std::make_unique<SpanText>(rows, text);
}
