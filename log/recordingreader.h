#pragma once

#include "basicpacket.h"
#include "logreader.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

// The events of a time range from the files of a recording, one file after another, each
// through a reader of its own, so that a value cut at a file's end never continues in the
// next. Each event comes with its bytes exactly as recorded; command responses and events
// outside the range are left out. Memory holds one piece of a file besides what is kept.
class RecordingReader {
public:
    struct Notice {
        enum Kind {
            CannotRead,  // `text`: the system's reason
            CutTail,     // `bytes` at the file's end made no whole packet
            NotPacket,   // `bytes` from a value that is not a packet to the end were not read
            Damaged,     // a value longer than the stream keeps; the rest was not read
            DecodeError, // `text`: the decoder's; the rest of the file was not read
            TooLarge,    // the events would pass `maxLog` bytes; nothing more was read
        };
        Kind kind;
        QString path;
        qulonglong bytes = 0;
        QString text;
    };

    // `since` inclusive, `until` exclusive, in ms since 1970 (eventMsecs).
    RecordingReader(const QStringList &files, qint64 since, qint64 until, qint64 maxLog);

    // One step: a piece of a file, or a file passed over. Appends the piece's events of the
    // range to `packets` (the caller's) and their bytes to `log`. False once there is nothing
    // more to read; nothing is appended then.
    bool next(PacketList &packets, QByteArray &log);

    qint64 totalBytes() const { return total; }
    qint64 doneBytes() const { return done; }
    int filesRead() const { return readCount; }
    // Files whose first and last events lie outside the range, not read.
    int filesPassedOver() const { return passedOver; }
    qulonglong events() const { return eventCount; }
    std::vector<Notice> takeNotices();

private:
    void finishFile();

    QStringList files;
    std::vector<qint64> sizes;
    qint64 since;
    qint64 until;
    qint64 maxLog;
    int index = 0;
    bool fileOpen = false;
    bool stopped = false;
    LogReader reader;
    qint64 total = 0;
    qint64 done = 0;
    qint64 fileStart = 0;
    int readCount = 0;
    int passedOver = 0;
    qulonglong eventCount = 0;
    std::vector<Notice> notices;
};
