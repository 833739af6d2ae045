#pragma once

// Shared pieces of the benchmarks at scale: memory figures from /proc, the simulator as a
// child process, and the million-packet log it makes (once per build folder).

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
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

inline long residentKb() { return statusKb("VmRSS"); }
inline long peakResidentKb() { return statusKb("VmHWM"); }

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

inline QString simulatorPath()
{
    const QByteArray fromEnv = qgetenv("ZVB_SIM");
    if (!fromEnv.isEmpty())
        return QString::fromLocal8Bit(fromEnv);
    return QStringLiteral(ZVB_SIM_PATH);
}

// The simulator as a child on 127.0.0.1 with a port of its own choosing.
class Simulator {
public:
    explicit Simulator(const QStringList &arguments)
    {
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.setReadChannel(QProcess::StandardOutput);
        process.start(simulatorPath(),
                      QStringList{"--address", "127.0.0.1", "--port", "0"} + arguments);
        if (!process.waitForStarted())
            throw std::runtime_error("the simulator does not start: "
                                     + process.errorString().toStdString());
        const QRegularExpression number(QStringLiteral("(\\d+)\\s*$"));
        while (port == 0) {
            if (!process.canReadLine() && !process.waitForReadyRead(10000))
                throw std::runtime_error("the simulator printed no port");
            while (port == 0 && process.canReadLine()) {
                const auto match = number.match(QString::fromLocal8Bit(process.readLine()));
                if (match.hasMatch())
                    port = quint16(match.captured(1).toUInt());
            }
        }
    }

    ~Simulator() { finish(); }

    // Stops the simulator and returns its log (standard error).
    QString finish()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(5000)) {
                process.kill();
                process.waitForFinished();
            }
        }
        return QString::fromLocal8Bit(process.readAllStandardError());
    }

    // Its own count of the events it made, from the line it logs when it stops.
    static qint64 generatedEvents(const QString &log)
    {
        const auto match = QRegularExpression(QStringLiteral("(\\d+) events generated")).match(log);
        return match.hasMatch() ? match.captured(1).toLongLong() : -1;
    }

    quint16 port = 0;
    QProcess process;
};

// The million-packet log in `folder`, made on first use by the simulator as one reply (the
// status and a million events, fixed by the seed and the clock).
inline QString millionLog(const QString &folder)
{
    static const QString path = [&folder] {
        const QString file = folder + QStringLiteral("/million.zvb");
        if (!QFileInfo::exists(file)) {
            std::fprintf(stderr, "Making %s with the simulator...\n", qPrintable(file));
            QProcess sim;
            sim.setStandardOutputFile(file + QStringLiteral(".part"));
            sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            sim.start(simulatorPath(), {"--once", "--seed", "1", "--clock", "1766300000000",
                                        "--max-events", QString::number(millionPackets)});
            if (!sim.waitForFinished(600000) || sim.exitStatus() != QProcess::NormalExit
                || sim.exitCode() != 0)
                throw std::runtime_error("the simulator did not make the log");
            QFile::rename(file + QStringLiteral(".part"), file);
        }
        return file;
    }();
    return path;
}

} // namespace scale
