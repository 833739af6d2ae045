#pragma once

#include "recordingfolder.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// One device of a recorder's folder, as "Открыть запись..." lists it.
struct RecordedDevice {
    QString name; // as the file names carry it: "host" or "host_port"
    QList<RecordingFile> files;
    qint64 bytes = 0;
    // Its first and last events (eventMsecs): from the beginning of its first files and the
    // end of its last ones, the files between left unread.
    std::optional<qint64> first;
    std::optional<qint64> last;
};

QList<RecordedDevice> recordedDevices(const FolderListing &listing);

// What is opened as one log: files of a device in order and the events of a time range.
struct RecordingSelection {
    QString folder;
    QString device;
    QStringList files;
    qint64 since = 0; // inclusive, ms since 1970
    qint64 until = 0; // exclusive
};
