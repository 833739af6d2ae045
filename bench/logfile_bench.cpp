// Saving and reading a log of 100,000 packets made by the simulator: the device window's
// file code against QSaveFile and QFile::readAll doing the same work on the same bytes in
// the same folder. Figures: median wall time per save or read, and the ratios.

#include "scale.h"

#include "logfileio.h"

#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>

namespace {

// Times four jobs on one simulator log: saving through logfileio::writeLog and through QSaveFile,
// and reading back through logfileio::readLog and through QFile. The log and the temporary folder
// are function-local statics, made on first use and shared by all four. main() touches both before
// it starts the benchmarks, so making the log is in no timing. MedianReporter then collects the
// medians by benchmark name, and main() divides each logfileio figure by its anchor's.
const int packets = 100000;

const QByteArray &log()
{
    static const QByteArray bytes = [] {
        const QByteArray made = Simulator::once(
            {"--seed", "1", "--clock", "1766300000000", "--max-events", QString::number(packets)},
            120000);
        // An empty log would pass the size checks below, since 0 equals 0, and the figures would
        // mean nothing.
        if (made.isEmpty())
            throw std::runtime_error("the simulator did not make the log");
        return made;
    }();
    return bytes;
}

QTemporaryDir &folder()
{
    static QTemporaryDir dir;
    return dir;
}

void saveLogfileio(benchmark::State &state)
{
    const QString path = folder().filePath(QStringLiteral("logfileio.zvb"));
    QString reason;
    for (auto _ : state) {
        if (!logfileio::writeLog(path, log(), reason))
            state.SkipWithError(qPrintable(reason));
    }
}

void saveQSaveFile(benchmark::State &state)
{
    const QString path = folder().filePath(QStringLiteral("qsavefile.zvb"));
    for (auto _ : state) {
        QSaveFile file(path);
        // The order matters: commit() runs only after a full write, and it is what puts the
        // finished file in place, so its cost belongs in the timing.
        if (!file.open(QIODevice::WriteOnly) || file.write(log()) != log().size() || !file.commit())
            state.SkipWithError("QSaveFile failed");
    }
}

void readLogfileio(benchmark::State &state)
{
    const QString path = folder().filePath(QStringLiteral("read.zvb"));
    QString reason;
    // Written before the loop, so the save is not timed. readQFile() writes the same path itself,
    // so either benchmark can run alone under a filter.
    if (!logfileio::writeLog(path, log(), reason))
        state.SkipWithError(qPrintable(reason));
    for (auto _ : state) {
        QByteArray data;
        if (!logfileio::readLog(path, data, reason) || data.size() != log().size())
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(data.constData());
    }
}

void readQFile(benchmark::State &state)
{
    const QString path = folder().filePath(QStringLiteral("read.zvb"));
    QString reason;
    if (!logfileio::writeLog(path, log(), reason))
        state.SkipWithError(qPrintable(reason));
    for (auto _ : state) {
        QFile file(path);
        QByteArray data;
        // When the open fails, data stays empty and the size check below reports it.
        if (file.open(QIODevice::ReadOnly))
            data = file.readAll();
        if (data.size() != log().size())
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(data.constData());
    }
}

} // namespace

// The machine is shared: each figure is the median of several repetitions.
BENCHMARK(saveLogfileio)
    ->Name("save/logfileio")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->UseRealTime();
BENCHMARK(saveQSaveFile)
    ->Name("save/qsavefile")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->UseRealTime();
BENCHMARK(readLogfileio)
    ->Name("read/logfileio")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->UseRealTime();
BENCHMARK(readQFile)
    ->Name("read/qfile")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->UseRealTime();

namespace {

class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // With nine repetitions the library also reports other aggregates, such as the mean.
            // function_name holds just the name given to Name(), without the suffixes for
            // repetitions and real time, so it matches the keys main() looks up.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medianMs[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
    }
    std::map<std::string, double> medianMs;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!folder().isValid())
        return 1;
    std::printf("log: %d packets, %d bytes\n", packets, log().size());

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto &ms = reporter.medianMs;
    const auto ratio = [&ms](const char *what, const char *anchor) {
        // count() comes first because operator[] would insert a zero for a benchmark that was
        // filtered out. Medians of 30 ms and 20 ms print a ratio of 1.50.
        if (ms.count(what) && ms.count(anchor))
            std::printf("median %s %.2f ms, %s %.2f ms, ratio %.2f\n", what, ms[what], anchor,
                        ms[anchor], ms[what] / ms[anchor]);
    };
    ratio("save/logfileio", "save/qsavefile");
    ratio("read/logfileio", "read/qfile");
    return 0;
}
