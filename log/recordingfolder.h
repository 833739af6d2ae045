#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// One log file of a folder. zvb-record names its files `<device>-<yyyyMMdd-HHmmss>.zvb` after
// the local time it opened them, with `-1`, `-2` ... after the time when the name is taken;
// `<device>` is the host, or `<host>_<port>` for a port other than 50200.
struct RecordingFile {
    QString path;
    QString name;
    QString device;   // empty for a name the recorder does not give
    QString stamp;    // "yyyyMMdd-HHmmss"
    int sequence = 0; // the -1, -2 ... after the time
    qint64 size = 0;

    bool isRecorded() const { return !device.isEmpty(); }
    // The local time of the name, in ms since 1970; -1 for a name without one.
    qint64 nameMsecs() const;
};

// The recorder's order: by device, then by the time in the name and the -1, -2 that follow
// it. A name the recorder does not give sorts by its name without ".zvb", among the devices.
bool recordedBefore(const RecordingFile &a, const RecordingFile &b);

// Reads a file name as the recorder writes it; false for any other name.
bool parseRecordedName(const QString &name, RecordingFile &file);

// The device as the file names carry it: "host" or "host_port"; "host:port" (also
// "[v6]:port") is taken too, and port 50200 is left out as the recorder leaves it out.
QString deviceLabel(const QString &device);

// The *.zvb files of a folder, in the recorder's order. Only regular files are taken; any
// other entry with that ending (a folder, a FIFO, a device node, a dangling link) is named in
// `skipped` with the reason, and is never opened. Hidden files are left out, as a shell's
// `*.zvb` leaves them out.
struct FolderListing {
    QString folder;
    QList<RecordingFile> files;
    QStringList skipped; // "<path>: <reason>"
    QString error;       // the folder itself cannot be read

    // The devices of the recorder's files, sorted.
    QStringList devices() const;
    // The recorder's files of `device`, in order.
    QList<RecordingFile> filesOf(const QString &device) const;
};

FolderListing listFolder(const QString &folder);
