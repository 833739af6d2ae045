#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QDeadlineTimer>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

class QAbstractEventDispatcher;
class QTcpSocket;

// The polling thread of one device connection. It owns its socket inside run(), runs no
// event loop and blocks on socket waits; the fields below are shared with the GUI thread and
// touched only under `mutex`.
class ZVBCommunicationThread : public QThread {
    Q_OBJECT

public:
    // How long the loop waits for what. Tests and the recorder may set shorter ones; a running
    // loop takes them at its next cycle.
    struct Timings {
        int pollIntervalMs = 1000; // the pause after each cycle, and after the first connection
        int answerSilenceMs = 50;  // an answer ends at the first silence this long
        int connectTimeoutMs = 5000;
        int replyTimeoutMs = 5000; // writing the request, and the answer's first bytes
        // After stopAfterReply(): the longest an answer under way is still waited for.
        int stopGatherMs = 3000;
    };

    explicit ZVBCommunicationThread(QObject *parent = nullptr);
    // Stops at once (see requestStop) and waits for the loop to end.
    ~ZVBCommunicationThread() override;

    void startConnection(const QString &hostName, quint16 port);
    QString hostName();
    quint16 portNumber();
    void enablePolling();
    void disablePolling();

    void setTimings(const Timings &timings);
    Timings timings();

    // Ends the loop at once: a pause, a connection attempt or a wait for the device is cut
    // short. What an answer under way already brought is still emitted.
    void requestStop();
    // Ends the loop without losing an answer the device is sending: no further request goes
    // out and pauses and connection attempts end at once, but an answer under way is
    // gathered to its silence, for at most stopGatherMs. wait() then returns when it is
    // emitted.
    void stopAfterReply();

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
    bool aborting();
    enum class Ready { Socket, Woken, Timeout };
    // Waits for the socket's descriptor to be ready for `events` (poll(2) flags), for the
    // deadline, or, when `wakeable`, for a stop.
    Ready waitOn(const QAbstractSocket &socket, short events, QDeadlineTimer deadline,
                 bool wakeable);
    // Waits up to `timeoutMs` for new bytes and takes them into the socket's buffer: false
    // when none came, with the socket's error saying why, as after the socket's own wait. A
    // stop ends the wait at once; after stopAfterReply() it goes on, but not past its bound.
    bool waitForBytes(QTcpSocket &socket, int timeoutMs);
    // One connection attempt, the name's lookup included, cut short by a stop.
    bool connectOnce(QTcpSocket &socket, const QString &name, quint16 port, int timeoutMs);
    // Sleeps `ms`, or less when a stop comes.
    void pause(int ms);

    QString host;
    quint16 port = 0;
    QMutex mutex;
    QWaitCondition wake;
    bool stopRequested = false;
    bool abortRequested = false;
    QDeadlineTimer gatherDeadline; // set by stopAfterReply()
    bool pollingEnabled = false;
    Timings times; // times.pollIntervalMs is the loop's pollIntervalMs
    // Readable once a stop has come: the loop's waits on its socket wait on this too.
    int wakeDescriptor = -1;
    // The loop's event dispatcher while a connection attempt runs in it.
    QAbstractEventDispatcher *connectDispatcher = nullptr;
};
