/*
 * Serves generated events over TCP: each request gets a reply with the events its connection has
 * not had yet, and the options can make the server refuse, delay, stay silent, split a reply or
 * reset. release() moves events that are due from `traffic` into the shared `log`; every client
 * has a cursor, the id of the last event given to it, and trim() drops what no cursor needs any
 * more. A connection goes through accept(), serve() and answer(), then closeIfDone(). Signals and
 * timers drive all of it, so delayed steps must check that the socket and its client still exist.
 */
#include "deviceserver.h"

#include "reply.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QPointer>
#include <QTcpSocket>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QByteArray pollRequest("Hello server\r\n\r\n");
// A client that never sends a whole request must not grow its buffer without end.
const int maxInput = 64 * 1024;
// A connection that never polls must not hold the log without end; it loses the oldest. A
// client polling once a second at any rate keeps them all.
std::size_t maxLogEvents(double rate)
{
    // Up to 40000 events/s the floor of 200000 applies; above that the log holds five seconds of
    // traffic, so 100000 events/s gives 500000.
    return std::max<std::size_t>(200000, std::size_t(rate * 5));
}

void logLine(const QString &text)
{
    std::fprintf(stderr, "zvb-sim: %s\n", qPrintable(text));
    std::fflush(stderr);
}

// The log's first line says which simulator it is.
void logFirstLine(const QString &text)
{
    std::fprintf(stderr, "zvb-sim %s %s\n", qPrintable(QCoreApplication::applicationVersion()),
                 qPrintable(text));
    std::fflush(stderr);
}

} // namespace

qint64 realClockMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Inside the initializers `options` is the parameter, not the member. A negative clockMs asks for
// the real time; 0 only holds the place until accept() sets the clock at the first client. The
// release timer is set up here but starts there as well.
DeviceServer::DeviceServer(const SimOptions &options, QObject *parent)
    : QObject(parent),
      options(options),
      traffic(options.seed, options.rate, options.clockMs >= 0 ? options.clockMs : 0,
              options.faults)
{
    connect(&server, &QTcpServer::newConnection, this, &DeviceServer::accept);
    releaseTimer.setInterval(100);
    connect(&releaseTimer, &QTimer::timeout, this, &DeviceServer::release);
}

bool DeviceServer::listen(QString &error)
{
    // In this mode true means only that the port is held. Listening begins later, from the timer
    // in bindOnly().
    if (options.refuseForMs > 0)
        return bindOnly(error);
    if (!server.listen(options.address, options.port)) {
        error = QString("cannot listen on %1 port %2: %3")
                    .arg(options.address.toString())
                    .arg(options.port)
                    .arg(server.errorString());
        return false;
    }
    const QString faults = simFaultsText(options.faults);
    logFirstLine(QString("listening on %1 port %2, %3 events/s, seed %4%5%6")
                     .arg(server.serverAddress().toString())
                     .arg(server.serverPort())
                     .arg(options.rate)
                     .arg(options.seed)
                     .arg(options.monitoringOff ? ", monitoring off" : "")
                     .arg(faults.isEmpty() ? QString() : ", faults " + faults));
    // Read back from the server, since with port 0 the system picks one.
    boundPort = server.serverPort();
    return true;
}

// A port that is bound but not listening answers connection attempts with a reset, which the
// client sees as "connection refused"; QTcpServer cannot hold a port that way, hence the
// plain socket calls.
bool DeviceServer::bindOnly(QString &error)
{
    sockaddr_storage storage = {};
    socklen_t length = 0;
    const bool v6 = options.address.protocol() == QAbstractSocket::IPv6Protocol;
    if (v6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(options.port);
        const Q_IPV6ADDR bytes = options.address.toIPv6Address();
        // toIPv6Address() gives the bytes in network order, so they are copied as they are; the
        // IPv4 address below comes as a number in host order and needs htonl().
        std::memcpy(&in6->sin6_addr, &bytes, sizeof(bytes));
        length = sizeof(sockaddr_in6);
    } else {
        auto *in4 = reinterpret_cast<sockaddr_in *>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(options.port);
        in4->sin_addr.s_addr = htonl(options.address.toIPv4Address());
        length = sizeof(sockaddr_in);
    }
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // The order matters: each call needs the one before it, and the first failure leaves its
    // reason in errno. getsockname() comes last and overwrites `storage` with the address as
    // bound, which turns a requested port 0 into the real one.
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0
        || ::bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length) != 0) {
        // The message is built before close(), which could change errno.
        error = QString("cannot bind %1 port %2: %3")
                    .arg(options.address.toString())
                    .arg(options.port)
                    .arg(QString::fromLocal8Bit(std::strerror(errno)));
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    boundPort = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port
                         : reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
    logFirstLine(QString("holding %1 port %2, refusing connections for %3 ms")
                     .arg(options.address.toString())
                     .arg(boundPort)
                     .arg(options.refuseForMs));

    QTimer::singleShot(options.refuseForMs, this, [this, fd] {
        // The same descriptor goes from bound to listening and is then handed to the QTcpServer,
        // so the port is never given up in between. listen() returned true long ago; a failure can
        // only be logged and end the event loop with status 1.
        if (::listen(fd, 128) != 0 || !server.setSocketDescriptor(fd)) {
            logLine(QString("cannot listen on port %1: %2")
                        .arg(boundPort)
                        .arg(QString::fromLocal8Bit(std::strerror(errno))));
            ::close(fd);
            QCoreApplication::exit(1);
            return;
        }
        logLine(QString("listening on %1 port %2 now, %3 events/s, seed %4")
                    .arg(options.address.toString())
                    .arg(boundPort)
                    .arg(options.rate)
                    .arg(options.seed));
    });
    return true;
}

void DeviceServer::stop()
{
    // New connections are stopped first, so that none is added while the clients are taken down.
    server.close();
    for (auto it = clients.begin(); it != clients.end(); ++it) {
        // abort() emits disconnected(); with the socket's connections to this object cut
        // beforehand, the handler from accept() does not run for a client that is being removed
        // here.
        it.key()->disconnect(this);
        it.key()->abort();
        it.key()->deleteLater();
    }
    clients.clear();
    logLine(QString("stopped; %1 events generated").arg(generated()));
}

// The last id serves as the count of events made. With maxEvents 10 the tenth is still made while
// lastId() is 9, and then this turns false; a negative maxEvents means no limit.
bool DeviceServer::generating() const
{
    return options.rate > 0 && !options.monitoringOff
           && (options.maxEvents < 0 || qint64(traffic.lastId()) < options.maxEvents);
}

// Runs from the timer and also from accept() and answer(). It catches up with the clock however
// late it is called, so the calls may come at any spacing without losing events.
void DeviceServer::release()
{
    if (!trafficStarted)
        return;
    const qint64 now = trafficClock.elapsed();
    while (generating() && traffic.nextOffsetMs() <= now)
        log.push_back(traffic.next());
    // The timer keeps running after the limit is reached; the flag makes this line appear once.
    if (options.maxEvents >= 0 && !limitReported && qint64(traffic.lastId()) >= options.maxEvents) {
        limitReported = true;
        logLine(QString("traffic stopped after %1 events in all").arg(traffic.lastId()));
    }
    trim();
}

// With cursors at 40 and 55 and the last id 60, events up to 40 go and 41 to 60 stay. With no
// client and no resume, the starting value lastId() empties the log.
void DeviceServer::trim()
{
    quint32 oldestNeeded = traffic.lastId();
    // Under resume the next connection starts at resumeCursor, so the events after it must outlive
    // a time without clients.
    if (options.resume)
        oldestNeeded = qMin(oldestNeeded, resumeCursor);
    for (const Client &client : qAsConst(clients))
        oldestNeeded = qMin(oldestNeeded, client.cursor);
    while (!log.empty()
           && (log.front().id <= oldestNeeded || log.size() > maxLogEvents(options.rate)))
        log.pop_front();
}

void DeviceServer::accept()
{
    // One newConnection signal may stand for several waiting connections, so the queue is emptied
    // here.
    while (QTcpSocket *socket = server.nextPendingConnection()) {
        ++connections;
        const QString name =
            QString("%1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort());
        // Refused connections count too: with refuse 2 the first two are aborted and the third is
        // served. They do not start the traffic.
        if (connections <= options.refuse) {
            logLine(QString("refused connection %1 of %2 from %3")
                        .arg(connections)
                        .arg(options.refuse)
                        .arg(name));
            socket->abort();
            socket->deleteLater();
            continue;
        }

        if (!trafficStarted) {
            // The traffic begins with the first client, so that a test sees all of it.
            trafficStarted = true;
            trafficClock.start();
            if (options.clockMs < 0)
                traffic.setClockStart(realClockMs());
            releaseTimer.start();
        }

        Client client;
        client.name = name;
        // Without resume a new client hears only what is released from now on; with it, it goes on
        // after the last event handed out on an earlier connection.
        client.cursor = options.resume ? resumeCursor : traffic.lastId();
        client.serving = options.delayAcceptMs == 0;
        clients.insert(socket, client);
        // Events due by now are the new client's as well; released before it was known,
        // the first of them would be trimmed as seen by nobody.
        release();
        logLine(QString("connection from %1%2")
                    .arg(name)
                    .arg(client.serving ? QString()
                                        : QString(", served in %1 ms").arg(options.delayAcceptMs)));

        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
        connect(
            socket, &QTcpSocket::disconnected, this,
            [this, socket] {
                // The entry may be gone already, so it is looked up again. Once it is erased, its
                // cursor no longer holds back the log, hence the trim() below.
                auto it = clients.find(socket);
                if (it != clients.end()) {
                    logLine(QString("%1 closed after %2 polls").arg(it->name).arg(it->polls));
                    clients.erase(it);
                }
                socket->deleteLater();
                trim();
            },
            Qt::QueuedConnection); // disconnectFromHost may emit it inside answer()
        if (!client.serving) {
            // The socket may be deleted before the delay is over; the guard is null then.
            QPointer<QTcpSocket> guard(socket);
            QTimer::singleShot(options.delayAcceptMs, this, [this, guard] {
                auto it = guard ? clients.find(guard) : clients.end();
                if (it == clients.end())
                    return;
                it->serving = true;
                logLine(QString("serving %1 now").arg(it->name));
                // Requests that came during the delay have already raised readyRead, and no
                // further signal need follow for them, so they are read here.
                serve(guard);
            });
        }
    }
}

// Collects input until it holds the whole request text, since TCP may deliver it in pieces or
// several at once. The reference into `clients` stays valid across answer() because the handler
// that erases the entry is queued.
void DeviceServer::serve(QTcpSocket *socket)
{
    auto it = clients.find(socket);
    if (it == clients.end())
        return;
    Client &client = *it;
    if (!client.serving || client.closing)
        return; // the bytes wait in the socket
    client.input += socket->readAll();

    int at;
    // A reply may set `closing`; requests still in the buffer are then left unanswered.
    while (!client.closing && (at = client.input.indexOf(pollRequest)) >= 0) {
        if (at > 0)
            logLine(QString("%1: ignored %2 bytes before a request").arg(client.name).arg(at));
        client.input.remove(0, at + pollRequest.size());
        answer(socket, client);
    }
    if (client.input.size() > maxInput) {
        logLine(QString("%1: ignored %2 bytes that hold no request")
                    .arg(client.name)
                    .arg(client.input.size() - (pollRequest.size() - 1)));
        // The request is 16 bytes long, so the last 15 may be the start of one whose end is yet to
        // come. Of 65537 useless bytes, 65522 are dropped.
        client.input = client.input.right(pollRequest.size() - 1);
    }
}

void DeviceServer::answer(QTcpSocket *socket, Client &client)
{
    ++client.polls;
    // Brings the log up to this moment, so that the reply does not lag behind by up to one timer
    // interval.
    release();

    // The poll counts towards closeAfter, but the cursor stays, so the log keeps this client's
    // events up to maxLogEvents().
    if (options.silent) {
        if (!options.quiet)
            logLine(QString("%1: poll %2, not answered").arg(client.name).arg(client.polls));
        closeIfDone(socket, client);
        return;
    }

    Reply reply(options);
    quint32 firstId = 0;
    for (const SimEvent &event : log) {
        if (event.id > client.cursor) {
            if (!firstId)
                firstId = event.id;
            reply.addEvent(event.bytes);
        }
    }
    // The test comes before the cursor moves, because resetMidReply() must set it to the last
    // whole event and not to the end of the log.
    if (options.resetAfter > 0 && client.polls == options.resetAfter) {
        resetMidReply(socket, client, reply, firstId);
        return;
    }
    // The events count as delivered once the reply is built, even if its second part still waits
    // in the tail.
    client.cursor = traffic.lastId();
    resumeCursor = client.cursor;
    trim();

    if (options.splitGapMs >= 0) {
        const int cut = reply.cutInsideValue();
        const bool tailWaiting = !client.tail.isEmpty();
        if (tailWaiting) {
            // The timer for the earlier tail is still running and will send this whole reply with
            // it, so no second timer is started. Writing now would put these bytes ahead of the
            // older ones.
            client.tail += reply.bytes(); // keeps the order of the bytes
        } else {
            socket->write(reply.bytes().left(cut));
            client.tail = reply.bytes().mid(cut);
            QPointer<QTcpSocket> guard(socket);
            QTimer::singleShot(options.splitGapMs, this, [this, guard] {
                if (guard)
                    sendTail(guard);
            });
        }
        if (!options.quiet)
            logLine(QString("%1: poll %2, %3 events, %4 bytes in two pieces %5 ms apart")
                        .arg(client.name)
                        .arg(client.polls)
                        .arg(reply.events())
                        .arg(reply.bytes().size())
                        .arg(options.splitGapMs));
    } else {
        socket->write(reply.bytes());
        if (!options.quiet)
            logLine(QString("%1: poll %2, %3 events, %4 bytes")
                        .arg(client.name)
                        .arg(client.polls)
                        .arg(reply.events())
                        .arg(reply.bytes().size()));
    }
    if (options.verbose && reply.events() > 0)
        logLine(QString("%1: poll %2 carries events %3 to %4")
                    .arg(client.name)
                    .arg(client.polls)
                    .arg(firstId)
                    .arg(client.cursor));
    closeIfDone(socket, client);
}

// The first part of the reply, then a reset: the client holds a value cut in two that the
// connection will never complete. With --resume the next connection hears the cut event again.
void DeviceServer::resetMidReply(QTcpSocket *socket, Client &client, const Reply &reply,
                                 quint32 firstId)
{
    const int cut = reply.cutInsideValue();
    const int whole = reply.wholeEventsBefore(cut);
    // Event ids follow one another, so with firstId 101 and three whole events the cursor becomes
    // 103 and 104 is the one heard again. With none whole it becomes 100. A reply without events
    // leaves the cursor alone.
    if (firstId)
        client.cursor = firstId + quint32(whole) - 1;
    resumeCursor = client.cursor;
    // Makes serve() ignore whatever the client sends until the reset.
    client.closing = true;
    socket->write(reply.bytes().left(cut));
    // Hands the bytes to the system now, since abort() discards what is still in Qt's write
    // buffer.
    socket->flush();
    logLine(QString("%1: poll %2, reset after %3 of %4 bytes (%5 of %6 events whole)")
                .arg(client.name)
                .arg(client.polls)
                .arg(cut)
                .arg(reply.bytes().size())
                .arg(whole)
                .arg(reply.events()));
    // A moment for the bytes to reach the client; a zero linger time turns the close into a
    // reset.
    QPointer<QTcpSocket> guard(socket);
    QTimer::singleShot(20, this, [guard] {
        if (!guard)
            return;
        const linger option = {1, 0};
        ::setsockopt(int(guard->socketDescriptor()), SOL_SOCKET, SO_LINGER, &option,
                     sizeof(option));
        guard->abort();
    });
    trim();
}

// Sends everything gathered since the first cut, which may include later replies whole, and then
// makes the close that closeIfDone() put off while the tail was waiting.
void DeviceServer::sendTail(QTcpSocket *socket)
{
    auto it = clients.find(socket);
    if (it == clients.end())
        return;
    socket->write(it->tail);
    it->tail.clear();
    closeIfDone(socket, *it);
}

// Closes once the client has had closeAfter polls; zero or less turns this off. A waiting tail
// postpones it, because the client would otherwise lose the second part of its reply.
void DeviceServer::closeIfDone(QTcpSocket *socket, Client &client)
{
    if (options.closeAfter <= 0 || client.polls < options.closeAfter || !client.tail.isEmpty())
        return;
    if (!client.closing)
        logLine(QString("%1: closing after %2 polls").arg(client.name).arg(client.polls));
    client.closing = true;
    socket->disconnectFromHost(); // sends what is written first
}
