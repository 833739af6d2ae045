/*
 * Walks the files of a recording in the order given and hands the caller the events of a time
 * range together with their raw bytes. Each call of next() takes one step: it passes a file over,
 * fails to open it, or reads one piece and filters it. The place in the list, the open file and
 * the progress are kept between calls, so the caller repeats next() until it returns false.
 * Trouble with a file becomes a notice, and reading goes on with the next file unless the size
 * limit is reached.
 */
#include "recordingreader.h"

#include "basicevent.h"
#include "eventspan.h"
#include "packetextents.h"

#include <QFileInfo>

#include <algorithm>
#include <utility>

RecordingReader::RecordingReader(const QStringList &files, qint64 since, qint64 until,
                                 qint64 maxLog)
    : files(files), since(since), until(until), maxLog(maxLog)
{
    // Sizes are taken once, here, so the total stays fixed even if a file grows while it is read.
    for (const QString &path : files) {
        sizes.push_back(std::max<qint64>(0, QFileInfo(path).size()));
        total += sizes.back();
    }
}

std::vector<RecordingReader::Notice> RecordingReader::takeNotices()
{
    std::vector<Notice> taken;
    taken.swap(notices);
    return taken;
}

// Counts the file at its full size however much of it was read, so a file passed over or broken
// off still brings the progress to the start of the next one.
void RecordingReader::finishFile()
{
    fileOpen = false;
    done = fileStart + sizes[std::size_t(index)];
    ++index;
}

bool RecordingReader::next(PacketList &packets, QByteArray &log)
{
    if (stopped || index >= files.size())
        return false;
    const QString &path = files[index];
    if (!fileOpen) {
        fileStart = done;
        if (!mayHoldEvents(path, since, until)) {
            ++passedOver;
            finishFile();
            return true;
        }
        QString reason;
        if (!reader.open(path, true, reason)) {
            notices.push_back({Notice::CannotRead, path, 0, reason});
            finishFile();
            return true;
        }
        fileOpen = true;
        ++readCount;
    }

    PacketList all;
    const LogReader::Piece piece = reader.read(all);
    std::vector<std::pair<std::size_t, std::size_t>> extents;
    packetExtents(piece.logData, piece.logSize, all, extents);

    // The events of the range, and their bytes in runs as long as they follow one another.
    PacketList kept;
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    qint64 bytes = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        auto *event = dynamic_cast<const BasicEvent *>(all[i]);
        const qint64 time = event ? eventMsecs(*event) : 0;
        if (!event || time < since || time >= until) {
            delete all[i];
            continue;
        }
        kept.push_back(all[i]);
        bytes += qint64(extents[i].second - extents[i].first);
        // Neighbours merge: extents 0-10 and 10-25 become one run 0-25, while a dropped event
        // between them starts a new run.
        if (!runs.empty() && runs.back().second == extents[i].first)
            runs.back().second = extents[i].second;
        else
            runs.push_back(extents[i]);
    }
    all.clear();
    // The piece is taken whole or not at all: with a limit of 100 and 90 bytes in the log, 10 more
    // fit and 11 end the reading.
    if (qint64(log.size()) + bytes > maxLog) {
        deletePackets(kept);
        notices.push_back({Notice::TooLarge, path, qulonglong(log.size()), QString()});
        stopped = true;
        return false;
    }
    for (const auto &run : runs)
        log.append(piece.logData + run.first, int(run.second - run.first));
    packets.insert(packets.end(), kept.begin(), kept.end());
    eventCount += kept.size();

    // A file that has grown since the constructor counts no further than its noted size.
    done = fileStart + std::min<qint64>(qint64(reader.bytesRead()), sizes[std::size_t(index)]);
    switch (piece.outcome) {
    case LogReader::Outcome::More:
        return true;
    case LogReader::Outcome::End:
        if (piece.cut)
            notices.push_back({Notice::CutTail, path, piece.cut, QString()});
        break;
    case LogReader::Outcome::NotPacket:
        notices.push_back({Notice::NotPacket, path, piece.ignored, QString()});
        break;
    case LogReader::Outcome::Damaged:
        notices.push_back({Notice::Damaged, path, 0, QString()});
        break;
    case LogReader::Outcome::DecodeError:
    case LogReader::Outcome::ReadError:
        notices.push_back({piece.outcome == LogReader::Outcome::DecodeError ? Notice::DecodeError
                                                                            : Notice::CannotRead,
                           path, 0, piece.error});
        break;
    }
    finishFile();
    return true;
}
