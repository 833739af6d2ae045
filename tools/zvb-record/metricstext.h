#pragma once

#include "devicemetrics.h"
#include "logwriter.h"
#include "packetintake.h"

#include <cstdint>
#include <string>
#include <vector>

// What the metrics show of one device at one moment.
struct DeviceMetricsView {
    std::string device; // host:port, as the recorder names it
    PacketIntake::Counters intake;
    LogWriter::Counters disk;
    DeviceMetrics::Snapshot modbus;
};

// The devices' metrics in the Prometheus text exposition format 0.0.4: each metric once
// with its HELP and TYPE, then its series of every device, in the devices' order; first the
// time the recorder started (`startMsecs`, ms since 1970).
std::string metricsText(const std::vector<DeviceMetricsView> &devices, std::int64_t startMsecs);

// The content type of that text.
extern const char metricsContentType[];
