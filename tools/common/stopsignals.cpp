/*
 * Turns process signals into a Qt signal: onSignal writes to end 1 of the pair, and a notifier on
 * end 0 wakes the event loop.
 */
#include "stopsignals.h"

#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// At file scope because the handler receives only the signal number.
int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    ssize_t written = ::write(signalPipe[1], &byte, 1);
    (void)written; // a full pipe has a byte waiting already
}

} // namespace

StopSignals::StopSignals(QObject *parent) : QObject(parent) {}

bool StopSignals::install()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return false;
    notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        char byte;
        ssize_t got = ::read(signalPipe[0], &byte, 1);
        (void)got;
        // Bytes from later signals stay unread, so they cannot emit again.
        notifier->setEnabled(false);
        emit stopRequested();
    });
    // Handlers go in last, so onSignal never writes to descriptor -1.
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return true;
}
