// Qt's own texts in the language of the locale, from the translations installed with Qt; the
// program's own texts as written, its English ones included. CMake runs this test with
// LANGUAGE=ru, as a Russian desktop sets it.
#include "apptest.h"

#include "mainwindow.h"
#include "qttranslations.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTranslator>

using namespace apptest;

namespace {

// The texts of a dialog's buttons and labels, as the user reads them.
QStringList textsOf(QWidget *dialog)
{
    QStringList texts;
    for (QAbstractButton *button : dialog->findChildren<QAbstractButton *>()) {
        if (button->isVisible() && !button->text().isEmpty())
            texts << button->text();
    }
    for (QLabel *label : dialog->findChildren<QLabel *>()) {
        if (label->isVisible() && !label->text().isEmpty())
            texts << label->text();
    }
    return texts;
}

} // namespace

// Each test installs a translator first, then builds a MainWindow and opens its dialogs, so what
// it reads reflects the translator just put in.
class TestQtTranslations : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void qtTextsInTheLanguage_data();
    void qtTextsInTheLanguage();
    void programTextsAsWritten();

private:
    QTemporaryDir settingsDir;
    QTemporaryDir workDir;
    // Translator put in by the running test or data row. The test object owns it, and it is null
    // while nothing is installed.
    QTranslator *installed = nullptr;
};

void TestQtTranslations::initTestCase()
{
    Q_INIT_RESOURCE(resources);
    QVERIFY(settingsDir.isValid() && workDir.isValid());
    setUpApplication(settingsDir);
}

void TestQtTranslations::cleanup()
{
    // Runs after every data row, also when a QVERIFY returned early, so the Russian of one row
    // cannot leak into the en_US row. It is null when a row failed before installing.
    if (installed) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
        // Reset so that a later row failing before its own install does not delete the same
        // translator twice.
        installed = nullptr;
    }
}

void TestQtTranslations::qtTextsInTheLanguage_data()
{
    QTest::addColumn<bool>("systemLocale");
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QStringList>("expected"); // among the open dialog's texts
    // Texts of the other language. Finding one would mean a translator is missing or left over.
    QTest::addColumn<QStringList>("absent");

    const QStringList russian{"&Открыть", "Отмена", "Перейти к:", "&Имя файла:"};
    const QStringList english{"&Open", "Cancel", "Look in:", "File &name:"};
    // The locale column is only a filler here: with systemLocale true the test calls
    // installQtTranslations() without an argument.
    QTest::newRow("the system's locale, Russian") << true << QLocale() << russian << english;
    QTest::newRow("ru_RU") << false << QLocale(QLocale::Russian, QLocale::Russia) << russian
                           << english;
    // The two lists change places. As the environment asks for Russian, this row shows that a
    // locale passed in wins over the system's.
    QTest::newRow("en_US") << false << QLocale(QLocale::English, QLocale::UnitedStates) << english
                           << russian;
}

void TestQtTranslations::qtTextsInTheLanguage()
{
    QFETCH(bool, systemLocale);
    QFETCH(QLocale, locale);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, absent);

    if (systemLocale) {
        // The row is meaningful only under a Russian environment, so it fails with the languages
        // found otherwise. value(0) gives an empty string for an empty list, which fails too.
        QVERIFY2(QLocale::system().uiLanguages().value(0).startsWith("ru"),
                 qPrintable(QLocale::system().uiLanguages().join(',')));
        installed = installQtTranslations();
    } else {
        installed = installQtTranslations(locale);
    }
    QVERIFY(installed);

    MainWindow window;
    window.show();
    QStringList texts;
    // Registered before the trigger, because trigger() returns only once the modal dialog is
    // closed. The texts must be copied while the dialog is up, since textsOf() skips what is not
    // visible.
    whenModal([&texts](QWidget *dialog) {
        texts = textsOf(dialog);
        qobject_cast<QDialog *>(dialog)->reject();
    });
    actionWithText(&window, "Открыть...")->trigger();
    // contains() compares whole strings, mnemonic and colon included: "Open" would not match
    // "&Open".
    for (const QString &text : expected)
        QVERIFY2(texts.contains(text), qPrintable(texts.join('|')));
    for (const QString &text : absent)
        QVERIFY2(!texts.contains(text), qPrintable(texts.join('|')));
}

// With Qt's Russian installed: the program's menus, its warnings (their English titles and
// texts) and its status messages as written.
void TestQtTranslations::programTextsAsWritten()
{
    installed = installQtTranslations(QLocale(QLocale::Russian, QLocale::Russia));
    QVERIFY(installed);
    MainWindow window;
    window.show();
    QStringList menus;
    for (QAction *menu : window.menuBar()->actions())
        menus << menu->text();
    QCOMPARE(menus, (QStringList{"Файл", "Подключение", "Инструменты", "Окна", "Помощь"}));
    QCOMPARE(window.statusBar()->currentMessage(), QString("Готов"));

    const QString missing = workDir.filePath("missing.zvb");
    // The temporary QFile closes at the end of the statement and leaves an empty file, so the
    // dialog has an existing one to choose.
    QVERIFY(QFile(missing).open(QIODevice::WriteOnly));
    QString title, text;
    whenModal([&](QWidget *dialog) {
        chooseFile(dialog, missing);
        // Gone between the choice and the reading.
        QFile::remove(missing);
        whenModal(
            [&](QWidget *box) {
                title = box->windowTitle();
                text = qobject_cast<QMessageBox *>(box)->text();
                qobject_cast<QMessageBox *>(box)->accept();
            },
            dialog);
    });
    actionWithText(&window, "Открыть...")->trigger();
    QCOMPARE(title, QString("MDI"));
    QVERIFY2(text.startsWith("Cannot read file " + missing + ":\n"), qPrintable(text));

    // The connection dialog's warning keeps its title; nothing listens on port 1.
    QString warningTitle;
    whenModal([&](QWidget *dialog) {
        dialog->findChild<QLineEdit *>("hostNameLineEdit")->setText("127.0.0.1");
        dialog->findChild<QLineEdit *>("portLineEdit")->setText("1");
        whenModal(
            [&warningTitle, dialog](QWidget *box) {
                warningTitle = box->windowTitle();
                box->close();
                // The dialog is closed from the event loop, after the box has gone. As the timer's
                // context object, it also cancels the call if it is destroyed first.
                QTimer::singleShot(0, dialog, &QWidget::close);
            },
            dialog);
        QTest::mouseClick(dialog->findChild<QPushButton *>("connectionBtn"), Qt::LeftButton);
    });
    actionWithText(&window, "Подключиться")->trigger();
    QCOMPARE(warningTitle, QString("Warning"));
}

QTEST_MAIN(TestQtTranslations)
#include "tst_qttranslations.moc"
