#include "logfixtures.h"

#include "packetsform.h"
#include "zvbcommunicationthread.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

using namespace fixtures;

namespace {

const char childVariable[] = "ZVB_WRITE_CHILD";

// Every cell's value, row by row, for comparing two tables.
QList<QVariantList> contents(QTableWidget *table)
{
    QList<QVariantList> rows;
    for (int row = 0; row < table->rowCount(); ++row) {
        QVariantList cells;
        for (int column = 0; column < table->columnCount(); ++column) {
            QTableWidgetItem *item = table->item(row, column);
            cells << (item ? item->data(Qt::DisplayRole) : QVariant());
        }
        rows << cells;
    }
    return rows;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A thread whose host is 127.0.0.1 and whose one connection attempt has already failed:
// a live window on it has the host's file name and never receives anything.
ZVBCommunicationThread *deadThread()
{
    quint16 port;
    {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        port = server.serverPort();
    }
    auto *thread = new ZVBCommunicationThread;
    QSignalSpy failed(thread, &ZVBCommunicationThread::error);
    thread->startConnection(QStringLiteral("127.0.0.1"), port);
    failed.wait(5000);
    thread->wait();
    return thread;
}

// Replies of at least `size` bytes in all, the same on every call.
QList<QByteArray> repliesOf(int size)
{
    QList<QByteArray> replies;
    int total = 0;
    for (std::uint32_t id = 1; total < size; ++id) {
        Traffic t;
        t.id = id;
        t.buffer = std::string(200, char('a' + id % 26));
        replies << traffic(t);
        total += replies.last().size();
    }
    return replies;
}

// Sets the working folder for one test and restores it afterwards.
struct WorkingFolder {
    explicit WorkingFolder(const QString &path) : old(QDir::currentPath()) { QDir::setCurrent(path); }
    ~WorkingFolder() { QDir::setCurrent(old); }
    QString old;
};

// A child process whose files may not grow beyond `limit` bytes; a write past it fails
// with EFBIG instead of killing the process.
class SizeLimitedProcess : public QProcess {
public:
    explicit SizeLimitedProcess(rlim_t limit) : limit(limit) {}

protected:
    void setupChildProcess() override
    {
        struct rlimit rl = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        signal(SIGXFSZ, SIG_IGN);
    }

private:
    rlim_t limit;
};

// The child's side: a live window with `size` bytes received writes them to `target`.
int writeChild(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString target = args.value(1);
    const int size = args.value(2).toInt();

    PacketsForm form(new ZVBCommunicationThread);
    for (const QByteArray &reply : repliesOf(size))
        QMetaObject::invokeMethod(&form, "newData", Qt::DirectConnection, Q_ARG(QByteArray, reply));
    const QString title = form.windowTitle();
    const QString path = form.logPath();

    QString warning;
    clickInNextBox(QString(), nullptr, &warning);
    const bool written = form.writeLogFile(target);

    QTextStream out(stdout);
    out << "written " << written << '\n'
        << "warning " << QString(warning).replace(QLatin1Char('\n'), QLatin1String("\\n")) << '\n'
        << "modified " << form.isModified() << '\n'
        << "unchanged " << (form.windowTitle() == title && form.logPath() == path) << '\n';
    return 0;
}

} // namespace

class TestLogFiles : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void roundTrip();
    void firstSaveUsesHostName();
    void loadContent_data();
    void loadContent();
    void loadUnreadable_data();
    void loadUnreadable();
    void loadTooLarge();
    void savePrompt_data();
    void savePrompt();
    void savePromptWriteFails();
    void fileWindowNeverAsks();
    void saveAs_data();
    void saveAs();
    void failingWrite_data();
    void failingWrite();
    void readOnlyFolderRewrittenInPlace();
};

void TestLogFiles::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
}

void TestLogFiles::roundTrip()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("trip.zvb"));
    const QByteArray a = traffic(2, 1, 501, "\x01\x02") + connection(2);
    const QByteArray b = response(0, 0);
    const QByteArray c = traffic(6, 3, 502);

    PacketsForm live(new ZVBCommunicationThread);
    QSignalSpy spy(&live, &PacketsForm::messageUp);
    feed(&live, a);
    feed(&live, b);
    feed(&live, c);
    QVERIFY(live.writeLogFile(path));
    QCOMPARE(readAll(path), a + b + c);
    QCOMPARE(texts(spy), QStringList{QStringLiteral("Файл %1сохранён").arg(path)});
    QCOMPARE(spy.last().at(1).toString(), QStringLiteral("trip.zvb"));
    QCOMPARE(live.logPath(), QFileInfo(path).canonicalFilePath());
    QCOMPARE(live.windowTitle(), QStringLiteral("trip.zvb[*]"));
    QVERIFY(!live.isWindowModified());
    QVERIFY(!live.isModified());
    QVERIFY(!live.isUnnamed());

    // The whole log again, not only what came since.
    const QByteArray d = traffic(4, 4);
    feed(&live, d);
    QVERIFY(live.isModified());
    QVERIFY(live.isWindowModified());
    QVERIFY(live.saveLog());
    QCOMPARE(readAll(path), a + b + c + d);

    PacketsForm file;
    QSignalSpy fileSpy(&file, &PacketsForm::messageUp);
    QVERIFY(file.loadLogFile(path));
    QCOMPARE(contents(tableOf(&file)), contents(tableOf(&live)));
    QCOMPARE(tableOf(&file)->rowCount(), 4);
    QCOMPARE(file.logData(), a + b + c + d);
    QCOMPARE(texts(fileSpy), QStringList{QStringLiteral("Файл %1 открыт").arg(path)});
    QCOMPARE(fileSpy.last().at(1).toString(), QStringLiteral("trip.zvb"));
    QVERIFY(!file.isModified());
    QVERIFY(!file.isUnnamed());
    QCOMPARE(file.windowTitle(), QStringLiteral("trip.zvb[*]"));
}

void TestLogFiles::firstSaveUsesHostName()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    WorkingFolder folder(dir.path());
    PacketsForm live(deadThread());
    QCOMPARE(live.logPath(), QStringLiteral("127.0.0.1.zvb"));
    QVERIFY(live.isModified());
    const QByteArray reply = connection(1);
    feed(&live, reply);

    QPointer<QTimer> watcher = answerNextModal([](QWidget *modal) { modal->close(); });
    QVERIFY(live.saveLog());
    QVERIFY(watcher); // no dialog came up
    delete watcher;
    const QString expected = QDir(dir.path()).filePath(QStringLiteral("127.0.0.1.zvb"));
    QCOMPARE(readAll(expected), reply);
    QCOMPARE(live.logPath(), QFileInfo(expected).canonicalFilePath());
    QCOMPARE(live.windowTitle(), QStringLiteral("127.0.0.1.zvb[*]"));
    QVERIFY(!live.isWindowModified());
}

void TestLogFiles::loadContent_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("rows");
    QTest::addColumn<QString>("error"); // null: none

    const QByteArray two = traffic(2, 1) + connection(2);
    QTest::newRow("empty") << QByteArray() << 0 << QString();
    QTest::newRow("damaged tail") << two + QByteArray("\xc1", 1) + traffic(2, 3) << 2 << "parse error";
    QTest::newRow("bad cast after two") << two + QByteArray::fromHex("93808080") << 2 << "bad cast";
    QTest::newRow("cut tail") << two + traffic(2, 3).left(9) << 2 << QString();
}

void TestLogFiles::loadContent()
{
    QFETCH(QByteArray, content);
    QFETCH(int, rows);
    QFETCH(QString, error);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("log"));
    QVERIFY(writeAll(path, content));

    PacketsForm form;
    // Files are never filtered.
    form.excludedPorts = {501, 502, 503, 504};
    QSignalSpy spy(&form, &PacketsForm::messageUp);
    QVERIFY(form.loadLogFile(path));
    QCOMPARE(tableOf(&form)->rowCount(), rows);
    QStringList expected;
    if (!error.isNull())
        expected << error;
    expected << QStringLiteral("Файл %1 открыт").arg(path);
    QCOMPARE(texts(spy), expected);
    QCOMPARE(form.logData(), content);
    QVERIFY(!form.isModified());
}

void TestLogFiles::loadUnreadable_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("exists");
    QTest::newRow("missing") << "missing.zvb" << false;
    QTest::newRow("a folder") << "folder.zvb" << true;
}

void TestLogFiles::loadUnreadable()
{
    QFETCH(QString, name);
    QFETCH(bool, exists);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(name);
    if (exists)
        QVERIFY(QDir(dir.path()).mkdir(name));
    QFile probe(path);
    QVERIFY(!probe.open(QIODevice::ReadOnly));

    PacketsForm form;
    QSignalSpy spy(&form, &PacketsForm::messageUp);
    QString title, text;
    clickInNextBox(QStringLiteral("OK"), &title, &text);
    QVERIFY(!form.loadLogFile(path));
    QCOMPARE(title, QStringLiteral("MDI"));
    QCOMPARE(text, QStringLiteral("Cannot read file %1:\n%2.").arg(path, probe.errorString()));
    QCOMPARE(spy.count(), 0);
    QCOMPARE(form.logPath(), exists ? QFileInfo(path).canonicalFilePath() : QString());
    QCOMPARE(form.windowTitle(), name + QLatin1String("[*]"));
}

// A log beyond what a byte array holds (a sparse file, so no disk is used) is refused rather
// than shown empty, which a later save would write over the file.
void TestLogFiles::loadTooLarge()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("huge.zvb"));
    QFile huge(path);
    QVERIFY(huge.open(QIODevice::WriteOnly));
    QVERIFY(huge.resize(qint64(3) << 30));
    huge.close();

    PacketsForm form;
    QSignalSpy spy(&form, &PacketsForm::messageUp);
    QString title, text;
    clickInNextBox(QStringLiteral("OK"), &title, &text);
    QVERIFY(!form.loadLogFile(path));
    QCOMPARE(title, QStringLiteral("MDI"));
    QCOMPARE(text, QStringLiteral("Cannot read file %1:\nFile too large.").arg(path));
    QCOMPARE(spy.count(), 0);
    QVERIFY(form.logData().isEmpty());
    QCOMPARE(QFileInfo(path).size(), qint64(3) << 30);
}

void TestLogFiles::savePrompt_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<bool>("saved");

    QTest::newRow("save") << "Сохранить" << true << true;
    QTest::newRow("don't save") << "Не сохранять" << true << false;
    QTest::newRow("cancel") << "Отмена" << false << false;
}

void TestLogFiles::savePrompt()
{
    QFETCH(QString, answer);
    QFETCH(bool, closes);
    QFETCH(bool, saved);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    WorkingFolder folder(dir.path());
    // Nothing received: a live window counts as modified from the start.
    QPointer<PacketsForm> form = new PacketsForm(deadThread());
    QSignalSpy spy(form.data(), &PacketsForm::messageUp);

    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
    bool allActions = true;
    QString defaultButton;
    answerNextModal([&](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        QVERIFY(box);
        title = box->windowTitle();
        text = box->text();
        icon = box->icon();
        for (QAbstractButton *button : box->buttons()) {
            buttons << button->text();
            allActions = allActions && box->buttonRole(button) == QMessageBox::ActionRole;
            if (button->text() == answer)
                QTimer::singleShot(0, button, &QAbstractButton::click);
        }
        defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
    });
    QCOMPARE(form->close(), closes);

    QCOMPARE(title, QStringLiteral("Сохранение изменений"));
    QCOMPARE(text, QStringLiteral("127.0.0.1.zvb был изменён.\nВы хотите сохранить изменения?"));
    QCOMPARE(icon, QMessageBox::Question);
    QCOMPARE(buttons, (QStringList{QStringLiteral("Сохранить"), QStringLiteral("Не сохранять"),
                                   QStringLiteral("Отмена")}));
    QVERIFY(allActions);
    QCOMPARE(defaultButton, QStringLiteral("Сохранить"));
    QCOMPARE(texts(spy).value(0), QStringLiteral("Приём данных остановлен"));

    QCOMPARE(QFile::exists(QStringLiteral("127.0.0.1.zvb")), saved);
    if (saved)
        QCOMPARE(QFileInfo(QStringLiteral("127.0.0.1.zvb")).size(), 0);
    if (closes) {
        QTRY_VERIFY(form.isNull());
    } else {
        QVERIFY(form);
        QVERIFY(!form->findChild<QCheckBox *>(QStringLiteral("playCheckBox"))->isChecked());
        QVERIFY(form->isModified());
        delete form;
    }
}

void TestLogFiles::savePromptWriteFails()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    WorkingFolder folder(dir.path());
    // A folder where the log should go: no file can be written under that name.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("127.0.0.1.zvb")));
    QPointer<PacketsForm> form = new PacketsForm(deadThread());
    feed(form, traffic(2, 1));

    QString warningTitle, warning;
    answerNextModal([&](QWidget *modal) {
        clickInNextBox(QStringLiteral("OK"), &warningTitle, &warning);
        for (QAbstractButton *button : qobject_cast<QMessageBox *>(modal)->buttons()) {
            if (button->text() == QStringLiteral("Сохранить"))
                QTimer::singleShot(0, button, &QAbstractButton::click);
        }
    });
    QVERIFY(!form->close());
    QCOMPARE(warningTitle, QStringLiteral("PacketsForm"));
    QVERIFY2(warning.startsWith(QStringLiteral("Cannot write file 127.0.0.1.zvb:\n")), qPrintable(warning));
    QVERIFY(form);
    QVERIFY(form->isModified());
    QCOMPARE(form->logPath(), QStringLiteral("127.0.0.1.zvb"));
    QVERIFY(!form->findChild<QCheckBox *>(QStringLiteral("playCheckBox"))->isChecked());
    delete form;
}

void TestLogFiles::fileWindowNeverAsks()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("quiet.zvb"));
    QVERIFY(writeAll(path, connection(1)));
    QPointer<PacketsForm> form = new PacketsForm;
    QVERIFY(form->loadLogFile(path));
    QSignalSpy spy(form.data(), &PacketsForm::messageUp);
    QPointer<QTimer> watcher = answerNextModal([](QWidget *modal) { modal->close(); });
    QVERIFY(form->close());
    QVERIFY(watcher);
    delete watcher;
    QTRY_VERIFY(form.isNull());
    QCOMPARE(texts(spy),
             QStringList{QStringLiteral("Зыкрыто окно прибора ") + QFileInfo(path).canonicalFilePath()});
}

void TestLogFiles::saveAs_data()
{
    QTest::addColumn<bool>("choose");
    QTest::newRow("a new name") << true;
    QTest::newRow("cancelled") << false;
}

void TestLogFiles::saveAs()
{
    QFETCH(bool, choose);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("first.zvb"));
    const QString target = dir.filePath(QStringLiteral("second"));
    const QByteArray content = traffic(2, 1) + connection(2);
    QVERIFY(writeAll(path, content));

    PacketsForm form;
    QVERIFY(form.loadLogFile(path));
    QSignalSpy spy(&form, &PacketsForm::messageUp);
    QString caption, startFolder;
    answerNextModal([&](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        QVERIFY(dialog);
        caption = dialog->windowTitle();
        startFolder = dialog->directory().absolutePath();
        if (choose) {
            dialog->selectFile(target);
            static_cast<QDialog *>(dialog)->accept();
        } else {
            dialog->reject();
        }
    });
    QCOMPARE(form.saveLogAs(), choose);
    QCOMPARE(caption, QStringLiteral("Сохранить как"));
    QCOMPARE(startFolder, QFileInfo(path).canonicalPath());

    if (choose) {
        // No suffix is added to the chosen name.
        QCOMPARE(readAll(target), content);
        QCOMPARE(form.windowTitle(), QStringLiteral("second[*]"));
        QCOMPARE(form.logPath(), QFileInfo(target).canonicalFilePath());
        QCOMPARE(texts(spy), QStringList{QStringLiteral("Файл %1сохранён").arg(target)});
        QCOMPARE(spy.last().at(1).toString(), QStringLiteral("second"));
    } else {
        QVERIFY(!QFile::exists(target));
        QCOMPARE(form.windowTitle(), QStringLiteral("first.zvb[*]"));
        QCOMPARE(spy.count(), 0);
    }
}

void TestLogFiles::failingWrite_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("limit");
    QTest::addColumn<bool>("fits");

    // 8000 bytes stay in the file's write buffer until the flush; 100000 go straight out.
    QTest::newRow("buffered write past the limit") << 8000 << 4096 << false;
    QTest::newRow("direct write past the limit") << 100000 << 4096 << false;
    QTest::newRow("within the limit") << 8000 << (1 << 20) << true;
}

void TestLogFiles::failingWrite()
{
    QFETCH(int, size);
    QFETCH(int, limit);
    QFETCH(bool, fits);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath(QStringLiteral("device.zvb"));
    const QByteArray old = traffic(2, 77, 501, std::string(2000, 'o'));
    QVERIFY(writeAll(target, old));

    SizeLimitedProcess child{rlim_t(limit)};
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QLatin1String(childVariable), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {target, QString::number(size)});
    QVERIFY(child.waitForFinished(20000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    QMap<QString, QString> report;
    for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
        const int blank = line.indexOf(' ');
        if (blank > 0)
            report.insert(QString::fromUtf8(line.left(blank)), QString::fromUtf8(line.mid(blank + 1)));
    }

    QByteArray expected;
    for (const QByteArray &reply : repliesOf(size))
        expected += reply;
    if (fits) {
        QCOMPARE(report.value(QStringLiteral("written")), QStringLiteral("1"));
        QCOMPARE(report.value(QStringLiteral("warning")), QString());
        QCOMPARE(readAll(target), expected);
        return;
    }
    QCOMPARE(report.value(QStringLiteral("written")), QStringLiteral("0"));
    const QString warning = report.value(QStringLiteral("warning"));
    const QString prefix = QStringLiteral("Cannot write file %1:\\n").arg(QDir::toNativeSeparators(target));
    QVERIFY2(warning.startsWith(prefix) && warning.size() > prefix.size() + 1, qPrintable(warning));
    QCOMPARE(report.value(QStringLiteral("modified")), QStringLiteral("1"));
    QCOMPARE(report.value(QStringLiteral("unchanged")), QStringLiteral("1"));
    // The old log is whole and nothing was left beside it.
    QCOMPARE(readAll(target), old);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"device.zvb"});
}

void TestLogFiles::readOnlyFolderRewrittenInPlace()
{
    if (geteuid() == 0)
        QSKIP("the superuser may create files in any folder");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("kept.zvb"));
    QVERIFY(writeAll(path, QByteArray(5000, 'x')));
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner);
    PacketsForm form(new ZVBCommunicationThread);
    const QByteArray reply = connection(1);
    feed(&form, reply);
    const bool written = form.writeLogFile(path);
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY(written);
    QCOMPARE(readAll(path), reply);
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(childVariable))
        return writeChild(argc, argv);
    QApplication app(argc, argv);
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    TestLogFiles test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logfiles.moc"
