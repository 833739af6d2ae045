// The device window's table fill against the widget alone, in the same run:
//  - table/place_packets: placePacketsInTable with 100,000 decoded packets, window shown;
//  - table/bare_fill: the same seven cells a row (values, roles, alignment) made beforehand
//    and put into the same kind of window's QTableWidget, rows grown once, data set before
//    setItem, sorting off;
//  - table/newdata_5000: newData with replies of 5,000 packets (one second at 5,000 packets
//    per second) one after the other, with the event loop run between them; the slowest call
//    is what the user feels.
// Memory a row is measured in fresh child processes (--memory place|bare), so that neither
// figure profits from heap the other freed.

#include "basicevent.h"
#include "diagnostics.h"
#include "eventconnection.h"
#include "eventtcprequest.h"
#include "packetbytes.h"
#include "packetsform.h"
#include "packetsqueue.h"
#include "packettype.h"
#include "responsegeneric.h"
#include "windowbench.h"
#include "zvbcommunicationthread.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QProcess>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QTest>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <map>
#include <numeric>
#include <string>
#include <vector>

namespace {

// The packets in the fill stream, and also the divisor of the per-row memory figures, so both
// kinds of figure hold only while every packet makes one row.
constexpr int fillRows = 100000;
constexpr int liveRate = 5000;
constexpr int liveReplies = 40;

// Packets as a gateway with Modbus clients sends them: a connection now and then, the
// rest requests and responses with frames of 12 bytes.
QByteArray makeStream(int count, std::uint32_t firstId)
{
    // Ids run on from firstId without gaps and the time follows from the id, liveRate ids to a
    // second: id 12345 gets second 1700000002 and millisecond 345. Streams made with adjoining id
    // ranges therefore continue each other in time.
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> packer(buffer);
    static const std::uint32_t trafficTypes[] = {TcpRequest, SerialRequest, SerialResponse,
                                                 TcpResponse};
    for (int i = 0; i < count; ++i) {
        const std::uint32_t id = firstId + std::uint32_t(i);
        if (i % 10 == 0) {
            EventConnection connection;
            connection.id = id;
            connection.timeSec = 1700000000 + id / liveRate;
            connection.timeMsec = std::uint16_t(id % 1000);
            connection.ipAddress = "192.168.0." + std::to_string(id % 250);
            connection.ipPort = 49152 + id % 16000;
            writePacket(packer, connection);
            continue;
        }
        // The type follows i % 4, but every tenth packet has already gone out as a connection, so
        // i = 20 is a connection although 20 % 4 would pick TcpRequest.
        EventTCPRequest request;
        request.type = trafficTypes[i % 4];
        request.id = id;
        request.timeSec = 1700000000 + id / liveRate;
        request.timeMsec = std::uint16_t(id % 1000);
        request.clientAddress = "192.168.0." + std::to_string(id % 250);
        request.tcpPort = std::uint16_t(501 + i % 4);
        request.rs485Port = std::uint8_t(1 + i % 4);
        // A Modbus TCP read request: the length field 6 counts the bytes after it, and function 3
        // asks for 10 registers from address i % 7. The second byte is the low byte of the id and
        // wraps after 255.
        request.buffer = {0x00, std::uint8_t(id),    0x00, 0x00, 0x00, 0x06, 0x01, 0x03,
                          0x00, std::uint8_t(i % 7), 0x00, 0x0a};
        writePacket(packer, request);
    }
    return bytesOf(buffer);
}

// The list holds raw pointers that outlive the temporary queue. The caller frees them with
// deletePackets.
PacketList decode(const QByteArray &stream)
{
    PacketList packets;
    PacketsQueue().parse(stream.constData(), stream.size(), packets);
    return packets;
}

// One row's cells as the window makes them, made before the clock runs.
struct BareRow {
    // A cell left as an invalid QVariant means that no item is made for it, which bareFillRows
    // relies on.
    QVariant cells[7];
    int roles[7] = {Qt::DisplayRole, Qt::DisplayRole, Qt::DisplayRole, Qt::DisplayRole,
                    Qt::EditRole,    Qt::EditRole,    Qt::DisplayRole};
};

std::vector<BareRow> bareRows(const PacketList &packets)
{
    // Indexed by packet type. Types 0 and 3, and those of 7 and above, get an empty text, which is
    // still a valid value and so still makes an item.
    static const QString labels[7] = {
        QString(),
        QStringLiteral("Подключение"),
        QStringLiteral("TCP запрос"),
        QString(),
        QStringLiteral("TCP ответ"),
        QStringLiteral("RS-485 запрос"),
        QStringLiteral("RS-485 ответ"),
    };
    std::vector<BareRow> rows;
    rows.reserve(packets.size());
    for (const BasicPacket *packet : packets) {
        // Such a packet gives no row, so the result can be shorter than the input. Streams from
        // makeStream hold none, and bareFillBench needs that, since it places each chunk at a
        // fixed first row.
        if (packet->type == GenericResponse)
            continue;
        BareRow row;
        row.cells[3] = labels[packet->type < 7 ? packet->type : 0];
        if (auto *event = dynamic_cast<const BasicEvent *>(packet)) {
            // The widening to 64 bits comes before the multiplication: 1700000000 * 1000 does not
            // fit in 32 bits.
            row.cells[1] = QDateTime::fromMSecsSinceEpoch(
                qint64(quint32(event->timeSec)) * 1000 + event->timeMsec, Qt::UTC);
            row.cells[0] = uint(event->id);
        }
        if (auto *traffic = dynamic_cast<const EventTCPRequest *>(packet)) {
            row.cells[2] = QString::fromStdString(traffic->clientAddress);
            row.cells[4] = int(traffic->rs485Port);
            row.cells[5] = int(traffic->tcpPort);
            const std::string hex = traffic->bufferHex();
            row.cells[6] = QStringLiteral("Буфер: ") + QLatin1String(hex.data(), int(hex.size()));
        }
        if (auto *connection = dynamic_cast<const EventConnection *>(packet)) {
            row.cells[6] = QStringLiteral("IP адрес: ")
                           + QString::fromStdString(connection->ipAddress)
                           + QStringLiteral(", IP порт: ") + QString::number(connection->ipPort)
                           + QLatin1Char('.');
        }
        // Gives the last column an item even when there is no text for it. Columns 2, 4 and 5 of a
        // connection stay invalid and get none.
        if (!row.cells[6].isValid())
            row.cells[6] = QString();
        rows.push_back(row);
    }
    return rows;
}

// The rows must already exist and sorting must be off, otherwise setItem could move a row while
// its other cells are still being filled.
void bareFillRows(QTableWidget *table, int row, std::vector<BareRow>::const_iterator begin,
                  std::vector<BareRow>::const_iterator end)
{
    for (auto cells = begin; cells != end; ++cells, ++row) {
        for (int column = 0; column < 7; ++column) {
            if (!cells->cells[column].isValid())
                continue;
            // The table owns the item after setItem. Until then the item belongs to no table, so
            // setting its data and alignment sends no change signals.
            auto *item = new QTableWidgetItem;
            item->setData(cells->roles[column], cells->cells[column]);
            item->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            table->setItem(row, column, item);
        }
    }
}

// Appends below the rows already there. bareFillBench repeats these steps itself, because it has
// to stop the clock between chunks; a change to the order here belongs there too.
void bareFill(QTableWidget *table, const std::vector<BareRow> &rows)
{
    table->setSortingEnabled(false);
    const int first = table->rowCount();
    table->setRowCount(first + int(rows.size()));
    bareFillRows(table, first, rows.begin(), rows.end());
    table->scrollToBottom();
}

QTableWidget *tableOf(PacketsForm *window)
{
    // Found by object name, so renaming the widget in the window would make this return null.
    return window->findChild<QTableWidget *>(QStringLiteral("tableWidget"));
}

// A live window on a thread that is never started, shown and laid out.
PacketsForm *shownWindow()
{
    // The caller owns the window: the benchmarks hand it to dispose, while measureMemory leaves it
    // to the end of the process.
    auto *window = new PacketsForm(new ZVBCommunicationThread);
    window->show();
    if (!QTest::qWaitForWindowExposed(window))
        std::fprintf(stderr, "window not exposed\n");
    // Runs the first layout and paint now, so that they do not fall into the measured work that
    // follows.
    QCoreApplication::processEvents();
    return window;
}

void place(PacketsForm *window, PacketList &packets)
{
    // The slot is found at run time by its name and the written argument type. If either stops
    // matching, the call does nothing but warn, and the build does not notice; the row check in
    // placePackets would. The direct connection runs the slot before returning, so the caller's
    // clock covers it.
    QMetaObject::invokeMethod(window, "placePacketsInTable", Qt::DirectConnection,
                              Q_ARG(std::vector<BasicPacket *> &, packets));
}

void feed(PacketsForm *window, const QByteArray &reply)
{
    QMetaObject::invokeMethod(window, "newData", Qt::DirectConnection, Q_ARG(QByteArray, reply));
}

void dispose(PacketsForm *window)
{
    // The events left over from the deletion are run here, outside the measured time, rather than
    // in the next iteration.
    delete window;
    QCoreApplication::processEvents();
}

const QByteArray &fillStream()
{
    // Encoded once a process, at the first call. The callers make that call with the clock stopped
    // or before the memory baseline is taken.
    static const QByteArray stream = makeStream(fillRows, 1);
    return stream;
}

void placePackets(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        PacketsForm *window = shownWindow();
        PacketList packets = decode(fillStream());
        state.ResumeTiming();

        place(window, packets);

        state.PauseTiming();
        // Checked before the window goes. After an error the cleanup below still runs, and the
        // benchmark library then ends the loop.
        if (tableOf(window)->rowCount() != fillRows)
            state.SkipWithError("rows missing");
        deletePackets(packets);
        dispose(window);
        state.ResumeTiming();
    }
    // The library divides the total by the measured time: 5 iterations give 500,000 rows, which
    // over 2 timed seconds are 250,000 rows/s.
    state.counters["rows_per_s"] = benchmark::Counter(double(fillRows) * double(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

// The values of 1,000 rows at a time are made just before they go in, with the clock
// stopped, so that the fill reads them warm from the cache as the window reads the values it
// has just formatted.
void bareFillBench(benchmark::State &state)
{
    constexpr int chunk = 1000;
    for (auto _ : state) {
        state.PauseTiming();
        PacketsForm *window = shownWindow();
        QTableWidget *table = tableOf(window);
        PacketList packets = decode(fillStream());
        state.ResumeTiming();

        table->setSortingEnabled(false);
        table->setRowCount(fillRows);
        for (int first = 0; first < fillRows; first += chunk) {
            state.PauseTiming();
            // Copies only the pointers. The packets still belong to the full list and are freed
            // once, after the last chunk.
            PacketList part(packets.begin() + first,
                            packets.begin() + std::min<int>(fillRows, first + chunk));
            const std::vector<BareRow> rows = bareRows(part);
            state.ResumeTiming();
            bareFillRows(table, first, rows.begin(), rows.end());
        }
        table->scrollToBottom();

        state.PauseTiming();
        deletePackets(packets);
        dispose(window);
        state.ResumeTiming();
    }
    state.counters["rows_per_s"] = benchmark::Counter(double(fillRows) * double(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

// Carries the result from newDataLive to the summary in main. It stays 0 when that benchmark was
// not selected.
double slowestNewDataMs = 0;

void newDataLive(benchmark::State &state)
{
    // All replies are encoded before the loop, with ids running on: the first holds 1 to 5000, the
    // second starts at 5001.
    std::vector<QByteArray> replies;
    for (int i = 0; i < liveReplies; ++i)
        replies.push_back(makeStream(liveRate, std::uint32_t(i * liveRate + 1)));

    for (auto _ : state) {
        PacketsForm *window = shownWindow();
        std::vector<double> ms;
        QElapsedTimer timer;
        for (const QByteArray &reply : replies) {
            timer.start();
            feed(window, reply);
            ms.push_back(double(timer.nsecsElapsed()) / 1e6);
            // What the event loop does between two replies: layout and paint.
            QCoreApplication::processEvents();
        }
        // Manual time is in seconds and takes in the newData calls alone, not the window's
        // creation or the event loop between replies.
        state.SetIterationTime(std::accumulate(ms.begin(), ms.end(), 0.0) / 1000.0);
        slowestNewDataMs = *std::max_element(ms.begin(), ms.end());
        state.counters["max_ms"] = slowestNewDataMs;
        state.counters["mean_ms"] = std::accumulate(ms.begin(), ms.end(), 0.0) / double(ms.size());
        // First against last shows whether a call gets slower as the table grows.
        state.counters["first_ms"] = ms.front();
        state.counters["last_ms"] = ms.back();
        state.counters["rows"] = tableOf(window)->rowCount();
        dispose(window);
    }
}

// In KiB, or -1 when the file cannot be opened or lacks the field. atol skips the padding before
// the number and stops at the unit.
long residentKb()
{
    long kb = -1;
    if (std::FILE *status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status)) {
            if (std::strncmp(line, "VmRSS:", 6) == 0)
                kb = std::atol(line + 6);
        }
        std::fclose(status);
    }
    return kb;
}

std::size_t heapInUse()
{
    // glibc serves large blocks by mmap and counts them apart in hblkhd, so uordblks alone would
    // miss them.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// One fill in this fresh process; prints resident and heap bytes a row.
int measureMemory(const char *kind)
{
    PacketsForm *window = shownWindow();
    PacketList packets = decode(fillStream());
    const bool bare = std::strcmp(kind, "bare") == 0;
    // Free pages left over from decoding would otherwise be refilled without the resident size
    // growing, and the fill would look too small. The packets themselves are alive at both
    // readings and cancel out.
    malloc_trim(0);
    const long rssBefore = residentKb();
    const std::size_t heapBefore = heapInUse();
    if (bare) {
        // The cells' values are shared with the items; the rows themselves go.
        std::vector<BareRow> rows = bareRows(packets);
        bareFill(tableOf(window), rows);
        rows = std::vector<BareRow>();
    } else {
        place(window, packets);
    }
    QCoreApplication::processEvents();
    const long rssAfter = residentKb();
    const std::size_t heapAfter = heapInUse();
    // A growth of 50,000 KiB over 100,000 rows prints as 512.0 bytes. The heap figures become
    // doubles before the subtraction, because an unsigned difference would wrap if the heap had
    // shrunk. childMemory reads this line back, resident figure first.
    std::printf("%.1f %.1f\n", double(rssAfter - rssBefore) * 1024.0 / fillRows,
                (double(heapAfter) - double(heapBefore)) / fillRows);
    deletePackets(packets);
    return 0;
}

std::map<std::string, double> rowsPerSecond;

class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        // Keeps the finished rate under the plain benchmark name, without the suffixes for
        // iterations and real time that the console shows. Aggregates are passed over, and with
        // repetitions the last run stays.
        for (const Run &run : runs) {
            auto it = run.counters.find("rows_per_s");
            if (it != run.counters.end() && run.run_type == Run::RT_Iteration)
                rowsPerSecond[run.run_name.function_name] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

bool childMemory(const char *kind, double &rss, double &heap)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--memory"), QLatin1String(kind)});
    // Waits up to five minutes. A child that does not start or finish in time, or reports an
    // error, gives false, and the outputs must then not be used.
    if (!child.waitForFinished(300000) || child.exitCode() != 0)
        return false;
    return std::sscanf(child.readAllStandardOutput().constData(), "%lf %lf", &rss, &heap) == 2;
}

} // namespace

// The names given here are the keys main looks up in rowsPerSecond, so they must change together.
BENCHMARK(placePackets)
    ->Name("table/place_packets")
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(bareFillBench)
    ->Name("table/bare_fill")
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// A single iteration already feeds all the replies to one window.
BENCHMARK(newDataLive)
    ->Name("table/newdata_5000")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    windowbench::prepare();
    QApplication app(argc, argv);

    // Handled before the benchmark library sees the arguments, since it would reject this option
    // as unknown.
    if (argc == 3 && std::strcmp(argv[1], "--memory") == 0)
        return measureMemory(argv[2]);

    Reporter reporter;
    if (!windowbench::run(argc, argv, &reporter))
        return 1;

    // A benchmark left out by a filter reads as 0 here, and the comparison is then skipped.
    const double place = rowsPerSecond["table/place_packets"];
    const double bare = rowsPerSecond["table/bare_fill"];
    if (place > 0 && bare > 0) {
        std::printf("\nplacePacketsInTable: %.0f rows/s (%.2f us a row)\n", place, 1e6 / place);
        std::printf("bare QTableWidget fill: %.0f rows/s (%.2f us a row)\n", bare, 1e6 / bare);
        // Rates are the inverse of times, so bare goes on top: 600,000 rows/s bare against 500,000
        // placed is a time ratio of 1.20. The targets are only printed and do not affect the exit
        // code.
        std::printf("time ratio place/bare: %.2f (target <= 1.30)\n", bare / place);
    }
    if (slowestNewDataMs > 0)
        std::printf("slowest newData of %d packets: %.1f ms (target <= 50)\n", liveRate,
                    slowestNewDataMs);
    double placeRss, placeHeap, bareRss, bareHeap;
    // The second child starts only after the first has succeeded, and the four figures are read
    // only when both have filled them.
    if (childMemory("place", placeRss, placeHeap) && childMemory("bare", bareRss, bareHeap)) {
        std::printf(
            "memory a row, resident: place %.0f B, bare %.0f B, ratio %.2f (target <= 1.10)\n",
            placeRss, bareRss, placeRss / bareRss);
        std::printf("memory a row, heap in use: place %.0f B, bare %.0f B, ratio %.2f\n", placeHeap,
                    bareHeap, placeHeap / bareHeap);
    }
    return 0;
}
