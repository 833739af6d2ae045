/*
 * Serves a text made by a callback over HTTP, through libmicrohttpd. listen() makes and binds the
 * socket itself, so a port in use shows before a thread or callback exists. start() hands that
 * socket to a library daemon, whose thread calls MetricsHandler with the server object as its
 * argument, and stop() ends the daemon or closes a socket not yet handed over. The calls go in
 * that order. fd is owned here until start() succeeds, and by the library from then on.
 */
#include "metricsserver.h"

#include <QDateTime>

#include <microhttpd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Takes the errno value as an argument, as later calls may change errno itself.
QString systemError(const char *what, int error)
{
    return QStringLiteral("%1: %2").arg(QString::fromLatin1(what),
                                        QString::fromLocal8Bit(std::strerror(error)));
}

// Queues one complete answer. MHD_NO, when no response could be made or queued, tells the library
// to drop the connection.
MHD_Result queue(MHD_Connection *connection, unsigned status, const std::string &text,
                 const char *contentType, const char *allow = nullptr)
{
    // The text is a temporary of the caller and is gone before the library has sent it, hence the
    // copy.
    MHD_Response *response = MHD_create_response_from_buffer(
        text.size(), const_cast<char *>(text.data()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
    if (allow)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
    const MHD_Result result = MHD_queue_response(connection, status, response);
    // Gives up only this function's reference: a queued response lives on until the library has
    // sent it.
    MHD_destroy_response(response);
    return result;
}

} // namespace

struct MetricsHandler {
    // The library calls this several times for one request: first with the headers and *state
    // null, then once for each piece of a body, and at last with *uploadSize 0, when the answer is
    // queued. *state only marks that the first call is over; the pointer in it is not read back.
    static MHD_Result answer(void *cls, MHD_Connection *connection, const char *url,
                             const char *method, const char *, const char *, size_t *uploadSize,
                             void **state)
    {
        auto *server = static_cast<MetricsServer *>(cls);
        if (!*state) {
            // A wrong request is answered at once, and the library then closes the
            // connection, so a body sent with it is never read.
            const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0;
            const bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
            if (std::strcmp(url, "/metrics") != 0)
                return queue(connection, MHD_HTTP_NOT_FOUND, "Not found: only /metrics is here.\n",
                             "text/plain; charset=utf-8");
            if (!get && !head)
                return queue(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "GET or HEAD only.\n",
                             "text/plain; charset=utf-8", "GET, HEAD");
            // The answer once the request is whole, so that the connection can stay open for
            // the next scrape.
            *state = server;
            return MHD_YES;
        }
        // Setting the size to 0 tells the library that the whole piece was taken. No answer may be
        // queued in such a call; the next one comes with more body or with size 0.
        if (*uploadSize) {
            *uploadSize = 0; // a body with a GET: read and dropped
            return MHD_YES;
        }
        // The library leaves the body out for HEAD, with the length it would have.
        return queue(connection, MHD_HTTP_OK, server->body(), server->contentType);
    }

    // Receives the library's messages in printf form; one longer than 511 bytes is cut. Held-back
    // lines are counted, and the count goes out with the next line that passes: of messages at 0,
    // 3, 7 and 12 s, the first is reported, two are counted, and the last ends in "(and 2 more
    // since the last such line)".
    static void log(void *cls, const char *format, va_list args)
    {
        auto *server = static_cast<MetricsServer *>(cls);
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        QString line = QString::fromLocal8Bit(text).trimmed();
        // A client that opens connection after connection would otherwise fill the journal.
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // lastReportMs is 0 until a line was reported, so the first one passes at once.
        if (server->lastReportMs && now - server->lastReportMs < 10000) {
            ++server->unreported;
            return;
        }
        if (server->unreported)
            line +=
                QStringLiteral(" (and %1 more since the last such line)").arg(server->unreported);
        server->unreported = 0;
        server->lastReportMs = now;
        if (server->report)
            server->report(QStringLiteral("metrics: ") + line);
    }
};

MetricsServer::~MetricsServer()
{
    stop();
}

bool MetricsServer::listen(const QString &address, quint16 port, QString &error)
{
    sockaddr_storage storage = {};
    socklen_t length = 0;
    const QByteArray text = address.toLatin1();
    // Both pointers view the same storage, so only one family's fields may be filled at a time.
    auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
    bool any = address.isEmpty();
    if (any || ::inet_pton(AF_INET6, text.constData(), &v6->sin6_addr) == 1) {
        ipv6 = true;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        if (any)
            v6->sin6_addr = in6addr_any;
        length = sizeof *v6;
    } else if (::inet_pton(AF_INET, text.constData(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else {
        error = QStringLiteral("%1 is not an IPv4 or IPv6 address").arg(address);
        return false;
    }

    fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Only the empty address may change family. A given IPv6 address fails instead, as the caller
    // asked for that one.
    if (fd < 0 && any && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
        // A system without IPv6: every IPv4 address then.
        storage = {};
        // Has to follow the family really used: it decides how the bound port is read below and
        // whether start() passes MHD_USE_IPv6.
        ipv6 = false;
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        v4->sin_addr.s_addr = htonl(INADDR_ANY);
        length = sizeof *v4;
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    }
    if (fd < 0) {
        error = systemError("cannot make a socket", errno);
        return false;
    }
    const int on = 1, off = 0;
    // A restarted recorder takes its port back while the old connections linger.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // With the option off, IPv4 clients reach the IPv6 socket as well, whatever the system's
    // default is.
    if (any && ipv6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    const QString where = QStringLiteral("%1:%2")
                              .arg(any    ? QStringLiteral("*")
                                   : ipv6 ? QLatin1Char('[') + address + QLatin1Char(']')
                                          : address)
                              .arg(port);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0) {
        error = systemError(qPrintable("cannot listen on " + where), errno);
        ::close(fd);
        // Keeps stop(), which the destructor calls too, from closing the same number again, when
        // it may belong to another file.
        fd = -1;
        return false;
    }
    if (::listen(fd, int(connectionLimit)) != 0) {
        error = systemError(qPrintable("cannot listen on " + where), errno);
        ::close(fd);
        fd = -1;
        return false;
    }
    // Port 0 lets the kernel choose, so the real port is asked for after the bind; port() and
    // where() show this one.
    sockaddr_storage bound = {};
    socklen_t boundLength = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &boundLength);
    boundPort = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                           : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    // Empty stands for every address, which where() shows as "*".
    boundAddress = any ? QString() : address;
    return true;
}

QString MetricsServer::where() const
{
    if (boundAddress.isEmpty())
        return QStringLiteral("*:%1").arg(boundPort);
    if (ipv6)
        return QStringLiteral("[%1]:%2").arg(boundAddress).arg(boundPort);
    return QStringLiteral("%1:%2").arg(boundAddress).arg(boundPort);
}

bool MetricsServer::start(Body text, const char *type,
                          std::function<void(const QString &)> reportLine, QString &error)
{
    // These are set before the daemon starts, because its thread may call the handler at once. The
    // content type is kept as a bare pointer, so the string must outlive the server.
    body = std::move(text);
    contentType = type;
    report = std::move(reportLine);
    // One thread for every connection, waiting on all of them at once (epoll).
    const unsigned flags =
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ERROR_LOG | (ipv6 ? unsigned(MHD_USE_IPv6) : 0u);
    // The port argument is 0 because the listening socket comes from listen(). The options are
    // variadic and unchecked: each tag must be followed by exactly its own values in the right
    // type, such as function and argument for the logger, and MHD_OPTION_END must close the list.
    // Leaving SIGPIPE to the application relies on main() ignoring it before this call.
    daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &MetricsHandler::answer, this, MHD_OPTION_EXTERNAL_LOGGER,
        &MetricsHandler::log, this, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT,
        connectionLimit, MHD_OPTION_PER_IP_CONNECTION_LIMIT, connectionsPerAddress,
        MHD_OPTION_CONNECTION_TIMEOUT, idleTimeoutSeconds, MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1,
        MHD_OPTION_END);
    if (!daemon) {
        error = QStringLiteral("the HTTP server did not start on %1").arg(where());
        return false;
    }
    fd = -1; // the library's now: it closes it when it stops
    return true;
}

// Can be called again, as main() and then the destructor do: what was released is reset. Once
// MHD_stop_daemon returns, the callback runs no more, so main() may delete the recorders it reads
// only after this.
void MetricsServer::stop()
{
    if (daemon) {
        // Ends its thread and closes every connection and the listening socket.
        MHD_stop_daemon(daemon);
        daemon = nullptr;
    }
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}
