#include "devicerecorder.h"

#include "modbusstats.h"
#include "zvbcommunicationthread.h"

#include "packets.h"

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
      stream(PacketStream::Joining::Replies),
      writer(options.outDir, device.label(), options.maxSize, options.keep,
             std::size_t(options.maxPending), [this](const QString &line) { say(line); })
{
    // Children, so that moveToThread takes them along.
    ageTimer.setParent(this);
    statsTimer.setParent(this);
    retryTimer.setParent(this);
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
    retryTimer.stop();
    ageTimer.stop();
    // Waits for the loop to end; a reply it cut short is queued meanwhile and handled before
    // finish().
    delete commThread;
    commThread = nullptr;
    QMetaObject::invokeMethod(this, &DeviceRecorder::finish, Qt::QueuedConnection);
}

void DeviceRecorder::finish()
{
    if (const std::size_t tail = stream.reset())
        say(QStringLiteral("Отброшен неполный пакет (%1 байт)").arg(tail)
            + QStringLiteral(" at the end"));
    if (stats)
        printStats();
    statsTimer.stop();
    writer.close();
    emit stopped();
    thread()->quit();
}

void DeviceRecorder::newData(const QByteArray &data)
{
    PacketList packets;
    const PacketStream::Result result = stream.feed(data.constData(), data.size(), packets);
    const std::size_t cut = result.droppedTail + result.droppedOversized;
    if (cut)
        say(QStringLiteral("Отброшен неполный пакет (%1 байт)").arg(cut));
    if (!result.error.empty()) {
        // As in the device window, the reply goes whole, also the packets before the failure.
        for (BasicPacket *packet : packets)
            delete packet;
        say(QStringLiteral("%1 (%2 bytes dropped)")
                .arg(QString::fromStdString(result.error))
                .arg(result.logSize + result.droppedAtError));
        return;
    }
    if (result.droppedNotArray)
        say(QStringLiteral("Отброшены данные, не являющиеся пакетами (%1 байт)")
                .arg(result.droppedNotArray));
    lastError.clear();

    if (!packets.empty()) {
        writer.append(result.logData, result.logSize, packets.size());
        for (BasicPacket *packet : packets) {
            if (stats)
                stats->add(*packet);
            auto *response = dynamic_cast<ResponseGeneric *>(packet);
            if (response && response->value501 >= 2 && response->value502 == 100) {
                if (!monitoringOffSaid)
                    say(QStringLiteral("Мониторинг выключен в настройках прибора"));
                monitoringOffSaid = true;
            } else if (response) {
                monitoringOffSaid = false;
            }
        }
    }
    for (BasicPacket *packet : packets)
        delete packet;
}

void DeviceRecorder::errorOccured(QAbstractSocket::SocketError socketError, const QString &message)
{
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
    if (const std::size_t tail = stream.reset())
        say(QStringLiteral("Отброшен неполный пакет (%1 байт)").arg(tail));
    online = true;
    lastError.clear();
    say(everConnected ? QStringLiteral("reconnected") : QStringLiteral("connected"));
    everConnected = true;
}

void DeviceRecorder::linkDown()
{
    if (!online)
        return;
    online = false;
    say(QStringLiteral("lost the connection; reconnecting every second"));
}

void DeviceRecorder::pollingEnded()
{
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
