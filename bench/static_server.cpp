// The anchor of the recorder's scrape time: the same HTTP library in the same thread mode,
// answering every GET with a file's bytes read once at the start, and nothing else.
// static_server FILE CONTENT-TYPE: listens on a free port of 127.0.0.1, prints the port as
// its first line; ends on SIGTERM or SIGINT.

#include <microhttpd.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <string>
#include <unistd.h>

namespace {

struct Served {
    std::string bytes;
    const char *contentType = nullptr;
};

MHD_Result answer(void *cls, MHD_Connection *connection, const char *, const char *, const char *,
                  const char *, size_t *uploadSize, void **state)
{
    const auto *served = static_cast<const Served *>(cls);
    if (!*state) {
        *state = const_cast<Served *>(served);
        return MHD_YES;
    }
    if (*uploadSize) {
        *uploadSize = 0;
        return MHD_YES;
    }
    MHD_Response *response = MHD_create_response_from_buffer(
        served->bytes.size(), const_cast<char *>(served->bytes.data()), MHD_RESPMEM_PERSISTENT);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, served->contentType);
    const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return result;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: static_server FILE CONTENT-TYPE\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "static_server: cannot read %s\n", argv[1]);
        return 2;
    }
    Served served;
    served.bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    served.contentType = argv[2];

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr); // the server's thread leaves them to sigwait

    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    MHD_Daemon *daemon = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ERROR_LOG, 0, nullptr, nullptr, &answer, &served,
        MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
    if (!daemon) {
        std::fprintf(stderr, "static_server: the HTTP server did not start\n");
        return 1;
    }
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    std::printf("%u\n", info ? unsigned(info->port) : 0u);
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    MHD_stop_daemon(daemon);
    return 0;
}
