// The find bar of a device window holding a day's rows (the simulator's million-packet log,
// and its first 100,000 packets), offscreen and shown, with its exchanges. The bar searches a
// slice at a time: what holds the window up is each turn of the event loop (the key's own
// handling, then each pass of the loop until every row is hidden or shown), timed one by one.
// Figures:
//  - a search, the bar's matcher over every record, against the anchor: a plain std::string
//    search over the same texts (a string a row made beforehand, case folded: its cells as
//    shown and the names and reasons of its tool tip);
//  - a text set at once (pasted): the slowest turn, and the time until the rows are all set;
//  - typing texts key by key, a key each 150 ms or as soon as the last one's rows are set:
//    the slowest turn of any key;
//  - an expression, in the journal and with the exchanges' tab in front;
//  - Escape (every row shown again);
//  - 20,000 rows arriving with a text set, against the same rows arriving without one;
//  - a header click while paused with a text set, against the same click without one;
//  - copying every row, and copying the rows a text leaves.
// Target: no turn blocks the GUI for more than 100 ms at 1,000,000 rows; a search at most
// 1.5 times the plain one.

#include "millionpackets.h"
#include "scale.h"
#include "windowbench.h"

#include "diagnostics.h"
#include "exchangemodel.h"
#include "exchangetab.h"
#include "findbar.h"
#include "modbus.h"
#include "packetsform.h"
#include "packettable.h"
#include "rowcopy.h"
#include "rowmatcher.h"
#include "zvbcommunicationthread.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QHeaderView>
#include <QLineEdit>
#include <QPointer>
#include <QTabWidget>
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
// Typed key by key.
const char *const typedTexts[] = {"192.168.1.14", "Read Holding", "0A 03 02", "06:53:2"};
const char *const expressions[] = {"fc == 3 && tcp == 502", "status != ok", "rt > 500"};
const int typingMs = 150;

struct Turns {
    double slowestMs = 0;
    double totalMs = 0;
    void add(double ms) { slowestMs = std::max(slowestMs, ms); }
};

struct Search {
    QString text;
    double matcherMs = 0, anchorMs = 0;
    int matches = 0, anchorMatches = 0;
    Turns pasted;
};

struct Typed {
    QString text;
    Turns turns;
    QString slowestAt;
};

struct Figures {
    int rows = 0;
    std::uint32_t exchanges = 0;
    std::vector<Search> searches;
    std::vector<Typed> typed;
    std::vector<std::pair<QString, Turns>> expressions;
    std::vector<std::pair<QString, Turns>> exchangeExpressions;
    Turns escape;
    Turns append, plainAppend;
    int appendedShown = 0;
    Turns click, plainClick;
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

// One pass of the event loop, timed.
double pass()
{
    QElapsedTimer clock;
    clock.start();
    QCoreApplication::processEvents();
    return msSince(clock);
}

// A step the user makes and each turn after it until the bar has set every row; the total
// is from the step to the last turn.
Turns untilDone(FindBar *bar, const std::function<void()> &step)
{
    Turns turns;
    QElapsedTimer total;
    total.start();
    QElapsedTimer clock;
    clock.start();
    step();
    turns.add(msSince(clock));
    do
        turns.add(pass());
    while (bar->isSearching());
    turns.add(pass()); // the paint of the last rows
    turns.totalMs = msSince(total);
    return turns;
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

// The anchor's texts: a string a row, case folded, holding what the bar searches: the cells
// as shown (the id's digits, as the bar looks for them) and the tool tip's names and reasons.
std::vector<std::string> rowTexts(const PacketRows &rows)
{
    std::vector<std::string> out;
    out.reserve(std::size_t(rows.size()));
    ModbusFrame frame;
    for (int r = 0; r < rows.size(); ++r) {
        const PacketRow row = rows.row(r);
        QString text;
        for (int column = 0; column < PacketRow::ColumnCount; ++column) {
            if (!row.hasCell(column))
                continue;
            text += column == PacketRow::IdColumn ? QString::number(row.id) : row.text(column);
            text += QLatin1Char('\x01');
        }
        if (const std::optional<ModbusKind> kind = modbusKind(row.packetClass)) {
            decodeModbusHeader(*kind, reinterpret_cast<const std::uint8_t *>(row.buffer.data()),
                               row.buffer.size(), frame);
            if (frame.problem != ModbusProblem::ProtocolId
                && frame.problem != ModbusProblem::NoFunction) {
                if (frame.function())
                    text += QLatin1String(modbusFunctionName(*frame.function()));
                text += QLatin1Char('\x01');
                if (frame.exceptionCode)
                    text += QLatin1String(modbusExceptionName(*frame.exceptionCode));
            }
            text += QLatin1Char('\x01') + rowFaultReasons(rowFaults(frame)).join('\x01');
        }
        out.push_back(text.toCaseFolded().toStdString());
    }
    return out;
}

int anchorSearch(const std::vector<std::string> &strings, const QString &text)
{
    const std::string needle = text.toCaseFolded().toStdString();
    int found = 0;
    for (const std::string &s : strings)
        found += s.find(needle) != std::string::npos;
    return found;
}

// Best of three: the machine is shared.
template <typename Run>
double bestMs(Run run)
{
    double best = 1e300;
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer clock;
        clock.start();
        benchmark::DoNotOptimize(run());
        best = std::min(best, msSince(clock));
    }
    return best;
}

Turns appendRows(FindBar *bar, PacketsForm *window, std::size_t from, std::size_t count)
{
    PacketList packets = scale::decodedPackets(from, count);
    return untilDone(bar, [&] {
        QMetaObject::invokeMethod(window, "placePacketsInTable", Qt::DirectConnection,
                                  Q_ARG(std::vector<BasicPacket *> &, packets));
    });
}

Figures::Copy copyRows(RowCopy *rowCopy)
{
    Figures::Copy c;
    QElapsedTimer total;
    total.start();
    QElapsedTimer step;
    step.start();
    rowCopy->copyAction()->trigger();
    c.slowestStepMs = msSince(step);
    while (rowCopy->isCopying())
        c.slowestStepMs = std::max(c.slowestStepMs, pass());
    QCoreApplication::processEvents();
    c.totalMs = msSince(total);
    return c;
}

Turns clickHeader(FindBar *bar, PacketTable *table, int column)
{
    QHeaderView *header = table->horizontalHeader();
    return untilDone(bar, [&] {
        header->setSortIndicator(column, header->sortIndicatorOrder() == Qt::AscendingOrder
                                             ? Qt::DescendingOrder
                                             : Qt::AscendingOrder);
    });
}

// Keys a user types, each as soon as the rows of the last are set or `typingMs` after it.
Typed typeKeys(FindBar *bar, QLineEdit *edit, const char *text)
{
    Typed t;
    t.text = QString::fromUtf8(text);
    QElapsedTimer total;
    total.start();
    for (int i = 0; i < t.text.size(); ++i) {
        QElapsedTimer sinceKey;
        sinceKey.start();
        QElapsedTimer clock;
        clock.start();
        QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(t.text[i]),
                            Qt::NoModifier);
        double slowest = msSince(clock);
        while (bar->isSearching() && sinceKey.elapsed() < typingMs)
            slowest = std::max(slowest, pass());
        slowest = std::max(slowest, pass());
        if (slowest > t.turns.slowestMs)
            t.slowestAt = t.text.left(i + 1);
        t.turns.add(slowest);
    }
    while (bar->isSearching())
        t.turns.add(pass());
    t.turns.totalMs = msSince(total);
    return t;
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
        auto *tabs = window->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
        auto *exchanges = window->findChild<ExchangeTab *>(QStringLiteral("exchangeTab"));
        f.rows = table->rowCount();
        f.exchanges = exchanges->exchanges().size();
        auto *rowCopy = table->findChild<RowCopy *>();
        table->selectAll();
        QCoreApplication::processEvents();
        f.copyAll = copyRows(rowCopy);
        f.copiedAllChars = QApplication::clipboard()->text().size();
        table->clearSelection();

        {
            const std::vector<std::string> strings = rowTexts(table->rows());
            for (const char *text : texts) {
                Search s;
                s.text = QString::fromUtf8(text);
                s.anchorMs =
                    bestMs([&] { return s.anchorMatches = anchorSearch(strings, s.text); });
                s.matcherMs = bestMs([&] {
                    RowMatcher matcher(s.text);
                    int found = 0;
                    for (int r = 0; r < table->rows().size(); ++r)
                        found += matcher.matches(table->rows(), r);
                    return found;
                });
                f.searches.push_back(s);
            }
        }

        bar->open();
        QCoreApplication::processEvents();
        for (Search &s : f.searches) {
            s.pasted = untilDone(bar, [&] { edit->setText(s.text); });
            s.matches = bar->matchCount();
            const Turns escape = untilDone(bar, [&] { QTest::keyClick(edit, Qt::Key_Escape); });
            f.escape.add(escape.slowestMs);
            bar->open();
        }
        for (const char *text : typedTexts) {
            f.typed.push_back(typeKeys(bar, edit, text));
            untilDone(bar, [&] { QTest::keyClick(edit, Qt::Key_Escape); });
            bar->open();
        }
        for (const char *expression : expressions) {
            f.expressions.emplace_back(QString::fromUtf8(expression),
                                       untilDone(bar, [&] { edit->setText(expression); }));
            untilDone(bar, [&] { edit->clear(); });
        }
        tabs->setCurrentIndex(1);
        bar->open();
        QCoreApplication::processEvents();
        for (const char *expression : expressions) {
            f.exchangeExpressions.emplace_back(QString::fromUtf8(expression),
                                               untilDone(bar, [&] { edit->setText(expression); }));
            untilDone(bar, [&] { edit->clear(); });
        }
        f.typed.push_back(typeKeys(bar, edit, "Illegal"));
        untilDone(bar, [&] { QTest::keyClick(edit, Qt::Key_Escape); });
        tabs->setCurrentIndex(0);
        bar->open();
        untilDone(bar, [&] { edit->setText(QString::fromUtf8(typedTexts[0])); });

        // Rows arriving, with the text and without: the log's first packets once more.
        const std::size_t more = 20000;
        const int shownBefore = bar->matchCount();
        f.append = appendRows(bar, window, 0, more);
        f.appendedShown = bar->matchCount() - shownBefore;
        untilDone(bar, [&] { QTest::keyClick(edit, Qt::Key_Escape); });
        f.plainAppend = appendRows(bar, window, more, more);

        // Paused: a click on the TCP port header, with the text and without.
        window->findChild<QCheckBox *>(QStringLiteral("playCheckBox"))->setChecked(false);
        while (bar->isSearching())
            pass();
        QCoreApplication::processEvents();
        f.plainClick = clickHeader(bar, table, PacketRow::TcpPortColumn);
        bar->open();
        untilDone(bar, [&] { edit->setText(QString::fromUtf8(texts[0])); });
        f.click = clickHeader(bar, table, PacketRow::TcpPortColumn);
        table->selectAll();
        QCoreApplication::processEvents();
        f.copyFound = copyRows(rowCopy);
        f.copiedFound = QApplication::clipboard()->text().count(QLatin1Char('\n')) - 1;
        table->clearSelection();

        double slowest = std::max({f.escape.slowestMs, f.append.slowestMs, f.click.slowestMs,
                                   f.copyAll.slowestStepMs, f.copyFound.slowestStepMs});
        for (const Search &s : f.searches)
            slowest = std::max(slowest, s.pasted.slowestMs);
        for (const Typed &t : f.typed)
            slowest = std::max(slowest, t.turns.slowestMs);
        state.counters["rows"] = f.rows;
        state.counters["slowest_turn_ms"] = slowest;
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
        std::printf("%d rows, %u exchanges (target: no turn over 100 ms; a search at most 1.5 x "
                    "the plain search)\n",
                    f.rows, f.exchanges);
        double slowestRatio = 0;
        for (const Search &s : f.searches) {
            slowestRatio = std::max(slowestRatio, s.matcherMs / s.anchorMs);
            std::printf("  find %-16s %7d rows: search %5.1f ms, plain std::string search %5.1f "
                        "ms (%d rows), ratio %.2f; pasted: slowest turn %3.0f ms, set after %4.0f "
                        "ms\n",
                        qPrintable(QLatin1Char('"') + s.text + QLatin1Char('"')), s.matches,
                        s.matcherMs, s.anchorMs, s.anchorMatches, s.matcherMs / s.anchorMs,
                        s.pasted.slowestMs, s.pasted.totalMs);
        }
        std::printf("  highest search ratio %.2f\n", slowestRatio);
        for (const Typed &t : f.typed)
            std::printf("  typing \"%s\"%s: slowest turn %.0f ms (at \"%s\"), rows set %.0f ms "
                        "after the first key\n",
                        qPrintable(t.text), &t == &f.typed.back() ? " in the exchanges' tab" : "",
                        t.turns.slowestMs, qPrintable(t.slowestAt), t.turns.totalMs);
        for (const auto &[text, turns] : f.expressions)
            std::printf("  expression \"%s\": slowest turn %.0f ms, set after %.0f ms\n",
                        qPrintable(text), turns.slowestMs, turns.totalMs);
        for (const auto &[text, turns] : f.exchangeExpressions)
            std::printf("  expression \"%s\" in the exchanges' tab: slowest turn %.0f ms, set "
                        "after %.0f ms\n",
                        qPrintable(text), turns.slowestMs, turns.totalMs);
        std::printf("  Escape (every row shown again): slowest turn %.0f ms\n", f.escape.slowestMs);
        std::printf("  20,000 rows arriving with a text set: slowest turn %.0f ms (%d shown), "
                    "without %.0f ms: ratio %.2f\n",
                    f.append.slowestMs, f.appendedShown, f.plainAppend.slowestMs,
                    f.append.slowestMs / f.plainAppend.slowestMs);
        std::printf("  header click while paused with a text set: slowest turn %.0f ms, without "
                    "%.0f ms: ratio %.2f\n",
                    f.click.slowestMs, f.plainClick.slowestMs,
                    f.click.slowestMs / f.plainClick.slowestMs);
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
