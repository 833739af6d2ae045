// zvb-sim: a simulated ZVB gateway monitoring service, for running and testing the monitor
// without a device.
#include "deviceserver.h"
#include "diagnostics.h"
#include "reply.h"
#include "simoptions.h"
#include "stopsignals.h"
#include "traffic.h"
#include "zvbidentity.h"

#include <QCoreApplication>

#include <cmath>
#include <cstdio>

namespace {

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

    StopSignals stopSignals;
    if (!stopSignals.install()) {
        std::perror("zvb-sim: socketpair");
        return 1;
    }
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &app, &QCoreApplication::quit);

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
