#pragma once

#include <QAbstractSocket>
#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

class PacketsForm;
class ZVBCommunicationThread;

// How the link of one live device window stands: whether its socket is up, since when it has
// been failing, how many errors the polling thread reported since the last good reply and
// when that reply came. A good reply is one that decoded without error; the first one after
// a failure is announced in the window's dock tab.
class ConnectionState : public QObject {
    Q_OBJECT

public:
    // Made by the window for a thread that has just connected; both are the window's.
    ConnectionState(PacketsForm *form, ZVBCommunicationThread *thread);

    bool isSocketConnected() const { return socketState == QAbstractSocket::ConnectedState; }
    bool isFailing() const { return failingSince.isValid(); }
    // The first failure after the last good reply (or after the start); invalid while none.
    QDateTime failureStart() const { return failingSince; }
    int errorsSinceReply() const { return errors; }
    // Milliseconds since the last good reply; -1 before the first one.
    qint64 replyAgeMs() const;

    // Called by the window for every reply that decoded without error.
    void replyDecoded();

signals:
    void changed();

private:
    void threadError();
    void socketStateChanged(QAbstractSocket::SocketState state);
    void failed();

    PacketsForm *form;
    ZVBCommunicationThread *thread;
    QAbstractSocket::SocketState socketState = QAbstractSocket::ConnectedState;
    QDateTime failingSince;
    int errors = 0;
    QElapsedTimer sinceReply;
};
