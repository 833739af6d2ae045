#include "fakedevice.h"
#include "zvbcommunicationthread.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <memory>

namespace {

const QByteArray request("Hello server\r\n\r\n");

// newData, error and finished are emitted in the worker thread; QSignalSpy is not safe
// there, so they are taken through queued connections, as the GUI thread takes them.
class Worker : public QObject {
    Q_OBJECT

public:
    explicit Worker(ZVBCommunicationThread *thread)
    {
        connect(thread, &ZVBCommunicationThread::newData, this, &Worker::newData,
                Qt::QueuedConnection);
        connect(thread, &ZVBCommunicationThread::error, this, &Worker::error, Qt::QueuedConnection);
        connect(thread, &QThread::finished, this, &Worker::finished, Qt::QueuedConnection);
    }

signals:
    void newData(QByteArray data);
    void error(QAbstractSocket::SocketError socketError, QString message);
    void finished();
};

// Lives in a thread of its own with an event loop, as a receiver in another thread would.
class StateReceiver : public QObject {
    Q_OBJECT

public:
    void take(QAbstractSocket::SocketState state) { emit received(int(state)); }

signals:
    void received(int state);
};

// The kernel's table of this host's IPv4 TCP sockets: what a socket not yet read holds, and
// whether a connection is still being made, seen from outside the thread that owns it.
struct TcpEntry {
    quint16 localPort = 0;
    quint16 remotePort = 0;
    int state = 0; // 1 established, 2 a connection attempt under way
    qint64 unread = 0;
};

QList<TcpEntry> tcpEntries()
{
    QList<TcpEntry> entries;
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return entries;
    table.readLine(); // the header
    // "sl local_address rem_address st tx_queue:rx_queue ...", numbers in hex
    for (QByteArray line = table.readLine(); !line.isEmpty(); line = table.readLine()) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 5)
            continue;
        TcpEntry entry;
        entry.localPort = fields.at(1).mid(fields.at(1).indexOf(':') + 1).toUShort(nullptr, 16);
        entry.remotePort = fields.at(2).mid(fields.at(2).indexOf(':') + 1).toUShort(nullptr, 16);
        entry.state = fields.at(3).toInt(nullptr, 16);
        entry.unread = fields.at(4).mid(fields.at(4).indexOf(':') + 1).toLongLong(nullptr, 16);
        entries << entry;
    }
    return entries;
}

// The bytes the kernel holds for the socket from `localPort` to `remotePort`; -1 without one.
qint64 unreadBytes(quint16 localPort, quint16 remotePort)
{
    for (const TcpEntry &entry : tcpEntries()) {
        if (entry.localPort == localPort && entry.remotePort == remotePort && entry.state == 1)
            return entry.unread;
    }
    return -1;
}

// A connection attempt towards `port` is under way.
bool connecting(quint16 port)
{
    for (const TcpEntry &entry : tcpEntries()) {
        if (entry.remotePort == port && entry.state == 2)
            return true;
    }
    return false;
}

// Cycles of a tenth of a second: the suite runs in seconds, and the rules are the same.
ZVBCommunicationThread::Timings quick()
{
    ZVBCommunicationThread::Timings timings;
    timings.pollIntervalMs = 100;
    timings.connectTimeoutMs = 1000;
    timings.replyTimeoutMs = 1000;
    return timings;
}

quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

int countState(const QSignalSpy &spy, QAbstractSocket::SocketState state)
{
    int n = 0;
    for (const QList<QVariant> &args : spy)
        if (args.at(0).value<QAbstractSocket::SocketState>() == state)
            ++n;
    return n;
}

} // namespace

class TestZVBCommunicationThread : public QObject {
    Q_OBJECT

private slots:
    void answerGathering_data();
    void answerGathering();
    void silentDeviceGivesErrorNotEmptyData();
    void endlessAnswerIsCutAndStopStillWorks();
    void pollingDisabledKeepsTheConnection_data();
    void pollingDisabledKeepsTheConnection();
    void bytesSentDuringPauseComeWithNextAnswer();
    void unreachableHostEndsRunAndCanStartAgain();
    void startConnectionWhileRunningKeepsConnection();
    void destroyNeverStarted();
    void stopCutsAWaitShort_data();
    void stopCutsAWaitShort();
    void stopAfterReplyGathersTheAnswerUnderWay();
    void stopAfterReplyBoundsAnEndlessAnswer();
    void stopAfterReplyEndsAPauseAtOnce();
    void stateChangedReachesAnotherThread();
};

void TestZVBCommunicationThread::answerGathering_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<int>("gapMs");
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("secondStart");
    QTest::addColumn<int>("silenceMs");

    QTest::newRow("one piece") << QList<QByteArray>{"abcdef"} << 0 << QByteArray("abcdef")
                               << QByteArray("abcdef") << 50;
    QTest::newRow("gaps of 10 ms: one answer")
        << QList<QByteArray>{"ab", "cd", "ef"} << 10 << QByteArray("abcdef") << QByteArray("abcdef")
        << 50;
    QTest::newRow("gap of 200 ms: rest with the next cycle")
        << QList<QByteArray>{"abc", "def"} << 200 << QByteArray("abc") << QByteArray("def") << 50;
    QTest::newRow("gap of 200 ms within a silence of 300 ms: one answer")
        << QList<QByteArray>{"abc", "def"} << 200 << QByteArray("abcdef") << QByteArray("abcdef")
        << 300;
}

void TestZVBCommunicationThread::answerGathering()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(int, gapMs);
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, secondStart);
    QFETCH(int, silenceMs);

    FakeDevice peer;
    peer.answerEveryRequest(pieces, gapMs);
    QVERIFY(peer.isListening());

    ZVBCommunicationThread thread;
    ZVBCommunicationThread::Timings timings = quick();
    // The next request comes after the late piece, which then opens the next answer.
    timings.pollIntervalMs = 400;
    timings.answerSilenceMs = silenceMs;
    thread.setTimings(timings);
    Worker worker(&thread);
    QSignalSpy data(&worker, &Worker::newData);
    QSignalSpy errors(&worker, &Worker::error);
    QSignalSpy connectedSpy(&thread, &ZVBCommunicationThread::connected);
    QSignalSpy states(&thread, &ZVBCommunicationThread::stateChanged);
    thread.enablePolling();
    thread.startConnection("127.0.0.1", peer.port());

    QTRY_COMPARE_WITH_TIMEOUT(data.count(), 2, 10000);
    QCOMPARE(data.at(0).at(0).toByteArray(), first);
    QVERIFY2(data.at(1).at(0).toByteArray().startsWith(secondStart),
             data.at(1).at(0).toByteArray().constData());
    QCOMPARE(errors.count(), 0);
    QCOMPARE(connectedSpy.count(), 1);
    QCOMPARE(countState(states, QAbstractSocket::ConnectedState), 1);
    // Exactly the 16 request bytes per cycle, nothing else.
    QCOMPARE(peer.received(), request.repeated(peer.requests()));
}

void TestZVBCommunicationThread::silentDeviceGivesErrorNotEmptyData()
{
    FakeDevice peer;
    QVERIFY(peer.isListening());

    ZVBCommunicationThread thread;
    thread.setTimings(quick());
    Worker worker(&thread);
    QSignalSpy data(&worker, &Worker::newData);
    QSignalSpy errors(&worker, &Worker::error);
    thread.enablePolling();
    thread.startConnection("127.0.0.1", peer.port());

    QVERIFY(errors.wait(10000));
    QCOMPARE(errors.at(0).at(0).value<QAbstractSocket::SocketError>(),
             QAbstractSocket::SocketTimeoutError);
    QVERIFY(!errors.at(0).at(1).toString().isEmpty());
    // The next request means the cycle with the timeout is over.
    QTRY_COMPARE_WITH_TIMEOUT(peer.requests(), 2, 5000);
    QCOMPARE(data.count(), 0);
}

void TestZVBCommunicationThread::endlessAnswerIsCutAndStopStillWorks()
{
    FakeDevice peer;
    peer.streamEndlessly();
    QVERIFY(peer.isListening());

    auto thread = std::make_unique<ZVBCommunicationThread>();
    thread->setTimings(quick());
    Worker worker(thread.get());
    QSignalSpy data(&worker, &Worker::newData);
    thread->enablePolling();
    thread->startConnection("127.0.0.1", peer.port());

    QVERIFY(data.wait(20000));
    const int size = data.at(0).at(0).toByteArray().size();
    QVERIFY2(size >= ZVBCommunicationThread::maxAnswerBytes, QByteArray::number(size));
    QVERIFY2(size < 2 * ZVBCommunicationThread::maxAnswerBytes, QByteArray::number(size));

    // The device is still sending; the destructor must not wait for a silence.
    QTRY_COMPARE_WITH_TIMEOUT(peer.requests(), 2, 5000);
    thread.reset();
}

void TestZVBCommunicationThread::pollingDisabledKeepsTheConnection_data()
{
    QTest::addColumn<QByteArray>("lastWords");
    QTest::newRow("closed") << QByteArray();
    // a late piece of an answer left unread in front of the end of stream
    QTest::newRow("closed after a byte") << QByteArray("x");
}

void TestZVBCommunicationThread::pollingDisabledKeepsTheConnection()
{
    QFETCH(QByteArray, lastWords);
    FakeDevice peer;
    QVERIFY(peer.isListening());
    const quint16 port = peer.port();
    QSignalSpy accepted(&peer, &FakeDevice::clientAccepted);

    ZVBCommunicationThread thread;
    thread.setTimings(quick());
    Worker worker(&thread);
    QSignalSpy errors(&worker, &Worker::error);
    QSignalSpy disconnectedSpy(&thread, &ZVBCommunicationThread::disconnected);
    QSignalSpy states(&thread, &ZVBCommunicationThread::stateChanged);
    thread.startConnection("127.0.0.1", port);
    QVERIFY(accepted.wait(5000));

    // The device goes away: the loop notices without sending anything and retries each cycle.
    peer.stopListening();
    if (!lastWords.isEmpty()) {
        peer.client(0)->write(lastWords);
        QVERIFY(peer.client(0)->waitForBytesWritten(1000));
    }
    peer.dropClients();
    QVERIFY(disconnectedSpy.wait(5000));
    QTRY_VERIFY_WITH_TIMEOUT(errors.count() >= 2, 10000);
    for (const QList<QVariant> &args : qAsConst(errors))
        QCOMPARE(args.at(0).value<QAbstractSocket::SocketError>(),
                 QAbstractSocket::ConnectionRefusedError);

    QVERIFY(peer.listen(port));
    QVERIFY(accepted.wait(5000));
    QTRY_COMPARE_WITH_TIMEOUT(countState(states, QAbstractSocket::ConnectedState), 2, 5000);
    // Every attempt but the first connection and the reconnection failed with one error.
    QCOMPARE(errors.count(), countState(states, QAbstractSocket::ConnectingState) - 2);
    QCOMPARE(peer.received(), QByteArray());
}

void TestZVBCommunicationThread::bytesSentDuringPauseComeWithNextAnswer()
{
    FakeDevice peer;
    peer.answerEveryRequest({"answer"});
    QVERIFY(peer.isListening());
    QSignalSpy accepted(&peer, &FakeDevice::clientAccepted);

    ZVBCommunicationThread thread;
    thread.setTimings(quick());
    Worker worker(&thread);
    QSignalSpy data(&worker, &Worker::newData);
    QSignalSpy disconnectedSpy(&thread, &ZVBCommunicationThread::disconnected);
    thread.startConnection("127.0.0.1", peer.port());
    QVERIFY(accepted.wait(5000));
    QTcpSocket *client = peer.client(0);
    client->write("early");
    QVERIFY(client->waitForBytesWritten(1000));

    // A paused cycle, the first an interval after the connection, takes them off the socket.
    QTRY_COMPARE_WITH_TIMEOUT(unreadBytes(client->peerPort(), peer.port()), qint64(0), 5000);
    thread.enablePolling();
    QVERIFY(data.wait(5000));
    QCOMPARE(data.at(0).at(0).toByteArray(), QByteArray("earlyanswer"));
    QCOMPARE(disconnectedSpy.count(), 0);
}

void TestZVBCommunicationThread::unreachableHostEndsRunAndCanStartAgain()
{
    ZVBCommunicationThread thread;
    thread.setTimings(quick());
    Worker worker(&thread);
    QSignalSpy errors(&worker, &Worker::error);
    QSignalSpy finished(&worker, &Worker::finished);
    QSignalSpy connectedSpy(&thread, &ZVBCommunicationThread::connected);

    thread.startConnection("127.0.0.1", closedPort());
    QVERIFY(finished.wait(10000));
    QTRY_COMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).value<QAbstractSocket::SocketError>(),
             QAbstractSocket::ConnectionRefusedError);

    FakeDevice peer;
    QVERIFY(peer.isListening());
    QSignalSpy accepted(&peer, &FakeDevice::clientAccepted);
    thread.startConnection("127.0.0.1", peer.port());
    QVERIFY(connectedSpy.wait(5000));
    QCOMPARE(accepted.count(), 1);
    QCOMPARE(errors.count(), 1);
    QVERIFY(thread.isRunning());
}

void TestZVBCommunicationThread::startConnectionWhileRunningKeepsConnection()
{
    FakeDevice first;
    FakeDevice second;
    QVERIFY(first.isListening());
    QVERIFY(second.isListening());
    QSignalSpy firstAccepted(&first, &FakeDevice::clientAccepted);
    QSignalSpy secondAccepted(&second, &FakeDevice::clientAccepted);
    first.answerEveryRequest({"x"});

    ZVBCommunicationThread thread;
    thread.setTimings(quick());
    Worker worker(&thread);
    QSignalSpy data(&worker, &Worker::newData);
    thread.enablePolling();
    thread.startConnection("127.0.0.1", first.port());
    QVERIFY(firstAccepted.wait(5000));

    thread.startConnection("localhost", second.port());
    QCOMPARE(thread.hostName(), QString("localhost"));

    QVERIFY(data.wait(5000));
    // A lost connection is made again to the host the run began with.
    first.dropClients();
    QVERIFY(firstAccepted.wait(10000));
    QTRY_VERIFY_WITH_TIMEOUT(data.count() >= 2, 5000);
    QCOMPARE(secondAccepted.count(), 0);
}

void TestZVBCommunicationThread::destroyNeverStarted()
{
    QElapsedTimer timer;
    timer.start();
    delete new ZVBCommunicationThread;
    QVERIFY(timer.elapsed() < 1000);
}

void TestZVBCommunicationThread::stopCutsAWaitShort_data()
{
    QTest::addColumn<QString>("waitingFor");
    QTest::newRow("the answer") << "answer";
    QTest::newRow("a connection") << "connection";
    QTest::newRow("the next cycle") << "cycle";
}

// With the waits as long as they are by default: the stop must not sit them out.
void TestZVBCommunicationThread::stopCutsAWaitShort()
{
    QFETCH(QString, waitingFor);
    FakeDevice peer; // never answers
    StalledPort stalled;
    QVERIFY(peer.isListening());
    QVERIFY(stalled.port());
    QSignalSpy seen(&peer, &FakeDevice::requestReceived);
    QSignalSpy accepted(&peer, &FakeDevice::clientAccepted);

    auto thread = std::make_unique<ZVBCommunicationThread>();
    Worker worker(thread.get());
    QSignalSpy errors(&worker, &Worker::error);
    QSignalSpy finished(&worker, &Worker::finished);
    if (waitingFor == "answer") {
        thread->enablePolling();
        thread->startConnection("127.0.0.1", peer.port());
        QVERIFY(seen.wait(5000));
    } else if (waitingFor == "connection") {
        thread->startConnection("127.0.0.1", stalled.port());
        // inside the attempt of 5000 ms
        QTRY_VERIFY(connecting(stalled.port()));
    } else {
        thread->startConnection("127.0.0.1", peer.port());
        QVERIFY(accepted.wait(5000));
    }

    QElapsedTimer timer;
    timer.start();
    thread.reset();
    QVERIFY2(timer.elapsed() < 500, QByteArray::number(timer.elapsed()));
    QCOMPARE(peer.requests(), waitingFor == "answer" ? 1 : 0);
    // A stop is no failure of the device.
    QCoreApplication::processEvents();
    QCOMPARE(errors.count(), 0);
}

// The answer comes in 30 pieces 30 ms apart; the stop comes a third into it.
void TestZVBCommunicationThread::stopAfterReplyGathersTheAnswerUnderWay()
{
    FakeDevice peer;
    QList<QByteArray> pieces;
    for (int i = 0; i < 30; ++i)
        pieces << QByteArray(100, char('a' + i % 26));
    peer.queuePieces(pieces, 30);
    QVERIFY(peer.isListening());
    QSignalSpy seen(&peer, &FakeDevice::requestReceived);

    ZVBCommunicationThread thread;
    thread.setTimings(quick());
    Worker worker(&thread);
    QSignalSpy data(&worker, &Worker::newData);
    QSignalSpy errors(&worker, &Worker::error);
    thread.enablePolling();
    thread.startConnection("127.0.0.1", peer.port());
    QVERIFY(seen.wait(5000));
    QTRY_VERIFY(peer.piecesSent() >= 10);
    thread.stopAfterReply();
    // The device sends from this thread's event loop.
    QTRY_VERIFY_WITH_TIMEOUT(thread.isFinished(), 5000);

    QTRY_COMPARE(data.count(), 1);
    QCOMPARE(data.at(0).at(0).toByteArray(), pieces.join());
    QCOMPARE(peer.requests(), 1);
    QCOMPARE(errors.count(), 0);
}

// An answer of 6 s that never pauses for its silence: the stop's bound ends it (the stop
// comes 10 pieces into it).
void TestZVBCommunicationThread::stopAfterReplyBoundsAnEndlessAnswer()
{
    FakeDevice peer;
    QList<QByteArray> pieces;
    for (int i = 0; i < 200; ++i)
        pieces << QByteArray(100, 'x');
    peer.queuePieces(pieces, 30);
    QVERIFY(peer.isListening());
    QSignalSpy seen(&peer, &FakeDevice::requestReceived);

    ZVBCommunicationThread thread;
    ZVBCommunicationThread::Timings timings = quick();
    timings.stopGatherMs = 300;
    thread.setTimings(timings);
    Worker worker(&thread);
    QSignalSpy data(&worker, &Worker::newData);
    thread.enablePolling();
    thread.startConnection("127.0.0.1", peer.port());
    QVERIFY(seen.wait(5000));
    QTRY_VERIFY(peer.piecesSent() >= 10);

    QElapsedTimer timer;
    timer.start();
    thread.stopAfterReply();
    QTRY_VERIFY_WITH_TIMEOUT(thread.isFinished(), 5000);
    QVERIFY2(timer.elapsed() < 1500, QByteArray::number(timer.elapsed()));
    // What came before the bound is handed over.
    QTRY_COMPARE(data.count(), 1);
    const int size = data.at(0).at(0).toByteArray().size();
    QVERIFY2(size >= 1000 && size < 20000, QByteArray::number(size));
}

void TestZVBCommunicationThread::stopAfterReplyEndsAPauseAtOnce()
{
    FakeDevice peer;
    peer.answerEveryRequest({"answer"});
    QVERIFY(peer.isListening());

    ZVBCommunicationThread thread; // cycles of 1 s
    Worker worker(&thread);
    QSignalSpy data(&worker, &Worker::newData);
    thread.enablePolling();
    thread.startConnection("127.0.0.1", peer.port());
    QVERIFY(data.wait(5000));

    QElapsedTimer timer;
    timer.start();
    thread.stopAfterReply();
    QVERIFY(thread.wait(5000));
    QVERIFY2(timer.elapsed() < 500, QByteArray::number(timer.elapsed()));
    QCOMPARE(peer.requests(), 1);
}

void TestZVBCommunicationThread::stateChangedReachesAnotherThread()
{
    FakeDevice peer;
    QVERIFY(peer.isListening());

    QThread receiverThread;
    StateReceiver receiver;
    receiver.moveToThread(&receiverThread);
    receiverThread.start();
    QList<int> received; // filled in this thread, through a queued connection
    connect(&receiver, &StateReceiver::received, this,
            [&received](int state) { received << state; });

    {
        ZVBCommunicationThread thread;
        thread.setTimings(quick());
        connect(&thread, &ZVBCommunicationThread::stateChanged, &receiver, &StateReceiver::take,
                Qt::QueuedConnection);
        thread.startConnection("127.0.0.1", peer.port());
        QTRY_VERIFY_WITH_TIMEOUT(received.contains(int(QAbstractSocket::ConnectedState)), 5000);
    }

    receiverThread.quit();
    receiverThread.wait();
}

QTEST_GUILESS_MAIN(TestZVBCommunicationThread)
#include "tst_zvbcommunicationthread.moc"
