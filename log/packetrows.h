#pragma once

#include "modbus.h"
#include "packetrow.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

class BasicPacket;
class EventTCPRequest;

// The rows of one device window, kept compactly: a fixed record a row, the rows' bytes in one
// arena, and each distinct address once with its text. Records are numbered in arrival order
// and never move; the table's items name their record by that number.
class PacketRows {
public:
    // Keeps the row of `packet` and returns its number; -1 for a packet that gets no row.
    int append(const BasicPacket &packet);

    // The window's log, which holds the bytes of the packets appended from now on, in order,
    // from its start on: a frame found there is not copied, the row refers to it. The log
    // may grow (and move) but must not change the bytes it holds while it is set. Rows that
    // refer into the log set before get copies of their frames first. Null: every frame is
    // copied.
    void setLog(const QByteArray *log);
    int size() const { return int(records.size()); }
    // The Modbus frame of the record append() kept last, as it decoded it for its faults
    // (values included), for the listeners of the records; null when that record has none.
    // Valid until the next append.
    const ModbusFrame *lastFrame() const { return lastDecoded ? &scratchFrame : nullptr; }
    // Room for `count` rows. The room grows in steps of 3 x 2^k rows, apart from the table's
    // own arrays, which double at powers of two: each growth of a day's rows copies tens of
    // megabytes at once, and two in one turn would hold the window up twice as long.
    void reserve(int count);

    PacketRow row(int record) const;
    bool hasCell(int record, int column) const;
    // The columns the record has a cell in, a bit each.
    unsigned cells(int record) const { return cellMasks[std::size_t(record)]; }
    static unsigned cellsOf(PacketClass packetClass);
    // RowFault bits of the record's frame; 0 for a good frame and for rows without one.
    unsigned faults(int record) const { return records[std::size_t(record)].faults; }
    // For a response that answers a waiting request: ms after the request.
    std::optional<std::int64_t> responseMsecs(int record) const;
    // The statistics found the record append() kept last to answer a request `msecs` before.
    void setResponseMsecs(int record, std::int64_t msecs);
    // What PacketRow::value gives, without making the whole row.
    QVariant value(int record, int column) const;

    // A number for every record that orders the records as QTableWidgetItem's own operator<
    // orders the column's cell values: equal numbers for cells that compare equal; records
    // without such a cell get 0. Kept until the rows or the column change.
    const std::vector<std::uint32_t> &sortKeys(int column) const;

    // A record's fields as kept, for filters that read a million records: no row is made.
    struct Fields {
        PacketClass packetClass;
        std::uint8_t type; // 7 for any type above 6
        std::uint8_t rs485Port;
        std::uint16_t tcpPort;
        std::uint32_t id;
        std::uint32_t address; // addressBytes() gives it; UINT32_MAX for none
        std::int64_t msecs;
        std::string_view buffer; // valid until the next append
    };
    Fields fields(int record) const
    {
        const Record &r = records[std::size_t(record)];
        return {PacketClass(r.packetClass),
                r.type,
                r.rs485Port,
                r.tcpPort,
                r.id,
                r.text,
                std::int64_t(r.seconds) * 1000 + r.msec,
                frameOf(r)};
    }
    // The UTF-8 bytes of an address of Fields, until the next append.
    std::string_view addressBytes(std::uint32_t address) const
    {
        const Text &text = texts[address];
        return std::string_view(bytes.data() + text.offset, text.size);
    }
    std::uint32_t addressCount() const { return std::uint32_t(texts.size()); }

    // Memory held for the rows, for the benchmarks.
    std::size_t heapBytes() const;

private:
    // 28 bytes a row, `faults` in what would be padding. Offsets fit in 32 bits: the bytes of
    // every row are also in the window's log, which a byte array holds.
    struct Record {
        std::uint32_t id;
        std::uint32_t seconds; // the low 32 bits of timeSec, as the table shows them
        std::uint32_t text;    // address: index into `texts`
        std::uint32_t offset;  // traffic: buffer in `bytes` or the log; connection: the IP port
        std::uint32_t size;    // traffic: buffer length, with inLog set for a buffer in the log
        std::uint16_t msec;
        std::uint16_t tcpPort;
        std::uint8_t packetClass;
        std::uint8_t type; // the type number, 7 for any above 6: all the label needs
        std::uint8_t rs485Port;
        std::uint8_t faults;
    };
    static_assert(sizeof(Record) == 28, "a fault byte costs nothing only in the padding");
    // Only responses that answered a request have one; in record order.
    struct ResponseTime {
        std::uint32_t record;
        std::int32_t msecs;
    };
    struct Text {
        std::uint32_t offset; // the address bytes in `bytes`
        std::uint32_t size;
        QString text;
    };

    // Both stores of frames hold less than 2 GiB.
    static constexpr std::uint32_t inLog = 0x80000000u;

    std::uint32_t textOf(const std::string &address);
    // Where the log holds these bytes, at logCursor or after; otherwise they are copied.
    void keepFrame(Record &r, std::string_view frame);
    std::string_view frameOf(const Record &r) const
    {
        const std::size_t size = r.size & ~inLog;
        if (!(r.size & inLog))
            return size ? std::string_view(bytes.data() + r.offset, size) : std::string_view();
        // A log that was replaced under the rows shows no frame rather than someone else's.
        if (!log || std::size_t(log->size()) < std::size_t(r.offset) + size)
            return std::string_view();
        return std::string_view(log->constData() + r.offset, size);
    }
    void decodeFrame(Record &r, const EventTCPRequest &traffic);
    PacketRow rowOf(const Record &r) const;
    QString descriptionOf(const Record &r) const;
    bool descriptionKeys(std::vector<std::uint64_t> &keys) const;
    std::vector<std::uint32_t> makeSortKeys(int column) const;
    bool bufferLess(const Record &a, const Record &b) const;

    std::vector<Record> records;
    std::vector<char> bytes;
    const QByteArray *log = nullptr;
    // Frames are found in the log from here on: they come in the order of its bytes.
    std::size_t logCursor = 0;
    std::vector<Text> texts;
    QHash<QByteArray, std::uint32_t> textIndex;
    std::uint32_t lastText = UINT32_MAX;
    // cells() of every record, for the passes of a sort.
    std::vector<std::uint8_t> cellMasks;
    std::vector<ResponseTime> responseTimes;
    // Decoded into again and again: no allocation a frame.
    ModbusFrame scratchFrame;
    bool lastDecoded = false;

    mutable std::vector<std::uint32_t> cachedKeys;
    mutable int cachedColumn = -1;
    mutable std::size_t cachedFor = 0;
};
