#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <vector>

struct RecordDevice {
    QString host;
    quint16 port = 50200;
    // Names the device's files: the host, and the port when it is not the default, so that
    // two devices behind one address keep apart.
    QString label() const;
    QString display() const;
};

struct RecordOptions {
    QString outDir;
    qint64 maxSize = qint64(64) << 20;
    qint64 maxPending = qint64(4) << 20; // kept while the disk refuses them
    qint64 maxAgeMs = 0;                 // 0: no rotation by time
    int keep = 0;                        // 0: keep every file
    qint64 statsEveryMs = 0;
    bool verbose = false;
    // --metrics: the address to serve them on (empty: every address) and the port, -1: none.
    QString metricsAddress;
    int metricsPort = -1;
    std::vector<RecordDevice> devices;
};

// "64M", "1G", "4096", "512K", "1.5G"; binary multiples. -1 when unreadable.
qint64 parseSize(const QString &text);
// "30s", "10m", "1h", "2d", "250ms"; a bare number counts in `bareUnitMs`. -1 when unreadable.
qint64 parseDuration(const QString &text, qint64 bareUnitMs);
// "host", "host:port", "[v6]:port", a bare IPv6 address.
bool parseDevice(const QString &text, RecordDevice &device);

// "127.0.0.1:9464", "[::1]:9464", ":9464" (every address); port 0 takes a free one.
bool parseListenAddress(const QString &text, QString &address, int &port);

// The command line, with --config read first and the command line over it; false with a
// message in `error`. --help and --version print and exit here.
bool parseRecordOptions(const QStringList &arguments, RecordOptions &options, QString &error);
