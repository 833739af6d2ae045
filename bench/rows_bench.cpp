// A device window holding a day's rows (the simulator's million-packet log, and its first
// 200,000 packets), offscreen and shown, against anchors measured in the same run:
//  - bytes a row: a live window that got the log as one reply, once every row is in, and a
//    file window that opened it, each with its log, against a bare QTableWidget fill of the
//    same cells (values only; values and alignment; the packets they are made from not
//    counted), each in a fresh child process;
//  - pausing right after that reply arrived, with its rows still being placed: every step
//    until the last row is in and the table sorted by ID, against the keyed table below
//    sorted once;
//  - a click on every column header, against a QTableWidget
//    whose items compare a number they keep, holding the same cells, whose numbers order
//    the rows as the window's columns do (the window's own keys, made before the clock
//    runs, where the window makes them as its sort starts), sorted by the same clicks;
//  - copying every row (Ctrl+A, Ctrl+C): how late a 10 ms timer fires meanwhile, against the
//    same timer on the idle window;
//  - closing the window (pause, save prompt answered "Не сохранять", destruction) against
//    that keyed table's median click.

#include "baretable.h"
#include "lateness.h"
#include "millionpackets.h"
#include "scale.h"
#include "windowbench.h"

#include "diagnostics.h"
#include "packetsform.h"
#include "packettable.h"
#include "rowcopy.h"
#include "valuescan.h"
#include "zvbcommunicationthread.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QEventLoop>
#include <QHeaderView>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <numeric>
#include <string>
#include <vector>

namespace {

class KeyedItem : public QTableWidgetItem {
public:
    explicit KeyedItem(qint64 key) : key(key) {}
    bool operator<(const QTableWidgetItem &other) const override
    {
        return key < static_cast<const KeyedItem &>(other).key;
    }
    qint64 key;
};

PacketTable *tableOf(PacketsForm *window)
{
    return window->findChild<PacketTable *>(QStringLiteral("tableWidget"));
}

// The keyed table: the window's cells, each keyed by the number the window's own column
// orders its rows by.
QTableWidget *keyedCopy(const PacketTable *table)
{
    const PacketRows &rows = table->rows();
    const int n = rows.size();
    std::vector<std::vector<std::uint32_t>> keys;
    for (int column = 0; column < PacketRow::ColumnCount; ++column)
        keys.push_back(rows.sortKeys(column));

    auto *keyed = new QTableWidget;
    keyed->setColumnCount(PacketRow::ColumnCount);
    keyed->setRowCount(n);
    for (int row = 0; row < table->rowCount(); ++row) {
        const int number = table->recordAt(row);
        const PacketRow record = rows.row(number);
        for (int column = 0; column < PacketRow::ColumnCount; ++column) {
            if (!record.hasCell(column))
                continue;
            auto *item = new KeyedItem(keys[std::size_t(column)][std::size_t(number)]);
            item->setData(Qt::DisplayRole, record.value(column));
            keyed->setItem(row, column, item);
        }
    }
    for (int column = 0; column < PacketRow::ColumnCount; ++column)
        keyed->setColumnWidth(column, PacketRow::width(column));
    keyed->horizontalHeader()->setSectionResizeMode(PacketRow::DescriptionColumn,
                                                    QHeaderView::Stretch);
    keyed->horizontalHeader()->setSortIndicator(PacketRow::IdColumn, Qt::AscendingOrder);
    return keyed;
}

double clickHeader(QTableWidget *table, int column)
{
    QHeaderView *header = table->horizontalHeader();
    const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                    header->height() / 2);
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QCoreApplication::processEvents();
    return double(clock.nsecsElapsed()) / 1e6;
}

void show(QWidget *widget)
{
    widget->resize(1000, 600);
    widget->show();
    if (!QTest::qWaitForWindowExposed(widget))
        std::fprintf(stderr, "window not exposed\n");
    QCoreApplication::processEvents();
}

struct SortFigures {
    int rows = 0;
    double arrivalMs = 0, pauseMs = 0, slowestPauseStepMs = 0, keyedPauseMs = 0, closeMs = 0;
    int pauseSteps = 0;
    double copyP99Ms = 0, copyMaxMs = 0, copyMs = 0, idleP99Ms = 0, idleMaxMs = 0;
    std::vector<double> clickMs, keyedClickMs;
    std::vector<int> clickColumns;
};
std::map<int, SortFigures> sortResults;

// The order of the clicks: each column once, then ID again (descending) and the
// description again (descending).
const int clicks[] = {1, 2, 3, 4, 5, 6, 0, 6};

// The first `values` values of the million-packet log, as the device would send them in
// one reply.
QByteArray replyOf(std::size_t values)
{
    static QByteArray log;
    if (log.isEmpty()) {
        QFile file(scale::millionLog(QStringLiteral(ZVB_BENCH_DIR)));
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot read the log");
        log = file.readAll();
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(log.constData());
    std::size_t offset = 0;
    for (std::size_t i = 0; i < values && offset < std::size_t(log.size()); ++i) {
        std::size_t extent = 0;
        if (scanValue(bytes + offset, std::size_t(log.size()) - offset, extent)
            != ValueScan::Complete)
            break;
        offset += extent;
    }
    return log.left(int(offset));
}

int rowsOf(const PacketList &packets)
{
    int rows = 0;
    for (const BasicPacket *packet : packets)
        rows += PacketRow::hasRow(packet->type);
    return rows;
}

// Runs the event loop until the window has `rows` rows, a turn at a time, and a few turns
// more; the slowest turn.
double turnsUntil(QTableWidget *table, int rows, int &turns)
{
    double slowest = 0;
    QElapsedTimer step;
    while (table->rowCount() < rows) {
        step.start();
        QCoreApplication::processEvents();
        slowest = std::max(slowest, double(step.nsecsElapsed()) / 1e6);
        ++turns;
    }
    // The sort and the memory given back follow in turns of their own.
    for (int after = 0; after < 4; ++after) {
        step.start();
        QCoreApplication::processEvents();
        slowest = std::max(slowest, double(step.nsecsElapsed()) / 1e6);
        ++turns;
    }
    return slowest;
}

// How late the 10 ms timer fires while the window copies every row, and on the idle window.
void copyEveryRow(PacketTable *table, SortFigures &f)
{
    {
        bench::LatenessProbe idle;
        idle.arm();
        bench::spin(2000);
        idle.stop();
        f.idleP99Ms = idle.percentile(0.99);
        f.idleMaxMs = idle.percentile(1.0);
    }
    auto *rowCopy = table->findChild<RowCopy *>();
    table->selectAll();
    QCoreApplication::processEvents();
    QEventLoop copying;
    QObject::connect(rowCopy, &RowCopy::copied, &copying, &QEventLoop::quit);
    bench::LatenessProbe probe;
    QElapsedTimer clock;
    clock.start();
    probe.arm();
    QTimer::singleShot(0, rowCopy->copyAction(), &QAction::trigger);
    copying.exec();
    probe.stop();
    f.copyMs = double(clock.nsecsElapsed()) / 1e6;
    f.copyP99Ms = probe.percentile(0.99);
    f.copyMaxMs = probe.percentile(1.0);
    table->clearSelection();
    QApplication::clipboard()->clear();
    QCoreApplication::processEvents();
}

void headerClicks(benchmark::State &state)
{
    const int count = int(state.range(0));
    for (auto _ : state) {
        SortFigures f;
        const PacketList packets = scale::decodedPackets(0, std::size_t(count));
        const QByteArray reply = replyOf(packets.size());
        QPointer<PacketsForm> window = new PacketsForm(new ZVBCommunicationThread);
        show(window);
        PacketTable *table = tableOf(window);

        // The reply arrives, and the user pauses at once: its rows are still being placed.
        QElapsedTimer clock;
        clock.start();
        QMetaObject::invokeMethod(window, "newData", Qt::DirectConnection,
                                  Q_ARG(QByteArray, reply));
        f.arrivalMs = double(clock.nsecsElapsed()) / 1e6;
        clock.start();
        window->findChild<QCheckBox *>(QStringLiteral("playCheckBox"))->setChecked(false);
        QCoreApplication::processEvents();
        f.slowestPauseStepMs = double(clock.nsecsElapsed()) / 1e6;
        f.slowestPauseStepMs =
            std::max(f.slowestPauseStepMs, turnsUntil(table, rowsOf(packets), f.pauseSteps));
        f.pauseMs = double(clock.nsecsElapsed()) / 1e6;
        f.rows = table->rowCount();

        QTableWidget *keyed = keyedCopy(table);
        show(keyed);
        clock.start();
        keyed->setSortingEnabled(true);
        QCoreApplication::processEvents();
        f.keyedPauseMs = double(clock.nsecsElapsed()) / 1e6;

        for (int column : clicks) {
            f.clickColumns.push_back(column);
            f.clickMs.push_back(clickHeader(table, column));
            f.keyedClickMs.push_back(clickHeader(keyed, column));
        }

        copyEveryRow(table, f);

        // The prompt is answered as soon as it is up; the few milliseconds of the modal loop
        // count too.
        QTimer answer;
        answer.setInterval(0);
        QObject::connect(&answer, &QTimer::timeout, [&answer] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            for (QAbstractButton *button : box->buttons()) {
                if (button->text() == QStringLiteral("Не сохранять")) {
                    answer.stop();
                    button->click();
                }
            }
        });
        answer.start();
        clock.start();
        window->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        f.closeMs = double(clock.nsecsElapsed()) / 1e6;
        if (window)
            state.SkipWithError("the window did not close");
        delete keyed;
        QCoreApplication::processEvents();

        state.counters["rows"] = f.rows;
        state.counters["pause_slowest_step_ms"] = f.slowestPauseStepMs;
        state.counters["slowest_click_ms"] = *std::max_element(f.clickMs.begin(), f.clickMs.end());
        state.counters["close_ms"] = f.closeMs;
        state.SetIterationTime(f.pauseMs / 1000.0);
        sortResults[count] = f;
    }
}

std::size_t heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// One window or table of a million rows in this fresh process; prints heap in use and
// resident bytes a row. "window": a live window that got the log as one reply, once every
// row is in; "file": a file window that opened it; "bare", "bare-aligned": a bare table filled
// with the values (and the alignment) of the packets, decoded beforehand and not counted.
int measureMemory(const char *kind)
{
    const bool live = std::strcmp(kind, "window") == 0;
    const bool file = std::strcmp(kind, "file") == 0;
    const PacketList *packets = nullptr;
    QByteArray reply;
    if (live)
        reply = replyOf(std::size_t(scale::millionPackets) + 1);
    else if (!file)
        packets = &scale::decodedMillionLog();
    const int rows = rowsOf(scale::decodedMillionLog());
    if (live || file) {
        // The decoded list above was for the count alone.
        PacketList all = scale::decodedMillionLog();
        deletePackets(all);
    }
    scale::restartPeak();
    QTableWidget *bare = nullptr;
    PacketsForm *window = nullptr;
    if (live)
        window = new PacketsForm(new ZVBCommunicationThread);
    else if (file)
        window = new PacketsForm;
    else
        bare = new QTableWidget;
    show(window ? static_cast<QWidget *>(window) : bare);
    const long rssBefore = scale::residentKb();
    const std::size_t heapBefore = heapInUse();
    if (live) {
        QMetaObject::invokeMethod(window, "newData", Qt::DirectConnection,
                                  Q_ARG(QByteArray, reply));
        int turns = 0;
        turnsUntil(tableOf(window), rows, turns);
    } else if (file) {
        window->loadLogFile(scale::millionLog(QStringLiteral(ZVB_BENCH_DIR)));
    } else {
        scale::fillBareTable(bare, *packets,
                             std::strcmp(kind, "bare-aligned") == 0
                                 ? scale::BareCells::ValuesAndAlignment
                                 : scale::BareCells::Values);
    }
    QCoreApplication::processEvents();
    const long rssAfter = scale::residentKb();
    const std::size_t heapAfter = heapInUse();
    const int shown = window ? tableOf(window)->rowCount() : bare->rowCount();
    std::printf("%.1f %.1f\n", (double(heapAfter) - double(heapBefore)) / rows,
                double(rssAfter - rssBefore) * 1024.0 / rows);
    std::fflush(stdout);
    // the figures are out; tearing a million rows down is not measured here
    std::_Exit(shown == rows ? 0 : 1);
}

bool childMemory(const char *kind, double &heap, double &rss)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--memory"), QLatin1String(kind)});
    if (!child.waitForFinished(600000) || child.exitCode() != 0)
        return false;
    return std::sscanf(child.readAllStandardOutput().constData(), "%lf %lf", &heap, &rss) == 2;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

BENCHMARK(headerClicks)
    ->Name("rows/sort_clicks_close")
    ->Arg(200000)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    windowbench::prepare();
    QApplication app(argc, argv);

    if (argc == 3 && std::strcmp(argv[1], "--memory") == 0)
        return measureMemory(argv[2]);

    if (!windowbench::run(argc, argv))
        return 1;

    std::printf("\n");
    for (const auto &entry : sortResults) {
        const SortFigures &f = entry.second;
        std::printf("%d rows: the reply of them arrives in %.0f ms (decoding it, the first slice "
                    "placed)\n",
                    f.rows, f.arrivalMs);
        std::printf("  pause at once: slowest step %.0f ms (target <= 100) of %d, all rows in and "
                    "sorted after %.0f ms; the keyed table sorted once %.0f ms: slowest step / "
                    "keyed %.2f\n",
                    f.slowestPauseStepMs, f.pauseSteps + 1, f.pauseMs, f.keyedPauseMs,
                    f.slowestPauseStepMs / f.keyedPauseMs);
        double worst = 0;
        for (std::size_t i = 0; i < f.clickMs.size(); ++i) {
            const double ratio = f.clickMs[i] / f.keyedClickMs[i];
            worst = std::max(worst, ratio);
            std::printf("  click %-20s %7.0f ms, keyed %7.0f ms, ratio %.2f\n",
                        qPrintable(PacketRow::header(f.clickColumns[i])), f.clickMs[i],
                        f.keyedClickMs[i], ratio);
        }
        const double slowest = *std::max_element(f.clickMs.begin(), f.clickMs.end());
        const double keyedSlowest = *std::max_element(f.keyedClickMs.begin(), f.keyedClickMs.end());
        const double keyedMedian = median(f.keyedClickMs);
        std::printf("  slowest click %.0f ms / slowest keyed %.0f ms: %.2f; worst column ratio "
                    "%.2f (target <= 1.5)\n",
                    slowest, keyedSlowest, slowest / keyedSlowest, worst);
        std::printf("  copy of every row: on the clipboard after %.0f ms; a 10 ms timer late by "
                    "p99 %.1f ms (target <= 20), at most %.1f ms; on the idle window p99 %.1f, at "
                    "most %.1f ms\n",
                    f.copyMs, f.copyP99Ms, f.copyMaxMs, f.idleP99Ms, f.idleMaxMs);
        std::printf("  close %.0f ms / median keyed click %.0f ms: %.2f (target <= 1.5)\n",
                    f.closeMs, keyedMedian, f.closeMs / keyedMedian);
    }
    double windowHeap, windowRss, fileHeap, fileRss, bareHeap, bareRss, alignedHeap, alignedRss;
    if (childMemory("window", windowHeap, windowRss) && childMemory("file", fileHeap, fileRss)
        && childMemory("bare", bareHeap, bareRss)
        && childMemory("bare-aligned", alignedHeap, alignedRss)) {
        std::printf("bytes a row, 1,000,000 rows (heap in use / resident), windows with their "
                    "log:\n");
        std::printf("  live window %.0f / %.0f, file window %.0f / %.0f; bare values %.0f / %.0f, "
                    "bare values and alignment %.0f / %.0f\n",
                    windowHeap, windowRss, fileHeap, fileRss, bareHeap, bareRss, alignedHeap,
                    alignedRss);
        std::printf("  live window / bare values: %.2f / %.2f (target <= 0.45); file window / "
                    "bare values: %.2f / %.2f\n",
                    windowHeap / bareHeap, windowRss / bareRss, fileHeap / bareHeap,
                    fileRss / bareRss);
        std::printf("  live window / bare values and alignment: %.2f / %.2f; file window: %.2f / "
                    "%.2f\n",
                    windowHeap / alignedHeap, windowRss / alignedRss, fileHeap / alignedHeap,
                    fileRss / alignedRss);
    }
    return 0;
}
