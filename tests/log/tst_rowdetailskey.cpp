// Enter on a row of the device window's table opens the details box of that row, the same box
// a double-click on its description opens.
#include "logfixtures.h"

#include "packetsform.h"
#include "zvbcommunicationthread.h"

#include <QFile>
#include <QMessageBox>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace fixtures;

namespace {

// A box's title and text, copied out so that they can still be compared after closeBoxes has
// deleted the box itself.
struct Box {
    QString title;
    QString text;
    bool operator==(const Box &other) const { return title == other.title && text == other.text; }
};

// Counts the message boxes that are children of the form at any depth. A hidden one is left out,
// so a box that was closed but not yet deleted does not count as open.
QList<Box> boxesOf(PacketsForm *form)
{
    QList<Box> boxes;
    for (QMessageBox *box : form->findChildren<QMessageBox *>()) {
        if (box->isVisible())
            boxes << Box{box->windowTitle(), box->text()};
    }
    return boxes;
}

// Deletes at once, not by deleteLater, so that boxesOf called right after it starts from none.
void closeBoxes(PacketsForm *form)
{
    qDeleteAll(form->findChildren<QMessageBox *>());
}

// A press and a release, then the double click, as a user's two clicks arrive.
void doubleClick(QTableWidget *table, int row, int column)
{
    // visualRect gives viewport coordinates, so the clicks go to the viewport and not to the table
    // itself.
    const QPoint pos = table->visualRect(table->model()->index(row, column)).center();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, pos);
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, pos);
}

// Rows 0, 1 and 2 in this order. The last one, made with 9 and the byte ff, is the row that
// inAFileWindow expects as id = 9 with buffer FF.
const QByteArray threeRows =
    traffic(2, 7, 501, "\x01\x03") + connection(8, "10.1.1.1", 5000) + traffic(6, 9, 502, "\xff");

} // namespace

namespace QTest {
// Lets a failed QCOMPARE print the boxes. Qt Test frees the result with delete[], which is why the
// text is returned through qstrdup.
template <>
char *toString(const Box &box)
{
    return qstrdup(qPrintable(box.title + " / " + box.text));
}
} // namespace QTest

// Each test makes its own form, and boxes are searched for under that form, so a box left open by
// one test is not counted in the next.
class TestRowDetailsKey : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void keyOpensTheRowsBox_data();
    void keyOpensTheRowsBox();
    void inAFileWindow();
    void nothingWithoutSelectedRow();
    void nothingForARowWithoutId();
    void heldKeyOpensOneBox();
};

void TestRowDetailsKey::initTestCase()
{
    // Test mode points the writable standard locations at separate folders, away from the user's
    // own files.
    QStandardPaths::setTestModeEnabled(true);
}

void TestRowDetailsKey::keyOpensTheRowsBox_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");

    // Columns 0 to 6 on row 1: the key has to work wherever the current cell is, not just on the
    // description in column 6.
    for (int column = 0; column < 7; ++column)
        QTest::addRow("Return, column %d", column)
            << int(Qt::Key_Return) << Qt::KeyboardModifiers() << 1 << column;
    // The keypad's Enter arrives with KeypadModifier set, so a handler that demands no modifiers
    // at all would miss it.
    QTest::newRow("Enter of the keypad")
        << int(Qt::Key_Enter) << Qt::KeyboardModifiers(Qt::KeypadModifier) << 2 << 3;
    QTest::newRow("Enter, first row") << int(Qt::Key_Enter) << Qt::KeyboardModifiers() << 0 << 0;
}

// Takes the box of a double click as the expected value and then compares the key's box with it,
// so the test holds no box texts of its own.
void TestRowDetailsKey::keyOpensTheRowsBox()
{
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(int, row);
    QFETCH(int, column);

    // A thread that is never started: replies are fed by hand.
    std::unique_ptr<PacketsForm> form(new PacketsForm(new ZVBCommunicationThread));
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    feed(form.get(), threeRows);
    QTableWidget *table = tableOf(form.get());

    doubleClick(table, row, 6);
    const QList<Box> byClick = boxesOf(form.get());
    QCOMPARE(byClick.size(), 1);
    // Without this the box of the double click would still be open and be counted together with
    // the key's box.
    closeBoxes(form.get());

    table->setFocus();
    table->setCurrentCell(row, column);
    QTest::keyClick(table, Qt::Key(key), modifiers);
    QCOMPARE(boxesOf(form.get()), byClick);
    // The box must not be modal: the window stays usable while it is open.
    QVERIFY(!QApplication::activeModalWidget());
}

void TestRowDetailsKey::inAFileWindow()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath("rows.zvb"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(threeRows);
    // Closing flushes the buffered bytes, so loadLogFile reads the complete log.
    file.close();
    PacketsForm form;
    QVERIFY(form.loadLogFile(file.fileName()));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QTableWidget *table = tableOf(&form);

    // Pressed on the table's neighbours the key does nothing.
    table->setCurrentCell(2, 4);
    // Row 2 is already current here, so a shortcut that covered the whole window would open its
    // box. None may appear.
    QTest::keyClick(form.findChild<QWidget *>("autoScrollCheckBox"), Qt::Key_Return);
    QCOMPARE(boxesOf(&form).size(), 0);

    table->setFocus();
    QTest::keyClick(table, Qt::Key_Return);
    QCOMPARE(boxesOf(&form), (QList<Box>{{"Описание сообщения (id = 9)", "Буфер: FF"}}));
}

void TestRowDetailsKey::nothingWithoutSelectedRow()
{
    std::unique_ptr<PacketsForm> form(new PacketsForm(new ZVBCommunicationThread));
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    feed(form.get(), threeRows);
    QTableWidget *table = tableOf(form.get());
    table->setFocus();
    table->setCurrentCell(1, 2);
    // Clears the selection but leaves cell (1, 2) current, so a handler that looked at the current
    // row alone would open a box here.
    table->clearSelection();
    QTest::keyClick(table, Qt::Key_Return);
    QCOMPARE(boxesOf(form.get()).size(), 0);

    // An empty table.
    PacketsForm empty;
    empty.show();
    tableOf(&empty)->setFocus();
    QTest::keyClick(tableOf(&empty), Qt::Key_Return);
    QCOMPARE(boxesOf(&empty).size(), 0);
}

void TestRowDetailsKey::nothingForARowWithoutId()
{
    PacketsForm form;
    form.show();
    QTableWidget *table = tableOf(&form);
    table->setRowCount(1);
    // The one item is in column 6 and the row's other cells have none, so there is no id to put in
    // a title.
    table->setItem(0, 6, new QTableWidgetItem(QStringLiteral("Буфер: 01")));
    table->setFocus();
    table->setCurrentCell(0, 6);
    QTest::keyClick(table, Qt::Key_Return);
    QCOMPARE(boxesOf(&form).size(), 0);
}

void TestRowDetailsKey::heldKeyOpensOneBox()
{
    std::unique_ptr<PacketsForm> form(new PacketsForm(new ZVBCommunicationThread));
    form->show();
    feed(form.get(), threeRows);
    QTableWidget *table = tableOf(form.get());
    table->setFocus();
    table->setCurrentCell(0, 1);
    QTest::keyPress(table, Qt::Key_Return);
    for (int i = 0; i < 3; ++i) {
        // Built by hand to set the last argument, the auto-repeat flag, as the system does while a
        // key is held. One press and three repeats must leave one box.
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
        QApplication::sendEvent(table, &repeat);
    }
    QTest::keyRelease(table, Qt::Key_Return);
    QCOMPARE(boxesOf(form.get()).size(), 1);
}

QTEST_MAIN(TestRowDetailsKey)
#include "tst_rowdetailskey.moc"
