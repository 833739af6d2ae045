#pragma once

// Shared pieces of the benchmarks at scale: memory figures from /proc and the million-packet
// log the simulator makes (once per build folder).

#include "simulator.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <malloc.h>

#if __has_include("packetpool.h")
#include "packetpool.h"
#define ZVB_SCALE_PACKET_POOL 1
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace scale {

constexpr int millionPackets = 1000000;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
inline long statusKb(const char *field)
{
    std::FILE *status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    long value = -1;
    const size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            value = std::strtol(line + length + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return value;
}

inline long residentKb()
{
    return statusKb("VmRSS");
}
inline long peakResidentKb()
{
    return statusKb("VmHWM");
}

// Gives freed heap back to the system and restarts the peak at the current resident size,
// so that the next figure belongs to the next piece of work alone.
inline long restartPeak()
{
#ifdef ZVB_SCALE_PACKET_POOL
    packetpool::trim(); // the packets of an earlier run, kept for reuse, would not be counted
#endif
    malloc_trim(0);
    if (std::FILE *refs = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", refs);
        std::fclose(refs);
    }
    return residentKb();
}

// The million-packet log in `folder`, made on first use by the simulator as one reply (the
// status and a million events, fixed by the seed and the clock).
inline QString millionLog(const QString &folder)
{
    static const QString path = [&folder] {
        const QString file = folder + QStringLiteral("/million.zvb");
        if (!QFileInfo::exists(file)) {
            std::fprintf(stderr, "Making %s with the simulator...\n", qPrintable(file));
            if (!Simulator::onceToFile({"--seed", "1", "--clock", "1766300000000", "--max-events",
                                        QString::number(millionPackets)},
                                       file + QStringLiteral(".part"), 600000))
                throw std::runtime_error("the simulator did not make the log");
            QFile::rename(file + QStringLiteral(".part"), file);
        }
        return file;
    }();
    return path;
}

} // namespace scale
