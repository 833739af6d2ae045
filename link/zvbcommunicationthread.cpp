#include "zvbcommunicationthread.h"

#include <QAbstractEventDispatcher>
#include <QMetaType>
#include <QMutexLocker>
#include <QTcpSocket>
#include <QTimer>

#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

const char pollRequest[] = "Hello server\r\n\r\n";
const qint64 pollRequestSize = sizeof(pollRequest) - 1; // no terminating zero on the wire

// While polling is off, bytes nobody asked for are taken into the socket's buffer only up to
// this much; beyond it they wait in TCP, so a chatty device cannot grow the buffer.
const qint64 pausedBufferBytes = 64 * 1024;

} // namespace

ZVBCommunicationThread::ZVBCommunicationThread(QObject *parent)
    : QThread(parent), wakeDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    // Both travel through queued connections to the GUI thread.
    qRegisterMetaType<QAbstractSocket::SocketState>();
    qRegisterMetaType<QAbstractSocket::SocketError>();
}

ZVBCommunicationThread::~ZVBCommunicationThread()
{
    requestStop();
    wait();
    if (wakeDescriptor >= 0)
        ::close(wakeDescriptor);
}

void ZVBCommunicationThread::startConnection(const QString &hostName, quint16 port)
{
    QMutexLocker locker(&mutex);
    host = hostName;
    this->port = port;
    // start() returns before run() begins, and run() takes the lock first, so it sees both.
    if (!isRunning())
        start(QThread::InheritPriority);
}

QString ZVBCommunicationThread::hostName()
{
    QMutexLocker locker(&mutex);
    return host;
}

quint16 ZVBCommunicationThread::portNumber()
{
    QMutexLocker locker(&mutex);
    return port;
}

void ZVBCommunicationThread::enablePolling()
{
    QMutexLocker locker(&mutex);
    pollingEnabled = true;
}

void ZVBCommunicationThread::disablePolling()
{
    QMutexLocker locker(&mutex);
    pollingEnabled = false;
}

void ZVBCommunicationThread::setTimings(const Timings &timings)
{
    QMutexLocker locker(&mutex);
    times = timings;
}

ZVBCommunicationThread::Timings ZVBCommunicationThread::timings()
{
    QMutexLocker locker(&mutex);
    return times;
}

void ZVBCommunicationThread::requestStop()
{
    QMutexLocker locker(&mutex);
    stopRequested = true;
    abortRequested = true;
    const quint64 one = 1;
    if (wakeDescriptor >= 0 && ::write(wakeDescriptor, &one, sizeof one) < 0) {
        // Already readable: the counter is full.
    }
    if (connectDispatcher)
        connectDispatcher->wakeUp();
    wake.wakeAll();
}

void ZVBCommunicationThread::stopAfterReply()
{
    QMutexLocker locker(&mutex);
    if (!stopRequested)
        gatherDeadline = QDeadlineTimer(times.stopGatherMs);
    stopRequested = true;
    const quint64 one = 1;
    if (wakeDescriptor >= 0 && ::write(wakeDescriptor, &one, sizeof one) < 0) {
        // Already readable.
    }
    if (connectDispatcher)
        connectDispatcher->wakeUp();
    wake.wakeAll();
}

bool ZVBCommunicationThread::stopping()
{
    QMutexLocker locker(&mutex);
    return stopRequested;
}

bool ZVBCommunicationThread::aborting()
{
    QMutexLocker locker(&mutex);
    return abortRequested;
}

void ZVBCommunicationThread::pause(int ms)
{
    const QDeadlineTimer deadline(ms);
    QMutexLocker locker(&mutex);
    while (!stopRequested && !deadline.hasExpired())
        wake.wait(&mutex, deadline);
}

ZVBCommunicationThread::Ready ZVBCommunicationThread::waitOn(const QAbstractSocket &socket,
                                                             short events, QDeadlineTimer deadline,
                                                             bool wakeable)
{
    pollfd fds[2] = {{int(socket.socketDescriptor()), events, 0}, {wakeDescriptor, POLLIN, 0}};
    const nfds_t count = wakeable && wakeDescriptor >= 0 ? 2 : 1;
    while (true) {
        const qint64 left = deadline.remainingTime();
        const int ready = ::poll(fds, count, left < 0 ? -1 : int(qMin<qint64>(left, INT_MAX)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return Ready::Timeout;
        if (count == 2 && fds[1].revents)
            return Ready::Woken;
        return Ready::Socket;
    }
}

bool ZVBCommunicationThread::waitForBytes(QTcpSocket &socket, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (socket.state() == QAbstractSocket::ConnectedState) {
        bool afterReply;
        QDeadlineTimer until = deadline;
        {
            QMutexLocker locker(&mutex);
            if (abortRequested)
                return false;
            afterReply = stopRequested;
            if (afterReply && gatherDeadline < until)
                until = gatherDeadline;
        }
        if (afterReply && until.hasExpired() && !deadline.hasExpired())
            return false; // the bound of a stop, not the device's silence
        switch (waitOn(socket, POLLIN, until, !afterReply)) {
        case Ready::Woken:
            continue;
        case Ready::Socket:
        case Ready::Timeout:
            // Takes what is there; when nothing is, the socket says it timed out, as after a
            // wait of its own.
            return socket.waitForReadyRead(0);
        }
    }
    return false;
}

bool ZVBCommunicationThread::connectOnce(QTcpSocket &socket, const QString &name, quint16 port,
                                         int timeoutMs)
{
    // The socket's own wait would look the name up and wait for the connection in calls no
    // stop could cut short; its asynchronous way runs in this thread's event dispatcher,
    // which a stop wakes.
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    {
        QMutexLocker locker(&mutex);
        connectDispatcher = dispatcher;
    }
    QTimer timeout;
    timeout.setSingleShot(true);
    timeout.start(timeoutMs);
    socket.connectToHost(name, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    while (socket.state() == QAbstractSocket::HostLookupState
           || socket.state() == QAbstractSocket::ConnectingState) {
        if (stopping()) {
            socket.abort();
            break;
        }
        if (!timeout.isActive() || !dispatcher) {
            // Its own end of a wait that timed out, with its own text.
            socket.waitForConnected(dispatcher ? 1 : timeoutMs);
            break;
        }
        dispatcher->processEvents(QEventLoop::WaitForMoreEvents);
    }
    {
        QMutexLocker locker(&mutex);
        connectDispatcher = nullptr;
    }
    return socket.state() == QAbstractSocket::ConnectedState;
}

void ZVBCommunicationThread::run()
{
    QString serverName;
    quint16 serverPort;
    Timings timing;
    {
        QMutexLocker locker(&mutex);
        serverName = host;
        serverPort = port;
        timing = times;
    }

    QTcpSocket socket;
    connect(&socket, &QAbstractSocket::connected, this, &ZVBCommunicationThread::connected,
            Qt::AutoConnection);
    connect(&socket, &QAbstractSocket::disconnected, this, &ZVBCommunicationThread::disconnected,
            Qt::AutoConnection);
    connect(&socket, &QAbstractSocket::stateChanged, this, &ZVBCommunicationThread::stateChanged,
            Qt::AutoConnection);

    if (!connectOnce(socket, serverName, serverPort, timing.connectTimeoutMs)) {
        // A stop that cut the attempt short is no failure to report.
        if (!stopping())
            emit error(socket.error(), socket.errorString());
        return;
    }

    pause(timing.pollIntervalMs);

    while (!stopping()) {
        bool polling;
        {
            QMutexLocker locker(&mutex);
            timing = times;
            polling = pollingEnabled;
        }

        // Without a request no socket call would notice the device going away and the state
        // would stay connected for ever; a zero wait lets the socket take in the end. Bytes
        // read meanwhile stay in its buffer and come with the next answer.
        if (!polling && socket.state() == QAbstractSocket::ConnectedState
            && socket.bytesAvailable() < pausedBufferBytes)
            socket.waitForReadyRead(0);

        if (socket.state() == QAbstractSocket::UnconnectedState) {
            if (!connectOnce(socket, serverName, serverPort, timing.connectTimeoutMs)) {
                if (stopping())
                    break;
                emit error(socket.error(), socket.errorString());
            }
        }

        // No request goes out once a stop has come.
        if (socket.state() == QAbstractSocket::ConnectedState && polling && !stopping()) {
            socket.write(pollRequest, pollRequestSize);
            if (!socket.waitForBytesWritten(timing.replyTimeoutMs)) {
                if (aborting())
                    break;
                emit error(socket.error(), socket.errorString());
            } else {
                // A broken connection still leaves its last bytes readable below.
                if (!waitForBytes(socket, timing.replyTimeoutMs) && !stopping())
                    emit error(socket.error(), socket.errorString());

                QByteArray answer;
                do {
                    // Straight from the socket's buffer into the answer: a readAll() of each
                    // piece would copy it once more, into memory of its own.
                    const qint64 available = socket.bytesAvailable();
                    if (available > 0) {
                        const int had = answer.size();
                        answer.resize(had + int(qMin<qint64>(available, INT_MAX - had)));
                        const qint64 got = socket.read(answer.data() + had, answer.size() - had);
                        answer.resize(had + int(qMax<qint64>(0, got)));
                    }
                } while (answer.size() < maxAnswerBytes
                         && waitForBytes(socket, timing.answerSilenceMs));

                // Also after a stop: what came is the device's, and the caller decides.
                if (!answer.isEmpty())
                    emit newData(answer);
            }
        }

        pause(timing.pollIntervalMs);
    }
}
