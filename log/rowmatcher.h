#pragma once

#include "modbus.h"
#include "packetrow.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <string>
#include <vector>

// Whether a row holds a text, ignoring case, in any column as the table shows it (the time as
// "dd.MM.yyyy hh:mm:ss.zzz" in local time), in the name of its Modbus function or exception,
// or in the reasons its tool tip starts with ("Неверная CRC: ..."). Works on the row's numbers
// and bytes: a column's text is made only where the text could be in it, and into a buffer
// kept between rows; the frame is decoded only when a name or a reason holds the text.
class RowMatcher {
public:
    explicit RowMatcher(const QString &text);

    bool isEmpty() const { return needle.isEmpty(); }
    // The text, case folded.
    const QString &text() const { return needle; }

    bool matches(const PacketRow &row);

private:
    bool inId(std::uint32_t id) const;
    bool inTime(std::int64_t msecs);
    bool inAddress(std::string_view address);
    bool addressMatch(std::string_view address);
    bool inTrafficDescription(std::string_view bytes);
    bool inFrame(const PacketRow &row);

    QString needle;
    // The text in Latin-1, for the columns that hold ASCII only; empty when it is not ASCII.
    std::string ascii;
    bool digitsOnly = false;
    // Whether the text can be in a time, or in a hex dump, at all.
    bool timeLike = false;
    bool hexLike = false;
    bool typeMatches[8] = {};
    // By port number, when the text can be in a port at all.
    std::vector<bool> portMatches;
    bool anyFunction = false;
    bool functionMatches[128] = {};
    bool anyException = false;
    bool exceptionMatches[256] = {};
    // The RowFault bits whose reason holds the text.
    unsigned reasonFaults = 0;
    ModbusFrame frame;
    // "буфер: ", case folded; for an ASCII text in one byte a character, its other letters
    // as a byte no such text holds.
    QString bufferPrefix;
    std::string asciiPrefix;
    QString scratch;
    std::string asciiScratch;
    // Rows of one second share the time's text but for its milliseconds.
    std::int64_t timeSecond = -1;
    char timeText[23] = {};
    // Addresses repeat from row to row, and come in runs.
    QHash<QByteArray, bool> addressMatches;
    struct RecentAddress {
        const char *data = nullptr;
        std::string bytes;
        bool matches = false;
    };
    static const std::size_t recentAddressCount = 64;
    RecentAddress recentAddresses[recentAddressCount];
};
