// Opening a log of a million packets made by the simulator into a file window, against
// decoding the same file alone and against a bare QTableWidget fill of the same rows.
// Figures: wall time per open and the peak resident memory the open adds.

#include "baretable.h"
#include "scale.h"
#include "windowbench.h"

#include "diagnostics.h"
#include "packetsform.h"

#include <QApplication>
#include <QTableWidget>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

struct Figures {
    double seconds = 0;
    double peakMb = 0;
    double rows = 0;
};

std::map<std::string, Figures> results;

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

void record(benchmark::State &state, const char *name, double seconds, long startKb, int rows)
{
    Figures f;
    f.seconds = seconds;
    f.peakMb = double(scale::peakResidentKb() - startKb) / 1024.0;
    f.rows = rows;
    results[name] = f;
    state.SetIterationTime(seconds);
    state.counters["peak_MB"] = f.peakMb;
    state.counters["rows"] = rows;
}

void decodeAlone(benchmark::State &state)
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
        int rows = 0;
        for (const BasicPacket *packet : packets)
            rows += packet->type != GenericResponse;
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
        QCoreApplication::processEvents();
        record(state, "table", clock.nsecsElapsed() / 1e9, startKb, rows);
        state.PauseTiming();
        delete table;
        state.ResumeTiming();
    }
}

void fileWindow(benchmark::State &state)
{
    logPath();
    for (auto _ : state) {
        const long startKb = scale::restartPeak();
        QElapsedTimer clock;
        clock.start();
        auto *window = new PacketsForm;
        window->loadLogFile(logPath());
        window->show();
        QCoreApplication::processEvents();
        auto *table = window->findChild<QTableWidget *>(QStringLiteral("tableWidget"));
        record(state, "window", clock.nsecsElapsed() / 1e9, startKb,
               table ? table->rowCount() : -1);
        state.PauseTiming();
        delete window;
        state.ResumeTiming();
    }
}

} // namespace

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

int main(int argc, char **argv)
{
    windowbench::prepare();
    QApplication app(argc, argv);

    if (!windowbench::run(argc, argv))
        return 1;

    const auto has = [](const char *name) { return results.count(name) != 0; };
    if (has("window")) {
        const Figures &w = results["window"];
        std::printf("\nfile window: %.0f rows, %.2f s, peak +%.0f MB, %.0f bytes a row\n", w.rows,
                    w.seconds, w.peakMb, w.peakMb * 1024 * 1024 / w.rows);
        for (const char *base : {"decode", "table"}) {
            if (!has(base))
                continue;
            const Figures &b = results[base];
            std::printf("file window / %s: time %.2f, peak memory %.2f\n",
                        base == std::string("decode") ? "decoding alone" : "bare table fill",
                        w.seconds / b.seconds, w.peakMb / b.peakMb);
        }
    }
    return 0;
}
