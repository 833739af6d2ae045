#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

// A TCP relay between the polling thread and the simulator that breaks the line once, at the
// reply after `afterReplies` whole ones: it resets the connection in the middle of that
// reply, or lets nothing through any more, or drops the connection and refuses new ones for
// `refuseMs` before it listens again on the same port, or from then on ends every reply in a
// value that is not an array (a nil).
class FaultyLink : public QObject {
    Q_OBJECT

public:
    enum Fault { ResetInsideReply, GoSilent, RefuseReconnection, TrailingNil };

    FaultyLink(quint16 devicePort, Fault fault, int afterReplies, int refuseMs = 0)
        : devicePort(devicePort), fault(fault), afterReplies(afterReplies), refuseMs(refuseMs)
    {
        connect(&server, &QTcpServer::newConnection, this, &FaultyLink::accept);
        // Well inside the reader's 50 ms of patience, so the nil ends the same reply.
        nilTimer.setSingleShot(true);
        nilTimer.setInterval(15);
        connect(&nilTimer, &QTimer::timeout, this, [this] {
            if (client)
                client->write(QByteArray(1, char(0xC0)));
        });
    }

    // The sockets would otherwise signal into the half-destroyed relay.
    ~FaultyLink() override { closePair(); }

    bool listen()
    {
        if (!server.listen(QHostAddress::LocalHost, listenPort))
            return false;
        listenPort = server.serverPort();
        return true;
    }
    quint16 port() const { return listenPort; }
    bool faulted() const { return done; }
    // What was let through after the break, read by read: the replies on a new connection.
    QList<QByteArray> passedAfterBreak() const { return afterBreak; }

signals:
    // The line has just broken; emitted before anything else of the fault happens.
    void breaking();

private:
    void accept()
    {
        while (QTcpSocket *incoming = server.nextPendingConnection()) {
            closePair();
            client = incoming;
            device = new QTcpSocket(this);
            connect(client, &QTcpSocket::readyRead, this, &FaultyLink::fromClient);
            connect(device, &QTcpSocket::connected, this, &FaultyLink::fromClient);
            connect(device, &QTcpSocket::readyRead, this, &FaultyLink::fromDevice);
            connect(client, &QTcpSocket::disconnected, this, &FaultyLink::closePair);
            connect(device, &QTcpSocket::disconnected, this, &FaultyLink::closePair);
            device->connectToHost(QHostAddress::LocalHost, devicePort);
        }
    }

    void fromClient()
    {
        if (!client || !device || device->state() != QAbstractSocket::ConnectedState)
            return;
        const QByteArray bytes = client->readAll();
        polls += bytes.count("Hello server\r\n\r\n");
        device->write(bytes);
    }

    void fromDevice()
    {
        if (!client || !device)
            return;
        QByteArray bytes = device->readAll();
        if (done && fault == GoSilent)
            return;
        if (done || polls <= afterReplies) {
            client->write(bytes);
            if (done)
                afterBreak << bytes;
            if (done && fault == TrailingNil)
                nilTimer.start();
            return;
        }

        done = true;
        emit breaking();
        switch (fault) {
        case ResetInsideReply:
            // The reset comes inside the reader's 50 ms of patience, after the first half
            // has been read: a reset on top of unread bytes would discard them.
            client->write(bytes.left(qMax(1, bytes.size() / 2)));
            client->flush();
            device->disconnect(this);
            QTimer::singleShot(20, this, &FaultyLink::resetPair);
            break;
        case GoSilent:
            break;
        case TrailingNil:
            client->write(bytes);
            afterBreak << bytes;
            nilTimer.start();
            break;
        case RefuseReconnection:
            resetPair();
            server.close();
            QTimer::singleShot(refuseMs, this,
                               [this] { server.listen(QHostAddress::LocalHost, listenPort); });
            break;
        }
    }

    // A reset rather than an orderly close: no linger, so the system sends RST.
    void resetPair()
    {
        if (client && client->socketDescriptor() >= 0) {
            const linger noLinger{1, 0};
            ::setsockopt(int(client->socketDescriptor()), SOL_SOCKET, SO_LINGER, &noLinger,
                         sizeof noLinger);
        }
        closePair();
    }

    void closePair()
    {
        for (QPointer<QTcpSocket> *socket : {&client, &device}) {
            if (QTcpSocket *s = socket->data()) {
                *socket = nullptr;
                s->disconnect(this);
                s->abort();
                s->deleteLater();
            }
        }
    }

    QTcpServer server;
    quint16 listenPort = 0;
    QPointer<QTcpSocket> client;
    QPointer<QTcpSocket> device;
    const quint16 devicePort;
    const Fault fault;
    const int afterReplies;
    const int refuseMs;
    int polls = 0;
    bool done = false;
    QList<QByteArray> afterBreak;
    QTimer nilTimer;
};
