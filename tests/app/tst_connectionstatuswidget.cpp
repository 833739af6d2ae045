// The status field on its own, following a live window against a device that never answers.
#include "connectedthread.h"
#include "simulator.h"

#include "connectionstatuswidget.h"
#include "packetsform.h"
#include "zvbcommunicationthread.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>

// Puts a ConnectionStatusWidget next to the windows it follows and reads its labels back by object
// name, so what is checked is the wording the user sees. The tests go from the age formatting
// alone, through showing and hiding with a file window, to a live window on a silent simulator,
// whose state text has to change from connected to no answer to paused.
class TestConnectionStatusWidget : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void ageText_data();
    void ageText();
    void hiddenWithoutWindow();
    void silentDeviceIsNoAnswer();

private:
    // A missing label gives a text such as "<no stateLabel>", so the comparison fails and names it
    // instead of crashing on null.
    static QString text(ConnectionStatusWidget &field, const char *label)
    {
        auto *shown = field.findChild<QLabel *>(QLatin1String(label));
        return shown ? shown->text() : QStringLiteral("<no %1>").arg(QLatin1String(label));
    }
};

void TestConnectionStatusWidget::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
}

void TestConnectionStatusWidget::ageText_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");
    QTest::newRow("just now") << qint64(999) << "0 с";
    QTest::newRow("under a minute") << qint64(59999) << "59 с";
    QTest::newRow("a minute") << qint64(60000) << "1 мин 00 с";
    // 187000 ms is 187 s, that is 3 min and 7 s; the seconds are padded to two digits.
    QTest::newRow("minutes") << qint64(187000) << "3 мин 07 с";
    QTest::newRow("an hour") << qint64(3600000) << "1 ч 00 мин";
    // 86700 s is 24 h and 300 s: hours run on past a day, and the seconds are dropped.
    QTest::newRow("a day") << qint64(86700000) << "24 ч 05 мин";
}

void TestConnectionStatusWidget::ageText()
{
    QFETCH(qint64, ms);
    QFETCH(QString, text);
    QCOMPARE(ConnectionStatusWidget::ageText(ms), text);
}

void TestConnectionStatusWidget::hiddenWithoutWindow()
{
    QWidget bar;
    auto *field = new ConnectionStatusWidget(&bar);
    bar.show();
    // Showing the parent also shows its children unless they were hidden explicitly, so the field
    // must have hidden itself.
    QVERIFY(!field->isVisible());

    auto *form = new PacketsForm;
    field->follow(form);
    QVERIFY(field->isVisible());
    QCOMPARE(text(*field, "stateLabel"), QString("Файл"));
    QCOMPARE(text(*field, "rowsLabel"), QString("Строк: 0"));

    delete form;
    QTRY_VERIFY(!field->isVisible());
    QVERIFY(!field->followed());
}

void TestConnectionStatusWidget::silentDeviceIsNoAnswer()
{
    Simulator device({"--silent", "--quiet"});
    QVERIFY2(device.start(), qPrintable(device.errorString()));
    ZVBCommunicationThread *thread = connectedThread(device.port());
    if (!thread)
        QFAIL("no connection");
    PacketsForm form(thread);
    ConnectionStatusWidget field;
    field.follow(&form);
    field.show();
    QCOMPARE(text(field, "stateLabel"), QString("Подключено"));
    QCOMPARE(text(field, "rowsLabel"), QString("Строк: 0"));
    QCOMPARE(text(field, "errorsLabel"), QString("Ошибок: 0"));
    QCOMPARE(text(field, "replyLabel"), QString("Ответов не было"));

    // The poll waits 5 s for an answer, then the thread reports the time-out; the line stays up.
    const QTime before = QTime::currentTime();
    QTRY_VERIFY_WITH_TIMEOUT(text(field, "errorsLabel") == "Ошибок: 1", 10000);
    const QString state = text(field, "stateLabel");
    QVERIFY2(state.startsWith("Нет ответа с "), qPrintable(state));
    // Split at spaces, "Нет ответа с 12:34:56" has the time as section 3, counted from 0.
    const QTime since = QTime::fromString(state.section(' ', 3), "hh:mm:ss");
    // The label has whole seconds only. A start at 12:00:00.700 is therefore cut to 12:00:00, or a
    // label of that same second would seem too early.
    QVERIFY2(since.isValid() && since >= before.addMSecs(-before.msec())
                 && since <= QTime::currentTime(),
             qPrintable(state));
    // The time-out counts as an error but not as a reply.
    QCOMPARE(text(field, "replyLabel"), QString("Ответов не было"));

    // Paused, the field says so first.
    form.findChild<QAbstractButton *>("playCheckBox")->click();
    QCOMPARE(text(field, "stateLabel"), QString("Пауза"));
}

QTEST_MAIN(TestConnectionStatusWidget)
#include "tst_connectionstatuswidget.moc"
