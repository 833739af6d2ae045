/*
 * Takes a test from a started recorder to numbers it can compare. begin() finds the chosen port in
 * the recorder's stderr, httpRequest() fetches a path from that port over a blocking socket, and
 * the answer's body goes to an Exposition, which parses it in its constructor. Failures come back
 * as values: look at HttpAnswer::error before the body, and at problems before the series.
 */
#pragma once

// The recorder's metrics as a scraper sees them: zvb-record with --metrics on a free port of
// 127.0.0.1, plain HTTP requests to it, and the exposition text read back into its series.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTcpSocket>

#include <cmath>
#include <csignal>
#include <limits>
#include <sys/types.h>

// zvb-record ($ZVB_RECORD) serving its metrics on a free port of 127.0.0.1.
class MetricsRecorder : public QProcess {
public:
    MetricsRecorder() { setProgram(qEnvironmentVariable("ZVB_RECORD")); }
    ~MetricsRecorder() override
    {
        // Ends a recorder that a test left running, and waits for it, because QProcess's own
        // destructor warns about a process that still runs.
        if (state() != NotRunning) {
            kill();
            waitForFinished(5000);
        }
    }

    // Starts it with `args` and --metrics 127.0.0.1:0; false unless it says where it serves.
    bool begin(const QStringList &args, int timeoutMs = 10000)
    {
        // Port 0 lets the system choose, so the number has to be read back from the output.
        setArguments(QStringList{"--metrics", "127.0.0.1:0"} + args);
        start();
        if (!waitForStarted(timeoutMs))
            return false;
        // The path behind the number is part of the pattern, so a port of which half the digits
        // have arrived does not match yet.
        static const QRegularExpression line("metrics on http://127\\.0\\.0\\.1:(\\d+)/metrics");
        // Starts after waitForStarted() has had its own timeoutMs, so begin() can take about twice
        // that: 20 seconds with the default.
        const QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            const auto match = line.match(log());
            if (match.hasMatch()) {
                metricsPort = quint16(match.captured(1).toUInt());
                return true;
            }
            if (state() == NotRunning)
                return false;
            // Waits in short slices, so the output, the process state and the deadline are looked
            // at again even when nothing arrives.
            waitForReadyRead(100);
        }
        return false;
    }

    // SIGTERM, then the exit; false when it did not end cleanly.
    bool stop(int timeoutMs = 20000)
    {
        ::kill(pid_t(processId()), SIGTERM);
        // A process that the signal itself kills counts as a crash exit, so true means the
        // recorder handled SIGTERM and returned 0.
        return waitForFinished(timeoutMs) && exitStatus() == NormalExit && exitCode() == 0;
    }

    // Reading drains the process's buffer, so the text is collected here and each call returns
    // what has come since the start.
    QString log()
    {
        errors += QString::fromLocal8Bit(readAllStandardError());
        return errors;
    }

    quint16 port() const { return metricsPort; }

private:
    QString errors;
    quint16 metricsPort = 0;
};

struct HttpAnswer {
    int status = 0;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
    QString error; // empty when an answer came
};

// One request on a connection of its own (from `from`, when given), read to its end.
inline HttpAnswer httpRequest(quint16 port, const QByteArray &method, const QByteArray &path,
                              const QHostAddress &from = QHostAddress(), int timeoutMs = 5000)
{
    HttpAnswer answer;
    QTcpSocket socket;
    if (!from.isNull() && !socket.bind(from, 0)) {
        answer.error = "cannot bind to " + from.toString() + ": " + socket.errorString();
        return answer;
    }
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(timeoutMs)) {
        answer.error = socket.errorString();
        return answer;
    }
    // Asks the server to close after its answer, because the loop below reads until the connection
    // ends and does not look at a content length.
    socket.write(method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray all;
    const QDeadlineTimer deadline(timeoutMs);
    while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        if (socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            all += socket.readAll();
    }
    // Picks up bytes still buffered when the connection closed and the loop ended.
    all += socket.readAll();
    const int end = all.indexOf("\r\n\r\n");
    if (end < 0) {
        answer.error = deadline.hasExpired() ? "no whole answer in time" : "no answer";
        return answer;
    }
    // Splitting at the line feed leaves a carriage return on each line, which trimmed() removes.
    // "HTTP/1.1 200 OK" gives status 200.
    const QList<QByteArray> lines = all.left(end).split('\n');
    const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
    answer.status = statusLine.size() > 1 ? statusLine.at(1).toInt() : 0;
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines.at(i).indexOf(':');
        if (colon > 0)
            answer.headers.insert(lines.at(i).left(colon).trimmed().toLower(),
                                  lines.at(i).mid(colon + 1).trimmed());
    }
    answer.body = all.mid(end + 4);
    return answer;
}

// The text exposition format read back: its series by name and labels, and what is wrong
// with the text.
class Exposition {
public:
    // Works line by line with `family` as state: HELP opens a family, TYPE has to name the same
    // one, and samples have to belong to it. A bad line is noted in problems and reading goes on.
    explicit Exposition(const QByteArray &text)
    {
        static const QRegularExpression comment("^# (HELP|TYPE) ([a-zA-Z_:][a-zA-Z0-9_:]*) (.+)$");
        static const QRegularExpression sampleLine(
            "^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\\{(.*)\\})? (\\S+)$");
        // Accepts escaped characters inside a value but does not unescape them: a\"b is stored
        // with its backslash.
        static const QRegularExpression label(
            "([a-zA-Z_][a-zA-Z0-9_]*)=\"((?:[^\"\\\\]|\\\\.)*)\"");
        QString family;
        QSet<QString> seen;
        for (const QByteArray &raw : text.split('\n')) {
            const QString line = QString::fromUtf8(raw);
            if (line.isEmpty())
                continue;
            const auto c = comment.match(line);
            if (c.hasMatch()) {
                const QString name = c.captured(2);
                if (c.captured(1) == "HELP") {
                    if (seen.contains(name))
                        problems << "family twice: " + name;
                    seen.insert(name);
                    family = name;
                } else if (name != family) {
                    problems << "TYPE without its HELP first: " + name;
                } else {
                    types.insert(name, c.captured(3));
                }
                continue;
            }
            const auto s = sampleLine.match(line);
            if (!s.hasMatch()) {
                problems << "not a sample: " + line;
                continue;
            }
            QString name = s.captured(1);
            // For a histogram x, the series x_bucket, x_sum and x_count belong to family x.
            // remove() changes `name` itself, so the code below takes s.captured(1) again for the
            // full name.
            const QString base = types.value(family) == "histogram"
                                     ? name.remove(QRegularExpression("_(bucket|sum|count)$"))
                                     : name;
            if (base != family || !types.contains(family))
                problems << "sample outside its family: " + line;
            QMap<QString, QString> labels;
            auto it = label.globalMatch(s.captured(2));
            while (it.hasNext()) {
                const auto m = it.next();
                labels.insert(m.captured(1), m.captured(2));
            }
            bool ok = false;
            // "+Inf" leaves ok false, which is why the check below also asks isinf().
            const double value = s.captured(3) == "+Inf" ? std::numeric_limits<double>::infinity()
                                                         : s.captured(3).toDouble(&ok);
            if (!ok && !std::isinf(value))
                problems << "not a number: " + line;
            const QString key = keyOf(s.captured(1), labels);
            // After a repeated series, values holds the later number while series holds both, so
            // sum() counts both.
            if (values.contains(key))
                problems << "series twice: " + key;
            values.insert(key, value);
            series.append({s.captured(1), labels, value});
        }
    }

    struct Sample {
        QString name;
        QMap<QString, QString> labels;
        double value;
    };

    // QMap iterates in key order, so the order of labels in the text does not matter: b="2",a="1"
    // gives name{a=1,b=2}.
    static QString keyOf(const QString &name, const QMap<QString, QString> &labels)
    {
        QStringList parts;
        for (auto it = labels.begin(); it != labels.end(); ++it)
            parts << it.key() + "=" + it.value();
        return name + "{" + parts.join(',') + "}";
    }

    // The value of one series; NaN when there is none.
    double value(const QString &name, const QMap<QString, QString> &labels) const
    {
        // NaN compares unequal to any number, so a missing series cannot pass for 0.
        return values.value(keyOf(name, labels), std::numeric_limits<double>::quiet_NaN());
    }
    // The sum over the series of `name` that have all of `labels` (and any others).
    double sum(const QString &name, const QMap<QString, QString> &labels) const
    {
        // Stays 0 when no series matches, unlike value(). With no labels given, it adds up each
        // series of that name.
        double total = 0;
        for (const Sample &s : series) {
            if (s.name != name)
                continue;
            bool all = true;
            for (auto it = labels.begin(); it != labels.end() && all; ++it)
                all = s.labels.value(it.key()) == it.value();
            if (all)
                total += s.value;
        }
        return total;
    }

    QStringList problems;
    QMap<QString, QString> types; // by family
    QMap<QString, double> values; // by keyOf()
    QList<Sample> series;         // in the text's order
};
