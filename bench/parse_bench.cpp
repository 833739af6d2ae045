// Decoding speed of a realistic device stream: msgpack-c's own in-place unpack of every
// value (the floor) against PacketsQueue::parse into packets that are then deleted.
#include "diagnostics.h"
#include "packets.h"
#include "packetsqueue.h"
#include "valuescan.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

namespace {

constexpr int packetCount = 100000;

struct Stream {
    msgpack::sbuffer bytes;
    int packets = 0;
};

// About 5% connection events, 1% command responses, the rest TCP and RS-485 traffic with
// 8..20-byte buffers, as a busy gateway reports it.
const Stream &stream()
{
    static Stream s = [] {
        Stream made;
        msgpack::packer<msgpack::sbuffer> packer(made.bytes);
        std::mt19937 random(12345);
        std::uniform_int_distribution<int> percent(0, 99);
        std::uniform_int_distribution<int> bufferSize(8, 20);
        std::uniform_int_distribution<int> byte(0, 255);
        std::int64_t seconds = 1700000000;
        for (std::uint32_t id = 1; id <= packetCount; ++id) {
            int dice = percent(random);
            seconds += dice % 2;
            if (dice < 5) {
                EventConnection connection;
                connection.value102 = 1;
                connection.id = id;
                connection.timeSec = seconds;
                connection.timeMsec = std::uint16_t(id % 1000);
                connection.ipAddress = "192.168.1." + std::to_string(id % 250 + 1);
                connection.ipPort = 49152 + id % 16000;
                writePacket(packer, connection);
            } else if (dice < 6) {
                ResponseGeneric response;
                response.value102 = 1;
                response.value501 = 1;
                response.value502 = 0;
                writePacket(packer, response);
            } else {
                static const std::uint32_t types[] = {TcpRequest, TcpResponse, SerialRequest, SerialResponse};
                EventTCPRequest request;
                request.type = types[dice % 4];
                request.value102 = 1;
                request.id = id;
                request.timeSec = seconds;
                request.timeMsec = std::uint16_t(id % 1000);
                request.clientAddress = "192.168.1." + std::to_string(id % 250 + 1);
                request.tcpPort = std::uint16_t(501 + dice % 4);
                request.rs485Port = std::uint8_t(1 + dice % 4);
                request.buffer.resize(std::size_t(bufferSize(random)));
                for (auto &b : request.buffer)
                    b = std::uint8_t(byte(random));
                writePacket(packer, request);
            }
            ++made.packets;
        }
        return made;
    }();
    return s;
}

bool referenceAll(msgpack::type::object_type, std::size_t, void *)
{
    return true;
}

void perPacket(benchmark::State &state)
{
    state.counters["ns/packet"] = benchmark::Counter(
        double(stream().packets), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// (a) msgpack-c's in-place unpack of every value, each into its own zone, nothing else.
void floorUnpack(benchmark::State &state)
{
    const Stream &s = stream();
    for (auto _ : state) {
        std::size_t offset = 0;
        while (offset < s.bytes.size()) {
            msgpack::object_handle handle = msgpack::unpack(s.bytes.data(), s.bytes.size(), offset, referenceAll);
            benchmark::DoNotOptimize(handle.get().type);
        }
    }
    perPacket(state);
}

// (a') the same with one zone emptied between values: the cheapest way msgpack-c offers.
void floorUnpackOneZone(benchmark::State &state)
{
    const Stream &s = stream();
    for (auto _ : state) {
        msgpack::zone zone;
        std::size_t offset = 0;
        bool referenced = false;
        while (offset < s.bytes.size()) {
            zone.clear();
            msgpack::object value = msgpack::unpack(zone, s.bytes.data(), s.bytes.size(), offset,
                                                    referenced, referenceAll);
            benchmark::DoNotOptimize(value.type);
        }
    }
    perPacket(state);
}

// The hostile-input guard alone: the extent of every value.
void scanOnly(benchmark::State &state)
{
    const Stream &s = stream();
    const auto *bytes = reinterpret_cast<const unsigned char *>(s.bytes.data());
    for (auto _ : state) {
        std::size_t offset = 0;
        while (offset < s.bytes.size()) {
            std::size_t extent = 0;
            scanValue(bytes + offset, s.bytes.size() - offset, extent);
            offset += extent;
        }
        benchmark::DoNotOptimize(offset);
    }
    perPacket(state);
}

// (b) the decoder: the whole block into packets, then deleting them.
void parseAndDelete(benchmark::State &state)
{
    const Stream &s = stream();
    PacketsQueue queue;
    // One list for the whole program: a list this size made for every run of the benchmark
    // would make the C library merge all the packets freed before it, twice a run, which
    // neither decoding nor deleting costs.
    static PacketList packets;
    packets.reserve(std::size_t(s.packets));
    for (auto _ : state) {
        queue.parse(s.bytes.data(), std::int32_t(s.bytes.size()), packets);
        deletePackets(packets);
    }
    perPacket(state);
}

// The machine is shared: each figure is the best of many short repetitions.
BENCHMARK(floorUnpack)->Unit(benchmark::kMillisecond)->Repetitions(15)->MinTime(0.1);
BENCHMARK(floorUnpackOneZone)->Unit(benchmark::kMillisecond)->Repetitions(15)->MinTime(0.1);
BENCHMARK(scanOnly)->Unit(benchmark::kMillisecond)->Repetitions(15)->MinTime(0.1);
BENCHMARK(parseAndDelete)->Unit(benchmark::kMillisecond)->Repetitions(15)->MinTime(0.1);

// Keeps the best ns per packet of every benchmark so that the ratios can be printed after
// the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            auto counter = run.counters.find("ns/packet");
            if (counter == run.counters.end() || run.run_type != Run::RT_Iteration)
                continue;
            double ns = counter->second.value * 1e9;
            auto best = nsPerPacket.find(run.run_name.function_name);
            if (best == nsPerPacket.end() || ns < best->second)
                nsPerPacket[run.run_name.function_name] = ns;
        }
    }
    std::map<std::string, double> nsPerPacket;
};

} // namespace

int main(int argc, char **argv)
{
    // the connection events' lines would flood the terminal; they still cost their write
    std::FILE *sink = std::fopen("/dev/null", "w");
    setDiagnosticOutput(sink);
    std::printf("stream: %d packets, %zu bytes\n", stream().packets, stream().bytes.size());

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto &ns = reporter.nsPerPacket;
    for (const auto &figure : ns)
        std::printf("best ns per packet, %s: %.1f\n", figure.first.c_str(), figure.second);
    if (ns.count("floorUnpack") && ns.count("parseAndDelete"))
        std::printf("ratio parseAndDelete/floorUnpack %.2f\n", ns["parseAndDelete"] / ns["floorUnpack"]);
    if (ns.count("floorUnpackOneZone") && ns.count("parseAndDelete"))
        std::printf("ratio parseAndDelete/floorUnpackOneZone %.2f\n",
                    ns["parseAndDelete"] / ns["floorUnpackOneZone"]);
    setDiagnosticOutput(nullptr);
    std::fclose(sink);
    return 0;
}
