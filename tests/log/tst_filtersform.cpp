/*
 * Drives the port filter dialog against a PacketsForm and checks both directions: the form's
 * excluded ports decide which boxes start checked, and the apply button writes the checked ports
 * back and emits one message. A dialog reads and changes the filter of the form it is built on, so
 * each test makes its own form and sets any starting filter before creating the dialog. Closing
 * without applying must leave that filter as it was.
 */
#include "filtersform.h"
#include "packetsform.h"

#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>

namespace {

// The position is the port minus 501, so index 2 is port 503; the tests' click lists and expected
// states rely on this order.
const char *const boxNames[] = {"port501_checkBox", "port502_checkBox", "port503_checkBox",
                                "port504_checkBox"};

QCheckBox *box(FiltersForm *dialog, int index)
{
    // The lookup is by object name and gives null if the dialog has no such box; callers use the
    // result unchecked.
    return dialog->findChild<QCheckBox *>(QLatin1String(boxNames[index]));
}

QList<bool> checks(FiltersForm *dialog)
{
    QList<bool> result;
    for (int i = 0; i < 4; ++i)
        result << box(dialog, i)->isChecked();
    return result;
}

} // namespace

class TestFiltersForm : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void layout();
    void boxesFromList_data();
    void boxesFromList();
    void apply_data();
    void apply();
    void reopenShowsChoice();
    void closingChangesNothing();
};

void TestFiltersForm::initTestCase()
{
    // Must run before a form exists, so that standard paths point to test locations instead of the
    // user's own.
    QStandardPaths::setTestModeEnabled(true);
}

void TestFiltersForm::layout()
{
    PacketsForm form;
    // The form owns the dialog and deletes it at the end of the test, as it is never shown or
    // closed here.
    auto *dialog = new FiltersForm(&form);
    QCOMPARE(dialog->parent(), &form);
    QCOMPARE(dialog->objectName(), QStringLiteral("filtersform"));
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Фильтры"));
    QCOMPARE(dialog->size(), QSize(195, 108));
    // Equal limits mean the user cannot resize the dialog.
    QCOMPARE(dialog->minimumSize(), dialog->maximumSize());
    QVERIFY(!(dialog->windowFlags() & Qt::WindowContextHelpButtonHint));
    QVERIFY(dialog->testAttribute(Qt::WA_DeleteOnClose));
    QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("label"))->text(),
             QStringLiteral("Исключить пакеты с портами:"));
    QCOMPARE(dialog->findChild<QPushButton *>(QStringLiteral("applyButton"))->text(),
             QStringLiteral("Применить"));
    for (int i = 0; i < 4; ++i)
        QCOMPARE(box(dialog, i)->text(), QStringLiteral("port %1").arg(501 + i));
}

void TestFiltersForm::boxesFromList_data()
{
    QTest::addColumn<QList<quint16>>("excluded");
    QTest::addColumn<QList<bool>>("checked");

    QTest::newRow("none") << QList<quint16>{} << QList<bool>{false, false, false, false};
    QTest::newRow("502 and 504") << QList<quint16>{502, 504}
                                 << QList<bool>{false, true, false, true};
    QTest::newRow("all, out of order")
        << QList<quint16>{504, 501, 503, 502} << QList<bool>{true, true, true, true};
}

void TestFiltersForm::boxesFromList()
{
    QFETCH(QList<quint16>, excluded);
    QFETCH(QList<bool>, checked);

    PacketsForm form;
    form.setPortFilter(excluded);
    auto *dialog = new FiltersForm(&form);
    QCOMPARE(checks(dialog), checked);
}

void TestFiltersForm::apply_data()
{
    // Lists compare element by element, so clicking 2 then 0 must still give 501, 503: the result
    // follows port order, not click order.
    QTest::addColumn<QList<int>>("clicked"); // box indexes in click order
    QTest::addColumn<QList<quint16>>("excluded");
    QTest::addColumn<QString>("message");

    QTest::newRow("nothing") << QList<int>{} << QList<quint16>{}
                             << "Параметры фильтрации не заданы / сброшены";
    QTest::newRow("503 then 501") << QList<int>{2, 0} << QList<quint16>{501, 503}
                                  << "Исключены пакеты с портами: [501] [503] ";
    QTest::newRow("all four") << QList<int>{3, 1, 0, 2} << QList<quint16>{501, 502, 503, 504}
                              << "Исключены пакеты с портами: [501] [502] [503] [504] ";
}

void TestFiltersForm::apply()
{
    QFETCH(QList<int>, clicked);
    QFETCH(QList<quint16>, excluded);
    QFETCH(QString, message);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("device.zvb"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    PacketsForm form;
    // Starting with 504 excluded lets the "nothing" row prove that applying with no box checked
    // clears an earlier filter.
    form.setPortFilter({504});
    QVERIFY(form.loadLogFile(path));
    QPointer<FiltersForm> dialog = new FiltersForm(&form);
    QSignalSpy spy(dialog.data(), &FiltersForm::messageUp);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.data()));

    // Clears the box that the preset checked. Otherwise the click on index 3 in "all four" would
    // toggle 504 off instead of on.
    box(dialog, 3)->setChecked(false);
    for (int index : clicked)
        QTest::mouseClick(box(dialog, index), Qt::LeftButton);
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("applyButton")),
                      Qt::LeftButton);

    QCOMPARE(form.portFilter(), excluded);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), message);
    QCOMPARE(spy.at(0).at(1).toString(), QStringLiteral("device.zvb"));
    // Deletion on close is deferred to the event loop, so the check has to keep processing events
    // until the pointer turns null.
    QTRY_VERIFY(dialog.isNull());
}

void TestFiltersForm::reopenShowsChoice()
{
    PacketsForm form;
    auto *first = new FiltersForm(&form);
    box(first, 1)->setChecked(true);
    box(first, 3)->setChecked(true);
    QTest::mouseClick(first->findChild<QPushButton *>(QStringLiteral("applyButton")),
                      Qt::LeftButton);
    // The extra parentheses keep the macro from splitting the braced list at its comma.
    QCOMPARE(form.portFilter(), (QList<quint16>{502, 504}));

    auto *second = new FiltersForm(&form);
    QCOMPARE(checks(second), (QList<bool>{false, true, false, true}));
}

void TestFiltersForm::closingChangesNothing()
{
    PacketsForm form;
    form.setPortFilter({503});
    QPointer<FiltersForm> dialog = new FiltersForm(&form);
    QSignalSpy spy(dialog.data(), &FiltersForm::messageUp);
    dialog->show();
    // Leaves a pending choice of 501 beside 503, so a close that applied it would show up in the
    // filter.
    box(dialog, 0)->setChecked(true);
    dialog->close();
    QTRY_VERIFY(dialog.isNull());
    QCOMPARE(form.portFilter(), QList<quint16>{503});
    // The spy keeps its count after the dialog is gone, so this also covers signals sent while
    // closing.
    QCOMPARE(spy.count(), 0);
}

QTEST_MAIN(TestFiltersForm)
#include "tst_filtersform.moc"
