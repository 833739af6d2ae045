// Decoding speed on the simulator's million-packet log: msgpack-c's own in-place unpack of
// every value into a msgpack::object (the anchor) against PacketsQueue::parse of the same
// bytes into packets that are then deleted. Both read the bytes where they lie and both free
// what they made, so the ratio is the price of the packets alone.
//
// Two ways: in one process, the best of 15 repetitions a side (memory that a first pass took
// from the system is reused by the later ones); and with --processes N, whole processes side
// by side, one pass each, N of each side in turn (unpack, parse, unpack, ...): each child
// reads the log, makes one pass and exits, and the figures are medians of the children's wall
// time from start to exit, of their CPU time, and of the pass alone as the child times it.
#include "scale.h"

#include "diagnostics.h"
#include "packets.h"
#include "packetsqueue.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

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

// One pass of one side over the log in this fresh process; prints the pass's milliseconds.
int onePass(const char *side)
{
    QFile file(scale::millionLog(QStringLiteral(ZVB_BENCH_DIR)));
    if (!file.open(QIODevice::ReadOnly))
        return 1;
    const QByteArray bytes = file.readAll();
    const char *data = bytes.constData();
    const std::size_t size = std::size_t(bytes.size());
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::size_t values = 0;
    if (std::strcmp(side, "unpack") == 0) {
        std::size_t offset = 0;
        while (offset < size) {
            msgpack::object_handle handle = msgpack::unpack(data, size, offset, referenceAll);
            benchmark::DoNotOptimize(handle.get().type);
            ++values;
        }
    } else {
        PacketList packets;
        PacketsQueue().parse(data, int(size), packets);
        values = packets.size();
        deletePackets(packets);
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    std::printf("%zu %.3f\n", values,
                double(end.tv_sec - start.tv_sec) * 1e3
                    + double(end.tv_nsec - start.tv_nsec) / 1e6);
    return values ? 0 : 1;
}

} // namespace
extern "C" char **environ;
namespace {

struct Child {
    double wallMs = 0, cpuMs = 0, passMs = 0;
};

bool runChild(const char *self, const char *side, Child &child)
{
    int out[2];
    if (pipe(out) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char *args[] = {self, "--once", side, nullptr};
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, self, &actions, nullptr, const_cast<char **>(args), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return false;
    }
    char text[256] = {};
    std::size_t got = 0;
    ssize_t n;
    while ((n = read(out[0], text + got, sizeof text - 1 - got)) > 0)
        got += std::size_t(n);
    close(out[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    clock_gettime(CLOCK_MONOTONIC, &end);
    child.wallMs =
        double(end.tv_sec - start.tv_sec) * 1e3 + double(end.tv_nsec - start.tv_nsec) / 1e6;
    child.cpuMs = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
                  + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    std::size_t values = 0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0
           && std::sscanf(text, "%zu %lf", &values, &child.passMs) == 2;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int wholeProcesses(const char *self, int pairs)
{
    scale::millionLog(QStringLiteral(ZVB_BENCH_DIR));
    std::vector<Child> unpacks, parses;
    // One of each first, not counted: the log into the page cache, the program's pages in.
    Child warm;
    if (!runChild(self, "unpack", warm) || !runChild(self, "parse", warm))
        return 1;
    for (int i = 0; i < pairs; ++i) {
        Child u, p;
        if (!runChild(self, "unpack", u) || !runChild(self, "parse", p))
            return 1;
        unpacks.push_back(u);
        parses.push_back(p);
    }
    auto column = [](const std::vector<Child> &children, double Child::*field) {
        std::vector<double> values;
        for (const Child &c : children)
            values.push_back(c.*field);
        return values;
    };
    auto pairRatios = [&](double Child::*field) {
        std::vector<double> ratios;
        for (int i = 0; i < pairs; ++i)
            ratios.push_back(parses[std::size_t(i)].*field / unpacks[std::size_t(i)].*field);
        return ratios;
    };
    std::printf("whole processes, %d of each side in turn, one pass each (medians; min-max of "
                "the pair ratios):\n",
                pairs);
    const struct {
        const char *name;
        double Child::*field;
    } figures[] = {{"wall time, start to exit", &Child::wallMs},
                   {"CPU time (user + system)", &Child::cpuMs},
                   {"the pass alone", &Child::passMs}};
    for (const auto &figure : figures) {
        const std::vector<double> ratios = pairRatios(figure.field);
        const double u = median(column(unpacks, figure.field));
        const double p = median(column(parses, figure.field));
        std::printf("  %-26s unpack %7.1f ms, parse %7.1f ms: ratio of medians %.2f, median "
                    "pair ratio %.2f (%.2f-%.2f)\n",
                    figure.name, u, p, p / u, median(ratios),
                    *std::min_element(ratios.begin(), ratios.end()),
                    *std::max_element(ratios.begin(), ratios.end()));
    }
    std::printf("target: whole-process wall time ratio <= 1.5\n");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--processes") == 0) {
        char self[4096] = {};
        if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
            return 1;
        return wholeProcesses(self, std::max(1, std::atoi(argv[2])));
    }
    // the connection events' lines would flood the terminal; they still cost their write
    std::FILE *sink = std::fopen("/dev/null", "w");
    setDiagnosticOutput(sink);
    if (argc == 3 && std::strcmp(argv[1], "--once") == 0)
        return onePass(argv[2]);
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
