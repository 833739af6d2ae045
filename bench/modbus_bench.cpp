// The Modbus decoder (what a tool tip or zvb-dump --decode costs a frame) against the hex text
// that the device window already makes for every row of the same frames; and the counting
// (decode and statistics, pairing each response with its request) that the window does for
// every traffic row as it arrives.
#include "modbus.h"
#include "modbusstats.h"
#include "packets.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Measures the cost per frame of four jobs over one fixed list of Modbus frames: making the hex
// text, decoding, decoding with a summary, and decoding with counting. frames() builds the list
// once, and run() times a job over it and leaves the nanoseconds per frame in nsPerFrame under a
// short key. After the benchmarks, main() reads those keys and prints each cost relative to the
// hex text.
struct Frame {
    ModbusKind kind;
    EventTCPRequest event; // only its buffer and bufferHex() are used
};

// Takes two digits at a time, so "0A" becomes 10; an odd last digit is dropped.
std::vector<std::uint8_t> bytes(const char *hex)
{
    std::vector<std::uint8_t> out;
    for (const char *p = hex; p[0] && p[1]; p += 2)
        out.push_back(std::uint8_t(std::stoi(std::string(p, 2), nullptr, 16)));
    return out;
}

// A gateway's mix: reads of 1..20 registers, writes, and their RTU twins.
const std::vector<Frame> &frames()
{
    static const std::vector<Frame> made = [] {
        std::vector<Frame> list;
        // The fixed seed repeats the same sequence in every run, which keeps runs comparable.
        std::mt19937 random(7);
        std::uniform_int_distribution<int> registers(1, 20);
        for (int i = 0; i < 1000; ++i) {
            const int n = registers(random);
            std::vector<std::uint8_t> response = bytes("0011000000000103");
            // The low byte of the length field counts what follows it: unit, function, byte count
            // and 2 * n data bytes. For n = 10 that is 23; the largest, 43 for n = 20, still fits,
            // so the high byte stays 0.
            response[5] = std::uint8_t(3 + 2 * n);
            response.push_back(std::uint8_t(2 * n));
            for (int r = 0; r < 2 * n; ++r)
                response.push_back(std::uint8_t(random()));
            Frame request{ModbusKind::TcpRequest, {}};
            request.event.buffer = bytes("00110000000601030064000A");
            Frame answer{ModbusKind::TcpResponse, {}};
            answer.event.buffer = response;
            Frame rtu{ModbusKind::RtuRequest, {}};
            rtu.event.buffer = bytes("01100001000204000A0102C6F0");
            Frame rtuAnswer{ModbusKind::RtuResponse, {}};
            rtuAnswer.event.buffer = bytes("01030600AE415652434049AD");
            // Each request goes in ahead of its answer, because decodeAndCount() feeds the list to
            // the statistics in this order. The 1000 rounds give 4000 frames.
            list.push_back(request);
            list.push_back(answer);
            list.push_back(rtu);
            list.push_back(rtuAnswer);
        }
        return list;
    }();
    return made;
}

std::map<std::string, double> nsPerFrame;

template <typename F>
void run(benchmark::State &state, const char *name, F work)
{
    // Fetched before the clock starts, so building the list is not counted.
    const std::vector<Frame> &list = frames();
    std::size_t done = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (const Frame &frame : list)
            work(frame);
        done += list.size();
    }
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    // The library may call a benchmark several times while it settles the number of iterations;
    // each call overwrites the entry, so the last one stays. 4000 frames in 400,000 ns give 100
    // ns.
    nsPerFrame[name] = ns / double(done);
    state.SetItemsProcessed(std::int64_t(done));
}

void hexText(benchmark::State &state)
{
    run(state, "hex", [](const Frame &f) { benchmark::DoNotOptimize(f.event.bufferHex()); });
}

void decode(benchmark::State &state)
{
    run(state, "decode", [](const Frame &f) {
        benchmark::DoNotOptimize(
            decodeModbus(f.kind, f.event.buffer.data(), f.event.buffer.size()));
    });
}

void decodeAndSummary(benchmark::State &state)
{
    // Decodes afresh, so this figure contains the cost that decode() measures.
    run(state, "summary", [](const Frame &f) {
        benchmark::DoNotOptimize(
            modbusSummary(decodeModbus(f.kind, f.event.buffer.data(), f.event.buffer.size())));
    });
}

void decodeAndCount(benchmark::State &state)
{
    // The statistics and the frame live through the whole loop, so the counts build up across
    // passes over the list.
    ModbusStats stats;
    std::int64_t msecs = 0;
    const std::string client = "192.168.1.10:50312";
    ModbusFrame frame;
    run(state, "count", [&](const Frame &f) {
        decodeModbus(f.kind, f.event.buffer.data(), f.event.buffer.size(), frame);
        // Time moves on 17 ms a frame and never goes back, so an answer comes 17 ms after its
        // request and one pass covers 68,000 ms.
        msecs += 17;
        benchmark::DoNotOptimize(stats.add(frame, client, 502, 1, msecs));
    });
}

} // namespace

BENCHMARK(hexText)->Name("modbus/buffer_hex_baseline");
BENCHMARK(decode)->Name("modbus/decode");
BENCHMARK(decodeAndSummary)->Name("modbus/decode_and_summary");
BENCHMARK(decodeAndCount)->Name("modbus/decode_and_count");

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The filter may have left some out; the ratios need all three, while the counting line is
    // printed only if it ran too.
    if (nsPerFrame.count("hex") && nsPerFrame.count("decode") && nsPerFrame.count("summary")) {
        const double hex = nsPerFrame["hex"];
        std::printf("\nper frame: hex text %.0f ns, decode %.0f ns, decode and summary %.0f ns\n",
                    hex, nsPerFrame["decode"], nsPerFrame["summary"]);
        std::printf("decode / hex text %.2f, decode and summary / hex text %.2f\n",
                    nsPerFrame["decode"] / hex, nsPerFrame["summary"] / hex);
        if (nsPerFrame.count("count"))
            std::printf("decode and count %.0f ns, / hex text %.2f\n", nsPerFrame["count"],
                        nsPerFrame["count"] / hex);
    }
    return 0;
}
