// The same log in a file window and through zvb-dump --format tsv: the same rows, and in
// every row the same text in every cell. Its exchanges through zvb-dump --exchanges and in
// the window's tab: the same exchanges in the same order, also filtered by the same text.

#include "logfixtures.h"
#include "modbuslog.h"
#include "packetrow.h"

#include "exchangemodel.h"
#include "findbar.h"
#include "packettable.h"

#include <QLineEdit>
#include <QTableView>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStyledItemDelegate>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>

using namespace fixtures;

namespace {

// Berlin moves its clocks at 29.03.2026 01:00 UTC; the simulator's log starts 1000 s before.
const qint64 clockStartMs = 1774745000000;

// Runs the simulator to its end and returns what it printed. A failed start, a timeout or a
// nonzero exit code gives an empty array and sets `error`; the fixed prefix keeps `error`
// non-empty even when the process printed nothing. On success `error` is left as it was, so the
// caller passes it in empty.
QByteArray simulatorLog(QString &error)
{
    QProcess sim;
    sim.start(qEnvironmentVariable("ZVB_SIM"),
              {"--once", "--seed", "11", "--clock", QString::number(clockStartMs), "--rate", "1",
               "--max-events", "2000"});
    if (!sim.waitForFinished(30000) || sim.exitCode() != 0) {
        error = "zvb-sim: " + QString::fromLocal8Bit(sim.readAllStandardError());
        return QByteArray();
    }
    return sim.readAllStandardOutput();
}

// Packets the simulator never sends: odd type numbers, addresses in other scripts or not
// UTF-8 at all, empty buffers, the ends of the number ranges.
QByteArray oddPackets()
{
    QByteArray log;
    Traffic t;
    t.id = 4294967295u;
    // The very second of Berlin's change: 1774745000 + 1000. One second earlier local time is
    // 01:59:59, here it is 03:00:00.
    t.timeSec = 1774746000;
    // More than a whole second, so the window and zvb-dump must agree on how it adds to `timeSec`.
    t.timeMsec = 1500;
    t.client = "клиент-7:50000";
    t.tcpPort = 65535;
    t.rs485Port = 255;
    log += traffic(t);
    // The same `t` is altered and written again, so whatever is not set anew carries over: this
    // packet keeps the id, ports and time of the first.
    t.type = 5;
    t.bodyType = 7; // a label the window does not know
    // The literal is split because a hex escape takes every hex digit that follows: in one piece,
    // \xFE would swallow the "10" of the address.
    t.client = "\xFF\xFE"
               "10.0.0.1";
    // The length is given because the first byte is zero; built from the literal alone the string
    // would be empty.
    t.buffer = std::string("\x00\x0A\xFF", 3);
    log += traffic(t);
    t.type = 6;
    t.bodyType = 0;
    t.timeSec = -1;
    t.timeMsec = 0;
    t.client.clear();
    t.buffer.clear();
    log += traffic(t);
    log += connection(12345, "fe80::1%eth0", 4294967295u, 1774746001, 999);
    log += connection(12346, "192.168.1.7", 1, 1774746002, 0, 3); // type 3: no row
    log += response(2, 100);
    log += traffic(4, 1000000, 502, "\x01\x03");
    return log;
}

// What the window shows in a cell: the item's value through the column's delegate, as the
// view paints it.
QString cellText(QTableWidget *table, int row, int column)
{
    const QModelIndex index = table->model()->index(row, column);
    auto *delegate = qobject_cast<QStyledItemDelegate *>(table->itemDelegate(index));
    // A cell without a value or without a styled delegate reads as empty text, which has to match
    // an empty field in the dump.
    const QVariant value = index.data(Qt::DisplayRole);
    if (!delegate || !value.isValid())
        return QString();
    return delegate->displayText(value, table->locale());
}

} // namespace

class TestDumpMatchesWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cellsMatch_data();
    void cellsMatch();
    void exchangesMatch_data();
    void exchangesMatch();

private:
    // Both tests write under fixed names here, and each data row overwrites the file of the row
    // before. The directory goes away with the test object.
    QTemporaryDir dir;
};

void TestDumpMatchesWindow::initTestCase()
{
    // Sends the standard paths to test locations, so the forms do not touch the user's own
    // settings files there. A check that fails in this function keeps the tests from running.
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(dir.isValid());
    QVERIFY2(!qEnvironmentVariableIsEmpty("ZVB_DUMP"), "ZVB_DUMP names the zvb-dump program");
    QVERIFY2(!qEnvironmentVariableIsEmpty("ZVB_SIM"), "ZVB_SIM names the simulator");
}

void TestDumpMatchesWindow::cellsMatch_data()
{
    QTest::addColumn<QByteArray>("zone");
    // The log's first moment, 00:43:20 UTC, is 01:43:20 in Berlin and 06:13:20 in Kolkata, whose
    // offset of 5:30 is not a whole number of hours.
    QTest::newRow("Berlin, across a clock change") << QByteArray("Europe/Berlin");
    QTest::newRow("Kolkata") << QByteArray("Asia/Kolkata");
    QTest::newRow("UTC") << QByteArray("UTC");
}

void TestDumpMatchesWindow::cellsMatch()
{
    QFETCH(QByteArray, zone);
    // The window's process and zvb-dump's, which inherits the environment, in one zone.
    qputenv("TZ", zone);
    ::tzset();

    QString error;
    const QByteArray log = simulatorLog(error) + oddPackets();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QString path = dir.filePath(QStringLiteral("day.zvb"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(log) == log.size());
    // Closing flushes the buffered bytes before the form and zvb-dump open the file by its path.
    file.close();

    PacketsForm form;
    QVERIFY(form.loadLogFile(path));
    QTableWidget *table = tableOf(&form);

    QProcess dump;
    dump.start(qEnvironmentVariable("ZVB_DUMP"), {"--format", "tsv", path});
    QVERIFY(dump.waitForFinished(30000));
    QCOMPARE(dump.exitCode(), 0);
    QCOMPARE(dump.readAllStandardError(), QByteArray());
    // Text that ends in a line end splits into one piece more than it has lines; taking off that
    // empty piece also proves the last line was ended.
    QStringList lines = QString::fromUtf8(dump.readAllStandardOutput()).split('\n');
    QCOMPARE(lines.takeLast(), QString()); // after the last line end

    QStringList headers;
    for (int column = 0; column < table->columnCount(); ++column)
        headers << table->horizontalHeaderItem(column)->text();
    QCOMPARE(table->columnCount(), int(PacketRow::ColumnCount));
    // Taking the header off leaves `lines[row]` standing for table row `row`.
    QCOMPARE(lines.takeFirst(), headers.join('\t'));

    // Equal counts keep `lines[row]` in range below, as a failed QCOMPARE returns at once.
    QCOMPARE(lines.size(), table->rowCount());
    // The simulator is asked for at most 2000 events, so a larger count needs rows from
    // `oddPackets` as well.
    QVERIFY(table->rowCount() > 2000);
    for (int row = 0; row < table->rowCount(); ++row) {
        QStringList shown;
        for (int column = 0; column < table->columnCount(); ++column)
            shown << cellText(table, row, column);
        QCOMPARE(lines[row], shown.join('\t'));
    }
}

void TestDumpMatchesWindow::exchangesMatch_data()
{
    QTest::addColumn<QByteArray>("log");
    QTest::addColumn<QString>("filter");
    QProcess sim;
    sim.start(qEnvironmentVariable("ZVB_SIM"),
              {"--once", "--seed", "12", "--clock", QString::number(clockStartMs), "--max-events",
               "3000", "--faults", "all", "--fault-every", "3"});
    QVERIFY(sim.waitForFinished(30000) && sim.exitCode() == 0);
    // One run serves the three rows below, so they differ only in their filter.
    const QByteArray faulty = sim.readAllStandardOutput();
    QTest::newRow("every status") << modbuslog::everyStatusLog() << QString();
    QTest::newRow("every status, the failures")
        << modbuslog::everyStatusLog() << QStringLiteral("status != ok");
    QTest::newRow("simulator's faults") << faulty << QString();
    QTest::newRow("a function that failed")
        << faulty << QStringLiteral("fc == 3 && !(status == ok) || line > 250");
    QTest::newRow("an exception's name") << faulty << QStringLiteral("Illegal");
}

// The tab's exchanges, row by row, written as zvb-dump --exchanges --format csv writes them.
void TestDumpMatchesWindow::exchangesMatch()
{
    QFETCH(QByteArray, log);
    QFETCH(QString, filter);
    // Set again here so that the result does not hang on the zone `cellsMatch` left behind, or on
    // whether it ran.
    qputenv("TZ", "UTC");
    ::tzset();
    const QString path = dir.filePath(QStringLiteral("exchanges.zvb"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(log) == log.size());
    file.close();

    PacketsForm form;
    QVERIFY(form.loadLogFile(path));
    auto *model =
        qobject_cast<ExchangeModel *>(form.findChild<QTableView *>("exchangeTableView")->model());
    auto *table = form.findChild<PacketTable *>(QStringLiteral("tableWidget"));
    auto *bar = form.findChild<FindBar *>(QStringLiteral("findBar"));
    form.findChild<QLineEdit *>(QStringLiteral("findLineEdit"))->setText(filter);
    // The search goes on in the event loop, which this macro keeps running while it waits; the
    // model's rows are read only afterwards.
    QTRY_VERIFY(!bar->isSearching());
    QVERIFY(bar->errorText().isEmpty());

    QStringList arguments{"--exchanges", "--format", "csv", path};
    if (!filter.isEmpty())
        arguments << "--filter" << filter;
    QProcess dump;
    dump.start(qEnvironmentVariable("ZVB_DUMP"), arguments);
    QVERIFY(dump.waitForFinished(30000));
    QCOMPARE(dump.exitCode(), 0);
    QStringList lines =
        QString::fromUtf8(dump.readAllStandardOutput()).split(QStringLiteral("\r\n"));
    QCOMPARE(lines.takeLast(), QString());
    QCOMPARE(lines.takeFirst(),
             QStringLiteral("start,client,tcp_port,rs485_port,unit,fc,status,exception,total_ms,"
                            "line_ms,tcp_request_id,rs485_request_id,rs485_response_id,"
                            "tcp_response_id"));

    const ExchangeList &list = model->list();
    // An absent value becomes an empty field, while a value of 0 that is present is written as
    // "0".
    auto number = [](const auto &v) { return v ? QString::number(*v) : QString(); };
    QStringList shown;
    for (int row = 0; row < model->rowCount(); ++row) {
        // `exchangeAt` turns a row the tab shows into an index in the full list, so under a filter
        // only the exchanges left in view are collected.
        const ExchangeList::Entry e = list.at(model->exchangeAt(row));
        QStringList cells{QString::number(e.start),
                          QString::fromUtf8(list.clientText(e.client).data(),
                                            int(list.clientText(e.client).size())),
                          QString::number(e.tcpPort),
                          QString::number(e.rs485Port),
                          number(e.unit),
                          number(e.function),
                          QString::fromLatin1(exchangeStatusWord(e.status)),
                          number(e.exceptionCode),
                          number(e.totalMsecs),
                          number(e.lineMsecs)};
        // The parts' numeric order has to be that of the four id columns in the header. A part
        // holds a packet's row, through which its id is looked up; a missing part leaves its field
        // empty.
        for (int p = 0; p < exchangePartCount; ++p)
            cells << (e.has(ExchangePart(p))
                          ? QString::number(table->rows().fields(int(e.ref[p])).id)
                          : QString());
        shown << cells.join(QLatin1Char(','));
    }
    // Without a least count, two empty results would pass as equal.
    QVERIFY(shown.size() >= (filter.isEmpty() ? 10 : 3));
    QCOMPARE(shown, lines);
}

QTEST_MAIN(TestDumpMatchesWindow)
#include "tst_dumpmatcheswindow.moc"
