// "Открыть запись...": the simulator's million-packet log cut into a recorder's folder of
// files, an eighth of its time opened in a window, against opening a log that holds just
// those packets; and the whole folder against the whole log. Figures: wall time per open and
// the peak resident memory the open adds. Reading streams the files, so the part costs what
// its own packets cost, whatever the folder holds besides.

#include "scale.h"
#include "windowbench.h"

#include "basicevent.h"
#include "logreader.h"
#include "packetsform.h"
#include "recordeddevices.h"
#include "recordingfolder.h"
#include "valuescan.h"

#include <QApplication>
#include <QDir>
#include <QTableWidget>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// The recorder's files of the benchmark; smaller than its default 64 MiB, so that the log
// makes ten of them.
const qint64 fileBytes = qint64(8) << 20;

// For the window opens, peakMb is the growth over the resident size at the start, not an absolute
// size. The "list" and "decode last" entries fill in seconds alone.
struct Figures {
    double seconds = 0;
    double peakMb = 0;
    double rows = 0;
};

// Keyed by the short names the benchmarks pass in. main() looks the same names up after the run,
// so a name changed in one place must change in the other.
std::map<std::string, Figures> results;

QString benchDir()
{
    return QStringLiteral(ZVB_BENCH_DIR);
}

// The folder, made once from the million-packet log: whole values, about fileBytes a file.
QString folder()
{
    static const QString path = [] {
        const QString out = benchDir() + QStringLiteral("/recording");
        // A folder that already lists files is taken as it stands, so a new fileBytes has no
        // effect until the old folder is removed.
        if (QDir(out).exists() && !listFolder(out).files.isEmpty())
            return out;
        QDir().mkpath(out);
        QFile in(scale::millionLog(benchDir()));
        if (!in.open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot read the log");
        const QByteArray log = in.readAll();
        const auto *bytes = reinterpret_cast<const unsigned char *>(log.constData());
        std::size_t start = 0, offset = 0;
        int n = 0;
        while (offset < std::size_t(log.size())) {
            std::size_t extent = 0;
            // The scan gives the length of the value at offset, so the position moves from one
            // value's end to the next and a cut cannot fall inside a value.
            if (scanValue(bytes + offset, log.size() - offset, extent) != ValueScan::Complete)
                throw std::runtime_error("the log is not whole values");
            offset += extent;
            // A file ends with the first value that brings it to fileBytes or past it; the last
            // file takes what remains. With the limit at 8,388,608 bytes, a value ending at
            // 8,388,600 keeps the file open, and the next one, ending at 8,388,650, closes it.
            if (offset - start >= std::size_t(fileBytes) || offset == std::size_t(log.size())) {
                // The counter is padded to two digits, so the names sort in log order up to 100
                // files: 0 gives sim-20251221-100000.zvb, 1 gives sim-20251221-100001.zvb. The
                // "sim" prefix is the device name selection() asks for.
                QFile file(
                    out + QStringLiteral("/sim-20251221-1000%1.zvb").arg(n++, 2, 10, QChar('0')));
                if (!file.open(QIODevice::WriteOnly)
                    || file.write(log.constData() + start, qint64(offset - start))
                           != qint64(offset - start))
                    throw std::runtime_error("cannot write the folder");
                start = offset;
            }
        }
        return out;
    }();
    return path;
}

// The times of the log's events, in order.
std::vector<qint64> eventTimes()
{
    std::vector<qint64> times;
    LogReader reader;
    QString reason;
    if (!reader.open(scale::millionLog(benchDir()), true, reason))
        throw std::runtime_error("cannot read the log");
    PacketList packets;
    for (;;) {
        const LogReader::Piece piece = reader.read(packets);
        // The piece's packets are used before its outcome is looked at, so those that come with
        // the final piece count too.
        for (const BasicPacket *packet : packets) {
            if (auto *event = dynamic_cast<const BasicEvent *>(packet))
                times.push_back(eventMsecs(*event));
        }
        // The list is reused for the next piece, so its packets are freed here, once their times
        // have been copied out.
        deletePackets(packets);
        if (piece.outcome != LogReader::Outcome::More)
            return times;
    }
}

// Passes every file of the device in both cases; the part differs from the whole by its time
// bounds alone.
RecordingSelection selection(bool part)
{
    // Decoding the log for its times is slow, so it happens on the first call and both kinds of
    // selection share the result.
    static const std::vector<qint64> times = eventTimes();
    RecordingSelection chosen;
    chosen.folder = folder();
    chosen.device = QStringLiteral("sim");
    for (const RecordingFile &file : listFolder(chosen.folder).filesOf(chosen.device))
        chosen.files << file.path;
    const std::size_t n = times.size();
    // From 7/16 to 9/16 of the events is 2/16, an eighth, taken around the middle of the log: of
    // 1,600 events, the bounds are the times of numbers 700 and 900. The whole ends one past the
    // last event's time, so that event lies before the bound.
    chosen.since = part ? times[n * 7 / 16] : times.front();
    chosen.until = part ? times[n * 9 / 16] : times.back() + 1;
    return chosen;
}

// Must run while the peak since restartPeak() is still that of this open. The sizes come in KiB,
// so a growth of 204,800 is kept as 200. A second call with the same name replaces the first
// figures.
void record(benchmark::State &state, const char *name, double seconds, long startKb, int rows)
{
    Figures f;
    f.seconds = seconds;
    f.peakMb = double(scale::peakResidentKb() - startKb) / 1024.0;
    f.rows = rows;
    results[name] = f;
    state.SetIterationTime(seconds);
    state.counters["peak_MB"] = f.peakMb;
    state.counters["rows"] = rows;
}

// A window without the table gives -1, which shows up in the rows counter instead of crashing the
// run.
int rowsOf(PacketsForm *window)
{
    auto *table = window->findChild<QTableWidget *>(QStringLiteral("tableWidget"));
    return table ? table->rowCount() : -1;
}

// The part alone as a log, saved by a window that opened it.
QString partLog()
{
    static const QString path = [] {
        const QString file = benchDir() + QStringLiteral("/recording-part.zvb");
        PacketsForm window;
        // The same selection as partOfTheFolder() opens, so both sides of the comparison hold the
        // same packets. Unlike the folder, this file is written anew in each process.
        window.loadRecording(selection(true));
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly)
            || out.write(window.logData()) != window.logData().size())
            throw std::runtime_error("cannot write the part");
        return file;
    }();
    return path;
}

// A file window filled by `load`, timed from its making to its first paint.
template <typename Load>
void openWindow(benchmark::State &state, const char *name, Load load)
{
    for (auto _ : state) {
        // Taken before the window exists, so that the window's own memory counts as well as that
        // of its packets.
        const long startKb = scale::restartPeak();
        QElapsedTimer clock;
        clock.start();
        auto *window = new PacketsForm;
        load(window);
        window->show();
        // show() leaves the painting to the event loop; without this turn the clock would stop
        // before the rows are drawn.
        QCoreApplication::processEvents();
        record(state, name, clock.nsecsElapsed() / 1e9, startKb, rowsOf(window));
        state.PauseTiming();
        delete window;
        state.ResumeTiming();
    }
}

void partOfTheFolder(benchmark::State &state)
{
    // Chosen ahead of the loop, so that neither reading the event times nor listing the folder
    // enters the measured open.
    const RecordingSelection chosen = selection(true);
    openWindow(state, "part", [&](PacketsForm *window) { window->loadRecording(chosen); });
}

void partAlone(benchmark::State &state)
{
    const QString path = partLog();
    openWindow(state, "part log", [&](PacketsForm *window) { window->loadLogFile(path); });
}

void wholeFolder(benchmark::State &state)
{
    const RecordingSelection chosen = selection(false);
    openWindow(state, "whole", [&](PacketsForm *window) { window->loadRecording(chosen); });
}

void wholeLog(benchmark::State &state)
{
    const QString path = scale::millionLog(benchDir());
    openWindow(state, "whole log", [&](PacketsForm *window) { window->loadLogFile(path); });
}

// What the dialog reads to list the folder's devices with their first and last events,
// against finding the last event by decoding the last file whole.
void listDevices(benchmark::State &state)
{
    const QString path = folder();
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        const QList<RecordedDevice> devices = recordedDevices(listFolder(path));
        const double seconds = clock.nsecsElapsed() / 1e9;
        // The files all carry one device's name, so any other count means the listing went wrong.
        // The check comes after the clock is read and costs the figure nothing.
        if (devices.size() != 1 || !devices.first().last)
            state.SkipWithError("no device found");
        state.SetIterationTime(seconds);
        // Each iteration adds its share, so the sum ends as the mean: 20 iterations of 4 ms add
        // 0.2 ms each and give 4 ms.
        results["list"].seconds += seconds / double(state.max_iterations);
    }
}

void decodeLastFile(benchmark::State &state)
{
    const QList<RecordingFile> files = listFolder(folder()).files;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        // A new reader for each iteration, so opening the file is timed along with decoding it.
        LogReader reader;
        QString reason;
        reader.open(files.last().path, true, reason);
        PacketList packets;
        qint64 last = -1;
        for (;;) {
            const LogReader::Piece piece = reader.read(packets);
            for (const BasicPacket *packet : packets) {
                if (auto *event = dynamic_cast<const BasicEvent *>(packet))
                    last = eventMsecs(*event);
            }
            deletePackets(packets);
            if (piece.outcome != LogReader::Outcome::More)
                break;
        }
        const double seconds = clock.nsecsElapsed() / 1e9;
        // Nothing else reads the time found, so this keeps the compiler from dropping the work
        // that yields it.
        benchmark::DoNotOptimize(last);
        state.SetIterationTime(seconds);
        results["decode last"].seconds += seconds / double(state.max_iterations);
    }
}

} // namespace

// The fixed count matters to the mean kept in results: if the library searched for a count by
// itself, its trial runs would add their shares to the same sum.
BENCHMARK(listDevices)
    ->Name("recording/list_devices")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK(decodeLastFile)
    ->Name("recording/decode_the_last_file")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
// One open per run, since record() keeps just the latest figures under a name.
BENCHMARK(partAlone)
    ->Name("recording/eighth_as_one_log")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(partOfTheFolder)
    ->Name("recording/eighth_of_the_folder")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(wholeLog)
    ->Name("recording/whole_log")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(wholeFolder)
    ->Name("recording/whole_folder")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

int main(int argc, char **argv)
{
    windowbench::prepare();
    QApplication app(argc, argv);
    // Both inputs are made before any benchmark starts, so the memory and time of making them stay
    // out of the figures. partLog() builds a window and therefore needs the QApplication above.
    folder();
    partLog();

    if (!windowbench::run(argc, argv))
        return 1;

    // Looks a name up without operator[], which would insert an empty entry for a benchmark the
    // command line filtered out and lead to ratios of zeros.
    const auto has = [](const char *name) { return results.count(name) != 0; };
    if (has("list") && has("decode last"))
        std::printf("\nlisting the devices with their first and last events: %.2f ms; decoding "
                    "the last file whole: %.2f ms; ratio %.3f\n",
                    results["list"].seconds * 1000, results["decode last"].seconds * 1000,
                    results["list"].seconds / results["decode last"].seconds);
    // The folder's entry comes first and the single log's second, so a ratio above 1 means the
    // folder costs more: 0.50 s against 0.40 s prints 1.25.
    const std::pair<const char *, const char *> pairs[] = {{"part", "part log"},
                                                           {"whole", "whole log"}};
    for (const auto &pair : pairs) {
        if (!has(pair.first) || !has(pair.second))
            continue;
        const Figures &r = results[pair.first];
        const Figures &l = results[pair.second];
        // The file count is the whole folder's on both lines, as the eighth is also chosen out of
        // every file.
        std::printf("\n%s: %zu files, %.0f rows, %.2f s, peak +%.0f MB; the same rows as one "
                    "log: %.0f rows, %.2f s, peak +%.0f MB; ratio time %.2f, memory %.2f\n",
                    pair.first == std::string("part") ? "an eighth of the folder"
                                                      : "the whole folder",
                    std::size_t(listFolder(folder()).files.size()), r.rows, r.seconds, r.peakMb,
                    l.rows, l.seconds, l.peakMb, r.seconds / l.seconds, r.peakMb / l.peakMb);
    }
    return 0;
}
