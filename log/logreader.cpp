#include "logreader.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Fills `size` bytes unless the input ends first, as fread does; -1 with errno on failure.
ssize_t readFully(int fd, char *data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += std::size_t(n);
    }
    return ssize_t(done);
}

} // namespace

LogReader::LogReader(std::size_t pieceSize) : pieceSize(pieceSize) {}

LogReader::~LogReader()
{
    close();
}

void LogReader::close()
{
    if (ownFd && fd >= 0)
        ::close(fd);
    fd = -1;
    ownFd = false;
}

bool LogReader::open(const QString &path, bool regularOnly, QString &reason)
{
    close();
    stream.reset();
    readBytes = 0;
    const QByteArray name = QFile::encodeName(path);
    // Non-blocking, so that a FIFO without a writer does not hold the open up.
    const int flags = O_RDONLY | O_CLOEXEC | (regularOnly ? O_NONBLOCK : 0);
    int opened;
    do {
        opened = ::open(name.constData(), flags);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0) {
        reason = systemReason(errno);
        return false;
    }
    if (regularOnly) {
        struct stat info;
        const bool known = ::fstat(opened, &info) == 0;
        if (!known || !S_ISREG(info.st_mode)) {
            reason = !known                  ? systemReason(errno)
                     : S_ISDIR(info.st_mode) ? systemReason(EISDIR)
                                             : QStringLiteral("Not a regular file");
            ::close(opened);
            return false;
        }
    }
    fd = opened;
    ownFd = true;
    return true;
}

void LogReader::openStandardInput()
{
    close();
    stream.reset();
    readBytes = 0;
    fd = STDIN_FILENO;
}

LogReader::Piece LogReader::read(PacketList &packets)
{
    Piece piece;
    // A value longer than a piece is read on in steps as long as itself, so that the
    // decoder's re-reading of its beginning stays linear in its length.
    const std::size_t want = std::max(stream.kept(), pieceSize);
    buffer.resize(want);
    const ssize_t got = readFully(fd, buffer.data(), want);
    if (got < 0) {
        piece.outcome = Outcome::ReadError;
        piece.error = systemReason(errno);
        return piece;
    }
    const bool atEnd = std::size_t(got) < want;
    readBytes += qulonglong(got);

    const PacketStream::Result fed = stream.feed(buffer.data(), std::int32_t(got), packets);
    piece.logData = fed.logData;
    piece.logSize = fed.logSize;
    if (!fed.error.empty()) {
        piece.outcome = Outcome::DecodeError;
        piece.error = QString::fromStdString(fed.error);
        return piece;
    }
    // The decoder stops at a top-level value that is not an array: for a log read in
    // pieces, the rest of it is not packets either.
    if (fed.droppedNotArray) {
        piece.outcome = Outcome::NotPacket;
        piece.stop = readBytes - fed.droppedNotArray;
        struct stat info;
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)
            && qulonglong(info.st_size) >= readBytes) {
            piece.toEnd = true;
            piece.ignored = qulonglong(info.st_size) - piece.stop;
        } else {
            piece.ignored = fed.droppedNotArray;
        }
        return piece;
    }
    if (atEnd) {
        piece.outcome = Outcome::End;
        // Not reset here: the piece's bytes may lie in the stream's own buffer, which a reset
        // gives back. The next open drops the tail.
        piece.cut = stream.kept() + fed.droppedOversized;
        return piece;
    }
    // Reading on would hold the rest of the log in memory.
    if (fed.droppedOversized) {
        piece.outcome = Outcome::Damaged;
        return piece;
    }
    return piece;
}
