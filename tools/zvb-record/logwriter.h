#pragma once

#include <QElapsedTimer>
#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// The files of one device: appends whole packets with plain write() so that a failure has
// its errno, starts a new file by size or on demand, never replaces a file and keeps only the
// newest --keep files. A reply is written as it is, whatever its size. When the disk refuses
// bytes, as many whole packets as it takes are written and the rest wait for the next reply,
// up to maxPending; beyond that whole packets are dropped and counted. The file never ends
// inside a packet, also after a short write.
class LogWriter {
public:
    using Report = std::function<void(const QString &line)>;

    // Counted since construction; read from any thread.
    struct Counters {
        std::uint64_t recordedPackets = 0, recordedBytes = 0;
        std::uint64_t droppedPackets = 0, droppedBytes = 0; // the disk did not take them
        std::uint64_t waitingBytes = 0;
    };

    // `maxPending`: the most bytes kept while the disk refuses them.
    LogWriter(const QString &folder, const QString &label, qint64 maxSize, int keep,
              std::size_t maxPending, Report report);
    ~LogWriter();

    LogWriter(const LogWriter &) = delete;
    LogWriter &operator=(const LogWriter &) = delete;

    bool open();
    // One reply's packet bytes (`packets` of them), whole values only.
    void append(const char *data, std::size_t size, std::size_t packets);
    // A new file for what follows, unless the current one is still empty.
    void rotate(const QString &why);
    // Writes what waits, if it can, and closes the file.
    void close();

    qint64 size() const { return fileSize; }
    qint64 ageMs() const { return opened.isValid() ? opened.elapsed() : 0; }
    QString path() const { return filePath; }
    std::size_t pending() const { return waiting.size(); }
    Counters counters() const;

    // The time part of a file name, for now: local time as yyyyMMdd-HHmmss.
    static QString timeStamp();

private:
    bool openNew(QString &error);
    // Writes `data` to the file as far as the disk takes it, whole packets only; returns the
    // bytes written and sets `error` to the errno when not all were. `packets`: how many the
    // whole of `data` holds, or 0 to count them.
    std::size_t writeWhole(const char *data, std::size_t size, std::size_t packets, int &error);
    // Keeps what the disk refused, whole packets up to maxPending; drops and counts the rest.
    void hold(const char *data, std::size_t size);
    // Writes what waits as far as the disk takes it; true when nothing waits any more.
    bool flush();
    // Says that the disk refused bytes (`error` the errno, or -1: no file could be made),
    // once until the reason changes.
    void refused(int error);
    // Says that the disk takes everything again.
    void recovered();
    void prune();
    void reportDropped(bool now);
    void reportWaiting(bool now);

    QString folder;
    QString label;
    qint64 maxSize;
    int keep;
    std::size_t maxPending;
    Report report;

    int fd = -1;
    QString filePath;
    qint64 fileSize = 0;
    QElapsedTimer opened;
    std::string waiting;

    int failedErrno = 0; // of the last failing write or open, while it lasts
    QString failedOpen;
    QString openError; // of the last attempt to make a file that failed
    std::size_t droppedBytes = 0, droppedPackets = 0; // not yet reported
    QElapsedTimer droppedReported;
    std::size_t writtenSinceFailure = 0; // of what waited, since the disk began to refuse
    QElapsedTimer waitingReported;

    std::atomic<std::uint64_t> recordedPacketCount{0}, recordedByteCount{0};
    std::atomic<std::uint64_t> droppedPacketCount{0}, droppedByteCount{0};
    std::atomic<std::uint64_t> waitingByteCount{0};
};
