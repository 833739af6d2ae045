#pragma once

#include "traffic.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

struct SimOptions {
    enum class Malformed { None, ByteC1, ArrayOfThree };

    QHostAddress address = QHostAddress::LocalHost;
    quint16 port = 50200;
    double rate = 5;
    quint32 seed = 1;
    qint64 maxEvents = -1; // no limit
    qint64 clockMs = -1;   // the real clock
    bool monitoringOff = false;
    int splitGapMs = -1; // whole replies
    Malformed malformed = Malformed::None;
    bool silent = false;
    int closeAfter = 0; // never
    int resetAfter = 0; // never
    bool resume = false;
    int refuse = 0;
    int refuseForMs = 0;
    int delayAcceptMs = 0;
    bool once = false;
    bool quiet = false;
    bool verbose = false; // the events' ids of each answer too
    SimFaults faults;
};

// "line-timeout,bad-crc every 10", or "" without faults.
QString simFaultsText(const SimFaults &faults);

// Reads the command line; false with a message in `error`. --help and --version print and
// exit here.
bool parseSimOptions(const QStringList &arguments, SimOptions &options, QString &error);
