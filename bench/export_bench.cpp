// "Файл → Экспорт..." of a file window holding the simulator's million-packet log, offscreen
// and shown: every row, and the rows a find leaves, as csv and as pcapng. The export runs in
// slices with the event loop in between; what the window is held up for is the slowest step
// (taking the rows at the command, then each slice). The anchor is zvb-dump writing the same
// format of the same log, a whole process, which does the same decoding and formatting
// without the window's pairing of packets and rows.
// Target: no step over 100 ms at 1,000,000 rows.

#include "scale.h"
#include "windowbench.h"

#include "findbar.h"
#include "logexport.h"
#include "packetsform.h"
#include "packettable.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QTest>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct Run {
    const char *name;
    LogExport::Format format;
    const char *find; // empty: every row
    int rows = 0;
    double commandMs = 0, slowestStepMs = 0, totalMs = 0, dumpMs = 0;
    qint64 bytes = 0;
};
std::vector<Run> runs = {
    {"csv, every row", LogExport::Csv, ""},
    {"csv, \"Read Holding\"", LogExport::Csv, "Read Holding"},
    {"pcapng, every row", LogExport::Pcapng, ""},
    {"pcapng, \"Read Holding\"", LogExport::Pcapng, "Read Holding"},
};

double msSince(const QElapsedTimer &clock)
{
    return double(clock.nsecsElapsed()) / 1e6;
}

PacketsForm *fileWindow()
{
    static PacketsForm *window = [] {
        auto *form = new PacketsForm;
        form->resize(1400, 700);
        form->show();
        if (!QTest::qWaitForWindowExposed(form))
            std::fprintf(stderr, "window not exposed\n");
        if (!form->loadLogFile(scale::millionLog(QStringLiteral(ZVB_BENCH_DIR))))
            std::fprintf(stderr, "the log did not load\n");
        QCoreApplication::processEvents();
        return form;
    }();
    return window;
}

// zvb-dump writing the whole log in the format, as a process from start to end.
double dumpMs(LogExport::Format format, const QString &out)
{
    QElapsedTimer clock;
    clock.start();
    QProcess dump;
    dump.start(QStringLiteral(ZVB_DUMP_PATH),
               {QStringLiteral("--format"),
                format == LogExport::Csv ? QStringLiteral("csv") : QStringLiteral("pcap"),
                QStringLiteral("-o"), out, scale::millionLog(QStringLiteral(ZVB_BENCH_DIR))});
    dump.waitForFinished(-1);
    return msSince(clock);
}

void exportRows(benchmark::State &state)
{
    Run &run = runs[std::size_t(state.range(0))];
    PacketsForm *window = fileWindow();
    auto *bar = window->findChild<FindBar *>();
    auto *edit = window->findChild<QLineEdit *>(QStringLiteral("findLineEdit"));
    const QString out = QStringLiteral(ZVB_BENCH_DIR "/export.out");
    for (auto _ : state) {
        bar->open();
        edit->setText(QString::fromUtf8(run.find));
        QCoreApplication::processEvents();

        QElapsedTimer total;
        total.start();
        QElapsedTimer step;
        step.start();
        QPointer<LogExport> rowsExport = new LogExport(window);
        QString reason;
        if (!rowsExport->start(out, run.format, reason))
            state.SkipWithError(qPrintable(reason));
        run.commandMs = msSince(step);
        run.rows = rowsExport->rowCount();
        run.slowestStepMs = run.commandMs;
        while (rowsExport && rowsExport->isRunning()) {
            step.start();
            QCoreApplication::processEvents();
            run.slowestStepMs = std::max(run.slowestStepMs, msSince(step));
        }
        run.totalMs = msSince(total);
        run.bytes = QFile(out).size();
        if (!*run.find)
            run.dumpMs = dumpMs(run.format, out + QStringLiteral(".dump"));
        QFile::remove(out);
        QFile::remove(out + QStringLiteral(".dump"));
        state.counters["slowest_step_ms"] = run.slowestStepMs;
        state.SetIterationTime(run.slowestStepMs / 1000.0);
    }
}

} // namespace

BENCHMARK(exportRows)
    ->Name("export/rows")
    ->DenseRange(0, 3)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    windowbench::prepare();
    QApplication app(argc, argv);
    if (!windowbench::run(argc, argv))
        return 1;

    std::printf("\nexport of a file window of %d packets (target: every step <= 100 ms)\n",
                scale::millionPackets);
    for (const Run &run : runs) {
        if (!run.rows)
            continue;
        std::printf("  %-24s %8d rows %5.0f MB: taking the rows %3.0f ms, slowest step %3.0f "
                    "ms; written after %5.0f ms",
                    run.name, run.rows, double(run.bytes) / (1024 * 1024), run.commandMs,
                    run.slowestStepMs, run.totalMs);
        // zvb-dump writes every row: an anchor for the exports of every row only.
        if (!*run.find)
            std::printf(", zvb-dump %5.0f ms: ratio %.2f", run.dumpMs, run.totalMs / run.dumpMs);
        std::printf("\n");
    }
    return 0;
}
