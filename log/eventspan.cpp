#include "eventspan.h"

#include "basicevent.h"
#include "diagnostics.h"
#include "logreader.h"
#include "packetsqueue.h"
#include "valuescan.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const qulonglong quickBytes = qulonglong(1) << 20;

// Reading a file's ends to describe it is no decoding of its records: the protocol's lines
// ("Creating EventConnection", ...) stay for the records themselves.
class QuietDiagnostics {
public:
    QuietDiagnostics() : shown(diagnosticsShown()) { setDiagnosticsShown(false); }
    ~QuietDiagnostics() { setDiagnosticsShown(shown); }
    QuietDiagnostics(const QuietDiagnostics &) = delete;
    QuietDiagnostics &operator=(const QuietDiagnostics &) = delete;

private:
    bool shown;
};

std::optional<qint64> eventTime(const BasicPacket *packet)
{
    if (auto *event = dynamic_cast<const BasicEvent *>(packet))
        return eventMsecs(*event);
    return std::nullopt;
}

// Through the reader from the file's start: its first event, or its last one. The first
// event is nearly always in the first few hundred bytes: a folder of thousands of files is
// then passed over reading a page of each.
std::optional<qint64> readEvents(const QString &path, bool first, qulonglong most)
{
    LogReader reader(first ? std::size_t(4) << 10 : std::size_t(1) << 20);
    QString reason;
    if (!reader.open(path, true, reason))
        return std::nullopt;
    std::optional<qint64> found;
    PacketList packets;
    for (;;) {
        const LogReader::Piece piece = reader.read(packets);
        for (const BasicPacket *packet : packets) {
            if (const std::optional<qint64> time = eventTime(packet)) {
                found = time;
                if (first)
                    break;
            }
        }
        deletePackets(packets);
        if ((first && found) || piece.outcome != LogReader::Outcome::More
            || reader.bytesRead() >= most)
            return found;
    }
}

// A packet is an array of two: 0x92, or the longer forms of the same count.
bool startsPacket(const unsigned char *data, std::size_t size)
{
    if (data[0] == 0x92)
        return true;
    if (data[0] == 0xDC)
        return size >= 3 && data[1] == 0 && data[2] == 2;
    if (data[0] == 0xDD)
        return size >= 5 && data[1] == 0 && data[2] == 0 && data[3] == 0 && data[4] == 2;
    return false;
}

bool startsArray(unsigned char byte)
{
    return (byte >= 0x90 && byte <= 0x9F) || byte == 0xDC || byte == 0xDD;
}

// Whether values follow one another from `offset` to the block's end, each an array, the
// last one perhaps cut off by the end. `budget` bounds the bytes scanned over all tries.
bool chainsToEnd(const unsigned char *data, std::size_t size, std::size_t offset,
                 std::size_t &budget)
{
    while (offset < size) {
        if (!startsArray(data[offset]))
            return false;
        std::size_t extent = 0;
        const ValueScan scan = scanValue(data + offset, size - offset, extent);
        if (scan == ValueScan::Incomplete)
            return true;
        if (scan == ValueScan::Malformed || extent > budget)
            return false;
        budget -= extent;
        offset += extent;
    }
    return true;
}

// The last event of the packets that end a block read from the middle of a file: from the
// first place where values chain to the end and decode as packets. False when none is found.
bool lastInTail(const std::vector<char> &block, std::optional<qint64> &found)
{
    const auto *data = reinterpret_cast<const unsigned char *>(block.data());
    const std::size_t size = block.size();
    std::size_t budget = 32 * size;
    PacketsQueue queue;
    for (std::size_t offset = 0; offset < size && budget > 0; ++offset) {
        if (!startsPacket(data + offset, size - offset) || !chainsToEnd(data, size, offset, budget))
            continue;
        PacketList packets;
        std::int32_t notArray = -1;
        bool whole = true;
        try {
            queue.parse(block.data() + offset, std::int32_t(size - offset), packets, nullptr,
                        &notArray);
        } catch (const std::exception &) {
            whole = false;
        }
        whole = whole && notArray < 0 && !packets.empty();
        if (whole) {
            for (const BasicPacket *packet : packets) {
                if (const std::optional<qint64> time = eventTime(packet))
                    found = time;
            }
        }
        deletePackets(packets);
        if (whole)
            return true;
    }
    return false;
}

} // namespace

std::optional<qint64> firstEventTime(const QString &path, SpanReading how)
{
    const QuietDiagnostics quiet;
    return readEvents(path, true,
                      how == SpanReading::Quick ? quickBytes
                                                : std::numeric_limits<qulonglong>::max());
}

std::optional<qint64> lastEventTime(const QString &path, SpanReading how)
{
    const QuietDiagnostics quiet;
    int fd;
    do {
        fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::nullopt;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    const qint64 size = qint64(info.st_size);
    std::vector<char> block;
    for (const qint64 window : {qint64(4) << 10, qint64(64) << 10, qint64(quickBytes)}) {
        const qint64 start = std::max<qint64>(0, size - window);
        block.resize(std::size_t(size - start));
        std::size_t done = 0;
        while (done < block.size()) {
            const ssize_t n =
                ::pread(fd, block.data() + done, block.size() - done, off_t(start) + off_t(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += std::size_t(n);
        }
        block.resize(done);
        if (start == 0)
            break; // the whole file is in the block: read it from its start below
        std::optional<qint64> found;
        if (lastInTail(block, found) && found) {
            ::close(fd);
            return found;
        }
    }
    ::close(fd);
    if (how == SpanReading::Quick && size > qint64(quickBytes))
        return std::nullopt;
    return readEvents(path, false, std::numeric_limits<qulonglong>::max());
}

bool mayHoldEvents(const QString &path, qint64 since, qint64 until)
{
    const std::optional<qint64> first = firstEventTime(path, SpanReading::Quick);
    if (!first)
        return true;
    const std::optional<qint64> last = lastEventTime(path, SpanReading::Quick);
    if (!last)
        return true;
    const qint64 low = std::min(*first, *last);
    const qint64 high = std::max(*first, *last);
    return high >= since && low < until;
}
