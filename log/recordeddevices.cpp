/*
 * Turns a folder listing into one summary per device: its files, their total size and the times of
 * its first and last events, searched inward from both ends of the file list in the order
 * filesOf() gives.
 */
#include "recordeddevices.h"

#include "eventspan.h"

QList<RecordedDevice> recordedDevices(const FolderListing &listing)
{
    QList<RecordedDevice> devices;
    for (const QString &name : listing.devices()) {
        RecordedDevice device;
        device.name = name;
        device.files = listing.filesOf(name);
        for (const RecordingFile &file : device.files)
            device.bytes += file.size;
        // A file without events (an idle device's, one just opened) leaves the search to the
        // next one.
        for (const RecordingFile &file : device.files) {
            device.first = firstEventTime(file.path, SpanReading::Thorough);
            if (device.first)
                break;
        }
        // Backwards, so the latest file holding events decides; if none does, both times stay
        // empty.
        for (auto file = device.files.crbegin(); file != device.files.crend(); ++file) {
            device.last = lastEventTime(file->path, SpanReading::Thorough);
            if (device.last)
                break;
        }
        devices << device;
    }
    return devices;
}
