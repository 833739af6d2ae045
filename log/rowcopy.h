#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <vector>

class PacketRows;
class PacketTable;
class QAction;

// Copying rows of a device window's table: Ctrl+C on the table and "Копировать строки" in its
// context menu put the selected rows on the clipboard as tab-separated text under a header
// line, in the order shown, without hidden rows, each with its Modbus frame decoded in a last
// column.
class RowCopy : public QObject {
    Q_OBJECT

public:
    // Adds its action to the table and its context menu; lives as long as the table.
    explicit RowCopy(PacketTable *table);

    QAction *copyAction() const { return action; }
    bool isCopying() const { return !records.empty(); }
    // How long a slice of rows is written before the event loop runs; tests set a short one.
    void setSliceTime(int msecs) { sliceNsecs = qint64(msecs) * 1000 * 1000; }

    // The header of the Modbus column.
    static QString modbusHeader();

public slots:
    void copy();

signals:
    // The clipboard holds the rows.
    void copied();

private:
    // Rows are written a slice at a time, with the event loop run in between, so that a copy
    // of many thousands of rows holds the window up no longer than a slice. Records never
    // change or move, so the rows taken at the key are the rows copied, whatever happens to
    // the table meanwhile.
    void writeSlice();
    void appendRow(int record);
    void reserveText();

    PacketTable *table;
    QAction *action;
    std::vector<int> columns;
    std::vector<int> records;
    std::size_t written = 0;
    QString text;
    QElapsedTimer sliceClock;
    // Short enough that a 10 ms timer of the window stays within a few ms of its time.
    qint64 sliceNsecs = 8 * 1000 * 1000;
};
