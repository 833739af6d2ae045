// zvb-record --metrics as a scraper reads it: the counts against zvb-dump on the recorded
// files of simulated devices with faults, counters that only rise across reconnections and
// rotations, the HTTP side, and clients that connect and do not go on.
#include "metricsclient.h"
#include "simulator.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <map>
#include <memory>
#include <vector>

namespace {

QString deviceOf(const Simulator &sim)
{
    return QString("127.0.0.1:%1").arg(sim.port());
}

QString labelOf(const Simulator &sim)
{
    return QString("127.0.0.1_%1").arg(sim.port());
}

// zvb-dump's standard output for `args`, or a null array (and `error`) when it failed.
QByteArray dump(const QStringList &args, QString &error)
{
    QProcess process;
    process.start(qEnvironmentVariable("ZVB_DUMP"), args);
    // A timeout and a non-zero exit code both count as failure. The null array returned then is
    // what callers test with isNull() before they read anything into the output.
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        error = "zvb-dump " + args.join(' ') + ": "
                + QString::fromLocal8Bit(process.readAllStandardError());
        return {};
    }
    return process.readAllStandardOutput();
}

// The rows of a CSV without quoted fields, by the header's names.
QList<QMap<QString, QString>> csvRows(const QByteArray &text)
{
    QList<QMap<QString, QString>> rows;
    const QList<QByteArray> lines = text.split('\n');
    if (lines.isEmpty())
        return rows;
    const QStringList names = QString::fromUtf8(lines.first()).trimmed().split(',');
    for (int i = 1; i < lines.size(); ++i) {
        const QStringList cells = QString::fromUtf8(lines.at(i)).trimmed().split(',');
        // Skips the empty piece after the last newline and any row cut short, so at() below stays
        // in range for each name.
        if (cells.size() != names.size())
            continue;
        QMap<QString, QString> row;
        for (int c = 0; c < names.size(); ++c)
            row.insert(names.at(c), cells.at(c));
        rows.append(row);
    }
    return rows;
}

// Sums the sizes on disk over all files of one device, since rotation spreads its recording over
// several.
quint64 fileBytes(const QString &folder, const QString &label)
{
    quint64 bytes = 0;
    for (const QFileInfo &info : QDir(folder).entryInfoList({label + "-*.zvb"}, QDir::Files))
        bytes += quint64(info.size());
    return bytes;
}

// What the metrics of `device` disagree in with zvb-dump on its files in `folder`; empty
// when they agree.
// What the files of a device hold: packets and bytes.
struct Recorded {
    // Minus one means zvb-dump failed. Zero cannot serve for that, as a device may have nothing
    // recorded yet; callers test packets < 0.
    double packets = -1;
    double bytes = -1;
};

// Counts the packets by zvb-dump and then takes the bytes from the file sizes. On failure `error`
// is set and both fields keep their -1.
Recorded recordedOf(const QString &label, const QString &folder, QString &error)
{
    const QByteArray packets =
        dump(QStringList{"--count", "--format", "jsonl", "--device", label, folder}, error);
    if (packets.isNull())
        return {};
    return {packets.trimmed().toDouble(), double(fileBytes(folder, label))};
}

// `before` is what the files held just before the metrics were scraped: the recorder goes on
// writing each poll's status, so what was recorded lies between that and the files now.
QStringList disagreements(const Exposition &metrics, const QString &device, const QString &label,
                          const QString &folder, const Recorded &before)
{
    // Each check adds a line here and goes on, so one call reports every difference it finds. Only
    // a failing zvb-dump, or too few rows from it, ends the comparison early, with that message
    // alone.
    QStringList wrong;
    QString error;
    const QStringList from = {"--device", label, folder};
    // Exact equality of doubles is right here: the values compared are whole counts, which a
    // double holds exactly up to 2^53.
    const auto compare = [&](const QString &what, double got, double expected) {
        if (got != expected)
            wrong << QString("%1: %2 in the metrics, %3 by zvb-dump")
                         .arg(what)
                         .arg(got)
                         .arg(expected);
    };

    const QByteArray stats = dump(QStringList{"--stats", "--format", "csv"} + from, error);
    if (stats.isNull())
        return {error};
    const QList<QMap<QString, QString>> rows = csvRows(stats);
    // csvRows() leaves the header out, so this asks for at least two ports with statistics; fewer
    // would let the loop below pass with little checked.
    if (rows.size() < 2)
        return {"no statistics from zvb-dump: " + QString::fromUtf8(stats)};
    double answered = 0;
    for (const QMap<QString, QString> &row : rows) {
        // The names differ between the two sides: the CSV's "port" is the label side and its
        // "number" is the label port. A row with port=tcp and number=502 becomes side="tcp",
        // port="502".
        const QMap<QString, QString> at = {
            {"device", device}, {"side", row["port"]}, {"port", row["number"]}};
        const QString where = row["port"] + " " + row["number"] + " ";
        compare(where + "requests", metrics.value("zvb_requests_total", at),
                row["requests"].toDouble());
        compare(where + "responses", metrics.value("zvb_responses_total", at),
                row["responses"].toDouble());
        // Summed because the metric has one series per exception code, while the CSV gives one
        // total per port. The codes one by one are checked further down.
        compare(where + "exceptions", metrics.sum("zvb_exceptions_total", at),
                row["exceptions"].toDouble());
        compare(where + "unanswered", metrics.value("zvb_unanswered_total", at),
                row["unanswered"].toDouble());
        // This metric is looked up without a side label, so only the rs485 rows are compared with
        // it; a tcp row of the same number must not be.
        if (row["port"] == "rs485")
            compare(
                where + "bad CRC",
                metrics.value("zvb_bad_crc_total", {{"device", device}, {"port", row["number"]}}),
                row["badCrc"].toDouble());
        // Every answered request is timed, each time in its bucket and those above it.
        const double timed = row["responses"].toDouble() - row["unmatched"].toDouble();
        // A response that matches no request has no time to measure: 40 responses with 2 unmatched
        // leave 38 timed ones.
        answered += timed;
        compare(where + "timed", metrics.value("zvb_response_time_seconds_count", at), timed);
        QMap<QString, QString> inf = at;
        // The +Inf bucket of a histogram holds every observation, so it must equal the _count
        // series compared just above.
        inf.insert("le", "+Inf");
        compare(where + "+Inf bucket", metrics.value("zvb_response_time_seconds_bucket", inf),
                timed);
        // Buckets are cumulative and the CSV knows only the shortest and longest time, so only
        // buckets outside that span have a known count. With times from 12 to 80 ms and 38 timed,
        // le 0.005 and 0.01 must hold 0, le 0.1 and above must hold 38, and 0.025 and 0.05 are not
        // checked.
        if (timed > 0) {
            const double minS = row["minMs"].toDouble() / 1000,
                         maxS = row["maxMs"].toDouble() / 1000;
            for (const QString le :
                 {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10"}) {
                QMap<QString, QString> bucket = at;
                bucket.insert("le", le);
                const double count = metrics.value("zvb_response_time_seconds_bucket", bucket);
                if (le.toDouble() >= maxS)
                    compare(where + "bucket " + le, count, timed);
                if (le.toDouble() < minS)
                    compare(where + "bucket " + le, count, 0);
            }
        }
    }
    // With no timed response, the bucket checks above would be skipped for every port and the
    // histogram would seem to agree.
    if (answered == 0)
        wrong << "no response was timed";

    // The exception codes of every response, side and port.
    const QByteArray records = dump(QStringList{"--format", "jsonl", "--decode"} + from, error);
    if (records.isNull())
        return {error};
    // Relies on the order of the fields in a JSON line: class, tcpPort, rs485Port, exceptionCode.
    // A response without an exception code does not match and so is not counted.
    static const QRegularExpression response(
        "\"class\":\"Event(TCP|Serial)Response\".*\"tcpPort\":(\\d+),\"rs485Port\":(\\d+).*"
        "\"exceptionCode\":(\\d+)");
    std::map<QString, double> codes;
    for (const QByteArray &line : records.split('\n')) {
        const auto m = response.match(QString::fromUtf8(line));
        if (m.hasMatch()) {
            // Both port numbers are in every matching line; the class decides which one the
            // exception belongs to. A TCP response on port 502 with code 2 is counted under
            // "tcp,502,2".
            const bool tcp = m.captured(1) == "TCP";
            codes[QString("%1,%2,%3")
                      .arg(tcp ? "tcp" : "rs485", tcp ? m.captured(2) : m.captured(3),
                           m.captured(4))] += 1;
        }
    }
    for (const auto &[key, count] : codes) {
        const QStringList parts = key.split(',');
        compare(
            "exceptions " + key,
            metrics.value(
                "zvb_exceptions_total",
                {{"device", device}, {"side", parts[0]}, {"port", parts[1]}, {"code", parts[2]}}),
            count);
    }
    // The loop above sees only codes that occur in the files. Counting the device's series as well
    // catches a code that the metrics have and the files do not.
    double codeSeries = 0;
    for (const Exposition::Sample &s : metrics.series)
        codeSeries += s.name == "zvb_exceptions_total" && s.labels["device"] == device;
    compare("exception series", codeSeries, double(codes.size()));

    const QByteArray exchanges = dump(QStringList{"--exchanges", "--format", "csv"} + from, error);
    if (exchanges.isNull())
        return {error};
    std::map<QString, double> statuses;
    for (const QMap<QString, QString> &row : csvRows(exchanges))
        statuses[row["status"]] += 1;
    // The statuses are listed in full rather than taken from the CSV: one that never occurred is
    // inserted by operator[] as 0, so its metric must be 0 too.
    for (const QString status : {"exception", "bad-crc", "malformed", "no-line-response",
                                 "not-forwarded", "no-tcp-response", "mismatch", "unmatched", "ok"})
        compare("exchanges " + status,
                metrics.value("zvb_exchanges_total", {{"device", device}, {"status", status}}),
                statuses[status]);

    // Read after the scrape, as `before` was read ahead of it. With 1200 packets before and 1210
    // after, any count from 1200 to 1210 agrees; an exact comparison would fail whenever a poll
    // was written in between.
    const Recorded after = recordedOf(label, folder, error);
    if (after.packets < 0)
        return {error};
    const auto between = [&](const QString &what, double got, double least, double most) {
        if (got < least || got > most)
            wrong << QString("%1: %2 in the metrics, %3 to %4 by zvb-dump")
                         .arg(what)
                         .arg(got)
                         .arg(least)
                         .arg(most);
    };
    between("recorded packets", metrics.value("zvb_recorded_packets_total", {{"device", device}}),
            before.packets, after.packets);
    between("recorded bytes", metrics.value("zvb_recorded_bytes_total", {{"device", device}}),
            before.bytes, after.bytes);
    // These devices are not told to reset connections, so nothing may be dropped, and their
    // simulators still run after the traffic has stopped, so each must be up.
    compare("dropped", metrics.sum("zvb_dropped_bytes_total", {{"device", device}}), 0);
    compare("up", metrics.value("zvb_device_up", {{"device", device}}), 1);
    return wrong;
}

} // namespace

// Runs the recorder against simulators and compares what it exposes over HTTP with its files and
// its log. Each test starts its own recorder, so no counter carries over from one test to the
// next; only the temporary folder is shared.
class TestRecordMetrics : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void countsAsZvbDump();
    void countersOnlyRise();
    void httpSide_data();
    void httpSide();
    void clientsThatDoNotGoOn();

private:
    // The tests write into subfolders of their own (counts, rise, http, hostile), so that zvb-dump
    // and fileBytes() do not take in another test's files.
    QTemporaryDir dir;
};

void TestRecordMetrics::initTestCase()
{
    // A failure in initTestCase() keeps QtTest from running the other tests, so a missing program
    // path shows up once, here, and not as a failure of each test.
    QVERIFY(!qEnvironmentVariableIsEmpty("ZVB_RECORD"));
    QVERIFY(!qEnvironmentVariableIsEmpty("ZVB_SIM"));
    QVERIFY(!qEnvironmentVariableIsEmpty("ZVB_DUMP"));
    QVERIFY(dir.isValid());
}

// One recorder, devices with every kind of fault; once their traffic has ended and the last
// exchanges are decided (10 s on), each count of the metrics is zvb-dump's on the files.
void TestRecordMetrics::countsAsZvbDump()
{
    const struct {
        const char *name;
        QStringList args;
    } devices[] = {
        {"no faults", {"--seed", "1"}},
        {"exceptions", {"--seed", "2", "--faults", "exception", "--fault-every", "3"}},
        {"lines that do not answer, requests not forwarded",
         {"--seed", "3", "--faults", "line-timeout,not-forwarded", "--fault-every", "4"}},
        {"bad CRCs, answers twice", {"--seed", "4", "--faults", "bad-crc,stray-response"}},
        {"mismatches, malformed, lost answers",
         {"--seed", "5", "--faults", "mismatch,malformed,lost-response", "--fault-every", "5"}},
        {"every fault", {"--seed", "6", "--faults", "all", "--fault-every", "2"}},
    };
    const int events = 1500;
    std::vector<std::unique_ptr<Simulator>> sims;
    const QString out = dir.filePath("counts");
    // The small maximum size forces rotation during the test, so the totals have to hold across
    // several files; the log is checked for it at the end.
    QStringList args = {"--out", out, "--stats-every", "1s", "--max-size", "64K"};
    for (const auto &device : devices) {
        // sims keeps the order of devices: index i means the same device in both, and in `before`,
        // when the results are compared and named below.
        sims.push_back(std::make_unique<Simulator>(
            QStringList{"--rate", "500", "--max-events", QString::number(events), "--quiet"}
            + device.args));
        // The simulator has to be started before its address goes into args, because the address
        // contains its port.
        QVERIFY2(sims.back()->start(), qPrintable(sims.back()->errorString()));
        args << deviceOf(*sims.back());
    }
    MetricsRecorder recorder;
    QVERIFY2(recorder.begin(args), qPrintable(recorder.log()));
    for (const auto &sim : sims) {
        QByteArray said;
        // The macro evaluates its expression again and again; appending to `said` keeps earlier
        // output, so the words are found even when they arrive in two reads.
        QTRY_VERIFY_WITH_TIMEOUT(
            (said += sim->process().readAllStandardError()).contains("traffic stopped"), 20000);
    }

    // Comparing anew until they agree: the last replies are a poll away, the last exchanges
    // 10 s.
    QElapsedTimer clock;
    clock.start();
    std::map<QString, QStringList> wrong;
    do {
        QTest::qWait(500);
        // All devices are read before the one scrape that serves them all; taken after it, these
        // counts could exceed the metrics and be no lower bound.
        std::vector<Recorded> before;
        for (const auto &sim : sims) {
            QString error;
            before.push_back(recordedOf(labelOf(*sim), out, error));
            QVERIFY2(before.back().packets >= 0, qPrintable(error));
        }
        const HttpAnswer answer = httpRequest(recorder.port(), "GET", "/metrics");
        QVERIFY2(answer.error.isEmpty(), qPrintable(answer.error));
        const Exposition metrics(answer.body);
        QVERIFY2(metrics.problems.isEmpty(), qPrintable(metrics.problems.join('\n')));
        // Only the last round counts: differences of earlier rounds, while exchanges were still
        // undecided, are forgotten.
        wrong.clear();
        for (std::size_t i = 0; i < sims.size(); ++i) {
            const QStringList found =
                disagreements(metrics, deviceOf(*sims[i]), labelOf(*sims[i]), out, before[i]);
            if (!found.isEmpty())
                wrong[devices[i].name] = found;
        }
    } while (!wrong.empty() && clock.elapsed() < 30000);
    // Printed before the check, since QVERIFY alone would not say which device and count disagree.
    for (const auto &[name, found] : wrong)
        qWarning("%s: %s", qPrintable(name), qPrintable(found.join("; ")));
    QVERIFY(wrong.empty());
    QVERIFY(recorder.log().contains("rotated (size)"));
    QVERIFY(recorder.stop());
}

// A device that resets every connection in the middle of its third reply, files rotated by
// size and statistics replaced every second: no counter ever goes down, reconnections and
// cut values are counted, and what was recorded is what the files hold.
void TestRecordMetrics::countersOnlyRise()
{
    Simulator sim({"--rate", "400", "--reset-after", "3", "--quiet", "--faults", "all"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    const QString out = dir.filePath("rise");
    MetricsRecorder recorder;
    QVERIFY2(
        recorder.begin({"--out", out, "--max-size", "32K", "--stats-every", "1s", deviceOf(sim)}),
        qPrintable(recorder.log()));
    const QString device = deviceOf(sim);

    QMap<QString, double> last;
    QStringList fell;
    int scrapes = 0;
    QElapsedTimer clock;
    clock.start();
    double reconnects = 0;
    // Goes on until there were both 3 reconnections and 20 scrapes, or 30 s have passed. Twenty
    // scrapes at least 200 ms apart take 4 s or more, enough for statistics written every second
    // to be replaced several times.
    while (clock.elapsed() < 30000 && (reconnects < 3 || scrapes < 20)) {
        QTest::qWait(200);
        const HttpAnswer answer = httpRequest(recorder.port(), "GET", "/metrics");
        QVERIFY2(answer.error.isEmpty(), qPrintable(answer.error));
        const Exposition metrics(answer.body);
        QVERIFY2(metrics.problems.isEmpty(), qPrintable(metrics.problems.join('\n')));
        ++scrapes;
        for (const Exposition::Sample &s : metrics.series) {
            // Gauges such as zvb_device_up may fall, so only counters and the parts of the
            // histogram, which count upwards as well, are followed.
            if (!s.name.endsWith("_total") && !s.name.startsWith("zvb_response_time_seconds"))
                continue;
            const QString key = Exposition::keyOf(s.name, s.labels);
            // Compared before `last` is overwritten, so each scrape is measured against the one
            // before it. A series seen for the first time has nothing to fall from.
            if (last.contains(key) && s.value < last[key])
                fell << QString("%1: %2 after %3").arg(key).arg(s.value).arg(last[key]);
            last[key] = s.value;
        }
        // A series, once there, stays.
        for (auto it = last.begin(); it != last.end(); ++it) {
            // `last` keeps every key ever seen, so a series missing from this scrape is noticed
            // even if it was absent from the one before too.
            if (!metrics.values.contains(it.key()))
                fell << it.key() + " went away";
        }
        reconnects = metrics.value("zvb_device_reconnects_total", {{"device", device}});
    }
    QVERIFY2(fell.isEmpty(), qPrintable(fell.join('\n')));
    QVERIFY2(reconnects >= 3, qPrintable(recorder.log()));
    QVERIFY2(recorder.log().contains("rotated (size)"), qPrintable(recorder.log()));

    // Stopped devices say nothing more: what the files hold, what was cut, and no more.
    sim.finish();
    // The exact comparisons below need totals that have stopped moving, so first wait until the
    // recorder itself reports the device as down.
    QTRY_COMPARE_WITH_TIMEOUT(Exposition(httpRequest(recorder.port(), "GET", "/metrics").body)
                                  .value("zvb_device_up", {{"device", device}}),
                              0.0, 10000);
    const Exposition metrics(httpRequest(recorder.port(), "GET", "/metrics").body);
    QCOMPARE(metrics.value("zvb_recorded_bytes_total", {{"device", device}}),
             double(fileBytes(out, labelOf(sim))));
    // The log is the second witness: each reconnection counted must have its line for this device.
    QCOMPARE(metrics.value("zvb_device_reconnects_total", {{"device", device}}),
             double(recorder.log().count(device + ": reconnected")));
    double cutSaid = 0;
    // The recorder logs each incomplete packet it drops with its size in bytes. Lines with 120 and
    // 35 bytes add up to 155, which the "cut" counter must show.
    static const QRegularExpression cutLine("Отброшен неполный пакет \\((\\d+) байт\\)");
    auto cuts = cutLine.globalMatch(recorder.log());
    while (cuts.hasNext())
        cutSaid += cuts.next().captured(1).toDouble();
    // Without this, a log line worded differently would give 0 here and could agree with a counter
    // stuck at 0.
    QVERIFY(cutSaid > 0);
    QCOMPARE(metrics.value("zvb_dropped_bytes_total", {{"device", device}, {"reason", "cut"}}),
             cutSaid);
    QVERIFY(recorder.stop());
}

void TestRecordMetrics::httpSide_data()
{
    // The types must be those QFETCH names in httpSide(). The column `metrics` says whether the
    // body is to be read as metrics: false for HEAD although its status is 200, as its answer has
    // no body.
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("metrics");
    QTest::newRow("GET /metrics") << QByteArray("GET") << QByteArray("/metrics") << 200 << true;
    QTest::newRow("with a query") << QByteArray("GET") << QByteArray("/metrics?x=1") << 200 << true;
    QTest::newRow("HEAD /metrics") << QByteArray("HEAD") << QByteArray("/metrics") << 200 << false;
    QTest::newRow("GET /") << QByteArray("GET") << QByteArray("/") << 404 << false;
    QTest::newRow("GET /metrics/") << QByteArray("GET") << QByteArray("/metrics/") << 404 << false;
    QTest::newRow("GET /metricsx") << QByteArray("GET") << QByteArray("/metricsx") << 404 << false;
    QTest::newRow("POST /metrics") << QByteArray("POST") << QByteArray("/metrics") << 405 << false;
    QTest::newRow("DELETE /metrics")
        << QByteArray("DELETE") << QByteArray("/metrics") << 405 << false;
}

// Only /metrics, by GET or HEAD, in the text format 0.0.4; a device that is not there is
// down, with every metric of it there.
void TestRecordMetrics::httpSide()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(int, status);
    QFETCH(bool, metrics);
    MetricsRecorder recorder;
    QVERIFY2(recorder.begin({"--out", dir.filePath("http"), "127.0.0.1:1"}),
             qPrintable(recorder.log()));
    const HttpAnswer answer = httpRequest(recorder.port(), method, path);
    QVERIFY2(answer.error.isEmpty(), qPrintable(answer.error));
    QCOMPARE(answer.status, status);
    // HTTP requires a 405 answer to name the methods that are allowed.
    if (status == 405)
        QCOMPARE(answer.headers.value("allow"), QByteArray("GET, HEAD"));
    if (status == 200) {
        QCOMPARE(answer.headers.value("content-type"), QByteArray("text/plain; version=0.0.4"));
        // Holds for HEAD too: it announces the length GET would send, while the body itself stays
        // empty.
        QVERIFY(answer.headers.value("content-length").toInt() > 1000);
    }
    if (method == "HEAD")
        QVERIFY(answer.body.isEmpty());
    if (!metrics)
        return;
    QCOMPARE(answer.headers.value("content-length").toInt(), answer.body.size());
    const Exposition text(answer.body);
    QVERIFY2(text.problems.isEmpty(), qPrintable(text.problems.join('\n')));
    const QMap<QString, QString> device = {{"device", "127.0.0.1:1"}};
    QCOMPARE(text.value("zvb_device_up", device), 0.0);
    QCOMPARE(text.value("zvb_device_last_reply_timestamp_seconds", device), 0.0);
    // Each reason has its series at 0 before anything was dropped, so a query sees the first drop
    // as a rise and not as a series that appears from nowhere.
    for (const char *reason : {"cut", "not_packet", "decode", "disk"}) {
        QMap<QString, QString> labels = device;
        labels.insert("reason", reason);
        QCOMPARE(text.value("zvb_dropped_bytes_total", labels), 0.0);
    }
    QCOMPARE(text.sum("zvb_exchanges_total", device), 0.0);
    for (const char *family :
         {"zvb_device_up", "zvb_device_last_reply_timestamp_seconds", "zvb_device_reconnects_total",
          "zvb_recorded_packets_total", "zvb_recorded_bytes_total", "zvb_dropped_bytes_total",
          "zvb_requests_total", "zvb_responses_total", "zvb_exceptions_total", "zvb_bad_crc_total",
          "zvb_unanswered_total", "zvb_exchanges_total", "zvb_response_time_seconds"})
        QVERIFY2(text.types.contains(family), family);
    // The type is declared once under the base name, without the _bucket or _count endings its
    // series carry.
    QCOMPARE(text.types.value("zvb_response_time_seconds"), QString("histogram"));
    const double started = text.value("process_start_time_seconds", {});
    QVERIFY(std::abs(started - QDateTime::currentMSecsSinceEpoch() / 1000.0) < 60);

    // Prometheus's own checker of the format, where it is installed.
    if (!QStandardPaths::findExecutable("promtool").isEmpty()) {
        QProcess promtool;
        promtool.start("promtool", {"check", "metrics"});
        promtool.write(answer.body);
        // promtool reads its input to the end; without closing the channel it would wait for more
        // until the timeout.
        promtool.closeWriteChannel();
        QVERIFY(promtool.waitForFinished(30000));
        QVERIFY2(promtool.exitCode() == 0, promtool.readAll().constData());
    }
}

namespace {

// Descriptors the process holds open now.
int openDescriptors(qint64 pid)
{
    return QDir(QString("/proc/%1/fd").arg(pid))
        .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
        .size();
}

} // namespace

// Clients that connect and send nothing, send half a request, send requests and never read
// the answers, and a crowd of connections: the device is recorded whole meanwhile, a scraper
// from another address is answered at once, the connections the recorder holds stay bounded,
// and those that do not go on are closed after the idle timeout.
void TestRecordMetrics::clientsThatDoNotGoOn()
{
    const int events = 4000;
    Simulator sim({"--rate", "500", "--max-events", QString::number(events), "--quiet"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    const QString out = dir.filePath("hostile");
    MetricsRecorder recorder;
    QVERIFY2(recorder.begin({"--out", out, deviceOf(sim)}), qPrintable(recorder.log()));
    const QString device = deviceOf(sim);
    // Wait for the device's connection first, so that it is already part of the descriptor count
    // taken next.
    QTRY_VERIFY_WITH_TIMEOUT(Exposition(httpRequest(recorder.port(), "GET", "/metrics").body)
                                     .value("zvb_device_up", {{"device", device}})
                                 == 1.0,
                             10000);
    // Files and sockets the recorder needs anyway are in this number; subtracting it later leaves
    // roughly what the clients add.
    const int before = openDescriptors(recorder.processId());

    // The socket is returned so that the caller holds the connection open; it closes when the
    // pointer is destroyed.
    const auto connect = [&](const QByteArray &send) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, recorder.port());
        if (socket->waitForConnected(5000) && !send.isEmpty()) {
            socket->write(send);
            socket->waitForBytesWritten(5000);
        }
        return socket;
    };
    // Three stages of not going on: nothing sent, a request line broken off, and a header without
    // the blank line that would end the request.
    std::vector<std::unique_ptr<QTcpSocket>> quiet;
    quiet.push_back(connect({}));
    quiet.push_back(connect("GET /metr"));
    quiet.push_back(connect("GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: "));
    QByteArray pipelined;
    for (int i = 0; i < 200; ++i)
        pipelined += "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    auto reader = connect(pipelined);
    // Qt stops taking data from the connection when its read buffer is full, so the 200 answers
    // back up towards the recorder, which must not wait for them.
    reader->setReadBufferSize(1); // it reads one byte, ever
    std::vector<std::unique_ptr<QTcpSocket>> crowd;
    for (int i = 0; i < 300; ++i)
        crowd.push_back(connect({}));

    // Answered well before the idle timeout would free a place for it.
    const HttpAnswer other =
        httpRequest(recorder.port(), "GET", "/metrics", QHostAddress("127.0.0.2"), 3000);
    QVERIFY2(other.error.isEmpty(), qPrintable(other.error));
    QCOMPARE(other.status, 200);
    const int held = openDescriptors(recorder.processId()) - before;
    // The test has opened 304 connections by now (3 quiet, 1 reader, 300 in the crowd), so at most
    // 20 held shows that the recorder limits them.
    QVERIFY2(held <= int(16 + 4), qPrintable(QString::number(held)));

    // The polling went on: the device's events, all of them, in the files.
    QTRY_VERIFY_WITH_TIMEOUT(
        Exposition(httpRequest(recorder.port(), "GET", "/metrics", QHostAddress("127.0.0.2")).body)
                .value("zvb_exchanges_total", {{"device", device}, {"status", "ok"}})
            > 0,
        10000);
    QString error;
    // At 500 events a second the 4000 take about 8 s, hence the repeated count. It must be met
    // exactly: an event lost or recorded twice keeps it from ever being equal.
    QTRY_VERIFY_WITH_TIMEOUT(
        dump({"--count", "--type", "1,2,4,5,6", "--device", labelOf(sim), out}, error)
                .trimmed()
                .toInt()
            == events,
        20000);
    QVERIFY2(!recorder.log().contains("no answer"), qPrintable(recorder.log()));

    // Those that said nothing more are let go after the idle timeout.
    for (const auto &socket : quiet) {
        // The macro runs the event loop while it waits, which the socket needs to notice that the
        // recorder has closed the connection.
        QTRY_VERIFY_WITH_TIMEOUT(socket->state() == QAbstractSocket::UnconnectedState, 20000);
    }
    crowd.clear();
    reader.reset();
    const HttpAnswer after = httpRequest(recorder.port(), "GET", "/metrics");
    QVERIFY2(after.error.isEmpty(), qPrintable(after.error));
    QCOMPARE(after.status, 200);
    QVERIFY(recorder.stop());
}

// A QCoreApplication without a GUI is enough: it gives the sockets and processes their event loop
// and needs no display. The moc file is included below because the Q_OBJECT class is defined in
// this .cpp.
QTEST_GUILESS_MAIN(TestRecordMetrics)
#include "tst_recordmetrics.moc"
