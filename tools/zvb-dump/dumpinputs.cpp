/*
 * Turns the command line's arguments into one flat, ordered list of logs to read. An argument
 * becomes standard input, the files of a folder or a single path, and a problem with one adds a
 * message to `errors` while the loop goes on to the next. A caller therefore has to look at both
 * results: a filled list does not mean that there were no errors.
 */
#include "dumpinputs.h"

#include "recordingfolder.h"

#include <QFile>

#include <sys/stat.h>

std::vector<DumpInput> dumpInputs(const QStringList &arguments, const QString &device,
                                  QStringList &errors)
{
    std::vector<DumpInput> inputs;
    bool standardInput = false;
    const QString label = device.isEmpty() ? QString() : deviceLabel(device);
    for (const QString &argument : arguments) {
        if (argument == QLatin1String("-")) {
            if (standardInput) {
                errors << QStringLiteral("standard input can be read only once");
                continue;
            }
            standardInput = true;
            inputs.push_back({QString(), QStringLiteral("standard input"), false});
            continue;
        }
        struct stat info;
        // stat() follows symbolic links, so a link to a folder is expanded like the folder itself.
        // `info` holds nothing usable when the call fails, which is why `known` is tested before
        // its mode below.
        const bool known = ::stat(QFile::encodeName(argument).constData(), &info) == 0;
        if (!known || !S_ISDIR(info.st_mode)) {
            // A missing file says so when it is opened, in its turn.
            inputs.push_back({argument, argument, known && S_ISREG(info.st_mode)});
            continue;
        }

        const FolderListing listing = listFolder(argument);
        if (!listing.error.isEmpty()) {
            errors << QStringLiteral("cannot read %1: %2").arg(argument, listing.error);
            continue;
        }
        // Skipped entries do not spoil the folder: they are named, and its other files are still
        // taken.
        for (const QString &skipped : listing.skipped)
            errors << QStringLiteral("cannot read %1").arg(skipped);
        const QList<RecordingFile> files = label.isEmpty() ? listing.files : listing.filesOf(label);
        if (files.isEmpty()) {
            if (label.isEmpty()) {
                errors << QStringLiteral("%1: no log files (*.zvb) in this folder").arg(argument);
            } else {
                const QStringList devices = listing.devices();
                errors << QStringLiteral("%1: no log files of device %2 in this folder (%3)")
                              .arg(argument, label,
                                   devices.isEmpty()
                                       ? QStringLiteral("it holds no zvb-record files")
                                       : QStringLiteral("devices: ") + devices.join(", "));
            }
            continue;
        }
        for (const RecordingFile &file : files)
            inputs.push_back({file.path, file.path, true});
    }
    return inputs;
}
