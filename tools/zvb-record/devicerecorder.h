#pragma once

#include "logwriter.h"
#include "metricstext.h"
#include "recordoptions.h"

#include "packetintake.h"

#include <QAbstractSocket>
#include <QObject>
#include <QTimer>

#include <memory>

class DeviceMetrics;
class ModbusStats;
class ZVBCommunicationThread;

// One device: its polling thread, its decoder stream and its files. Lives in a thread of its
// own (with an event loop), where the polling thread's signals arrive in the order they were
// sent, as in the device window.
class DeviceRecorder : public QObject {
    Q_OBJECT

public:
    DeviceRecorder(const RecordDevice &device, const RecordOptions &options);
    ~DeviceRecorder() override;

    // Lines on standard error, whole, one at a time across threads.
    static void report(const QString &line);

    // What came and what went, for whoever watches the recorder; read from any thread.
    struct Counters {
        PacketIntake::Counters intake; // replies, their packets, bytes dropped by reason
        LogWriter::Counters disk;      // recorded, and dropped by the disk ("disk")
    };
    Counters counters() const;
    // The device's metrics now (with --metrics); read from any thread.
    DeviceMetricsView metricsView() const;
    // Every packet of every reply, as it is taken (for statistics); set before start().
    void addListener(PacketIntake::Listener listener);

public slots:
    void start();
    // Ends the polling, writes the last whole packets, closes the file, then quits the thread.
    void stop();

signals:
    void stopped();

private:
    void newData(const QByteArray &data);
    void take(const QByteArray &data);
    void errorOccured(QAbstractSocket::SocketError socketError, const QString &message);
    void linkUp();
    void linkDown();
    void pollingEnded();
    void connectAgain();
    void checkAge();
    void printStats();
    void finish();
    void say(const QString &line);
    void setUp(bool up);

    RecordDevice device;
    RecordOptions options;
    ZVBCommunicationThread *commThread = nullptr;
    PacketIntake intake;
    LogWriter writer;
    std::unique_ptr<ModbusStats> stats;
    std::unique_ptr<DeviceMetrics> metrics;
    QTimer metricsTimer; // the wall clock moves the device's on while it is quiet
    QTimer ageTimer;
    QTimer statsTimer;
    QTimer retryTimer;
    bool stopping = false;
    bool everConnected = false;
    bool online = false;
    bool monitoringOffSaid = false;
    QString lastError;
};
