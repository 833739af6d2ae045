/*
 * Puts the device and log windows into an MDI area and ties them to the menus, the status field
 * and the message dock. File and tool commands look up the active PacketsForm when triggered, and
 * updateMenus() disables those that need one when there is none. The status field follows the
 * current sub-window instead, through followCurrentWindow(). Messages from the forms arrive by
 * their messageUp signal and end in the dock. The constructor builds the menus before anything
 * reads their actions, and the destructor cuts the connections before the area and its windows are
 * destroyed.
 */
#include "mainwindow.h"

#include "connectiondialog.h"
#include "connectionstatuswidget.h"
#include "filtersform.h"
#include "logexport.h"
#include "logfileio.h"
#include "notifdockwidget.h"
#include "openrecordingdialog.h"
#include "packetsform.h"
#include "savedialog.h"
#include "statisticswindow.h"
#include "windowsmenu.h"
#include "zvbcommunicationthread.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopWidget>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QKeySequence>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QSettings>
#include <QStatusBar>

#include <algorithm>

MainWindow::MainWindow() : QMainWindow()
{
    subWindowArea = new QMdiArea;
    subWindowArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    subWindowArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setCentralWidget(subWindowArea);
    connect(subWindowArea, &QMdiArea::subWindowActivated, this, &MainWindow::updateMenus);

    // Must come before updateMenus() and followCurrentWindow(), which use the actions and
    // windowsMenu made here.
    buildMenus();
    statusBar()->showMessage(tr("Готов"));
    // Permanent, so that it stands beside the messages instead of taking their place.
    connectionStatus = new ConnectionStatusWidget(this);
    statusBar()->addPermanentWidget(connectionStatus);
    // The current sub-window stays current while another program is active, and so does the
    // field: a watcher in the background still sees its device.
    connect(subWindowArea, &QMdiArea::subWindowActivated, connectionStatus,
            [this] { followCurrentWindow(); });

    // Must exist before restoreWindowGeometry(), which also sets the dock's height.
    notifDockWidget = new NotifDockWidget(this);
    addDockWidget(Qt::BottomDockWidgetArea, notifDockWidget);

    updateMenus();
    restoreWindowGeometry();
    setWindowTitle(tr("ZVB Tool v1.3"));

    // Every size goes to the window manager. On a screen of device pixel ratio 2 addFile()
    // takes the @2x image along with the small one by itself.
    QIcon icon(QStringLiteral(":/images/zvbtool.png"));
    // If the first image brought its @2x version along, the 64-pixel size is already listed and is
    // not added twice.
    if (!icon.availableSizes().contains(QSize(64, 64)))
        icon.addFile(QStringLiteral(":/images/zvbtool@2x.png"));
    icon.addFile(QStringLiteral(":/images/zvbtool-128.png"));
    setWindowIcon(icon);
}

// Qt destroys the MDI area, and the device windows in it, only once this class is gone: the
// activation of the remaining sub-windows and the windows' closing messages must not reach it.
MainWindow::~MainWindow()
{
    disconnect(subWindowArea, nullptr, this, nullptr);
    // Nor the followers of the current window: the status field's reads through this class.
    disconnect(subWindowArea, &QMdiArea::subWindowActivated, nullptr, nullptr);
    // The search is recursive, so it reaches the forms inside the sub-windows and their exports.
    // An export still running emits abandoned() as it is destroyed, and its handler here would use
    // the dock and the status bar during teardown.
    for (QObject *object : subWindowArea->findChildren<QObject *>())
        disconnect(object, nullptr, this, nullptr);
    // Nor the menu that lists them.
    delete windowsMenu;
    windowsMenu = nullptr;
}

// Makes the actions and windowsMenu, so it must run once, before the first updateMenus(). The
// order of the calls is the order of the menus and their entries on screen.
void MainWindow::buildMenus()
{
    logFileMenu = menuBar()->addMenu(tr("Файл"));

    openAction = new QAction(QIcon::fromTheme("document-open", QIcon(":/images/open.png")),
                             tr("Открыть..."), this);
    openAction->setShortcuts(QKeySequence::Open);
    openAction->setStatusTip(tr("Открыть существующий файл"));
    connect(openAction, &QAction::triggered, this, &MainWindow::open);
    logFileMenu->addAction(openAction);

    QAction *openRecordingAction = new QAction(tr("Открыть запись..."), this);
    openRecordingAction->setStatusTip(tr("Открыть промежуток записи zvb-record как один журнал"));
    connect(openRecordingAction, &QAction::triggered, this, &MainWindow::openRecording);
    logFileMenu->addAction(openRecordingAction);

    saveAction = new QAction(QIcon::fromTheme("document-save", QIcon(":/images/save.png")),
                             tr("Сохранить"), this);
    saveAction->setShortcuts(QKeySequence::Save);
    saveAction->setStatusTip(tr("Сохранить документ на диск"));
    connect(saveAction, &QAction::triggered, this, &MainWindow::save);
    logFileMenu->addAction(saveAction);

    saveAsAction = new QAction(QIcon::fromTheme("document-save-as"), tr("Сохранить как..."), this);
    saveAsAction->setShortcuts(QKeySequence::SaveAs);
    // Not every platform's key scheme binds it; the README promises this key.
    if (saveAsAction->shortcuts().isEmpty())
        saveAsAction->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
    saveAsAction->setStatusTip(tr("Сохранить документ на диск под имененем"));
    connect(saveAsAction, &QAction::triggered, this, &MainWindow::saveAs);
    logFileMenu->addAction(saveAsAction);

    exportAction = new QAction(tr("Экспорт..."), this);
    exportAction->setStatusTip(tr("Записать строки окна в файл CSV или pcapng"));
    connect(exportAction, &QAction::triggered, this, &MainWindow::exportRows);
    logFileMenu->addAction(exportAction);

    logFileMenu->addSeparator();

    // Quitting by closing the windows sends this one a close event, so closeEvent() can still
    // refuse and the geometry is stored.
    exitAction = logFileMenu->addAction(QIcon::fromTheme("application-exit"), tr("Выход"), qApp,
                                        &QApplication::closeAllWindows);
    exitAction->setShortcuts(QKeySequence::Quit);
    exitAction->setStatusTip(tr("Выйти из программы"));

    QMenu *connectionMenu = menuBar()->addMenu(tr("Подключение"));
    QAction *connectAction = new QAction(tr("Подключиться"), this);
    connectAction->setStatusTip(tr("Подключиться к ZVB"));
    connect(connectAction, &QAction::triggered, this, &MainWindow::showConncetionDialog);
    connectionMenu->addAction(connectAction);

    QMenu *toolsMenu = menuBar()->addMenu(tr("Инструменты"));
    filtersAction = new QAction(tr("Фильтры"), this);
    filtersAction->setStatusTip(tr("Фильтры журнала"));
    connect(filtersAction, &QAction::triggered, this, &MainWindow::openFiltersForm);
    toolsMenu->addAction(filtersAction);

    // One window, which follows the current device window; a second click brings it up.
    QAction *statisticsAction = new QAction(tr("Статистика"), this);
    statisticsAction->setStatusTip(tr("Статистика Modbus по портам"));
    connect(statisticsAction, &QAction::triggered, this, [this] {
        // Looked up at each click instead of being kept in a member, so there is no pointer here
        // to go stale if the window is deleted.
        auto *window = findChild<StatisticsWindow *>(QString(), Qt::FindDirectChildrenOnly);
        if (!window) {
            window = new StatisticsWindow(this);
            window->followArea(subWindowArea);
        }
        window->show();
        window->raise();
        window->activateWindow();
    });
    toolsMenu->addAction(statisticsAction);

    windowsMenu = new WindowsMenu(subWindowArea, this);
    menuBar()->addMenu(windowsMenu);

    QMenu *helpMenu = menuBar()->addMenu(tr("Помощь"));
    helpMenu->setEnabled(false);
}

// Null when no sub-window is active and also when the active one holds another kind of widget, so
// callers must check the result.
PacketsForm *MainWindow::activePacketsForm() const
{
    if (QMdiSubWindow *subWindow = subWindowArea->activeSubWindow())
        return qobject_cast<PacketsForm *>(subWindow->widget());
    return nullptr;
}

// The name is asked for at each call, which is why the save commands call this too: the current
// window stays the same and no activation signal would bring the new name.
void MainWindow::followCurrentWindow()
{
    QMdiSubWindow *current = subWindowArea->currentSubWindow();
    connectionStatus->follow(current ? qobject_cast<PacketsForm *>(current->widget()) : nullptr,
                             windowsMenu->windowName(current));
}

// Runs on each activation change, including the one to no sub-window, so closing the last window
// disables the commands.
void MainWindow::updateMenus()
{
    const bool hasPacketsForm = activePacketsForm() != nullptr;
    saveAction->setEnabled(hasPacketsForm);
    saveAsAction->setEnabled(hasPacketsForm);
    exportAction->setEnabled(hasPacketsForm);
    filtersAction->setEnabled(hasPacketsForm);
}

void MainWindow::showConncetionDialog()
{
    // The thread has no parent, so it must be accounted for on both paths: a connection passes it
    // to the new form, and without one it is deleted below.
    auto *thread = new ZVBCommunicationThread;
    ConnectionDialog dialog(thread, this);
    dialog.exec();
    // The dialog's own flag decides, not the result of exec(): after a connection it closes itself
    // through close(), which gives the same result as cancelling.
    if (dialog.isConnectionEstablished()) {
        auto *form = new PacketsForm(thread);
        QMdiSubWindow *subWindow = windowsMenu->addWindow(
            form, QStringLiteral("%1:%2").arg(thread->hostName()).arg(thread->portNumber()));
        subWindow->show();
        connect(form, &PacketsForm::messageUp, this, &MainWindow::printToNotifDockWidget);
        notifDockWidget->appendMessage(tr("Соединение с прибором ") + thread->hostName()
                                           + tr(" установлено"),
                                       form->logFileName());
    } else {
        delete thread;
    }
}

void MainWindow::openFiltersForm()
{
    PacketsForm *form = activePacketsForm();
    if (!form)
        return;
    // A FiltersForm is made as a child of its form, so searching the children keeps it to one per
    // device window: a second command brings the existing one forward.
    for (QObject *child : form->children()) {
        if (auto *dialog = qobject_cast<FiltersForm *>(child)) {
            dialog->activateWindow();
            return;
        }
    }
    auto *filtersForm = new FiltersForm(form);
    connect(filtersForm, &FiltersForm::messageUp, this, &MainWindow::printToNotifDockWidget);
    filtersForm->show();
}

void MainWindow::open()
{
    const QString fileName =
        QFileDialog::getOpenFileName(this, QString(), QString(), logfileio::nameFilters());
    if (fileName.isEmpty())
        return;
    if (openLogWindow(fileName))
        statusBar()->showMessage(tr("File loaded"), 2000);
}

void MainWindow::openLogFiles(const QStringList &fileNames)
{
    bool loaded = false;
    // The call stands to the left of ||: with `loaded` first, the files after the first success
    // would be skipped. Results of false, true, false leave `loaded` true and give one message for
    // the whole batch.
    for (const QString &fileName : fileNames)
        loaded = openLogWindow(fileName) || loaded;
    if (loaded)
        statusBar()->showMessage(tr("File loaded"), 2000);
}

// The sub-window is made before the file is read, so a failed load has to close it again. The
// result tells the callers whether to report success; the message is left to them so that several
// files can share one.
bool MainWindow::openLogWindow(const QString &fileName)
{
    auto *form = new PacketsForm;
    QMdiSubWindow *subWindow = windowsMenu->addWindow(form, QFileInfo(fileName).fileName());
    // Connected before loading, so that the load's own messages reach the dock.
    connect(form, &PacketsForm::messageUp, this, &MainWindow::printToNotifDockWidget);
    const bool loaded = form->loadLogFile(fileName);
    if (loaded)
        form->show();
    else
        subWindow->close();
    return loaded;
}

// As openLogWindow, for the events of a time range of a recorder's files: a cancelled
// reading leaves no window.
void MainWindow::openRecording()
{
    OpenRecordingDialog dialog(this);
    // Checked before the form is created, so a cancelled choice has nothing to undo.
    if (dialog.exec() != QDialog::Accepted)
        return;
    auto *form = new PacketsForm;
    QMdiSubWindow *subWindow = subWindowArea->addSubWindow(form);
    subWindow->setGeometry(0, 0, 800, 600);
    connect(form, &PacketsForm::messageUp, this, &MainWindow::printToNotifDockWidget);
    // The selection is read from the dialog, which stays alive until this method returns.
    if (form->loadRecording(dialog.selection())) {
        form->show();
        statusBar()->showMessage(tr("File loaded"), 2000);
    } else {
        subWindow->close();
    }
}

void MainWindow::save()
{
    if (PacketsForm *form = activePacketsForm()) {
        // False means that nothing was saved, so neither the success message nor the name is
        // touched.
        if (form->saveLog()) {
            statusBar()->showMessage(tr("File saved"), 2000);
            followCurrentWindow(); // a file window is known by its file's name
        }
    }
}

void MainWindow::saveAs()
{
    if (PacketsForm *form = activePacketsForm()) {
        if (form->saveLogAs()) {
            statusBar()->showMessage(tr("File saved"), 2000);
            followCurrentWindow();
        }
    }
}

// The export is created first, to fix its rows, then the path is asked for, the signals are
// connected and start() is called. Until start() succeeds this method must delete the export on
// each early exit; afterwards it deletes itself or goes with its form.
void MainWindow::exportRows()
{
    PacketsForm *form = activePacketsForm();
    if (!form)
        return;
    // The rows of this moment: those that come while the dialog is open are not among them.
    QPointer<LogExport> rowsExport = new LogExport(form);
    // A log at /logs/day1.bin is offered as /logs/day1.csv. completeBaseName() drops just the last
    // suffix, so a.b.bin becomes a.b.csv. A window without a path uses its logFileName(), and an
    // empty base name falls back to "export".
    const QFileInfo log(form->logPath().isEmpty() ? form->logFileName() : form->logPath());
    const QString base =
        log.completeBaseName().isEmpty() ? QStringLiteral("export") : log.completeBaseName();
    QString filter;
    const QString path = askFileToWrite(this, tr("Экспорт"),
                                        QDir(log.path()).filePath(base + QStringLiteral(".csv")),
                                        LogExport::nameFilters(), &filter);
    // The window, and the export with it, may have gone while the dialog was open.
    if (!rowsExport)
        return;
    // Cancelled: the export was never started, so it will not delete itself, and no abandoned() is
    // emitted.
    if (path.isEmpty()) {
        delete rowsExport;
        return;
    }

    // The texts are taken now and captured by value, because the handlers may run when the form is
    // already being destroyed.
    const QString tab = form->logFileName();
    const QString shownPath = QDir::toNativeSeparators(path);
    connect(rowsExport, &LogExport::finished, this, [this, tab, shownPath](int rows) {
        notifDockWidget->appendMessage(
            tr("Экспортировано строк: %1, файл %2").arg(rows).arg(shownPath), tab);
        statusBar()->showMessage(tr("Экспорт завершён"), 2000);
    });
    // Kept in a variable because it has two users: the failed() signal during writing, and the
    // branch below for a start() that returns false without a signal.
    auto failed = [this, tab, shownPath](const QString &reason) {
        notifDockWidget->appendMessage(
            tr("Экспорт в файл %1 не выполнен: %2").arg(shownPath, reason), tab);
        statusBar()->clearMessage();
        QMessageBox::warning(this, tr("Экспорт"),
                             tr("Не удалось записать файл %1:\n%2.").arg(shownPath, reason));
    };
    connect(rowsExport, &LogExport::failed, this, failed);
    // Emitted from the export's destructor when its window closes during writing, so the handler
    // touches neither the form nor the export.
    connect(rowsExport, &LogExport::abandoned, this, [this, tab, shownPath] {
        notifDockWidget->appendMessage(tr("Экспорт в файл %1 прерван: окно закрыто").arg(shownPath),
                                       tab);
        statusBar()->clearMessage();
    });
    QString reason;
    // The export goes before the failure is reported, because the message box runs an event loop.
    // `reason` is a local string and outlives it.
    if (!rowsExport->start(path, LogExport::formatOf(path, filter), reason)) {
        delete rowsExport;
        failed(reason);
        return;
    }
    // Shown without a timeout, so that it can stand until one of the handlers above replaces or
    // clears it. No slice has run yet, since the first waits for the event loop, so the export is
    // still there to ask.
    statusBar()->showMessage(tr("Экспорт строк: %1...").arg(rowsExport->rowCount()));
}

void MainWindow::printToNotifDockWidget(QString messasge, QString tilte)
{
    notifDockWidget->appendMessage(messasge, tilte);
}

void MainWindow::restoreWindowGeometry()
{
    // The organization and application names are set in makeApplication(), which must run first.
    // storeWindowGeometry() has to use the same pair and the same "geometry" key.
    QSettings settings(QCoreApplication::organizationName(), QCoreApplication::applicationName());
    const QByteArray geometry = settings.value("geometry", QByteArray()).toByteArray();
    // Nothing stored yet: the window is sized from the work area of its screen instead.
    if (geometry.isEmpty()) {
        const QRect first = firstRunGeometry(QApplication::desktop()->availableGeometry(this));
        resize(first.size());
        move(first.topLeft());
    } else {
        restoreGeometry(geometry);
    }
    // Left to itself the dock takes its largest height, a third of a small screen's window:
    // a fifth of it leaves the device windows their rows.
    resizeDocks({notifDockWidget}, {std::min(notifDockWidget->maximumHeight(), height() / 5)},
                Qt::Vertical);
}

// A work area of 1920x1040 at (0, 40) gives a size of 1536x832 and margins of 192 and 104, so the
// window lands at (192, 144). Adding the area's own corner keeps it on the right screen and clear
// of panels.
QRect MainWindow::firstRunGeometry(const QRect &available)
{
    // Room for a device window's columns and rows, centred on the screen's work area.
    const QSize size(available.width() * 4 / 5, available.height() * 4 / 5);
    return QRect(available.topLeft()
                     + QPoint((available.width() - size.width()) / 2,
                              (available.height() - size.height()) / 2),
                 size);
}

void MainWindow::storeWindowGeometry()
{
    QSettings settings(QCoreApplication::organizationName(), QCoreApplication::applicationName());
    settings.setValue("geometry", saveGeometry());
}

// Each sub-window is asked to close and may refuse. If one is left, the main window stays open as
// well, though those that did close are gone; the geometry is stored just when closing goes ahead.
void MainWindow::closeEvent(QCloseEvent *event)
{
    subWindowArea->closeAllSubWindows();
    if (subWindowArea->currentSubWindow()) {
        event->ignore();
    } else {
        storeWindowGeometry();
        event->accept();
    }
}
