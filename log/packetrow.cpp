/*
 * Turns a packet into the cells of a table row. The constructor takes the fields that the packet's
 * class has, hasCell() tells which columns they fill, and both value() and text() ask it before
 * they give a cell's typed value or its painted text. The functions after the row's own format
 * local time through a cache, put a frame's faults into flags and words, and rank strings in the
 * locale's order.
 */
#include "packetrow.h"

#include "modbus.h"
#include "packets.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <numeric>

namespace {

// Translated once: tr() builds a new string on every call, and a table of many thousands of
// rows would otherwise pay for it in each cell.
struct Texts {
    QString headers[PacketRow::ColumnCount];
    QString typeLabels[7];
    QString unknownType;
    QString bufferPrefix;
    QString ipAddressPrefix;
    QString ipPortPrefix;
    QString timeFormat;

    Texts()
    {
        auto tr = [](const char *text) { return QCoreApplication::translate("PacketsForm", text); };
        headers[PacketRow::IdColumn] = tr("ID");
        headers[PacketRow::TimeColumn] = tr("Дата/Время");
        headers[PacketRow::ClientColumn] = tr("Адрес клиента");
        headers[PacketRow::TypeColumn] = tr("Тип сообщения");
        headers[PacketRow::Rs485PortColumn] = tr("RS-485 порт");
        headers[PacketRow::TcpPortColumn] = tr("TCP порт");
        headers[PacketRow::DescriptionColumn] = tr("Описание сообщения");
        typeLabels[Connection] = tr("Подключение");
        typeLabels[TcpRequest] = tr("TCP запрос");
        typeLabels[TcpResponse] = tr("TCP ответ");
        typeLabels[SerialRequest] = tr("RS-485 запрос");
        typeLabels[SerialResponse] = tr("RS-485 ответ");
        unknownType = tr("Неопределён");
        bufferPrefix = tr("Буфер: ");
        ipAddressPrefix = tr("IP адрес: ");
        ipPortPrefix = tr(", IP порт: ");
        timeFormat = QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz");
    }
};

// Built on the first call and fixed from then on, so a translator has to be installed before that
// call to have an effect.
const Texts &texts()
{
    static const Texts t;
    return t;
}

const int widths[PacketRow::ColumnCount] = {55, 140, 120, 100, 80, 70, 100};

QString hexText(std::string_view bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    if (bytes.empty())
        return QString();
    // Each byte takes two digits and a space, less the last space: two bytes make 5 characters.
    // The text starts as spaces, so only digits are written below. An empty input would ask for a
    // length of -1, hence the early return.
    QString text(int(bytes.size()) * 3 - 1, QLatin1Char(' '));
    QChar *out = text.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Where char is signed, a byte from 0x80 up would be negative and index outside the
        // digits.
        const auto b = static_cast<unsigned char>(bytes[i]);
        out[i * 3] = QLatin1Char(digits[b >> 4]);
        out[i * 3 + 1] = QLatin1Char(digits[b & 0x0F]);
    }
    return text;
}

std::string_view viewOf(const std::string &bytes)
{
    return std::string_view(bytes.data(), bytes.size());
}

} // namespace

// The address and the buffer are views into the packet, not copies, so the packet must stay alive
// and unchanged as long as the row is used. The casts below depend on packetClass agreeing with
// the packet's real class.
PacketRow::PacketRow(const BasicPacket &packet)
    : packetClass(packetClassOf(packet)), type(packet.type), value102(packet.value102)
{
    if (isEvent()) {
        const auto &event = static_cast<const BasicEvent &>(packet);
        id = event.id;
        timeSec = event.timeSec;
        timeMsec = event.timeMsec;
    }
    if (isTraffic()) {
        const auto &traffic = static_cast<const EventTCPRequest &>(packet);
        address = viewOf(traffic.clientAddress);
        tcpPort = traffic.tcpPort;
        rs485Port = traffic.rs485Port;
        buffer = std::string_view(reinterpret_cast<const char *>(traffic.buffer.data()),
                                  traffic.buffer.size());
    } else if (isConnection()) {
        const auto &connection = static_cast<const EventConnection &>(packet);
        address = viewOf(connection.ipAddress);
        ipPort = connection.ipPort;
    } else if (packetClass == PacketClass::ResponseGeneric) {
        const auto &response = static_cast<const ResponseGeneric &>(packet);
        value501 = response.value501;
        value502 = response.value502;
    }
}

bool PacketRow::hasRow(std::uint32_t type)
{
    return type != GenericResponse;
}

QString PacketRow::header(int column)
{
    return column >= 0 && column < ColumnCount ? texts().headers[column] : QString();
}

int PacketRow::width(int column)
{
    return column >= 0 && column < ColumnCount ? widths[column] : 0;
}

QString PacketRow::typeLabel(std::uint32_t type)
{
    const Texts &t = texts();
    // The range test has to come before the lookup. A slot the constructor of Texts did not fill
    // is still null and gets the unknown label, as a type of 7 or more does.
    if (type < 7 && !t.typeLabels[type].isNull())
        return t.typeLabels[type];
    return t.unknownType;
}

QString PacketRow::timeFormat()
{
    return texts().timeFormat;
}

// Keeps the default of a field the packet does not have from showing up as if it were data: such a
// cell gives an invalid QVariant or an empty text, not a 0.
bool PacketRow::hasCell(int column) const
{
    switch (column) {
    case IdColumn:
    case TimeColumn:
        return isEvent();
    case ClientColumn:
    case Rs485PortColumn:
    case TcpPortColumn:
        return isTraffic();
    case TypeColumn:
    case DescriptionColumn:
        return true;
    }
    return false;
}

QVariant PacketRow::value(int column) const
{
    if (!hasCell(column))
        return QVariant();
    switch (column) {
    case IdColumn:
        return uint(id);
    case TimeColumn:
        // The time is handed out in UTC, while timeText() shows it in local time.
        return QDateTime::fromMSecsSinceEpoch(msecs(), Qt::UTC);
    case ClientColumn:
        return addressText();
    case TypeColumn:
        return typeLabel(type);
    case Rs485PortColumn:
        return int(rs485Port);
    case TcpPortColumn:
        return int(tcpPort);
    case DescriptionColumn:
        return description();
    }
    return QVariant();
}

QString PacketRow::text(int column) const
{
    if (!hasCell(column))
        return QString();
    // As the view's delegate paints the value: numbers in the locale's way ("12 345" in
    // Russian), a line end in a text as a line separator.
    switch (column) {
    case IdColumn:
        return QLocale().toString(qulonglong(id));
    case TimeColumn:
        return timeText();
    case Rs485PortColumn:
        return QLocale().toString(qlonglong(rs485Port));
    case TcpPortColumn:
        return QLocale().toString(qlonglong(tcpPort));
    case ClientColumn:
        return addressText().replace(QLatin1Char('\n'), QChar::LineSeparator);
    case TypeColumn:
        return typeLabel(type);
    case DescriptionColumn:
        return description().replace(QLatin1Char('\n'), QChar::LineSeparator);
    }
    return QString();
}

// A packet that is neither traffic nor a connection has a description cell, but an empty one.
QString PacketRow::description() const
{
    const Texts &t = texts();
    if (isTraffic())
        return t.bufferPrefix + hexText(buffer);
    if (isConnection())
        return t.ipAddressPrefix + addressText() + t.ipPortPrefix + QString::number(ipPort)
               + QLatin1Char('.');
    return QString();
}

QString PacketRow::addressText() const
{
    return QString::fromUtf8(address.data(), int(address.size()));
}

QString PacketRow::timeText() const
{
    // The formatter writes exactly 23 characters and no terminating zero, so the length is passed
    // on below.
    char text[23];
    formatLocalTime(msecs(), text);
    return QString::fromLatin1(text, 23);
}

void formatLocalTime(std::int64_t msecs, char out[23])
{
    // Zones change their offset on quarter-hour boundaries only, so one look at the zone a
    // quarter hour of UTC serves every row in it. Rows in another order than time's (sorted
    // by another column) come from all over a day: the last 256 quarters are kept.
    struct Quarters {
        std::int64_t quarter[256];
        std::int64_t offset[256];
        Quarters()
        {
            // No millisecond count divides down to this number, so an unused slot is not mistaken
            // for a filled one.
            for (std::int64_t &q : quarter)
                q = INT64_MIN;
        }
    };
    // Each thread has a cache of its own, so no lock is needed.
    thread_local Quarters cache;
    // Division rounds toward zero, so times before 1970 are corrected to round down: -1 ms becomes
    // second -1 and 999 ms.
    std::int64_t second = msecs / 1000;
    std::int64_t msec = msecs % 1000;
    if (msec < 0) {
        msec += 1000;
        --second;
    }
    // Rounded down as well: second -1 lies in quarter -1, not in quarter 0.
    std::int64_t quarter = second / 900;
    if (second % 900 < 0)
        --quarter;
    // The mask also works below zero: quarter -1 goes to slot 255. Quarters 256 apart, which is 64
    // hours, share a slot and push each other out.
    const std::size_t slot = std::size_t(quarter) & 255;
    if (cache.quarter[slot] != quarter) {
        cache.quarter[slot] = quarter;
        cache.offset[slot] = QDateTime::fromMSecsSinceEpoch(quarter * 900 * 1000, Qt::UTC)
                                 .toLocalTime()
                                 .offsetFromUtc();
    }
    const std::int64_t local = second + cache.offset[slot];
    std::int64_t days = local / 86400;
    std::int64_t rest = local % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian, eras of 400 years).
    const std::int64_t z = days + 719468;
    // Here z counts days from 1 March of year 0, which puts a leap day at the end of its year. An
    // era has 146097 days; taking off 146096 first makes the division round down for a negative z.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // For 1970-01-01 z is 719468, era 4 and doe 135080. Then 135080 - 92 + 3 - 0 = 134991, and
    // divided by 365 that is year 369 of the era.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // The same date has doy 306, counted from 1 March, so mp is 1532 / 153 = 10, where 0 is March.
    // The day is 306 - 306 + 1 = 1 and the month 10 - 9 = 1.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int day = int(doy - (153 * mp + 2) / 5 + 1);
    const int month = int(mp < 10 ? mp + 3 : mp - 9);
    // January and February close a year that began in March, so they belong to the next civil one:
    // 369 + 1600 + 1 = 1970. The remainder keeps the year within its four places.
    const int year = int(yoe + era * 400 + (month <= 2)) % 10000;
    // By hand: snprintf would be most of the time a dump of a day's log takes.
    auto digits = [](char *at, int value, int count) {
        // Filled from the right, so short numbers get leading zeros: 7 in three places is 007.
        for (int i = count - 1; i >= 0; --i, value /= 10)
            at[i] = char('0' + value % 10);
    };
    const int seconds = int(rest);
    digits(out, day, 2);
    out[2] = '.';
    digits(out + 3, month, 2);
    out[5] = '.';
    digits(out + 6, year, 4);
    out[10] = ' ';
    digits(out + 11, seconds / 3600, 2);
    out[13] = ':';
    digits(out + 14, seconds / 60 % 60, 2);
    out[16] = ':';
    digits(out + 17, seconds % 60, 2);
    out[19] = '.';
    digits(out + 20, int(msec), 3);
}

unsigned rowFaults(const ModbusFrame &frame)
{
    unsigned faults = 0;
    if (frame.isResponse() && frame.isException())
        faults |= ModbusExceptionFault;
    if (frame.badCrc())
        faults |= BadCrcFault;
    if (frame.problem == ModbusProblem::LengthMismatch)
        faults |= MbapLengthFault;
    return faults;
}

QStringList rowFaultReasons(unsigned faults)
{
    // The tool tip's own texts and translation context.
    auto tr = [](const char *text) {
        return QCoreApplication::translate("ModbusToolTipDelegate", text);
    };
    QStringList lines;
    // The order of the lines is set by these tests, not by the flags' values, and several may
    // apply at once.
    if (faults & MbapLengthFault)
        lines << tr("Длина MBAP не совпадает с длиной кадра: кадр обрезан или склеен с другим");
    if (faults & BadCrcFault)
        lines << tr("Неверная CRC: кадр искажён на линии RS-485");
    if (faults & ModbusExceptionFault)
        lines << tr("Исключение Modbus: устройство не выполнило запрос");
    return lines;
}

// Successive times within one second change only the last three digits: after 5100 ms, 5250 ms
// rewrites 100 as 250. The split must round down as in formatLocalTime(), or the two would
// disagree before 1970. The returned view shows this object's own buffer, which the next call
// overwrites.
std::string_view LocalTimeText::of(std::int64_t msecs)
{
    std::int64_t s = msecs / 1000;
    std::int64_t msec = msecs % 1000;
    if (msec < 0) {
        msec += 1000;
        --s;
    }
    if (s != second) {
        formatLocalTime(msecs, text);
        second = s;
    } else {
        text[20] = char('0' + msec / 100);
        text[21] = char('0' + msec / 10 % 10);
        text[22] = char('0' + msec % 10);
    }
    return std::string_view(text, sizeof text);
}

// Comparing two ranks gives the same answer as comparing their strings in the locale, without its
// cost. For b, a, b the order is 1, 0, 2 or 1, 2, 0, and the ranks are 1, 0, 1 either way.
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
        // In sorted order a neighbour that is not less is equal, so it shares the rank.
        if (i > 0 && strings[order[i - 1]].localeAwareCompare(strings[order[i]]) < 0)
            ++rank;
        ranks[order[i]] = rank;
    }
    return ranks;
}
