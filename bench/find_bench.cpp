// The find bar of a device window holding a day's rows (the simulator's million-packet log,
// and its first 100,000 packets), offscreen and shown. What the user waits for after a key is
// the whole step: every row's record tested, the rows that change hidden or shown, the count
// written. Figures:
//  - a fresh search (each text set at once after Escape, so that every record is tested)
//    against QTableWidget::findItems(text, Qt::MatchContains) on the same table, which asks
//    every item for its text and hides nothing;
//  - Escape (every row shown again);
//  - typing a text key by key (each key narrows the rows of the key before): the slowest key;
//  - 20,000 rows arriving (a second at 20,000 events a second) with a text set, against the
//    same rows arriving without one;
//  - a header click while paused with a text set, against the same click without one;
//  - copying every row (Ctrl+A, then Ctrl+C: the rows' text and their decoded Modbus frames
//    on the clipboard), and copying the rows a text leaves.
// Target: no step blocks the GUI for more than 1 s at 1,000,000 rows, 100 ms at 100,000.

#include "millionpackets.h"
#include "scale.h"
#include "windowbench.h"

#include "diagnostics.h"
#include "findbar.h"
#include "packetsform.h"
#include "packettable.h"
#include "rowcopy.h"
#include "zvbcommunicationthread.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QHeaderView>
#include <QLineEdit>
#include <QPointer>
#include <QTest>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// Texts a user looks for: a frame's bytes, a type, a client, a function, an id, a time of
// day, something that is nowhere, and something that is everywhere.
const char *const texts[] = {"0A 03 02", "TCP ответ", "192.168.1.141", "Read Holding",
                             "12345",    "06:53:2",   "zzz",           "буфер"};
const char typed[] = "192.168.1.14";

struct Search {
    QString text;
    double ms = 0, findItemsMs = 0;
    int matches = 0;
};

struct Figures {
    int rows = 0;
    std::vector<Search> searches;
    double escapeMs = 0;
    double slowestKeyMs = 0;
    QString slowestKey;
    double appendMs = 0, plainAppendMs = 0;
    int appendedShown = 0;
    double clickMs = 0, plainClickMs = 0;
    struct Copy {
        double slowestStepMs = 0, totalMs = 0;
    } copyAll, copyFound;
    int copiedFound = 0;
    qint64 copiedAllChars = 0;
};
std::map<int, Figures> results;

double msSince(const QElapsedTimer &clock)
{
    return double(clock.nsecsElapsed()) / 1e6;
}

// Waits out what the step left for the event loop (a repaint, the table's row layout): the
// user waits for that too.
double timed(const std::function<void()> &step)
{
    QElapsedTimer clock;
    clock.start();
    step();
    QCoreApplication::processEvents();
    return msSince(clock);
}

PacketsForm *filledWindow(std::size_t count)
{
    auto *window = new PacketsForm(new ZVBCommunicationThread);
    window->resize(1400, 700);
    window->show();
    if (!QTest::qWaitForWindowExposed(window))
        std::fprintf(stderr, "window not exposed\n");
    PacketList packets = scale::decodedPackets(0, count);
    QMetaObject::invokeMethod(window, "placePacketsInTable", Qt::DirectConnection,
                              Q_ARG(std::vector<BasicPacket *> &, packets));
    QCoreApplication::processEvents();
    return window;
}

double appendRows(PacketsForm *window, std::size_t from, std::size_t count)
{
    PacketList packets = scale::decodedPackets(from, count);
    return timed([&] {
        QMetaObject::invokeMethod(window, "placePacketsInTable", Qt::DirectConnection,
                                  Q_ARG(std::vector<BasicPacket *> &, packets));
    });
}

// The copy runs in slices with the event loop in between: the slowest slice is what the
// window is held up for, the total is when the clipboard has the rows.
Figures::Copy copyRows(RowCopy *rowCopy)
{
    Figures::Copy c;
    QElapsedTimer total;
    total.start();
    QElapsedTimer step;
    step.start();
    rowCopy->copyAction()->trigger();
    c.slowestStepMs = msSince(step);
    while (rowCopy->isCopying()) {
        step.start();
        QCoreApplication::processEvents();
        c.slowestStepMs = std::max(c.slowestStepMs, msSince(step));
    }
    QCoreApplication::processEvents();
    c.totalMs = msSince(total);
    return c;
}

double clickHeader(PacketTable *table, int column)
{
    QHeaderView *header = table->horizontalHeader();
    return timed([&] {
        header->setSortIndicator(column, header->sortIndicatorOrder() == Qt::AscendingOrder
                                             ? Qt::DescendingOrder
                                             : Qt::AscendingOrder);
    });
}

void findSteps(benchmark::State &state)
{
    const int count = int(state.range(0));
    for (auto _ : state) {
        Figures f;
        QPointer<PacketsForm> window = filledWindow(std::size_t(count));
        auto *table = window->findChild<PacketTable *>(QStringLiteral("tableWidget"));
        auto *bar = window->findChild<FindBar *>(QStringLiteral("findBar"));
        auto *edit = window->findChild<QLineEdit *>(QStringLiteral("findLineEdit"));
        f.rows = table->rowCount();
        auto *rowCopy = table->findChild<RowCopy *>();
        table->selectAll();
        QCoreApplication::processEvents();
        f.copyAll = copyRows(rowCopy);
        f.copiedAllChars = QApplication::clipboard()->text().size();
        table->clearSelection();
        bar->open();
        QCoreApplication::processEvents();

        for (const char *text : texts) {
            Search s;
            s.text = QString::fromUtf8(text);
            s.ms = timed([&] { edit->setText(s.text); });
            s.matches = bar->matchCount();
            QElapsedTimer clock;
            clock.start();
            const int found = table->findItems(s.text, Qt::MatchContains).size();
            s.findItemsMs = msSince(clock);
            benchmark::DoNotOptimize(found);
            f.searches.push_back(s);
            const double escape = timed([&] { QTest::keyClick(edit, Qt::Key_Escape); });
            f.escapeMs = std::max(f.escapeMs, escape);
            bar->open();
        }

        for (const char *key = typed; *key; ++key) {
            const double ms = timed([&] { QTest::keyClick(edit, *key); });
            if (ms > f.slowestKeyMs) {
                f.slowestKeyMs = ms;
                f.slowestKey = QString::fromLatin1(typed, int(key - typed) + 1);
            }
        }

        // Rows arriving, with the text and without: the log's first packets once more.
        const std::size_t more = 20000;
        const int shownBefore = bar->matchCount();
        f.appendMs = appendRows(window, 0, more);
        f.appendedShown = bar->matchCount() - shownBefore;
        QTest::keyClick(edit, Qt::Key_Escape);
        QCoreApplication::processEvents();
        f.plainAppendMs = appendRows(window, more, more);

        // Paused: a click on the TCP port header, with the text and without.
        window->findChild<QCheckBox *>(QStringLiteral("playCheckBox"))->setChecked(false);
        QCoreApplication::processEvents();
        f.plainClickMs = clickHeader(table, PacketRow::TcpPortColumn);
        bar->open();
        edit->setText(QString::fromUtf8(texts[0]));
        QCoreApplication::processEvents();
        f.clickMs = clickHeader(table, PacketRow::TcpPortColumn);
        table->selectAll();
        QCoreApplication::processEvents();
        f.copyFound = copyRows(rowCopy);
        f.copiedFound = QApplication::clipboard()->text().count(QLatin1Char('\n')) - 1;
        table->clearSelection();

        double slowest = std::max({f.escapeMs, f.slowestKeyMs, f.appendMs, f.clickMs,
                                   f.copyAll.slowestStepMs, f.copyFound.slowestStepMs});
        for (const Search &s : f.searches)
            slowest = std::max(slowest, s.ms);
        state.counters["rows"] = f.rows;
        state.counters["slowest_step_ms"] = slowest;
        state.SetIterationTime(slowest / 1000.0);
        results[count] = f;

        window->setAttribute(Qt::WA_DeleteOnClose, false);
        delete window;
        QCoreApplication::processEvents();
    }
}

} // namespace

BENCHMARK(findSteps)
    ->Name("find/steps")
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    windowbench::prepare();
    QApplication app(argc, argv);

    if (!windowbench::run(argc, argv))
        return 1;

    std::printf("\n");
    for (const auto &entry : results) {
        const Figures &f = entry.second;
        const double target = f.rows > 200000 ? 1000 : 100;
        std::printf("%d rows (target: every step <= %.0f ms)\n", f.rows, target);
        double slowest = 0;
        for (const Search &s : f.searches) {
            slowest = std::max(slowest, s.ms);
            std::printf("  find %-16s %8d matches %7.0f ms; findItems %7.0f ms, ratio %.2f\n",
                        qPrintable(QLatin1Char('"') + s.text + QLatin1Char('"')), s.matches, s.ms,
                        s.findItemsMs, s.ms / s.findItemsMs);
        }
        std::printf("  slowest search %.0f ms; Escape (all rows shown again) at most %.0f ms\n",
                    slowest, f.escapeMs);
        std::printf("  typing \"%s\": slowest key %.0f ms (at \"%s\")\n", typed, f.slowestKeyMs,
                    qPrintable(f.slowestKey));
        std::printf("  20,000 rows arriving with a text set %.0f ms (%d shown), without %.0f ms: "
                    "ratio %.2f\n",
                    f.appendMs, f.appendedShown, f.plainAppendMs, f.appendMs / f.plainAppendMs);
        std::printf(
            "  header click while paused with a text set %.0f ms, without %.0f ms: ratio %.2f\n",
            f.clickMs, f.plainClickMs, f.clickMs / f.plainClickMs);
        std::printf("  copy of every row: slowest step %.0f ms, on the clipboard after %.0f ms "
                    "(%.0f MB of text)\n",
                    f.copyAll.slowestStepMs, f.copyAll.totalMs,
                    double(f.copiedAllChars) * 2 / (1024 * 1024));
        std::printf("  copy of the %d rows found for \"%s\": slowest step %.0f ms, on the "
                    "clipboard after %.0f ms\n",
                    f.copiedFound, texts[0], f.copyFound.slowestStepMs, f.copyFound.totalMs);
    }
    return 0;
}
