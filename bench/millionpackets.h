#pragma once

// The simulator's million-packet log, decoded, for the benchmarks that fill windows with it.

#include "scale.h"

#include "packetsqueue.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <cstddef>
#include <stdexcept>

namespace scale {

// The simulator's million-packet log, decoded once and kept for the whole run.
inline const PacketList &decodedMillionLog()
{
    static const PacketList packets = [] {
        QFile file(scale::millionLog(QStringLiteral(ZVB_BENCH_DIR)));
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot read the log");
        const QByteArray bytes = file.readAll();
        PacketList decoded;
        PacketsQueue().parse(bytes.constData(), bytes.size(), decoded);
        return decoded;
    }();
    return packets;
}

// `count` of those packets from `from` on (fewer at the end), still owned by the list above.
inline PacketList decodedPackets(std::size_t from, std::size_t count)
{
    const PacketList &all = decodedMillionLog();
    from = std::min(from, all.size());
    return PacketList(all.begin() + std::ptrdiff_t(from),
                      all.begin() + std::ptrdiff_t(std::min(all.size(), from + count)));
}

} // namespace scale
