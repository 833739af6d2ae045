#pragma once

#include "basicevent.h"
#include "packetclass.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

class BasicPacket;
struct ModbusFrame;

// What is wrong with a row's Modbus frame, a bit each: what the row's background shows.
enum RowFault : std::uint8_t {
    ModbusExceptionFault = 1, // a response that reports an exception
    BadCrcFault = 2,          // an RTU frame whose CRC does not match its bytes
    MbapLengthFault = 4,      // a TCP frame whose MBAP length is not what follows it
};
unsigned rowFaults(const ModbusFrame &frame);
// Why a row has its background, a line for each fault, as its tool tip starts.
QStringList rowFaultReasons(unsigned faults);

// One packet as the device window shows it. The table's cells, the tool tip, a copied line
// and zvb-dump's text all read this record, so that the columns, their headers and the
// texts of a row exist once. The fields are kept as numbers and bytes; texts are made when
// asked for. The bytes are views into whoever made the row (the packet, or the window's
// store) and live as long as that.
class PacketRow {
    // The window's translation context: these are the window's texts.
    Q_DECLARE_TR_FUNCTIONS(PacketsForm)

public:
    enum Column {
        IdColumn,
        TimeColumn,
        ClientColumn,
        TypeColumn,
        Rs485PortColumn,
        TcpPortColumn,
        DescriptionColumn,
        ColumnCount
    };

    PacketRow() = default;
    explicit PacketRow(const BasicPacket &packet);

    // Command responses get no row.
    static bool hasRow(std::uint32_t type);

    static QString header(int column);
    // The least width of a column, in pixels.
    static int width(int column);
    static QString typeLabel(std::uint32_t type);
    // The format the time column is shown in, local time.
    static QString timeFormat();

    bool hasCell(int column) const;
    // The value a cell holds: numbers and date-times as values, so that sorting is numeric
    // and chronological; the time in UTC, shown in local time.
    QVariant value(int column) const;
    // What the table shows in a cell, in the default locale.
    QString text(int column) const;
    QString description() const;
    QString addressText() const;
    QString timeText() const;

    bool isEvent() const { return ::isEvent(packetClass); }
    bool isTraffic() const { return ::isTraffic(packetClass); }
    bool isConnection() const { return packetClass == PacketClass::EventConnection; }
    // The event time as the table shows it (eventMsecs).
    static std::int64_t msecsOf(std::int64_t timeSec, std::uint16_t timeMsec)
    {
        return eventMsecs(timeSec, timeMsec);
    }
    std::int64_t msecs() const { return msecsOf(timeSec, timeMsec); }

    PacketClass packetClass = PacketClass::BasicPacket;
    std::uint32_t type = 0;
    std::uint32_t value102 = 0;
    std::uint32_t id = 0;
    std::int64_t timeSec = 0;
    std::uint16_t timeMsec = 0;
    std::uint16_t tcpPort = 0;
    std::uint8_t rs485Port = 0;
    std::uint32_t ipPort = 0;
    std::uint32_t value501 = 0;
    std::uint32_t value502 = 0;
    std::string_view address; // clientAddress of a traffic event, ipAddress of a connection
    std::string_view buffer;  // the bytes of a traffic event
    // A response that answers a request: how many ms after it it came. Known to the rows of
    // a window only, which pair them.
    std::optional<std::int64_t> responseMsecs;
    // RowFault bits, when whoever made the row knows them (the window's rows do).
    std::optional<std::uint8_t> faults;
};

// "dd.MM.yyyy hh:mm:ss.zzz" of an event time in local time, into `out` (23 characters, no
// terminating zero); the same text as QDateTime gives, without asking for the time zone for
// every row.
void formatLocalTime(std::int64_t msecs, char out[23]);

// formatLocalTime for event times that mostly come in order: the text is made again only when
// the second changes, otherwise its milliseconds are rewritten.
class LocalTimeText {
public:
    std::string_view of(std::int64_t msecs);

private:
    std::int64_t second = INT64_MIN;
    char text[23] = {};
};

// Ranks of `strings` in the order QString::localeAwareCompare gives them, which is the order
// a QTableWidgetItem's operator< gives text cells; equal strings get equal ranks.
std::vector<std::uint32_t> collationRanks(const std::vector<QString> &strings);
