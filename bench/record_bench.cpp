// zvb-record fed by the simulator at 20,000 events a second for 60 s: events lost (the
// recorded files against the simulator's count), the recorder's resident memory early in the
// run and at its end (the highest of 100 ms samples over 3 s each), and its CPU time against the
// simulator's own over the same run (from /proc/PID/stat). ZVB_RECORD_SECONDS and ZVB_RECORD_RATE
// change the length and the rate.

#include "scale.h"

#include "basicevent.h"
#include "diagnostics.h"
#include "packetstream.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <unordered_set>

namespace {

int envInt(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

QString recorderPath()
{
    const QByteArray fromEnv = qgetenv("ZVB_RECORD");
    return fromEnv.isEmpty() ? QStringLiteral(ZVB_RECORD_PATH) : QString::fromLocal8Bit(fromEnv);
}

// VmRSS of another process, in KiB.
long residentKbOf(qint64 pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// User and system CPU time of a process so far, in seconds.
double cpuSecondsOf(qint64 pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        else if (i == 15)
            stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Distinct event ids in every file of the folder; `problems` counts files that are not
// whole packets.
std::size_t recordedEvents(const QString &folder, int &problems)
{
    std::unordered_set<quint32> ids;
    problems = 0;
    for (const QFileInfo &info : QDir(folder).entryInfoList({"*.zvb"}, QDir::Files)) {
        QFile file(info.filePath());
        if (!file.open(QIODevice::ReadOnly)) {
            ++problems;
            continue;
        }
        const QByteArray data = file.readAll();
        PacketStream stream(PacketStream::Joining::File);
        PacketList packets;
        const PacketStream::Result result = stream.feed(data.constData(), data.size(), packets);
        if (!result.error.empty() || result.dropped() || result.kept)
            ++problems;
        for (BasicPacket *packet : packets)
            if (auto *event = dynamic_cast<BasicEvent *>(packet))
                ids.insert(event->id);
        deletePackets(packets);
    }
    return ids.size();
}

void spin(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
}

struct Figures {
    double sent = 0, recorded = 0, badFiles = 0;
    double rssStartMb = 0, rssEndMb = 0, rssMaxMb = 0;
    double cpuRecorder = 0, cpuSim = 0;
};
std::map<std::string, Figures> results;

void record(benchmark::State &state)
{
    const int seconds = std::max(8, envInt("ZVB_RECORD_SECONDS", 60)); // the two memory windows
    const int rate = envInt("ZVB_RECORD_RATE", 20000);
    const int events = seconds * rate;
    for (auto _ : state) {
        QTemporaryDir out;
        Simulator sim({"--quiet", "--rate", QString::number(rate), "--seed", "5", "--max-events",
                       QString::number(events)});
        if (!sim.start(10000)) {
            state.SkipWithError(qPrintable(sim.errorString()));
            return;
        }
        QProcess recorder;
        recorder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        recorder.start(recorderPath(), {"--out", out.path(), "--max-size", "64M",
                                        QStringLiteral("127.0.0.1:%1").arg(sim.port())});
        if (!recorder.waitForStarted()) {
            state.SkipWithError("zvb-record does not start");
            return;
        }
        const qint64 pid = recorder.processId();
        Figures f;
        // A reply of a megabyte and more is held a few times over while it is handled, so
        // one sample depends on when it falls; each figure is the highest of 100 ms samples
        // over three seconds: the first three after the first replies, and the last three.
        QElapsedTimer clock;
        clock.start();
        const qint64 endMs = qint64(seconds) * 1000;
        while (clock.elapsed() < endMs) {
            spin(100);
            const qint64 at = clock.elapsed();
            const double mb = residentKbOf(pid) / 1024.0;
            f.rssMaxMb = std::max(f.rssMaxMb, mb);
            if (at >= 3000 && at < 6000)
                f.rssStartMb = std::max(f.rssStartMb, mb);
            if (at >= endMs - 3000)
                f.rssEndMb = std::max(f.rssEndMb, mb);
        }
        // The last events are on their way for up to a poll cycle or two.
        spin(2500);
        f.cpuRecorder = cpuSecondsOf(pid);
        f.cpuSim = cpuSecondsOf(sim.process().processId());
        ::kill(pid_t(pid), SIGTERM);
        recorder.waitForFinished(30000);
        f.sent = double(Simulator::generatedEvents(sim.finish()));
        int problems = 0;
        f.recorded = double(recordedEvents(out.path(), problems));
        f.badFiles = problems;
        results["record"] = f;

        state.counters["sent"] = f.sent;
        state.counters["recorded"] = f.recorded;
        state.counters["lost"] = f.sent - f.recorded;
        state.counters["bad_files"] = f.badFiles;
        state.counters["rss_start_MB"] = f.rssStartMb;
        state.counters["rss_end_MB"] = f.rssEndMb;
        state.counters["rss_max_MB"] = f.rssMaxMb;
        state.counters["cpu_recorder_s"] = f.cpuRecorder;
        state.counters["cpu_sim_s"] = f.cpuSim;
        state.SetIterationTime(seconds);
    }
}

} // namespace

BENCHMARK(record)
    ->Name("record/zvb-record")
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    setDiagnosticsShown(false);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (results.count("record")) {
        const Figures &f = results["record"];
        std::printf("events lost: %.0f of %.0f (goal 0); files not whole: %.0f\n",
                    f.sent - f.recorded, f.sent, f.badFiles);
        std::printf("recorder resident memory: %.1f MB from 3 to 6 s, %.1f MB in the last 3 s "
                    "(%+.1f%%, goal within 10%%), %.1f MB at most\n",
                    f.rssStartMb, f.rssEndMb,
                    f.rssStartMb > 0 ? (f.rssEndMb / f.rssStartMb - 1) * 100 : 0.0, f.rssMaxMb);
        std::printf("CPU time: recorder %.2f s, simulator %.2f s (ratio %.2f)\n", f.cpuRecorder,
                    f.cpuSim, f.cpuSim > 0 ? f.cpuRecorder / f.cpuSim : 0.0);
    }
    return 0;
}
