#pragma once

#include "packetrow.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <vector>

class BasicPacket;

// The rows of one device window, kept compactly: a fixed record a row, the rows' bytes in one
// arena, and each distinct address once with its text. Records are numbered in arrival order
// and never move; the table's items name their record by that number.
class PacketRows {
public:
    // Keeps the row of `packet` and returns its number; -1 for a packet that gets no row.
    int append(const BasicPacket &packet);
    int size() const { return int(records.size()); }

    PacketRow row(int record) const;
    bool hasCell(int record, int column) const;
    // What PacketRow::value gives, without making the whole row.
    QVariant value(int record, int column) const;

    // The order QTableWidgetItem's own operator< gives these cells' values, from numbers kept
    // for the column; the first comparison of a sort makes them.
    bool lessThan(int column, int a, int b) const;
    // The sort is over: its keys go.
    void releaseSortKeys() const;

    // Memory held for the rows, for the benchmarks.
    std::size_t heapBytes() const;

private:
    // 28 bytes a row. Offsets fit in 32 bits: the bytes of every row are also in the window's
    // log, which a byte array holds.
    struct Record {
        std::uint32_t id;
        std::uint32_t seconds; // the low 32 bits of timeSec, as the table shows them
        std::uint32_t text;    // address: index into `texts`
        std::uint32_t offset;  // traffic: buffer in `bytes`; connection: the IP port
        std::uint32_t size;    // traffic: buffer length
        std::uint16_t msec;
        std::uint16_t tcpPort;
        std::uint8_t packetClass;
        std::uint8_t type; // the type number, 7 for any above 6: all the label needs
        std::uint8_t rs485Port;
    };
    struct Text {
        std::uint32_t offset; // the address bytes in `bytes`
        std::uint32_t size;
        QString text;
    };

    std::uint32_t textOf(const std::string &address);
    PacketRow rowOf(const Record &r) const;
    QString descriptionOf(const Record &r) const;
    void makeSortKeys(int column) const;
    bool bufferLess(const Record &a, const Record &b) const;

    std::vector<Record> records;
    std::vector<char> bytes;
    std::vector<Text> texts;
    QHash<QByteArray, std::uint32_t> textIndex;
    std::uint32_t lastText = UINT32_MAX;

    mutable std::vector<std::uint64_t> sortKeys;
    mutable int sortColumn = -1;
    mutable bool sortTies = false; // equal keys may still differ (long buffers)
};
