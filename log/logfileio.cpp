#include "logfileio.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QRandomGenerator>

#include <cerrno>
#include <csignal>
#include <limits>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace logfileio {

namespace {

// Room for the byte array's header and its terminating zero.
const qint64 maxLogSize = std::numeric_limits<int>::max() - qint64(sizeof(QByteArrayData)) - 1;

// Linux resolves at most this many links in one path.
const int maxLinkHops = 40;

QString systemReason(int error)
{
    return qt_error_string(error);
}

QString notRegular()
{
    return QCoreApplication::translate("logfileio", "Not a regular file");
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    // close() is where a network file system reports a write that did not reach it.
    bool close(QString &reason)
    {
        const int result = ::close(fd);
        fd = -1;
        if (result != 0 && errno != EINTR) {
            reason = systemReason(errno);
            return false;
        }
        return true;
    }

private:
    int fd;
};

// A write past the process's file size limit raises SIGXFSZ, which ends the program unless
// ignored; ignored, the write fails with EFBIG and the user is told.
class FileSizeSignalIgnored {
public:
    FileSizeSignalIgnored()
    {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGXFSZ, &ignore, &old);
    }
    ~FileSizeSignalIgnored() { ::sigaction(SIGXFSZ, &old, nullptr); }
    FileSizeSignalIgnored(const FileSizeSignalIgnored &) = delete;
    FileSizeSignalIgnored &operator=(const FileSizeSignalIgnored &) = delete;

private:
    struct sigaction old = {};
};

bool refuseUnlessRegular(const struct stat &st, bool reading, QString &reason)
{
    if (S_ISREG(st.st_mode))
        return true;
    if (S_ISDIR(st.st_mode)) {
        // The same words as a failed QFile::open() of a folder.
        reason = reading ? QIODevice::tr("file to open is a directory") : systemReason(EISDIR);
    } else {
        reason = notRegular();
    }
    return false;
}

// From the file's start, whatever the descriptor's position.
bool writeAll(int fd, const QByteArray &data, QString &reason)
{
    const char *bytes = data.constData();
    qint64 done = 0;
    while (done < data.size()) {
        const ssize_t n = ::pwrite(fd, bytes + done, size_t(data.size() - done), off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            reason = systemReason(n < 0 ? errno : EIO);
            return false;
        }
        done += n;
    }
    return true;
}

// The path of the file that a write to `path` reaches: the last link's target, which need
// not exist yet.
bool followLinks(const QString &path, QString &target, QString &reason)
{
    target = path;
    for (int hops = 0;; ++hops) {
        const QFileInfo info(target);
        if (!info.isSymLink())
            return true;
        if (hops == maxLinkHops) {
            reason = systemReason(ELOOP);
            return false;
        }
        target = info.symLinkTarget();
    }
}

// What stands at `native` now: false with a reason when it is something other than a regular
// file or cannot be looked at; `exists` tells whether anything is there.
bool checkTarget(const QByteArray &native, struct stat &st, bool &exists, QString &reason)
{
    exists = ::lstat(native.constData(), &st) == 0;
    if (!exists) {
        if (errno == ENOENT)
            return true;
        reason = systemReason(errno);
        return false;
    }
    return refuseUnlessRegular(st, false, reason);
}

// The file a write to `path` reaches (`target`, links followed) and what stands there now;
// false with a reason unless it is a regular file the process may write, or nothing yet.
bool resolveTarget(const QString &path, QString &target, struct stat &st, bool &exists,
                   QString &reason)
{
    if (path.isEmpty()) {
        reason = systemReason(ENOENT);
        return false;
    }
    if (!followLinks(path, target, reason))
        return false;
    const QByteArray native = QFile::encodeName(target);
    if (!checkTarget(native, st, exists, reason))
        return false;
    // A file its owner made read-only is not replaced, even where its folder would allow it.
    if (exists && ::access(native.constData(), W_OK) != 0) {
        reason = systemReason(errno);
        return false;
    }
    return true;
}

// A new file beside the target, so that the rename over it is atomic; -1 when the folder
// takes no new file (read-only, full, or the name would be too long).
int createBeside(const QString &target, QByteArray &tempNative)
{
    const QFileInfo info(target);
    const QString stem = info.path() + QLatin1String("/.") + info.fileName() + QLatin1Char('.');
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString suffix =
            QString::number(QRandomGenerator::global()->generate(), 36) + QLatin1String(".tmp");
        tempNative = QFile::encodeName(stem + suffix);
        // 0666 lets the umask decide, as for any new file.
        const int fd = ::open(tempNative.constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// The new file takes the old one's permissions and, where allowed, its owner.
void takeOver(int fd, const struct stat *old)
{
    if (!old)
        return;
    ::fchmod(fd, old->st_mode & 07777);
    // Only the superuser may give a file away; anyone else keeps the new file as theirs.
    if (::fchown(fd, old->st_uid, old->st_gid) != 0)
        errno = 0;
}

// Renames the new file, written and closed, over the target.
bool putInPlace(QByteArray &tempNative, const QByteArray &native, QString &reason)
{
    struct stat st;
    bool exists = false;
    // Once more just before the rename, which would replace whatever stands there by then.
    if (!checkTarget(native, st, exists, reason))
        return false;
    if (::rename(tempNative.constData(), native.constData()) != 0) {
        reason = systemReason(errno);
        return false;
    }
    tempNative.clear();
    return true;
}

bool replaceAtomically(int fd, QByteArray &tempNative, const QByteArray &native,
                       const QByteArray &data, const struct stat *old, QString &reason)
{
    Descriptor temp(fd);
    takeOver(fd, old);
    if (!writeAll(fd, data, reason) || !temp.close(reason))
        return false;
    return putInPlace(tempNative, native, reason);
}

// The fallback where no file can be made beside the target. The new size is reserved before
// the first byte changes, so that a full disk or a size limit leaves the old log as it was.
bool rewriteInPlace(const QByteArray &native, const QByteArray &data, QString &reason)
{
    const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
    const int fd = ::open(native.constData(), flags, 0666);
    if (fd < 0) {
        reason = systemReason(errno);
        return false;
    }
    Descriptor file(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        reason = systemReason(errno);
        return false;
    }
    if (!refuseUnlessRegular(st, false, reason))
        return false;

    if (!data.isEmpty()) {
        int error;
        do {
            error = ::posix_fallocate(fd, 0, off_t(data.size()));
        } while (error == EINTR);
        if (error != 0) {
            // A reservation that failed half way may have made the file longer.
            struct stat now;
            if (::fstat(fd, &now) == 0 && now.st_size != st.st_size
                && ::ftruncate(fd, st.st_size) != 0)
                errno = 0;
            reason = systemReason(error);
            return false;
        }
    }
    if (!writeAll(fd, data, reason))
        return false;
    if (::ftruncate(fd, off_t(data.size())) != 0) {
        reason = systemReason(errno);
        return false;
    }
    return file.close(reason);
}

} // namespace

FileReplacement::~FileReplacement()
{
    cancel();
}

bool FileReplacement::open(const QString &path, QString &reason)
{
    cancel();
    QString target;
    struct stat st;
    bool exists = false;
    if (!resolveTarget(path, target, st, exists, reason))
        return false;
    native = QFile::encodeName(target);
    fd = createBeside(target, tempNative);
    if (fd < 0) {
        reason = systemReason(errno);
        tempNative.clear();
        return false;
    }
    takeOver(fd, exists ? &st : nullptr);
    return true;
}

bool FileReplacement::write(const char *data, qint64 size, QString &reason)
{
    FileSizeSignalIgnored sizeSignal;
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            reason = systemReason(n < 0 ? errno : EIO);
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

bool FileReplacement::commit(QString &reason)
{
    Descriptor file(fd);
    fd = -1;
    if (!file.close(reason) || !putInPlace(tempNative, native, reason)) {
        cancel();
        return false;
    }
    return true;
}

void FileReplacement::cancel()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    if (!tempNative.isEmpty())
        ::unlink(tempNative.constData());
    tempNative.clear();
}

QString nameFilters()
{
    return QCoreApplication::translate("logfileio", "Журналы ZVB (*.zvb);;Все файлы (*)");
}

bool readLog(const QString &path, QByteArray &data, QString &reason)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    // Looked at before opening, so that no device is opened at all, and again on the open
    // descriptor, since the path may name something else by then.
    if (::stat(native.constData(), &st) != 0) {
        reason = systemReason(errno);
        return false;
    }
    if (!refuseUnlessRegular(st, true, reason))
        return false;

    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        reason = systemReason(errno);
        return false;
    }
    Descriptor file(fd);
    if (::fstat(fd, &st) != 0) {
        reason = systemReason(errno);
        return false;
    }
    if (!refuseUnlessRegular(st, true, reason))
        return false;
    if (st.st_size > maxLogSize) {
        reason = QCoreApplication::translate("logfileio", "File too large");
        return false;
    }

    const int size = int(st.st_size);
    QByteArray buffer;
    try {
        buffer.resize(size);
    } catch (const std::bad_alloc &) {
        reason = systemReason(ENOMEM);
        return false;
    }
    int done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, buffer.data() + done, size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            reason = systemReason(errno);
            return false;
        }
        if (n == 0) // cut short while it was read
            break;
        done += int(n);
    }
    buffer.truncate(done);
    data.swap(buffer);
    return true;
}

bool writeLog(const QString &path, const QByteArray &data, QString &reason)
{
    QString target;
    struct stat st;
    bool exists = false;
    if (!resolveTarget(path, target, st, exists, reason))
        return false;
    const QByteArray native = QFile::encodeName(target);

    FileSizeSignalIgnored sizeSignal;
    QByteArray tempNative;
    const int fd = createBeside(target, tempNative);
    if (fd < 0)
        return rewriteInPlace(native, data, reason);
    const bool replaced =
        replaceAtomically(fd, tempNative, native, data, exists ? &st : nullptr, reason);
    if (!tempNative.isEmpty())
        ::unlink(tempNative.constData());
    return replaced;
}

} // namespace logfileio
