#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QThread>

// The polling thread of one device connection. It owns its socket inside run(), runs no
// event loop and blocks on socket waits; the fields below are shared with the GUI thread and
// touched only under `mutex`.
class ZVBCommunicationThread : public QThread {
    Q_OBJECT

public:
    explicit ZVBCommunicationThread(QObject *parent = nullptr);
    ~ZVBCommunicationThread() override;

    void startConnection(const QString &hostName, quint16 port);
    QString hostName();
    quint16 portNumber();
    void enablePolling();
    void disablePolling();

    // A device that never pauses for 50 ms would otherwise grow one answer without bound;
    // past this size the answer is handed over and the rest comes with the next cycle.
    static constexpr int maxAnswerBytes = 16 * 1024 * 1024;

signals:
    void newData(QByteArray data);
    void error(QAbstractSocket::SocketError socketError, QString message);
    void connected();
    void disconnected();
    void stateChanged(QAbstractSocket::SocketState socketState);

protected:
    void run() override;

private:
    bool stopping();

    QString host;
    quint16 port = 0;
    QMutex mutex;
    bool stopRequested = false;
    int pollIntervalMs = 1000;
    bool pollingEnabled = false;
};
