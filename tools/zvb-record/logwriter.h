#pragma once

#include <QElapsedTimer>
#include <QString>

#include <cstddef>
#include <functional>
#include <string>

// The files of one device: appends whole packets with plain write() so that a failure has
// its errno, starts a new file by size or on demand, never replaces a file and keeps only the
// newest --keep files. Bytes the disk refuses wait and go with the next append, up to
// maxPending; the file never ends inside a packet, also after a short write.
class LogWriter {
public:
    using Report = std::function<void(const QString &line)>;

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

private:
    bool openNew(QString &error);
    bool flush();
    bool write(const char *data, std::size_t size);
    void prune();
    void reportDropped(bool now);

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
    std::size_t droppedBytes = 0, droppedPackets = 0; // not yet reported
    QElapsedTimer droppedReported;
};
