#pragma once

#include "modbus.h"
#include "packetrow.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <string>
#include <vector>

class PacketRows;

// Whether a row holds a text, ignoring case, in any column as the table shows it (the time as
// "dd.MM.yyyy hh:mm:ss.zzz" in local time), in the name of its Modbus function or exception,
// or in the reasons its tool tip starts with ("Неверная CRC: ..."). Works on the row's numbers
// and bytes: a column's text is made only where the text could be in it, and into a buffer
// kept between rows. A hex dump is not made at all: the text becomes the bytes it can stand
// for, looked for in the frame itself; the names are read from the frame's function and
// exception bytes.
class RowMatcher {
public:
    explicit RowMatcher(const QString &text);

    bool isEmpty() const { return needle.isEmpty(); }
    // The text, case folded.
    const QString &text() const { return needle; }

    bool matches(const PacketRow &row);
    // The same for a record of a window's rows, read where they keep it; no row is made.
    bool matches(const PacketRows &rows, int record);

private:
    // Bytes a part of the text stands for in a hex dump: a byte each, with the bits it fixes
    // (a digit fixes a half, a blank only that a byte is there).
    struct BytePattern {
        std::vector<std::uint8_t> value;
        std::vector<std::uint8_t> mask;
        int key = -1;         // a byte fixed whole, found with memchr; -1 for none
        bool atStart = false; // the text began in "Буфер: ": the bytes follow it
        bool in(std::string_view bytes) const;
    };
    void prepareDescription();
    void addPattern(QStringView text, int phase, bool atStart);

    bool inId(std::uint32_t id) const;
    bool inTime(std::int64_t msecs);
    bool inAddress(std::string_view address);
    bool addressMatch(std::string_view address);
    bool inAddressOf(const PacketRows &rows, std::uint32_t address);
    bool inTrafficDescription(std::string_view bytes) const;
    bool inNames(PacketClass packetClass, std::string_view bytes) const;
    bool inFrame(const PacketRow &row);

    QString needle;
    // The text in Latin-1, for the columns that hold ASCII only; empty when it is not ASCII.
    std::string ascii;
    bool digitsOnly = false;
    // Whether the text can be in a time at all.
    bool timeLike = false;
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
    // "буфер: ", case folded.
    QString bufferPrefix;
    // The text is in "буфер: " itself: every traffic row holds it.
    bool everyTrafficDescription = false;
    std::vector<BytePattern> patterns;
    // Rows of one second share the time's text but for its milliseconds.
    LocalTimeText timeText;
    // Addresses repeat from row to row, and come in runs.
    QHash<QByteArray, bool> addressMatches;
    struct RecentAddress {
        const char *data = nullptr;
        std::string bytes;
        bool matches = false;
    };
    static const std::size_t recentAddressCount = 64;
    RecentAddress recentAddresses[recentAddressCount];
    // A window's rows keep each address once, numbered: by that number, -1 not known yet.
    const PacketRows *addressRows = nullptr;
    std::vector<std::int8_t> addressByNumber;
};
