#include "packetrows.h"

#include "packets.h"

#include <QDateTime>

#include <algorithm>
#include <cstring>
#include <numeric>

namespace {

const std::uint32_t noText = UINT32_MAX;

// Ranks of `strings` in the order QString::localeAwareCompare gives them, which is the order
// a QTableWidgetItem's operator< gives text cells; equal strings get equal ranks.
std::vector<std::uint32_t> collationRanks(const std::vector<QString> &strings)
{
    std::vector<std::uint32_t> order(strings.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&strings](std::uint32_t a, std::uint32_t b) {
        return strings[a].localeAwareCompare(strings[b]) < 0;
    });
    std::vector<std::uint32_t> ranks(strings.size());
    std::uint32_t rank = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0 && strings[order[i - 1]].localeAwareCompare(strings[order[i]]) < 0)
            ++rank;
        ranks[order[i]] = rank;
    }
    return ranks;
}

// Description keys: the kind of text in the top bits, then what orders texts of that kind.
enum DescriptionGroup : std::uint64_t { EmptyText = 0 };
const int groupShift = 62;
const std::size_t keyBytes = 6; // a traffic key holds the first six bytes, nine bits each

} // namespace

int PacketRows::append(const BasicPacket &packet)
{
    const PacketRow row(packet);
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
        r.offset = std::uint32_t(bytes.size());
        r.size = std::uint32_t(row.buffer.size());
        bytes.insert(bytes.end(), row.buffer.begin(), row.buffer.end());
    } else if (row.isConnection()) {
        r.text = textOf(static_cast<const EventConnection &>(packet).ipAddress);
        r.offset = row.ipPort;
    }
    records.push_back(r);
    return int(records.size() - 1);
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
        row.buffer = std::string_view(bytes.data() + r.offset, r.size);
    } else if (row.isConnection()) {
        row.ipPort = r.offset;
    }
    return row;
}

PacketRow PacketRows::row(int record) const
{
    return rowOf(records[std::size_t(record)]);
}

bool PacketRows::hasCell(int record, int column) const
{
    return rowOf(records[std::size_t(record)]).hasCell(column);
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

bool PacketRows::lessThan(int column, int a, int b) const
{
    if (sortColumn != column || sortKeys.size() != records.size())
        makeSortKeys(column);
    const std::uint64_t ka = sortKeys[std::size_t(a)];
    const std::uint64_t kb = sortKeys[std::size_t(b)];
    if (ka != kb || !sortTies)
        return ka < kb;
    const Record &ra = records[std::size_t(a)];
    const Record &rb = records[std::size_t(b)];
    if (!isTraffic(PacketClass(ra.packetClass)) || !isTraffic(PacketClass(rb.packetClass)))
        return false;
    return bufferLess(ra, rb);
}

bool PacketRows::bufferLess(const Record &a, const Record &b) const
{
    const int common = std::memcmp(bytes.data() + a.offset, bytes.data() + b.offset,
                                   std::min(a.size, b.size));
    return common < 0 || (common == 0 && a.size < b.size);
}

void PacketRows::releaseSortKeys() const
{
    sortKeys = std::vector<std::uint64_t>();
    sortColumn = -1;
}

void PacketRows::makeSortKeys(int column) const
{
    sortColumn = column;
    sortTies = false;
    sortKeys.assign(records.size(), 0);
    std::uint64_t *keys = sortKeys.data();
    const std::size_t n = records.size();

    switch (column) {
    case PacketRow::IdColumn:
        for (std::size_t i = 0; i < n; ++i)
            keys[i] = records[i].id;
        break;
    case PacketRow::TimeColumn:
        // The cells are UTC date-times, compared as text: the ISO form of years 1970 to 2106
        // orders as the time itself.
        for (std::size_t i = 0; i < n; ++i)
            keys[i] = std::uint64_t(records[i].seconds) * 1000 + records[i].msec;
        break;
    case PacketRow::Rs485PortColumn:
        for (std::size_t i = 0; i < n; ++i)
            keys[i] = records[i].rs485Port;
        break;
    case PacketRow::TcpPortColumn:
        for (std::size_t i = 0; i < n; ++i)
            keys[i] = records[i].tcpPort;
        break;
    case PacketRow::ClientColumn: {
        std::vector<QString> strings;
        strings.reserve(texts.size());
        for (const Text &text : texts)
            strings.push_back(text.text);
        const std::vector<std::uint32_t> ranks = collationRanks(strings);
        for (std::size_t i = 0; i < n; ++i)
            keys[i] = records[i].text == noText ? 0 : ranks[records[i].text];
        break;
    }
    case PacketRow::TypeColumn: {
        std::vector<QString> labels;
        for (std::uint32_t type = 0; type < 8; ++type)
            labels.push_back(PacketRow::typeLabel(type));
        const std::vector<std::uint32_t> ranks = collationRanks(labels);
        for (std::size_t i = 0; i < n; ++i)
            keys[i] = ranks[records[i].type];
        break;
    }
    case PacketRow::DescriptionColumn: {
        // Empty texts come first (an empty string is compared by its code units). Traffic
        // texts are "Буфер: " and upper-case hex in blank-separated pairs: any collation
        // orders those as the bytes themselves, blank before digit before letter, a shorter
        // one first. Only connection texts need the collation itself.
        std::vector<std::size_t> connections;
        for (std::size_t i = 0; i < n; ++i) {
            if (PacketClass(records[i].packetClass) == PacketClass::EventConnection)
                connections.push_back(i);
        }
        const PacketRow traffic = [] {
            PacketRow row;
            row.packetClass = PacketClass::EventTCPRequest;
            return row;
        }();
        const PacketRow connection = [] {
            PacketRow row;
            row.packetClass = PacketClass::EventConnection;
            return row;
        }();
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

        for (std::size_t i = 0; i < n; ++i) {
            const Record &r = records[i];
            if (!isTraffic(PacketClass(r.packetClass))) {
                if (PacketClass(r.packetClass) != PacketClass::EventConnection)
                    keys[i] = std::uint64_t(EmptyText) << groupShift;
                continue;
            }
            std::uint64_t key = 0;
            const auto *p = reinterpret_cast<const unsigned char *>(bytes.data() + r.offset);
            for (std::size_t k = 0; k < keyBytes; ++k)
                key = key << 9 | (k < r.size ? std::uint64_t(p[k]) + 1 : 0);
            keys[i] = trafficGroup << groupShift | key;
            if (r.size > keyBytes)
                sortTies = true;
        }
        break;
    }
    default:
        break;
    }
}

QString PacketRows::descriptionOf(const Record &r) const
{
    return rowOf(r).description();
}

std::size_t PacketRows::heapBytes() const
{
    std::size_t total = records.capacity() * sizeof(Record) + bytes.capacity()
                        + texts.capacity() * sizeof(Text);
    for (const Text &text : texts)
        total += std::size_t(text.text.capacity()) * 2 + 32;
    return total + std::size_t(textIndex.size()) * 64;
}
