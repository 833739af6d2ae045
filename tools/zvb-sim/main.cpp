// zvb-sim: a simulated ZVB gateway monitoring service, for running and testing the monitor
// without a device.
#include "deviceserver.h"
#include "diagnostics.h"
#include "reply.h"
#include "simoptions.h"
#include "traffic.h"
#include "zvbidentity.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    ssize_t written = ::write(signalPipe[1], &byte, 1);
    (void)written; // nothing to be done about a full pipe: a byte is already waiting
}

int writeOnce(const SimOptions &options)
{
    const qint64 clockStart = options.clockMs >= 0 ? options.clockMs : realClockMs();
    TrafficGenerator traffic(options.seed, options.rate, clockStart, options.faults);
    qint64 count = options.maxEvents >= 0 ? options.maxEvents : qint64(std::lround(options.rate));
    if (options.monitoringOff || options.rate <= 0)
        count = 0;

    Reply reply(options);
    for (qint64 i = 0; i < count; ++i)
        reply.addEvent(traffic.next().bytes);
    const QByteArray &bytes = reply.bytes();
    if (std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) != size_t(bytes.size())
        || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "zvb-sim: cannot write to standard output\n");
        return 1;
    }
    std::fprintf(stderr, "zvb-sim %s wrote one reply: %d events, %d bytes\n",
                 qPrintable(QCoreApplication::applicationVersion()), reply.events(),
                 int(bytes.size()));
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("zvb-sim");
    QCoreApplication::setApplicationVersion(QStringLiteral(ZVB_VERSION));
    // Standard output carries the port number or the reply bytes only.
    setDiagnosticOutput(stderr);
    // The simulator decodes nothing: the protocol's only lines would be the creation of its own
    // packets, before the log's first line.
    setDiagnosticsShown(false);

    SimOptions options;
    QString error;
    if (!parseSimOptions(app.arguments(), options, error)) {
        std::fprintf(stderr, "zvb-sim: %s\nTry --help.\n", qPrintable(error));
        return 2;
    }
    if (options.once)
        return writeOnce(options);

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) {
        std::perror("zvb-sim: socketpair");
        return 1;
    }
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [] {
        char byte;
        ssize_t got = ::read(signalPipe[0], &byte, 1);
        (void)got;
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    DeviceServer device(options);
    if (!device.listen(error)) {
        std::fprintf(stderr, "zvb-sim: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("%u\n", unsigned(device.port()));
    std::fflush(stdout);

    const int result = app.exec();
    device.stop();
    return result;
}
