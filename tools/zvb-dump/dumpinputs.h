#pragma once

#include <QString>
#include <QStringList>

#include <vector>

// One log that zvb-dump reads.
struct DumpInput {
    QString path;  // empty for standard input
    QString shown; // as messages name it: the path, or "standard input"
    // A regular file: it may be passed over by its first and last events' times.
    bool regular = false;
};

// The logs the arguments name, in order: "-" standard input (once), a folder its *.zvb files
// in the recorder's order (only those of `device` when it is not empty), anything else the
// file itself, read as it is (a FIFO too). What cannot be read goes to `errors`, one
// message each, and the rest is still taken.
std::vector<DumpInput> dumpInputs(const QStringList &arguments, const QString &device,
                                  QStringList &errors);
