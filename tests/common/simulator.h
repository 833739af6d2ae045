#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

// The bundled device simulator on a free port of 127.0.0.1: $ZVB_SIM (set by zvb_add_qtest),
// else the ZVB_SIM_PATH the benchmarks are built with. Its log stays readable in
// process().readAllStandardError().
class Simulator {
public:
    explicit Simulator(const QStringList &extraArgs = {}) : args(extraArgs) {}

    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    ~Simulator() { finish(); }

    static QString program()
    {
        const QString fromEnvironment = QProcessEnvironment::systemEnvironment().value("ZVB_SIM");
#ifdef ZVB_SIM_PATH
        if (fromEnvironment.isEmpty())
            return QStringLiteral(ZVB_SIM_PATH);
#endif
        return fromEnvironment;
    }

    // False, with the reason in errorString(), when the simulator did not start listening.
    bool start(int timeoutMs = 5000)
    {
        const QString path = program();
        if (path.isEmpty()) {
            error = "ZVB_SIM is not set";
            return false;
        }
        proc.setProgram(path);
        proc.setArguments(QStringList{"--port", "0"} + args);
        proc.start();
        if (!proc.waitForStarted(timeoutMs)) {
            error = path + ": " + proc.errorString();
            return false;
        }
        // The first line on standard output is the port it listens on.
        QDeadlineTimer deadline(timeoutMs);
        while (!proc.canReadLine()) {
            if (proc.state() == QProcess::NotRunning || deadline.hasExpired()
                || !proc.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) {
                if (proc.canReadLine())
                    break;
                error = "no port from the simulator: "
                        + QString::fromLocal8Bit(proc.readAllStandardError().trimmed());
                return false;
            }
        }
        bool ok = false;
        const uint value = proc.readLine().trimmed().toUInt(&ok);
        if (!ok || value == 0 || value > 65535) {
            error = "the simulator printed no port number";
            return false;
        }
        listenPort = quint16(value);
        return true;
    }

    // Stops the simulator and returns the rest of its log.
    QString finish()
    {
        if (proc.state() != QProcess::NotRunning) {
            proc.terminate();
            if (!proc.waitForFinished(5000)) {
                proc.kill();
                proc.waitForFinished(5000);
            }
        }
        return QString::fromLocal8Bit(proc.readAllStandardError());
    }

    quint16 port() const
    {
        return listenPort;
    }
    QString errorString() const
    {
        return error;
    }
    QProcess &process()
    {
        return proc;
    }

    // One reply made with --once, or nothing when the simulator failed; `log` takes its
    // standard error.
    static QByteArray once(const QStringList &args, int timeoutMs = 10000,
                           QByteArray *log = nullptr)
    {
        QProcess sim;
        sim.start(program(), QStringList{"--once"} + args);
        if (!sim.waitForFinished(timeoutMs) || sim.exitStatus() != QProcess::NormalExit
            || sim.exitCode() != 0)
            return {};
        if (log)
            *log = sim.readAllStandardError();
        return sim.readAllStandardOutput();
    }

    // The same into `file`, for replies too large to hold twice; its log goes to ours.
    static bool onceToFile(const QStringList &args, const QString &file, int timeoutMs)
    {
        QProcess sim;
        sim.setStandardOutputFile(file);
        sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        sim.start(program(), QStringList{"--once"} + args);
        return sim.waitForFinished(timeoutMs) && sim.exitStatus() == QProcess::NormalExit
               && sim.exitCode() == 0;
    }

    // Its own count of the events it made, from the line it logs when it stops.
    static qint64 generatedEvents(const QString &log)
    {
        const auto match = QRegularExpression(QStringLiteral("(\\d+) events generated")).match(log);
        return match.hasMatch() ? match.captured(1).toLongLong() : -1;
    }

private:
    QStringList args;
    QProcess proc;
    quint16 listenPort = 0;
    QString error;
};
