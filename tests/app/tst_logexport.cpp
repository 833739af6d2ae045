// "Файл → Экспорт...": the rows a device window shows, as zvb-dump writes the same packets
// (csv, pcapng), written a slice at a time, whole or not at all.
#include "apptest.h"
#include "connectedthread.h"
#include "fakedevice.h"
#include "packetbytes.h"

#include "logexport.h"
#include "mainwindow.h"
#include "notifdockwidget.h"
#include "packetsform.h"
#include "packetsqueue.h"
#include "packettable.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

using namespace apptest;

namespace {

// A file that cannot be opened gives a marker text, so it cannot pass for an empty one in a
// comparison.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// True only if every byte was accepted. The local QFile closes on return, which flushes it, so
// callers can open the path again at once.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// zvb-dump's output for a log file.
QByteArray dump(const QStringList &arguments)
{
    // The program's path comes from the environment variable ZVB_DUMP. A failure or a time-out is
    // returned as text with the error output, so the comparison in the calling test fails and
    // shows the cause.
    QProcess process;
    process.start(qEnvironmentVariable("ZVB_DUMP"), arguments);
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return "zvb-dump failed: " + process.readAllStandardError();
    return process.readAllStandardOutput();
}

// A capture without its section header block, which names the program that wrote it.
QByteArray afterSectionHeader(const QByteArray &capture)
{
    if (capture.size() < 12)
        return "<no capture>";
    quint32 length;
    // The block's total length stands at offset 4, and memcpy reads it without relying on
    // alignment. The length counts the whole block, type field included, so cutting that many
    // bytes from the start lands on the next block.
    std::memcpy(&length, capture.constData() + 4, 4);
    return capture.mid(int(length));
}

// The packets of `log` that have an id in `ids`, in order, as a log of their own.
QByteArray packetsWithIds(const QByteArray &log, const QSet<quint32> &ids)
{
    PacketsQueue queue;
    PacketList packets;
    queue.parse(log.constData(), log.size(), packets);
    QByteArray kept;
    for (BasicPacket *packet : packets) {
        // The cast gives null for a packet that is not a BasicEvent; having no id to look up, it
        // is dropped.
        auto *event = dynamic_cast<BasicEvent *>(packet);
        if (event && ids.contains(event->id))
            kept += bytesOf(*packet);
    }
    // The parsed packets belong to this function. They are freed only after the loop has taken the
    // bytes of those it keeps.
    deletePackets(packets);
    return kept;
}

// The ids of the rows not hidden at this moment. Searching hides rows without removing them, so
// rowCount() alone would count too many.
QSet<quint32> shownIds(PacketsForm *form)
{
    auto *table = form->findChild<QTableWidget *>("tableWidget");
    QSet<quint32> ids;
    for (int row = 0; row < table->rowCount(); ++row) {
        if (!table->isRowHidden(row))
            ids << table->item(row, PacketRow::IdColumn)->data(Qt::DisplayRole).toUInt();
    }
    return ids;
}

// A log of the simulator's traffic, a command response (which gets no row) and an event whose
// header carries a value the table does not keep.
QByteArray exportLog(int events)
{
    // A fixed seed and clock are passed, so that the traffic does not depend on when the test
    // runs.
    QByteArray log = Simulator::once(
        {"--seed", "21", "--max-events", QString::number(events), "--clock", "1797847200000"});
    ResponseGeneric status;
    status.value501 = 1;
    status.value502 = 1;
    log += bytesOf(status);
    EventTCPRequest odd;
    // This is the value the table does not keep. Together with the id below it gives the text
    // ",9,900000," that matchesDump() looks for in the CSV file.
    odd.value102 = 9;
    odd.id = 900000;
    odd.timeSec = 1797847300;
    odd.clientAddress = "10.0.0.9:50000";
    odd.tcpPort = 502;
    odd.rs485Port = 2;
    odd.buffer = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 2};
    return log + bytesOf(odd);
}

} // namespace

// Compares exported files with zvb-dump's output for the same packets, and checks what remains
// when an export is cut short or fails. Some tests go through a MainWindow, its menu entry and its
// dialogs; others create a LogExport directly on a PacketsForm to control its timing and its
// target. An export starts in one call and continues in the event loop, so the tests wait for its
// signals or for the dock's last line before they read the file.
class TestLogExport : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void entryFollowsTheActiveWindow();
    void matchesDump_data();
    void matchesDump();
    void liveRowsOfTheCommand();
    void closedWhileExporting();
    void failureLeavesTheOldFile_data();
    void failureLeavesTheOldFile();
    void failureIsShown();

private:
    MainWindow *newWindow();
    PacketsForm *openFile(const QString &path);
    QMdiArea *area() const { return window->findChild<QMdiArea *>(); }
    QStringList dockLines(const QString &tab) const
    {
        return apptest::dockLines<NotifDockWidget>(window, tab);
    }
    QAction *exportAction() const { return actionWithText(window, "Экспорт..."); }

    QTemporaryDir settingsDir;
    // Shared by all the tests, so each one uses its own file names or first removes what it is
    // about to write.
    QTemporaryDir workDir;
    // Created by newWindow() and deleted by cleanup(); it stays null in tests that build a
    // PacketsForm on their own.
    MainWindow *window = nullptr;
};

void TestLogExport::initTestCase()
{
    // Registers the compiled-in resources explicitly, as is needed when they are linked from a
    // static library.
    Q_INIT_RESOURCE(resources);
    QVERIFY(settingsDir.isValid() && workDir.isValid());
    setUpApplication(settingsDir);
}

// Qt Test runs this after every test function and data row, failed ones included. Resetting the
// pointer keeps the next run from deleting the same window twice.
void TestLogExport::cleanup()
{
    if (window) {
        QVERIFY(closeAllSubWindows(area()));
        delete window;
        window = nullptr;
    }
}

MainWindow *TestLogExport::newWindow()
{
    window = new MainWindow;
    showActive(window);
    return window;
}

PacketsForm *TestLogExport::openFile(const QString &path)
{
    window->openLogFiles({path});
    // The list is in creation order, so its last entry is the window just opened. With no windows
    // the index is -1, and value() returns null instead of failing.
    QMdiSubWindow *sub = area()->subWindowList().value(area()->subWindowList().size() - 1);
    return sub ? qobject_cast<PacketsForm *>(sub->widget()) : nullptr;
}

// Under "Файл" after "Сохранить как...", for the active device window only.
void TestLogExport::entryFollowsTheActiveWindow()
{
    newWindow();
    QAction *action = exportAction();
    QVERIFY(action);
    QMenu *file = nullptr;
    for (QAction *menu : window->menuBar()->actions()) {
        if (menu->text() == "Файл")
            file = menu->menu();
    }
    QVERIFY(file);
    QStringList entries;
    for (QAction *entry : file->actions())
        entries << (entry->isSeparator() ? QStringLiteral("-") : entry->text());
    QCOMPARE(entries, (QStringList{"Открыть...", "Открыть запись...", "Сохранить",
                                   "Сохранить как...", "Экспорт...", "-", "Выход"}));
    QCOMPARE(action->statusTip(), QString("Записать строки окна в файл CSV или pcapng"));
    // Without a device window there is nothing to export; the entry is enabled when one opens and
    // disabled again when the last one closes.
    QVERIFY(!action->isEnabled());
    const QString path = workDir.filePath("entry.zvb");
    QVERIFY(writeFile(path, exportLog(20)));
    QVERIFY(openFile(path));
    QTRY_VERIFY(action->isEnabled());
    QVERIFY(closeAllSubWindows(area()));
    QTRY_VERIFY(!action->isEnabled());
}

void TestLogExport::matchesDump_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("filter"); // chosen in the dialog
    QTest::addColumn<QString>("find");   // the find bar's text
    QTest::addColumn<QStringList>("format");

    const QStringList csv{"--format", "csv"};
    const QStringList pcap{"--format", "pcap"};
    QTest::newRow("csv, every row") << ".csv"
                                    << "CSV (*.csv)"
                                    << "" << csv;
    QTest::newRow("csv, the rows found") << ".csv"
                                         << "CSV (*.csv)"
                                         << "Read Holding" << csv;
    QTest::newRow("pcapng, every row") << ".pcapng"
                                       << "CSV (*.csv)"
                                       << "" << pcap;
    QTest::newRow("pcapng, the rows found") << ".pcapng"
                                            << "CSV (*.csv)"
                                            << "502" << pcap;
    QTest::newRow("pcapng by the filter") << ""
                                          << "Захват pcapng (*.pcapng)"
                                          << "" << pcap;
}

// The file holds what zvb-dump writes for the packets of the rows shown, a field the table
// does not keep (value102) included; command responses, which get no row, are left out.
void TestLogExport::matchesDump()
{
    QFETCH(QString, suffix);
    QFETCH(QString, filter);
    QFETCH(QString, find);
    QFETCH(QStringList, format);

    const QString logPath = workDir.filePath("day.zvb");
    const QByteArray log = exportLog(3000);
    QVERIFY(log.size() > 200 * 1024); // several slices
    QVERIFY(writeFile(logPath, log));
    newWindow();
    PacketsForm *form = openFile(logPath);
    QVERIFY(form);
    if (!find.isEmpty()) {
        form->findChild<QAction *>("findAction")->trigger();
        form->findChild<QLineEdit *>("findLineEdit")->setText(find);
    }
    const QSet<quint32> ids = shownIds(form);
    QVERIFY(ids.size() > 100);
    // 3000 events of the simulator and the one added by exportLog() make 3001 rows, since the
    // command response gets none. A search has to hide at least one of them, or its data row would
    // prove nothing more than the unfiltered one.
    QVERIFY(find.isEmpty() ? ids.size() == 3001 : ids.size() < 3001);

    const QString target = workDir.filePath("day export" + suffix);
    // Without a suffix in the typed name, the chosen filter decides the format and ".pcapng" is
    // appended. A typed suffix wins over the filter: the ".pcapng" rows choose the CSV filter and
    // still expect a capture.
    const QString written = suffix.isEmpty() ? target + ".pcapng" : target;
    QFile::remove(written);
    QString suggested;
    // Set up before the trigger, because the dialog opens and closes inside trigger(). The
    // references to local variables therefore stay valid while the handler runs.
    whenModal([&](QWidget *dialog) {
        auto *files = qobject_cast<QFileDialog *>(dialog);
        if (files) {
            // Read before chooseFile() replaces the suggestion with the target.
            suggested = files->selectedFiles().value(0);
            // As the user's choice of the filter reports it.
            files->selectNameFilter(filter);
            emit files->filterSelected(filter);
        }
        chooseFile(dialog, target);
    });
    exportAction()->trigger();
    QCOMPARE(suggested, workDir.filePath("day.csv"));
    // trigger() returns while rows are still being written; the dock line marks the end of the
    // export.
    QTRY_VERIFY_WITH_TIMEOUT(dockLines("day.zvb").last().startsWith("Экспортировано"), 20000);
    QCOMPARE(dockLines("day.zvb").last(),
             QString("Экспортировано строк: %1, файл %2").arg(ids.size()).arg(written));
    QCOMPARE(window->statusBar()->currentMessage(), QString("Экспорт завершён"));

    const QString shownLog = workDir.filePath("shown.zvb");
    // The expected output comes from a second log, cut down to the packets whose rows were shown,
    // because zvb-dump knows nothing of the find bar.
    QVERIFY(writeFile(shownLog, packetsWithIds(log, ids)));
    const QByteArray expected = dump(format + QStringList{shownLog});
    const QByteArray exported = readAll(written);
    if (format.last() == "csv") {
        QCOMPARE(exported, expected);
        // The added event has to be in the file exactly when its row was shown, so this holds for
        // the searches too.
        QVERIFY(exported.contains(",9,900000,") == ids.contains(900000));
    } else {
        QVERIFY(exported.left(64).contains("zvb-tool"));
        QCOMPARE(afterSectionHeader(exported), afterSectionHeader(expected));
    }
}

// A live window keeps packets of excluded ports in its log and shows no row for them; rows
// that come after the command (while its dialog is open) are not exported.
void TestLogExport::liveRowsOfTheCommand()
{
    const QByteArray first = Simulator::once({"--seed", "22", "--max-events", "2000"});
    const QByteArray second = Simulator::once({"--seed", "23", "--max-events", "50"});
    QVERIFY(first.size() > 64 * 1024 && !second.isEmpty());
    FakeDevice device;
    device.queueReply(first);
    ZVBCommunicationThread *thread = connectedThread(device.port());
    QVERIFY(thread);
    PacketsForm form(thread);
    // The filter lists the ports to leave out, not those to show.
    form.setPortFilter({502});
    auto *table = form.findChild<PacketTable *>("tableWidget");
    QTRY_VERIFY_WITH_TIMEOUT(table->rowCount() > 0, 10000);
    // The log and the row count are read with no event loop in between, so both describe the same
    // moment.
    const QByteArray logAtCommand = form.logData();
    const int rowsAtCommand = table->rowCount();

    // The rows are fixed when the object is created, not when start() is called. Everything that
    // arrives between the two stands for traffic received while the dialog is open.
    QPointer<LogExport> rowsExport = new LogExport(&form);
    QCOMPARE(rowsExport->rowCount(), rowsAtCommand);
    device.queueReply(second);
    QTRY_VERIFY_WITH_TIMEOUT(table->rowCount() > rowsAtCommand, 10000);

    const QString target = workDir.filePath("live.csv");
    // With no time allowed for a slice, the export has to return to the event loop early, even on
    // a fast machine.
    rowsExport->setSliceTime(0);
    QSignalSpy finished(rowsExport.data(), &LogExport::finished);
    QString reason;
    QVERIFY2(rowsExport->start(target, LogExport::Csv, reason), qPrintable(reason));
    // A slice at a time: the event loop runs before the file is whole.
    QVERIFY(rowsExport->isRunning());
    // The target appears under its name only once it is complete.
    QVERIFY(!QFile::exists(target));
    int turns = 0;
    QTimer ticker;
    // A timer with interval 0 fires on each pass of the event loop, so two or more turns show that
    // the export did not block it.
    connect(&ticker, &QTimer::timeout, [&turns] { ++turns; });
    ticker.start(0);
    QVERIFY(finished.wait(10000));
    ticker.stop();
    QVERIFY2(turns >= 2, qPrintable(QString::number(turns)));
    QCOMPARE(finished.first().first().toInt(), rowsAtCommand);

    // zvb-dump's records of the log at the command, less the command responses and the
    // traffic of port 502.
    const QString logPath = workDir.filePath("live.zvb");
    QVERIFY(writeFile(logPath, logAtCommand));
    const QList<QByteArray> lines = dump({"--format", "csv", logPath}).split('\n');
    // Splitting removed the line ends, so each line gets its own back; the first line is the
    // column header.
    QByteArray expected = lines.first() + '\n';
    int excluded = 0;
    for (const QByteArray &line : lines.mid(1)) {
        const QList<QByteArray> fields = line.split(',');
        // The text after the last line end is an empty piece, which is no record.
        if (line.isEmpty() || fields.first() == "ResponseGeneric")
            continue;
        // Field 9, counted from 0, holds the port. value() gives an empty array for a shorter
        // line, where indexing would go out of range.
        if (fields.value(9) == "502") {
            ++excluded;
            continue;
        }
        expected += line + '\n';
    }
    // If the log held no traffic of the excluded port, the comparison below would say nothing
    // about the filter.
    QVERIFY(excluded > 0);
    QCOMPARE(readAll(target), expected);
}

// Closing the window ends its export: no file, and the dock says so.
void TestLogExport::closedWhileExporting()
{
    const QString logPath = workDir.filePath("closed.zvb");
    QVERIFY(writeFile(logPath, exportLog(3000)));
    newWindow();
    PacketsForm *form = openFile(logPath);
    QVERIFY(form);
    const QString target = workDir.filePath("closed.csv");
    QFile::remove(target);
    whenModal([&](QWidget *dialog) { chooseFile(dialog, target); });
    exportAction()->trigger();
    // The export is a child of the form, so it cannot outlive the window that is closed below.
    auto *rowsExport = form->findChild<LogExport *>();
    QVERIFY(rowsExport && rowsExport->isRunning());
    rowsExport->setSliceTime(0);
    // 3000 simulated events and the added one; the command response is not counted.
    QCOMPARE(window->statusBar()->currentMessage(), QString("Экспорт строк: 3001..."));

    QVERIFY(closeAllSubWindows(area()));
    QCOMPARE(dockLines("closed.zvb").last(),
             QString("Экспорт в файл %1 прерван: окно закрыто").arg(target));
    QVERIFY(!QFile::exists(target));
    // Hidden files are listed as well, so that a temporary file left behind would be noticed. Only
    // the log itself may match.
    QCOMPARE(QDir(workDir.path()).entryList({"*closed*"}, QDir::Files | QDir::Hidden),
             QStringList{"closed.zvb"});
}

void TestLogExport::failureLeavesTheOldFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("the file size limit") << "limit"
                                         << "File too large";
    QTest::newRow("a FIFO") << "fifo"
                            << "Not a regular file";
    QTest::newRow("a missing folder") << "missing"
                                      << "No such file or directory";
}

// A write that fails, at the start or on the way, leaves what stood at the name as it was.
void TestLogExport::failureLeavesTheOldFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    const QString logPath = workDir.filePath("failing.zvb");
    QVERIFY(writeFile(logPath, exportLog(3000)));
    PacketsForm form;
    QVERIFY(form.loadLogFile(logPath));

    QString target = workDir.filePath("failing.csv");
    QFile::remove(target);
    if (kind == "fifo") {
        target = workDir.filePath("failing.fifo");
        // mkfifo() fails if the name already exists, so a leftover has to go first.
        QFile::remove(target);
        QCOMPARE(::mkfifo(QFile::encodeName(target).constData(), 0600), 0);
    } else if (kind == "missing") {
        target = workDir.filePath("no such folder/failing.csv");
    } else {
        QVERIFY(writeFile(target, "the old export\n"));
    }

    QPointer<LogExport> rowsExport = new LogExport(&form);
    QSignalSpy failed(rowsExport.data(), &LogExport::failed);
    QString why;
    bool started = false;
    if (kind == "limit") {
        rlimit old;
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
        rlimit limited = old;
        // Only the soft limit is lowered, as an unprivileged process could not raise the hard one
        // again. 64 KiB is enough for the export to start but not to finish, so the error comes on
        // the way. The log was written earlier, outside the limit.
        limited.rlim_cur = 64 * 1024;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        started = rowsExport->start(target, LogExport::Csv, why);
        // The result is stored and checked only after the old limit is back. A failing QVERIFY
        // returns at once and would leave the limit in force for the whole process.
        const bool failedInTime = started && failed.wait(10000);
        ::setrlimit(RLIMIT_FSIZE, &old);
        QVERIFY(failedInTime);
        why = failed.first().first().toString();
        QCOMPARE(readAll(target), QByteArray("the old export\n"));
        // Only the old export may remain, with no partly written file beside it, hidden or not.
        QCOMPARE(QDir(workDir.path()).entryList({"*failing.csv*"}, QDir::Files | QDir::Hidden),
                 QStringList{"failing.csv"});
    } else {
        // A FIFO and a missing folder are noticed by start() itself, which returns false and gives
        // the reason through its last argument, so there is no signal to wait for.
        started = rowsExport->start(target, LogExport::Csv, why);
        QVERIFY(!started);
    }
    QCOMPARE(why, reason);
    if (kind == "fifo") {
        struct stat st;
        // lstat() looks at the name itself: the FIFO must still be there, not replaced by a
        // regular file.
        QVERIFY(::lstat(QFile::encodeName(target).constData(), &st) == 0 && S_ISFIFO(st.st_mode));
    }
    // If the object is already gone, the QPointer is null and the delete does nothing.
    delete rowsExport;
}

// The user learns of it in a warning and in the window's dock tab.
void TestLogExport::failureIsShown()
{
    const QString logPath = workDir.filePath("shown failure.zvb");
    QVERIFY(writeFile(logPath, exportLog(100)));
    newWindow();
    QVERIFY(openFile(logPath));
    const QString target = workDir.filePath("no such folder/export.csv");
    QString title, text;
    // Both the file dialog and the warning run inside trigger(), so their answers are set up
    // first, and title and text are filled when it returns.
    chooseFileThenNoteBox(target, title, text);
    exportAction()->trigger();
    QCOMPARE(title, QString("Экспорт"));
    QCOMPARE(text, QString("Не удалось записать файл %1:\nNo such file or directory.").arg(target));
    QCOMPARE(dockLines("shown failure.zvb").last(),
             QString("Экспорт в файл %1 не выполнен: No such file or directory").arg(target));
}

QTEST_MAIN(TestLogExport)
#include "tst_logexport.moc"
