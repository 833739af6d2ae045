// "Файл → Открыть запись...": the dialog driven through its widgets on real files in a
// temporary folder, the window it opens, the progress dialog's "Отмена".
#include "apptest.h"
#include "dumplog.h"

#include "mainwindow.h"
#include "notifdockwidget.h"
#include "openrecordingdialog.h"
#include "packetsform.h"

#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace apptest;
using namespace dumplog;

namespace {

// 21.12.2026 10:00:00 UTC, in ms; the test runs in UTC.
const qint64 t0 = qint64(1797847200) * 1000;

// One event's bytes as requests() writes it.
QByteArray request(quint32 id, qint64 msecs)
{
    // The time goes in as whole seconds and the remaining milliseconds: t0 + 15100 becomes t0 /
    // 1000 + 15 and 100. These bytes must equal those of requests(), since opensARangeAsOneLog()
    // compares whole logs built from them.
    return traffic<EventTCPRequest>(id, msecs / 1000, quint16(msecs % 1000), "10.0.0.5:40000", 502,
                                    1, "0001 0000 0006 01 03 0000 0001");
}

// A local time, which is UTC here.
QDateTime utc(const char *text)
{
    // fromString() gives local time, so this relies on initTestCase() having set the zone. A text
    // in another format gives an invalid QDateTime, not an error.
    return QDateTime::fromString(QLatin1String(text), "dd.MM.yyyy hh:mm:ss");
}

// A window's cells, row by row.
QList<QStringList> cells(PacketsForm *form)
{
    auto *table = form->findChild<QTableWidget *>("tableWidget");
    QList<QStringList> rows;
    for (int row = 0; row < table->rowCount(); ++row) {
        QStringList line;
        for (int column = 0; column < table->columnCount(); ++column) {
            QTableWidgetItem *item = table->item(row, column);
            // A cell without an item counts as empty text, so rows keep one entry per column and
            // two windows can be compared directly.
            line << (item ? item->data(Qt::DisplayRole).toString() : QString());
        }
        rows << line;
    }
    return rows;
}

// Reads the event numbers from column 0 in the order shown, so comparing the list checks the order
// of the events as well as their presence.
QList<quint32> idsOf(PacketsForm *form)
{
    auto *table = form->findChild<QTableWidget *>("tableWidget");
    QList<quint32> ids;
    for (int row = 0; row < table->rowCount(); ++row)
        ids << table->item(row, 0)->data(Qt::DisplayRole).toUInt();
    return ids;
}

} // namespace

// The temporary folders live as long as the test object, so files of one test are still there for
// the next. The tests therefore work in subfolders of different names, and init() clears the
// settings between them.
class TestOpenRecording : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void dialogListsTheDevicesWithTheirTimes();
    void dialogSaysWhatIsWrong_data();
    void dialogSaysWhatIsWrong();
    void opensARangeAsOneLog();
    void troubleWhileReading_data();
    void troubleWhileReading();
    void cancelLeavesNoWindow_data();
    void cancelLeavesNoWindow();

private:
    // Returns the full path, or an empty string if the file could not be opened or fully written.
    QString write(const QString &name, const QByteArray &bytes);
    // gw in three files of 100 events each from t0, 10 s apart; other_50201 in one.
    QString makeSite(const QString &name);
    // Keeps the window in the member, from where cleanup() deletes it even when the test fails
    // halfway.
    MainWindow *newWindow();
    QMdiArea *area() const { return window->findChild<QMdiArea *>(); }
    QList<PacketsForm *> forms() const;
    // Lists `folder` in the dialog as a user does: typed, then Enter.
    static void typeFolder(QWidget *dialog, const QString &folder);
    static QTableWidget *devicesOf(QWidget *dialog)
    {
        return dialog->findChild<QTableWidget *>("deviceTableWidget");
    }
    static QPushButton *openButton(QWidget *dialog)
    {
        return dialog->findChild<QDialogButtonBox *>("buttonBox")->button(QDialogButtonBox::Open);
    }

    QTemporaryDir settingsDir;
    QTemporaryDir workDir;
    QString startDir;
    // Stays null in the tests that use only the dialog.
    MainWindow *window = nullptr;
};

void TestOpenRecording::initTestCase()
{
    // Must come before times are converted: expected texts and file names are written in UTC.
    // tzset() makes the C library read the changed variable.
    qputenv("TZ", "UTC");
    tzset();
    Q_INIT_RESOURCE(resources);
    QVERIFY(settingsDir.isValid() && workDir.isValid());
    setUpApplication(settingsDir);
    // Remembered so that cleanup() can leave the temporary folder again.
    startDir = QDir::currentPath();
}

void TestOpenRecording::init()
{
    // The dialog remembers its last folder and lists it on opening, so without this a test would
    // start with the folder of the one before.
    clearSettings();
    // Relative paths now lead into the temporary folder, not into the directory the test was
    // started from.
    QVERIFY(QDir::setCurrent(workDir.path()));
}

void TestOpenRecording::cleanup()
{
    // Undoes the 0 set by cancelLeavesNoWindow(). It is done here because cleanup() also runs
    // after a failed check.
    PacketsForm::setRecordingProgressDelay(1000);
    if (window) {
        // The event windows are closed first, while the main window around them still exists.
        QVERIFY(closeAllSubWindows(area()));
        delete window;
        window = nullptr;
    }
    QDir::setCurrent(startDir);
}

QString TestOpenRecording::write(const QString &name, const QByteArray &bytes)
{
    const QString path = workDir.filePath(name);
    // Creates the subfolder named in the path, such as "list/", if it is not there yet.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // WriteOnly truncates, so writing to a name again replaces the file; troubleWhileReading()
    // damages a listed file this way.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

// The files for i = 0, 1, 2 are named 100000, 100010 and 100020 after the date and hold events
// 1–100, 101–200 and 201–300. Events are 100 ms apart, so event n is at t0 + (n - 1) * 100 and a
// file ends just before the next begins.
QString TestOpenRecording::makeSite(const QString &name)
{
    for (int i = 0; i < 3; ++i)
        write(QStringLiteral("%1/gw-20261221-1000%2.zvb").arg(name).arg(i * 10, 2, 10, QChar('0')),
              requests(quint32(i * 100 + 1), quint32(i * 100 + 100), t0 + i * 10000));
    // Overlaps the time of gw, and its device name contains an underscore and digits, which must
    // stay part of the name.
    write(name + "/other_50201-20261221-100005.zvb", requests(1, 20, t0 + 5000));
    return workDir.filePath(name);
}

MainWindow *TestOpenRecording::newWindow()
{
    window = new MainWindow;
    window->show();
    // Only a warning, since QVERIFY returns without a value and cannot be used in a function that
    // returns a pointer.
    if (!QTest::qWaitForWindowExposed(window))
        qWarning("main window not shown");
    return window;
}

QList<PacketsForm *> TestOpenRecording::forms() const
{
    QList<PacketsForm *> result;
    // The list is in order of creation, so first() of the result is the oldest window and last()
    // the newest.
    for (QMdiSubWindow *sub : area()->subWindowList()) {
        if (auto *form = qobject_cast<PacketsForm *>(sub->widget()))
            result << form;
    }
    return result;
}

void TestOpenRecording::typeFolder(QWidget *dialog, const QString &folder)
{
    auto *line = dialog->findChild<QLineEdit *>("folderLineEdit");
    line->setFocus();
    // Typing then replaces a remembered folder instead of adding to it.
    line->selectAll();
    QTest::keyClicks(line, folder);
    QTest::keyClick(line, Qt::Key_Return);
}

// Each device with its files and the times of its first and last events; choosing one sets
// the range to its whole time; what is no regular file is named; the folder is remembered.
void TestOpenRecording::dialogListsTheDevicesWithTheirTimes()
{
    const QString folder = makeSite("list");
    // The name ends in .zvb like the recordings, so only the file type can rule it out. Opening a
    // FIFO for reading normally waits for a writer, and the dialog must not hang on it.
    QCOMPARE(::mkfifo(QFile::encodeName(folder + "/pipe.zvb").constData(), 0600), 0);

    OpenRecordingDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.windowTitle(), QString("Открыть запись"));
    // Nothing is listed yet, so there is nothing to open.
    QVERIFY(!openButton(&dialog)->isEnabled());
    typeFolder(&dialog, folder);
    // Enter lists the folder; it does not open at once.
    QVERIFY(dialog.isVisible());

    QTableWidget *table = devicesOf(&dialog);
    QCOMPARE(table->rowCount(), 2);
    // Collects the texts of one row without the size column, which depends on the length of the
    // packets.
    auto row = [table](int r) {
        QStringList texts;
        for (int column = 0; column < table->columnCount(); ++column)
            texts << table->item(r, column)->text();
        texts.removeAt(2); // megabytes
        return texts;
    };
    // The last of 300 events is 299 * 100 ms after 10:00:00, at 10:00:29.900.
    QCOMPARE(row(0),
             (QStringList{"gw", "3", "21.12.2026 10:00:00.000", "21.12.2026 10:00:29.900"}));
    // 20 events from 10:00:05.000 end 1900 ms later.
    QCOMPARE(row(1), (QStringList{"other_50201", "1", "21.12.2026 10:00:05.000",
                                  "21.12.2026 10:00:06.900"}));
    auto *since = dialog.findChild<QDateTimeEdit *>("sinceDateTimeEdit");
    auto *until = dialog.findChild<QDateTimeEdit *>("untilDateTimeEdit");
    QCOMPARE(since->dateTime(), utc("21.12.2026 10:00:00"));
    // The field holds whole seconds, so the end at 29.900 appears as 29; selection() makes up for
    // it by reaching to the end of that second.
    QCOMPARE(until->dateTime(), utc("21.12.2026 10:00:29"));
    const QString info = dialog.findChild<QLabel *>("infoLabel")->text();
    QVERIFY2(info.contains(folder + "/pipe.zvb: Not a regular file"), qPrintable(info));
    QVERIFY(openButton(&dialog)->isEnabled());

    // visualItemRect() is in viewport coordinates, so the click has to go to the viewport and not
    // to the table.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                      table->visualItemRect(table->item(1, 0)).center());
    QCOMPARE(since->dateTime(), utc("21.12.2026 10:00:05"));
    QCOMPARE(until->dateTime(), utc("21.12.2026 10:00:06"));
    const RecordingSelection chosen = dialog.selection();
    QCOMPARE(chosen.device, QString("other_50201"));
    QCOMPARE(chosen.files, QStringList{folder + "/other_50201-20261221-100005.zvb"});
    QCOMPARE(chosen.since, t0 + 5000);
    // The field shows 10:00:06 but the last event is at 6.900; a limit of t0 + 6000 would lose the
    // events after the full second.
    QCOMPARE(chosen.until, t0 + 7000); // to the end of the "по" second

    // A narrower range, then back to the device's whole time.
    since->setDateTime(utc("21.12.2026 10:00:06"));
    QCOMPARE(dialog.selection().since, t0 + 6000);
    // The button must bring back the chosen device's start, t0 + 5000, not that of the first row.
    QTest::mouseClick(dialog.findChild<QPushButton *>("wholeRangeButton"), Qt::LeftButton);
    QCOMPARE(dialog.selection().since, t0 + 5000);

    // The first dialog was never accepted, so the folder must have been stored when it was listed.
    // The new dialog lists it at once, without Enter.
    OpenRecordingDialog again;
    QCOMPARE(again.findChild<QLineEdit *>("folderLineEdit")->text(), folder);
    QCOMPARE(devicesOf(&again)->rowCount(), 2);

    // "Обзор..." chooses a folder of its own.
    const QString other = workDir.filePath("browsed");
    write("browsed/solo-20261221-120000.zvb", requests(1, 5, t0));
    // Prepared before the click, because the click does not return until the file dialog is
    // answered.
    whenModal([other](QWidget *files) { chooseFile(files, other); }, &again);
    again.show();
    QTest::mouseClick(again.findChild<QPushButton *>("browseButton"), Qt::LeftButton);
    QCOMPARE(again.findChild<QLineEdit *>("folderLineEdit")->text(), other);
    QCOMPARE(devicesOf(&again)->rowCount(), 1);
    QCOMPARE(devicesOf(&again)->item(0, 0)->text(), QString("solo"));
}

void TestOpenRecording::dialogSaysWhatIsWrong_data()
{
    QTest::addColumn<QString>("folder"); // below the work folder
    QTest::addColumn<QString>("message");
    // Rows expected in the device table; a device can be listed and still be impossible to open.
    QTest::addColumn<int>("devices");
    QTest::newRow("missing") << "missing"
                             << "Не удалось прочитать папку %1: No such file or directory" << 0;
    // The path of a recording is typed as if it were a folder; the test writes that file before
    // the dialog opens.
    QTest::newRow("a file") << "wrong/gw-20261221-100000.zvb"
                            << "Не удалось прочитать папку %1: Not a directory" << 0;
    // notes.zvb holds valid events, but its name lacks the device, date and time parts, so it does
    // not count as a recording.
    QTest::newRow("no recorder's files") << "other"
                                         << "В папке %1 нет записей zvb-record" << 0;
    // The file has a proper name but holds only command packets, so the device is listed without a
    // time range.
    QTest::newRow("a device without events") << "idle"
                                             << "В файлах прибора idle нет событий." << 1;
    // The ten events lie between 10:00:00.000 and 10:00:00.900, so the end field shows 10:00:00.
    // Moving the start to 10:00:01 puts it behind the end.
    QTest::newRow("a range ending before it begins") << "wrong"
                                                     << "Начало промежутка позже его конца." << 1;
}

// The Open button stays off, and the dialog says why.
void TestOpenRecording::dialogSaysWhatIsWrong()
{
    QFETCH(QString, folder);
    QFETCH(QString, message);
    QFETCH(int, devices);
    // All three folders are written for each row, so a row does not depend on the ones before it.
    write("other/notes.zvb", requests(1, 10, t0));
    write("idle/idle-20261221-100000.zvb", command(2, 0).repeated(5));
    write("wrong/gw-20261221-100000.zvb", requests(1, 10, t0));

    OpenRecordingDialog dialog;
    dialog.show();
    const QString path = workDir.filePath(folder);
    typeFolder(&dialog, path);
    QCOMPARE(devicesOf(&dialog)->rowCount(), devices);
    if (folder == "wrong")
        dialog.findChild<QDateTimeEdit *>("sinceDateTimeEdit")
            ->setDateTime(utc("21.12.2026 10:00:01"));
    const QString info = dialog.findChild<QLabel *>("infoLabel")->text();
    // Only some messages name the path; arg() on a text without %1 would print a warning.
    QVERIFY2(info.contains(message.contains("%1") ? message.arg(path) : message), qPrintable(info));
    QVERIFY(!openButton(&dialog)->isEnabled());
}

// A window with the events of the range only, from the files in order, whose log is those
// packets' bytes: saved, it reopens with the same rows.
void TestOpenRecording::opensARangeAsOneLog()
{
    const QString folder = makeSite("open");
    newWindow();
    QMenu *fileMenu = window->menuBar()->actions().first()->menu();
    QAction *action = actionWithText(window, "Открыть запись...");
    QVERIFY(action && fileMenu->actions().contains(action));
    QCOMPARE(action->statusTip(), QString("Открыть промежуток записи zvb-record как один журнал"));

    // Set up before trigger(), which returns only after the modal dialog has been answered.
    whenModal([folder](QWidget *dialog) {
        typeFolder(dialog, folder);
        // From 10:00:15 to the end of second 24: event 151 is at 15.000 and event 250 at 24.900,
        // which gives the 100 events expected below.
        dialog->findChild<QDateTimeEdit *>("sinceDateTimeEdit")
            ->setDateTime(utc("21.12.2026 10:00:15"));
        dialog->findChild<QDateTimeEdit *>("untilDateTimeEdit")
            ->setDateTime(utc("21.12.2026 10:00:24"));
        QTest::mouseClick(openButton(dialog), Qt::LeftButton);
        // If the Open button does nothing, this closes the dialog and the test fails instead of
        // hanging. The dialog is the timer's context, so the timer ends with it when it is
        // destroyed earlier.
        QTimer::singleShot(10000, dialog, &QWidget::close); // never left open
    });
    action->trigger();

    QCOMPARE(forms().size(), 1);
    PacketsForm *opened = forms().first();
    QTRY_VERIFY(opened->isVisible());
    QCOMPARE(opened->parentWidget()->geometry(), QRect(0, 0, 800, 600));
    // The title gives the device and the chosen range. "[*]" is Qt's placeholder for the modified
    // mark, which windowTitle() returns as it was set.
    QCOMPARE(opened->windowTitle(), QString("gw_20261221-100015_20261221-100024.zvb[*]"));
    QList<quint32> expected;
    QByteArray expectedLog;
    // Events 151–200 come from the second file and 201–250 from the third, so the run without gaps
    // also shows that the files were joined in order.
    for (quint32 id = 151; id <= 250; ++id) {
        expected << id;
        expectedLog += request(id, t0 + (id - 1) * 100);
    }
    QCOMPARE(idsOf(opened), expected);
    QCOMPARE(opened->logData(), expectedLog);
    // The log has no file of its own yet, but opening it must not count as a change.
    QVERIFY(!opened->isModified());
    QCOMPARE(window->statusBar()->currentMessage(), QString("File loaded"));
    // The first file ends at 10:00:09.900, before the range, so only two of the three are read.
    QCOMPARE(dockLines<NotifDockWidget>(window, opened->logFileName()),
             QStringList{"Запись gw с 21.12.2026 10:00:15 по 21.12.2026 10:00:24 открыта: "
                         "событий 100, прочитано файлов 2 из 3"});

    // "Сохранить" asks where; the file reopens with the same rows.
    const QString savedPath = workDir.filePath("quarter.zvb");
    whenModal([savedPath](QWidget *dialog) { chooseFile(dialog, savedPath); });
    actionWithText(window, "Сохранить")->trigger();
    QFile saved(savedPath);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    // Compared as bytes, so a packet written in another form would show up even if it looked the
    // same in the table.
    QCOMPARE(saved.readAll(), expectedLog);

    whenModal([savedPath](QWidget *dialog) { chooseFile(dialog, savedPath); });
    actionWithText(window, "Открыть...")->trigger();
    QCOMPARE(forms().size(), 2);
    // The reopened window is the newest one. All columns are compared, not just the numbers.
    QCOMPARE(cells(forms().last()), cells(opened));
}

void TestOpenRecording::troubleWhileReading_data()
{
    QTest::addColumn<QString>("trouble");
    QTest::addColumn<QString>("message"); // %1: the middle file
    // Of 300 events the outer files give 200; what is above that comes from the middle file.
    QTest::addColumn<int>("rows");
    // Events 101–150 stand before the bad byte and are kept; 151–200 behind it are lost, but the
    // third file is still read: 100 + 50 + 100.
    QTest::newRow("damaged inside") << "damaged"
                                    << "%1: parse error" << 250;
    // The 100 whole packets of the middle file stay and only the 10 bytes of an unfinished one are
    // dropped, so no row is missing.
    QTest::newRow("cut at its end") << "cut"
                                    << "%1: Отброшен неполный пакет (10 байт)" << 300;
    QTest::newRow("a FIFO in its place")
        << "fifo"
        << "Не удалось прочитать файл %1: Not a regular file" << 200;
    QTest::newRow("removed") << "removed"
                             << "Не удалось прочитать файл %1: No such file or directory" << 200;
    // Root can read a file whatever its mode, so this row would find no trouble there.
    if (::geteuid() != 0)
        QTest::newRow("unreadable") << "unreadable"
                                    << "Не удалось прочитать файл %1: Permission denied" << 200;
}

// A file that goes wrong after the folder was listed is said in the dock, the others are
// read, and nothing waits on a FIFO.
void TestOpenRecording::troubleWhileReading()
{
    QFETCH(QString, trouble);
    QFETCH(QString, message);
    QFETCH(int, rows);
    // The folder name contains the row's trouble, and the paths written below, such as
    // "trouble-damaged/", must match it.
    const QString folder = makeSite("trouble-" + trouble);
    const QString middle = folder + "/gw-20261221-100010.zvb";
    newWindow();
    // The folder is listed while its files are still good. The damage is done between that and the
    // click on Open, so the error can only come up during reading.
    whenModal([&](QWidget *dialog) {
        typeFolder(dialog, folder);
        const QByteArray native = QFile::encodeName(middle);
        if (trouble == "damaged")
            write("trouble-damaged/gw-20261221-100010.zvb",
                  requests(101, 150, t0 + 10000) + "\xC1" + requests(151, 200, t0 + 15000));
        else if (trouble == "cut")
            write("trouble-cut/gw-20261221-100010.zvb",
                  requests(101, 200, t0 + 10000) + request(999, t0).left(10));
        else if (trouble == "unreadable")
            ::chmod(native.constData(), 0);
        // mkfifo() fails if the name exists, so the file has to go first in both cases.
        if (trouble == "fifo" || trouble == "removed")
            QFile::remove(middle);
        if (trouble == "fifo")
            ::mkfifo(native.constData(), 0600);
        QTest::mouseClick(openButton(dialog), Qt::LeftButton);
        QTimer::singleShot(10000, dialog, &QWidget::close);
    });
    actionWithText(window, "Открыть запись...")->trigger();

    QCOMPARE(forms().size(), 1);
    PacketsForm *opened = forms().first();
    // The range was left at the device's whole time, so only the trouble can lower the number of
    // rows.
    QCOMPARE(idsOf(opened).size(), rows);
    const QStringList lines = dockLines<NotifDockWidget>(window, opened->logFileName());
    QVERIFY2(lines.contains(message.arg(middle)), qPrintable(lines.join('\n')));
    // The closing summary comes after the error, so a damaged file does not stop the opening as a
    // whole.
    QVERIFY2(lines.last().startsWith("Запись gw"), qPrintable(lines.last()));
}

void TestOpenRecording::cancelLeavesNoWindow_data()
{
    QTest::addColumn<bool>("closeMainWindow");
    QTest::newRow("Отмена") << false;
    QTest::newRow("the main window closed") << true;
}

// An open that shows its progress stops at "Отмена", or when the main window is closed:
// no window is left, half-filled or not, and nothing of it stays alive.
void TestOpenRecording::cancelLeavesNoWindow()
{
    QFETCH(bool, closeMainWindow);
    // Four files of 1.5 MB: pieces to read after the dialog shows.
    for (int i = 0; i < 4; ++i)
        write(
            QStringLiteral("big/big-20261221-1%1").arg(i) + "0000.zvb",
            requests(quint32(i * 20000 + 1), quint32(i * 20000 + 20000), t0 + qint64(i) * 2000000));
    // With the usual delay a fast machine could finish reading before the dialog appears, leaving
    // nothing to cancel.
    PacketsForm::setRecordingProgressDelay(0);
    // Made before the main window, so the event window and the progress dialog are created while
    // it is in place.
    const ObjectTracker tracker;
    newWindow();
    const QString folder = workDir.filePath("big");
    whenModal([folder](QWidget *dialog) {
        typeFolder(dialog, folder);
        QTest::mouseClick(openButton(dialog), Qt::LeftButton);
        QTimer::singleShot(10000, dialog, &QWidget::close);
    });
    QString label, cancelText;
    bool answered = false;
    // Set up before trigger(), since the progress dialog exists only while that call is running.
    // The condition waits until the dialog is visible, not merely created, and the second function
    // looks it up again.
    when(
        [this] {
            auto *progress = window->findChild<QProgressDialog *>();
            return progress && progress->isVisible();
        },
        [&] {
            auto *progress = window->findChild<QProgressDialog *>();
            if (!progress)
                return;
            answered = true;
            // The texts are copied now because the dialog is gone by the time they are checked.
            label = progress->labelText();
            QAbstractButton *cancel = buttonWithText(progress, "Отмена");
            cancelText = cancel ? cancel->text() : QString();
            // Closing hides the main window but does not delete it, so its dock and MDI area can
            // still be examined below.
            if (closeMainWindow)
                window->close();
            else if (cancel)
                cancel->click();
        });
    actionWithText(window, "Открыть запись...")->trigger();

    // Shows that the progress dialog really appeared; a recording that was never opened would
    // leave no window either.
    QVERIFY(answered);
    QCOMPARE(label, QString("Открывается запись big..."));
    QCOMPARE(cancelText, QString("Отмена"));
    // Objects given to deleteLater() normally go when control returns to the event loop, which
    // does not happen inside this function. Without this call they would still be counted below.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(area()->subWindowList().size(), 0);
    QCOMPARE(tracker.count<PacketsForm>(), 0);
    QCOMPARE(tracker.count<QProgressDialog>(), 0);
    // The four files hold 80000 events, 100 ms apart and without a gap between files. The last one
    // is 7999.9 s after 10:00:00, at 12:13:19, which gives the end in the name.
    const QString tab = "big_20261221-100000_20261221-121319.zvb";
    const QStringList lines = dockLines<NotifDockWidget>(window, tab);
    // The tab keeps the name the window would have had, so the user can read what became of it
    // although no window is left.
    QVERIFY2(lines.contains("Открытие записи отменено"), qPrintable(lines.join('\n')));
    // The summary of a successful opening contains this word, so a cancelled one must not write
    // it.
    QVERIFY2(!lines.join('\n').contains("открыта"), qPrintable(lines.join('\n')));
}

QTEST_MAIN(TestOpenRecording)
#include "tst_openrecording.moc"
