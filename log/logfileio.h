#pragma once

#include <QByteArray>
#include <QString>

// Reading and writing a whole log file. A path may name anything (a FIFO, a device node, a
// folder); only regular files are read or written, and a failure comes with the reason the
// warning shows.
namespace logfileio {

// The whole content of the regular file at `path`. Opening never waits, also on a FIFO.
// What is appended to the file while it is read is not taken.
bool readLog(const QString &path, QByteArray &data, QString &reason);

// Makes `data` the whole content of the file at `path`, or of a new file there; symbolic
// links are followed, so a link stays a link and the file it points to gets the log. The
// old content stays whole when the write fails.
bool writeLog(const QString &path, const QByteArray &data, QString &reason);

// A file written piece by piece beside `path` and put in its place, as writeLog puts a log,
// when commit() is called: until then, and for good when the writer goes first or fails, what
// stood there stays as it was.
class FileReplacement {
public:
    FileReplacement() = default;
    ~FileReplacement();
    FileReplacement(const FileReplacement &) = delete;
    FileReplacement &operator=(const FileReplacement &) = delete;

    // False with the reason where something other than a regular file stands at `path`
    // (links followed: a folder, a FIFO, a device node), where the file is read-only, or where
    // no new file can be made beside it.
    bool open(const QString &path, QString &reason);
    bool write(const char *data, qint64 size, QString &reason);
    bool commit(QString &reason);
    // Drops what was written.
    void cancel();

private:
    int fd = -1;
    QByteArray native;     // the file put in place, links followed
    QByteArray tempNative; // the new file beside it, while it exists
};

// The name filters of the dialogs that open and save logs: logs first, then every file.
QString nameFilters();

} // namespace logfileio
