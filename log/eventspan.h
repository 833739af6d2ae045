#pragma once

#include <QString>

#include <optional>

// The times of a log file's first and last events (eventMsecs), found from its beginning and
// its end without decoding what lies between: a recorder's folder of a day is described by a
// few small reads.
enum class SpanReading {
    Quick,    // from the first and the last MiB only; not found beyond them
    Thorough, // through the whole file where its ends do not tell
};

// Nothing when the file holds no event, cannot be read, or, read quickly, does not tell.
std::optional<qint64> firstEventTime(const QString &path, SpanReading how);
std::optional<qint64> lastEventTime(const QString &path, SpanReading how);

// Whether a file may hold events from `since` (inclusive) to `until` (exclusive): false only
// when its first and last events both lie before `since`, or both at or after `until`. A
// recorder's file holds the device's events in the order they happened, so no event of it
// lies outside the two; a file whose ends do not tell is always read.
bool mayHoldEvents(const QString &path, qint64 since, qint64 until);
