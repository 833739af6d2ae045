// The real Prometheus server (Debian's prometheus package) scraping zvb-record fed by the
// simulator, asked through its HTTP API, with the package's alert rules loaded.
#include "metricsclient.h"
#include "simulator.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>
#include <QtTest>

#include <map>

namespace {

// A port free a moment ago, for a program that cannot say which one it took.
quint16 freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// One result of an instant query: its labels and value.
struct Series {
    QJsonObject labels;
    double value = 0;
};

} // namespace

class tst_Prometheus : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void scrapesTheRecorder();

private:
    // The result of an instant query, or nothing (and `error`) when it failed.
    QList<Series> query(const QString &expression, QString &error);
    bool startPrometheus(const QString &target, QString &error);

    QTemporaryDir dir;
    QString program;
    QProcess prometheus;
    quint16 apiPort = 0;
};

void tst_Prometheus::initTestCase()
{
    QVERIFY(!qEnvironmentVariableIsEmpty("ZVB_RECORD"));
    QVERIFY(!qEnvironmentVariableIsEmpty("ZVB_SIM"));
    QVERIFY(!qEnvironmentVariableIsEmpty("ZVB_DUMP"));
    QVERIFY(dir.isValid());
    program = QStandardPaths::findExecutable("prometheus");
    if (program.isEmpty())
        QSKIP("prometheus is not installed (Debian's prometheus package; tools/install-deps.sh "
              "installs it): the recorder is not checked against the real server");
}

QList<Series> tst_Prometheus::query(const QString &expression, QString &error)
{
    QUrlQuery parameters;
    parameters.addQueryItem("query", expression);
    const QByteArray path = "/api/v1/query?" + parameters.toString(QUrl::FullyEncoded).toLatin1();
    const HttpAnswer answer = httpRequest(apiPort, "GET", path);
    QList<Series> result;
    if (!answer.error.isEmpty() || answer.status != 200) {
        error = QString("%1: %2 %3 %4")
                    .arg(expression, answer.error)
                    .arg(answer.status)
                    .arg(QString::fromUtf8(answer.body));
        return result;
    }
    const QJsonObject data = QJsonDocument::fromJson(answer.body).object()["data"].toObject();
    for (const QJsonValue &item : data["result"].toArray()) {
        const QJsonObject object = item.toObject();
        result.append(
            {object["metric"].toObject(), object["value"].toArray().at(1).toString().toDouble()});
    }
    return result;
}

bool tst_Prometheus::startPrometheus(const QString &target, QString &error)
{
    QFile config(dir.filePath("prometheus.yml"));
    if (!config.open(QIODevice::WriteOnly))
        return false;
    config.write(QString("global:\n"
                         "  scrape_interval: 1s\n"
                         "  scrape_timeout: 1s\n"
                         "  evaluation_interval: 1s\n"
                         "rule_files:\n"
                         "  - %1\n"
                         "scrape_configs:\n"
                         "  - job_name: zvb-record\n"
                         "    static_configs:\n"
                         "      - targets: [\"%2\"]\n")
                     .arg(QStringLiteral(ZVB_SOURCE_DIR "/packaging/zvb-record.rules.yml"), target)
                     .toUtf8());
    config.close();
    // Another program may take the port between its choice and the server's start.
    for (int attempt = 0; attempt < 5; ++attempt) {
        apiPort = freePort();
        prometheus.setProcessChannelMode(QProcess::MergedChannels);
        prometheus.start(program, {"--config.file=" + config.fileName(),
                                   "--storage.tsdb.path=" + dir.filePath("data"),
                                   QString("--web.listen-address=127.0.0.1:%1").arg(apiPort),
                                   "--log.level=warn"});
        if (!prometheus.waitForStarted(10000)) {
            error = prometheus.errorString();
            return false;
        }
        QDeadlineTimer ready(30000);
        while (!ready.hasExpired() && prometheus.state() == QProcess::Running) {
            if (httpRequest(apiPort, "GET", "/-/ready").status == 200)
                return true;
            QTest::qWait(200);
        }
        error = QString::fromUtf8(prometheus.readAll());
        prometheus.kill();
        prometheus.waitForFinished(5000);
    }
    return false;
}

// Two scrapes, the device up; zvb_requests_total as zvb-dump --stats counts the files at the
// same moment, to within what a poll brings, and exactly once the traffic has ended; then the
// device down, and the alert for it pending.
void tst_Prometheus::scrapesTheRecorder()
{
    const int rate = 200;
    Simulator sim({"--rate", QString::number(rate), "--quiet", "--faults", "all"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    const QString out = dir.filePath("rec");
    const QString device = QString("127.0.0.1:%1").arg(sim.port());
    const QString label = QString("127.0.0.1_%1").arg(sim.port());
    MetricsRecorder recorder;
    QVERIFY2(recorder.begin({"--out", out, device}), qPrintable(recorder.log()));
    QString error;
    QVERIFY2(startPrometheus(QString("127.0.0.1:%1").arg(recorder.port()), error),
             qPrintable(error));

    const QString up = QString("zvb_device_up{device=\"%1\"}").arg(device);
    QTRY_VERIFY2_WITH_TIMEOUT(!query("count_over_time(" + up + "[1m]) >= 2", error).isEmpty(),
                              qPrintable(error + QString::fromUtf8(prometheus.readAll())), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(query(up, error).value(0).value, 1.0, 10000);
    QCOMPARE(query("up{job=\"zvb-record\"}", error).value(0).value, 1.0);

    // The per-port requests of zvb-dump --stats on the files, keyed "tcp 502".
    const auto dumped = [&] {
        std::map<QString, double> requests;
        QProcess dump;
        dump.start(qEnvironmentVariable("ZVB_DUMP"),
                   {"--stats", "--format", "csv", "--device", label, out});
        dump.waitForFinished(30000);
        for (const QByteArray &line : dump.readAllStandardOutput().split('\n')) {
            const QList<QByteArray> cells = line.trimmed().split(',');
            if (cells.size() > 2 && cells[0] != "port")
                requests[cells[0] + ' ' + cells[1]] = cells[2].toDouble();
        }
        return requests;
    };
    const auto scraped = [&] {
        std::map<QString, double> requests;
        for (const Series &s :
             query(QString("zvb_requests_total{device=\"%1\"}").arg(device), error))
            requests[s.labels["side"].toString() + ' ' + s.labels["port"].toString()] = s.value;
        return requests;
    };

    // The newest sample is at most a scrape older than the files: each series is behind them
    // by what one poll brought at most (a second of events, of which requests are a part).
    const std::map<QString, double> during = scraped();
    const std::map<QString, double> files = dumped();
    QVERIFY(files.size() >= 4);
    for (const auto &[series, count] : files) {
        const double seen = during.count(series) ? during.at(series) : 0;
        QVERIFY2(seen <= count && count - seen <= rate,
                 qPrintable(
                     QString("%1: %2 scraped, %3 in the files").arg(series).arg(seen).arg(count)));
    }

    sim.finish();
    QTRY_COMPARE_WITH_TIMEOUT(query(up, error).value(0).value, 0.0, 20000);
    // Nothing comes any more: the newest sample is the files' count.
    QTest::qWait(1500);
    QCOMPARE(scraped(), dumped());
    QTRY_VERIFY2_WITH_TIMEOUT(
        !query(QString("ALERTS{alertname=\"ZvbDeviceDown\",device=\"%1\",alertstate=\"pending\"}")
                   .arg(device),
               error)
             .isEmpty(),
        qPrintable(error), 10000);
    QVERIFY(query("ALERTS{alertname=\"ZvbRecorderDown\"}", error).isEmpty());

    QVERIFY(recorder.stop());
    prometheus.terminate();
    QVERIFY(prometheus.waitForFinished(20000));
}

QTEST_GUILESS_MAIN(tst_Prometheus)
#include "tst_prometheus.moc"
