/*
 * Works out once, when the search text is given, what that text could match, so that testing a row
 * is mostly table lookups and byte comparisons. The constructor folds the text, fills tables for
 * types, ports, function and exception codes and fault bits, and turns the text into byte patterns
 * for the hex dump. Both matches() overloads then try one column after another and stop at the
 * first hit. Addresses, times and the decoded frame are kept in members that matches() changes as
 * it runs, so one object cannot serve two threads at once.
 */
#include "rowmatcher.h"

#include "modbus.h"
#include "packetrows.h"

#include <QStringView>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

// A hostile log may have a different address in every row.
const int addressCacheLimit = 4096;

// Takes ASCII digits only: QChar::isDigit() also accepts digits of other scripts, which
// std::to_chars never writes and which would leave `ascii` empty.
bool isAsciiDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// A digit's place in a shape; any other character stands for itself.
const char anyDigit = '\x01';

// Whether `text` can stand anywhere in a text that has `shape`.
bool fitsShape(std::string_view text, std::string_view shape)
{
    // Adding on the left keeps the unsigned sizes from wrapping: a text longer than the shape
    // skips the loop and does not fit.
    for (std::size_t at = 0; at + text.size() <= shape.size(); ++at) {
        bool fits = true;
        for (std::size_t i = 0; fits && i < text.size(); ++i) {
            const char c = text[i];
            const char s = shape[at + i];
            if (s == anyDigit)
                fits = c >= '0' && c <= '9';
            else
                fits = c == s;
        }
        if (fits)
            return true;
    }
    return false;
}

} // namespace

// An empty text leaves the tables at their defaults, which is enough because matches() accepts
// every row before reading them.
RowMatcher::RowMatcher(const QString &text) : needle(text.toCaseFolded())
{
    if (needle.isEmpty())
        return;
    // A text that stays digitsOnly or timeLike is also ASCII, so `ascii` is filled whenever either
    // flag is set. The searches in inId() and inTime() depend on this, since an empty string would
    // be found everywhere.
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
    // A port has at most five digits, so a longer number leaves the table empty, and matches()
    // takes an empty table as no port matching. For "50" the entries for 50, 502, 1502 and 5020
    // become true, among others.
    if (digitsOnly && needle.size() <= 5) {
        portMatches.resize(65536);
        char digits[8];
        for (std::uint32_t port = 0; port < 65536; ++port) {
            const auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
            portMatches[port] = std::string_view(digits, std::size_t(end - digits)).find(ascii)
                                != std::string_view::npos;
        }
    }
    // Codes without a name are skipped and stay false. anyFunction and anyException let inNames()
    // return before it looks at the frame when no name holds the text.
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
    // Each fault is asked about alone, so the first reason returned belongs to that bit.
    for (unsigned fault : {ModbusExceptionFault, BadCrcFault, MbapLengthFault}) {
        if (rowFaultReasons(fault).first().contains(needle, Qt::CaseInsensitive))
            reasonFaults |= fault;
    }

    // A traffic row without bytes describes itself by the prefix alone, so the prefix is taken
    // from there rather than spelled out again.
    PacketRow traffic;
    traffic.packetClass = PacketClass::EventTCPRequest;
    bufferPrefix = traffic.description().toCaseFolded();
    prepareDescription();

    // Most texts cannot be in a time at all, whatever the row: that column is then not made.
    if (!ascii.empty()) {
        // Letters of the format become digit places and the separators stay. "12:3" fits such a
        // shape, while "123:" does not, as no three digits stand before a colon.
        std::string timeShape = PacketRow::timeFormat().toStdString();
        for (char &c : timeShape) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
                c = anyDigit;
        }
        timeLike = timeLike && fitsShape(ascii, timeShape);
    }
}

// A traffic row's description is "буфер: " and its bytes as blank-separated lower-case hex
// pairs (case folded). The text is found there when it starts in the prefix and the rest, if
// any, is how the hex begins; or when it stands in the hex, starting at a pair's first digit,
// its second, or the blank after it.
void RowMatcher::prepareDescription()
{
    const int prefix = bufferPrefix.size();
    const QStringView text(needle);
    for (int at = 0; at < prefix; ++at) {
        const int inPrefix = std::min(int(text.size()), prefix - at);
        // Only a start where the text agrees with the prefix up to the end of one of them counts.
        // For "р: 01" that is the start at 4: three characters lie in the prefix and "01" is left
        // for the first byte.
        if (text.left(inPrefix) != QStringView(bufferPrefix).mid(at, inPrefix))
            continue;
        if (inPrefix == text.size()) {
            // No pattern is needed any more, since inTrafficDescription() answers from the flag.
            everyTrafficDescription = true;
            patterns.clear();
            return;
        }
        addPattern(text.mid(inPrefix), 0, true);
    }
    for (int phase = 0; phase < 3; ++phase)
        addPattern(text, phase, false);
}

// Lays the text over hex pairs, three places to a byte, starting at place `phase`, and adds a
// pattern only if every character suits its place. "1 0" fails at phases 0 and 2; at phase 1 it
// gives values 01 00 with masks 0F F0, which the bytes 21 03 satisfy.
void RowMatcher::addPattern(QStringView text, int phase, bool atStart)
{
    BytePattern pattern;
    pattern.atStart = atStart;
    auto reach = [&pattern](std::size_t bytes) {
        if (pattern.value.size() < bytes) {
            pattern.value.resize(bytes, 0);
            pattern.mask.resize(bytes, 0);
        }
    };
    for (int i = 0; i < text.size(); ++i) {
        const int at = phase + i;
        const auto k = std::size_t(at / 3);
        const int place = at % 3;
        const char16_t c = text[i].unicode();
        reach(k + 1);
        if (place == 2) {
            // A blank stands between two bytes only.
            if (c != u' ')
                return;
            // The blank is shown only if another byte follows, so the pattern grows by a byte
            // whose mask may stay zero: it fixes no bits but must exist.
            reach(k + 2);
            continue;
        }
        int digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else
            return;
        if (place == 0) {
            pattern.value[k] |= std::uint8_t(digit << 4);
            pattern.mask[k] |= 0xF0;
        } else {
            pattern.value[k] |= std::uint8_t(digit);
            pattern.mask[k] |= 0x0F;
        }
    }
    // The first byte with both digits fixed becomes the key. "01 03" gets key 0, while "1 0" has
    // no whole byte and keeps -1.
    for (std::size_t k = 0; k < pattern.mask.size() && pattern.key < 0; ++k) {
        if (pattern.mask[k] == 0xFF)
            pattern.key = int(k);
    }
    patterns.push_back(std::move(pattern));
}

bool RowMatcher::BytePattern::in(std::string_view bytes) const
{
    const std::size_t size = value.size();
    // Besides ruling out short frames, this keeps the subtraction for `last` from wrapping.
    if (bytes.size() < size)
        return false;
    const auto *b = reinterpret_cast<const std::uint8_t *>(bytes.data());
    auto at = [&](std::size_t j) {
        for (std::size_t k = 0; k < size; ++k) {
            if ((b[j + k] & mask[k]) != value[k])
                return false;
        }
        return true;
    };
    const std::size_t last = bytes.size() - size;
    // The text ran out of the prefix into the bytes, so only the very first byte can continue it.
    if (atStart)
        return at(0);
    if (key < 0) {
        for (std::size_t j = 0; j <= last; ++j) {
            if (at(j))
                return true;
        }
        return false;
    }
    const auto k = std::size_t(key);
    const std::uint8_t wanted = value[k];
    // p walks over the places where the key byte may stand, from k to last + k, so the pattern's
    // start p - b - k stays within 0 to last and at() never reads past the bytes. After a failed
    // candidate the search resumes one byte further.
    for (const std::uint8_t *p = b + k, *end = b + last + k + 1; p < end; ++p) {
        p = static_cast<const std::uint8_t *>(std::memchr(p, wanted, std::size_t(end - p)));
        if (!p)
            return false;
        if (at(std::size_t(p - b) - k))
            return true;
    }
    return false;
}

bool RowMatcher::inId(std::uint32_t id) const
{
    // A 32-bit number has at most ten decimal digits, so a longer text cannot be in it.
    if (!digitsOnly || needle.size() > 10)
        return false;
    char digits[12];
    const auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
    return std::string_view(digits, std::size_t(end - digits)).find(ascii)
           != std::string_view::npos;
}

bool RowMatcher::inTime(std::int64_t msecs)
{
    // 23 is the length of a whole "dd.MM.yyyy hh:mm:ss.zzz"; a time is formatted only for texts
    // that passed the shape test.
    if (!timeLike || needle.size() > 23)
        return false;
    return timeText.of(msecs).find(ascii) != std::string_view::npos;
}

bool RowMatcher::inAddress(std::string_view address)
{
    // Rows made from packets keep each address in the packet, so a pointer names an address
    // only until the packet goes: the bytes are compared too.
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
    // The key borrows the caller's bytes, so a lookup that succeeds copies nothing.
    const QByteArray key = QByteArray::fromRawData(address.data(), int(address.size()));
    const auto found = addressMatches.constFind(key);
    if (found != addressMatches.constEnd())
        return found.value();
    const bool match = QString::fromUtf8(key).contains(needle, Qt::CaseInsensitive);
    // A full cache is emptied at once, which bounds its memory; addresses seen again are simply
    // compared anew.
    if (addressMatches.size() >= addressCacheLimit)
        addressMatches.clear();
    // A deep copy: the row's bytes may go.
    addressMatches.insert(QByteArray(address.data(), int(address.size())), match);
    return match;
}

// Answers are kept per address number, so a number must keep its address as long as the same
// PacketRows object is searched. Another object starts the table over.
bool RowMatcher::inAddressOf(const PacketRows &rows, std::uint32_t address)
{
    if (addressRows != &rows) {
        addressRows = &rows;
        addressByNumber.clear();
    }
    // The table also grows when rows have gained addresses since the last call; new entries start
    // at -1, and known ones keep their 0 or 1.
    if (address >= addressByNumber.size())
        addressByNumber.resize(std::max<std::size_t>(rows.addressCount(), address + 1), -1);
    std::int8_t &known = addressByNumber[address];
    if (known < 0) {
        const std::string_view bytes = rows.addressBytes(address);
        known = QString::fromUtf8(bytes.data(), int(bytes.size()))
                    .contains(needle, Qt::CaseInsensitive);
    }
    return known != 0;
}

bool RowMatcher::inTrafficDescription(std::string_view bytes) const
{
    if (everyTrafficDescription)
        return true;
    for (const BytePattern &pattern : patterns) {
        if (pattern.in(bytes))
            return true;
    }
    return false;
}

bool RowMatcher::inNames(PacketClass packetClass, std::string_view bytes) const
{
    if (!anyFunction && !anyException)
        return false;
    const std::optional<ModbusKind> kind = modbusKind(packetClass);
    if (!kind)
        return false;
    const ModbusCodes codes =
        peekModbusCodes(*kind, reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
    // An exception response carries the function code with its top bit set, so 0x83 is looked up
    // as 3. The mask also keeps the index inside the 128 entries.
    if (codes.functionCode && functionMatches[*codes.functionCode & 0x7F])
        return true;
    return codes.exceptionCode && exceptionMatches[*codes.exceptionCode];
}

bool RowMatcher::inFrame(const PacketRow &row)
{
    // The frame is decoded only when some reason holds the text and the row does not bring its
    // faults along; a class without a Modbus kind counts as having none.
    if (reasonFaults) {
        unsigned faults = 0;
        if (row.faults) {
            faults = *row.faults;
        } else if (const std::optional<ModbusKind> kind = modbusKind(row.packetClass)) {
            decodeModbusHeader(*kind, reinterpret_cast<const std::uint8_t *>(row.buffer.data()),
                               row.buffer.size(), frame);
            faults = rowFaults(frame);
        }
        if (faults & reasonFaults)
            return true;
    }
    return inNames(row.packetClass, row.buffer);
}

bool RowMatcher::matches(const PacketRow &row)
{
    if (needle.isEmpty())
        return true;
    // Types past the table share its last entry.
    if (typeMatches[std::min<std::uint32_t>(row.type, 7)])
        return true;
    // The number and the time are searched for events only; other rows go on to their description.
    if (row.isEvent() && (inId(row.id) || inTime(row.msecs())))
        return true;
    if (row.isTraffic()) {
        if (!portMatches.empty() && (portMatches[row.tcpPort] || portMatches[row.rs485Port]))
            return true;
        return inAddress(row.address) || inTrafficDescription(row.buffer) || inFrame(row);
    }
    return row.description().contains(needle, Qt::CaseInsensitive);
}

bool RowMatcher::matches(const PacketRows &rows, int record)
{
    if (needle.isEmpty())
        return true;
    const PacketRows::Fields f = rows.fields(record);
    if (typeMatches[f.type])
        return true;
    if (isEvent(f.packetClass) && (inId(f.id) || inTime(f.msecs)))
        return true;
    // Only a record that is not traffic is made into a row here, because its description has to be
    // built as text.
    if (!isTraffic(f.packetClass))
        return rows.row(record).description().contains(needle, Qt::CaseInsensitive);
    if (!portMatches.empty() && (portMatches[f.tcpPort] || portMatches[f.rs485Port]))
        return true;
    if (inAddressOf(rows, f.address) || inTrafficDescription(f.buffer))
        return true;
    // The record knows its faults: no frame is decoded for the reasons.
    return (rows.faults(record) & reasonFaults) || inNames(f.packetClass, f.buffer);
}
