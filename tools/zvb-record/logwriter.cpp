/*
 * Writes a stream of packets to a series of files and keeps in memory, up to maxPending bytes,
 * what the disk refuses. append() first retries the waiting bytes through flush(), then writes the
 * new reply; both use writeWhole(), which opens or rotates the file when needed and leaves off at
 * a packet boundary. The unwritten rest goes to hold(), which drops whole packets once the room is
 * used up. refused() and recovered() keep the state of a failure so that it is reported when it
 * changes. The atomic counters are there for readers in other threads.
 */
#include "logwriter.h"

#include "valuescan.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

QString reason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Drops and partial writes go to standard error at most this often while they go on.
const qint64 dropReportMs = 10000;

// The longest run of whole values at the start of `data` that is no longer than `limit`;
// `count` gets how many values it holds.
std::size_t wholeValues(const char *data, std::size_t size, std::size_t limit, std::size_t &count)
{
    // Stops at the first value that is cut off, malformed or too long for the limit. Values of 4,
    // 6 and 5 bytes with a limit of 12 give 10 and a count of 2. `at` never passes `limit`, so the
    // subtraction cannot wrap.
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    std::size_t at = 0;
    count = 0;
    while (at < size) {
        std::size_t extent = 0;
        if (scanValue(bytes + at, size - at, extent) != ValueScan::Complete || extent > limit - at)
            break;
        at += extent;
        ++count;
    }
    return at;
}

} // namespace

LogWriter::LogWriter(const QString &folder, const QString &label, qint64 maxSize, int keep,
                     std::size_t maxPending, Report report)
    : folder(folder),
      label(label),
      maxSize(maxSize),
      keep(keep),
      maxPending(maxPending),
      report(std::move(report))
{}

LogWriter::~LogWriter()
{
    // Harmless after an explicit close(), which leaves nothing waiting and fd at -1.
    close();
}

QString LogWriter::timeStamp()
{
    // The C library's reentrant calls: Qt's local time, first used in several device threads
    // at once, now and then came out invalid, and a file name without its time.
    const std::time_t now = std::time(nullptr);
    std::tm local = {};
    char text[32] = {};
    // Falls back to UTC when the local time cannot be had. The fixed width of the stamp matters:
    // prune() sorts the stamps as text.
    if (!::localtime_r(&now, &local)
        || std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local) == 0) {
        ::gmtime_r(&now, &local);
        std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    }
    return QString::fromLatin1(text);
}

LogWriter::Counters LogWriter::counters() const
{
    Counters counted;
    // Each value is loaded on its own, so together they need not show one single moment.
    counted.recordedPackets = recordedPacketCount.load(std::memory_order_relaxed);
    counted.recordedBytes = recordedByteCount.load(std::memory_order_relaxed);
    counted.droppedPackets = droppedPacketCount.load(std::memory_order_relaxed);
    counted.droppedBytes = droppedByteCount.load(std::memory_order_relaxed);
    counted.waitingBytes = waitingByteCount.load(std::memory_order_relaxed);
    return counted;
}

bool LogWriter::open()
{
    QString error;
    // A failure here is not final: fd stays at -1 and the next append() tries to open a file
    // again.
    if (!openNew(error)) {
        report(error);
        failedOpen = error;
        return false;
    }
    report(QStringLiteral("writing %1").arg(filePath));
    prune();
    return true;
}

bool LogWriter::openNew(QString &error)
{
    // Expects fd to be -1, since it overwrites it without closing. The names tried are base.zvb,
    // base-1.zvb and so on up to base-999.zvb.
    const QString base = QDir(folder).filePath(label + QLatin1Char('-') + timeStamp());
    for (int n = 0; n < 1000; ++n) {
        const QString candidate =
            base + (n ? QStringLiteral("-%1.zvb").arg(n) : QStringLiteral(".zvb"));
        const QByteArray name = QFile::encodeName(candidate);
        // O_EXCL makes an existing file fail with EEXIST instead of being overwritten; only that
        // error moves on to the next number.
        const int opened = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (opened >= 0) {
            fd = opened;
            filePath = candidate;
            fileSize = 0;
            // The local descriptor hides the member of the same name, which is the timer of the
            // file's age.
            this->opened.start();
            failedOpen.clear();
            return true;
        }
        if (errno != EEXIST) {
            error = QStringLiteral("cannot create %1: %2").arg(candidate, reason(errno));
            return false;
        }
    }
    error = QStringLiteral("cannot create %1.zvb: a thousand files of that second exist").arg(base);
    return false;
}

void LogWriter::append(const char *data, std::size_t size, std::size_t packets)
{
    if (!size)
        return;
    // What waits goes first, as far as the disk takes it; the reply waits behind it.
    if (!waiting.empty() && !flush()) {
        // Even if part of the backlog was written, the new reply must queue behind the rest, or
        // packets would be recorded out of order.
        hold(data, size);
        return;
    }
    int error = 0;
    const std::size_t written = writeWhole(data, size, packets, error);
    if (written < size) {
        // `written` ends on a packet boundary, so the held rest begins with a whole packet.
        // Holding comes first so that the size refused() reports includes it.
        hold(data + written, size - written);
        refused(error);
    } else if (failedErrno || !failedOpen.isEmpty()) {
        recovered();
    }
}

std::size_t LogWriter::writeWhole(const char *data, std::size_t size, std::size_t packets,
                                  int &error)
{
    // On return 0 means no error, -1 that no file could be opened, with the text in openError, and
    // any other value is an errno.
    error = 0;
    if (fd < 0) {
        if (!openNew(openError)) {
            error = -1;
            return 0;
        }
        report(QStringLiteral("writing %1").arg(filePath));
        prune();
    }
    // With maxSize 1000, a file of 900 bytes and a reply of 200, the reply starts the next file.
    // An empty file takes data of any size, so something larger than maxSize is still written, in
    // one piece.
    if (fileSize > 0 && fileSize + qint64(size) > maxSize) {
        rotate(QStringLiteral("size"));
        if (fd < 0) {
            // rotate() has already reported this text; making the two equal keeps refused() from
            // saying it again.
            openError = failedOpen;
            error = -1;
            return 0;
        }
    }

    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 is treated as a full disk, so that the loop ends instead of
        // spinning.
        error = n < 0 ? errno : ENOSPC;
        break;
    }
    // If 250 of 300 bytes went out and each packet has 100, `whole` becomes 200 and `count` 2, and
    // the last 50 bytes are cut off. Truncating does not move the file offset, hence the lseek:
    // without it the next write would leave a gap of zeros.
    std::size_t whole = done;
    std::size_t count = packets;
    // The caller's count holds only if everything was written; flush() passes 0 because the
    // backlog has no count, so its packets are counted here.
    if (done < size || !packets)
        whole = wholeValues(data, done, done, count);
    // A short write leaves part of a packet; the file is cut back to its last whole one.
    if (whole < done
        && (::ftruncate(fd, fileSize + qint64(whole)) != 0
            || ::lseek(fd, fileSize + qint64(whole), SEEK_SET) < 0))
        report(QStringLiteral("cannot cut %1 back to %2 bytes: %3")
                   .arg(filePath)
                   .arg(fileSize + qint64(whole))
                   .arg(reason(errno)));
    fileSize += qint64(whole);
    recordedByteCount.fetch_add(whole, std::memory_order_relaxed);
    recordedPacketCount.fetch_add(count, std::memory_order_relaxed);
    // The caller still owns everything from this offset on, including bytes that were written and
    // cut off again.
    return whole;
}

void LogWriter::hold(const char *data, std::size_t size)
{
    // The test keeps the unsigned subtraction from wrapping when the backlog is already at its
    // limit.
    const std::size_t room = waiting.size() < maxPending ? maxPending - waiting.size() : 0;
    std::size_t count = 0;
    // The older data stays and the newest is dropped. With 100 bytes of room and three packets of
    // 60, one is kept and 120 bytes are lost as 2 packets.
    const std::size_t kept = size <= room ? size : wholeValues(data, size, room, count);
    waiting.append(data, kept);
    waitingByteCount.store(waiting.size(), std::memory_order_relaxed);
    if (kept == size)
        return;
    std::size_t lost = 0;
    wholeValues(data + kept, size - kept, size - kept, lost);
    // These two are the tally for the next report and are reset by it; the atomics below are
    // running totals.
    droppedBytes += size - kept;
    droppedPackets += lost;
    droppedByteCount.fetch_add(size - kept, std::memory_order_relaxed);
    droppedPacketCount.fetch_add(lost, std::memory_order_relaxed);
    reportDropped(false);
}

bool LogWriter::flush()
{
    if (waiting.empty())
        return true;
    int error = 0;
    const std::size_t written = writeWhole(waiting.data(), waiting.size(), 0, error);
    writtenSinceFailure += written;
    waiting.erase(0, written);
    waitingByteCount.store(waiting.size(), std::memory_order_relaxed);
    if (waiting.empty()) {
        // Erasing keeps the capacity, so a buffer that grew beyond 1 MiB is swapped away to give
        // its memory back; a smaller one is reused.
        if (waiting.capacity() > (std::size_t(1) << 20))
            std::string().swap(waiting);
        recovered();
        return true;
    }
    if (written)
        reportWaiting(false);
    refused(error);
    return false;
}

void LogWriter::refused(int error)
{
    if (error == -1) {
        if (openError != failedOpen)
            report(openError + QStringLiteral("; %1 bytes wait").arg(waiting.size()));
        failedOpen = openError;
        return;
    }
    // The same errno is reported once, until it changes or recovered() clears it.
    if (error != failedErrno)
        report(QStringLiteral("cannot write %1: %2; %3 bytes wait for the next reply")
                   .arg(filePath, reason(error))
                   .arg(waiting.size()));
    failedErrno = error;
}

void LogWriter::recovered()
{
    if (failedErrno || !failedOpen.isEmpty() || writtenSinceFailure)
        report(QStringLiteral("writing %1 again: %2 bytes that waited are written")
                   .arg(filePath)
                   .arg(writtenSinceFailure));
    failedErrno = 0;
    failedOpen.clear();
    writtenSinceFailure = 0;
    // Forced past the time limit, so that losses of the failure just ended are not left for a
    // later report.
    if (droppedBytes)
        reportDropped(true);
}

void LogWriter::reportDropped(bool now)
{
    // The first drop is reported at once, as the timer is not valid yet; later ones add up until
    // the interval has passed.
    if (!now && droppedReported.isValid() && droppedReported.elapsed() < dropReportMs)
        return;
    report(QStringLiteral("dropped %1 bytes (%2 packets): %3 bytes already wait for the disk")
               .arg(droppedBytes)
               .arg(droppedPackets)
               .arg(waiting.size()));
    droppedBytes = droppedPackets = 0;
    droppedReported.start();
}

void LogWriter::reportWaiting(bool now)
{
    if (!now && waitingReported.isValid() && waitingReported.elapsed() < dropReportMs)
        return;
    report(
        QStringLiteral("%1 bytes that waited are written to %2; %3 bytes still wait for the disk")
            .arg(writtenSinceFailure)
            .arg(filePath)
            .arg(waiting.size()));
    // writtenSinceFailure is not reset here, so each line gives the total since the failure began.
    waitingReported.start();
}

void LogWriter::rotate(const QString &why)
{
    // An empty file is kept and only its age starts anew; otherwise a quiet device would leave a
    // trail of empty files.
    if (fd >= 0 && fileSize == 0) {
        opened.start();
        return;
    }
    const QString old = filePath;
    if (fd >= 0 && ::close(fd) != 0)
        report(QStringLiteral("closing %1: %2").arg(old, reason(errno)));
    // Given up even when closing failed, as openNew() is about to store a new descriptor.
    fd = -1;
    QString error;
    if (!openNew(error)) {
        report(error);
        failedOpen = error;
        return;
    }
    report(QStringLiteral("rotated (%1): %2 follows %3").arg(why, filePath, old));
    prune();
}

void LogWriter::close()
{
    // One last try, which may still open or rotate a file. What is left afterwards is lost and
    // counted as dropped.
    if (!waiting.empty() && !flush()) {
        std::size_t lost = 0;
        wholeValues(waiting.data(), waiting.size(), waiting.size(), lost);
        droppedByteCount.fetch_add(waiting.size(), std::memory_order_relaxed);
        droppedPacketCount.fetch_add(lost, std::memory_order_relaxed);
        // Earlier drops are reported before the backlog is cleared, because their line quotes its
        // size.
        if (droppedBytes)
            reportDropped(true);
        report(
            QStringLiteral("dropped %1 bytes (%2 packets) at the end: the disk did not take them")
                .arg(waiting.size())
                .arg(lost));
        waiting.clear();
        waitingByteCount.store(0, std::memory_order_relaxed);
    }
    if (droppedBytes)
        reportDropped(true);
    if (fd < 0)
        return;
    if (::close(fd) != 0)
        report(QStringLiteral("closing %1: %2").arg(filePath, reason(errno)));
    else
        report(QStringLiteral("closed %1 (%2 bytes)").arg(filePath).arg(fileSize));
    fd = -1;
}

void LogWriter::prune()
{
    // Zero or less keeps every file.
    if (keep <= 0)
        return;
    // The label is escaped and the pattern anchored at both ends, so files of a device whose label
    // merely starts the same way do not match.
    const QRegularExpression pattern(QStringLiteral("^%1-(\\d{8}-\\d{6})(?:-(\\d+))?\\.zvb$")
                                         .arg(QRegularExpression::escape(label)));
    struct Found {
        QString stamp;
        int n;
        QString name;
    };
    std::vector<Found> found;
    const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    for (const QString &name : names) {
        const auto match = pattern.match(name);
        // A name without a number has an empty second group, which converts to 0 and sorts before
        // -1.
        if (match.hasMatch())
            found.push_back({match.captured(1), match.captured(2).toInt(), name});
    }
    if (int(found.size()) <= keep)
        return;
    std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
        // The number is compared as a number, so that -10 follows -9 and not -1.
        return a.stamp != b.stamp ? a.stamp < b.stamp : a.n < b.n;
    });
    const QString current = QFileInfo(filePath).fileName();
    std::size_t excess = found.size() - std::size_t(keep);
    for (const Found &file : found) {
        if (!excess)
            break;
        // Skipped without lowering `excess`: if the clock was set back, the open file may sort
        // among the oldest, and the next one goes instead.
        if (file.name == current)
            continue;
        const QString path = QDir(folder).filePath(file.name);
        if (::unlink(QFile::encodeName(path).constData()) == 0)
            report(QStringLiteral("removed %1 (--keep %2)").arg(path).arg(keep));
        else
            report(QStringLiteral("cannot remove %1: %2").arg(path, reason(errno)));
        // Counts down even when the removal failed, so that a file that cannot be deleted does not
        // cost a newer one its place.
        --excess;
    }
}
