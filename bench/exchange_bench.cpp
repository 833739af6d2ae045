// The exchanges and the filter language on the simulator's million-packet log, each against
// an anchor measured in the same run:
//  - a filter expression over the 1,000,000 rows of a window (PacketRows, its exchanges
//    linked) against a plain hand-written loop over the same records that evaluates the same
//    predicate the same way (the rows' fields, the frame decoded without its values, the
//    exchange looked up, the find bar's RowMatcher) and keeps the same records (≤ 1.5);
//  - the bytes an exchange of the kept list holds, counted by the allocator, with the links
//    of the rows to their exchanges and without (≤ 64);
//  - building the exchanges of the log, against appending its rows to a window's row store.

#include "millionpackets.h"

#include "exchangelist.h"
#include "exchanges.h"
#include "modbusrowstats.h"
#include "packetrows.h"
#include "packets.h"
#include "rowfilter.h"
#include "rowmatcher.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// What one pass over the log yields, shared by the filter runs, the loops and the memory count. An
// entry of `decided` and the entry of `clients` at the same index belong together.
struct Window {
    PacketRows rows;
    ModbusRowStats stats;
    ExchangeList exchanges;
    std::vector<Exchange> decided; // copies, for the memory count; their clients below
    std::vector<std::string> clients;
};

// Built at the first call and kept until the process ends, so references into it stay valid. main
// reaches it through cases() before any benchmark runs, which keeps the building out of the
// timings.
Window &window()
{
    static Window *made = [] {
        auto *w = new Window;
        const PacketList &packets = scale::decodedMillionLog();
        ExchangeBuilder builder([w](const Exchange &e) {
            w->exchanges.add(e);
            w->decided.push_back(e);
            w->clients.emplace_back(e.client);
        });
        for (const BasicPacket *packet : packets) {
            const int record = w->rows.append(*packet);
            // A negative number means that the packet got no row; it is left out of the exchanges
            // here too, so their record numbers are row numbers.
            if (record < 0)
                continue;
            w->stats.recordKept(w->rows, record, *packet);
            builder.add(ExchangeEvent::of(*packet, std::uint32_t(record)));
        }
        builder.finish();
        // Waits until `clients` has stopped growing: a growing vector moves its strings, and a
        // short string holds its characters inside itself, so a view taken earlier could point to
        // freed memory.
        for (std::size_t i = 0; i < w->decided.size(); ++i)
            w->decided[i].client = w->clients[i];
        return w;
    }();
    return *made;
}

// The best ms of an iteration, by benchmark name: the machine is shared, and the least time
// is the one least disturbed.
std::map<std::string, double> msecs;
// How many records each run kept, by benchmark name; main compares the filter's count with the
// loop's.
std::map<std::string, std::size_t> keptCounts;

template <typename F>
void timed(benchmark::State &state, const std::string &name, F work)
{
    // Larger than any real time, so the first iteration replaces it.
    double best = 1e300;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double, std::milli>(
                                  std::chrono::steady_clock::now() - start)
                                  .count());
    }
    // The library may call a benchmark several times while it settles the number of iterations;
    // each call overwrites the value, so the best of the last call remains.
    msecs[name] = best;
}

bool trafficClass(PacketClass c)
{
    // The answers of isTraffic for the values 0 to 15, worked out once, so the loops pay for a
    // lookup per record. The mask below keeps the index inside the table.
    static const auto table = [] {
        std::vector<bool> t(16);
        for (std::size_t i = 0; i < t.size(); ++i)
            t[i] = isTraffic(PacketClass(i));
        return t;
    }();
    return table[std::size_t(c) & 15];
}

// The anchor's own decode: as the filter reads a frame, without its values.
struct Decoder {
    // Reused for each record: the pointer that of() returns leads here, and the next call
    // overwrites what it shows.
    ModbusFrame frame;
    // The frame of a traffic record; null for others and for bytes of another protocol.
    const ModbusFrame *of(const PacketRows::Fields &f)
    {
        const std::optional<ModbusKind> kind = modbusKind(f.packetClass);
        if (!kind)
            return nullptr;
        decodeModbusHeader(*kind, reinterpret_cast<const std::uint8_t *>(f.buffer.data()),
                           f.buffer.size(), frame);
        // Only these two problems reject the frame. One with another problem is still returned, so
        // a caller must check the optional fields before reading them.
        if (frame.problem == ModbusProblem::ProtocolId
            || frame.problem == ModbusProblem::NoFunction)
            return nullptr;
        return &frame;
    }
};

// `expression` and `loop` have to state the same predicate: a change to one needs the same change
// in the other, or main finds different counts and exits with 1.
struct Case {
    const char *name;
    const char *expression;
    // The hand-written loop: appends the records that pass.
    std::function<void(std::vector<std::uint32_t> &)> loop;
};

std::vector<Case> cases()
{
    Window &w = window();
    // The loops below capture these references and are called long after this function has
    // returned, which works because the window is never freed.
    const PacketRows &rows = w.rows;
    const ExchangeList &list = w.exchanges;
    const std::uint32_t n = std::uint32_t(rows.size());
    return {
        {"tcp port", "tcp == 502",
         [&rows, n](std::vector<std::uint32_t> &kept) {
             for (std::uint32_t r = 0; r < n; ++r) {
                 const PacketRows::Fields f = rows.fields(int(r));
                 if (trafficClass(f.packetClass) && f.tcpPort == 502)
                     kept.push_back(r);
             }
         }},
        {"ports and type", "type == tcp.resp && rs485 == 2 || tcp == 504",
         [&rows, n](std::vector<std::uint32_t> &kept) {
             for (std::uint32_t r = 0; r < n; ++r) {
                 const PacketRows::Fields f = rows.fields(int(r));
                 // && binds tighter than || in the expression, and the brackets spell that out: a
                 // traffic record with tcpPort 504 passes whatever its type, while one on another
                 // port needs type 4 and rs485Port 2 together.
                 if (trafficClass(f.packetClass)
                     && ((f.type == 4 && f.rs485Port == 2) || f.tcpPort == 504))
                     kept.push_back(r);
             }
         }},
        {"function and address", "fc == 3 && addr < 1000",
         [&rows, n](std::vector<std::uint32_t> &kept) {
             Decoder decoder;
             for (std::uint32_t r = 0; r < n; ++r) {
                 const ModbusFrame *frame = decoder.of(rows.fields(int(r)));
                 // The address is optional, so it is tested before it is read; a frame without one
                 // does not pass. With function 3, address 999 passes and 1000 does not.
                 if (frame && frame->function() == 3 && frame->address && *frame->address < 1000)
                     kept.push_back(r);
             }
         }},
        {"port, then the frame", "tcp == 502 && (fc == 16 || exception)",
         [&rows, n](std::vector<std::uint32_t> &kept) {
             Decoder decoder;
             for (std::uint32_t r = 0; r < n; ++r) {
                 const PacketRows::Fields f = rows.fields(int(r));
                 // The port is a field of the row and cheap to test, so frames of other ports are
                 // not decoded at all.
                 if (!trafficClass(f.packetClass) || f.tcpPort != 502)
                     continue;
                 const ModbusFrame *frame = decoder.of(f);
                 if (!frame)
                     continue;
                 if (frame->function() == 16
                     || (frame->isResponse() && frame->isException() && frame->exceptionCode))
                     kept.push_back(r);
             }
         }},
        {"status", "status == exception",
         [&list, n](std::vector<std::uint32_t> &kept) {
             for (std::uint32_t r = 0; r < n; ++r) {
                 const std::uint32_t e = list.exchangeOf(r);
                 // npos marks a record without an exchange and must be ruled out before the list
                 // is asked for a status.
                 if (e != ExchangeList::npos && list.status(e) == ExchangeStatus::Exception)
                     kept.push_back(r);
             }
         }},
        {"times", "rt > 500 || line > 200",
         [&list, n](std::vector<std::uint32_t> &kept) {
             for (std::uint32_t r = 0; r < n; ++r) {
                 const std::uint32_t e = list.exchangeOf(r);
                 if (e == ExchangeList::npos)
                     continue;
                 const std::optional<std::int64_t> total = list.totalMsecs(e);
                 // Either time may be missing. The continue keeps a record from being added twice:
                 // with a total of 600 ms and a line time of 250 ms both conditions hold, yet it
                 // is kept once.
                 if (total && *total > 500) {
                     kept.push_back(r);
                     continue;
                 }
                 const std::optional<std::int64_t> line = list.lineMsecs(e);
                 if (line && *line > 200)
                     kept.push_back(r);
             }
         }},
        {"text", "Исключение",
         [&rows, n](std::vector<std::uint32_t> &kept) {
             RowMatcher matcher(QStringLiteral("Исключение"));
             for (std::uint32_t r = 0; r < n; ++r) {
                 if (matcher.matches(rows.row(int(r))))
                     kept.push_back(r);
             }
         }},
        {"text and status", "Read Holding && status != ok",
         [&rows, &list, n](std::vector<std::uint32_t> &kept) {
             RowMatcher matcher(QStringLiteral("Read Holding"));
             for (std::uint32_t r = 0; r < n; ++r) {
                 const std::uint32_t e = list.exchangeOf(r);
                 // The status goes first although the expression names the text first, so a row is
                 // handed to the matcher only if its exchange is not Ok. A record without an
                 // exchange does not pass.
                 if (e != ExchangeList::npos && list.status(e) != ExchangeStatus::Ok
                     && matcher.matches(rows.row(int(r))))
                     kept.push_back(r);
             }
         }},
    };
}

void filterRun(benchmark::State &state, Case c)
{
    Window &w = window();
    // Parsing the expression is outside the timing; making the source and the matcher is inside.
    // An invalid expression throws instead of yielding a meaningless time.
    const Filter filter(c.expression);
    if (!filter.isValid())
        throw std::runtime_error(filter.error()->message);
    std::vector<std::uint32_t> kept;
    // Room for every row, so no growth of the result is timed; loopRun reserves the same.
    kept.reserve(std::size_t(w.rows.size()));
    timed(state, std::string("filter/") + c.name, [&] {
        kept.clear();
        // As the find bar would: a fresh matcher for the typed text.
        PacketRowsFilterSource source(w.rows, &w.exchanges);
        FilterMatcher matcher(filter, source);
        matcher.select(0, std::uint32_t(w.rows.size()), kept);
        // Keeps the compiler from dropping work whose result is not otherwise used inside the
        // loop.
        benchmark::DoNotOptimize(kept.data());
    });
    keptCounts[std::string("filter/") + c.name] = kept.size();
}

// Mirrors filterRun step by step, so that the ratio of the two compares the filter with the loop
// and nothing else.
void loopRun(benchmark::State &state, Case c)
{
    Window &w = window();
    std::vector<std::uint32_t> kept;
    kept.reserve(std::size_t(w.rows.size()));
    timed(state, std::string("loop/") + c.name, [&] {
        kept.clear();
        c.loop(kept);
        benchmark::DoNotOptimize(kept.data());
    });
    keptCounts[std::string("loop/") + c.name] = kept.size();
}

// What building the exchanges costs the window on top of its rows.
void appendRows(benchmark::State &state)
{
    const PacketList &packets = scale::decodedMillionLog();
    // The store and its statistics are made and destroyed inside the timed work, so freeing them
    // counts too; the same holds for the list in buildExchanges.
    timed(state, "build/rows", [&] {
        // The rows as the window's table keeps them, with their statistics.
        PacketRows rows;
        ModbusRowStats stats;
        for (const BasicPacket *packet : packets) {
            const int record = rows.append(*packet);
            if (record >= 0)
                stats.recordKept(rows, record, *packet);
            benchmark::DoNotOptimize(record);
        }
    });
}

void buildExchanges(benchmark::State &state)
{
    const PacketList &packets = scale::decodedMillionLog();
    timed(state, "build/exchanges", [&] {
        ExchangeList list;
        ExchangeBuilder builder(list.adder());
        // Counts every packet, also those that get no row, so these numbers may differ from the
        // window's. Here they only feed the timing.
        std::uint32_t record = 0;
        for (const BasicPacket *packet : packets)
            builder.add(ExchangeEvent::of(*packet, record++));
        builder.finish();
        benchmark::DoNotOptimize(list.size());
    });
}

std::size_t heapInUse()
{
    // The fields of mallinfo2 are size_t, so a count beyond 2 GB does not overflow as it would in
    // the int fields of mallinfo.
    return mallinfo2().uordblks;
}

// Bytes an exchange, as the allocator counts them, of a list of the log's exchanges.
double bytesAnExchange(bool linked)
{
    // Called before the first reading of the heap, so that building the window can never fall
    // between the two readings.
    const Window &w = window();
    malloc_trim(0);
    const std::size_t before = heapInUse();
    auto list = std::make_unique<ExchangeList>(linked);
    for (const Exchange &e : w.decided)
        list->add(e);
    const std::size_t after = heapInUse();
    // The growth of the heap over the exchanges added: 32,000,000 bytes for 500,000 exchanges give
    // 64.0. Spare capacity the list has allocated is included.
    const double bytes = double(after - before) / double(list->size());
    std::printf("%s: %u exchanges, %.1f bytes each (allocator), %.1f (heapBytes)\n",
                linked ? "list with the rows' links" : "list alone", list->size(), bytes,
                double(list->heapBytes()) / double(list->size()));
    return bytes;
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    for (const Case &c : cases()) {
        // The case is copied into the registered benchmark, so it outlives the temporary vector
        // this loop runs over.
        benchmark::RegisterBenchmark((std::string("loop/") + c.name).c_str(), loopRun, c)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("filter/") + c.name).c_str(), filterRun, c)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("build/rows", appendRows)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("build/exchanges", buildExchanges)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const Window &w = window();
    std::printf("\n%d rows, %u exchanges\n", w.rows.size(), w.exchanges.size());
    int status = 0;
    for (const Case &c : cases()) {
        const std::string f = std::string("filter/") + c.name;
        const std::string l = std::string("loop/") + c.name;
        // A benchmark filter on the command line may have left out either half of the pair.
        if (!msecs.count(f) || !msecs.count(l))
            continue;
        if (keptCounts[f] != keptCounts[l]) {
            std::printf("%s: the filter kept %zu records, the loop %zu\n", c.name, keptCounts[f],
                        keptCounts[l]);
            // Different counts are what makes the program fail; the ratio and the bytes are
            // printed beside their limits and do not change the exit code.
            status = 1;
        }
        std::printf("%-22s %-42s filter %7.1f ms, loop %7.1f ms, ratio %.2f (<= 1.5), %zu kept\n",
                    c.name, c.expression, msecs[f], msecs[l], msecs[f] / msecs[l], keptCounts[f]);
    }
    if (msecs.count("build/rows") && msecs.count("build/exchanges"))
        std::printf("building the exchanges %.0f ms, appending the rows %.0f ms: %.2f\n",
                    msecs["build/exchanges"], msecs["build/rows"],
                    msecs["build/exchanges"] / msecs["build/rows"]);
    // The list made by the first call is freed when it returns, so the second measures its own
    // list from a fresh reading.
    const double alone = bytesAnExchange(false);
    const double linked = bytesAnExchange(true);
    std::printf("bytes an exchange: %.1f alone, %.1f with the links (<= 64)\n", alone, linked);
    return status;
}
