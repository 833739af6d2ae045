// A live window fed by the simulator at 20,000 events a second for 60 s, offscreen: events
// lost (rows against the simulator's count), how late a 10 ms timer of the GUI thread fires
// (median, 99th percentile, slowest; baseline: the same timer on an idle GUI thread in this
// run) and the memory a row costs, the log included (baseline: the same rows' values in a bare
// QTableWidget, the packets they are made from not counted). At the .ui's size and at 1000 x 700.
// ZVB_LIVE_SECONDS and ZVB_LIVE_RATE change the length and the rate.

#include "baretable.h"
#include "lateness.h"
#include "scale.h"
#include "windowbench.h"

#include "diagnostics.h"
#include "packetsform.h"
#include "zvbcommunicationthread.h"

#include <QApplication>
#include <QEventLoop>
#include <QTableWidget>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using bench::LatenessProbe;
using bench::spin;

namespace {

int envInt(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

struct Figures {
    double medianMs = 0, p99Ms = 0, maxMs = 0, bytesPerRow = 0, rows = 0, sent = 0;
};
std::map<std::string, Figures> results;

void idleTimer(benchmark::State &state)
{
    const int seconds = std::min(10, envInt("ZVB_LIVE_SECONDS", 60));
    for (auto _ : state) {
        LatenessProbe probe;
        probe.arm();
        spin(seconds * 1000);
        probe.stop();
        Figures &f = results["idle"];
        f.medianMs = probe.percentile(0.5);
        f.p99Ms = probe.percentile(0.99);
        f.maxMs = probe.percentile(1.0);
        state.counters["late_median_ms"] = f.medianMs;
        state.counters["late_p99_ms"] = f.p99Ms;
        state.SetIterationTime(seconds);
    }
}

QTableWidget *tableOf(PacketsForm *window)
{
    return window->findChild<QTableWidget *>(QStringLiteral("tableWidget"));
}

// The window at the .ui's size (range 0), or at 1000 x 700 (range 1), where more rows are
// painted.
const char *const sizeNames[] = {"the .ui's size", "1000 x 700"};

void liveWindow(benchmark::State &state)
{
    const int sizeIndex = int(state.range(0));
    const int seconds = envInt("ZVB_LIVE_SECONDS", 60);
    const int rate = envInt("ZVB_LIVE_RATE", 20000);
    const int events = seconds * rate;
    for (auto _ : state) {
        Simulator sim({"--quiet", "--rate", QString::number(rate), "--seed", "5", "--max-events",
                       QString::number(events)});
        if (!sim.start(10000))
            throw std::runtime_error("the simulator does not start: "
                                     + sim.errorString().toStdString());
        const long startKb = scale::restartPeak();

        auto *thread = new ZVBCommunicationThread;
        QEventLoop connecting;
        QObject::connect(thread, &ZVBCommunicationThread::connected, &connecting,
                         &QEventLoop::quit);
        QTimer::singleShot(10000, &connecting, &QEventLoop::quit);
        thread->startConnection(QStringLiteral("127.0.0.1"), sim.port());
        connecting.exec();
        auto *window = new PacketsForm(thread);
        // what a user would read in the dock: any loss must show there
        QObject::connect(window, &PacketsForm::messageUp,
                         [](const QString &message, const QString &) {
                             std::fprintf(stderr, "dock: %s\n", qPrintable(message));
                         });
        if (sizeIndex == 1)
            window->resize(1000, 700);
        window->show();
        QTableWidget *table = tableOf(window);

        LatenessProbe probe;
        probe.arm();
        spin(seconds * 1000);
        probe.stop();

        // The last events are still on their way for up to a poll cycle or two.
        int rows = table->rowCount();
        for (int quiet = 0; rows < events && quiet < 5;) {
            spin(1000);
            quiet = table->rowCount() == rows ? quiet + 1 : 0;
            rows = table->rowCount();
        }

        const qint64 generated = Simulator::generatedEvents(sim.finish());
        Figures &f = results[sizeNames[sizeIndex]];
        f.medianMs = probe.percentile(0.5);
        f.p99Ms = probe.percentile(0.99);
        f.maxMs = probe.percentile(1.0);
        f.rows = rows;
        f.sent = double(generated);
        f.bytesPerRow = double(scale::residentKb() - startKb) * 1024.0 / std::max(1, rows);
        const QByteArray log = window->logData();
        delete window;

        // The same rows once more in a bare table, from the log the window kept.
        PacketList packets;
        PacketsQueue queue;
        try {
            queue.parse(log.constData(), log.size(), packets);
        } catch (const std::exception &) {
        }
        // The table alone: the packets it is made from are not counted.
        const long bareStartKb = scale::restartPeak();
        auto *bare = new QTableWidget;
        const int bareRows = scale::fillBareTable(bare, packets);
        deletePackets(packets);
        results[std::string("bare ") + sizeNames[sizeIndex]].bytesPerRow =
            double(scale::residentKb() - bareStartKb) * 1024.0 / std::max(1, bareRows);
        delete bare;

        state.counters["sent"] = f.sent;
        state.counters["rows"] = f.rows;
        state.counters["lost"] = f.sent - f.rows;
        state.counters["late_median_ms"] = f.medianMs;
        state.counters["late_p99_ms"] = f.p99Ms;
        state.counters["late_max_ms"] = f.maxMs;
        state.counters["bytes_per_row"] = f.bytesPerRow;
        state.SetIterationTime(seconds);
    }
}

} // namespace

BENCHMARK(idleTimer)
    ->Name("live/idle_gui_timer")
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK(liveWindow)
    ->Name("live/window")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

int main(int argc, char **argv)
{
    windowbench::prepare();
    QApplication app(argc, argv);

    if (!windowbench::run(argc, argv))
        return 1;

    for (const char *size : sizeNames) {
        if (!results.count(size))
            continue;
        const Figures &live = results[size];
        std::printf("\nlive window at %s: %.0f events sent, %.0f rows, %.0f lost\n", size,
                    live.sent, live.rows, live.sent - live.rows);
        std::printf("10 ms timer late by: median %.2f ms, p99 %.2f ms (target <= 20), slowest %.2f "
                    "ms (target <= 50)\n",
                    live.medianMs, live.p99Ms, live.maxMs);
        std::printf("memory: %.0f bytes a row\n", live.bytesPerRow);
        if (results.count("idle")) {
            const Figures &idle = results["idle"];
            std::printf("idle GUI thread: median %.2f ms, p99 %.2f ms, slowest %.2f ms; ratio p99 "
                        "live / idle %.1f\n",
                        idle.medianMs, idle.p99Ms, idle.maxMs,
                        live.p99Ms / std::max(0.01, idle.p99Ms));
        }
        const std::string bare = std::string("bare ") + size;
        if (results.count(bare))
            std::printf("bare table: %.0f bytes a row; ratio live window / bare table %.2f\n",
                        results[bare].bytesPerRow, live.bytesPerRow / results[bare].bytesPerRow);
    }
    return 0;
}
