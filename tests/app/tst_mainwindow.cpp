/*
 * Drives a real MainWindow through its menus, keys and dialogs and checks what a user would see:
 * window geometry, status texts, dock lines and the files on disk. Tests that need a window build
 * it with newWindow(), which stores it in the shared window pointer that the lookup helpers read,
 * so it has to come before them. A modal dialog is answered by a handler armed with whenModal()
 * ahead of the command that opens it, since that command returns only when the dialog is done.
 * Live data comes from a FakeDevice or a Simulator on a local port, file data from logs written to
 * a temporary working directory. init() clears the settings and that directory before a test, and
 * cleanup() closes what the test left open.
 */
#include "apptest.h"
#include "fakedevice.h"
#include "simulator.h"

#include "connectionstatuswidget.h"
#include "mainwindow.h"
#include "notifdockwidget.h"
#include "packetrow.h"
#include "packetsform.h"

#include <QCheckBox>
#include <QDesktopWidget>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>
#include <QThread>
#include <QTime>

#include <memory>

using namespace apptest;

// Qt Test runs the private slots in the order declared here, with initTestCase() ahead of them
// all. A slot ending in _data supplies the rows of the test it is named after, and init() and
// cleanup() run around each row, so two rows share neither a window nor a saved log. The helpers
// are plain private methods because a private slot would be run as a test.
class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    void ownMethodsInTheirOrder();
    void initTestCase();
    void init();
    void cleanup();

    void firstRunPlacementThenRestore();
    void actions_data();
    void actions();
    void menusFollowTheActiveDeviceWindow();
    void filtersDialogPerDeviceWindow();
    void saveSaveAsOpenRoundTrip();
    void damagedTailShowsPacketsBeforeIt();
    void unreadableFileGivesWarningAndNoWindow();
    void savePromptOnClose_data();
    void savePromptOnClose();
    void exitStopsAtTheWindowThatRefuses();
    void saveAsKeyWhereThePlatformHasNone();
    void filesFromTheCommandLine();
    void statusFieldOfFileWindows();
    void statusFieldCountsRowsFound();
    void statusFieldFollowsTheLink();
    void dialogsFilterLogs_data();
    void dialogsFilterLogs();
    void deviceWindowsFitAndCascade();
    void deviceWindowShowsRowsAndButtons_data();
    void deviceWindowShowsRowsAndButtons();
    void windowsMenu();
    void destroyedWithDeviceWindowsOpen_data();
    void destroyedWithDeviceWindowsOpen();

private:
    MainWindow *newWindow();
    PacketsForm *connectTo(const QString &host, quint16 port);
    // Looked up anew on each call, so it belongs to the window made last. The window pointer must
    // not be null here.
    QMdiArea *area() const { return window->findChild<QMdiArea *>(); }
    QList<PacketsForm *> forms() const;
    QStringList dockLines(const QString &tab) const;
    void closeEverything();
    QString writeLog(const QString &name, const QByteArray &content);
    QString statusText(const char *label) const;
    bool statusShown(const char *label) const;

    QMenu *menuNamed(const QString &title) const;
    QStringList entries(QMenu *menu) const;
    QString checkedEntry(QMenu *menu) const;

    // Both folders live as long as the test object: QTemporaryDir removes its folder when it is
    // destroyed.
    QTemporaryDir settingsDir;
    QTemporaryDir workDir;
    // The directory the program was started in. cleanup() goes back to it, so that workDir is not
    // the current directory when its destructor removes it.
    QString startDir;
    // Owned by the test and null while there is no window; closeEverything() relies on the null to
    // know that nothing is left to delete.
    MainWindow *window = nullptr;
};

void TestMainWindow::initTestCase()
{
    Q_INIT_RESOURCE(resources); // as the entry function does
    QVERIFY(settingsDir.isValid());
    setUpApplication(settingsDir);
    startDir = QDir::currentPath();
}

void TestMainWindow::init()
{
    clearSettings();
    QVERIFY(workDir.isValid());
    // Each test starts in an empty folder: a log an earlier test left under a host's name
    // would make a first save ask for a name.
    QDir folder(workDir.path());
    // NoDotAndDotDot matters here: with ".." in the list the loop below would go on to remove the
    // parent folder. Hidden entries are listed too, so that the folder ends up truly empty.
    const auto entries =
        folder.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        // QDir::remove() takes files only, hence the separate recursive way for folders.
        QVERIFY(entry.isDir() ? QDir(entry.filePath()).removeRecursively()
                              : folder.remove(entry.fileName()));
    }
    // A live window's first save goes to the working directory.
    QVERIFY(QDir::setCurrent(workDir.path()));
}

// Qt Test calls this after a failed test as well, so a window left behind by an early return from
// a check is closed here and not carried into the next test. The windows close first, while the
// working directory is still the one they were used in.
void TestMainWindow::cleanup()
{
    closeEverything();
    QDir::setCurrent(startDir);
}

// Replaces the pointer without deleting the window it held. A test that wants a second window
// deletes the first one itself, as firstRunPlacementThenRestore() does.
MainWindow *TestMainWindow::newWindow()
{
    window = new MainWindow;
    showActive(window);
    return window;
}

// subWindowList() gives the sub-windows in creation order by default, so at(0) is the oldest
// device window and last() the newest; many tests rely on that. Sub-windows that hold another kind
// of widget are left out.
QList<PacketsForm *> TestMainWindow::forms() const
{
    QList<PacketsForm *> result;
    for (QMdiSubWindow *sub : area()->subWindowList()) {
        if (auto *form = qobject_cast<PacketsForm *>(sub->widget()))
            result << form;
    }
    return result;
}

QStringList TestMainWindow::dockLines(const QString &tab) const
{
    // The qualification is needed: without it the name would find this member and not the helper
    // in apptest.
    return apptest::dockLines<NotifDockWidget>(window, tab);
}

// Does nothing when a test made no window or has deleted its own and set the pointer to null.
// Otherwise the device windows are closed before the main window is deleted;
// destroyedWithDeviceWindowsOpen() covers the deletion without that step.
void TestMainWindow::closeEverything()
{
    if (!window)
        return;
    QVERIFY(closeAllSubWindows(area()));
    delete window;
    window = nullptr;
}

// Runs the connect command and answers the dialog; returns the new device window.
PacketsForm *TestMainWindow::connectTo(const QString &host, quint16 port)
{
    // The count taken beforehand tells a new window from those already there. With two windows
    // before, only three after give a result; any other number gives null, which every caller
    // checks.
    const int before = forms().size();
    // Armed before the trigger below, because the dialog runs inside that call. The host and port
    // are captured by value, so the handler does not depend on the references passed in.
    whenModal([host, port](QWidget *dialog) {
        dialog->findChild<QLineEdit *>("hostNameLineEdit")->setText(host);
        dialog->findChild<QLineEdit *>("portLineEdit")->setText(QString::number(port));
        QTest::mouseClick(dialog->findChild<QPushButton *>("connectionBtn"), Qt::LeftButton);
        // If the connection is not made the test fails below; never leave the dialog open.
        QTimer::singleShot(10000, dialog, &QWidget::close);
    });
    actionWithText(window, "Подключиться")->trigger();
    const QList<PacketsForm *> after = forms();
    return after.size() == before + 1 ? after.last() : nullptr;
}

// init() has cleared the settings, so the first window finds no stored geometry and places itself.
// Closing it stores the new geometry, and a second window has to come up with exactly that.
void TestMainWindow::firstRunPlacementThenRestore()
{
    newWindow();
    // Four fifths of the work area, in its middle.
    const QRect available = QApplication::desktop()->availableGeometry(window);
    // In whole numbers: a work area of 800 x 600 gives a window of 640 x 480, placed 80 to the
    // right and 60 down from the corner of the area.
    const QSize firstSize(available.width() * 4 / 5, available.height() * 4 / 5);
    QCOMPARE(window->size(), firstSize);
    QCOMPARE(window->pos(), available.topLeft()
                                + QPoint((available.width() - firstSize.width()) / 2,
                                         (available.height() - firstSize.height()) / 2));
    QCOMPARE(window->windowTitle(), QString("ZVB Tool v1.3"));
    QCOMPARE(window->statusBar()->currentMessage(), QString("Готов"));

    // Neither the size nor the place of the first run, so a second window that ignored the stored
    // geometry would not pass by chance.
    const QRect placed(40, 50, 420, 330);
    window->setGeometry(placed);
    // The window system may apply a new geometry only after some events, so this waits. Closing
    // earlier could store the old one.
    QTRY_COMPARE(window->geometry(), placed);
    QVERIFY(window->close());
    QVERIFY(!setting("geometry").toByteArray().isEmpty());
    // Deleted here because newWindow() only overwrites the pointer.
    delete window;

    newWindow();
    QCOMPARE(window->geometry(), placed);
}

void TestMainWindow::actions_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("menu");
    // A QKeySequence::StandardKey carried as an int and cast back in actions(). UnknownKey marks a
    // command that must have no shortcut.
    QTest::addColumn<int>("standardKey");
    QTest::addColumn<QString>("statusTip");
    QTest::addColumn<bool>("hasIcon");
    QTest::addColumn<QKeySequence>("fallback"); // where the platform binds no standard key

    QTest::newRow("open") << "Открыть..."
                          << "Файл" << int(QKeySequence::Open) << "Открыть существующий файл"
                          << true << QKeySequence();
    QTest::newRow("save") << "Сохранить"
                          << "Файл" << int(QKeySequence::Save) << "Сохранить документ на диск"
                          << true << QKeySequence();
    // The one row with a fallback: where the platform binds no key to "save as", the program is
    // expected to bring its own.
    QTest::newRow("save as") << "Сохранить как..."
                             << "Файл" << int(QKeySequence::SaveAs)
                             << "Сохранить документ на диск под имененем" << false
                             << QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S);
    QTest::newRow("exit") << "Выход"
                          << "Файл" << int(QKeySequence::Quit) << "Выйти из программы" << false
                          << QKeySequence();
    QTest::newRow("connect") << "Подключиться"
                             << "Подключение" << int(QKeySequence::UnknownKey)
                             << "Подключиться к ZVB" << false << QKeySequence();
    QTest::newRow("filters") << "Фильтры"
                             << "Инструменты" << int(QKeySequence::UnknownKey) << "Фильтры журнала"
                             << false << QKeySequence();
}

void TestMainWindow::actions()
{
    QFETCH(QString, text);
    QFETCH(QString, menu);
    QFETCH(int, standardKey);
    QFETCH(QString, statusTip);
    QFETCH(bool, hasIcon);
    QFETCH(QKeySequence, fallback);

    newWindow();
    QStringList menus;
    QMenu *owner = nullptr;
    for (QAction *entry : window->menuBar()->actions()) {
        menus << entry->text();
        if (entry->text() == menu)
            owner = entry->menu();
    }
    // The whole list is compared, so a menu added, renamed or moved fails here, whatever row is
    // running.
    QCOMPARE(menus, (QStringList{"Файл", "Подключение", "Инструменты", "Окна", "Помощь"}));
    QVERIFY(owner);

    QAction *action = actionWithText(owner, text);
    if (!action) { // "Выход" is created by the menu itself
        for (QAction *entry : owner->actions())
            if (entry->text() == text)
                action = entry;
    }
    QVERIFY(action);
    QCOMPARE(action->statusTip(), statusTip);
    // Three cases for the expected keys: none for UnknownKey; else what the platform binds; else
    // the fallback, if the row has one. On a platform with its own "save as" keys the fallback
    // must not appear beside them.
    QList<QKeySequence> keys =
        standardKey == QKeySequence::UnknownKey
            ? QList<QKeySequence>()
            : QKeySequence::keyBindings(QKeySequence::StandardKey(standardKey));
    if (keys.isEmpty() && !fallback.isEmpty())
        keys << fallback;
    // Compares the complete list in its order, so a surplus shortcut fails as well as a missing
    // one.
    QCOMPARE(action->shortcuts(), keys);
    // Without a desktop theme only the entries with a picture of their own show one.
    if (!QIcon::hasThemeIcon("document-open") && !QIcon::hasThemeIcon("application-exit"))
        QCOMPARE(!action->icon().pixmap(32, 32).isNull(), hasIcon);

    QMenu *help = nullptr;
    for (QAction *entry : window->menuBar()->actions())
        if (entry->text() == "Помощь")
            help = entry->menu();
    QVERIFY(help && !help->isEnabled() && help->actions().isEmpty());
}

// Walks through the activation cases in turn: no sub-window yet, a device window, a sub-window of
// another kind, the device window again, and none after closing. The commands that act on a device
// window follow each change, while opening and connecting stay enabled.
void TestMainWindow::menusFollowTheActiveDeviceWindow()
{
    const QStringList forDeviceWindow{"Сохранить", "Сохранить как...", "Фильтры"};
    const QStringList always{"Открыть...", "Подключиться"};
    // Returns the states in the order of the texts given, so the result can be compared with a
    // list of the same length.
    auto enabled = [this](const QStringList &texts) {
        QList<bool> states;
        for (const QString &text : texts)
            states << actionWithText(window, text)->isEnabled();
        return states;
    };
    const QList<bool> allOn{true, true, true}, allOff{false, false, false};

    newWindow();
    QCOMPARE(enabled(forDeviceWindow), allOff);
    QCOMPARE(enabled(always), (QList<bool>{true, true}));

    // A file of no bytes is enough: opening it still gives a device window, as the count below
    // checks.
    QFile empty(workDir.filePath("empty.zvb"));
    QVERIFY(empty.open(QIODevice::WriteOnly));
    empty.close();
    whenModal([&](QWidget *dialog) { chooseFile(dialog, empty.fileName()); });
    actionWithText(window, "Открыть...")->trigger();
    QCOMPARE(forms().size(), 1);
    // The menus are updated on activation, which may arrive through the event loop after the
    // command has returned, hence the wait.
    QTRY_COMPARE(enabled(forDeviceWindow), allOn);

    // A sub-window that holds something else is no device window.
    QMdiSubWindow *other = area()->addSubWindow(new QLabel("not a device window"));
    other->show();
    area()->setActiveSubWindow(other);
    QTRY_COMPARE(enabled(forDeviceWindow), allOff);

    // The first in creation order is the file's window, since the label was added after it.
    area()->setActiveSubWindow(area()->subWindowList().first());
    QTRY_COMPARE(enabled(forDeviceWindow), allOn);

    // Activation that reports no window at all.
    area()->closeAllSubWindows();
    // The closed windows may be deleted only later from the event loop, so their absence is waited
    // for before the menus are looked at.
    QTRY_VERIFY(area()->subWindowList().isEmpty());
    QTRY_COMPARE(enabled(forDeviceWindow), allOff);
    QCOMPARE(enabled(always), (QList<bool>{true, true}));
}

// Each device window has at most one filters dialog, which is not modal, so dialogs of several
// windows can be open together. The test opens one for each of two windows, asks a second time for
// the first, and then applies a filter in it.
void TestMainWindow::filtersDialogPerDeviceWindow()
{
    newWindow();
    for (const QString name : {"one.zvb", "two.zvb"}) {
        QFile file(workDir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        whenModal([&file](QWidget *dialog) { chooseFile(dialog, file.fileName()); });
        actionWithText(window, "Открыть...")->trigger();
    }
    QCOMPARE(forms().size(), 2);
    PacketsForm *one = forms().at(0), *two = forms().at(1);
    // Only direct children count, so a dialog owned by the main window or by the other form would
    // not be found and the sizes below would not match.
    auto dialogsOf = [](PacketsForm *form) {
        return form->findChildren<QDialog *>("filtersform", Qt::FindDirectChildrenOnly);
    };
    // An open filters dialog is a top-level window that may hold the activation, so the main
    // window is activated before the sub-window is chosen. The parent of a form is the
    // QMdiSubWindow around it.
    auto activate = [this](PacketsForm *form) {
        window->activateWindow();
        area()->setActiveSubWindow(qobject_cast<QMdiSubWindow *>(form->parentWidget()));
        QTRY_COMPARE(area()->activeSubWindow(), form->parentWidget());
    };

    activate(one);
    actionWithText(window, "Фильтры")->trigger();
    QCOMPARE(dialogsOf(one).size(), 1);
    QDialog *dialog = dialogsOf(one).first();
    QTRY_VERIFY(dialog->isVisible());
    QVERIFY(!dialog->isModal());

    // Again for the same window: the dialog that is open comes to the front.
    activate(one);
    // Makes the check after the trigger mean something: had the dialog still been active, its
    // coming to the front would prove nothing.
    QVERIFY(QApplication::activeWindow() != dialog);
    actionWithText(window, "Фильтры")->trigger();
    QCOMPARE(dialogsOf(one).size(), 1);
    QTRY_COMPARE(QApplication::activeWindow(), dialog);

    activate(two);
    actionWithText(window, "Фильтры")->trigger();
    QCOMPARE(dialogsOf(two).size(), 1);
    QVERIFY(dialogsOf(two).first() != dialog);

    // Its notification reaches the dock under its window's name.
    dialog->findChild<QCheckBox *>("port502_checkBox")->setChecked(true);
    QTest::mouseClick(dialog->findChild<QPushButton *>("applyButton"), Qt::LeftButton);
    // The filter reaches the form of the dialog's own window, although the second window was
    // activated last.
    QCOMPARE(one->portFilter(), QList<quint16>{502});
    QCOMPARE(dockLines("one.zvb").last(), QString("Исключены пакеты с портами: [502] "));
    // Applying also ends the dialog. Its deletion may come later through the event loop, so the
    // count is waited for.
    QTRY_COMPARE(dialogsOf(one).size(), 0);
}

// Follows one log all the way: received from a device, saved without a dialog, saved under a
// chosen name, and opened again. The bytes must be the same at each stage, and the table built
// from the file must equal the one built from the live connection, cell by cell.
void TestMainWindow::saveSaveAsOpenRoundTrip()
{
    const QByteArray first = simulatorReply(1), second = simulatorReply(2);
    QVERIFY(!first.isEmpty() && !second.isEmpty());
    FakeDevice device;
    // Two replies and then the end of the connection, so the log stops growing at a content known
    // in advance, which the byte comparisons below need.
    device.hangUpAfter({first, second});

    newWindow();
    PacketsForm *live = connectTo("127.0.0.1", device.port());
    QVERIFY(live);
    // The first window fills the area (once a fixed 800 x 600, larger than the area).
    QCOMPARE(live->parentWidget()->geometry(), QRect(QPoint(0, 0), area()->viewport()->size()));
    // The replies arrive in the background, so the test waits for their full length before it
    // saves; an earlier save would catch only a part.
    QTRY_COMPARE(live->logData().size(), (first + second).size());
    auto *liveTable = live->findChild<QTableWidget *>("tableWidget");
    QVERIFY(liveTable->rowCount() > 0);

    // First save: no dialog, host name + ".zvb" in the working directory.
    actionWithText(window, "Сохранить")->trigger();
    QCOMPARE(window->statusBar()->currentMessage(), QString("File saved"));
    QFile saved(workDir.filePath("127.0.0.1.zvb"));
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), first + second);
    const QString savedLine = dockLines("127.0.0.1.zvb").last();
    QVERIFY2(savedLine.startsWith("Файл ") && savedLine.endsWith("127.0.0.1.zvbсохранён"),
             qPrintable(savedLine));

    // Has spaces and no extension on purpose: the file must appear under exactly this path, with
    // no suffix added to it.
    const QString copyPath = workDir.filePath("copy of log");
    whenModal([&](QWidget *dialog) { chooseFile(dialog, copyPath); });
    // The earlier save left the same words in the status bar. Clearing them makes sure the next
    // check sees the message of this save.
    window->statusBar()->clearMessage();
    actionWithText(window, "Сохранить как...")->trigger();
    QCOMPARE(window->statusBar()->currentMessage(), QString("File saved"));
    QFile copy(copyPath);
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), first + second);
    // After "save as" the window goes by the new file's name, without its folder.
    QCOMPARE(live->logFileName(), QString("copy of log"));

    // Cancelled save-as: nothing written, no status message.
    whenModal([](QWidget *dialog) { qobject_cast<QDialog *>(dialog)->reject(); });
    window->statusBar()->clearMessage();
    actionWithText(window, "Сохранить как...")->trigger();
    // The message was cleared just before, so an empty text here shows that the cancelled command
    // reported nothing.
    QCOMPARE(window->statusBar()->currentMessage(), QString());

    whenModal([&](QWidget *dialog) { chooseFile(dialog, copyPath); });
    actionWithText(window, "Открыть...")->trigger();
    QCOMPARE(window->statusBar()->currentMessage(), QString("File loaded"));
    QCOMPARE(forms().size(), 2);
    PacketsForm *opened = forms().last();
    QTRY_VERIFY(opened->isVisible());
    // The next one a step down and right, still inside the area.
    const QRect openedAt = opened->parentWidget()->geometry();
    QVERIFY(openedAt.x() > 0 && openedAt.y() > 0);
    // The second window moves its upper left corner and keeps its lower right one, so it is
    // smaller by the step and does not stick out. If the step were 30, an area of 600 x 400 would
    // give a window of 570 x 370.
    QCOMPARE(openedAt.bottomRight(), live->parentWidget()->geometry().bottomRight());
    QCOMPARE(opened->logData(), first + second);

    auto *openedTable = opened->findChild<QTableWidget *>("tableWidget");
    QCOMPARE(openedTable->rowCount(), liveTable->rowCount());
    QCOMPARE(openedTable->columnCount(), liveTable->columnCount());
    for (int row = 0; row < liveTable->rowCount(); ++row) {
        for (int column = 0; column < liveTable->columnCount(); ++column) {
            // A cell without an item reads as an invalid QVariant, so an empty place in one table
            // does not match a text in the other, and no null item is read.
            auto cell = [row, column](QTableWidget *table) {
                QTableWidgetItem *item = table->item(row, column);
                return item ? item->data(Qt::DisplayRole) : QVariant();
            };
            QCOMPARE(cell(openedTable), cell(liveTable));
        }
    }
    QCOMPARE(dockLines("copy of log").last(), "Файл " + copyPath + " открыт");
}

// The two files differ only in the four bytes at the end of the second. Equal row counts therefore
// show that the damage costs none of the packets before it.
void TestMainWindow::damagedTailShowsPacketsBeforeIt()
{
    const QByteArray reply = simulatorReply(3);
    QVERIFY(!reply.isEmpty());
    const QString cleanPath = workDir.filePath("clean.zvb");
    const QString damagedPath = workDir.filePath("damaged.zvb");
    QFile clean(cleanPath), damaged(damagedPath);
    QVERIFY(clean.open(QIODevice::WriteOnly) && damaged.open(QIODevice::WriteOnly));
    clean.write(reply);
    damaged.write(reply + QByteArray("\xc1\xc1\xc1\xc1", 4)); // 0xc1 is never valid
    clean.close();
    damaged.close();

    newWindow();
    // The clean file is opened first, so it is forms().at(0) below and the damaged one at(1).
    for (const QString &path : {cleanPath, damagedPath}) {
        whenModal([path](QWidget *dialog) { chooseFile(dialog, path); });
        actionWithText(window, "Открыть...")->trigger();
    }
    QCOMPARE(forms().size(), 2);
    const int cleanRows = forms().at(0)->findChild<QTableWidget *>("tableWidget")->rowCount();
    QVERIFY(cleanRows > 0);
    QCOMPARE(forms().at(1)->findChild<QTableWidget *>("tableWidget")->rowCount(), cleanRows);

    QCOMPARE(dockLines("clean.zvb"), QStringList{"Файл " + cleanPath + " открыт"});
    const QStringList lines = dockLines("damaged.zvb");
    // The damaged file gives one line more than the clean one: a report of the trouble first, then
    // the usual line that the file was opened. The wording of the report is left free; it must
    // only be non-empty and not be that usual line.
    QCOMPARE(lines.size(), 2);
    QVERIFY2(!lines.first().isEmpty() && !lines.first().startsWith("Файл"),
             qPrintable(lines.first()));
    QCOMPARE(lines.last(), "Файл " + damagedPath + " открыт");
}

void TestMainWindow::unreadableFileGivesWarningAndNoWindow()
{
    const QString path = workDir.filePath("gone.zvb");
    // The file has to exist while it is being chosen; the handler removes it once the choice is
    // made, and the reading that follows fails.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    newWindow();
    QString warningTitle, warningText;
    whenModal([&](QWidget *dialog) {
        chooseFile(dialog, path);
        // Gone between the choice and the reading.
        QFile::remove(path);
        // Armed from inside the first handler, because the warning comes up within the same
        // command. The second argument is the dialog being answered, which is still the modal one
        // at this moment, so the wait is for the box after it.
        whenModal(
            [&](QWidget *box) {
                warningTitle = box->windowTitle();
                warningText = qobject_cast<QMessageBox *>(box)->text();
                qobject_cast<QMessageBox *>(box)->accept();
            },
            dialog);
    });
    actionWithText(window, "Открыть...")->trigger();

    QCOMPARE(warningTitle, QString("MDI"));
    // Only the beginning is compared. What follows the line break is left out, since the reason is
    // worded by the system.
    QVERIFY2(warningText.startsWith("Cannot read file " + path + ":\n"), qPrintable(warningText));
    QTRY_VERIFY(area()->subWindowList().isEmpty());
    QCOMPARE(window->statusBar()->currentMessage(), QString("Готов"));
}

// The three answers to the save prompt, each with what must follow: whether the window closes and
// whether the log is written. Only "save" does both.
void TestMainWindow::savePromptOnClose_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<bool>("fileWritten");

    QTest::newRow("save") << "Сохранить" << true << true;
    QTest::newRow("don't save") << "Не сохранять" << true << false;
    QTest::newRow("cancel") << "Отмена" << false << false;
}

void TestMainWindow::savePromptOnClose()
{
    QFETCH(QString, answer);
    QFETCH(bool, closes);
    QFETCH(bool, fileWritten);

    const QByteArray reply = simulatorReply(4);
    FakeDevice device;
    device.hangUpAfter({reply});
    newWindow();
    // A QPointer turns null when the device window is deleted, which is how the test tells below
    // whether the window has gone.
    QPointer<PacketsForm> live = connectTo("127.0.0.1", device.port());
    QVERIFY(live);
    QTRY_COMPARE(live->logData(), reply);

    QString promptText;
    // The handler uses locals by reference. That holds because the prompt is answered inside
    // window->close(), while they still exist.
    whenModal([&](QWidget *dialog) {
        promptText = qobject_cast<QMessageBox *>(dialog)->text();
        buttonWithText(dialog, answer)->click();
    });
    // close() returns whether the closing was accepted, so a cancelled prompt must come through as
    // false.
    QCOMPARE(window->close(), closes);

    QCOMPARE(promptText, QString("127.0.0.1.zvb был изменён.\nВы хотите сохранить изменения?"));
    QCOMPARE(QFile::exists(workDir.filePath("127.0.0.1.zvb")), fileWritten);
    if (fileWritten) {
        QFile saved(workDir.filePath("127.0.0.1.zvb"));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), reply);
        QFile::remove(saved.fileName());
    }
    QCOMPARE(window->isVisible(), !closes);
    // The geometry is stored only by a close that goes through; a refused one leaves the settings
    // as init() cleared them.
    QCOMPARE(setting("geometry").isValid(), closes);
    // A closed device window is deleted with deleteLater(), and no event loop is running at this
    // point to carry that out. Without this call the pointer checked next could still be set.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(live.isNull(), closes);
    if (!closes) // the refusing window stays, paused
        QVERIFY(!live->findChild<QCheckBox *>("playCheckBox")->isChecked());
}

// Leaves the program with two unsaved live windows, one of which refuses. Both host names lead to
// this machine, but they give the logs different names, and by those the handler tells which
// window is asking.
void TestMainWindow::exitStopsAtTheWindowThatRefuses()
{
    FakeDevice firstDevice, secondDevice;
    firstDevice.hangUpAfter({simulatorReply(5)});
    secondDevice.hangUpAfter({simulatorReply(6)});
    newWindow();
    QPointer<PacketsForm> kept = connectTo("127.0.0.1", firstDevice.port());
    QPointer<PacketsForm> dropped = connectTo("localhost", secondDevice.port());
    QVERIFY(kept && dropped);

    QStringList prompts;
    // A std::function and not a plain lambda, because the handler names itself to answer the
    // second prompt.
    std::function<void(QWidget *)> answer = [&](QWidget *dialog) {
        const QString text = qobject_cast<QMessageBox *>(dialog)->text();
        // The first word is the log's name: "127.0.0.1.zvb был изменён." gives "127.0.0.1.zvb".
        // The order of the prompts is not part of the test, so the list is sorted before it is
        // compared.
        prompts << text.section(' ', 0, 0);
        const bool refuse = !text.startsWith("localhost.zvb");
        // Armed again only at the first prompt, when the list holds one name. At the second it
        // holds two, and no wait is left over to catch a dialog of a later step.
        if (prompts.size() < 2)
            whenModal(answer, dialog);
        buttonWithText(dialog, refuse ? "Отмена" : "Не сохранять")->click();
    };
    whenModal(answer);
    actionWithText(window, "Выход")->trigger();

    // Every device window is asked; the one that accepted is gone, the other stays, and so
    // does the program, with its geometry not stored.
    prompts.sort();
    QCOMPARE(prompts, (QStringList{"127.0.0.1.zvb", "localhost.zvb"}));
    QTRY_VERIFY(dropped.isNull());
    QVERIFY(kept);
    QCOMPARE(forms().size(), 1);
    QVERIFY(window->isVisible());
    QVERIFY(!setting("geometry").isValid());
}

// Gives the full path, or an empty string if the file did not open or took fewer bytes than asked.
// The local QFile closes on return, so the content is complete on disk when the caller gets the
// path.
QString TestMainWindow::writeLog(const QString &name, const QByteArray &content)
{
    QFile file(workDir.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return QString();
    return file.fileName();
}

// Gives the text even when the label is hidden; statusShown() answers that question. A missing
// label yields a text such as "<no rowsLabel>", so a failed comparison names it and the test does
// not run into a null pointer.
QString TestMainWindow::statusText(const char *label) const
{
    auto *field = window->findChild<ConnectionStatusWidget *>();
    auto *shown = field ? field->findChild<QLabel *>(QLatin1String(label)) : nullptr;
    return shown ? shown->text() : QStringLiteral("<no %1>").arg(QLatin1String(label));
}

// isVisible() is true only if all the parents are visible too, so a hidden field hides its labels
// here. A label that is not found counts as not shown.
bool TestMainWindow::statusShown(const char *label) const
{
    auto *field = window->findChild<ConnectionStatusWidget *>();
    auto *shown = field ? field->findChild<QLabel *>(QLatin1String(label)) : nullptr;
    return shown && shown->isVisible();
}

void TestMainWindow::saveAsKeyWhereThePlatformHasNone()
{
    const QByteArray reply = simulatorReply(7);
    const QString path = writeLog("keys.zvb", reply);
    QVERIFY(!path.isEmpty());
    newWindow();
    window->openLogFiles({path});
    QCOMPARE(forms().size(), 1);
    // A disabled action does not react to its shortcut, so the key must wait until the new window
    // has enabled the command.
    QTRY_VERIFY(actionWithText(window, "Сохранить как...")->isEnabled());

    // The same rule as in actions(): the platform's first binding where there is one, else
    // Ctrl+Shift+S.
    const QList<QKeySequence> standard = QKeySequence::keyBindings(QKeySequence::SaveAs);
    const QKeySequence key =
        standard.isEmpty() ? QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S) : standard.first();
    const QString copyPath = workDir.filePath("copy by key.zvb");
    QString dialogTitle;
    whenModal([&](QWidget *dialog) {
        dialogTitle = dialog->windowTitle();
        chooseFile(dialog, copyPath);
    });
    window->statusBar()->clearMessage();
    // The key has to open the dialog, which is answered inside this call. The checks below then
    // find the copy already written.
    QTest::keySequence(window, key);

    QCOMPARE(dialogTitle, QString("Сохранить как"));
    QFile copy(copyPath);
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), reply);
    QCOMPARE(window->statusBar()->currentMessage(), QString("File saved"));
}

// Learns the wording of the warning by way of the menu, then opens three files at once with the
// missing one in the middle. Both ways must give the same warning, and the failure must not stop
// the file after it from opening.
void TestMainWindow::filesFromTheCommandLine()
{
    const QByteArray first = simulatorReply(8), second = simulatorReply(9);
    QVERIFY(!first.isEmpty() && !second.isEmpty());
    const QString a = writeLog("a.zvb", first), b = writeLog("b.zvb", second);
    QVERIFY(!a.isEmpty() && !b.isEmpty());
    const QString missing = workDir.filePath("missing.zvb");

    // The warning the menu gives for the same file, gone between the choice and the reading.
    QVERIFY(!writeLog("missing.zvb", first).isEmpty());
    newWindow();
    QString menuTitle, menuText;
    whenModal([&](QWidget *dialog) {
        chooseFile(dialog, missing);
        QFile::remove(missing);
        whenModal(
            [&](QWidget *box) {
                menuTitle = box->windowTitle();
                menuText = qobject_cast<QMessageBox *>(box)->text();
                qobject_cast<QMessageBox *>(box)->accept();
            },
            dialog);
    });
    actionWithText(window, "Открыть...")->trigger();
    QVERIFY2(menuText.startsWith("Cannot read file " + missing), qPrintable(menuText));
    QTRY_VERIFY(area()->subWindowList().isEmpty());

    // Title and text are joined by a bar so that one comparison covers both. The list is kept for
    // the second part of the test, where the count goes from one to two.
    QStringList warnings;
    std::function<void(QWidget *)> answer = [&](QWidget *box) {
        warnings << box->windowTitle() + '|' + qobject_cast<QMessageBox *>(box)->text();
        qobject_cast<QMessageBox *>(box)->accept();
    };
    whenModal(answer);
    // Opened without a dialog to choose from, so the only modal box is the warning for the missing
    // file.
    window->openLogFiles({a, missing, b});

    QCOMPARE(warnings, QStringList{menuTitle + '|' + menuText});
    QTRY_COMPARE(forms().size(), 2);
    QCOMPARE(forms().at(0)->logFileName(), QString("a.zvb"));
    QCOMPARE(forms().at(0)->logData(), first);
    QCOMPARE(forms().at(1)->logFileName(), QString("b.zvb"));
    QCOMPARE(forms().at(1)->logData(), second);
    // The failed file takes no place in the cascade: the first window fills the area and the
    // second is only moved off its corner.
    QCOMPARE(forms().at(0)->parentWidget()->geometry(),
             QRect(QPoint(0, 0), area()->viewport()->size()));
    QVERIFY(forms().at(1)->parentWidget()->pos() != QPoint(0, 0));
    QCOMPARE(dockLines("b.zvb"), QStringList{"Файл " + b + " открыт"});
    QCOMPARE(window->statusBar()->currentMessage(), QString("File loaded"));

    // Nothing readable: no window, and the bar keeps what it showed.
    QVERIFY(closeAllSubWindows(area()));
    // A text other than "File loaded", so that a message changed by mistake would show in the last
    // check.
    window->statusBar()->showMessage("Готов");
    whenModal(answer);
    window->openLogFiles({missing});
    QCOMPARE(warnings.size(), 2);
    QTRY_VERIFY(area()->subWindowList().isEmpty());
    QCOMPARE(window->statusBar()->currentMessage(), QString("Готов"));
}

void TestMainWindow::statusFieldOfFileWindows()
{
    // The larger log begins with all of the smaller one and adds another reply, so it has more
    // rows and the field's count tells which window it describes.
    QByteArray small = simulatorReply(10), large = small + simulatorReply(11);
    QVERIFY(!small.isEmpty());
    const QString smallPath = writeLog("small.zvb", small),
                  largePath = writeLog("large.zvb", large);
    newWindow();
    auto *field = window->findChild<ConnectionStatusWidget *>();
    QVERIFY(field);
    // Without a device window the field is not shown at all; the end of this test checks that it
    // goes away again with the last one.
    QVERIFY(!field->isVisible());

    window->openLogFiles({smallPath, largePath});
    QCOMPARE(forms().size(), 2);
    const int smallRows = forms().at(0)->findChild<QTableWidget *>("tableWidget")->rowCount();
    const int largeRows = forms().at(1)->findChild<QTableWidget *>("tableWidget")->rowCount();
    QVERIFY(smallRows > 0 && largeRows > smallRows);

    // The file opened last is the active window, so the field is expected to show the larger
    // count.
    QTRY_VERIFY(field->isVisible());
    QCOMPARE(statusText("stateLabel"), QString("Файл"));
    QCOMPARE(statusText("rowsLabel"), QString("Строк: %1").arg(largeRows));
    // A window opened from a file has no connection, so the error count and the age of the last
    // reply are hidden.
    QVERIFY(!statusShown("errorsLabel") && !statusShown("replyLabel"));
    // Beside the messages, not instead of them.
    QCOMPARE(window->statusBar()->currentMessage(), QString("File loaded"));

    area()->setActiveSubWindow(qobject_cast<QMdiSubWindow *>(forms().at(0)->parentWidget()));
    QTRY_COMPARE(statusText("rowsLabel"), QString("Строк: %1").arg(smallRows));

    QVERIFY(closeAllSubWindows(area()));
    QTRY_VERIFY(!field->isVisible());
}

// While a find hides rows, the field counts the rows shown of all of them.
void TestMainWindow::statusFieldCountsRowsFound()
{
    const QString path =
        writeLog("found.zvb", Simulator::once({"--seed", "17", "--max-events", "300"}));
    QVERIFY(!path.isEmpty());
    newWindow();
    window->openLogFiles({path});
    QCOMPARE(forms().size(), 1);
    PacketsForm *form = forms().first();
    auto *table = form->findChild<QTableWidget *>("tableWidget");
    const int all = table->rowCount();
    // Enough rows for a find to match some and leave others out, which the check on found needs.
    QVERIFY(all > 100);
    QTRY_COMPARE(statusText("rowsLabel"), QString("Строк: %1").arg(all));

    // Each isRowHidden() counts as 0 or 1, so the sum is the number of rows still shown.
    auto shownRows = [table] {
        int shown = 0;
        for (int row = 0; row < table->rowCount(); ++row)
            shown += !table->isRowHidden(row);
        return shown;
    };
    form->findChild<QAction *>("findAction")->trigger();
    auto *text = form->findChild<QLineEdit *>("findLineEdit");
    QVERIFY(text && text->hasFocus());
    QTest::keyClicks(text, "Read Holding");
    const int found = shownRows();
    // Strictly between none and all, since the field has a form of its own for that: 40 rows found
    // among 300 would read "Строк: 40 из 300".
    QVERIFY(found > 0 && found < all);
    QTRY_COMPARE(statusText("rowsLabel"), QString("Строк: %1 из %2").arg(found).arg(all));
    // A text no row holds.
    QTest::keyClicks(text, "ZZZ");
    // The keys were added to the text already typed, so the find is now for "Read HoldingZZZ". The
    // count of all rows stays in the field even when none is found.
    QTRY_COMPARE(statusText("rowsLabel"), QString("Строк: 0 из %1").arg(all));

    // Escape ends the find: the rows come back and the field returns to its short form.
    QTest::keyClick(text, Qt::Key_Escape);
    QTRY_COMPARE(statusText("rowsLabel"), QString("Строк: %1").arg(all));
}

// Takes one live window through a lost link and back: connected, reconnecting after the device has
// gone, connected again on the same port, then paused and resumed. The status field, the rows and
// the dock lines are checked at each stage where they should change, and where they should not.
void TestMainWindow::statusFieldFollowsTheLink()
{
    const QStringList simArgs{"--rate", "20", "--quiet"};
    // Held by pointer so that the device can be destroyed in the middle of the test and replaced
    // by another.
    auto device = std::make_unique<Simulator>(simArgs);
    QVERIFY2(device->start(), qPrintable(device->errorString()));
    // Kept apart from the device, as the second simulator must listen on the same port after the
    // first has been destroyed.
    const quint16 port = device->port();
    newWindow();
    PacketsForm *live = connectTo("127.0.0.1", port);
    QVERIFY(live);
    auto *table = live->findChild<QTableWidget *>("tableWidget");
    auto *play = live->findChild<QCheckBox *>("playCheckBox");
    const QString tab = live->logFileName();
    const QString restored = "Соединение с прибором 127.0.0.1 восстановлено";

    QTRY_VERIFY_WITH_TIMEOUT(table->rowCount() > 0, 10000);
    QCOMPARE(statusText("stateLabel"), QString("Подключено"));
    // Both sides are read again on each try, so rows that arrive in the meantime do not make the
    // comparison fail.
    QTRY_COMPARE(statusText("rowsLabel"), QString("Строк: %1").arg(table->rowCount()));
    QCOMPARE(statusText("errorsLabel"), QString("Ошибок: 0"));
    // Replies keep coming at this stage, so the age stays at 0 or 1 seconds.
    QVERIFY2(QRegularExpression("^Ответ: [01] с назад$").match(statusText("replyLabel")).hasMatch(),
             qPrintable(statusText("replyLabel")));

    // The device goes away: the thread fails to reconnect once a cycle.
    const QTime gone = QTime::currentTime().addSecs(-1);
    device.reset();
    QTRY_VERIFY_WITH_TIMEOUT(statusText("stateLabel").startsWith("Переподключение с "), 10000);
    // Split at the spaces, part 2 is the time: "Переподключение с 12:00:05" gives "12:00:05".
    const QTime since = QTime::fromString(statusText("stateLabel").section(' ', 2), "hh:mm:ss");
    // The label shows whole seconds, so the lower bound is cut to whole seconds after one has been
    // taken off. For a device stopped at 12:00:05.700, gone is 12:00:04.700 and the bound
    // 12:00:04.000, so a label of 12:00:05 passes.
    QVERIFY2(since.isValid() && since >= gone.addMSecs(-gone.msec())
                 && since <= QTime::currentTime(),
             qPrintable(statusText("stateLabel")));
    // A lost link is not a pause: the play button stays on while the window tries to reconnect.
    QVERIFY(play->isChecked());
    // Two or more: a count of 1 could come from the loss itself, while 2 shows that the failed
    // attempts go on being counted.
    QTRY_VERIFY_WITH_TIMEOUT(
        QRegularExpression("^Ошибок: ([2-9]|\\d\\d+)$").match(statusText("errorsLabel")).hasMatch(),
        10000);
    // The age goes on without a reply, and rows stay as they were.
    QTRY_VERIFY_WITH_TIMEOUT(
        QRegularExpression("^Ответ: [2-9] с назад$").match(statusText("replyLabel")).hasMatch(),
        10000);
    QCOMPARE(statusText("rowsLabel"), QString("Строк: %1").arg(table->rowCount()));
    // No line about a restored link may appear before there is one.
    QCOMPARE(dockLines(tab).filter(restored), QStringList());

    // Back on the same port: the first good reply says so, once.
    device = std::make_unique<Simulator>(simArgs + QStringList{"--port", QString::number(port)});
    QVERIFY2(device->start(), qPrintable(device->errorString()));
    QTRY_COMPARE_WITH_TIMEOUT(statusText("stateLabel"), QString("Подключено"), 15000);
    // The error count starts over with the connection, it does not carry on from the failed
    // attempts.
    QCOMPARE(statusText("errorsLabel"), QString("Ошибок: 0"));
    QCOMPARE(dockLines(tab).filter(restored).size(), 1);
    const QStringList lines = dockLines(tab);
    // The line just before the restored one is an error, which shows the order the user reads them
    // in.
    QVERIFY(lines.at(lines.indexOf(restored) - 1).startsWith("Error: "));
    const int rows = table->rowCount();
    // The new simulator's packets must reach the same table. The dock is counted again afterwards,
    // since later replies must not repeat the line.
    QTRY_VERIFY_WITH_TIMEOUT(table->rowCount() > rows, 10000);
    QCOMPARE(dockLines(tab).filter(restored).size(), 1);

    // The state is compared without waiting, so the label has to change within the click itself.
    play->click();
    QCOMPARE(statusText("stateLabel"), QString("Пауза"));
    play->click();
    QCOMPARE(statusText("stateLabel"), QString("Подключено"));
}

void TestMainWindow::dialogsFilterLogs_data()
{
    QTest::addColumn<QString>("command");
    QTest::newRow("open") << "Открыть...";
    QTest::newRow("save as") << "Сохранить как...";
}

// Logs first, and every file a choice away: a log may have been saved under any name.
void TestMainWindow::dialogsFilterLogs()
{
    QFETCH(QString, command);
    const QString path = writeLog("filtered.zvb", simulatorReply(16));
    QVERIFY(!path.isEmpty());
    newWindow();
    window->openLogFiles({path});
    // "Save as" is enabled only once the new window is active. Opening is enabled from the start,
    // so that row passes here at once.
    QTRY_VERIFY(actionWithText(window, command)->isEnabled());
    QStringList filters;
    QString selected;
    whenModal([&](QWidget *dialog) {
        auto *files = qobject_cast<QFileDialog *>(dialog);
        // If the dialog is of another kind the lists stay empty and the comparisons below fail,
        // while the reject() still closes it and lets the command return.
        if (files) {
            filters = files->nameFilters();
            selected = files->selectedNameFilter();
        }
        qobject_cast<QDialog *>(dialog)->reject();
    });
    actionWithText(window, command)->trigger();
    QCOMPARE(filters, (QStringList{"Журналы ZVB (*.zvb)", "Все файлы (*)"}));
    QCOMPARE(selected, QString("Журналы ZVB (*.zvb)"));
}

// Twelve windows: the first fills the area, each next one is a step off the last, none on
// the spot of another, and all of them inside the area, so that no part is out of reach.
void TestMainWindow::deviceWindowsFitAndCascade()
{
    const QString path = writeLog("cascade.zvb", simulatorReply(12));
    QVERIFY(!path.isEmpty());
    newWindow();
    // The places taken so far, each recorded in its own round and compared with the windows opened
    // later.
    QList<QRect> placed;
    QRect room;
    for (int i = 0; i < 12; ++i) {
        window->openLogFiles({path});
        QCOMPARE(forms().size(), i + 1);
        // The dock's first tab takes room from the area: the windows follow.
        QCoreApplication::sendPostedEvents();
        // Measured again in each round, because the area can change its size as the dock fills.
        room = QRect(QPoint(0, 0), area()->viewport()->size());
        QVERIFY(!room.isEmpty());
        const QRect at = forms().last()->parentWidget()->geometry();
        const QString where = QStringLiteral("window %1 at %2,%3 %4x%5 in %6x%7")
                                  .arg(i)
                                  .arg(at.x())
                                  .arg(at.y())
                                  .arg(at.width())
                                  .arg(at.height())
                                  .arg(room.width())
                                  .arg(room.height());
        QVERIFY2(room.contains(at), qPrintable(where));
        if (i == 0)
            QCOMPARE(at, room);
        // Only the upper left corners are compared: the lower right one is shared by all the
        // windows.
        for (const QRect &other : qAsConst(placed))
            QVERIFY2(other.topLeft() != at.topLeft(), qPrintable(where));
        // Not much smaller than the area: the first row of windows keeps two thirds of it.
        QVERIFY2(at.height() >= room.height() * 2 / 3 && at.width() >= room.width() * 2 / 3,
                 qPrintable(where));
        placed << at;
    }
    // Every window still fills the area from its place.
    for (QMdiSubWindow *sub : area()->subWindowList())
        QCOMPARE(sub->geometry().bottomRight(), room.bottomRight());
    // A window reaching over the edge would bring up the area's scroll bars.
    QCOMPARE(area()->horizontalScrollBar()->isVisible(), false);
    QCOMPARE(area()->verticalScrollBar()->isVisible(), false);

    // A place a closed window left is taken again, and still by no one else.
    QMdiSubWindow *second = area()->subWindowList().at(1);
    const QRect freed = second->geometry();
    second->close();
    QTRY_COMPARE(forms().size(), 11);
    window->openLogFiles({path});
    // The new window goes to the gap left near the start of the cascade, not to the place after
    // the last one.
    QCOMPARE(forms().last()->parentWidget()->geometry(), freed);
}

void TestMainWindow::deviceWindowShowsRowsAndButtons_data()
{
    QTest::addColumn<QRect>("screen");     // the work area; empty: the test platform's own
    QTest::addColumn<int>("rows");         // that show at least
    QTest::addColumn<bool>("description"); // whether its column begins in view
    // The test platform's screen is 800 x 600, smaller than any a user has: the columns
    // before the description are wider than the window there, and the table's own scroll
    // bar reaches it.
    QTest::newRow("800 x 600") << QRect() << 3 << false;
    // The panel takes the top 32 pixels of the 768, which leaves a work area 736 high.
    QTest::newRow("1366 x 768, a panel on top") << QRect(0, 32, 1366, 736) << 6 << true;
    QTest::newRow("1600 x 1000") << QRect(0, 0, 1600, 1000) << 13 << true;
    QTest::newRow("1920 x 1080") << QRect(0, 0, 1920, 1080) << 14 << true;
}

// In the first window of a main window as it opens, the play button, the auto-scroll box and
// the description column are in view, with rows of the table.
void TestMainWindow::deviceWindowShowsRowsAndButtons()
{
    QFETCH(QRect, screen);
    QFETCH(int, rows);
    QFETCH(bool, description);
    const QString path =
        writeLog("rows.zvb", Simulator::once({"--seed", "13", "--max-events", "200"}));
    QVERIFY(!path.isEmpty());
    // An empty rectangle means the test platform's own screen: nothing is stored, and the window
    // places itself as on a first run.
    if (screen.isValid()) {
        // As the first start on that screen places the window.
        QMainWindow placed;
        // The stored geometry comes from a plain QMainWindow that is never shown, and the main
        // window then restores it as if left by an earlier run. By the four fifths rule of
        // firstRunPlacementThenRestore(), a work area of 1366 x 736 gives 1092 x 588.
        placed.setGeometry(MainWindow::firstRunGeometry(screen));
        QSettings(QCoreApplication::organizationName(), QCoreApplication::applicationName())
            .setValue("geometry", placed.saveGeometry());
    }
    newWindow();
    if (screen.isValid())
        QTRY_COMPARE(window->size(), MainWindow::firstRunGeometry(screen).size());
    window->openLogFiles({path});
    QCOMPARE(forms().size(), 1);
    PacketsForm *form = forms().first();
    auto *table = form->findChild<QTableWidget *>("tableWidget");
    QVERIFY(table->rowCount() > 20);
    QWidget *view = area()->viewport();
    // isVisible() alone is also true for a widget cut off by the edge of the area. So its
    // rectangle is brought into the coordinates of the area's viewport and must lie wholly inside
    // it.
    auto inView = [view](QWidget *widget) {
        return widget->isVisible()
               && QRect(QPoint(0, 0), view->size())
                      .contains(QRect(widget->mapTo(view, QPoint(0, 0)), widget->size()));
    };
    QTRY_VERIFY(inView(form->findChild<QCheckBox *>("playCheckBox")));
    QVERIFY(inView(form->findChild<QCheckBox *>("autoScrollCheckBox")));
    QVERIFY(inView(table->viewport()));
    // Whole rows only, taking the height of the first for all of them: a viewport of 250 with rows
    // of 30 gives 8.
    const int shown = table->viewport()->height() / table->rowHeight(0);
    QVERIFY2(shown >= rows, qPrintable(QString::number(shown)));
    // Where the column begins, counted from the left edge of the visible part of the table; it is
    // negative once the column has been scrolled off to the left.
    const int at = table->horizontalHeader()->sectionViewportPosition(PacketRow::DescriptionColumn);
    // More than 40 pixels of the column must be in view, so that a bare sliver at the right edge
    // does not pass.
    if (description)
        QVERIFY2(at >= 0 && at < table->viewport()->width() - 40, qPrintable(QString::number(at)));
    else
        QVERIFY(inView(table->horizontalScrollBar()));
}

// Null when the menu bar has no entry with this title, which the caller checks.
QMenu *TestMainWindow::menuNamed(const QString &title) const
{
    for (QAction *entry : window->menuBar()->actions()) {
        if (entry->text() == title)
            return entry->menu();
    }
    return nullptr;
}

// Separators come out as "-", so the whole layout of a menu can be compared as one list of texts.
QStringList TestMainWindow::entries(QMenu *menu) const
{
    QStringList texts;
    for (QAction *action : menu->actions())
        texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return texts;
}

// Joins all the checked entries, so two of them at once give "a|b" and fail a comparison with a
// single name. With none checked the result is empty.
QString TestMainWindow::checkedEntry(QMenu *menu) const
{
    QStringList checked;
    for (QAction *action : menu->actions()) {
        if (action->isChecked())
            checked << action->text();
    }
    return checked.join('|');
}

// "Окна": arranging, cycling and closing, then the windows by name. Two live windows of one
// device and two of one file keep their shared titles and dock tabs; the list and the status
// field tell them apart by a number.
void TestMainWindow::windowsMenu()
{
    FakeDevice device;
    device.answerEveryRequest({QByteArray()}); // connected, silent
    const QString path = writeLog("a.zvb", simulatorReply(15));
    QVERIFY(!path.isEmpty());
    newWindow();
    QMenu *menu = menuNamed("Окна");
    QVERIFY(menu);
    // The last separator is there even without windows; the names of the windows are added after
    // it.
    const QStringList commands{"Каскадом", "Мозаикой", "-",           "Следующее", "Предыдущее",
                               "-",        "Закрыть",  "Закрыть все", "-"};
    QCOMPARE(entries(menu), commands);
    // With no window open there is nothing to arrange, switch or close, so all the commands are
    // disabled.
    for (QAction *action : menu->actions())
        QVERIFY(action->isSeparator() || !action->isEnabled());

    window->openLogFiles({path});
    QVERIFY(connectTo("127.0.0.1", device.port()));
    QVERIFY(connectTo("127.0.0.1", device.port()));
    window->openLogFiles({path});
    QCOMPARE(forms().size(), 4);
    // The window manager gives the main window back its focus after a dialog.
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    // The number counts only the windows that share a name, in the order they were opened. Opened
    // as file, device, device, file, they become a.zvb (1), device (1), device (2) and a.zvb (2).
    const QString device1 = QString("127.0.0.1:%1 (1)").arg(device.port());
    const QString device2 = QString("127.0.0.1:%1 (2)").arg(device.port());
    QTRY_COMPARE(entries(menu),
                 (commands + QStringList{"a.zvb (1)", device1, device2, "a.zvb (2)"}));
    QCOMPARE(checkedEntry(menu), QString("a.zvb (2)"));
    QCOMPARE(statusText("nameLabel"), QString("a.zvb (2)"));
    QVERIFY(statusShown("nameLabel"));
    // What the windows themselves show stays as it was.
    QCOMPARE(forms().at(1)->windowTitle(), QString("127.0.0.1.zvb[*]"));
    QCOMPARE(forms().at(2)->windowTitle(), QString("127.0.0.1.zvb[*]"));
    auto *tabs = window->findChild<NotifDockWidget *>()->findChild<QTabWidget *>();
    QStringList tabTitles;
    for (int i = 0; i < tabs->count(); ++i)
        tabTitles << tabs->tabText(i);
    // Four windows but two tabs: windows with the same title write to the same one.
    QCOMPARE(tabTitles, (QStringList{"a.zvb", "127.0.0.1.zvb"}));

    QCOMPARE(actionWithText(menu, "Следующее")->shortcuts(),
             QList<QKeySequence>{QKeySequence("Ctrl+Tab")});
    QCOMPARE(actionWithText(menu, "Предыдущее")->shortcuts(),
             QList<QKeySequence>{QKeySequence("Ctrl+Shift+Tab")});
    QCOMPARE(actionWithText(menu, "Закрыть")->shortcuts(),
             (QList<QKeySequence>{QKeySequence("Ctrl+F4"), QKeySequence("Ctrl+W")}));

    // The keys, pressed where the focus is, as a user presses them.
    auto press = [this](Qt::Key key, Qt::KeyboardModifiers modifiers) {
        QWidget *target = QApplication::focusWidget();
        QTest::keyClick(target ? target : window, key, modifiers);
    };
    // The last window opened is current, so the step forward wraps around to the first, a.zvb (1).
    // The next goes on to the first device window, and the two steps back return to a.zvb (1) and
    // wrap to a.zvb (2).
    press(Qt::Key_Tab, Qt::ControlModifier);
    QTRY_COMPARE(checkedEntry(menu), QString("a.zvb (1)"));
    QCOMPARE(statusText("nameLabel"), QString("a.zvb (1)"));
    press(Qt::Key_Tab, Qt::ControlModifier);
    QTRY_COMPARE(checkedEntry(menu), device1);
    QCOMPARE(statusText("nameLabel"), device1);
    // Shift+Tab comes as Backtab from a keyboard.
    press(Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    QTRY_COMPARE(checkedEntry(menu), QString("a.zvb (1)"));
    press(Qt::Key_Tab, Qt::ControlModifier | Qt::ShiftModifier);
    QTRY_COMPARE(checkedEntry(menu), QString("a.zvb (2)"));

    // An entry of the list brings its window up.
    actionWithText(menu, device2)->trigger();
    QTRY_COMPARE(area()->currentSubWindow(), forms().at(2)->parentWidget());
    QCOMPARE(checkedEntry(menu), device2);

    actionWithText(menu, "Мозаикой")->trigger();
    // Kept for the steps below. Of these pointers only the first and the last are used after the
    // arranging, each before its own window is closed.
    const QList<QMdiSubWindow *> subs = area()->subWindowList();
    // Starting j after i compares each pair once: six pairs for the four windows.
    for (int i = 0; i < subs.size(); ++i) {
        for (int j = i + 1; j < subs.size(); ++j)
            QVERIFY(!subs[i]->geometry().intersects(subs[j]->geometry()));
    }
    actionWithText(menu, "Каскадом")->trigger();
    for (int i = 0; i < subs.size(); ++i) {
        for (int j = i + 1; j < subs.size(); ++j)
            QVERIFY(subs[i]->pos() != subs[j]->pos());
    }

    // Both keys close the current window; file windows ask nothing.
    area()->setActiveSubWindow(subs[3]);
    // The key closes whichever window is current, so the switch has to be complete before it is
    // pressed.
    QTRY_COMPARE(checkedEntry(menu), QString("a.zvb (2)"));
    press(Qt::Key_W, Qt::ControlModifier);
    QTRY_COMPARE(forms().size(), 3);
    area()->setActiveSubWindow(subs[0]);
    QTRY_COMPARE(checkedEntry(menu), QString("a.zvb (1)"));
    press(Qt::Key_F4, Qt::ControlModifier);
    QTRY_COMPARE(forms().size(), 2);
    // The file windows are gone from the list, and the device windows keep their numbers.
    QTRY_COMPARE(entries(menu), (commands + QStringList{device1, device2}));

    // All of them, each live one asking to save.
    QStringList prompts;
    // Answers two prompts, arming itself again after the first as in
    // exitStopsAtTheWindowThatRefuses(). Both logs have the same name, so the order needs no
    // sorting here.
    std::function<void(QWidget *)> answer = [&](QWidget *box) {
        prompts << qobject_cast<QMessageBox *>(box)->text().section(' ', 0, 0);
        if (prompts.size() < 2)
            whenModal(answer, box);
        buttonWithText(box, "Не сохранять")->click();
    };
    whenModal(answer);
    actionWithText(menu, "Закрыть все")->trigger();
    QCOMPARE(prompts, (QStringList{"127.0.0.1.zvb", "127.0.0.1.zvb"}));
    QTRY_VERIFY(forms().isEmpty());
    QTRY_COMPARE(entries(menu), commands);
    QVERIFY(!statusShown("nameLabel"));
}

// The flags choose what is open when the main window is destroyed. The row with a filters dialog
// also opens a file, because the dialog belongs to the first device window.
void TestMainWindow::destroyedWithDeviceWindowsOpen_data()
{
    QTest::addColumn<bool>("file");
    QTest::addColumn<bool>("live");
    QTest::addColumn<bool>("filters");

    QTest::newRow("a file window") << true << false << false;
    QTest::newRow("a file and a live window, a filters dialog open") << true << true << true;
}

// The program's own exit closes every device window first; a main window destroyed without
// that (the event loop quit from elsewhere) takes them with it. Under the sanitizer build a
// call into the half-destroyed main window fails this test.
void TestMainWindow::destroyedWithDeviceWindowsOpen()
{
    QFETCH(bool, file);
    QFETCH(bool, live);
    QFETCH(bool, filters);

    FakeDevice device;
    device.hangUpAfter({simulatorReply(7)});
    newWindow();
    // Guarded pointers to all that must go down with the main window; each turns null when its
    // object is destroyed.
    QList<QPointer<QObject>> doomed;
    if (file) {
        const QString path = workDir.filePath("kept open.zvb");
        QFile log(path);
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.write(simulatorReply(8));
        log.close();
        whenModal([path](QWidget *dialog) { chooseFile(dialog, path); });
        actionWithText(window, "Открыть...")->trigger();
        QCOMPARE(forms().size(), 1);
        doomed << forms().last();
    }
    if (live) {
        PacketsForm *form = connectTo("127.0.0.1", device.port());
        QVERIFY(form);
        QTRY_VERIFY(!form->logData().isEmpty());
        // The window's thread is watched too. Qt aborts the program when a QThread is destroyed
        // while still running, so it has to be finished before its owner deletes it.
        doomed << form << form->findChild<QThread *>();
    }
    if (filters) {
        area()->setActiveSubWindow(area()->subWindowList().first());
        QTRY_VERIFY(area()->activeSubWindow());
        actionWithText(window, "Фильтры")->trigger();
        QDialog *dialog = forms().first()->findChild<QDialog *>("filtersform");
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->isVisible());
        doomed << dialog;
    }
    // None may be null before the deletion; otherwise the same check after it would pass without
    // proving anything.
    for (const QPointer<QObject> &object : doomed)
        QVERIFY(object);

    delete window;
    // cleanup() still runs after this test and would delete the window a second time if the
    // pointer were left set.
    window = nullptr;
    for (const QPointer<QObject> &object : doomed)
        QVERIFY(object.isNull());
}

// The main window's slots keep their indexes: what was added beside them is no slot.
void TestMainWindow::ownMethodsInTheirOrder()
{
    const QMetaObject &meta = MainWindow::staticMetaObject;
    QStringList own;
    // Starting at methodOffset() leaves out what is inherited from the base classes. A slot,
    // signal or invokable method added to MainWindow would show up in this list and fail the
    // comparison.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
        own << QString::fromLatin1(meta.method(i).methodSignature());
    // The signatures are in moc's normalized form: argument types without names, const references
    // or spaces.
    QCOMPARE(own,
             QStringList({"updateMenus()", "showConncetionDialog()", "openFiltersForm()", "open()",
                          "save()", "saveAs()", "printToNotifDockWidget(QString,QString)"}));
}

// The class with Q_OBJECT is defined in a source file and not in a header, so the code moc
// generates for it has to be included after it.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
