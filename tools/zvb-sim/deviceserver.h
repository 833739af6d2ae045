#pragma once

#include "simoptions.h"
#include "traffic.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QTcpServer>
#include <QTimer>

#include <deque>

class Reply;

class QTcpSocket;

// The monitoring service: one poll history per connection over one traffic log shared by
// all of them, as a gateway sees the same traffic whoever watches it.
class DeviceServer : public QObject {
    Q_OBJECT

public:
    explicit DeviceServer(const SimOptions &options, QObject *parent = nullptr);

    bool listen(QString &error);
    quint16 port() const { return boundPort; }
    quint32 generated() const { return traffic.lastId(); }
    void stop();

private:
    struct Client {
        QString name;
        QByteArray input;
        quint32 cursor = 0; // id of the last event this connection was sent
        int polls = 0;
        bool serving = true;
        QByteArray tail; // the rest of a split reply, waiting for its gap
        bool closing = false;
    };

    bool bindOnly(QString &error);
    void accept();
    void serve(QTcpSocket *socket);
    void answer(QTcpSocket *socket, Client &client);
    void sendTail(QTcpSocket *socket);
    void closeIfDone(QTcpSocket *socket, Client &client);
    void resetMidReply(QTcpSocket *socket, Client &client, const Reply &reply, quint32 firstId);
    void release();
    void trim();
    bool generating() const;

    SimOptions options;
    QTcpServer server;
    TrafficGenerator traffic;
    bool trafficStarted = false;
    bool limitReported = false;
    QElapsedTimer trafficClock;
    QTimer releaseTimer;
    std::deque<SimEvent> log;
    QHash<QTcpSocket *, Client> clients;
    int connections = 0;
    quint32 resumeCursor = 0; // with --resume: the last event sent whole to anyone
    quint16 boundPort = 0;
};

qint64 realClockMs();
