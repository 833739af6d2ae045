#pragma once

#include <QString>

#include <functional>
#include <string>

struct MHD_Daemon;

// GET /metrics over HTTP, served by libmicrohttpd in a thread of its own, which makes the
// text; every other path is 404, every other method 405, HEAD is answered without the body.
// The thread waits on all its sockets at once and never blocks on one, so a client that sends
// nothing, half a request or reads nothing holds only its own connection, and not for long:
// connections are bounded in number (in all and from one address) and closed after a few
// seconds without progress. The recorder's polling threads never wait for it.
class MetricsServer {
public:
    using Body = std::function<std::string()>;

    static constexpr unsigned connectionLimit = 64;
    static constexpr unsigned connectionsPerAddress = 16;
    static constexpr unsigned idleTimeoutSeconds = 10;

    MetricsServer() = default;
    ~MetricsServer();
    MetricsServer(const MetricsServer &) = delete;
    MetricsServer &operator=(const MetricsServer &) = delete;

    // Binds and listens on `address` (numeric IPv4 or IPv6; empty: every address of both) and
    // `port` (0: a free one); false with the system's reason in `error`.
    bool listen(const QString &address, quint16 port, QString &error);
    // Serves `body` for GET /metrics from now on, with `contentType`; the library's own
    // complaints (a connection refused at the limit, ...) go to `report`, one every 10 s at
    // most.
    bool start(Body body, const char *contentType, std::function<void(const QString &)> report,
               QString &error);
    void stop();

    quint16 port() const { return boundPort; }
    // "127.0.0.1:9464", "[::1]:9464", "*:9464".
    QString where() const;

private:
    friend struct MetricsHandler;

    int fd = -1;
    bool ipv6 = false;
    QString boundAddress;
    quint16 boundPort = 0;
    MHD_Daemon *daemon = nullptr;
    Body body;
    const char *contentType = "";
    std::function<void(const QString &)> report;
    qint64 lastReportMs = 0;
    unsigned unreported = 0;
};
