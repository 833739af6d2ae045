#include "connectionstate.h"

#include "packetsform.h"
#include "zvbcommunicationthread.h"

ConnectionState::ConnectionState(PacketsForm *form, ZVBCommunicationThread *thread)
    : QObject(form), form(form), thread(thread)
{
    // error() is emitted in the polling thread; the socket's own signals reach the thread
    // object in this thread already, in the order they happened.
    connect(thread, &ZVBCommunicationThread::error, this, &ConnectionState::threadError,
            Qt::QueuedConnection);
    connect(thread, &ZVBCommunicationThread::stateChanged, this,
            &ConnectionState::socketStateChanged);
    connect(thread, &ZVBCommunicationThread::connected, this,
            [this] { socketStateChanged(QAbstractSocket::ConnectedState); });
    // A loss that the thread does not report as an error (a reset between two polls) is a
    // failure all the same.
    connect(thread, &ZVBCommunicationThread::disconnected, this, [this] {
        socketStateChanged(QAbstractSocket::UnconnectedState);
        failed();
    });
}

qint64 ConnectionState::replyAgeMs() const
{
    return sinceReply.isValid() ? sinceReply.elapsed() : -1;
}

void ConnectionState::replyDecoded()
{
    sinceReply.start();
    const bool recovered = isFailing();
    failingSince = QDateTime();
    errors = 0;
    if (recovered) {
        emit form->messageUp(tr("Соединение с прибором %1 восстановлено").arg(thread->hostName()),
                             form->logFileName());
    }
    emit changed();
}

void ConnectionState::threadError()
{
    ++errors;
    failed();
}

void ConnectionState::socketStateChanged(QAbstractSocket::SocketState state)
{
    if (state == socketState)
        return;
    socketState = state;
    emit changed();
}

void ConnectionState::failed()
{
    if (!failingSince.isValid())
        failingSince = QDateTime::currentDateTime();
    emit changed();
}
