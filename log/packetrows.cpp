#include "packetrows.h"

#include "modbus.h"
#include "packets.h"
#include "radixsort.h"

#include <QDateTime>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <numeric>

namespace {

const std::uint32_t noText = UINT32_MAX;

// Description keys: the kind of text in the top bits, then what orders texts of that kind.
// A traffic key holds the first seven bytes and how many there are, up to seven: with the
// missing bytes as zeros that orders as the bytes themselves, a shorter one first.
enum DescriptionGroup : std::uint64_t { EmptyText = 0 };
const int groupShift = 62;
const std::size_t keyBytes = 7;

struct WideKey {
    std::uint64_t key;
    std::uint32_t record;
};

} // namespace

int PacketRows::append(const BasicPacket &packet)
{
    const PacketRow row(packet);
    lastDecoded = false;
    if (!PacketRow::hasRow(row.type))
        return -1;
    Record r{};
    r.id = row.id;
    r.seconds = std::uint32_t(row.timeSec);
    r.msec = row.timeMsec;
    r.packetClass = std::uint8_t(row.packetClass);
    r.type = std::uint8_t(std::min<std::uint32_t>(row.type, 7));
    r.text = noText;
    if (row.isTraffic()) {
        const auto &traffic = static_cast<const EventTCPRequest &>(packet);
        r.text = textOf(traffic.clientAddress);
        r.tcpPort = row.tcpPort;
        r.rs485Port = row.rs485Port;
        keepFrame(r, row.buffer);
        decodeFrame(r, traffic);
    } else if (row.isConnection()) {
        r.text = textOf(static_cast<const EventConnection &>(packet).ipAddress);
        r.offset = row.ipPort;
    }
    records.push_back(r);
    cellMasks.push_back(std::uint8_t(cellsOf(row.packetClass)));
    return int(records.size() - 1);
}

void PacketRows::reserve(int count)
{
    if (count <= 0 || std::size_t(count) <= records.capacity())
        return;
    // A batch larger than the rows so far (a file) gets exactly its room.
    std::size_t room = 3 * 1024;
    while (room < std::size_t(count))
        room *= 2;
    if (std::size_t(count) > 2 * records.size())
        room = std::size_t(count);
    records.reserve(room);
    cellMasks.reserve(room);
}

void PacketRows::setLog(const QByteArray *bytesOfLog)
{
    for (Record &r : records) {
        if (!(r.size & inLog))
            continue;
        const std::string_view frame = frameOf(r);
        r.offset = std::uint32_t(bytes.size());
        r.size = std::uint32_t(frame.size());
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    log = bytesOfLog;
    logCursor = 0;
}

void PacketRows::keepFrame(Record &r, std::string_view frame)
{
    // A packet's frame lies a few dozen bytes into its value; packets the window left out
    // (a port filter, command responses) may lie between two rows. Beyond this the frame is
    // not looked for: a copy costs less than reading on.
    const std::size_t searchLimit = std::size_t(1) << 20;
    if (log && !frame.empty() && std::size_t(log->size()) > logCursor) {
        const char *start = log->constData() + logCursor;
        const std::size_t left =
            std::min(std::size_t(log->size()) - logCursor, searchLimit + frame.size());
        // Any place that holds the same bytes shows the same row; the first is nearest.
        if (const void *found = memmem(start, left, frame.data(), frame.size())) {
            const std::size_t at = std::size_t(static_cast<const char *>(found) - log->constData());
            r.offset = std::uint32_t(at);
            r.size = std::uint32_t(frame.size()) | inLog;
            logCursor = at + frame.size();
            return;
        }
    }
    r.offset = std::uint32_t(bytes.size());
    r.size = std::uint32_t(frame.size());
    bytes.insert(bytes.end(), frame.begin(), frame.end());
}

void PacketRows::decodeFrame(Record &r, const EventTCPRequest &traffic)
{
    const std::optional<ModbusKind> kind = modbusKind(PacketClass(r.packetClass));
    if (!kind)
        return;
    ModbusFrame &frame = scratchFrame;
    decodeModbus(*kind, traffic.buffer.data(), traffic.buffer.size(), frame);
    lastDecoded = true;
    r.faults = std::uint8_t(rowFaults(frame));
}

void PacketRows::setResponseMsecs(int record, std::int64_t msecs)
{
    // Beyond 24 days either way the clocks were wrong; the times are kept short.
    const std::int64_t shown = std::clamp<std::int64_t>(msecs, INT32_MIN, INT32_MAX);
    responseTimes.push_back({std::uint32_t(record), std::int32_t(shown)});
}

std::optional<std::int64_t> PacketRows::responseMsecs(int record) const
{
    const auto at =
        std::lower_bound(responseTimes.begin(), responseTimes.end(), std::uint32_t(record),
                         [](const ResponseTime &t, std::uint32_t r) { return t.record < r; });
    if (at == responseTimes.end() || at->record != std::uint32_t(record))
        return std::nullopt;
    return at->msecs;
}

std::uint32_t PacketRows::textOf(const std::string &address)
{
    // Rows of one client come in runs: the last text is the likely one.
    if (lastText != noText) {
        const Text &last = texts[lastText];
        if (last.size == address.size()
            && std::memcmp(bytes.data() + last.offset, address.data(), address.size()) == 0)
            return lastText;
    }
    const QByteArray key = QByteArray::fromRawData(address.data(), int(address.size()));
    auto found = textIndex.constFind(key);
    if (found != textIndex.constEnd()) {
        lastText = found.value();
        return lastText;
    }
    Text text;
    text.offset = std::uint32_t(bytes.size());
    text.size = std::uint32_t(address.size());
    bytes.insert(bytes.end(), address.begin(), address.end());
    text.text = QString::fromUtf8(address.data(), int(address.size()));
    texts.push_back(text);
    lastText = std::uint32_t(texts.size() - 1);
    textIndex.insert(QByteArray(address.data(), int(address.size())), lastText);
    return lastText;
}

PacketRow PacketRows::rowOf(const Record &r) const
{
    PacketRow row;
    row.packetClass = PacketClass(r.packetClass);
    row.type = r.type;
    row.id = r.id;
    row.timeSec = r.seconds;
    row.timeMsec = r.msec;
    if (r.text != noText) {
        const Text &text = texts[r.text];
        row.address = std::string_view(bytes.data() + text.offset, text.size);
    }
    if (row.isTraffic()) {
        row.tcpPort = r.tcpPort;
        row.rs485Port = r.rs485Port;
        row.buffer = frameOf(r);
    } else if (row.isConnection()) {
        row.ipPort = r.offset;
    }
    return row;
}

PacketRow PacketRows::row(int record) const
{
    PacketRow row = rowOf(records[std::size_t(record)]);
    if (row.isTraffic()) {
        row.responseMsecs = responseMsecs(record);
        row.faults = records[std::size_t(record)].faults;
    }
    return row;
}

bool PacketRows::hasCell(int record, int column) const
{
    return (cellMasks[std::size_t(record)] >> column) & 1u;
}

unsigned PacketRows::cellsOf(PacketClass packetClass)
{
    unsigned mask = 1u << PacketRow::TypeColumn | 1u << PacketRow::DescriptionColumn;
    if (isEvent(packetClass))
        mask |= 1u << PacketRow::IdColumn | 1u << PacketRow::TimeColumn;
    if (isTraffic(packetClass))
        mask |= 1u << PacketRow::ClientColumn | 1u << PacketRow::Rs485PortColumn
                | 1u << PacketRow::TcpPortColumn;
    return mask;
}

QVariant PacketRows::value(int record, int column) const
{
    const Record &r = records[std::size_t(record)];
    const auto packetClass = PacketClass(r.packetClass);
    switch (column) {
    case PacketRow::IdColumn:
        return isEvent(packetClass) ? QVariant(uint(r.id)) : QVariant();
    case PacketRow::TimeColumn:
        if (!isEvent(packetClass))
            return QVariant();
        return QDateTime::fromMSecsSinceEpoch(std::int64_t(r.seconds) * 1000 + r.msec, Qt::UTC);
    case PacketRow::ClientColumn:
        // The one text of this address, shared: no copy a cell.
        return isTraffic(packetClass) ? QVariant(texts[r.text].text) : QVariant();
    case PacketRow::TypeColumn:
        return PacketRow::typeLabel(r.type);
    case PacketRow::Rs485PortColumn:
        return isTraffic(packetClass) ? QVariant(int(r.rs485Port)) : QVariant();
    case PacketRow::TcpPortColumn:
        return isTraffic(packetClass) ? QVariant(int(r.tcpPort)) : QVariant();
    case PacketRow::DescriptionColumn:
        return rowOf(r).description();
    }
    return QVariant();
}

bool PacketRows::bufferLess(const Record &a, const Record &b) const
{
    const std::string_view x = frameOf(a);
    const std::string_view y = frameOf(b);
    // As bytes (char_traits<char> compares as unsigned char); an empty frame has no data().
    return x < y;
}

// 64-bit keys of the description column; true when equal keys of two traffic rows may still
// differ further on in their bytes.
bool PacketRows::descriptionKeys(std::vector<std::uint64_t> &keys) const
{
    // Empty texts come first (an empty string is compared by its code units). Traffic texts
    // are "Буфер: " and upper-case hex in blank-separated pairs: any collation orders those as
    // the bytes themselves, blank before digit before letter, a shorter one first. Only
    // connection texts need the collation itself.
    const std::size_t n = records.size();
    std::vector<std::size_t> connections;
    for (std::size_t i = 0; i < n; ++i) {
        if (PacketClass(records[i].packetClass) == PacketClass::EventConnection)
            connections.push_back(i);
    }
    PacketRow traffic;
    traffic.packetClass = PacketClass::EventTCPRequest;
    PacketRow connection;
    connection.packetClass = PacketClass::EventConnection;
    const bool trafficFirst =
        traffic.description().localeAwareCompare(connection.description()) < 0;
    const std::uint64_t trafficGroup = trafficFirst ? 1 : 2;
    const std::uint64_t connectionGroup = trafficFirst ? 2 : 1;

    std::vector<QString> strings;
    strings.reserve(connections.size());
    for (std::size_t i : connections)
        strings.push_back(descriptionOf(records[i]));
    const std::vector<std::uint32_t> ranks = collationRanks(strings);
    for (std::size_t c = 0; c < connections.size(); ++c)
        keys[connections[c]] = connectionGroup << groupShift | ranks[c];

    bool ties = false;
    for (std::size_t i = 0; i < n; ++i) {
        const Record &r = records[i];
        if (!isTraffic(PacketClass(r.packetClass))) {
            if (PacketClass(r.packetClass) != PacketClass::EventConnection)
                keys[i] = std::uint64_t(EmptyText) << groupShift;
            continue;
        }
        std::uint64_t key = 0;
        const std::string_view frame = frameOf(r);
        const auto *p = reinterpret_cast<const unsigned char *>(frame.data());
        for (std::size_t k = 0; k < keyBytes; ++k)
            key = key << 8 | (k < frame.size() ? p[k] : 0);
        key = key << 3 | std::min<std::uint64_t>(frame.size(), keyBytes);
        keys[i] = trafficGroup << groupShift | key;
        ties = ties || frame.size() > keyBytes;
    }
    return ties;
}

const std::vector<std::uint32_t> &PacketRows::sortKeys(int column) const
{
    // A second click on the same header sorts the other way on the same keys.
    if (cachedColumn == column && cachedFor == records.size())
        return cachedKeys;
    cachedKeys = makeSortKeys(column);
    cachedColumn = column;
    cachedFor = records.size();
    return cachedKeys;
}

std::vector<std::uint32_t> PacketRows::makeSortKeys(int column) const
{
    const std::size_t n = records.size();
    std::vector<std::uint32_t> narrow(n, 0);
    std::vector<std::uint64_t> wide;
    bool ties = false;

    switch (column) {
    case PacketRow::IdColumn:
        for (std::size_t i = 0; i < n; ++i)
            narrow[i] = records[i].id;
        return narrow;
    case PacketRow::Rs485PortColumn:
        for (std::size_t i = 0; i < n; ++i)
            narrow[i] = records[i].rs485Port;
        return narrow;
    case PacketRow::TcpPortColumn:
        for (std::size_t i = 0; i < n; ++i)
            narrow[i] = records[i].tcpPort;
        return narrow;
    case PacketRow::ClientColumn: {
        std::vector<QString> strings;
        strings.reserve(texts.size());
        for (const Text &text : texts)
            strings.push_back(text.text);
        const std::vector<std::uint32_t> ranks = collationRanks(strings);
        for (std::size_t i = 0; i < n; ++i)
            narrow[i] = records[i].text == noText ? 0 : ranks[records[i].text];
        return narrow;
    }
    case PacketRow::TypeColumn: {
        std::vector<QString> labels;
        for (std::uint32_t type = 0; type < 8; ++type)
            labels.push_back(PacketRow::typeLabel(type));
        const std::vector<std::uint32_t> ranks = collationRanks(labels);
        for (std::size_t i = 0; i < n; ++i)
            narrow[i] = ranks[records[i].type];
        return narrow;
    }
    case PacketRow::TimeColumn: {
        // The cells are UTC date-times, compared as text: the ISO form of years 1970 to 2106
        // orders as the time itself. A day's log spans far less than 2^32 ms.
        wide.resize(n);
        std::uint64_t first = UINT64_MAX, last = 0;
        for (std::size_t i = 0; i < n; ++i) {
            wide[i] = std::uint64_t(records[i].seconds) * 1000 + records[i].msec;
            first = std::min(first, wide[i]);
            last = std::max(last, wide[i]);
        }
        if (n == 0 || last - first <= UINT32_MAX) {
            for (std::size_t i = 0; i < n; ++i)
                narrow[i] = std::uint32_t(wide[i] - first);
            return narrow;
        }
        break;
    }
    case PacketRow::DescriptionColumn:
        wide.resize(n);
        ties = descriptionKeys(wide);
        break;
    default:
        return narrow;
    }

    // Wide keys become their ranks; equal keys of traffic rows are told apart by the rest of
    // their bytes.
    std::vector<WideKey> order(n);
    for (std::size_t i = 0; i < n; ++i)
        order[i] = {wide[i], std::uint32_t(i)};
    radixSort(order, [](const WideKey &k) { return k.key; });
    auto restLess = [this](const WideKey &a, const WideKey &b) {
        const Record &ra = records[a.record];
        const Record &rb = records[b.record];
        return isTraffic(PacketClass(ra.packetClass)) && isTraffic(PacketClass(rb.packetClass))
               && bufferLess(ra, rb);
    };
    std::uint32_t rank = 0;
    for (std::size_t i = 0; i < n;) {
        std::size_t end = i + 1;
        while (end < n && order[end].key == order[i].key)
            ++end;
        if (ties && end - i > 1)
            std::stable_sort(order.begin() + std::ptrdiff_t(i), order.begin() + std::ptrdiff_t(end),
                             restLess);
        for (std::size_t k = i; k < end; ++k) {
            if (k > i && restLess(order[k - 1], order[k]))
                ++rank;
            narrow[order[k].record] = rank;
        }
        ++rank;
        i = end;
    }
    return narrow;
}

QString PacketRows::descriptionOf(const Record &r) const
{
    return rowOf(r).description();
}

std::size_t PacketRows::heapBytes() const
{
    std::size_t total = records.capacity() * sizeof(Record) + bytes.capacity()
                        + texts.capacity() * sizeof(Text)
                        + responseTimes.capacity() * sizeof(ResponseTime);
    for (const Text &text : texts)
        total += std::size_t(text.text.capacity()) * 2 + 32;
    return total + std::size_t(textIndex.size()) * 64;
}
