// One zvb-record with 32 devices (a simulator each) at 500 events a second each, with
// --metrics, each figure against its anchor in the same run:
// - the recorder's CPU time as a share of one core and its resident memory (the median of
//   100 ms samples, the highest early and late, and the peak) while it records, against the
//   same recorder without --metrics fed the same traffic;
// - GET /metrics while it records, as a scraper does it: whole curl processes and curl's own
//   time of the transfer (median and 99th percentile), against the same number of curls of a
//   static file of the same bytes from static_server (the same HTTP library and thread mode),
//   the two sides taken in turn; and the recorder's CPU time a scrape.
// ZVB_METRICS_SECONDS (default 30) sets the length of the recording windows,
// ZVB_METRICS_SCRAPES (default 300) the curls a side.

#include "recorderrun.h"
#include "scale.h"

#include "diagnostics.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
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

constexpr int deviceCount = 32;
constexpr int eventsPerSecond = 500;
constexpr int warmUpMs = 2000; // the devices connected and their first replies in

int envInt(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

std::vector<std::string> lines;

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    lines.emplace_back(text);
}

// 32 simulators, each stopping after `events`.
struct Devices {
    std::vector<std::unique_ptr<Simulator>> sims;
    QString error;

    bool start(int events)
    {
        for (int i = 0; i < deviceCount; ++i) {
            sims.push_back(std::make_unique<Simulator>(
                QStringList{"--quiet", "--rate", QString::number(eventsPerSecond), "--seed",
                            QString::number(i + 1), "--max-events", QString::number(events)}));
            if (!sims.back()->start(10000)) {
                error = sims.back()->errorString();
                return false;
            }
        }
        return true;
    }
    QStringList addresses() const
    {
        QStringList list;
        for (const auto &sim : sims)
            list << deviceOf(*sim);
        return list;
    }
    double simulatorsCpu() const
    {
        double seconds = 0;
        for (const auto &sim : sims)
            seconds += cpuSecondsOf(sim->process().processId());
        return seconds;
    }
    // Stops them; the events they made and those the recorder's files hold.
    void finish(const QString &folder, double &sent, double &recorded, int &problems)
    {
        sent = recorded = 0;
        problems = 0;
        for (const auto &sim : sims) {
            const quint16 port = sim->port();
            sent += double(Simulator::generatedEvents(sim->finish()));
            int bad = 0;
            recorded += double(recordedEvents(folder, labelOf(port), bad));
            problems += bad;
        }
    }
};

// What the recorder did in the window it was measured.
struct Window {
    double cpuShare = 0; // of one core
    Memory memory;
};

Window measure(qint64 pid, int secs)
{
    spin(warmUpMs);
    QElapsedTimer clock;
    clock.start();
    const double cpuBefore = cpuSecondsOf(pid);
    Window window;
    window.memory = sample(pid, qint64(secs) * 1000);
    window.cpuShare = (cpuSecondsOf(pid) - cpuBefore) / (double(clock.nsecsElapsed()) / 1e9);
    return window;
}

// Waits for "metrics on http://127.0.0.1:PORT/metrics"; 0 when it does not come.
quint16 metricsPort(Program &recorder)
{
    static const QRegularExpression line("metrics on http://127\\.0\\.0\\.1:(\\d+)/metrics");
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10000 && recorder.state() != QProcess::NotRunning) {
        const auto match = line.match(recorder.log());
        if (match.hasMatch())
            return quint16(match.captured(1).toUInt());
        spin(20);
    }
    return 0;
}

// One curl of `url` into `file` as a whole process.
struct Fetch {
    double wallMs = -1; // from the start of the process to its exit
    double curlMs = -1; // curl's time_total: connecting, the request and the answer
    qint64 bytes = -1;  // what it wrote
    QString error;
};

Fetch curl(const QString &url, const QString &file)
{
    Fetch fetch;
    QProcess process;
    QElapsedTimer clock;
    clock.start();
    process.start(QStringLiteral("curl"), {"--silent", "--show-error", "--fail", "--output", file,
                                           "--write-out", "%{time_total} %{size_download}", url});
    const bool done = process.waitForFinished(10000);
    const double wall = double(clock.nsecsElapsed()) / 1e6;
    if (!done || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        fetch.error = QStringLiteral("curl %1: %2")
                          .arg(url, QString::fromLocal8Bit(process.readAllStandardError()));
        return fetch;
    }
    const QList<QByteArray> fields = process.readAllStandardOutput().trimmed().split(' ');
    fetch.wallMs = wall;
    fetch.curlMs = fields.value(0).toDouble() * 1000;
    fetch.bytes = fields.value(1).toLongLong();
    return fetch;
}

// The lines of an exposition that are not comments.
int seriesLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    int count = 0;
    for (const QByteArray &line : file.readAll().split('\n'))
        count += !line.isEmpty() && !line.startsWith('#');
    return count;
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t at = std::min(values.size() - 1, std::size_t(share * double(values.size())));
    return values[at];
}

struct Timings {
    std::vector<double> wall, curl;
    double bytes = 0;
    void add(const Fetch &fetch)
    {
        wall.push_back(fetch.wallMs);
        curl.push_back(fetch.curlMs);
        bytes = double(fetch.bytes);
    }
};

void devices32(benchmark::State &state)
{
    const int secs = std::max(8, envInt("ZVB_METRICS_SECONDS", 30)); // the two memory windows
    const int scrapes = envInt("ZVB_METRICS_SCRAPES", 300);
    if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty()) {
        state.SkipWithError("curl is not installed (tools/install-deps.sh installs it)");
        return;
    }
    for (auto _ : state) {
        // The anchor: the same recorder and traffic without --metrics.
        QTemporaryDir plainOut;
        Devices plainDevices;
        if (!plainDevices.start(eventsPerSecond * (secs + warmUpMs / 1000))) {
            state.SkipWithError(qPrintable(plainDevices.error));
            return;
        }
        Program plain;
        plain.start(recorderPath(),
                    QStringList{"--out", plainOut.path()} + plainDevices.addresses());
        if (!plain.waitForStarted()) {
            state.SkipWithError("zvb-record does not start");
            return;
        }
        const Window plainWindow = measure(plain.processId(), secs);
        spin(2500); // the last events are on their way
        plain.terminate();
        double plainSent = 0, plainRecorded = 0;
        int plainProblems = 0;
        plainDevices.finish(plainOut.path(), plainSent, plainRecorded, plainProblems);

        // With --metrics: the same window, then the scrapes while it goes on recording. The
        // simulators' traffic lasts 30 s more, the scrapes at most 25 s of them.
        const int scrapeSecsMax = 30;
        QTemporaryDir out;
        Devices devices;
        if (!devices.start(eventsPerSecond * (secs + warmUpMs / 1000 + scrapeSecsMax))) {
            state.SkipWithError(qPrintable(devices.error));
            return;
        }
        Program recorder;
        recorder.start(recorderPath(),
                       QStringList{"--out", out.filePath("rec"), "--metrics", "127.0.0.1:0"}
                           + devices.addresses());
        const quint16 port = metricsPort(recorder);
        if (!port) {
            state.SkipWithError(
                qPrintable("zvb-record does not serve its metrics: " + recorder.log()));
            return;
        }
        QElapsedTimer traffic;
        traffic.start();
        const Window window = measure(recorder.processId(), secs);

        // The static file: the metrics as they are now.
        const QString metricsUrl = QStringLiteral("http://127.0.0.1:%1/metrics").arg(port);
        const QString copy = out.filePath("metrics.txt");
        const Fetch first = curl(metricsUrl, copy);
        if (!first.error.isEmpty()) {
            state.SkipWithError(qPrintable(first.error));
            return;
        }
        Program server;
        server.start(QStringLiteral(ZVB_STATIC_SERVER_PATH),
                     {copy, QStringLiteral("text/plain; version=0.0.4; charset=utf-8")});
        if (!server.waitForStarted() || !server.waitForReadyRead(10000)) {
            state.SkipWithError("static_server does not start");
            return;
        }
        const QString staticUrl = QStringLiteral("http://127.0.0.1:%1/metrics.txt")
                                      .arg(QString::fromLatin1(server.readLine().trimmed()));

        Timings metricsSide, staticSide;
        const QString sink = out.filePath("fetched");
        QElapsedTimer scraping;
        scraping.start();
        const double cpuBefore = cpuSecondsOf(recorder.processId());
        const double simsBefore = devices.simulatorsCpu();
        int done = 0;
        QString error;
        // Scrapes only while the traffic lasts.
        const qint64 trafficMs = qint64(warmUpMs) + qint64(secs + scrapeSecsMax) * 1000;
        for (; done < scrapes && error.isEmpty() && traffic.elapsed() < trafficMs - 5000; ++done) {
            // Each side first in every other pair.
            for (int side = 0; side < 2; ++side) {
                const bool metricsTurn = (side == 0) == (done % 2 == 0);
                const Fetch fetch = curl(metricsTurn ? metricsUrl : staticUrl, sink);
                if (!fetch.error.isEmpty()) {
                    error = fetch.error;
                    break;
                }
                (metricsTurn ? metricsSide : staticSide).add(fetch);
            }
            QCoreApplication::processEvents();
        }
        const double scrapeWall = double(scraping.nsecsElapsed()) / 1e9;
        const double scrapeCpu = cpuSecondsOf(recorder.processId()) - cpuBefore;
        const double simsCpu = devices.simulatorsCpu() - simsBefore;
        const double peakMb = residentKbOf(recorder.processId(), "VmHWM:") / 1024.0;
        const double afterMb = residentKbOf(recorder.processId()) / 1024.0;
        ::kill(pid_t(server.processId()), SIGTERM);
        server.waitForFinished(5000);
        // The rest of the traffic, so that sent and recorded compare.
        while (traffic.elapsed() < trafficMs + 2500)
            spin(200);
        recorder.terminate();
        double sent = 0, recorded = 0;
        int problems = 0;
        devices.finish(out.filePath("rec"), sent, recorded, problems);
        if (!error.isEmpty()) {
            state.SkipWithError(qPrintable(error));
            return;
        }

        const int pairs = int(metricsSide.wall.size());
        const double mWall = percentile(metricsSide.wall, 0.5),
                     sWall = percentile(staticSide.wall, 0.5);
        const double mWall99 = percentile(metricsSide.wall, 0.99),
                     sWall99 = percentile(staticSide.wall, 0.99);
        const double mCurl = percentile(metricsSide.curl, 0.5),
                     sCurl = percentile(staticSide.curl, 0.5);
        const double mCurl99 = percentile(metricsSide.curl, 0.99),
                     sCurl99 = percentile(staticSide.curl, 0.99);
        // What the scrapes cost the recorder beyond its recording.
        const double cpuPerScrapeMs =
            pairs ? (scrapeCpu - window.cpuShare * scrapeWall) / pairs * 1000 : 0;

        state.counters["cpu_share"] = window.cpuShare;
        state.counters["cpu_share_plain"] = plainWindow.cpuShare;
        state.counters["rss_median_MB"] = window.memory.medianMb;
        state.counters["rss_peak_MB"] = peakMb;
        state.counters["scrape_median_ms"] = mCurl;
        state.counters["static_median_ms"] = sCurl;
        state.counters["scrape_ratio"] = sCurl > 0 ? mCurl / sCurl : 0;
        state.SetIterationTime(secs);

        say("%d devices at %d events/s each, one zvb-record, %d s windows:", deviceCount,
            eventsPerSecond, secs);
        say("  with --metrics:    recorded %.0f of %.0f (files not whole %d); CPU %.1f %% of a "
            "core; resident %.1f MB median, highest %.1f MB at 3-6 s and %.1f MB in the last "
            "3 s, peak %.1f MB before the scrapes",
            recorded, sent, problems, window.cpuShare * 100, window.memory.medianMb,
            window.memory.startMb, window.memory.endMb, window.memory.peakMb);
        say("  without --metrics: recorded %.0f of %.0f (files not whole %d); CPU %.1f %% of a "
            "core; resident %.1f MB median, highest %.1f MB at 3-6 s and %.1f MB in the last "
            "3 s, peak %.1f MB",
            plainRecorded, plainSent, plainProblems, plainWindow.cpuShare * 100,
            plainWindow.memory.medianMb, plainWindow.memory.startMb, plainWindow.memory.endMb,
            plainWindow.memory.peakMb);
        say("  ratio with/without: CPU %.2f, resident median %.2f, peak %.2f",
            plainWindow.cpuShare > 0 ? window.cpuShare / plainWindow.cpuShare : 0,
            plainWindow.memory.medianMb > 0 ? window.memory.medianMb / plainWindow.memory.medianMb
                                            : 0,
            plainWindow.memory.peakMb > 0 ? window.memory.peakMb / plainWindow.memory.peakMb : 0);
        say("GET /metrics (%.0f bytes, %d series lines) while recording, against a static file of "
            "the same bytes from static_server, %d curls a side in turn over %.1f s:",
            metricsSide.bytes, seriesLines(copy), pairs, scrapeWall);
        say("  whole curl processes: median %.2f ms, p99 %.2f ms; static %.2f ms, p99 %.2f ms; "
            "ratio %.2f (p99 %.2f)",
            mWall, mWall99, sWall, sWall99, sWall > 0 ? mWall / sWall : 0,
            sWall99 > 0 ? mWall99 / sWall99 : 0);
        say("  curl's time_total:    median %.2f ms, p99 %.2f ms; static %.2f ms, p99 %.2f ms; "
            "ratio %.2f (p99 %.2f)",
            mCurl, mCurl99, sCurl, sCurl99, sCurl > 0 ? mCurl / sCurl : 0,
            sCurl99 > 0 ? mCurl99 / sCurl99 : 0);
        say("  the recorder while scraped back to back: CPU %.1f %% of a core, %.2f ms CPU a "
            "scrape beyond the recording; resident %.1f MB after, peak %.1f MB; the simulators "
            "%.1f %% of a core together",
            scrapeWall > 0 ? scrapeCpu / scrapeWall * 100 : 0, cpuPerScrapeMs, afterMb, peakMb,
            scrapeWall > 0 ? simsCpu / scrapeWall * 100 : 0);
    }
}

} // namespace

BENCHMARK(devices32)
    ->Name("metrics/32_devices")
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
    for (const std::string &line : lines)
        std::printf("%s\n", line.c_str());
    return 0;
}
