#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>

// How much a live device window keeps before it pauses itself: a log no longer than a byte
// array holds (less room for the replies already on their way), and rows no more than the
// system's free memory leaves room for. A table row costs about ten times its logged bytes.
class MemoryBudget {
public:
    // MemAvailable and MemTotal in bytes; -1 where the system does not tell.
    struct SystemMemory {
        qint64 available = -1;
        qint64 total = -1;
    };
    // Of a text in the form of /proc/meminfo.
    static SystemMemory parseMeminfo(const QByteArray &text);
    // Of the file at `path` (by default the system's own); both -1 when it cannot be read.
    static SystemMemory read(const QString &path = QStringLiteral("/proc/meminfo"));

    // What a byte array holds, a little under 2 GiB.
    static qint64 largestLog();
    // largestLog() less two of the longest answers the polling thread gathers.
    static qint64 defaultLogBudget();
    // The free memory below which a window stops: 512 MiB, or a tenth of a larger memory.
    static qint64 reserve(qint64 total);

    // The longest log before the window pauses; tests set a small one.
    void setLogBudget(qint64 bytes) { logBudget = bytes; }
    qint64 logLimit() const { return logBudget; }

    // Whether `more` bytes still fit in a log of `logSize` bytes at all.
    static bool fitsInLog(qint64 logSize, std::size_t more);

    enum class Verdict {
        Keep,      // go on receiving
        LogFull,   // the log reached its budget
        MemoryLow, // the system's free memory fell below the reserve
    };
    // Whether a window with a log of `logSize` bytes goes on receiving. The log's own budget
    // is decided first; memory the system does not tell of never stops a window.
    Verdict check(qint64 logSize, const SystemMemory &memory) const;

private:
    qint64 logBudget = defaultLogBudget();
};
