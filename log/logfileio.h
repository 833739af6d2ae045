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

// The name filters of the dialogs that open and save logs: logs first, then every file.
QString nameFilters();

} // namespace logfileio
