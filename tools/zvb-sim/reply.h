#pragma once

#include "simoptions.h"

#include <QByteArray>

#include <vector>

// One reply as the device writes it: the status, the bad value of --malformed if any, then
// the events.
class Reply {
public:
    explicit Reply(const SimOptions &options);

    void addEvent(const QByteArray &packet);
    const QByteArray &bytes() const { return data; }
    int events() const { return eventCount; }
    // Near the middle but never on a boundary between values, so that a split reply cuts one.
    int cutInsideValue() const;
    // How many of the events end at or before `position`.
    int wholeEventsBefore(int position) const;

private:
    void addValue(const QByteArray &value);

    QByteArray data;
    std::vector<int> starts;
    int eventCount = 0;
};
