#include "logwriter.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

QString reason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Drops go to standard error at most this often while they go on.
const qint64 dropReportMs = 10000;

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
    close();
}

bool LogWriter::open()
{
    QString error;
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
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString base = QDir(folder).filePath(label + QLatin1Char('-') + stamp);
    for (int n = 0; n < 1000; ++n) {
        const QString candidate =
            base + (n ? QStringLiteral("-%1.zvb").arg(n) : QStringLiteral(".zvb"));
        const QByteArray name = QFile::encodeName(candidate);
        const int opened = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (opened >= 0) {
            fd = opened;
            filePath = candidate;
            fileSize = 0;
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
    // Nothing waits: straight from the reply, and a copy only when the disk refuses it.
    if (waiting.empty() && size <= maxPending) {
        if (!write(data, size))
            waiting.assign(data, size);
        return;
    }
    if (waiting.size() + size > maxPending) {
        droppedBytes += size;
        droppedPackets += packets;
        reportDropped(false);
    } else {
        waiting.append(data, size);
    }
    flush();
}

bool LogWriter::flush()
{
    if (waiting.empty() || !write(waiting.data(), waiting.size()))
        return waiting.empty();
    waiting.clear();
    if (waiting.capacity() > (std::size_t(1) << 20))
        std::string().swap(waiting);
    return true;
}

bool LogWriter::write(const char *data, std::size_t size)
{
    if (fd < 0) {
        QString error;
        if (!openNew(error)) {
            if (error != failedOpen)
                report(error + QStringLiteral("; %1 bytes wait").arg(waiting.size() + size));
            failedOpen = error;
            return false;
        }
        report(QStringLiteral("writing %1").arg(filePath));
        prune();
    }
    if (fileSize > 0 && fileSize + qint64(size) > maxSize) {
        rotate(QStringLiteral("size"));
        if (fd < 0)
            return false;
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
        const int error = n < 0 ? errno : ENOSPC;
        // A short write leaves part of a packet; the file is cut back to its last whole one.
        if (done > 0 && (::ftruncate(fd, fileSize) != 0 || ::lseek(fd, fileSize, SEEK_SET) < 0))
            report(QStringLiteral("cannot cut %1 back to %2 bytes: %3")
                       .arg(filePath)
                       .arg(fileSize)
                       .arg(reason(errno)));
        if (error != failedErrno)
            report(QStringLiteral("cannot write %1: %2; %3 bytes wait for the next reply")
                       .arg(filePath, reason(error))
                       .arg(waiting.empty() ? size : waiting.size()));
        failedErrno = error;
        return false;
    }
    fileSize += qint64(size);
    if (failedErrno)
        report(QStringLiteral("writing %1 again: %2 bytes that waited are written")
                   .arg(filePath)
                   .arg(size));
    failedErrno = 0;
    if (droppedBytes)
        reportDropped(true);
    return true;
}

void LogWriter::reportDropped(bool now)
{
    if (!now && droppedReported.isValid() && droppedReported.elapsed() < dropReportMs)
        return;
    report(QStringLiteral("dropped %1 bytes (%2 packets): %3 bytes already wait for the disk")
               .arg(droppedBytes)
               .arg(droppedPackets)
               .arg(waiting.size()));
    droppedBytes = droppedPackets = 0;
    droppedReported.start();
}

void LogWriter::rotate(const QString &why)
{
    if (fd >= 0 && fileSize == 0) {
        opened.start();
        return;
    }
    const QString old = filePath;
    if (fd >= 0 && ::close(fd) != 0)
        report(QStringLiteral("closing %1: %2").arg(old, reason(errno)));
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
    if (!waiting.empty() && !flush()) {
        if (droppedBytes)
            reportDropped(true);
        report(QStringLiteral("dropped %1 bytes at the end: the disk did not take them")
                   .arg(waiting.size()));
        waiting.clear();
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
    if (keep <= 0)
        return;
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
        if (match.hasMatch())
            found.push_back({match.captured(1), match.captured(2).toInt(), name});
    }
    if (int(found.size()) <= keep)
        return;
    std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
        return a.stamp != b.stamp ? a.stamp < b.stamp : a.n < b.n;
    });
    const QString current = QFileInfo(filePath).fileName();
    std::size_t excess = found.size() - std::size_t(keep);
    for (const Found &file : found) {
        if (!excess)
            break;
        if (file.name == current)
            continue;
        const QString path = QDir(folder).filePath(file.name);
        if (::unlink(QFile::encodeName(path).constData()) == 0)
            report(QStringLiteral("removed %1 (--keep %2)").arg(path).arg(keep));
        else
            report(QStringLiteral("cannot remove %1: %2").arg(path, reason(errno)));
        --excess;
    }
}
