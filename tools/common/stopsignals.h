#pragma once

#include <QObject>

class QSocketNotifier;

// SIGINT and SIGTERM for a tool's event loop. A signal handler may do little more than write a
// byte: it writes one into a socket pair, and the loop reads it and emits stopRequested()
// once, in the thread this object lives in. A signal that comes before anyone connects waits
// in the pair; one that comes while stopping changes nothing. One object per process.
class StopSignals : public QObject {
    Q_OBJECT

public:
    explicit StopSignals(QObject *parent = nullptr);

    // Makes the pair and sets the handlers; false, with errno set, when the pair cannot be made.
    bool install();

signals:
    void stopRequested();

private:
    QSocketNotifier *notifier = nullptr;
};
