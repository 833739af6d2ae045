#include "zvbcommunicationthread.h"

#include <QMetaType>
#include <QMutexLocker>
#include <QTcpSocket>

namespace {

const char pollRequest[] = "Hello server\r\n\r\n";
const qint64 pollRequestSize = sizeof(pollRequest) - 1; // no terminating zero on the wire

const int connectTimeoutMs = 5000;
const int writeTimeoutMs = 5000;
const int firstReadTimeoutMs = 5000;
const int answerSilenceMs = 50;

// While polling is off, bytes nobody asked for are taken into the socket's buffer only up to
// this much; beyond it they wait in TCP, so a chatty device cannot grow the buffer.
const qint64 pausedBufferBytes = 64 * 1024;

} // namespace

ZVBCommunicationThread::ZVBCommunicationThread(QObject *parent) : QThread(parent)
{
    // Both travel through queued connections to the GUI thread.
    qRegisterMetaType<QAbstractSocket::SocketState>();
    qRegisterMetaType<QAbstractSocket::SocketError>();
}

ZVBCommunicationThread::~ZVBCommunicationThread()
{
    {
        QMutexLocker locker(&mutex);
        stopRequested = true;
    }
    wait();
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

bool ZVBCommunicationThread::stopping()
{
    QMutexLocker locker(&mutex);
    return stopRequested;
}

void ZVBCommunicationThread::run()
{
    QString serverName;
    quint16 serverPort;
    {
        QMutexLocker locker(&mutex);
        serverName = host;
        serverPort = port;
    }

    QTcpSocket socket;
    connect(&socket, &QAbstractSocket::connected, this, &ZVBCommunicationThread::connected,
            Qt::AutoConnection);
    connect(&socket, &QAbstractSocket::disconnected, this, &ZVBCommunicationThread::disconnected,
            Qt::AutoConnection);
    connect(&socket, &QAbstractSocket::stateChanged, this, &ZVBCommunicationThread::stateChanged,
            Qt::AutoConnection);

    socket.connectToHost(serverName, serverPort, QIODevice::ReadWrite,
                         QAbstractSocket::AnyIPProtocol);
    if (!socket.waitForConnected(connectTimeoutMs)) {
        emit error(socket.error(), socket.errorString());
        return;
    }

    QThread::sleep(1);

    while (!stopping()) {
        int intervalMs;
        bool polling;
        {
            QMutexLocker locker(&mutex);
            intervalMs = pollIntervalMs;
            polling = pollingEnabled;
        }

        // Without a request no socket call would notice the device going away and the state
        // would stay connected for ever; a zero wait lets the socket take in the end. Bytes
        // read meanwhile stay in its buffer and come with the next answer.
        if (!polling && socket.state() == QAbstractSocket::ConnectedState
            && socket.bytesAvailable() < pausedBufferBytes)
            socket.waitForReadyRead(0);

        if (socket.state() == QAbstractSocket::UnconnectedState) {
            socket.connectToHost(serverName, serverPort, QIODevice::ReadWrite,
                                 QAbstractSocket::AnyIPProtocol);
            if (!socket.waitForConnected(connectTimeoutMs))
                emit error(socket.error(), socket.errorString());
        }

        if (socket.state() == QAbstractSocket::ConnectedState && polling) {
            socket.write(pollRequest, pollRequestSize);
            if (!socket.waitForBytesWritten(writeTimeoutMs)) {
                emit error(socket.error(), socket.errorString());
            } else {
                // A broken connection still leaves its last bytes readable below.
                if (!socket.waitForReadyRead(firstReadTimeoutMs))
                    emit error(socket.error(), socket.errorString());

                QByteArray answer;
                do {
                    answer += socket.readAll();
                } while (answer.size() < maxAnswerBytes && !stopping()
                         && socket.waitForReadyRead(answerSilenceMs));

                if (!answer.isEmpty())
                    emit newData(answer);
            }
        }

        QThread::msleep(static_cast<unsigned long>(intervalMs));
    }
}
