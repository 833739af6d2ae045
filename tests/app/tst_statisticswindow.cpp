// The statistics window: the counts of zvb-dump --stats for the current device window, from
// the menu entry, on a log file and live against the simulator.
#include "apptest.h"
#include "connectedthread.h"
#include "modbuslog.h"
#include "simulator.h"

#include "mainwindow.h"
#include "packetsform.h"
#include "statisticswindow.h"
#include "zvbcommunicationthread.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest>

#include <memory>

using namespace apptest;

namespace {

using Table = QList<QStringList>;

// zvb-dump --stats of a log, as the window shows it: its csv rows with the port named as in
// the text table, "-" for a TCP port's CRC count and for missing times, unanswered requests
// counted as at the end of the log.
Table dumpStats(const QString &path)
{
    // The program to run comes from the ZVB_DUMP environment variable. Failures are returned as a
    // table of one row with one cell, so a comparison with the window fails and prints the reason.
    // Such a table is not empty, so an isEmpty() check alone does not catch it.
    QProcess dump;
    dump.start(qEnvironmentVariable("ZVB_DUMP"), {"--stats", "--format", "csv", path});
    if (!dump.waitForFinished(30000) || dump.exitCode() != 0)
        return {
            {QStringLiteral("zvb-dump failed: ") + QString::fromUtf8(dump.readAllStandardError())}};
    Table rows;
    const QList<QByteArray> lines = dump.readAllStandardOutput().split('\n');
    // mid(1) drops the csv header line. The split also leaves an empty piece after the last line
    // break, which the loop skips.
    for (const QByteArray &line : lines.mid(1)) {
        if (line.trimmed().isEmpty())
            continue;
        const QStringList f = QString::fromUtf8(line.trimmed()).split(QLatin1Char(','));
        // Twelve csv fields become eleven cells, because the kind and the port merge into one. For
        // example "tcp,502,3,2,1,,0,1,0,,," turns into "TCP 502", 3, 2, 1, "-", 0, 1, 0, "-", "-",
        // "-".
        if (f.size() != 12)
            return {{QStringLiteral("odd line: ") + QString::fromUtf8(line)}};
        const bool tcp = f[0] == QLatin1String("tcp");
        auto orDash = [](const QString &s) { return s.isEmpty() ? QStringLiteral("-") : s; };
        rows << QStringList{(tcp ? QStringLiteral("TCP ") : QStringLiteral("RS-485 ")) + f[1],
                            f[2],
                            f[3],
                            f[4],
                            tcp ? QStringLiteral("-") : f[5],
                            f[6],
                            f[7],
                            f[8],
                            orDash(f[9]),
                            orDash(f[10]),
                            orDash(f[11])};
    }
    return rows;
}

QTableWidget *tableOf(StatisticsWindow *window)
{
    return window->findChild<QTableWidget *>(QStringLiteral("statisticsTableWidget"));
}

Table shown(StatisticsWindow *window)
{
    Table rows;
    QTableWidget *table = tableOf(window);
    // Reads the cells in the order the table holds them, so comparisons check row order too. A
    // cell without an item reads as an empty string and shows up as a difference instead of a
    // crash.
    for (int row = 0; row < table->rowCount(); ++row) {
        QStringList cells;
        for (int column = 0; column < table->columnCount(); ++column)
            cells << (table->item(row, column) ? table->item(row, column)->text() : QString());
        rows << cells;
    }
    return rows;
}

QStringList exchangeCountsOf(StatisticsWindow *window)
{
    auto *counts = window->findChild<QTableWidget *>(QStringLiteral("exchangeCountsTableWidget"));
    QStringList cells;
    // Only row 0 is read, and without a null check, so the window must keep an item in every
    // column even when no device window is set.
    for (int column = 0; column < counts->columnCount(); ++column)
        cells << counts->item(0, column)->text();
    return cells;
}

QString sourceOf(StatisticsWindow *window)
{
    return window->findChild<QLabel *>(QStringLiteral("sourceLabel"))->text();
}

quint64 sumOf(const Table &rows, int column)
{
    // Cells that are not numbers, such as "-", and columns a row lacks count as 0. The live test
    // uses column 1, the requests, and column 2, the replies.
    quint64 sum = 0;
    for (const QStringList &row : rows)
        sum += row.value(column).toULongLong();
    return sum;
}

} // namespace

// The expected tables come from running zvb-dump on the same log, not from numbers written here,
// so window and tool must agree. The exchange counts are the exception and are compared with fixed
// values.
class TestStatisticsWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void headers();
    void matchesDump_data();
    void matchesDump();
    void menuEntryFollowsTheCurrentWindow();
    void live();
    void exchangeCounts();
    void copyAndExport_data();
    void copyAndExport();
    void exportThatCannotBeWritten();

private:
    QString writeLog(const QString &name, const QByteArray &content);

    QTemporaryDir settingsDir;
    // Shared by all tests and data rows, so files of an earlier row are still there when the next
    // one starts.
    QTemporaryDir workDir;
};

void TestStatisticsWindow::initTestCase()
{
    Q_INIT_RESOURCE(resources);
    QVERIFY(settingsDir.isValid());
    QVERIFY(workDir.isValid());
    setUpApplication(settingsDir);
}

void TestStatisticsWindow::cleanup()
{
    // A test that fails midway returns before deleting its main window, so leftovers are collected
    // here. QPointer turns null if closing or deleting one window destroys another on the list,
    // and that entry is then skipped.
    QList<QPointer<MainWindow>> left;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *main = qobject_cast<MainWindow *>(widget))
            left << main;
    }
    for (const QPointer<MainWindow> &main : left) {
        if (!main)
            continue;
        closeAllSubWindows(main->findChild<QMdiArea *>());
        delete main;
    }
    // Objects given to deleteLater() are destroyed now, so none of them lives on into the next
    // test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QString TestStatisticsWindow::writeLog(const QString &name, const QByteArray &content)
{
    QFile file(workDir.filePath(name));
    // A short write counts as a failure, and the caller gets an empty name to check. On success
    // the file is closed and flushed as the function returns, before anyone opens it by name.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return QString();
    return file.fileName();
}

void TestStatisticsWindow::headers()
{
    // No device window is set, so this is the empty state: headers present, a placeholder for the
    // source and no rows.
    StatisticsWindow window;
    QTableWidget *table = tableOf(&window);
    QStringList headers;
    for (int column = 0; column < table->columnCount(); ++column)
        headers << table->horizontalHeaderItem(column)->text();
    QCOMPARE(headers,
             (QStringList{"Порт", "Запросы", "Ответы", "Исключения", "Неверная CRC", "Искажённые",
                          "Без ответа", "Без запроса", "Мин., мс", "Медиана, мс", "Макс., мс"}));
    QCOMPARE(window.windowTitle(), QStringLiteral("Статистика"));
    QCOMPARE(sourceOf(&window), QStringLiteral("Нет окна прибора"));
    QCOMPARE(table->rowCount(), 0);
}

void TestStatisticsWindow::matchesDump_data()
{
    QTest::addColumn<QByteArray>("log");
    QTest::newRow("every count") << modbuslog::mixedLog();
    QByteArray simulated;
    // The replies for seeds 1 to 6 are joined end to end into one log, giving more varied traffic
    // than a single reply.
    for (int seed = 1; seed <= 6; ++seed)
        simulated += simulatorReply(seed);
    QVERIFY(!simulated.isEmpty());
    QTest::newRow("simulator replies") << simulated;
    // A log of a single TCP request with no frame bytes, the smallest input of the three.
    QTest::newRow("empty frame") << modbuslog::frameEvent<EventTCPRequest>(1, 0, "a", 502, 1, "");
}

// A file window's statistics are zvb-dump's of the same file, row for row.
void TestStatisticsWindow::matchesDump()
{
    QFETCH(QByteArray, log);
    const QString path = writeLog(QStringLiteral("stats.zvb"), log);
    QVERIFY(!path.isEmpty());
    // Declared before the statistics window on purpose of lifetime: locals are destroyed in
    // reverse order, so the form outlives the window that watches it.
    PacketsForm form;
    QVERIFY(form.loadLogFile(path));
    StatisticsWindow window;
    window.setDeviceWindow(&form);
    const Table expected = dumpStats(path);
    QVERIFY(!expected.isEmpty());
    QCOMPARE(shown(&window), expected);
    QCOMPARE(sourceOf(&window), QStringLiteral("stats.zvb"));
}

// "Статистика" stands after "Фильтры"; it opens one non-modal window, which shows the current
// device window and follows the user from window to window.
void TestStatisticsWindow::menuEntryFollowsTheCurrentWindow()
{
    // The two logs differ in name and content, so a window that failed to follow the switch would
    // show the wrong source and the wrong rows.
    const QString first = writeLog(QStringLiteral("first.zvb"), modbuslog::mixedLog());
    const QString second = writeLog(QStringLiteral("second.zvb"), simulatorReply(3));
    QVERIFY(!first.isEmpty() && !second.isEmpty());

    // On the heap because the test deletes it itself at the end; cleanup() takes it if a check
    // fails earlier.
    auto *main = new MainWindow;
    main->show();
    QVERIFY(QTest::qWaitForWindowExposed(main));
    QMenu *tools = nullptr;
    for (QAction *entry : main->menuBar()->actions()) {
        if (entry->text() == QStringLiteral("Инструменты"))
            tools = entry->menu();
    }
    QVERIFY(tools);
    QStringList entries;
    for (QAction *entry : tools->actions())
        entries << entry->text();
    QCOMPARE(entries, (QStringList{"Фильтры", "Статистика"}));
    // Index 1 is valid because the comparison above has just fixed the menu's exact entries.
    QAction *statistics = tools->actions().at(1);
    QCOMPARE(statistics->statusTip(), QStringLiteral("Статистика Modbus по портам"));

    main->openLogFiles({first, second});
    QMdiArea *area = main->findChild<QMdiArea *>();
    QCOMPARE(area->subWindowList().size(), 2);
    statistics->trigger();
    // Found among the main window's children, yet isWindow() must hold: it belongs to the main
    // window but stands as a window of its own.
    auto *window = main->findChild<StatisticsWindow *>();
    QVERIFY(window);
    QVERIFY(window->isVisible());
    QVERIFY(window->isWindow());
    QVERIFY(!window->isModal());
    QVERIFY(!QApplication::activeModalWidget());
    // The file opened last is the current one, so the statistics start with second.zvb.
    QCOMPARE(sourceOf(window), QStringLiteral("second.zvb"));
    QCOMPARE(shown(window), dumpStats(second));

    // subWindowList() is in creation order by default, so index 0 is first.zvb. The checks follow
    // without waiting, so the statistics must change during the activation itself.
    area->setActiveSubWindow(area->subWindowList().at(0));
    QCOMPARE(sourceOf(window), QStringLiteral("first.zvb"));
    QCOMPARE(shown(window), dumpStats(first));

    // A second trigger must reuse the open window rather than make another.
    statistics->trigger();
    QCOMPARE(main->findChildren<StatisticsWindow *>().size(), 1);

    // With the last device window closed, the statistics window stays open and returns to its
    // empty state.
    QVERIFY(closeAllSubWindows(area));
    QCOMPARE(sourceOf(window), QStringLiteral("Нет окна прибора"));
    QCOMPARE(tableOf(window)->rowCount(), 0);

    // The main window goes with its statistics window open.
    main->openLogFiles({first});
    QCOMPARE(sourceOf(window), QStringLiteral("first.zvb"));
    // QPointer becomes null when its object is destroyed, which proves the statistics window was
    // deleted along with its parent.
    QPointer<StatisticsWindow> watched = window;
    delete main;
    QVERIFY(!watched);
}

// Against the simulator the counts grow as rows arrive, refreshed a few times for many
// replies; paused, they are zvb-dump's of the saved log.
void TestStatisticsWindow::live()
{
    Simulator device({"--rate", "400", "--seed", "5", "--quiet"});
    QVERIFY2(device.start(), qPrintable(device.errorString()));
    ZVBCommunicationThread *thread = connectedThread(device.port(), 10000);
    if (!thread)
        QFAIL("no connection to the simulator");
    // Set up before the form exists, so the count of replies covers everything the form receives
    // and can serve as an upper bound for the refreshes.
    QSignalSpy replies(thread, &ZVBCommunicationThread::newData);
    PacketsForm form(thread);
    StatisticsWindow window;
    window.setDeviceWindow(&form);
    window.show();
    // Setting the device window and showing may refresh by themselves; those refreshes are left
    // out of the count below.
    const int refreshesAtStart = window.refreshCount();

    QTRY_VERIFY_WITH_TIMEOUT(sumOf(shown(&window), 1) >= 400, 20000);
    // Read again, since the sum may have passed 400 by now. The second wait then proves that the
    // counts keep growing and were not filled just once.
    const quint64 early = sumOf(shown(&window), 1);
    QTRY_VERIFY_WITH_TIMEOUT(sumOf(shown(&window), 1) > early, 20000);
    QVERIFY(sumOf(shown(&window), 2) > 0);
    // The limits tie refreshes to replies, not to rows: with 5 replies, 2 to 6 refreshes pass,
    // while one for each of several hundred rows would fail.
    const int refreshes = window.refreshCount() - refreshesAtStart;
    QVERIFY2(
        refreshes >= 2 && refreshes <= replies.count() + 1,
        qPrintable(QStringLiteral("%1 refreshes, %2 replies").arg(refreshes).arg(replies.count())));

    form.findChild<QCheckBox *>(QStringLiteral("playCheckBox"))->setChecked(false);
    // A reply already asked for may still come.
    while (replies.wait(2500)) {
    }
    // Saved only after 2.5 seconds without a reply. Data arriving after the save would be in the
    // table but not in the file.
    const QString path = workDir.filePath(QStringLiteral("live.zvb"));
    QVERIFY(form.writeLogFile(path));
    const Table expected = dumpStats(path);
    // Two rows or more also rule out the single-row table that dumpStats() returns on failure.
    QVERIFY(expected.size() >= 2);
    // The expected table is fixed by now, but the window's last refresh may still be pending, so
    // the comparison is retried.
    QTRY_COMPARE(shown(&window), expected);
    // The exchanges decided so far: about one for every four events, most of them good.
    const QStringList exchanges = exchangeCountsOf(&window);
    // The bounds are loose because the traffic varies: 400 requests need at least 100 decided
    // exchanges, and of 100 decided at least 51 must be good.
    QVERIFY(exchanges.at(0).toULongLong() * 4 >= sumOf(shown(&window), 1));
    QVERIFY(exchanges.at(1).toULongLong() * 2 > exchanges.at(0).toULongLong());
}

// The window's exchanges by status, one of each in the log but two unmatched; the total counts
// the decided ones, the last column those still waiting for a part.
void TestStatisticsWindow::exchangeCounts()
{
    const QString path = writeLog(QStringLiteral("exchanges.zvb"), modbuslog::everyStatusLog());
    QVERIFY(!path.isEmpty());
    PacketsForm form;
    QVERIFY(form.loadLogFile(path));
    StatisticsWindow window;
    auto *counts = window.findChild<QTableWidget *>(QStringLiteral("exchangeCountsTableWidget"));
    QVERIFY(counts);
    QStringList headers;
    for (int column = 0; column < counts->columnCount(); ++column)
        headers << counts->horizontalHeaderItem(column)->text();
    QCOMPARE(headers,
             (QStringList{"Обменов", "Успешно", "Исключение", "Неверная CRC", "Искажённый кадр",
                          "Нет ответа линии", "Не передан на линию", "Нет ответа клиенту",
                          "Ответы различаются", "Без запроса", "Не завершены"}));
    // Eleven empty strings, one for each column: without a device window the cells are blank, not
    // "0".
    QCOMPARE(exchangeCountsOf(&window), QVector<QString>(11).toList());
    window.setDeviceWindow(&form);
    // The total of 10 is the eight statuses seen once plus the 2 unmatched. The final 0 stands
    // apart from the total, as nothing is still waiting.
    QCOMPARE(exchangeCountsOf(&window),
             (QStringList{"10", "1", "1", "1", "1", "1", "1", "1", "1", "2", "0"}));
    // Null is a valid argument and must blank the counts again instead of leaving those of the
    // last form.
    window.setDeviceWindow(nullptr);
    QCOMPARE(exchangeCountsOf(&window), QVector<QString>(11).toList());
}

void TestStatisticsWindow::copyAndExport_data()
{
    // Same logs as for matchesDump(), so each one whose table is checked there is also copied and
    // exported.
    matchesDump_data();
}

// The table goes to the clipboard as it shows, tab-separated under its headers, by the
// button and by Ctrl+C on the table; exported, it is zvb-dump's csv of the same log.
void TestStatisticsWindow::copyAndExport()
{
    QFETCH(QByteArray, log);
    const QString path = writeLog(QStringLiteral("export.zvb"), log);
    QVERIFY(!path.isEmpty());
    PacketsForm form;
    QVERIFY(form.loadLogFile(path));
    StatisticsWindow window;
    window.setDeviceWindow(&form);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QStringList lines{"Порт\tЗапросы\tОтветы\tИсключения\tНеверная CRC\tИскажённые\tБез "
                      "ответа\tБез запроса\tМин., мс\tМедиана, мс\tМакс., мс"};
    const Table rows = dumpStats(path);
    QVERIFY(!rows.isEmpty());
    for (const QStringList &row : rows)
        lines << row.join('\t');
    // Every line ends with a line break, the last one included.
    const QString expected = lines.join('\n') + '\n';
    // Cleared before each way of copying, so the text left by the button cannot make the Ctrl+C
    // check pass.
    QApplication::clipboard()->clear();
    window.findChild<QPushButton *>(QStringLiteral("copyButton"))->click();
    QCOMPARE(QApplication::clipboard()->text(), expected);
    QApplication::clipboard()->clear();
    QTableWidget *table = tableOf(&window);
    // The key sequence is meant for the table, so the table takes the focus first.
    table->setFocus();
    QTest::keySequence(table, QKeySequence::Copy);
    QCOMPARE(QApplication::clipboard()->text(), expected);

    // zvb-dump is run again because dumpStats() reshapes the rows, while the export is compared
    // with the raw output byte for byte.
    QProcess dump;
    dump.start(qEnvironmentVariable("ZVB_DUMP"), {"--stats", "--format", "csv", path});
    QVERIFY(dump.waitForFinished(30000) && dump.exitCode() == 0);
    const QByteArray csv = dump.readAllStandardOutput();
    const QString exported = workDir.filePath(QStringLiteral("export-stats.csv"));
    // An earlier data row leaves a file of this name in the shared folder. Removing it keeps the
    // old content from passing as this row's export.
    QFile::remove(exported);
    QString suggested;
    // The suggested name is read before chooseFile() replaces the selection. For export.zvb it
    // must be export-stats.csv in the same folder.
    whenModal([&](QWidget *dialog) {
        if (auto *files = qobject_cast<QFileDialog *>(dialog))
            suggested = files->selectedFiles().value(0);
        chooseFile(dialog, exported);
    });
    window.findChild<QPushButton *>(QStringLiteral("exportButton"))->click();
    // Beside the log, after it.
    QCOMPARE(suggested, exported);
    QFile file(exported);
    // Opened without text mode, so line ends are compared as they were written.
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), csv);
}

void TestStatisticsWindow::exportThatCannotBeWritten()
{
    const QString path = writeLog(QStringLiteral("unwritable.zvb"), modbuslog::mixedLog());
    PacketsForm form;
    QVERIFY(form.loadLogFile(path));
    StatisticsWindow window;
    window.setDeviceWindow(&form);
    window.show();
    // The parent folder does not exist, so the file cannot be created under this name.
    const QString target = workDir.filePath(QStringLiteral("no such folder/stats.csv"));
    QString title, text;
    // Armed before the export starts, because exportTable() runs through both the file dialog and
    // the message box before it returns. Title and text are filled in meanwhile.
    chooseFileThenNoteBox(target, title, text);
    window.exportTable();
    QCOMPARE(title, QStringLiteral("Экспорт статистики"));
    QCOMPARE(text, QStringLiteral("Не удалось записать файл %1:\nNo such file or directory.")
                       .arg(QDir::toNativeSeparators(target)));
    QVERIFY(!QFile::exists(target));
}

QTEST_MAIN(TestStatisticsWindow)
#include "tst_statisticswindow.moc"
