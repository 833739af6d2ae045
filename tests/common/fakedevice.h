#pragma once

// A device on 127.0.0.1 that counts the poll requests it gets and answers each one: with the
// next reply the test queued, else with a standing answer, else not until a reply is queued.
// A reply may come in pieces with a pause between them, as a device that stalls inside a
// value. It listens on a free port from construction on.

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

class FakeDevice : public QObject {
    Q_OBJECT

public:
    explicit FakeDevice(QObject *parent = nullptr) : QObject(parent)
    {
        connect(&server, &QTcpServer::newConnection, this, &FakeDevice::accept);
        server.listen(QHostAddress::LocalHost, 0);
    }

    bool isListening() const { return server.isListening(); }
    quint16 port() const { return server.serverPort(); }

    // New connections are refused until listen(); those made stay open.
    void stopListening() { server.close(); }
    bool listen(quint16 port) { return server.listen(QHostAddress::LocalHost, port); }

    void queueReply(const QByteArray &reply) { queuePieces({reply}, 0); }

    // The pieces of one reply, `pauseMs` apart.
    void queuePieces(const QList<QByteArray> &pieces, int pauseMs)
    {
        replies.append({pieces, pauseMs});
        serveAll();
    }

    // `replies`, then on the next request it closes the connection and stops listening, so
    // that a polling thread only sees refused reconnections from then on and never sits in a
    // long wait.
    void hangUpAfter(const QList<QByteArray> &replies)
    {
        for (const QByteArray &reply : replies)
            this->replies.append({{reply}, 0});
        hangUp = true;
        serveAll();
    }

    // The answer to every request that finds no queued reply; empty pieces leave it silent.
    void answerEveryRequest(const QList<QByteArray> &pieces, int pauseMs = 0)
    {
        standing = {pieces, pauseMs};
        serveAll();
    }

    // Each request starts a stream of bytes without end.
    void streamEndlessly()
    {
        streaming = true;
        serveAll();
    }

    // Closes the connection on the next request instead of answering it.
    void closeOnNextRequest()
    {
        closeNext = true;
        serveAll();
    }

    void dropClients()
    {
        for (const std::shared_ptr<Client> &client : qAsConst(clients)) {
            if (client->socket)
                client->socket->abort();
        }
    }

    // The connections in the order they came; null once one has gone.
    QTcpSocket *client(int index) const
    {
        return index < clients.size() ? clients.at(index)->socket.data() : nullptr;
    }

    int requests() const { return requestCount; }
    // The pieces of replies written so far.
    int piecesSent() const { return sentPieces; }
    // Every byte the clients sent.
    QByteArray received() const { return receivedBytes; }

signals:
    void clientAccepted();
    void requestReceived();

private:
    struct Reply {
        QList<QByteArray> pieces;
        int pauseMs = 0;
    };

    struct Client {
        QPointer<QTcpSocket> socket;
        QByteArray unread;
        int waiting = 0; // requests not answered yet
    };

    void accept()
    {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            auto client = std::make_shared<Client>();
            client->socket = socket;
            clients.append(client);
            connect(socket, &QTcpSocket::readyRead, this, [this, client] { read(*client); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            emit clientAccepted();
        }
    }

    void read(Client &client)
    {
        static const QByteArray request("Hello server\r\n\r\n");
        const QByteArray bytes = client.socket->readAll();
        receivedBytes += bytes;
        client.unread += bytes;
        int at;
        while ((at = client.unread.indexOf(request)) >= 0) {
            client.unread.remove(0, at + request.size());
            ++client.waiting;
            ++requestCount;
            emit requestReceived();
        }
        serve(client);
    }

    void serveAll()
    {
        for (const std::shared_ptr<Client> &client : qAsConst(clients))
            serve(*client);
    }

    void serve(Client &client)
    {
        // A connection on its way out must not use up a reply meant for the next one.
        while (client.waiting > 0 && client.socket
               && client.socket->state() == QAbstractSocket::ConnectedState) {
            QTcpSocket *socket = client.socket;
            if (closeNext || (hangUp && replies.isEmpty())) {
                if (!closeNext)
                    server.close();
                closeNext = false;
                client.waiting = 0;
                socket->disconnectFromHost();
                return;
            }
            if (!replies.isEmpty()) {
                send(socket, replies.takeFirst());
            } else if (streaming) {
                stream(socket);
            } else if (!standing.pieces.isEmpty()) {
                send(socket, standing);
            } else {
                return; // until a reply is queued
            }
            --client.waiting;
        }
    }

    void send(QTcpSocket *socket, const Reply &reply)
    {
        for (int i = 0; i < reply.pieces.size(); ++i) {
            const QByteArray piece = reply.pieces.at(i);
            if (i == 0) {
                socket->write(piece);
                socket->flush();
                ++sentPieces;
                continue;
            }
            QTimer::singleShot(i * reply.pauseMs, socket, [this, socket, piece] {
                socket->write(piece);
                socket->flush();
                ++sentPieces;
            });
        }
    }

    static void stream(QTcpSocket *socket)
    {
        const QByteArray chunk(64 * 1024, 'x');
        socket->write(chunk);
        connect(socket, &QTcpSocket::bytesWritten, socket, [socket, chunk] {
            if (socket->bytesToWrite() < chunk.size())
                socket->write(chunk);
        });
    }

    QTcpServer server;
    QList<std::shared_ptr<Client>> clients;
    QList<Reply> replies;
    Reply standing;
    bool streaming = false;
    bool closeNext = false;
    bool hangUp = false;
    int requestCount = 0;
    int sentPieces = 0;
    QByteArray receivedBytes;
};

// A port on 127.0.0.1 that neither accepts nor refuses: its backlog is full, so a connection
// attempt hangs as towards a host that does not answer.
class StalledPort {
public:
    StalledPort()
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), size) != 0
            || ::listen(listener, 0) != 0
            || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        // A backlog of 0 holds one connection, never accepted.
        filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (filler >= 0 && ::connect(filler, reinterpret_cast<sockaddr *>(&address), size) == 0)
            listenPort = ntohs(address.sin_port);
    }
    ~StalledPort()
    {
        if (filler >= 0)
            ::close(filler);
        if (listener >= 0)
            ::close(listener);
    }
    StalledPort(const StalledPort &) = delete;
    StalledPort &operator=(const StalledPort &) = delete;

    // 0 when the port could not be set up.
    quint16 port() const { return listenPort; }

private:
    int listener = -1;
    int filler = -1;
    quint16 listenPort = 0;
};
