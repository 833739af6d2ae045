/*
 * Puts a dock widget into a real, visible main window, feeds it messages by tab name and checks
 * what a user would see: tab titles, lines of text and scroll position. Qt Test calls init() and
 * cleanup() around each test function and each data row, so a case starts with a new window and no
 * tabs. Results are read back from the child widgets instead of from the dock's own state, so the
 * page type and the line format are part of what is tested. Message texts are often numbered,
 * because equal neighbours in a tab share one line.
 */
#include "notifdockwidget.h"

#include <QMainWindow>
#include <QPointer>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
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
    void repeatsUpdateTheirLine_data();
    void repeatsUpdateTheirLine();
    void keepsTheLastLines();
    void readingPositionKeptWhileLinesGo();
    void readOnly();

private:
    // Found by type, not by object name, so a second QTabWidget inside the dock would make the
    // result ambiguous. Callers use it at once, even before the first message, so the dock must
    // have its tab widget from construction on.
    QTabWidget *tabs() const { return dock->findChild<QTabWidget *>(); }
    QStringList titles() const;
    QStringList lines(int index) const;

    QMainWindow *window = nullptr;
    // Child of window and deleted with it, so it is valid only between init() and cleanup().
    NotifDockWidget *dock = nullptr;
};

void TestNotifDockWidget::init()
{
    window = new QMainWindow;
    dock = new NotifDockWidget(window);
    window->addDockWidget(Qt::BottomDockWidgetArea, dock);
    // The size limits how many lines fit: the scrolling tests need 100 lines to overflow the page.
    window->resize(600, 400);
    window->show();
    // Heights and scroll ranges are only meaningful once the window is really laid out on screen.
    QVERIFY(QTest::qWaitForWindowExposed(window));
}

void TestNotifDockWidget::cleanup()
{
    // Deletes the dock and its tabs too, since the window is their ancestor.
    delete window;
    window = nullptr;
}

// The position in the list is the tab index, so titles().indexOf() can be passed on to lines().
QStringList TestNotifDockWidget::titles() const
{
    QStringList result;
    for (int i = 0; i < tabs()->count(); ++i)
        result << tabs()->tabText(i);
    return result;
}

// Splits the page's plain text at line breaks. A page without text gives one empty string, while a
// wrong index or a page that is no QTextEdit gives an empty list, so a size check tells the two
// apart.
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
    // Entry t belongs to entry t of expectedTabs.
    QTest::addColumn<QList<int>>("linesPerTab");

    // "message 0" and "message 2" go to A and "message 1" to B, hence the counts 2 and 1.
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

    // The number makes each text different. With equal texts the two messages for A would be
    // neighbours in that tab and be folded into one line, and the count of 2 would fail.
    for (int i = 0; i < names.size(); ++i)
        dock->appendMessage(QString("message %1").arg(i), names[i]);

    QCOMPARE(titles(), expectedTabs);
    // Tabs added later must not take the view away from the first one.
    QCOMPARE(tabs()->currentIndex(), 0);
    for (int t = 0; t < expectedTabs.size(); ++t) {
        const QStringList tabLines = lines(t);
        QCOMPARE(tabLines.size(), linesPerTab[t]);
        // Lines keep their order of arrival.
        int previous = -1;
        for (const QString &line : tabLines) {
            // The number is the last word of the line, after the time stamp. Starting from -1 lets
            // message 0 pass.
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
    // A null QString compares equal to the empty rest of the line after the stamp.
    QTest::newRow("empty") << QString();
    QTest::newRow("leading blanks kept") << QString("  x");
}

void TestNotifDockWidget::lineIsTimeStampedMessage()
{
    QFETCH(QString, message);

    // The stamp is taken somewhere inside appendMessage(), so the two clock readings around it
    // bound its value.
    const QTime before = QTime::currentTime();
    dock->appendMessage(message, "tab");
    const QTime after = QTime::currentTime();

    const QStringList tabLines = lines(0);
    QCOMPARE(tabLines.size(), 1);
    const QString line = tabLines.first();
    // Takes exactly two blanks after the colon. For the message "  x" the line holds four, and the
    // last two must remain as part of the message.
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
    // QPointer turns null when the page is destroyed, which a plain pointer could not show.
    QPointer<QWidget> oldPage = tabs()->widget(0);

    // Stands for a click on the tab's close button. QTabWidget only emits this signal and removes
    // nothing itself, so the dock's own handler is what runs here.
    emit tabs()->tabCloseRequested(0);
    QCOMPARE(titles(), QStringList{"B"});

    dock->appendMessage("second", "A");
    // A is a new tab behind B now, so its lines are at index 1.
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
    // Without a scroll range, value and maximum would both be 0 and the checks below would prove
    // nothing.
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());

    // At the end, the view follows the new line.
    const int oldMaximum = bar->maximum();
    dock->appendMessage("follows", "A");
    // The range has to grow first; otherwise an unmoved view would also pass the next check.
    QVERIFY(bar->maximum() > oldMaximum);
    QCOMPARE(bar->value(), bar->maximum());

    // Scrolled up, the view stays where the user is reading.
    const int readingAt = bar->maximum() / 3;
    // A third of the way down is clearly away from the end, so the view must not follow new lines.
    bar->setValue(readingAt);
    dock->appendMessage("stays", "A");
    dock->appendMessage("still stays", "A");
    QCOMPARE(bar->value(), readingAt);
}

void TestNotifDockWidget::repeatsUpdateTheirLine_data()
{
    // In the expected lines %1 stands for the time of the last repeat, which is known only after
    // the run.
    QTest::addColumn<QStringList>("messages"); // "tab|message"
    QTest::addColumn<QStringList>("expected"); // the lines of tab A after the time stamp

    QTest::newRow("three times") << QStringList{"A|Error: Connection refused",
                                                "A|Error: Connection refused",
                                                "A|Error: Connection refused"}
                                 << QStringList{"Error: Connection refused (×3, последнее %1)"};
    QTest::newRow("another between")
        << QStringList{"A|x", "A|y", "A|x"} << QStringList{"x", "y", "x"};
    // The count starts again with each new text, so x and y both reach 2.
    QTest::newRow("runs of two") << QStringList{"A|x", "A|x", "A|y", "A|y"}
                                 << QStringList{"x (×2, последнее %1)", "y (×2, последнее %1)"};
    // Only the line before it in the same tab counts.
    QTest::newRow("another tab between")
        << QStringList{"A|x", "B|x", "A|x"} << QStringList{"x (×2, последнее %1)"};
    QTest::newRow("case differs") << QStringList{"A|x", "A|X"} << QStringList{"x", "X"};
    // The blank before the bracket stays although the message before it is empty.
    QTest::newRow("empty messages")
        << QStringList{"A|", "A|"} << QStringList{" (×2, последнее %1)"};
    // The whole message is compared, but the count goes to the end of its last line: "one" stays
    // as it is and "two" gets ×2.
    QTest::newRow("with a line break") << QStringList{"A|one\ntwo", "A|one\ntwo", "A|three"}
                                       << QStringList{"one", "two (×2, последнее %1)", "three"};
}

void TestNotifDockWidget::repeatsUpdateTheirLine()
{
    QFETCH(QStringList, messages);
    QFETCH(QStringList, expected);

    const QTime before = QTime::currentTime();
    QString firstStamp;
    for (const QString &entry : messages) {
        // Only the first bar separates: "A|" gives tab A and an empty message.
        dock->appendMessage(entry.section('|', 1), entry.section('|', 0, 0));
        // Taken after the first message only, before a repeat can touch the line. Each row starts
        // with tab A, so it is at index 0, and hh:mm:ss.zzz is 12 characters long.
        if (firstStamp.isEmpty())
            firstStamp = lines(0).first().left(12);
    }
    const QTime after = QTime::currentTime();

    const QStringList tabLines = lines(titles().indexOf("A"));
    QCOMPARE(tabLines.size(), expected.size());
    // The line keeps the time of the first message; the last one's time is in its count.
    QCOMPARE(tabLines.first().left(12), firstStamp);
    const QRegularExpression stamp("^\\d{2}:\\d{2}:\\d{2}\\.\\d{3}:  ");
    for (int i = 0; i < expected.size(); ++i) {
        QString line = tabLines[i];
        const QRegularExpressionMatch match = stamp.match(line);
        // Only the first line of a message has a stamp; the one line allowed without it is "two",
        // after "one".
        if (match.hasMatch())
            line = line.mid(match.capturedLength());
        else
            QVERIFY2(i > 0 && expected[i - 1] == "one", qPrintable(line)); // a message's 2nd line
        if (!expected[i].contains("%1")) {
            QCOMPARE(line, expected[i]);
            continue;
        }
        const QRegularExpressionMatch last =
            QRegularExpression("(\\d{2}:\\d{2}:\\d{2})\\)$").match(line);
        QVERIFY2(last.hasMatch(), qPrintable(line));
        // The time found in the line is put into the expected text, so the rest is compared
        // exactly; the time itself is checked below.
        QCOMPARE(line, expected[i].arg(last.captured(1)));
        const QTime lastTime = QTime::fromString(last.captured(1), "hh:mm:ss");
        // The count shows whole seconds, so the lower bound is cut to its second: with before at
        // 10:00:05.700, a shown 10:00:05 must still pass.
        if (before <= after) // not across midnight
            QVERIFY(lastTime >= before.addMSecs(-before.msec()) && lastTime <= after);
    }
}

void TestNotifDockWidget::keepsTheLastLines()
{
    // Of 10025 messages, numbers 0 to 24 go and 25 to 10024 stay. With the notice about removed
    // lines on top, that makes 10001 lines, the oldest kept message being at index 1.
    const int extra = 25;
    for (int i = 0; i < 10000 + extra; ++i)
        dock->appendMessage(QString("message %1").arg(i), "A");
    dock->appendMessage("other tab", "B");

    const QStringList tabLines = lines(0);
    QCOMPARE(tabLines.size(), 10001);
    QCOMPARE(tabLines.first(),
             QString("Удалено ранних строк: %1 (вкладка хранит последние 10000)").arg(extra));
    QVERIFY2(tabLines.at(1).endsWith(":  message 25"), qPrintable(tabLines.at(1)));
    QVERIFY2(tabLines.last().endsWith(":  message 10024"), qPrintable(tabLines.last()));
    // Repeats are one line, and the other tab keeps its own.
    dock->appendMessage("message 10024", "A");
    QCOMPARE(lines(0).size(), 10001);
    QCOMPARE(lines(1).size(), 1);
}

// The lines that go are above the reader: the line at the top of the view stays there.
void TestNotifDockWidget::readingPositionKeptWhileLinesGo()
{
    // Fills the tab exactly to its limit without losing a line, so each of the 40 messages below
    // pushes one out.
    for (int i = 0; i < 10000; ++i)
        dock->appendMessage(QString("message %1").arg(i), "A");
    auto *page = qobject_cast<QTextEdit *>(tabs()->widget(0));
    QScrollBar *bar = page->verticalScrollBar();
    QCOMPARE(bar->value(), bar->maximum());
    bar->setValue(bar->maximum() / 2);
    // The text at the top of the view is remembered instead of the scroll value, because the value
    // has to change when lines above are removed.
    const QString reading = page->cursorForPosition(QPoint(4, 4)).block().text();
    // An empty line here could match another empty line later and hide a jump.
    QVERIFY(reading.contains("message "));

    for (int i = 0; i < 40; ++i)
        dock->appendMessage(QString("new %1").arg(i), "A");
    QVERIFY(lines(0).first().startsWith("Удалено ранних строк: 40 "));
    QCOMPARE(page->cursorForPosition(QPoint(4, 4)).block().text(), reading);
}

void TestNotifDockWidget::readOnly()
{
    dock->appendMessage("first", "A");
    auto *page = qobject_cast<QTextEdit *>(tabs()->widget(0));
    QVERIFY(page->isReadOnly());
    const QString before = page->toPlainText();
    page->setFocus();
    // Typing, Backspace and Return would each change the text of an editable page.
    QTest::keyClicks(page, "typed");
    QTest::keyClick(page, Qt::Key_Backspace);
    QTest::keyClick(page, Qt::Key_Return);
    QCOMPARE(page->toPlainText(), before);
    // What it shows can still be selected and copied.
    QVERIFY(page->textInteractionFlags() & Qt::TextSelectableByKeyboard);
    QTest::keyClick(page, Qt::Key_A, Qt::ControlModifier);
    // selectedText() marks line breaks with a different character than toPlainText(), so this
    // comparison works because the page has a single line.
    QCOMPARE(page->textCursor().selectedText(), before);
}

// The class with Q_OBJECT is defined in this .cpp file, so the generated .moc has to be included
// after it.
QTEST_MAIN(TestNotifDockWidget)
#include "tst_notifdockwidget.moc"
