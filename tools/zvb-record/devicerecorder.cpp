#include "devicerecorder.h"

#include "devicemetrics.h"
#include "modbusstats.h"
#include "packetpool.h"
#include "zvbcommunicationthread.h"

#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <cstdio>

namespace {

QMutex outputMutex;

// After a first connection that failed the polling thread has ended; it is started again
// after one poll interval, as a user pressing the connect button once a second.
const int retryMs = 1000;

} // namespace

DeviceRecorder::DeviceRecorder(const RecordDevice &device, const RecordOptions &options)
    : device(device),
      options(options),
      writer(options.outDir, device.label(), options.maxSize, options.keep,
             std::size_t(options.maxPending), [this](const QString &line) { say(line); })
{
    // Children, so that moveToThread takes them along.
    ageTimer.setParent(this);
    statsTimer.setParent(this);
    retryTimer.setParent(this);
    metricsTimer.setParent(this);
    if (options.metricsPort >= 0)
        metrics = std::make_unique<DeviceMetrics>();
    intake.addListener([this](const PacketIntake::Reply &reply) {
        if (stats)
            for (const BasicPacket *packet : reply.packets)
                stats->add(*packet);
        if (metrics)
            metrics->take(reply);
    });
}

DeviceRecorder::Counters DeviceRecorder::counters() const
{
    return {intake.counters(), writer.counters()};
}

void DeviceRecorder::addListener(PacketIntake::Listener listener)
{
    intake.addListener(std::move(listener));
}

DeviceMetricsView DeviceRecorder::metricsView() const
{
    DeviceMetricsView view;
    view.device = device.display().toStdString();
    view.intake = intake.counters();
    view.disk = writer.counters();
    if (metrics)
        view.modbus = metrics->snapshot();
    return view;
}

void DeviceRecorder::setUp(bool up)
{
    if (metrics)
        metrics->setUp(up);
}

DeviceRecorder::~DeviceRecorder()
{
    delete commThread; // only when stop() never ran; waits for the loop
}

void DeviceRecorder::report(const QString &line)
{
    const QByteArray text = QStringLiteral("zvb-record: %1\n").arg(line).toLocal8Bit();
    QMutexLocker locker(&outputMutex);
    std::fwrite(text.constData(), 1, std::size_t(text.size()), stderr);
    std::fflush(stderr);
}

void DeviceRecorder::say(const QString &line)
{
    report(device.display() + QStringLiteral(": ") + line);
}

void DeviceRecorder::start()
{
    writer.open();

    if (options.maxAgeMs > 0) {
        ageTimer.setInterval(int(qBound<qint64>(10, options.maxAgeMs / 10, 1000)));
        connect(&ageTimer, &QTimer::timeout, this, &DeviceRecorder::checkAge);
        ageTimer.start();
    }
    if (options.statsEveryMs > 0) {
        stats = std::make_unique<ModbusStats>();
        statsTimer.setInterval(int(qMin<qint64>(options.statsEveryMs, 24 * 3600000)));
        connect(&statsTimer, &QTimer::timeout, this, &DeviceRecorder::printStats);
        statsTimer.start();
    }
    if (metrics) {
        metricsTimer.setInterval(1000);
        connect(&metricsTimer, &QTimer::timeout, this, [this] { metrics->tick(); });
        metricsTimer.start();
    }
    retryTimer.setSingleShot(true);
    retryTimer.setInterval(retryMs);
    connect(&retryTimer, &QTimer::timeout, this, &DeviceRecorder::connectAgain);

    // No parent: the thread object lives in this thread, so that the socket's relayed
    // connected() comes through the same event queue as the replies before it.
    commThread = new ZVBCommunicationThread;
    connect(commThread, &ZVBCommunicationThread::newData, this, &DeviceRecorder::newData,
            Qt::QueuedConnection);
    connect(commThread, &ZVBCommunicationThread::error, this, &DeviceRecorder::errorOccured,
            Qt::QueuedConnection);
    connect(commThread, &ZVBCommunicationThread::connected, this, &DeviceRecorder::linkUp);
    connect(commThread, &ZVBCommunicationThread::disconnected, this, &DeviceRecorder::linkDown);
    connect(commThread, &QThread::finished, this, &DeviceRecorder::pollingEnded,
            Qt::QueuedConnection);
    commThread->enablePolling();
    say(QStringLiteral("connecting"));
    commThread->startConnection(device.host, device.port);
}

void DeviceRecorder::stop()
{
    stopping = true;
    setUp(false);
    retryTimer.stop();
    ageTimer.stop();
    // The answer under way is gathered to its end (for a few seconds at most) and queued
    // meanwhile, so that it is written before finish().
    if (commThread) {
        commThread->stopAfterReply();
        commThread->wait();
    }
    delete commThread;
    commThread = nullptr;
    QMetaObject::invokeMethod(this, &DeviceRecorder::finish, Qt::QueuedConnection);
}

void DeviceRecorder::finish()
{
    for (const PacketIntake::Message &message : intake.restart().messages)
        say(message.text + QStringLiteral(" at the end"));
    if (stats)
        printStats();
    statsTimer.stop();
    metricsTimer.stop();
    writer.close();
    emit stopped();
    thread()->quit();
}

void DeviceRecorder::newData(const QByteArray &data)
{
    take(data);
    // The packet pool would keep the blocks of the largest reply seen so far, for each device
    // thread: resident memory crept up with every reply larger than the ones before. The C
    // library hands the same blocks to the next reply.
    packetpool::trim();
}

void DeviceRecorder::take(const QByteArray &data)
{
    const PacketIntake::Reply reply = intake.take(data);
    for (const PacketIntake::Message &message : reply.messages) {
        switch (message.kind) {
        case PacketIntake::Message::DecodeError:
            say(QStringLiteral("%1 (%2 bytes dropped)").arg(message.text).arg(message.bytes));
            break;
        case PacketIntake::Message::MonitoringOff:
            // A device says it in every reply; the journal says it once until it changes.
            if (!monitoringOffSaid)
                say(message.text);
            monitoringOffSaid = true;
            break;
        default:
            say(message.text);
        }
    }
    if (reply.monitoring == PacketIntake::Reply::Monitoring::On)
        monitoringOffSaid = false;
    setUp(reply.decoded);
    if (!reply.decoded)
        return;
    lastError.clear();
    if (!reply.packets.empty())
        writer.append(reply.logData, reply.logSize, reply.packets.size());
}

void DeviceRecorder::errorOccured(QAbstractSocket::SocketError socketError, const QString &message)
{
    setUp(false);
    // A device that stays away fails every cycle the same way; one line until it changes.
    if (message == lastError)
        return;
    lastError = message;
    // The line of the loss itself came first.
    if (!online && socketError == QAbstractSocket::RemoteHostClosedError)
        return;
    say(online ? QStringLiteral("no answer: %1").arg(message)
               : QStringLiteral("cannot connect: %1").arg(message));
}

void DeviceRecorder::linkUp()
{
    // The tail of a reply cut by the lost connection can never complete.
    for (const PacketIntake::Message &message : intake.restart().messages)
        say(message.text);
    online = true;
    lastError.clear();
    if (everConnected && metrics)
        metrics->reconnected();
    say(everConnected ? QStringLiteral("reconnected") : QStringLiteral("connected"));
    everConnected = true;
}

void DeviceRecorder::linkDown()
{
    setUp(false);
    if (!online || stopping)
        return;
    online = false;
    say(QStringLiteral("lost the connection; reconnecting every second"));
}

void DeviceRecorder::pollingEnded()
{
    setUp(false);
    if (stopping || !commThread)
        return;
    online = false;
    retryTimer.start();
}

void DeviceRecorder::connectAgain()
{
    if (!stopping && commThread && !commThread->isRunning())
        commThread->startConnection(device.host, device.port);
}

void DeviceRecorder::checkAge()
{
    if (writer.ageMs() >= options.maxAgeMs)
        writer.rotate(QStringLiteral("age"));
}

void DeviceRecorder::printStats()
{
    if (!stats)
        return;
    // A request still waiting when a period ends is counted unanswered only at the end of
    // the recording: its answer is normally a few milliseconds away, in the next period.
    if (stopping)
        stats->finish();
    const std::string table = stats->report(DumpFormat::Text);
    const qint64 ms = options.statsEveryMs;
    const QString period = ms % 60000 == 0 ? QStringLiteral("%1 min").arg(ms / 60000)
                                           : QStringLiteral("%1 s").arg(double(ms) / 1000.0);
    const QByteArray head =
        QStringLiteral("# %1: the last %2\n").arg(device.display(), period).toLocal8Bit();
    {
        QMutexLocker locker(&outputMutex);
        std::fwrite(head.constData(), 1, std::size_t(head.size()), stdout);
        std::fwrite(table.data(), 1, table.size(), stdout);
        std::fflush(stdout);
    }
    stats = std::make_unique<ModbusStats>();
}
