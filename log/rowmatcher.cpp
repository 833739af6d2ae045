#include "rowmatcher.h"

#include "modbus.h"

#include <QStringView>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

// A hostile log may have a different address in every row.
const int addressCacheLimit = 4096;

bool isAsciiDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// Classes of characters in a shape; any other character stands for itself.
const char anyDigit = '\x01';
const char anyHexDigit = '\x02';

// Whether `text` can stand anywhere in a text that has `shape`.
bool fitsShape(std::string_view text, std::string_view shape)
{
    for (std::size_t at = 0; at + text.size() <= shape.size(); ++at) {
        bool fits = true;
        for (std::size_t i = 0; fits && i < text.size(); ++i) {
            const char c = text[i];
            const char s = shape[at + i];
            if (s == anyDigit)
                fits = c >= '0' && c <= '9';
            else if (s == anyHexDigit)
                fits = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            else
                fits = c == s;
        }
        if (fits)
            return true;
    }
    return false;
}

} // namespace

RowMatcher::RowMatcher(const QString &text) : needle(text.toCaseFolded())
{
    if (needle.isEmpty())
        return;
    bool isAscii = true;
    digitsOnly = true;
    timeLike = true;
    for (QChar c : qAsConst(needle)) {
        isAscii = isAscii && c.unicode() < 0x80;
        digitsOnly = digitsOnly && isAsciiDigit(c);
        timeLike = timeLike
                   && (isAsciiDigit(c) || c == QLatin1Char('.') || c == QLatin1Char(':')
                       || c == QLatin1Char(' '));
    }
    if (isAscii)
        ascii = needle.toLatin1().toStdString();

    for (std::uint32_t type = 0; type < 8; ++type)
        typeMatches[type] = PacketRow::typeLabel(type).contains(needle, Qt::CaseInsensitive);
    if (digitsOnly && needle.size() <= 5) {
        portMatches.resize(65536);
        char digits[8];
        for (std::uint32_t port = 0; port < 65536; ++port) {
            const auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
            portMatches[port] = std::string_view(digits, std::size_t(end - digits)).find(ascii)
                                != std::string_view::npos;
        }
    }
    for (int code = 1; code < 128; ++code) {
        const QLatin1String name(modbusFunctionName(std::uint8_t(code)));
        functionMatches[code] =
            name.size() > 0 && QString(name).contains(needle, Qt::CaseInsensitive);
        anyFunction = anyFunction || functionMatches[code];
    }
    for (int code = 0; code < 256; ++code) {
        const QLatin1String name(modbusExceptionName(std::uint8_t(code)));
        exceptionMatches[code] =
            name.size() > 0 && QString(name).contains(needle, Qt::CaseInsensitive);
        anyException = anyException || exceptionMatches[code];
    }
    for (unsigned fault : {ModbusExceptionFault, BadCrcFault, MbapLengthFault}) {
        if (rowFaultReasons(fault).first().contains(needle, Qt::CaseInsensitive))
            reasonFaults |= fault;
    }

    PacketRow traffic;
    traffic.packetClass = PacketClass::EventTCPRequest;
    bufferPrefix = traffic.description().toCaseFolded();
    for (QChar c : qAsConst(bufferPrefix))
        asciiPrefix += c.unicode() < 0x80 ? char(c.unicode()) : '\x80';

    // Most texts cannot be in a time or in a hex dump at all, whatever the row: those
    // columns are then not made.
    if (!ascii.empty()) {
        std::string timeShape = PacketRow::timeFormat().toStdString();
        for (char &c : timeShape) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
                c = anyDigit;
        }
        timeLike = timeLike && fitsShape(ascii, timeShape);
        std::string hexShape = asciiPrefix;
        for (int i = 0; i <= needle.size(); ++i)
            hexShape += i ? " \x02\x02" : "\x02\x02";
        hexLike = fitsShape(ascii, hexShape);
    }
}

bool RowMatcher::inId(std::uint32_t id) const
{
    if (!digitsOnly || needle.size() > 10)
        return false;
    char digits[12];
    const auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
    return std::string_view(digits, std::size_t(end - digits)).find(ascii)
           != std::string_view::npos;
}

bool RowMatcher::inTime(std::int64_t msecs)
{
    if (!timeLike || needle.size() > 23)
        return false;
    const std::int64_t second = msecs / 1000;
    if (second != timeSecond) {
        formatLocalTime(msecs, timeText);
        timeSecond = second;
    } else {
        const int msec = int(msecs % 1000);
        timeText[20] = char('0' + msec / 100);
        timeText[21] = char('0' + msec / 10 % 10);
        timeText[22] = char('0' + msec % 10);
    }
    return std::string_view(timeText, 23).find(ascii) != std::string_view::npos;
}

bool RowMatcher::inAddress(std::string_view address)
{
    // The rows' addresses are kept once each, so a pointer names an address; the bytes are
    // compared too, since the store may have moved since the entry was made.
    const std::size_t slot =
        (reinterpret_cast<std::uintptr_t>(address.data()) >> 3) % recentAddressCount;
    RecentAddress &recent = recentAddresses[slot];
    if (recent.data == address.data() && address == recent.bytes)
        return recent.matches;
    recent.data = address.data();
    recent.bytes.assign(address.data(), address.size());
    recent.matches = addressMatch(address);
    return recent.matches;
}

bool RowMatcher::addressMatch(std::string_view address)
{
    const QByteArray key = QByteArray::fromRawData(address.data(), int(address.size()));
    const auto found = addressMatches.constFind(key);
    if (found != addressMatches.constEnd())
        return found.value();
    const bool match = QString::fromUtf8(key).contains(needle, Qt::CaseInsensitive);
    if (addressMatches.size() >= addressCacheLimit)
        addressMatches.clear();
    // A deep copy: the row's bytes move when rows are added.
    addressMatches.insert(QByteArray(address.data(), int(address.size())), match);
    return match;
}

bool RowMatcher::inTrafficDescription(std::string_view bytes)
{
    // The description as shown, case folded: the prefix and the bytes in hex, lower case.
    static const char digits[] = "0123456789abcdef";
    if (!ascii.empty()) {
        if (!hexLike)
            return false;
        asciiScratch.assign(asciiPrefix);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const auto b = static_cast<unsigned char>(bytes[i]);
            if (i > 0)
                asciiScratch += ' ';
            asciiScratch += digits[b >> 4];
            asciiScratch += digits[b & 0x0F];
        }
        // The hex digits are common letters, which slows a search by first letter down.
        return memmem(asciiScratch.data(), asciiScratch.size(), ascii.data(), ascii.size())
               != nullptr;
    }
    // Other letters are in the prefix only: a match starts there, and takes no more of the
    // hex than the text's length.
    const int prefix = bufferPrefix.size();
    const int hexSize = bytes.empty() ? 0 : int(bytes.size()) * 3 - 1;
    const int size = prefix + std::min(hexSize, needle.size() - 1);
    if (size < needle.size())
        return false;
    scratch.resize(size);
    QChar *out = scratch.data();
    std::copy(bufferPrefix.constData(), bufferPrefix.constData() + prefix, out);
    for (int at = 0; at < size - prefix; ++at) {
        const auto b = static_cast<unsigned char>(bytes[std::size_t(at / 3)]);
        const int place = at % 3;
        out[prefix + at] =
            place == 2 ? QLatin1Char(' ') : QLatin1Char(digits[place == 0 ? b >> 4 : b & 0x0F]);
    }
    return QStringView(scratch).indexOf(QStringView(needle)) >= 0;
}

bool RowMatcher::inFrame(const PacketRow &row)
{
    if (!anyFunction && !anyException && !reasonFaults)
        return false;
    // Rows that know their faults need no decoding to tell that no reason holds the text.
    if (row.faults && !anyFunction && !anyException && !(*row.faults & reasonFaults))
        return false;
    const std::optional<ModbusKind> kind = modbusKind(row.packetClass);
    if (!kind || row.buffer.empty())
        return false;
    decodeModbusHeader(*kind, reinterpret_cast<const std::uint8_t *>(row.buffer.data()),
                       row.buffer.size(), frame);
    if (rowFaults(frame) & reasonFaults)
        return true;
    // The tool tip names no function or exception for bytes of another protocol.
    if (frame.problem == ModbusProblem::ProtocolId || frame.problem == ModbusProblem::NoFunction)
        return false;
    const std::optional<std::uint8_t> function = frame.function();
    if (function && functionMatches[*function])
        return true;
    return frame.exceptionCode && exceptionMatches[*frame.exceptionCode];
}

bool RowMatcher::matches(const PacketRow &row)
{
    if (needle.isEmpty())
        return true;
    if (typeMatches[std::min<std::uint32_t>(row.type, 7)])
        return true;
    if (row.isEvent() && (inId(row.id) || inTime(row.msecs())))
        return true;
    if (row.isTraffic()) {
        if (!portMatches.empty() && (portMatches[row.tcpPort] || portMatches[row.rs485Port]))
            return true;
        return inAddress(row.address) || inTrafficDescription(row.buffer) || inFrame(row);
    }
    return row.description().contains(needle, Qt::CaseInsensitive);
}
