// The fault drill: a live window polling the simulator through a line that breaks in the
// ways a real device and network break. Whatever happens, the window keeps running, the
// dock shows every failure the polling thread reports, nothing already logged is lost, and
// the saved log reopens with exactly the rows that were shown, in the same order.

#include "faultylink.h"
#include "simulator.h"

#include "notifdockwidget.h"
#include "packetsform.h"
#include "zvbcommunicationthread.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

namespace {

using Rows = QVector<QStringList>;

Rows rowsOf(const QTableWidget *table)
{
    Rows rows;
    for (int row = 0; row < table->rowCount(); ++row) {
        QStringList cells;
        for (int column = 0; column < table->columnCount(); ++column) {
            const QTableWidgetItem *item = table->item(row, column);
            cells << (item ? item->data(Qt::DisplayRole).toString() : QStringLiteral("<none>"));
        }
        rows << cells;
    }
    return rows;
}

// The messages of one dock tab, without their time stamps ("hh:mm:ss.zzz:  message"); a line
// that counts repeats ("message (×3, последнее hh:mm:ss)") gives its message that many times.
QStringList dockMessages(NotifDockWidget *dock, const QString &tab)
{
    static const QRegularExpression repeats(
        QStringLiteral(" \\(×(\\d+), последнее \\d{2}:\\d{2}:\\d{2}\\)$"));
    auto *tabs = dock->findChild<QTabWidget *>();
    if (!tabs)
        return {};
    for (int i = 0; i < tabs->count(); ++i) {
        if (tabs->tabText(i) != tab)
            continue;
        auto *page = qobject_cast<QTextEdit *>(tabs->widget(i));
        if (!page)
            return {};
        QStringList messages;
        for (const QString &line : page->toPlainText().split('\n', Qt::SkipEmptyParts)) {
            const int at = line.indexOf(QLatin1String(":  "));
            QString message = at >= 0 ? line.mid(at + 3) : line;
            const QRegularExpressionMatch counted = repeats.match(message);
            const int times = counted.hasMatch() ? counted.captured(1).toInt() : 1;
            message.chop(counted.capturedLength());
            for (int time = 0; time < times; ++time)
                messages << message;
        }
        return messages;
    }
    return {};
}

QStringList threadErrorsShown(NotifDockWidget *dock, const QString &tab)
{
    return dockMessages(dock, tab).filter(QRegularExpression(QStringLiteral("^Error: ")));
}

int decodeErrorsShown(NotifDockWidget *dock, const QString &tab)
{
    const QStringList texts = {"parse error", "bad cast", "bad allocation"};
    int count = 0;
    for (const QString &message : dockMessages(dock, tab))
        count += texts.contains(message);
    return count;
}

const int noFault = -1;

} // namespace

class TestFaultDrill : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void drill_data();
    void drill();
};

void TestFaultDrill::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY2(!qEnvironmentVariableIsEmpty("ZVB_SIM"), "the simulator is not built");
}

void TestFaultDrill::drill_data()
{
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<int>("fault");
    QTest::addColumn<bool>("recovers");    // rows come again after the break
    QTest::addColumn<int>("threadErrors"); // at least this many reported by the thread
    QTest::addColumn<int>("decodeErrors"); // at least this many replies that fail to decode
    QTest::addColumn<QString>("dropped");  // a dock line saying what was not logged
    QTest::addColumn<int>("budget");       // the window's log budget in bytes, 0: the default

    // A reset inside a reply followed by a quick reconnection may report nothing.
    QTest::newRow("reset inside a reply")
        << QStringList() << int(FaultyLink::ResetInsideReply) << true << 0 << 0 << QString() << 0;
    QTest::newRow("goes silent") << QStringList() << int(FaultyLink::GoSilent) << false << 2 << 0
                                 << QString() << 0;
    QTest::newRow("refuses reconnection, then comes back")
        << QStringList() << int(FaultyLink::RefuseReconnection) << true << 1 << 0 << QString() << 0;
    QTest::newRow("drops its first connections, then serves")
        << QStringList{"--refuse", "2"} << noFault << true << 1 << 0 << QString() << 0;
    QTest::newRow("garbage: an undefined byte")
        << QStringList{"--malformed", "c1"} << noFault << false << 0 << 2 << QString() << 0;
    QTest::newRow("garbage: an array of three")
        << QStringList{"--malformed", "array3"} << noFault << false << 0 << 2 << QString() << 0;
    // The value that stopped the decoder is dropped, not logged: the rows after it, in later
    // replies, are in the saved log as they are on screen.
    QTest::newRow("replies end in a value that is not an array")
        << QStringList() << int(FaultyLink::TrailingNil) << true << 0 << 0
        << QString("Отброшены данные, не являющиеся пакетами (1 байт)") << 0;
    // A device that never pauses fills the log: the window pauses itself before it runs out.
    // (At a rate the sanitizer build still answers within the polling thread's timeout.)
    QTest::newRow("never pauses") << QStringList{"--rate", "4000"} << noFault << false << 0 << 0
                                  << QString() << 1024 * 1024;
}

void TestFaultDrill::drill()
{
    QFETCH(QStringList, simArgs);
    QFETCH(int, fault);
    QFETCH(bool, recovers);
    QFETCH(int, threadErrors);
    QFETCH(int, decodeErrors);
    QFETCH(QString, dropped);
    QFETCH(int, budget);

    Simulator sim(QStringList{"--rate", "40", "--seed", "7", "--quiet"} + simArgs);
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    std::unique_ptr<FaultyLink> link;
    quint16 port = sim.port();
    if (fault != noFault) {
        link.reset(new FaultyLink(sim.port(), FaultyLink::Fault(fault), 2, 3500));
        QVERIFY(link->listen());
        port = link->port();
    }

    NotifDockWidget dock(nullptr);
    QStringList reported;
    QObject reportSink; // goes first, taking its queued calls with it

    auto *thread = new ZVBCommunicationThread;
    QSignalSpy connected(thread, &ZVBCommunicationThread::connected);
    connect(
        thread, &ZVBCommunicationThread::error, &reportSink,
        [&reported](QAbstractSocket::SocketError, const QString &message) { reported << message; },
        Qt::QueuedConnection);
    thread->startConnection(QStringLiteral("127.0.0.1"), port);
    if (!connected.wait(10000)) {
        delete thread;
        QFAIL("no connection");
    }

    QPointer<PacketsForm> window = new PacketsForm(thread);
    connect(window, &PacketsForm::messageUp, &dock, &NotifDockWidget::appendMessage);
    if (budget)
        window->setLogBudget(budget);
    window->show();
    const QString tab = window->logFileName();
    auto *table = window->findChild<QTableWidget *>(QStringLiteral("tableWidget"));
    QVERIFY(table);
    struct Cleanup {
        QPointer<PacketsForm> &window;
        ~Cleanup() { delete window; }
    } cleanup{window};

    Rows before;
    QByteArray logBefore;
    if (link) {
        connect(link.get(), &FaultyLink::breaking, this, [&] {
            before = rowsOf(table);
            logBefore = window->logData();
        });
        QTRY_VERIFY_WITH_TIMEOUT(link->faulted(), 30000);
        QVERIFY2(!before.isEmpty(), "no rows before the break");
    }

    if (recovers && link) {
        // The second reply after the reconnection, a second's worth of events, is logged
        // (the first one comes at once and holds little more than the status).
        QTRY_VERIFY_WITH_TIMEOUT(link->passedAfterBreak().size() >= 2, 30000);
        const QByteArray second = link->passedAfterBreak().at(1);
        QTRY_VERIFY_WITH_TIMEOUT(window->logData().contains(second), 30000);
    }
    if (recovers)
        QTRY_VERIFY_WITH_TIMEOUT(table->rowCount() > before.size() + 1, 30000);
    if (threadErrors > 0)
        QTRY_VERIFY_WITH_TIMEOUT(reported.size() >= threadErrors, 30000);
    if (decodeErrors > 0)
        QTRY_VERIFY_WITH_TIMEOUT(decodeErrorsShown(&dock, tab) >= decodeErrors, 30000);
    if (!dropped.isEmpty())
        QTRY_VERIFY_WITH_TIMEOUT(dockMessages(&dock, tab).contains(dropped), 30000);
    if (budget) {
        auto *play = window->findChild<QAbstractButton *>(QStringLiteral("playCheckBox"));
        QVERIFY(play);
        QTRY_VERIFY2_WITH_TIMEOUT(!play->isChecked(),
                                  qPrintable(QStringLiteral("%1 bytes logged; %2")
                                                 .arg(window->logData().size())
                                                 .arg(dockMessages(&dock, tab).join(" | "))),
                                  30000);
        QVERIFY(dockMessages(&dock, tab)
                    .filter(QRegularExpression("^Приём остановлен: журнал занял"))
                    .size()
                == 1);
        // Paused: once the replies already asked for are in, nothing more is taken in, and
        // the log went past its budget by at most those replies. Quiet for two poll
        // intervals: a thread still polling would bring a reply within each one.
        QElapsedTimer quiet;
        quiet.start();
        QObject watch;
        connect(thread, &ZVBCommunicationThread::newData, &watch, [&quiet] { quiet.restart(); });
        connect(table->model(), &QAbstractItemModel::rowsInserted, &watch,
                [&quiet] { quiet.restart(); });
        const int interval = thread->timings().pollIntervalMs;
        QTRY_VERIFY_WITH_TIMEOUT(quiet.elapsed() > 2 * interval, 30000);
        const int logged = window->logData().size();
        QVERIFY2(logged >= budget && logged <= budget + 2 * ZVBCommunicationThread::maxAnswerBytes,
                 qPrintable(QString::number(logged)));
    }

    QVERIFY(window);
    QVERIFY(window->isVisible());

    // Everything logged before the break is still there, first, in its order.
    const Rows now = rowsOf(table);
    QVERIFY(now.size() >= before.size());
    QCOMPARE(now.mid(0, before.size()), before);
    QVERIFY(window->logData().startsWith(logBefore));

    // Each failure the thread reported reached the dock, in order.
    QStringList expected;
    for (const QString &message : qAsConst(reported))
        expected << QStringLiteral("Error: ") + message;
    QTRY_COMPARE(threadErrorsShown(&dock, tab).mid(0, expected.size()), expected);

    // Saved at a moment (no event in between) and opened again: the very rows shown.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("drill.zvb"));
    const Rows shown = rowsOf(table);
    QVERIFY(window->writeLogFile(path));
    PacketsForm reopened;
    QVERIFY(reopened.loadLogFile(path));
    auto *reopenedTable = reopened.findChild<QTableWidget *>(QStringLiteral("tableWidget"));
    QVERIFY(reopenedTable);
    QCOMPARE(rowsOf(reopenedTable), shown);
}

QTEST_MAIN(TestFaultDrill)
#include "tst_faultdrill.moc"
