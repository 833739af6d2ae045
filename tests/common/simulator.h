#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// The bundled device simulator ($ZVB_SIM, set by zvb_add_qtest) on a free port of 127.0.0.1.
// Its log stays readable in process().readAllStandardError().
class Simulator {
public:
    explicit Simulator(const QStringList &extraArgs = {}) : args(extraArgs) {}

    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    ~Simulator()
    {
        if (proc.state() == QProcess::NotRunning)
            return;
        proc.terminate();
        if (!proc.waitForFinished(3000)) {
            proc.kill();
            proc.waitForFinished(3000);
        }
    }

    // False, with the reason in errorString(), when the simulator did not start listening.
    bool start(int timeoutMs = 5000)
    {
        const QString program = QProcessEnvironment::systemEnvironment().value("ZVB_SIM");
        if (program.isEmpty()) {
            error = "ZVB_SIM is not set";
            return false;
        }
        proc.setProgram(program);
        proc.setArguments(QStringList{"--port", "0"} + args);
        proc.start();
        if (!proc.waitForStarted(timeoutMs)) {
            error = program + ": " + proc.errorString();
            return false;
        }
        // The first line on standard output is the port it listens on.
        QDeadlineTimer deadline(timeoutMs);
        while (!proc.canReadLine()) {
            if (proc.state() == QProcess::NotRunning || deadline.hasExpired()
                || !proc.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) {
                if (proc.canReadLine())
                    break;
                error = "no port from the simulator: " + QString::fromLocal8Bit(
                            proc.readAllStandardError().trimmed());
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

    quint16 port() const { return listenPort; }
    QString errorString() const { return error; }
    QProcess &process() { return proc; }

private:
    QStringList args;
    QProcess proc;
    quint16 listenPort = 0;
    QString error;
};
