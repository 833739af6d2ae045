// zvb-dump on the million-packet log against reading the same file alone (cat), both as
// child processes writing to /dev/null: wall time and the child's peak resident memory.

#include "scale.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

extern char **environ;

namespace {

QString dumpPath()
{
    // ZVB_DUMP in the environment overrides the path compiled in; an empty value counts as unset.
    const QByteArray fromEnv = qgetenv("ZVB_DUMP");
    return fromEnv.isEmpty() ? QStringLiteral(ZVB_DUMP_PATH) : QString::fromLocal8Bit(fromEnv);
}

QString logPath()
{
    return scale::millionLog(QStringLiteral(ZVB_BENCH_DIR));
}

// A status of -1 means that the child could not be started or did not exit by itself, for example
// because a signal ended it.
struct Child {
    double seconds = 0;
    double peakMb = 0;
    int status = -1;
};

// Runs one command to its end with stdout and stderr sent to /dev/null, and measures it from just
// before the spawn until it has been reaped, so process start-up is part of the time.
Child runToDevNull(const std::vector<std::string> &argv)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> args;
    // The pointers borrow the strings of `argv`, which must stay unchanged until the spawn
    // returns. The list has to end with a null pointer.
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);

    Child child;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return child;
    }
    rusage usage{};
    int status = 0;
    // wait4 reports the usage of this one child. getrusage(RUSAGE_CHILDREN) would give the largest
    // peak among all children reaped so far, so one run could hide the next.
    wait4(pid, &status, 0, &usage);
    child.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Linux gives ru_maxrss in kilobytes: 51200 becomes 50 MB.
    child.peakMb = double(usage.ru_maxrss) / 1024.0;
    child.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

// The latest run of each command, by the name given to measure; main compares "dump" with "cat"
// from here.
std::map<std::string, Child> results;

void measure(benchmark::State &state, const char *name, const std::vector<std::string> &argv)
{
    for (auto _ : state) {
        const Child child = runToDevNull(argv);
        if (child.status != 0)
            state.SkipWithError((argv[0] + " failed").c_str());
        results[name] = child;
        // The benchmarks are registered with UseManualTime, so the reported time is the one set
        // here and not that of the loop body.
        state.SetIterationTime(child.seconds);
        state.counters["peak_MB"] = child.peakMb;
    }
}

void readAlone(benchmark::State &state)
{
    measure(state, "cat", {"cat", logPath().toStdString()});
}

void dump(benchmark::State &state)
{
    measure(state, "dump", {dumpPath().toStdString(), logPath().toStdString()});
}

} // namespace

BENCHMARK(readAlone)
    ->Name("dump/read_file_alone")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(dump)
    ->Name("dump/zvb-dump")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    logPath();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // A benchmark filter on the command line may leave one of the two out, and then there is
    // nothing to compare.
    if (results.count("dump") && results.count("cat")) {
        const Child &d = results["dump"];
        const Child &c = results["cat"];
        // In units of 1024 * 1024 bytes: a log of 200 MB dumped in 4 s gives 50 MB/s.
        const double megabytes = double(QFileInfo(logPath()).size()) / (1024.0 * 1024.0);
        std::printf("\nzvb-dump: %.2f s (%.0f MB/s), peak %.0f MB\n", d.seconds,
                    megabytes / d.seconds, d.peakMb);
        std::printf("reading alone: %.3f s, peak %.0f MB\n", c.seconds, c.peakMb);
        std::printf("zvb-dump / reading alone: time %.1f, peak memory %.1f\n",
                    d.seconds / c.seconds, d.peakMb / c.peakMb);
    }
    return 0;
}
