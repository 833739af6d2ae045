/*
 * Drives the main window's connect command as a user would and checks what each run leaves behind.
 * Triggering the action blocks while the modal dialog is open, so a test first schedules its
 * answers with whenModal and when, which run from the dialog's event loop and store what they see
 * in locals; the checks follow once the trigger has returned. Around each test, init builds empty
 * settings, an object tracker and a new window, and cleanup takes them down while counting
 * leftover connection threads.
 */
#include "apptest.h"
#include "connectiondialog.h"
#include "fakedevice.h"
#include "mainwindow.h"
#include "notifdockwidget.h"
#include "packetsform.h"
#include "simulator.h"
#include "zvbcommunicationthread.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTcpServer>
#include <QTest>
#include <QTextEdit>

using namespace apptest;

// What the user saw of one run of the connect command.
struct DialogRun {
    bool opened = false;
    QString host, port;
    QString title;
    QSize size;
    bool fixedSize = false;
    // Starts true, unlike the other flags, because the test wants it false: a callback that never
    // ran then fails the check.
    bool helpButton = true;
    QString status;
    bool fieldsGone = false;
    bool waitCursor = false;
    bool buttonDisabledWhileConnecting = false;
    QString warningTitle, warningText;
    bool buttonBackAfterWarning = false;
    bool arrowCursorAfterWarning = false;
    QString fieldsAfterWarning;
};

class TestConnectionDialog : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void firstStartThenCancel();
    void connects_data();
    void connects();
    void failureIsShownAndCanBeRetried_data();
    void failureIsShownAndCanBeRetried();
    void cancelWhileTheHostDoesNotAnswer();

private:
    int dockTabs() const;
    QStringList dockLines(const QString &tab) const;

    // Holds the settings files of the whole run, so it is a member and outlives each test's
    // window.
    QTemporaryDir settingsDir;
    MainWindow *window = nullptr;
    // Created before the window and deleted after it, so that it sees threads both start and end.
    ObjectTracker *objects = nullptr;
};

void TestConnectionDialog::initTestCase()
{
    QVERIFY(settingsDir.isValid());
    setUpApplication(settingsDir);
}

// Settings are cleared before the window exists, so no host or port saved by one test is offered
// in the next.
void TestConnectionDialog::init()
{
    clearSettings();
    objects = new ObjectTracker;
    window = new MainWindow;
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
}

// The order matters: sub-windows go while the dock still exists, then the window, and only then
// are threads counted, so one that outlives its window shows up. The tracker goes last because the
// count needs it.
void TestConnectionDialog::cleanup()
{
    QVERIFY(closeAllSubWindows(window->findChild<QMdiArea *>()));
    delete window;
    window = nullptr;
    QCOMPARE(objects->count<ZVBCommunicationThread>(), 0);
    delete objects;
    objects = nullptr;
}

int TestConnectionDialog::dockTabs() const
{
    return window->findChild<NotifDockWidget *>()->findChild<QTabWidget *>()->count();
}

QStringList TestConnectionDialog::dockLines(const QString &tab) const
{
    // The qualification is needed: inside the class the member's own name hides the template that
    // the using directive brings in.
    return apptest::dockLines<NotifDockWidget>(window, tab);
}

// Finds a field by object name; the result is null once the dialog has dropped its fields, so
// callers that use it directly must run before the connection succeeds.
static QLineEdit *field(QWidget *dialog, const char *name)
{
    return dialog->findChild<QLineEdit *>(name);
}

// Copies everything by value while the dialog is open, since the checks run after it has closed.
static void look(QWidget *dialog, DialogRun &run)
{
    run.opened = true;
    run.title = dialog->windowTitle();
    run.size = dialog->size();
    // Equal minimum and maximum sizes leave the user nothing to resize.
    run.fixedSize = dialog->minimumSize() == dialog->maximumSize();
    run.helpButton = dialog->windowFlags().testFlag(Qt::WindowContextHelpButtonHint);
    run.host = field(dialog, "hostNameLineEdit")->text();
    run.port = field(dialog, "portLineEdit")->text();
}

void TestConnectionDialog::firstStartThenCancel()
{
    DialogRun run;
    whenModal([&run](QWidget *dialog) {
        look(dialog, run);
        QTest::mouseClick(dialog->findChild<QPushButton *>("cancelBtn"), Qt::LeftButton);
    });
    actionWithText(window, "Подключиться")->trigger();

    // Checked first: if no dialog was answered, the values below would be mere defaults.
    QVERIFY(run.opened);
    QCOMPARE(run.title, QString("Подключение к ZVB"));
    QCOMPARE(run.size, QSize(300, 200));
    QVERIFY(run.fixedSize);
    QVERIFY(!run.helpButton);
    QCOMPARE(run.host, QString());
    QCOMPARE(run.port, QString("50200"));

    // Nothing is left of the attempt: no window, no message, no thread, no settings.
    QVERIFY(window->findChild<QMdiArea *>()->subWindowList().isEmpty());
    QCOMPARE(dockTabs(), 0);
    QCOMPARE(objects->count<ZVBCommunicationThread>(), 0);
    // An invalid variant means that the key is absent, which is stricter than an empty value.
    QVERIFY(!setting("host_name").isValid());
    QVERIFY(!setting("port").isValid());
}

void TestConnectionDialog::connects_data()
{
    QTest::addColumn<QString>("portPrefix");
    QTest::addColumn<bool>("cancelAtOnce");

    QTest::newRow("closes by itself") << QString() << false;
    // The prefix turns a port such as 40001 into 040001: the same number to connect to, but a
    // different text to save and offer again.
    QTest::newRow("leading zero kept, cancel at once") << QString("0") << true;
}

void TestConnectionDialog::connects()
{
    QFETCH(QString, portPrefix);
    QFETCH(bool, cancelAtOnce);

    Simulator simulator({"--rate", "50"});
    QVERIFY2(simulator.start(), qPrintable(simulator.errorString()));
    const QString portText = portPrefix + QString::number(simulator.port());

    DialogRun run;
    QVariant hostWritten, portWritten, hostAfterSecondSignal;
    QString lateWarning;
    // Starts true so that the final check fails if the late error was never handled.
    bool buttonAfterLateError = true;
    QPointer<QWidget> dialogSeen;
    whenModal([&](QWidget *dialog) {
        dialogSeen = dialog;
        // The guarded pointer turns null when the field is destroyed, which the wait further down
        // uses as its signal.
        QPointer<QLineEdit> host = field(dialog, "hostNameLineEdit");
        field(dialog, "hostNameLineEdit")->setText("127.0.0.1");
        field(dialog, "portLineEdit")->setText(portText);
        auto *button = dialog->findChild<QPushButton *>("connectionBtn");
        QTest::mouseClick(button, Qt::LeftButton);
        // Read straight after the click, before control returns to the event loop and the outcome
        // can be handled.
        run.waitCursor = dialog->cursor().shape() == Qt::WaitCursor;
        run.buttonDisabledWhileConnecting = !button->isEnabled();
        auto *status = dialog->findChild<QLabel *>("statusLabel");
        // The test's locals may be captured by reference, as they live until the trigger returns.
        // The dialog and its widgets are copied, because the enclosing callback has ended by the
        // time this one runs.
        when([status] { return status->text() == "Соединение установлено!"; },
             [&, dialog, host, status, button] {
                 run.status = status->text();
                 hostWritten = setting("host_name");
                 portWritten = setting("port");
                 // A second connected() must neither touch the fields nor save again.
                 {
                     QSettings settings(QCoreApplication::organizationName(),
                                        QCoreApplication::applicationName());
                     settings.setValue("host_name", "marker");
                 }
                 QMetaObject::invokeMethod(dialog, "connected", Qt::QueuedConnection);
                 when([host] { return host.isNull(); },
                      [&, dialog, host, button] {
                          run.fieldsGone = host.isNull()
                                           && !dialog->findChild<QLabel *>("spaceLabel")
                                           && !dialog->findChild<QLineEdit *>("portLineEdit");
                          hostAfterSecondSignal = setting("host_name");
                          {
                              QSettings settings(QCoreApplication::organizationName(),
                                                 QCoreApplication::applicationName());
                              // Puts the real host back, because the dialog opened at the end of
                              // this test must offer it.
                              settings.setValue("host_name", hostWritten);
                          }
                          // Stays true only if the button was disabled both right after the click
                          // and after the fields went.
                          run.buttonDisabledWhileConnecting =
                              run.buttonDisabledWhileConnecting && !button->isEnabled();
                          if (!cancelAtOnce)
                              return;
                          // A connection lost while the dialog still shows its success must
                          // not bring the button back: its fields are gone.
                          QMetaObject::invokeMethod(dialog, "errorOccured", Qt::QueuedConnection,
                                                    Q_ARG(QAbstractSocket::SocketError,
                                                          QAbstractSocket::RemoteHostClosedError),
                                                    Q_ARG(QString, "lost"));
                          // The connection dialog is passed as the one to skip: it is still the
                          // active modal widget until the warning appears.
                          whenModal(
                              [&, dialog, button](QWidget *box) {
                                  lateWarning = qobject_cast<QMessageBox *>(box)->text();
                                  // The box is a local of the slot: gone once the slot is done.
                                  connect(box, &QObject::destroyed, dialog, [&, dialog, button] {
                                      buttonAfterLateError = button->isEnabled();
                                      QTest::mouseClick(
                                          dialog->findChild<QPushButton *>("cancelBtn"),
                                          Qt::LeftButton);
                                  });
                                  qobject_cast<QMessageBox *>(box)->accept();
                              },
                              dialog);
                      });
             });
    });
    actionWithText(window, "Подключиться")->trigger();

    QCOMPARE(run.status, QString("Соединение установлено!"));
    QVERIFY(run.waitCursor);
    QVERIFY(run.buttonDisabledWhileConnecting);
    QVERIFY(run.fieldsGone);
    QCOMPARE(hostWritten, QVariant("127.0.0.1"));
    QCOMPARE(portWritten, QVariant(portText));
    QCOMPARE(hostAfterSecondSignal, QVariant("marker"));
    if (cancelAtOnce) {
        QCOMPARE(lateWarning, QString("lost"));
        QVERIFY(!buttonAfterLateError);
    }

    const QList<QMdiSubWindow *> subWindows = window->findChild<QMdiArea *>()->subWindowList();
    QCOMPARE(subWindows.size(), 1);
    auto *form = qobject_cast<PacketsForm *>(subWindows.first()->widget());
    QVERIFY(form);
    // Retried because the sub-window may reach its final size only after further events; it must
    // fill the whole area from the corner.
    QTRY_COMPARE(subWindows.first()->geometry(),
                 QRect(QPoint(0, 0), window->findChild<QMdiArea *>()->viewport()->size()));
    QVERIFY(form->isVisible());
    QCOMPARE(form->logFileName(), QString("127.0.0.1.zvb"));
    // Taking the first line through value() gives an empty string when the tab is missing, so the
    // comparison fails instead of the test crashing.
    QCOMPARE(dockLines("127.0.0.1.zvb").value(0),
             QString("Соединение с прибором 127.0.0.1 установлено"));
    QCOMPARE(objects->count<ZVBCommunicationThread>(), 1);
    // Rows depend on packets arriving from the simulator, hence the wait.
    QTRY_VERIFY(form->findChild<QTableWidget *>("tableWidget")->rowCount() > 0);

    // The next dialog offers what was typed; cancelling it leaves the live window alone.
    DialogRun next;
    whenModal([&next](QWidget *dialog) {
        look(dialog, next);
        dialog->close();
    });
    actionWithText(window, "Подключиться")->trigger();
    QCOMPARE(next.host, QString("127.0.0.1"));
    // Compares the text, so in the second row the leading zero must have survived saving and
    // loading.
    QCOMPARE(next.port, portText);
    QCOMPARE(window->findChild<QMdiArea *>()->subWindowList().size(), 1);
    QCOMPARE(objects->count<ZVBCommunicationThread>(), 1);
}

void TestConnectionDialog::failureIsShownAndCanBeRetried_data()
{
    QTest::addColumn<QString>("portText");
    QTest::addColumn<quint16>("triedPort");

    // A port nobody listens on: taken from a server that is then closed.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    // Read before closing, as a closed server no longer reports its port.
    const quint16 freePort = closed.serverPort();
    closed.close();

    QTest::newRow("refused") << QString::number(freePort) << freePort;
    QTest::newRow("letters give port 0") << QString("port") << quint16(0);
}

void TestConnectionDialog::failureIsShownAndCanBeRetried()
{
    QFETCH(QString, portText);
    QFETCH(quint16, triedPort);

    // The socket's own text for the same attempt.
    QTcpSocket reference;
    // A plain socket makes the same attempt first, so the expected message follows the system's
    // wording and language instead of being fixed here.
    reference.connectToHost("127.0.0.1", triedPort);
    QVERIFY(!reference.waitForConnected(5000));
    const QString expectedText = reference.errorString();

    DialogRun run;
    whenModal([&](QWidget *dialog) {
        field(dialog, "hostNameLineEdit")->setText("127.0.0.1");
        field(dialog, "portLineEdit")->setText(portText);
        auto *button = dialog->findChild<QPushButton *>("connectionBtn");
        QTest::mouseClick(button, Qt::LeftButton);
        whenModal(
            [&, dialog, button](QWidget *box) {
                run.warningTitle = box->windowTitle();
                run.warningText = qobject_cast<QMessageBox *>(box)->text();
                qobject_cast<QMessageBox *>(box)->accept();
                // The button can come back only after the warning has closed and the dialog's slot
                // has gone on, so its state is polled, not read at once.
                when([button] { return button->isEnabled(); },
                     [&, dialog, button] {
                         run.buttonBackAfterWarning = button->isEnabled();
                         run.arrowCursorAfterWarning = dialog->cursor().shape() == Qt::ArrowCursor;
                         run.fieldsAfterWarning = field(dialog, "hostNameLineEdit")->text() + ":"
                                                  + field(dialog, "portLineEdit")->text();
                         QTest::mouseClick(dialog->findChild<QPushButton *>("cancelBtn"),
                                           Qt::LeftButton);
                     });
            },
            dialog);
    });
    actionWithText(window, "Подключиться")->trigger();

    QCOMPARE(run.warningTitle, QString("Warning"));
    QCOMPARE(run.warningText, expectedText);
    QVERIFY(run.buttonBackAfterWarning);
    QVERIFY(run.arrowCursorAfterWarning);
    QCOMPARE(run.fieldsAfterWarning, "127.0.0.1:" + portText);

    QVERIFY(window->findChild<QMdiArea *>()->subWindowList().isEmpty());
    QCOMPARE(dockTabs(), 0);
    QCOMPARE(objects->count<ZVBCommunicationThread>(), 0);
    // Host and port are saved on success alone; a failed attempt must leave both keys absent.
    QVERIFY(!setting("host_name").isValid());
    QVERIFY(!setting("port").isValid());
}

// The thread sits in its connection attempt of 5000 ms: the dialog must go at once all the
// same, with the thread.
void TestConnectionDialog::cancelWhileTheHostDoesNotAnswer()
{
    StalledPort stalled;
    QVERIFY(stalled.port());
    QElapsedTimer sinceCancel;
    whenModal([&](QWidget *dialog) {
        field(dialog, "hostNameLineEdit")->setText("127.0.0.1");
        field(dialog, "portLineEdit")->setText(QString::number(stalled.port()));
        QTest::mouseClick(dialog->findChild<QPushButton *>("connectionBtn"), Qt::LeftButton);
        // The delay lets the attempt get under way. The clock starts just before the click, so it
        // measures only the cancelling.
        QTimer::singleShot(300, dialog, [&sinceCancel, dialog] {
            sinceCancel.start();
            QTest::mouseClick(dialog->findChild<QPushButton *>("cancelBtn"), Qt::LeftButton);
        });
    });
    actionWithText(window, "Подключиться")->trigger();

    QVERIFY(sinceCancel.isValid());
    // About 4700 ms of the attempt remain at the click, so a dialog that waited for the thread to
    // time out would far exceed this limit.
    QVERIFY2(sinceCancel.elapsed() < 1000, QByteArray::number(sinceCancel.elapsed()));
    QVERIFY(window->findChild<QMdiArea *>()->subWindowList().isEmpty());
    QCOMPARE(objects->count<ZVBCommunicationThread>(), 0);
    QCOMPARE(dockTabs(), 0);
}

QTEST_MAIN(TestConnectionDialog)
#include "tst_connectiondialog.moc"
