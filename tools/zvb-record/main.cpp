// zvb-record: records the replies of one or more devices into rotating log files, headless.
#include "devicerecorder.h"
#include "metricsserver.h"
#include "metricstext.h"
#include "recordoptions.h"

#include "diagnostics.h"
#include "zvbidentity.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    ssize_t written = ::write(signalPipe[1], &byte, 1);
    (void)written; // a full pipe has a byte waiting already
}

// The output folder, made with its parents where missing; false, with the reason, when it is
// not a folder or cannot be written: a recorder that runs and records nothing helps nobody.
bool prepareFolder(const QString &path, QString &error, bool forWriting = true)
{
    const QFileInfo info(path);
    if (info.exists() && !info.isDir()) {
        error = QStringLiteral("%1 is not a folder").arg(path);
        return false;
    }
    if (!info.exists()) {
        const QString parent = info.absolutePath();
        if (parent != info.absoluteFilePath() && !prepareFolder(parent, error, false))
            return false;
        if (::mkdir(QFile::encodeName(path).constData(), 0777) != 0 && errno != EEXIST) {
            error = QStringLiteral("cannot make the folder %1: %2")
                        .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        return true;
    }
    if (forWriting
        && ::faccessat(AT_FDCWD, QFile::encodeName(path).constData(), W_OK | X_OK, AT_EACCESS)
               != 0) {
        error = QStringLiteral("cannot write into the folder %1: %2")
                    .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    // Replies of a megabyte and more come and go every second: with a fixed threshold they
    // are mapped and given back whole, instead of growing the heap glibc would otherwise
    // move them to after the first one is freed.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zvb-record"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZVB_VERSION));

    RecordOptions options;
    QString error;
    if (!parseRecordOptions(app.arguments(), options, error)) {
        std::fprintf(stderr, "zvb-record: %s\nTry --help.\n", qPrintable(error));
        return 2;
    }
    // Before anything is made: a port in use is a wrong configuration, exit 2 with nothing
    // written.
    MetricsServer metrics;
    if (options.metricsPort >= 0
        && !metrics.listen(options.metricsAddress, quint16(options.metricsPort), error)) {
        std::fprintf(stderr, "zvb-record: --metrics: %s\n", qPrintable(error));
        return 2;
    }
    if (!prepareFolder(options.outDir, error)) {
        std::fprintf(stderr, "zvb-record: --out: %s\n", qPrintable(error));
        return 2;
    }
    // The protocol's lines per packet would drown the events at thousands a second.
    setDiagnosticOutput(stderr);
    setDiagnosticsShown(options.verbose);

    // A file over RLIMIT_FSIZE must fail its write with EFBIG, not end the process.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        std::perror("zvb-record: socketpair");
        return 1;
    }
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    struct Device {
        std::unique_ptr<QThread> thread;
        DeviceRecorder *recorder = nullptr;
    };
    std::vector<Device> devices;
    for (const RecordDevice &device : options.devices) {
        Device entry;
        entry.thread = std::make_unique<QThread>();
        entry.thread->setObjectName(device.display());
        entry.recorder = new DeviceRecorder(device, options);
        entry.recorder->moveToThread(entry.thread.get());
        devices.push_back(std::move(entry));
    }
    if (options.metricsPort >= 0) {
        // In the server's thread: each device's counts are copied under its own short lock.
        const qint64 started = QDateTime::currentMSecsSinceEpoch();
        const auto text = [&devices, started] {
            std::vector<DeviceMetricsView> views;
            views.reserve(devices.size());
            for (const Device &device : devices)
                views.push_back(device.recorder->metricsView());
            return metricsText(views, started);
        };
        if (!metrics.start(text, metricsContentType, &DeviceRecorder::report, error)) {
            std::fprintf(stderr, "zvb-record: --metrics: %s\n", qPrintable(error));
            for (Device &device : devices)
                delete device.recorder;
            return 2;
        }
        DeviceRecorder::report(
            options.metricsAddress.isEmpty()
                ? QStringLiteral("metrics on port %1 of every address: http://HOST:%1/metrics")
                      .arg(metrics.port())
                : QStringLiteral("metrics on http://%1/metrics").arg(metrics.where()));
    }
    for (Device &device : devices) {
        device.thread->start();
        QMetaObject::invokeMethod(device.recorder, "start", Qt::QueuedConnection);
    }

    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char byte;
        ssize_t got = ::read(signalPipe[0], &byte, 1);
        (void)got;
        notifier.setEnabled(false);
        DeviceRecorder::report(QStringLiteral("stopping"));
        // All at once, so that the devices' last poll cycles end side by side.
        for (Device &device : devices)
            QMetaObject::invokeMethod(device.recorder, "stop", Qt::QueuedConnection);
        for (Device &device : devices)
            device.thread->wait();
        app.quit();
    });

    const int result = app.exec();
    metrics.stop(); // its thread reads the recorders
    for (Device &device : devices)
        delete device.recorder; // its thread has ended
    DeviceRecorder::report(QStringLiteral("stopped"));
    return result;
}
