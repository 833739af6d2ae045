#pragma once

// zvb-record as the benchmarks run it: its path, its devices' names, the events its files hold, its
// resident memory and CPU time from /proc sampled while the event loop runs, and a child whose file
// size limit can be set and raised.

#include "simulator.h"

#include "basicevent.h"
#include "packetstream.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace recorderrun {

inline QString recorderPath()
{
    const QByteArray fromEnv = qgetenv("ZVB_RECORD");
    return fromEnv.isEmpty() ? QStringLiteral(ZVB_RECORD_PATH) : QString::fromLocal8Bit(fromEnv);
}

inline QString deviceOf(const Simulator &sim)
{
    return QStringLiteral("127.0.0.1:%1").arg(sim.port());
}

inline QString labelOf(quint16 port)
{
    return QStringLiteral("127.0.0.1_%1").arg(port);
}

// Distinct event ids in the device's files; `problems` counts files that are not whole
// packets.
inline std::size_t recordedEvents(const QString &folder, const QString &label, int &problems)
{
    std::unordered_set<quint32> ids;
    problems = 0;
    for (const QFileInfo &info :
         QDir(folder).entryInfoList({label + "-*.zvb"}, QDir::Files, QDir::Name)) {
        QFile file(info.filePath());
        if (!file.open(QIODevice::ReadOnly)) {
            ++problems;
            continue;
        }
        const QByteArray data = file.readAll();
        PacketStream stream(PacketStream::Joining::File);
        PacketList packets;
        const PacketStream::Result result = stream.feed(data.constData(), data.size(), packets);
        if (!result.error.empty() || result.dropped() || result.kept)
            ++problems;
        for (BasicPacket *packet : packets)
            if (auto *event = dynamic_cast<BasicEvent *>(packet))
                ids.insert(event->id);
        deletePackets(packets);
    }
    return ids.size();
}

// VmRSS (or another field of /proc/PID/status) of another process, in KiB.
inline long residentKbOf(qint64 pid, const char *field = "VmRSS:")
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(length));
    }
    return -1;
}

// CPU time of a process's threads so far, in seconds, to the nanosecond
// (/proc/PID/task/*/schedstat): the raw sink's tenths of a second would be a handful of clock
// ticks in /proc/PID/stat. Read while every thread still runs.
inline double cpuSecondsOf(qint64 pid)
{
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    double seconds = 0;
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        std::ifstream stat((tasks + "/" + task + "/schedstat").toStdString());
        unsigned long long ns = 0;
        if (stat >> ns)
            seconds += double(ns) / 1e9;
    }
    return seconds;
}

inline void spin(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

// zvb-record or the raw sink, optionally under a file size limit that can be raised later.
class Program : public QProcess {
public:
    explicit Program(rlim_t fileSizeLimit = RLIM_INFINITY) : fileSizeLimit(fileSizeLimit) {}
    ~Program() override
    {
        if (state() != NotRunning) {
            kill();
            waitForFinished(5000);
        }
    }
    bool setFileSizeLimit(rlim_t limit)
    {
        rlimit now = {};
        if (::prlimit(pid_t(processId()), RLIMIT_FSIZE, nullptr, &now) != 0)
            return false;
        now.rlim_cur = limit;
        return ::prlimit(pid_t(processId()), RLIMIT_FSIZE, &now, nullptr) == 0;
    }
    void terminate()
    {
        ::kill(pid_t(processId()), SIGTERM);
        waitForFinished(30000);
    }
    QString log()
    {
        errors += QString::fromLocal8Bit(readAllStandardError());
        return errors;
    }

protected:
    void setupChildProcess() override
    {
        if (fileSizeLimit != RLIM_INFINITY) {
            rlimit limit = {};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = fileSizeLimit;
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
    }

private:
    rlim_t fileSizeLimit;
    QString errors;
};

struct Memory {
    double startMb = 0, endMb = 0, maxMb = 0;
    double peakMb = 0;   // VmHWM: also between the samples
    double medianMb = 0; // of the samples from 3 s on: between the replies' moments
    double growth() const { return startMb > 0 ? endMb / startMb - 1 : 0; }
};

// Samples the process for `ms`: the highest of 100 ms samples from 3 to 6 s and in the
// last 3 s, and their median from 3 s on.
inline Memory sample(qint64 pid, qint64 ms)
{
    Memory memory;
    std::vector<double> steady;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        spin(100);
        const qint64 at = clock.elapsed();
        const double mb = residentKbOf(pid) / 1024.0;
        memory.maxMb = std::max(memory.maxMb, mb);
        if (at >= 3000)
            steady.push_back(mb);
        if (at >= 3000 && at < 6000)
            memory.startMb = std::max(memory.startMb, mb);
        if (at >= ms - 3000)
            memory.endMb = std::max(memory.endMb, mb);
    }
    memory.peakMb = residentKbOf(pid, "VmHWM:") / 1024.0;
    if (!steady.empty()) {
        std::nth_element(steady.begin(), steady.begin() + steady.size() / 2, steady.end());
        memory.medianMb = steady[steady.size() / 2];
    }
    return memory;
}

} // namespace recorderrun
