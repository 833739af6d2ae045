// zvb-record against the simulator, each figure against its anchor in the same run:
// - events recorded / events sent at 20,000, 100,000 and 200,000 events a second, and for one
//   reply of 50 MB; the recorder's CPU time against a raw byte sink (raw_sink: the same
//   polling thread appending every answer to a file, nothing else) fed the same traffic;
// - a disk that fills and is freed again: every event recorded or counted as dropped, and
//   what waited written once there is room;
// - resident memory with 1, 4 and 16 devices, early in the run and at its end (the highest of
//   100 ms samples over 3 s each).
// ZVB_RECORD_SECONDS (default 30) sets the length of each run.

#include "fakedevice.h"
#include "recorderrun.h"
#include "scale.h"

#include "basicevent.h"
#include "diagnostics.h"
#include "packetstream.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace {

using recorderrun::cpuSecondsOf;
using recorderrun::deviceOf;
using recorderrun::labelOf;
using recorderrun::Memory;
using recorderrun::Program;
using recorderrun::recordedEvents;
using recorderrun::recorderPath;
using recorderrun::residentKbOf;
using recorderrun::sample;
using recorderrun::spin;

// Reads a positive whole number from the environment. An unset variable, text that is not a
// number, zero and a negative value all give the fallback, so callers can multiply and divide by
// the result without checking it.
int envInt(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

// Length of a run in seconds, at least 8: unset gives 30, 5 is raised to 8, and 0 gives 30 because
// envInt refuses it before the minimum applies.
int seconds()
{
    return std::max(8, envInt("ZVB_RECORD_SECONDS", 30)); // the two memory windows
}

// Shared by rate and devices so that both report memory under the same counter names.
void setMemoryCounters(benchmark::State &state, const Memory &memory)
{
    state.counters["rss_start_MB"] = memory.startMb;
    state.counters["rss_end_MB"] = memory.endMb;
    state.counters["rss_max_MB"] = memory.maxMb;
    state.counters["rss_peak_MB"] = memory.peakMb;
}

// Summary sentences collected by say while the benchmarks run. main prints them after the
// library's table, so they do not break up its rows.
std::vector<std::string> lines;

// The attribute makes the compiler check the arguments against the format: the format is parameter
// 1, and the values start at parameter 2.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts a sentence longer than 1023 characters instead of writing past the buffer,
    // and always ends it with a zero.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    lines.emplace_back(text);
}

// The same traffic into the recorder and into the raw sink, one after the other.
void rate(benchmark::State &state)
{
    const int eps = int(state.range(0));
    const int secs = seconds();
    // The simulator gets a total as well as a rate, so the traffic ends by itself after about secs
    // seconds: 200,000 a second for 30 s is 6,000,000 events. The product must fit an int, which
    // at that rate holds up to 10,737 s.
    const int events = secs * eps;
    const QStringList simArgs = {"--quiet", "--rate",       QString::number(eps),   "--seed",
                                 "5",       "--max-events", QString::number(events)};
    for (auto _ : state) {
        // Declared before the simulators and programs, so it is destroyed after them: the
        // directory is still there while the processes that write into it are being stopped.
        QTemporaryDir out;
        Simulator sim(simArgs);
        if (!sim.start(10000)) {
            // SkipWithError only marks the run as failed and does not leave the function, so each
            // use needs its own return. The return also destroys whatever the run has started so
            // far.
            state.SkipWithError(qPrintable(sim.errorString()));
            return;
        }
        Program recorder;
        recorder.start(recorderPath(), {"--out", out.path(), deviceOf(sim)});
        if (!recorder.waitForStarted()) {
            state.SkipWithError("zvb-record does not start");
            return;
        }
        const Memory memory = sample(recorder.processId(), qint64(secs) * 1000);
        spin(2500); // the last events are on their way for a poll cycle or two
        // Both CPU figures are looked up by process id, so they have to be read before terminate
        // and finish end the processes.
        const double cpuRecorder = cpuSecondsOf(recorder.processId());
        const double cpuSim = cpuSecondsOf(sim.process().processId());
        recorder.terminate();
        // The recorder is stopped before the events are counted, so the files are no longer
        // growing when they are compared with what the simulator says it sent.
        const double sent = double(Simulator::generatedEvents(sim.finish()));
        int problems = 0;
        const double recorded = double(recordedEvents(out.path(), labelOf(sim.port()), problems));

        // A second simulator with the same arguments, seed included, so the sink gets the same
        // stream of events. It starts only after the first pair is done, so the recorder and the
        // sink do not compete for the processor.
        Simulator sinkSim(simArgs);
        if (!sinkSim.start(10000)) {
            state.SkipWithError(qPrintable(sinkSim.errorString()));
            return;
        }
        Program sink;
        sink.start(QStringLiteral(ZVB_RAW_SINK_PATH),
                   {"127.0.0.1", QString::number(sinkSim.port()), out.filePath("raw")});
        sink.waitForStarted();
        // As long as the recorder had: the run itself plus the same 2.5 s for the last events.
        // Changing one wait without the other would make the CPU ratio compare unequal spans.
        spin(secs * 1000 + 2500);
        const double cpuSink = cpuSecondsOf(sink.processId());
        sink.terminate();
        const double sinkSent = double(Simulator::generatedEvents(sinkSim.finish()));

        state.counters["sent"] = sent;
        state.counters["recorded"] = recorded;
        // The ratios fall back to 0 when the divisor is 0, so a run in which nothing was sent
        // shows 0 and not infinity or NaN.
        state.counters["recorded_per_sent"] = sent > 0 ? recorded / sent : 0;
        state.counters["bad_files"] = problems;
        state.counters["cpu_recorder_s"] = cpuRecorder;
        state.counters["cpu_sink_s"] = cpuSink;
        state.counters["cpu_ratio"] = cpuSink > 0 ? cpuRecorder / cpuSink : 0;
        setMemoryCounters(state, memory);
        // The benchmark is registered with manual time, so the table shows the nominal length of
        // the traffic, without process start, the extra waits or the sink's run.
        state.SetIterationTime(secs);
        // Growth is a fraction and is multiplied by 100 for the text: 0.05 prints as +5.0%.
        say("%d events/s for %d s: recorded %.0f of %.0f (ratio %.4f), files not whole %d; CPU "
            "recorder %.2f s, raw sink %.2f s on %.0f events (ratio %.2f), simulator %.2f s; "
            "resident %.1f MB at 3-6 s, %.1f MB in the last 3 s (%+.1f%%), peak %.1f MB",
            eps, secs, recorded, sent, sent > 0 ? recorded / sent : 0, problems, cpuRecorder,
            cpuSink, sinkSent, cpuSink > 0 ? cpuRecorder / cpuSink : 0, cpuSim, memory.startMb,
            memory.endMb, memory.growth() * 100, memory.peakMb);
    }
}

// One reply of 50 MB (670,000 events), then the status alone in every reply.
void bigReply(benchmark::State &state)
{
    const int events = 670000;
    for (auto _ : state) {
        QTemporaryDir out;
        const QString replyFile = out.filePath("reply");
        // The big reply is made and saved before the recorder starts, so generating it costs
        // nothing in the time measured below.
        if (!Simulator::onceToFile({"--max-events", QString::number(events), "--seed", "7"},
                                   replyFile, 120000)) {
            state.SkipWithError("no reply from the simulator");
            return;
        }
        QFile file(replyFile);
        file.open(QIODevice::ReadOnly);
        const QByteArray reply = file.readAll();
        file.close();
        // The first 15 bytes of the big reply serve as the answer to the later requests. The
        // recorder can go on polling without receiving further events, so the expected count stays
        // at 670,000.
        const QByteArray status = reply.left(15);
        FakeDevice device;
        device.queueReply(reply);
        device.answerEveryRequest({status});

        Program recorder;
        recorder.start(recorderPath(), {"--out", out.filePath("rec"),
                                        "127.0.0.1:" + QString::number(device.port())});
        recorder.waitForStarted();
        QElapsedTimer clock;
        clock.start();
        double maxMb = 0;
        int problems = 0;
        double recorded = 0;
        // Every 500 ms the files are counted afresh, until all events are there or 60 s have
        // passed. The time is therefore rounded up to the next check: events complete after 1.2 s
        // are noticed at 1.5 s at the earliest, plus the time the counting takes. A recorder that
        // never finishes ends with a ratio below 1.
        while (clock.elapsed() < 60000) {
            spin(500);
            // VmHWM is the kernel's own high-water mark of resident memory in kB, so a short peak
            // between two checks is not missed. It has to be read while the recorder runs.
            maxMb = std::max(maxMb, residentKbOf(recorder.processId(), "VmHWM:") / 1024.0);
            // The files hold whole packets only: what they hold is done.
            recorded =
                double(recordedEvents(out.filePath("rec"), labelOf(device.port()), problems));
            if (recorded >= events)
                break;
        }
        // Taken before the recorder is stopped and the files are counted a last time, so neither
        // is part of the reported time.
        const double taken = clock.elapsed() / 1000.0;
        recorder.terminate();
        recorded = double(recordedEvents(out.filePath("rec"), labelOf(device.port()), problems));

        state.counters["reply_MB"] = reply.size() / 1e6;
        state.counters["sent"] = events;
        state.counters["recorded"] = recorded;
        state.counters["recorded_per_sent"] = recorded / events;
        state.counters["rss_max_MB"] = maxMb;
        state.SetIterationTime(taken);
        say("one reply of %.1f MB (%d events): recorded %.0f (ratio %.4f) in %.1f s, files not "
            "whole %d, peak resident memory %.1f MB",
            reply.size() / 1e6, events, recorded, recorded / events, taken, problems, maxMb);
    }
}

// The packets of "dropped ... (N packets)" lines, summed.
double droppedPackets(const QString &log)
{
    // Each report adds its own number: lines with "(10 packets)" and "(5 packets)" give 15, and a
    // log without such lines gives 0. The expression is static, so it is compiled once.
    double sum = 0;
    static const QRegularExpression line("dropped \\d+ bytes \\((\\d+) packets\\)");
    auto matches = line.globalMatch(log);
    while (matches.hasNext())
        sum += matches.next().captured(1).toDouble();
    return sum;
}

// 20,000 events a second; the file may not pass 16 MB, about 10 s in; 4 MB wait
// (--max-pending 4M), the rest is dropped; 5 s after the first drop the limit goes.
void fullDiskFreed(benchmark::State &state)
{
    const int eps = 20000;
    // At least 30 s whatever the environment says: the limit is reached about 10 s in, and the
    // first drop, the 5 s after it and the recovery must all fit while events still arrive.
    const int secs = std::max(30, seconds());
    const int events = eps * secs;
    const rlim_t limit = 16000000;
    for (auto _ : state) {
        QTemporaryDir out;
        Simulator sim({"--quiet", "--rate", QString::number(eps), "--seed", "9", "--max-events",
                       QString::number(events)});
        if (!sim.start(10000)) {
            state.SkipWithError(qPrintable(sim.errorString()));
            return;
        }
        // The limit is on the size of a file and plays the part of the full disk, so no real disk
        // has to be filled.
        Program recorder(limit);
        recorder.start(recorderPath(), {"--out", out.path(), "--max-pending", "4M", deviceOf(sim)});
        recorder.waitForStarted();
        QElapsedTimer clock;
        clock.start();
        // Watches the recorder's log for its first report of a drop. The clock bounds the wait, so
        // a recorder that drops nothing still gets to the end of the run.
        while (!recorder.log().contains(": dropped ") && clock.elapsed() < qint64(secs) * 1000)
            spin(100);
        spin(5000);
        const QString label = labelOf(sim.port());
        const QStringList files = QDir(out.path()).entryList({label + "-*.zvb"}, QDir::Files);
        // Without a matching file the path is empty and both sizes below are 0, so the amount
        // written on freeing comes out as 0.
        const QString path = files.isEmpty() ? QString() : out.filePath(files.first());
        // The size just before the limit goes. The two sizes come from separate QFileInfo objects,
        // because one object may keep the size it read first.
        const qint64 full = QFileInfo(path).size();
        recorder.setFileSizeLimit(RLIM_INFINITY);
        spin(1500);
        // The growth over these 1.5 s holds what had waited and also the events that arrived
        // meanwhile: at 20,000 a second, about 30,000 of them.
        const qint64 afterFreed = QFileInfo(path).size();
        while (clock.elapsed() < qint64(secs) * 1000 + 2500)
            spin(200);
        // Stopped before the log is read, so that messages written while shutting down are
        // included. The check for "at the end" depends on them.
        recorder.terminate();
        const QString log = recorder.log();
        const double sent = double(Simulator::generatedEvents(sim.finish()));
        int problems = 0;
        const double recorded = double(recordedEvents(out.path(), label, problems));
        const double counted = droppedPackets(log);
        const bool cleanEnd = !log.contains("at the end");

        state.counters["sent"] = sent;
        state.counters["recorded"] = recorded;
        state.counters["counted_dropped"] = counted;
        // What was sent but neither recorded nor reported as dropped: 600,000 sent, 500,000
        // recorded and 99,000 counted leave 1,000. The drop reports count packets, not events, so
        // the sum can exceed what was sent; the result is then held at 0.
        state.counters["unaccounted"] = std::max(0.0, sent - recorded - counted);
        state.counters["written_on_freeing_MB"] = (afterFreed - full) / 1e6;
        state.SetIterationTime(secs);
        say("disk full at 16 MB, freed 5 s after the first drop: sent %.0f, recorded %.0f, "
            "%.0f packets counted as dropped beyond --max-pending 4M (missing events %.0f, not "
            "counted %.0f); %.2f MB written within 1.5 s of the freeing; files not whole %d; "
            "%s",
            sent, recorded, counted, sent - recorded, std::max(0.0, sent - recorded - counted),
            (afterFreed - full) / 1e6, problems,
            cleanEnd ? "nothing left waiting at the end" : "bytes still waited at the end");
    }
}

// N devices, each a simulator at 5,000 events a second.
void devices(benchmark::State &state)
{
    const int count = int(state.range(0));
    const int eps = 5000;
    const int secs = seconds();
    for (auto _ : state) {
        QTemporaryDir out;
        // Held by pointer, so a simulator stays at its address when the vector grows. Declared
        // before the recorder, they are also destroyed after it.
        std::vector<std::unique_ptr<Simulator>> sims;
        QStringList args = {"--out", out.path()};
        for (int i = 0; i < count; ++i) {
            // Each simulator gets its own seed, from 1 up, so the devices do not all send the same
            // stream.
            sims.push_back(std::make_unique<Simulator>(
                QStringList{"--quiet", "--rate", QString::number(eps), "--seed",
                            QString::number(i + 1), "--max-events", QString::number(eps * secs)}));
            if (!sims.back()->start(10000)) {
                state.SkipWithError(qPrintable(sims.back()->errorString()));
                return;
            }
            // One recorder process serves all the devices: each address becomes one more argument
            // after the output directory.
            args << deviceOf(*sims.back());
        }
        Program recorder;
        recorder.start(recorderPath(), args);
        recorder.waitForStarted();
        const Memory memory = sample(recorder.processId(), qint64(secs) * 1000);
        spin(2500);
        recorder.terminate();
        double sent = 0, recorded = 0;
        int problems = 0;
        for (const auto &sim : sims) {
            // The port is the key to a device's files, because the label is built from it. Events
            // are counted device by device and then summed, so 16 devices of 30 s at 5,000 a
            // second should come to 2,400,000.
            const quint16 port = sim->port();
            sent += double(Simulator::generatedEvents(sim->finish()));
            int bad = 0;
            recorded += double(recordedEvents(out.path(), labelOf(port), bad));
            problems += bad;
        }
        state.counters["sent"] = sent;
        state.counters["recorded"] = recorded;
        setMemoryCounters(state, memory);
        state.SetIterationTime(secs);
        say("%d device%s at %d events/s each for %d s: recorded %.0f of %.0f, files not whole %d; "
            "resident %.1f MB at 3-6 s, %.1f MB in the last 3 s (%+.1f%%), peak %.1f MB",
            count, count == 1 ? "" : "s", eps, secs, recorded, sent, problems, memory.startMb,
            memory.endMb, memory.growth() * 100, memory.peakMb);
    }
}

} // namespace

// Each argument is a rate, read back as state.range(0). A single iteration keeps the library from
// repeating runs this long: with the default 30 s, the three rates already take 3 x 2 x 32.5 s,
// about 195 s, since each is run for the recorder and again for the sink.
BENCHMARK(rate)
    ->Name("record/rate")
    ->Arg(20000)
    ->Arg(100000)
    ->Arg(200000)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK(bigReply)
    ->Name("record/reply_50MB")
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK(fullDiskFreed)
    ->Name("record/full_disk_freed")
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
// The arguments are numbers of devices; the rate per device stays the same, so total traffic grows
// with the count.
BENCHMARK(devices)
    ->Name("record/devices")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

int main(int argc, char **argv)
{
    // The application object comes first because Qt's processes and event handling, which the
    // benchmarks use, need one.
    QCoreApplication app(argc, argv);
    setDiagnosticsShown(false);
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the library's own flags by now, so anything left is a mistake and
    // ends the program before a long run begins.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const std::string &line : lines)
        std::printf("%s\n", line.c_str());
    return 0;
}
