#include "notifdockwidget.h"

#include <QMainWindow>
#include <QPointer>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <QTime>

class TestNotifDockWidget : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void dockIsFixed();
    void tabsByName_data();
    void tabsByName();
    void lineIsTimeStampedMessage_data();
    void lineIsTimeStampedMessage();
    void closedTabComesBackEmptyAtTheEnd();
    void readingPositionKept();

private:
    QTabWidget *tabs() const { return dock->findChild<QTabWidget *>(); }
    QStringList titles() const;
    QStringList lines(int index) const;

    QMainWindow *window = nullptr;
    NotifDockWidget *dock = nullptr;
};

void TestNotifDockWidget::init()
{
    window = new QMainWindow;
    dock = new NotifDockWidget(window);
    window->addDockWidget(Qt::BottomDockWidgetArea, dock);
    window->resize(600, 400);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
}

void TestNotifDockWidget::cleanup()
{
    delete window;
    window = nullptr;
}

QStringList TestNotifDockWidget::titles() const
{
    QStringList result;
    for (int i = 0; i < tabs()->count(); ++i)
        result << tabs()->tabText(i);
    return result;
}

QStringList TestNotifDockWidget::lines(int index) const
{
    auto *page = qobject_cast<QTextEdit *>(tabs()->widget(index));
    return page ? page->toPlainText().split('\n') : QStringList();
}

void TestNotifDockWidget::dockIsFixed()
{
    QCOMPARE(dock->windowTitle(), QString("Уведомления"));
    QCOMPARE(dock->features(), QDockWidget::NoDockWidgetFeatures);
    QCOMPARE(window->dockWidgetArea(dock), Qt::BottomDockWidgetArea);
    QVERIFY(dock->height() <= 150);
    QVERIFY(tabs()->tabsClosable());
}

void TestNotifDockWidget::tabsByName_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("expectedTabs");
    QTest::addColumn<QList<int>>("linesPerTab");

    QTest::newRow("A B A") << QStringList{"A", "B", "A"} << QStringList{"A", "B"}
                           << QList<int>{2, 1};
    QTest::newRow("case sensitive") << QStringList{"dev.zvb", "DEV.zvb", "dev.zvb"}
                                    << QStringList{"dev.zvb", "DEV.zvb"} << QList<int>{2, 1};
    QTest::newRow("empty name is a name")
        << QStringList{"", "x", ""} << QStringList{"", "x"} << QList<int>{2, 1};
}

void TestNotifDockWidget::tabsByName()
{
    QFETCH(QStringList, names);
    QFETCH(QStringList, expectedTabs);
    QFETCH(QList<int>, linesPerTab);

    for (int i = 0; i < names.size(); ++i)
        dock->appendMessage(QString("message %1").arg(i), names[i]);

    QCOMPARE(titles(), expectedTabs);
    QCOMPARE(tabs()->currentIndex(), 0);
    for (int t = 0; t < expectedTabs.size(); ++t) {
        const QStringList tabLines = lines(t);
        QCOMPARE(tabLines.size(), linesPerTab[t]);
        // Lines keep their order of arrival.
        int previous = -1;
        for (const QString &line : tabLines) {
            const int number = line.section(' ', -1).toInt();
            QVERIFY2(number > previous, qPrintable(line));
            previous = number;
        }
    }
}

void TestNotifDockWidget::lineIsTimeStampedMessage_data()
{
    QTest::addColumn<QString>("message");
    QTest::newRow("text") << QString("Приём данных остановлен");
    QTest::newRow("empty") << QString();
    QTest::newRow("leading blanks kept") << QString("  x");
}

void TestNotifDockWidget::lineIsTimeStampedMessage()
{
    QFETCH(QString, message);

    const QTime before = QTime::currentTime();
    dock->appendMessage(message, "tab");
    const QTime after = QTime::currentTime();

    const QStringList tabLines = lines(0);
    QCOMPARE(tabLines.size(), 1);
    const QString line = tabLines.first();
    const QRegularExpression stamp("^(\\d{2}:\\d{2}:\\d{2}\\.\\d{3}):  ");
    const QRegularExpressionMatch match = stamp.match(line);
    QVERIFY2(match.hasMatch(), qPrintable(line));
    QCOMPARE(line.mid(match.capturedLength()), message);

    const QTime stamped = QTime::fromString(match.captured(1), "hh:mm:ss.zzz");
    QVERIFY(stamped.isValid());
    if (before <= after) // not across midnight
        QVERIFY(stamped >= before.addMSecs(-1) && stamped <= after.addMSecs(1));
}

void TestNotifDockWidget::closedTabComesBackEmptyAtTheEnd()
{
    dock->appendMessage("first", "A");
    dock->appendMessage("other", "B");
    QPointer<QWidget> oldPage = tabs()->widget(0);

    emit tabs()->tabCloseRequested(0);
    QCOMPARE(titles(), QStringList{"B"});

    dock->appendMessage("second", "A");
    QCOMPARE(titles(), (QStringList{"B", "A"}));
    const QStringList tabLines = lines(1);
    QCOMPARE(tabLines.size(), 1);
    QVERIFY(tabLines.first().endsWith(":  second"));

    // The closed page with its lines does not linger until the program ends.
    QTRY_VERIFY(oldPage.isNull());
}

void TestNotifDockWidget::readingPositionKept()
{
    for (int i = 0; i < 100; ++i)
        dock->appendMessage(QString("line %1").arg(i), "A");
    auto *page = qobject_cast<QTextEdit *>(tabs()->widget(0));
    QScrollBar *bar = page->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());

    // At the end, the view follows the new line.
    const int oldMaximum = bar->maximum();
    dock->appendMessage("follows", "A");
    QVERIFY(bar->maximum() > oldMaximum);
    QCOMPARE(bar->value(), bar->maximum());

    // Scrolled up, the view stays where the user is reading.
    const int readingAt = bar->maximum() / 3;
    bar->setValue(readingAt);
    dock->appendMessage("stays", "A");
    dock->appendMessage("still stays", "A");
    QCOMPARE(bar->value(), readingAt);
}

QTEST_MAIN(TestNotifDockWidget)
#include "tst_notifdockwidget.moc"
