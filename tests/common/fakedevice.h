#pragma once

// A device on 127.0.0.1 that answers each poll request with the next reply the test queued.
// A request that finds the queue empty waits for the next queued reply. A reply may come in
// pieces with a pause between them, as a device that stalls inside a value.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

class DeviceServer : public QObject {
    Q_OBJECT

public:
    explicit DeviceServer(QObject *parent = nullptr) : QObject(parent)
    {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, &DeviceServer::accept);
    }

    quint16 port() const { return server.serverPort(); }

    void queueReply(const QByteArray &reply) { queuePieces({reply}, 0); }

    // The pieces of one reply, `pauseMs` apart.
    void queuePieces(const QList<QByteArray> &pieces, int pauseMs)
    {
        replies.append({pieces, pauseMs});
        serve();
    }

    // Closes the connection on the next request instead of answering it.
    void closeOnNextRequest() { closeNext = true; serve(); }

    void dropClient()
    {
        if (client)
            client->abort();
    }

    int requests = 0;

signals:
    void requestReceived();

private:
    struct Reply {
        QList<QByteArray> pieces;
        int pauseMs;
    };

    void accept()
    {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            client = socket;
            pending = 0;
            received.clear();
            connect(socket, &QTcpSocket::readyRead, this, &DeviceServer::read);
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    void read()
    {
        received += client->readAll();
        static const QByteArray request("Hello server\r\n\r\n");
        int at;
        while ((at = received.indexOf(request)) >= 0) {
            received.remove(0, at + request.size());
            ++pending;
            ++requests;
            emit requestReceived();
        }
        serve();
    }

    void serve()
    {
        if (!client || pending == 0)
            return;
        if (closeNext) {
            closeNext = false;
            pending = 0;
            client->disconnectFromHost();
            return;
        }
        if (replies.isEmpty())
            return;
        --pending;
        const Reply reply = replies.takeFirst();
        sendPieces(client, reply.pieces, reply.pauseMs);
    }

    static void sendPieces(QPointer<QTcpSocket> socket, QList<QByteArray> pieces, int pauseMs)
    {
        if (!socket || pieces.isEmpty())
            return;
        socket->write(pieces.takeFirst());
        socket->flush();
        if (!pieces.isEmpty())
            QTimer::singleShot(pauseMs, socket, [socket, pieces, pauseMs] {
                sendPieces(socket, pieces, pauseMs);
            });
    }

    QTcpServer server;
    QPointer<QTcpSocket> client;
    QByteArray received;
    QList<Reply> replies;
    int pending = 0;
    bool closeNext = false;
};
