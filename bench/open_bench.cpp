// Opening a log of a million packets made by the simulator into a file window, against
// decoding the same file alone, against a bare QTableWidget fill of the same rows, and against
// the same open without pairing the exchanges. Figures: wall time per open and the peak
// resident memory the open adds; the median of the runs each (--benchmark_repetitions, the
// opens interleaved with --benchmark_enable_random_interleaving).
// Then sorting the window's exchanges (a quarter of a million) by each column both ways, each
// header click until the tab has painted, against std::stable_sort of the same exchanges'
// indexes by a key made beforehand.

#include "baretable.h"
#include "scale.h"
#include "windowbench.h"

#include "diagnostics.h"
#include "exchangemodel.h"
#include "exchangetab.h"
#include "packetsform.h"

#include <QApplication>
#include <QHeaderView>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <numeric>
#include <string>
#include <vector>

namespace {

// Measures what opening the million-packet log costs in time and peak memory, and how long the
// exchange tab takes to sort. Each open benchmark restarts the peak counter, does its work under
// its own clock and passes the result to record(), which appends it to runs under a short name.
// exchangeSort() keeps its slowest figures in sortFigures instead. After the benchmarks, main()
// takes medians from runs and prints the file window's ratios to whichever anchors ran.
struct Figures {
    double seconds = 0;
    double peakMb = 0;
    double rows = 0;
};

// Every run of each, for the medians.
std::map<std::string, std::vector<Figures>> runs;

// The slowest header click and the slowest anchor sort are kept separately, so the two may come
// from different columns.
struct SortFigures {
    std::uint32_t exchanges = 0;
    double slowestMs = 0;
    QString slowestColumn;
    double anchorSlowestMs = 0;
    QString anchorColumn;
};
SortFigures sortFigures;
bool sorted = false;

// Sorts a copy by time and takes the middle run, then replaces its peak with the median of the
// peaks, so the two figures may come from different runs. With an even count it takes the upper
// middle: index 2 of 4. There must be at least one run, which callers check first.
Figures median(const std::string &name)
{
    std::vector<Figures> all = runs[name];
    std::sort(all.begin(), all.end(),
              [](const Figures &a, const Figures &b) { return a.seconds < b.seconds; });
    Figures f = all[all.size() / 2];
    std::vector<double> peaks;
    for (const Figures &r : all)
        peaks.push_back(r.peakMb);
    std::sort(peaks.begin(), peaks.end());
    f.peakMb = peaks[peaks.size() / 2];
    return f;
}

QString logPath()
{
    return scale::millionLog(QStringLiteral(ZVB_BENCH_DIR));
}

QByteArray readLog()
{
    QFile file(logPath());
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the log");
    return file.readAll();
}

// Call it once an iteration, while the peak since restartPeak() still belongs to the work
// measured. The time goes in by hand because the benchmarks are registered with UseManualTime().
void record(benchmark::State &state, const char *name, double seconds, long startKb, int rows)
{
    Figures f;
    f.seconds = seconds;
    f.peakMb = double(scale::peakResidentKb() - startKb) / 1024.0;
    f.rows = rows;
    runs[name].push_back(f);
    state.SetIterationTime(seconds);
    state.counters["peak_MB"] = f.peakMb;
    state.counters["rows"] = rows;
}

void decodeAlone(benchmark::State &state)
{
    // The result is dropped: the call is here so that any work the first request for the log takes
    // falls outside the clock.
    logPath();
    for (auto _ : state) {
        // Taken before anything is allocated; record() subtracts it, so only the growth counts.
        const long startKb = scale::restartPeak();
        QElapsedTimer clock;
        clock.start();
        const QByteArray bytes = readLog();
        PacketList packets;
        PacketsQueue queue;
        queue.parse(bytes.constData(), bytes.size(), packets);
        int rows = 0;
        for (const BasicPacket *packet : packets)
            rows += packet->type != GenericResponse;
        // The list holds plain pointers, so the packets must be freed explicitly. This happens
        // before the clock is read and is part of the time.
        deletePackets(packets);
        record(state, "decode", clock.nsecsElapsed() / 1e9, startKb, rows);
    }
}

void bareTable(benchmark::State &state)
{
    logPath();
    for (auto _ : state) {
        const long startKb = scale::restartPeak();
        QElapsedTimer clock;
        clock.start();
        const QByteArray bytes = readLog();
        PacketList packets;
        PacketsQueue queue;
        queue.parse(bytes.constData(), bytes.size(), packets);
        auto *table = new QTableWidget;
        const int rows = scale::fillBareTable(table, packets);
        deletePackets(packets);
        table->show();
        // Handles the pending events, so that showing the table is part of the time as well.
        QCoreApplication::processEvents();
        record(state, "table", clock.nsecsElapsed() / 1e9, startKb, rows);
        // The figures are already recorded, so taking the table down counts in neither time nor
        // peak.
        state.PauseTiming();
        delete table;
        state.ResumeTiming();
    }
}

void openWindow(benchmark::State &state, const char *name, bool pairing)
{
    logPath();
    // The switch is static and so outlives this benchmark. It is set before the window is made and
    // put back to true after the loop; otherwise exchangeSort() or a later open could run without
    // pairs.
    ExchangeTab::setPairing(pairing);
    for (auto _ : state) {
        const long startKb = scale::restartPeak();
        QElapsedTimer clock;
        clock.start();
        auto *window = new PacketsForm;
        window->loadLogFile(logPath());
        window->show();
        QCoreApplication::processEvents();
        auto *table = window->findChild<QTableWidget *>(QStringLiteral("tableWidget"));
        // A row count of -1 means that no table of that name was found.
        record(state, name, clock.nsecsElapsed() / 1e9, startKb, table ? table->rowCount() : -1);
        state.PauseTiming();
        delete window;
        state.ResumeTiming();
    }
    ExchangeTab::setPairing(true);
}

void fileWindow(benchmark::State &state)
{
    openWindow(state, "window", true);
}

void withoutExchanges(benchmark::State &state)
{
    openWindow(state, "unpaired", false);
}

// The value an exchange shows in a column, as a number, for the anchor's sort.
std::int64_t anchorKey(const ExchangeList &list, std::uint32_t i, int column)
{
    const ExchangeList::Entry e = list.at(i);
    // A missing value becomes the largest key, so it sorts last in ascending order.
    auto optional = [](const auto &v) { return v ? std::int64_t(*v) : INT64_MAX; };
    switch (column) {
    case ExchangeModel::TimeColumn:
        return e.start;
    case ExchangeModel::ClientColumn:
        return e.client;
    case ExchangeModel::TcpPortColumn:
        return e.tcpPort;
    case ExchangeModel::Rs485PortColumn:
        return e.rs485Port;
    case ExchangeModel::UnitColumn:
        return optional(e.unit);
    case ExchangeModel::FunctionColumn:
        return optional(e.function);
    case ExchangeModel::AddressColumn:
        return optional(e.address);
    case ExchangeModel::QuantityColumn:
        return optional(e.quantity);
    case ExchangeModel::ResultColumn:
        // The status goes above the low eight bits and the exception code into them, so exchanges
        // sort by status first and by code within it: status 2 with code 3 gives 515. No exception
        // counts as 0.
        return std::int64_t(e.status) << 8 | e.exceptionCode.value_or(0);
    case ExchangeModel::TotalColumn:
        return optional(e.totalMsecs);
    case ExchangeModel::LineColumn:
        return optional(e.lineMsecs);
    }
    return INT64_MAX;
}

// Goes through every column in both orders and keeps the slowest click, then sorts the same
// exchanges outside the window as the anchor. Only the slowest click becomes the iteration's time.
void exchangeSort(benchmark::State &state)
{
    logPath();
    for (auto _ : state) {
        state.PauseTiming();
        auto *window = new PacketsForm;
        window->loadLogFile(logPath());
        window->resize(1400, 700);
        window->show();
        // The exchange tab has to be the current one, or its table would be hidden and the clicks
        // would paint nothing.
        window->findChild<QTabWidget *>(QStringLiteral("tabWidget"))->setCurrentIndex(1);
        // Gets the first showing of the window out of the way before the first click is timed.
        QCoreApplication::processEvents();
        auto *view = window->findChild<QTableView *>(QStringLiteral("exchangeTableView"));
        auto *model = qobject_cast<ExchangeModel *>(view->model());
        QHeaderView *header = view->horizontalHeader();
        SortFigures f;
        f.exchanges = model->list().size();
        state.ResumeTiming();
        for (int column = 0; column < ExchangeModel::ColumnCount; ++column) {
            for (Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
                QElapsedTimer clock;
                clock.start();
                // Setting the indicator stands in for the user's click, and processEvents() then
                // lets the view repaint before the clock is read.
                header->setSortIndicator(column, order);
                QCoreApplication::processEvents();
                const double ms = clock.nsecsElapsed() / 1e6;
                if (ms > f.slowestMs) {
                    f.slowestMs = ms;
                    f.slowestColumn = ExchangeModel::header(column);
                }
            }
            // The anchor: the same exchanges by the same values, sorted stably.
            std::vector<std::int64_t> keys(f.exchanges);
            // The keys are made before the anchor's clock starts, so it measures the sort alone.
            for (std::uint32_t i = 0; i < f.exchanges; ++i)
                keys[i] = anchorKey(model->list(), i, column);
            std::vector<std::uint32_t> order(f.exchanges);
            std::iota(order.begin(), order.end(), 0u);
            QElapsedTimer clock;
            clock.start();
            // Only the indexes move; the keys stay put and are looked up by index. The anchor
            // sorts each column once, ascending.
            std::stable_sort(order.begin(), order.end(), [&keys](std::uint32_t a, std::uint32_t b) {
                return keys[a] < keys[b];
            });
            benchmark::DoNotOptimize(order.data());
            const double ms = clock.nsecsElapsed() / 1e6;
            if (ms > f.anchorSlowestMs) {
                f.anchorSlowestMs = ms;
                f.anchorColumn = ExchangeModel::header(column);
            }
        }
        // Milliseconds to the seconds the library expects: 80 ms goes in as 0.08.
        state.SetIterationTime(f.slowestMs / 1000);
        sortFigures = f;
        sorted = true;
        state.PauseTiming();
        delete window;
        state.ResumeTiming();
    }
}

} // namespace

// One iteration a run: repetitions call the function again, and each call adds an entry to runs
// for the medians.
BENCHMARK(decodeAlone)
    ->Name("open/decode_alone")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(bareTable)
    ->Name("open/bare_table_fill")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(fileWindow)
    ->Name("open/file_window")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(withoutExchanges)
    ->Name("open/file_window_without_exchanges")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(exchangeSort)
    ->Name("open/exchange_tab_sort")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

int main(int argc, char **argv)
{
    windowbench::prepare();
    QApplication app(argc, argv);

    if (!windowbench::run(argc, argv))
        return 1;

    // Uses count() because runs[name] would insert an empty list, and median() cannot take one.
    const auto has = [](const char *name) { return runs.count(name) != 0; };
    if (has("window")) {
        const Figures w = median("window");
        // Peak memory goes back from MB to bytes before the division: 800 MB over 1,000,000 rows
        // is about 839 bytes a row.
        std::printf("\nfile window: %.0f rows, %.2f s, peak +%.0f MB, %.0f bytes a row (median of "
                    "%zu)\n",
                    w.rows, w.seconds, w.peakMb, w.peakMb * 1024 * 1024 / w.rows,
                    runs["window"].size());
        for (const char *base : {"decode", "table"}) {
            if (!has(base))
                continue;
            const Figures b = median(base);
            // The comparison goes through std::string so that it compares the text and not the
            // pointers.
            std::printf("file window / %s: time %.2f, peak memory %.2f\n",
                        base == std::string("decode") ? "decoding alone" : "bare table fill",
                        w.seconds / b.seconds, w.peakMb / b.peakMb);
        }
        if (has("unpaired")) {
            const Figures u = median("unpaired");
            std::printf("file window / the same without pairing its exchanges (%.2f s, peak +%.0f "
                        "MB): time %.3f, peak memory %.3f (target: time at most 1.15)\n",
                        u.seconds, u.peakMb, w.seconds / u.seconds, w.peakMb / u.peakMb);
        }
    }
    // Stays false when the sort benchmark was filtered out, and then the ratio would have no
    // figures to divide.
    if (sorted) {
        const SortFigures &f = sortFigures;
        std::printf("exchange tab, %u exchanges: slowest header click %.1f ms (%s); "
                    "std::stable_sort of the indexes by a key, slowest %.1f ms (%s): ratio %.2f "
                    "(target: at most 100 ms)\n",
                    f.exchanges, f.slowestMs, qPrintable(f.slowestColumn), f.anchorSlowestMs,
                    qPrintable(f.anchorColumn), f.slowestMs / f.anchorSlowestMs);
    }
    return 0;
}
