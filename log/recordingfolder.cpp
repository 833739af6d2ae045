/*
 * Lists a folder's ".zvb" recordings and reads device, start stamp and sequence number out of
 * their names. listFolder() checks the folder, gathers regular files, parses each name and sorts
 * the result; devices() and filesOf() then answer from that listing without touching the disk. A
 * folder that can't be read sets the listing's error and ends the work, while a single bad entry
 * only goes to the skipped list.
 */
#include "recordingfolder.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace {

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

const QLatin1String logSuffix(".zvb");

} // namespace

// Reads the stamp as local time. The name pattern checks digits only, so an impossible date such
// as 20240231-120000 gets this far and gives -1.
qint64 RecordingFile::nameMsecs() const
{
    if (stamp.isEmpty())
        return -1;
    const QDateTime time = QDateTime::fromString(stamp, QStringLiteral("yyyyMMdd-HHmmss"));
    return time.isValid() ? time.toMSecsSinceEpoch() : -1;
}

// "plc-1-20240102-030405-2.zvb" gives device "plc-1", stamp "20240102-030405" and sequence 2;
// without the last number the sequence is 0. Nine digits at most keep it within an int. On a
// mismatch the file is left untouched.
bool parseRecordedName(const QString &name, RecordingFile &file)
{
    // The device is taken greedily: a host name may hold '-' and digits itself.
    static const QRegularExpression pattern(
        QStringLiteral("^(.+)-(\\d{8}-\\d{6})(?:-(\\d{1,9}))?\\.zvb$"));
    const QRegularExpressionMatch match = pattern.match(name);
    if (!match.hasMatch())
        return false;
    file.device = match.captured(1);
    file.stamp = match.captured(2);
    file.sequence = match.captured(3).toInt();
    return true;
}

bool recordedBefore(const RecordingFile &a, const RecordingFile &b)
{
    const QString &keyA = a.isRecorded() ? a.device : a.name.chopped(logSuffix.size());
    const QString &keyB = b.isRecorded() ? b.device : b.name.chopped(logSuffix.size());
    if (keyA != keyB)
        return keyA < keyB;
    // Stamps have a fixed width, so text order is time order. Sequences compare as numbers, which
    // puts 10 after 9.
    if (a.stamp != b.stamp)
        return a.stamp < b.stamp;
    if (a.sequence != b.sequence)
        return a.sequence < b.sequence;
    return a.name < b.name;
}

QString deviceLabel(const QString &device)
{
    QString host = device;
    QString port;
    static const QRegularExpression bracketed(QStringLiteral("^\\[(.+)\\]:(\\d+)$"));
    const QRegularExpressionMatch v6 = bracketed.match(device);
    if (v6.hasMatch()) {
        host = v6.captured(1);
        port = v6.captured(2);
    } else if (device.count(QLatin1Char(':')) == 1) {
        host = device.section(QLatin1Char(':'), 0, 0);
        port = device.section(QLatin1Char(':'), 1);
    }
    host.replace(QLatin1Char('/'), QLatin1Char('_'));
    if (port.isEmpty() || port.toUInt() == 50200)
        return host;
    return host + QLatin1Char('_') + QString::number(port.toUInt());
}

QStringList FolderListing::devices() const
{
    QStringList names;
    for (const RecordingFile &file : files) {
        if (file.isRecorded() && (names.isEmpty() || names.last() != file.device))
            names << file.device;
    }
    // The loop above drops only neighbouring repeats; this catches the rest if the list is not
    // sorted by device.
    names.removeDuplicates();
    names.sort();
    return names;
}

QList<RecordingFile> FolderListing::filesOf(const QString &device) const
{
    QList<RecordingFile> found;
    for (const RecordingFile &file : files) {
        if (file.device == device)
            found << file;
    }
    return found;
}

FolderListing listFolder(const QString &folder)
{
    FolderListing listing;
    listing.folder = folder;
    struct stat info;
    if (::stat(QFile::encodeName(folder).constData(), &info) != 0) {
        listing.error = systemReason(errno);
        return listing;
    }
    if (!S_ISDIR(info.st_mode)) {
        listing.error = systemReason(ENOTDIR);
        return listing;
    }
    const QDir dir(folder);
    if (!dir.isReadable()) {
        listing.error = systemReason(EACCES);
        return listing;
    }
    // Every kind of entry, links that lead nowhere too, so that none is passed over unsaid.
    const QStringList names =
        dir.entryList(QStringList{QStringLiteral("*.zvb")},
                      QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names) {
        // The name filter ignores case on some systems; the recorder writes ".zvb".
        if (!name.endsWith(logSuffix) || name.size() == logSuffix.size())
            continue;
        const QString path = dir.filePath(name);
        // stat() follows links, so a link to a regular file is listed with its target's size.
        if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
            listing.skipped << QStringLiteral("%1: %2").arg(path, systemReason(errno));
            continue;
        }
        if (!S_ISREG(info.st_mode)) {
            listing.skipped << QStringLiteral("%1: %2").arg(
                path, S_ISDIR(info.st_mode) ? systemReason(EISDIR)
                                            : QStringLiteral("Not a regular file"));
            continue;
        }
        RecordingFile file;
        file.path = path;
        file.name = name;
        file.size = qint64(info.st_size);
        // The result is ignored on purpose: a file with another name stays listed, just without
        // device and stamp.
        parseRecordedName(name, file);
        listing.files << file;
    }
    std::sort(listing.files.begin(), listing.files.end(), recordedBefore);
    return listing;
}
