/*
 * Weighs a growing log against its limits: a reading of the system's memory and the log's size go
 * into check(), which answers with a verdict. largestLog() is the base figure, from which
 * defaultLogBudget() takes room for two answers.
 */
#include "memorybudget.h"

#include "zvbcommunicationthread.h"

#include <QFile>
#include <QList>

#include <algorithm>
#include <limits>

MemoryBudget::SystemMemory MemoryBudget::parseMeminfo(const QByteArray &text)
{
    SystemMemory memory;
    const QList<QByteArray> lines = text.split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // The text's last line end leaves an empty line, whose single empty field is skipped here.
        if (fields.size() < 2)
            continue;
        if (fields[0] == "MemAvailable:")
            memory.available = fields[1].toLongLong() * 1024;
        else if (fields[0] == "MemTotal:")
            memory.total = fields[1].toLongLong() * 1024;
    }
    return memory;
}

MemoryBudget::SystemMemory MemoryBudget::read(const QString &path)
{
    QFile meminfo(path);
    if (!meminfo.open(QIODevice::ReadOnly))
        return SystemMemory();
    // Both lines are near its top.
    return parseMeminfo(meminfo.read(4096));
}

qint64 MemoryBudget::largestLog()
{
    return std::numeric_limits<int>::max() - 64;
}

qint64 MemoryBudget::defaultLogBudget()
{
    return largestLog() - 2 * qint64(ZVBCommunicationThread::maxAnswerBytes);
}

qint64 MemoryBudget::reserve(qint64 total)
{
    // A total of -1 gives 0 here, so an unknown memory size falls back to the 512 MiB.
    return std::max<qint64>(qint64(512) << 20, total / 10);
}

bool MemoryBudget::fitsInLog(qint64 logSize, std::size_t more)
{
    return logSize + qint64(more) <= largestLog();
}

MemoryBudget::Verdict MemoryBudget::check(qint64 logSize, const SystemMemory &memory) const
{
    // A log exactly at its budget already counts as full.
    if (logSize >= logBudget)
        return Verdict::LogFull;
    if (memory.available >= 0 && memory.available < reserve(memory.total))
        return Verdict::MemoryLow;
    return Verdict::Keep;
}
