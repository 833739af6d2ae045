// Decoding speed on the simulator's million-packet log: msgpack-c's own in-place unpack of
// every value into a msgpack::object (the anchor) against PacketsQueue::parse of the same
// bytes into packets that are then deleted. Both read the bytes where they lie and both free
// what they made, so the ratio is the price of the packets alone.
#include "scale.h"

#include "diagnostics.h"
#include "packets.h"
#include "packetsqueue.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>

namespace {

struct Log {
    QByteArray bytes;
    std::size_t values = 0;
};

const Log &simulatorLog()
{
    static const Log log = [] {
        Log made;
        QFile file(scale::millionLog(QStringLiteral(ZVB_BENCH_DIR)));
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot read the million-packet log");
        made.bytes = file.readAll();
        std::size_t offset = 0;
        while (offset < std::size_t(made.bytes.size())) {
            msgpack::unpack(made.bytes.constData(), std::size_t(made.bytes.size()), offset);
            ++made.values;
        }
        return made;
    }();
    return log;
}

bool referenceAll(msgpack::type::object_type, std::size_t, void *)
{
    return true;
}

void perValue(benchmark::State &state)
{
    state.counters["ns/value"] = benchmark::Counter(double(simulatorLog().values),
                                                    benchmark::Counter::kIsIterationInvariantRate
                                                        | benchmark::Counter::kInvert);
}

// The anchor: msgpack-c's unpack of every value, each into its own zone, str and bin
// referring into the bytes.
void unpack(benchmark::State &state)
{
    const Log &log = simulatorLog();
    const char *data = log.bytes.constData();
    const std::size_t size = std::size_t(log.bytes.size());
    for (auto _ : state) {
        std::size_t offset = 0;
        while (offset < size) {
            msgpack::object_handle handle = msgpack::unpack(data, size, offset, referenceAll);
            benchmark::DoNotOptimize(handle.get().type);
        }
    }
    perValue(state);
}

// The decoder: the whole log into packets, then deleting them.
void parseAndDelete(benchmark::State &state)
{
    const Log &log = simulatorLog();
    PacketsQueue queue;
    // One list for the whole program, so that no run pays for growing it.
    static PacketList packets;
    packets.reserve(log.values);
    for (auto _ : state) {
        queue.parse(log.bytes.constData(), log.bytes.size(), packets);
        if (packets.size() != log.values)
            state.SkipWithError("the decoder made fewer packets than the log holds");
        deletePackets(packets);
    }
    perValue(state);
}

// The machine is shared: each figure is the best of several repetitions, the two
// benchmarks' repetitions interleaved when the run asks for it.
BENCHMARK(unpack)->Unit(benchmark::kMillisecond)->Repetitions(15)->Iterations(1);
BENCHMARK(parseAndDelete)->Unit(benchmark::kMillisecond)->Repetitions(15)->Iterations(1);

// Keeps the best ns per value of each benchmark so that the ratio can be printed after the
// table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            auto counter = run.counters.find("ns/value");
            if (counter == run.counters.end() || run.run_type != Run::RT_Iteration
                || run.error_occurred)
                continue;
            double ns = counter->second.value * 1e9;
            auto best = nsPerValue.find(run.run_name.function_name);
            if (best == nsPerValue.end() || ns < best->second)
                nsPerValue[run.run_name.function_name] = ns;
        }
    }
    std::map<std::string, double> nsPerValue;
};

} // namespace

int main(int argc, char **argv)
{
    // the connection events' lines would flood the terminal; they still cost their write
    std::FILE *sink = std::fopen("/dev/null", "w");
    setDiagnosticOutput(sink);
    std::printf("log: %zu values, %lld bytes\n", simulatorLog().values,
                static_cast<long long>(simulatorLog().bytes.size()));

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto &ns = reporter.nsPerValue;
    for (const auto &figure : ns)
        std::printf("best ns per value, %s: %.1f\n", figure.first.c_str(), figure.second);
    if (ns.count("unpack") && ns.count("parseAndDelete"))
        std::printf("ratio parseAndDelete/unpack %.2f\n", ns["parseAndDelete"] / ns["unpack"]);
    setDiagnosticOutput(nullptr);
    std::fclose(sink);
    return 0;
}
