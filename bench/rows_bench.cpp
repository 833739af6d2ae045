// A device window holding a day's rows (the simulator's million-packet log, and its first
// 200,000 packets), offscreen and shown, against anchors measured in the same run:
//  - bytes a row: the window's table and row store against a bare QTableWidget fill of the
//    same cells (values only; values and alignment), each in a fresh child process;
//  - pausing (which sorts by ID) and a click on every column header, against a QTableWidget
//    whose items compare a number they keep, holding the same cells, whose numbers order
//    the rows as the window's columns do (the window's own keys, made before the clock
//    runs, where the window makes them as its sort starts), sorted by the same clicks;
//  - closing the window (pause, save prompt answered "Не сохранять", destruction) against
//    that keyed table's median click.

#include "baretable.h"
#include "millionpackets.h"
#include "scale.h"
#include "windowbench.h"

#include "diagnostics.h"
#include "packetsform.h"
#include "packettable.h"
#include "zvbcommunicationthread.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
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
    double pauseMs = 0, keyedPauseMs = 0, closeMs = 0;
    std::vector<double> clickMs, keyedClickMs;
    std::vector<int> clickColumns;
};
std::map<int, SortFigures> sortResults;

// The order of the clicks: each column once, then ID again (descending) and the
// description again (descending).
const int clicks[] = {1, 2, 3, 4, 5, 6, 0, 6};

void headerClicks(benchmark::State &state)
{
    const int count = int(state.range(0));
    for (auto _ : state) {
        SortFigures f;
        PacketList packets = scale::decodedPackets(0, std::size_t(count));
        QPointer<PacketsForm> window = new PacketsForm(new ZVBCommunicationThread);
        show(window);
        QMetaObject::invokeMethod(window, "placePacketsInTable", Qt::DirectConnection,
                                  Q_ARG(std::vector<BasicPacket *> &, packets));
        QCoreApplication::processEvents();
        PacketTable *table = tableOf(window);
        f.rows = table->rowCount();
        QTableWidget *keyed = keyedCopy(table);
        show(keyed);

        QElapsedTimer clock;
        clock.start();
        window->findChild<QCheckBox *>(QStringLiteral("playCheckBox"))->setChecked(false);
        QCoreApplication::processEvents();
        f.pauseMs = double(clock.nsecsElapsed()) / 1e6;
        clock.start();
        keyed->setSortingEnabled(true);
        QCoreApplication::processEvents();
        f.keyedPauseMs = double(clock.nsecsElapsed()) / 1e6;

        for (int column : clicks) {
            f.clickColumns.push_back(column);
            f.clickMs.push_back(clickHeader(table, column));
            f.keyedClickMs.push_back(clickHeader(keyed, column));
        }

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
        state.counters["pause_ms"] = f.pauseMs;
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

// One fill of a million rows in this fresh process; prints resident and heap bytes a row.
int measureMemory(const char *kind)
{
    const PacketList &packets = scale::decodedMillionLog();
    int rows = 0;
    for (const BasicPacket *packet : packets)
        rows += PacketRow::hasRow(packet->type);
    malloc_trim(0);
    QWidget *holder = nullptr;
    QTableWidget *bare = nullptr;
    PacketsForm *window = nullptr;
    if (std::strcmp(kind, "window") == 0) {
        window = new PacketsForm(new ZVBCommunicationThread);
        show(window);
    } else {
        bare = new QTableWidget;
        show(bare);
    }
    holder = window ? static_cast<QWidget *>(window) : bare;
    const long rssBefore = scale::residentKb();
    const std::size_t heapBefore = heapInUse();
    if (window) {
        PacketList list = packets;
        QMetaObject::invokeMethod(window, "placePacketsInTable", Qt::DirectConnection,
                                  Q_ARG(std::vector<BasicPacket *> &, list));
    } else {
        scale::fillBareTable(bare, packets,
                             std::strcmp(kind, "bare-aligned") == 0
                                 ? scale::BareCells::ValuesAndAlignment
                                 : scale::BareCells::Values);
    }
    QCoreApplication::processEvents();
    const long rssAfter = scale::residentKb();
    const std::size_t heapAfter = heapInUse();
    std::printf("%.1f %.1f\n", double(rssAfter - rssBefore) * 1024.0 / rows,
                (double(heapAfter) - double(heapBefore)) / rows);
    std::fflush(stdout);
    std::_Exit(holder ? 0
                      : 1); // the figures are out; tearing a million rows down is not measured here
}

bool childMemory(const char *kind, double &rss, double &heap)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--memory"), QLatin1String(kind)});
    if (!child.waitForFinished(600000) || child.exitCode() != 0)
        return false;
    return std::sscanf(child.readAllStandardOutput().constData(), "%lf %lf", &rss, &heap) == 2;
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
        std::printf("%d rows: pause %.0f ms (keyed %.0f ms, ratio %.2f)\n", f.rows, f.pauseMs,
                    f.keyedPauseMs, f.pauseMs / f.keyedPauseMs);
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
        std::printf("  close %.0f ms / median keyed click %.0f ms: %.2f (target <= 1.5)\n",
                    f.closeMs, keyedMedian, f.closeMs / keyedMedian);
    }
    double windowRss, windowHeap, bareRss, bareHeap, alignedRss, alignedHeap;
    if (childMemory("window", windowRss, windowHeap) && childMemory("bare", bareRss, bareHeap)
        && childMemory("bare-aligned", alignedRss, alignedHeap)) {
        std::printf("bytes a row, 1,000,000 rows (heap in use / resident):\n");
        std::printf("  window %.0f / %.0f, bare values %.0f / %.0f, bare values and alignment %.0f "
                    "/ %.0f\n",
                    windowHeap, windowRss, bareHeap, bareRss, alignedHeap, alignedRss);
        std::printf("  window / bare values: %.2f / %.2f; window / bare values and alignment: %.2f "
                    "/ %.2f (target <= 0.45)\n",
                    windowHeap / bareHeap, windowRss / bareRss, windowHeap / alignedHeap,
                    windowRss / alignedRss);
    }
    return 0;
}
