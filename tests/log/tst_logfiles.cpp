/*
 * Tests how PacketsForm loads, saves and closes log files, against real files in a temporary
 * folder that each test makes for itself. Bytes enter a live window through feed() or a window
 * without a thread through loadLogFile(), and the tests then compare table rows, raw log bytes,
 * title, path and emitted messages. Modal boxes block the call that opens them, so an answerer has
 * to be armed before that call and deleted afterwards if it was not used. For writes that must
 * fail, the program starts itself again as a child with a file size limit; main() picks the
 * child's role from an environment variable, and the child reports back on standard output.
 */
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
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

using namespace fixtures;

namespace {

// Its mere presence in the environment makes main() run writeChild() instead of the tests; the
// value is not looked at. failingWrite() sets it for the child alone, so the parent's own
// environment stays unchanged.
const char childVariable[] = "ZVB_WRITE_CHILD";

// Every cell's value, row by row, for comparing two tables.
QList<QVariantList> contents(QTableWidget *table)
{
    QList<QVariantList> rows;
    for (int row = 0; row < table->rowCount(); ++row) {
        QVariantList cells;
        for (int column = 0; column < table->columnCount(); ++column) {
            // A cell without an item still adds an invalid value, so the columns of the two tables
            // stay aligned and a missing cell does not pass for one with text.
            QTableWidgetItem *item = table->item(row, column);
            cells << (item ? item->data(Qt::DisplayRole) : QVariant());
        }
        rows << cells;
    }
    return rows;
}

// Gives an empty array both for an empty file and for one that cannot be opened, so a test that
// has to tell these apart must also check that the file exists.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces what the file held before. QFile's destructor flushes and closes it on return, so the
// code under test finds the bytes on disk.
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
        // Port 0 lets the system choose a free port. The server is destroyed at the end of this
        // block, so nothing listens on that port any more and the connection attempt below is
        // refused.
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        port = server.serverPort();
    }
    auto *thread = new ZVBCommunicationThread;
    // The spy has to exist before the connection starts, or an early error signal would be missed.
    // Its wait() runs the event loop for at most five seconds, and thread->wait() then blocks
    // until the thread has ended, so callers get a thread that is no longer running.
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
    // The total is tested before each reply, so the result overshoots `size` by less than one
    // reply, and a size of 0 gives an empty list. The id also picks the fill letter: id 1 gives
    // 'b', id 25 gives 'z' and id 26 gives 'a', so neighbouring replies differ. Parent and child
    // can therefore build the same bytes from the size alone.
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
    // The old path is read in the initializer list, before the body changes the folder.
    explicit WorkingFolder(const QString &path) : old(QDir::currentPath())
    {
        QDir::setCurrent(path);
    }
    // The tests declare this object after their QTemporaryDir, so it is destroyed first and the
    // process has left the folder by the time that folder is removed.
    ~WorkingFolder() { QDir::setCurrent(old); }
    QString old;
};

// Who a child runs as when the tests run as the superuser, for whom no folder is read-only.
const uid_t unprivileged = 65534;

// A child process whose files may not grow beyond `limit` bytes; a write past it fails
// with EFBIG instead of killing the process. The superuser's child gives up its rights when
// asked.
class SizeLimitedProcess : public QProcess {
public:
    // The flag has an effect only when the tests run as the superuser; otherwise the child keeps
    // the user it was started as.
    explicit SizeLimitedProcess(rlim_t limit, bool dropRoot = false)
        : limit(limit), dropRoot(dropRoot)
    {}

protected:
    // QProcess calls this in the forked child just before the program is executed. The size limit,
    // the ignored signal and the changed user all survive the exec, so they hold for the whole
    // life of writeChild().
    void setupChildProcess() override
    {
        // Soft and hard limit are the same, so a child without special rights cannot raise it
        // again.
        struct rlimit rl = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        // By default SIGXFSZ ends the process. Ignored, it lets the write return an error, which
        // is the path the test wants to see.
        signal(SIGXFSZ, SIG_IGN);
        // The order matters: groups and group id must go while the process is still the superuser,
        // because after setuid() it no longer has the right to change them. If a step fails, the
        // child leaves with code 3, which failingWrite() sees as a wrong exit code. _exit() is
        // used because this is still a forked copy of the test process, whose exit handlers and
        // buffers must not run here.
        if (dropRoot && geteuid() == 0
            && (setgroups(0, nullptr) != 0 || setgid(unprivileged) != 0
                || setuid(unprivileged) != 0))
            _exit(3);
    }

private:
    rlim_t limit;
    bool dropRoot;
};

// The kind of what stands at `path` itself (a link is not followed); 0 when nothing does.
mode_t kindAt(const QString &path)
{
    // Masking with S_IFMT drops the permission bits, so the result can be compared directly with
    // S_IFIFO, S_IFSOCK or S_IFCHR.
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

// Makes a special file at `path`: "FIFO", "socket" or "device node" (one that reads as
// empty, made in the test's own folder). False when this system does not allow it.
bool makeSpecialFile(const QString &kind, const QString &path)
{
    // The system calls below take the path in the file system's own encoding, not as a QString.
    const QByteArray native = QFile::encodeName(path);
    if (kind == QLatin1String("FIFO"))
        return mkfifo(native.constData(), 0600) == 0;
    // Making a device node usually needs superuser rights; without them mknod() fails and the
    // calling test is skipped.
    if (kind == QLatin1String("device node"))
        return mknod(native.constData(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    if (kind == QLatin1String("socket")) {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        // One byte of sun_path is needed for the terminating zero, so a path exactly as long as
        // the array is refused too. With an array of 108 bytes, 107 is the longest path that fits.
        if (size_t(native.size()) >= sizeof(address.sun_path))
            return false;
        qstrcpy(address.sun_path, native.constData());
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        // It is bind() that creates the socket file. Nobody listens on it, which is enough here
        // because the tests look only at the kind of file.
        const bool bound =
            fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
        if (fd >= 0)
            close(fd); // the socket file stays
        return bound;
    }
    // A kind that is not one of the three gives false, just like a refusal by the system.
    return false;
}

// While a test reads a FIFO: if the read has not returned after two seconds, opens the FIFO
// for writing and closes it (and the given descriptor), which ends a blocked open or read,
// so that a fault fails the test instead of hanging it.
class FifoWatchdog {
public:
    // Takes over `heldFd`, which the caller must not close afterwards; -1 means there is none. The
    // thread starts at once, so the object should be made right before the call that may block.
    FifoWatchdog(const QString &fifo, int heldFd)
        : path(QFile::encodeName(fifo)), held(heldFd), thread([this] { watch(); })
    {}
    // `done` is set under the mutex so that the thread cannot miss the wake-up between testing the
    // flag and going to sleep. `held` is looked at only after the join, when the thread can no
    // longer change it, so the descriptor is closed exactly once.
    ~FifoWatchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        wake.notify_all();
        thread.join();
        if (held >= 0)
            close(held);
    }
    // Can be called while the watching thread still runs, hence the atomic flag. It has to be
    // asked before the destructor runs, as openSpecialFile() does.
    bool fired() const { return hasFired; }

private:
    void watch()
    {
        // The lock is released while the thread waits and held otherwise, so the destructor may
        // have to wait for one short open and close before it can set `done`.
        std::unique_lock<std::mutex> lock(mutex);
        // wait_for() returns the value of `done`: true means the read finished in time and nothing
        // has to be released, false means the two seconds ran out.
        if (wake.wait_for(lock, std::chrono::seconds(2), [this] { return done; }))
            return;
        hasFired = true;
        // The held descriptor counts as a writer, so a reader blocked in read() sees no end of
        // file until it is closed. Setting it to -1 keeps the destructor from closing it again.
        if (held >= 0) {
            close(held);
            held = -1;
        }
        // Repeated every 50 ms, because one attempt may come before the reader has opened the
        // FIFO, and the reader may open it more than once.
        while (!wake.wait_for(lock, std::chrono::milliseconds(50), [this] { return done; })) {
            // O_NONBLOCK makes this open fail at once when no reader is there, instead of blocking
            // the watchdog too. When it succeeds it releases an open that waits for a writer, and
            // closing it again gives the reader its end of file.
            const int fd = open(path.constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                close(fd);
        }
    }

    QByteArray path;
    int held;
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    std::atomic<bool> hasFired{false};
    // Must stay the last member. Members are initialized in the order they are declared, and the
    // thread uses all the others from its first moment.
    std::thread thread;
};

// The child's side: a live window with `size` bytes received writes them to `target`.
int writeChild(int argc, char **argv)
{
    // Takes the target path as first argument and the size as second, in the order failingWrite()
    // passes them.
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString target = args.value(1);
    const int size = args.value(2).toInt();

    PacketsForm form(new ZVBCommunicationThread);
    // The slot is called by name and runs directly, so every reply has been taken in before the
    // title and path are noted and the write begins.
    for (const QByteArray &reply : repliesOf(size))
        QMetaObject::invokeMethod(&form, "newData", Qt::DirectConnection, Q_ARG(QByteArray, reply));
    // Title and path are noted before the write, so that the report can tell whether the write
    // changed them.
    const QString title = form.windowTitle();
    const QString path = form.logPath();

    QString warning;
    // Armed before the write, because a warning box would keep writeLogFile() from returning until
    // it is answered. `warning` stays empty when no box comes.
    clickInNextBox(QString(), nullptr, &warning);
    const bool written = form.writeLogFile(target);

    // The report has one line per value, a key, a blank and the rest, for example "written 0".
    // Line breaks within the warning become a backslash and an n, so that it stays on one line for
    // the parent to split.
    QTextStream out(stdout);
    out << "written " << written << '\n'
        << "warning " << QString(warning).replace(QLatin1Char('\n'), QLatin1String("\\n")) << '\n'
        << "modified " << form.isModified() << '\n'
        << "unchanged " << (form.windowTitle() == title && form.logPath() == path) << '\n';
    // A failed write is reported in the text and still ends with 0, so another exit code tells the
    // parent that the child itself went wrong.
    return 0;
}

} // namespace

// QTest calls initTestCase() once before the tests and then the slots in the order of declaration.
// A slot named with _data fills the table for the slot of the same name, which then runs once for
// each row and reads it with QFETCH. The column names and types in both must therefore agree.
class TestLogFiles : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void roundTrip();
    void firstSaveUsesHostName();
    void loadContent_data();
    void loadContent();
    void loadJunk_data();
    void loadJunk();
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
    void firstSaveAsksBeforeReplacing_data();
    void firstSaveAsksBeforeReplacing();
    void saveMessageNamesPathAsPassed_data();
    void saveMessageNamesPathAsPassed();
    void openSpecialFile_data();
    void openSpecialFile();
    void saveOntoSpecialFile_data();
    void saveOntoSpecialFile();
};

void TestLogFiles::initTestCase()
{
    // Makes the standard locations for settings and data point to separate test folders, so a run
    // leaves the user's own alone.
    QStandardPaths::setTestModeEnabled(true);
}

// Follows one log from received bytes to a file, through a second save, and back into a window
// without a thread, which must show the same table as the live one.
void TestLogFiles::roundTrip()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("trip.zvb"));
    // One reply may hold several packets. `a` gives two rows, `b` none, `c` one and `d` below one
    // more, which makes the 4 rows checked at the end. `b` must still be in the file, since the
    // log keeps the received bytes and not the rows.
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
    // The message has no blank between path and verb, and the comparison is exact. The signal's
    // second argument is the file name without its folder.
    QCOMPARE(texts(spy), QStringList{QStringLiteral("Файл %1сохранён").arg(path)});
    QCOMPARE(spy.last().at(1).toString(), QStringLiteral("trip.zvb"));
    // The path is compared in canonical form because the temporary folder may itself be reached
    // through a link. canonicalFilePath() is empty for a missing file, so this works only after
    // the save.
    QCOMPARE(live.logPath(), QFileInfo(path).canonicalFilePath());
    // "[*]" is Qt's placeholder for the modified mark. windowTitle() returns it as it was set,
    // whether or not the window is modified.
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

// A first save goes to the host's name in the working folder without a dialog when no file stands
// there yet.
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

    // The watcher waits for a modal window and is gone once it has answered one. That it still
    // exists after the save shows that none came up, and it is then deleted so that it cannot
    // answer a box in a later test.
    QPointer<QTimer> watcher = answerNextModal([](QWidget *modal) { modal->close(); });
    QVERIFY(live.saveLog());
    QVERIFY(watcher); // no dialog came up
    delete watcher;
    const QString expected = QDir(dir.path()).filePath(QStringLiteral("127.0.0.1.zvb"));
    QCOMPARE(readAll(expected), reply);
    // The path was relative before the save and is now absolute and canonical, so a later change
    // of the working folder does not move the log.
    QCOMPARE(live.logPath(), QFileInfo(expected).canonicalFilePath());
    QCOMPARE(live.windowTitle(), QStringLiteral("127.0.0.1.zvb[*]"));
    QVERIFY(!live.isWindowModified());
}

void TestLogFiles::loadContent_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("rows");
    QTest::addColumn<QString>("error"); // null: none

    // Each damaged row below begins with these two good packets, so 2 rows show that what came
    // before the damage is kept.
    const QByteArray two = traffic(2, 1) + connection(2);
    QTest::newRow("empty") << QByteArray() << 0 << QString();
    QTest::newRow("damaged tail") << two + QByteArray("\xc1", 1) + traffic(2, 3) << 2
                                  << "parse error";
    QTest::newRow("bad cast after two") << two + QByteArray::fromHex("93808080") << 2 << "bad cast";
    // The first 9 bytes of a packet are an incomplete one, and the message gives that same number.
    QTest::newRow("cut tail") << two + traffic(2, 3).left(9) << 2
                              << QStringLiteral("Отброшен неполный пакет (9 байт)");
    // The count covers the bad byte and the valid packet behind it: decoding stops at the first
    // value that is not a packet and does not look for a good one later.
    QTest::newRow("not a packet after two")
        << two + QByteArray("\x05", 1) + traffic(2, 3) << 2
        << QStringLiteral("Отброшены данные, не являющиеся пакетами (%1 байт)")
               .arg(1 + traffic(2, 3).size());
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
    form.setPortFilter({501, 502, 503, 504});
    QSignalSpy spy(&form, &PacketsForm::messageUp);
    QVERIFY(form.loadLogFile(path));
    QCOMPARE(tableOf(&form)->rowCount(), rows);
    QStringList expected;
    // A null string means that no error message is expected; otherwise the error has to come
    // before the message that the file is open.
    if (!error.isNull())
        expected << error;
    expected << QStringLiteral("Файл %1 открыт").arg(path);
    QCOMPARE(texts(spy), expected);
    // The log holds the whole file, including the tail that gave no rows, so saving the window
    // again would not lose those bytes.
    QCOMPARE(form.logData(), content);
    QVERIFY(!form.isModified());
}

void TestLogFiles::loadJunk_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("warning");

    // 64 shifted left by 20 is 67108864 bytes, well within an int and large enough for slow
    // handling of single values to be felt.
    const int size = 64 << 20;
    const QString all =
        QStringLiteral("Отброшены данные, не являющиеся пакетами (%1 байт)").arg(size);
    QTest::newRow("64 MiB of nils") << QByteArray(size, char(0xC0)) << all;
    // They begin with ED, a negative integer: as a log they stop there.
    QByteArray random(size, Qt::Uninitialized);
    // The fixed seed gives the same bytes in every run, so the expected message stays the same.
    // The generator fills 32-bit words, and as the size divides by 4 no byte is left
    // uninitialized.
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(random.data()), size / 4);
    QTest::newRow("64 MiB of random bytes") << random << all;
}

// A file that holds no packet does not open as an empty table without a word.
void TestLogFiles::loadJunk()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, warning);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("junk"));
    QVERIFY(writeAll(path, content));
    PacketsForm form;
    QSignalSpy spy(&form, &PacketsForm::messageUp);
    QVERIFY(form.loadLogFile(path));
    QCOMPARE(tableOf(&form)->rowCount(), 0);
    const QStringList said = texts(spy);
    // There must be exactly two messages. The junk is reported once with its total size, not once
    // for every value in it.
    QCOMPARE(said.size(), 2);
    QCOMPARE(said.last(), QStringLiteral("Файл %1 открыт").arg(path));
    QCOMPARE(said.first(), warning);
    QCOMPARE(form.logData(), content);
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
    // The same open is tried here first to learn the system's reason, so the expected text does
    // not depend on how the platform words it.
    QFile probe(path);
    QVERIFY(!probe.open(QIODevice::ReadOnly));

    PacketsForm form;
    QSignalSpy spy(&form, &PacketsForm::messageUp);
    QString title, text;
    // Armed before the load, because loadLogFile() does not return until its warning box has been
    // closed.
    clickInNextBox(QStringLiteral("OK"), &title, &text);
    QVERIFY(!form.loadLogFile(path));
    QCOMPARE(title, QStringLiteral("MDI"));
    QCOMPARE(text, QStringLiteral("Cannot read file %1:\n%2.").arg(path, probe.errorString()));
    QCOMPARE(spy.count(), 0);
    // A missing file has no canonical path, so the window's path is then empty, while a folder has
    // one. In both cases the title still takes the name of the file that was asked for.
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
    // 3 shifted left by 30 is 3221225472 bytes, more than the 2147483647 an int can count. The
    // shift is done in qint64 because it would overflow in int. resize() only sets the length and
    // writes no data.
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
    // The refused file must still have its full length.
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
    // "Esc" is not the text of a button. savePrompt() recognizes it and sends the key instead,
    // which has to act like the cancel button.
    QTest::newRow("Escape key") << "Esc" << false << false;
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
    // Made before the window is closed, because the message that receiving has stopped is emitted
    // during close().
    QSignalSpy spy(form.data(), &PacketsForm::messageUp);

    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
    bool allActions = true;
    QString defaultButton;
    // This runs inside form->close(), while the prompt is open, and writes into the locals above
    // by reference. A QVERIFY here leaves only the lambda, so the checks on the recorded values
    // come after close() has returned.
    answerNextModal([&](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        QVERIFY(box);
        title = box->windowTitle();
        text = box->text();
        icon = box->icon();
        // The click is queued rather than made at once, so that the loop and the lines after it
        // finish reading the box before it closes.
        for (QAbstractButton *button : box->buttons()) {
            buttons << button->text();
            // All three buttons have the action role, from which Qt cannot tell which one the
            // Escape key stands for. The row for that key therefore checks something the roles
            // alone do not provide.
            allActions = allActions && box->buttonRole(button) == QMessageBox::ActionRole;
            if (button->text() == answer)
                QTimer::singleShot(0, button, &QAbstractButton::click);
        }
        if (answer == QLatin1String("Esc")) {
            QTimer::singleShot(0, box, [box] {
                QTest::keyClick(box, Qt::Key_Escape);
                // A box that ignores the key must not stay open; the window then closes.
                for (QAbstractButton *button : box->buttons()) {
                    if (box->isVisible() && button->text() == QStringLiteral("Не сохранять"))
                        button->click();
                }
            });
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
    // Receiving stops before the user has answered, so this message comes first whatever the
    // answer is.
    QCOMPARE(texts(spy).value(0), QStringLiteral("Приём данных остановлен"));

    QCOMPARE(QFile::exists(QStringLiteral("127.0.0.1.zvb")), saved);
    // Nothing was received, so the saved log exists but has no bytes.
    if (saved)
        QCOMPARE(QFileInfo(QStringLiteral("127.0.0.1.zvb")).size(), 0);
    if (closes) {
        // A closed window is deleted from the event loop, not within close(), so the test has to
        // wait for the pointer to become null.
        QTRY_VERIFY(form.isNull());
    } else {
        QVERIFY(form);
        // A cancelled close does not start receiving again. The window stays alive and modified,
        // and the test must delete it.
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
    // Two boxes come one after the other: the prompt and, after its save button, the warning. The
    // second answerer is armed before the queued click, because the warning opens within that
    // click.
    answerNextModal([&](QWidget *modal) {
        clickInNextBox(QStringLiteral("OK"), &warningTitle, &warning);
        for (QAbstractButton *button : qobject_cast<QMessageBox *>(modal)->buttons()) {
            if (button->text() == QStringLiteral("Сохранить"))
                QTimer::singleShot(0, button, &QAbstractButton::click);
        }
    });
    // A failed save must keep the window open; closing it would lose the bytes that could not be
    // written.
    QVERIFY(!form->close());
    QCOMPARE(warningTitle, QStringLiteral("PacketsForm"));
    // Only the beginning is compared, since the reason after the line break comes from the system.
    QVERIFY2(warning.startsWith(QStringLiteral("Cannot write file 127.0.0.1.zvb:\n")),
             qPrintable(warning));
    QVERIFY(form);
    QVERIFY(form->isModified());
    // The path stays the relative host name, as it was before the failed save.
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
    // Made after the load, so the message about opening the file is not recorded and only those
    // from closing remain.
    QSignalSpy spy(form.data(), &PacketsForm::messageUp);
    QPointer<QTimer> watcher = answerNextModal([](QWidget *modal) { modal->close(); });
    QVERIFY(form->close());
    QVERIFY(watcher);
    delete watcher;
    QTRY_VERIFY(form.isNull());
    QCOMPARE(texts(spy), QStringList{QStringLiteral("Зыкрыто окно прибора ")
                                     + QFileInfo(path).canonicalFilePath()});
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
    // Selecting and accepting happen within saveLogAs(), which then goes on with the result of the
    // dialog.
    answerNextModal([&](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        QVERIFY(dialog);
        caption = dialog->windowTitle();
        startFolder = dialog->directory().absolutePath();
        if (choose) {
            dialog->selectFile(target);
            // accept() is protected in QFileDialog but public in QDialog. The call through the
            // base class is virtual, so QFileDialog's own version still runs.
            static_cast<QDialog *>(dialog)->accept();
        } else {
            dialog->reject();
        }
    });
    QCOMPARE(form.saveLogAs(), choose);
    QCOMPARE(caption, QStringLiteral("Сохранить как"));
    // The dialog starts in the folder of the current log, not in the working folder.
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

// The rows cross two ways of writing, in a folder where new files can be made and in one where
// they cannot, with a limit that the log exceeds or stays below.
void TestLogFiles::failingWrite_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("limit");
    QTest::addColumn<bool>("fits");
    QTest::addColumn<bool>("readOnlyFolder"); // no file can be made beside the log
    QTest::addColumn<QString>("reason");

    // 8000 bytes stay in the file's write buffer until the flush; 100000 go straight out.
    QTest::newRow("buffered write past the limit")
        << 8000 << 4096 << false << false << "File too large";
    QTest::newRow("direct write past the limit")
        << 100000 << 4096 << false << false << "File too large";
    // The limit of 1048576 bytes is far above what 8000 bytes of replies need, so this row shows
    // that the child can write when nothing stands in its way.
    QTest::newRow("within the limit") << 8000 << (1 << 20) << true << false << QString();
    // The old log (about 2 kB) is rewritten in place; past the limit it must stay whole.
    QTest::newRow("in place, past the limit") << 8000 << 4096 << false << true << "File too large";
    QTest::newRow("in place, within the limit") << 8000 << (1 << 20) << true << true << QString();
    // Asking for 300 bytes gives at most two replies with 200 bytes of fill each, less than the
    // old log of over 2000. The file must be cut to the new length, or the end of the old log
    // would remain.
    QTest::newRow("in place, shorter than the old log")
        << 300 << (1 << 20) << true << true << QString();
}

void TestLogFiles::failingWrite()
{
    QFETCH(int, size);
    QFETCH(int, limit);
    QFETCH(bool, fits);
    QFETCH(bool, readOnlyFolder);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath(QStringLiteral("device.zvb"));
    const QByteArray old = traffic(2, 77, 501, std::string(2000, 'o'));
    QVERIFY(writeAll(target, old));
    if (readOnlyFolder) {
        // Folder and log both go to the child's user, because the permissions set below let only
        // the owner in.
        if (geteuid() == 0) {
            // The child writes as an ordinary user, who owns the file but not the folder.
            QVERIFY(chown(QFile::encodeName(dir.path()).constData(), unprivileged, unprivileged)
                    == 0);
            QVERIFY(chown(QFile::encodeName(target).constData(), unprivileged, unprivileged) == 0);
        }
        // The owner may read and enter the folder but not add or remove entries. The log's own
        // permissions are not touched, so it can still be written in place.
        QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner));
    }
    // Restores the rights on every way out, including a failed check. It is declared after the
    // temporary folder and so destroyed before it, and removing the folder's contents needs the
    // write permission back.
    struct RestoreFolder {
        QString path;
        ~RestoreFolder()
        {
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
    } restore{dir.path()};

    SizeLimitedProcess child{rlim_t(limit), readOnlyFolder};
    // The child starts with the whole environment of the parent plus the one variable, so settings
    // such as the Qt platform still reach it.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QLatin1String(childVariable), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    // Starts this same test program again; the variable leads its main() to writeChild().
    child.start(QCoreApplication::applicationFilePath(), {target, QString::number(size)});
    QVERIFY(child.waitForFinished(20000));
    // The child has to end by itself with code 0 before its report means anything; a crash or the
    // 3 from setupChildProcess() is not a failed write.
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    QMap<QString, QString> report;
    for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
        const int blank = line.indexOf(' ');
        // Key and value part at the first blank: "written 1" has it at index 7, giving "written"
        // and "1". Later blanks stay in the value, and the empty piece after the last line break
        // is skipped.
        if (blank > 0)
            report.insert(QString::fromUtf8(line.left(blank)),
                          QString::fromUtf8(line.mid(blank + 1)));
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
    // The old log is whole and nothing was left beside it.
    QCOMPARE(readAll(target), old);
    // A save may first write to a file beside the log. Hidden files are listed as well, so that a
    // leftover one would be noticed.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"device.zvb"});
    const QString warning = report.value(QStringLiteral("warning"));
    // The backslash and the n are two characters here, matching the way the child wrote the line
    // break.
    const QString prefix =
        QStringLiteral("Cannot write file %1:\\n").arg(QDir::toNativeSeparators(target));
    QVERIFY2(warning.startsWith(prefix) && warning.size() > prefix.size() + 1, qPrintable(warning));
    // The system's own reason, not Qt's "Unknown error".
    QCOMPARE(warning, prefix + reason + QLatin1Char('.'));
    // After a failed write the window must still count as modified and keep its title and path.
    QCOMPARE(report.value(QStringLiteral("modified")), QStringLiteral("1"));
    QCOMPARE(report.value(QStringLiteral("unchanged")), QStringLiteral("1"));
}

void TestLogFiles::readOnlyFolderRewrittenInPlace()
{
    if (geteuid() == 0)
        QSKIP("the superuser may create files in any folder");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("kept.zvb"));
    // 5000 bytes are meant to be longer than the reply written over them, so a file that was not
    // cut would fail the last comparison.
    QVERIFY(writeAll(path, QByteArray(5000, 'x')));
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner);
    PacketsForm form(new ZVBCommunicationThread);
    const QByteArray reply = connection(1);
    feed(&form, reply);
    const bool written = form.writeLogFile(path);
    // The rights come back before the result is checked. A QVERIFY that failed earlier would
    // return with the folder still read-only, and it could not be removed.
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY(written);
    QCOMPARE(readAll(path), reply);
}

void TestLogFiles::firstSaveAsksBeforeReplacing_data()
{
    QTest::addColumn<QString>("before"); // what stands under the host's name before the save
    QTest::addColumn<bool>("viaPrompt"); // saved from the close prompt instead of saveLog()
    QTest::addColumn<QString>("answer"); // to the save dialog; empty: no dialog may come
    QTest::addColumn<bool>("saved");

    QTest::newRow("another log, dialog cancelled") << "another log" << false << "cancel" << false;
    QTest::newRow("another log, replacing declined")
        << "another log" << false << "decline" << false;
    QTest::newRow("another log, replacing confirmed")
        << "another log" << false << "replace" << true;
    QTest::newRow("another log, from the close prompt")
        << "another log" << true << "cancel" << false;
    QTest::newRow("nothing there") << "nothing" << false << "" << true;
    QTest::newRow("the window's own log") << "own log" << false << "" << true;
    QTest::newRow("the window's own log, from the close prompt") << "own log" << true << "" << true;
}

// An earlier run's log, or a second window's for the same host, is not replaced unasked.
void TestLogFiles::firstSaveAsksBeforeReplacing()
{
    QFETCH(QString, before);
    QFETCH(bool, viaPrompt);
    QFETCH(QString, answer);
    QFETCH(bool, saved);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    WorkingFolder folder(dir.path());
    const QString name = QStringLiteral("127.0.0.1.zvb");
    const QByteArray other = traffic(2, 77, 501, std::string(3000, 'o'));
    QPointer<PacketsForm> form = new PacketsForm(deadThread());
    QByteArray expected;
    // Depending on the row, the file is made behind the window's back or by the window itself.
    // Only the second makes it the window's own log, which may later be replaced without a
    // question.
    if (before == QLatin1String("another log")) {
        QVERIFY(writeAll(name, other));
        expected = other;
    } else if (before == QLatin1String("own log")) {
        feed(form, connection(9));
        QPointer<QTimer> watcher = answerNextModal([](QWidget *modal) { modal->close(); });
        QVERIFY(form->saveLog());
        QVERIFY(watcher);
        delete watcher;
        expected = form->logData();
    }
    // Something new is received after the first file was made, so the old and the new log differ
    // and the final comparison shows which of them is on disk.
    feed(form, traffic(4, 5));
    const QByteArray fresh = form->logData();
    if (saved)
        expected = fresh;

    bool asked = false;
    QString caption, chosen, question;
    // Answerers still waiting at the end are removed, so that none answers a later test.
    QList<QPointer<QTimer>> answerers;
    // Answers the save dialog and, through a second answerer, its overwrite question. Another kind
    // of window is closed with `asked` left false, so the checks at the end fail instead of the
    // test hanging.
    auto answerDialog = [&](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (!dialog) {
            modal->close();
            return;
        }
        asked = true;
        caption = dialog->windowTitle();
        // Read before the dialog is answered, to check that it came up with the host's file name
        // already filled in.
        chosen = dialog->selectedFiles().value(0);
        if (answer == QLatin1String("cancel")) {
            dialog->reject();
            return;
        }
        // Accepting the name as filled in brings the dialog's own overwrite question.
        answerers << answerNextModal(
            [&, dialog](QWidget *box) {
                auto *ask = qobject_cast<QMessageBox *>(box);
                if (!ask) {
                    box->close();
                    return;
                }
                question = ask->text();
                const bool replace = answer == QLatin1String("replace");
                ask->button(replace ? QMessageBox::Yes : QMessageBox::No)->click();
                // After a refusal the file dialog stays open for another name. It is rejected from
                // the event loop, once its accept() has returned; otherwise the save would go on
                // waiting.
                if (!replace)
                    QTimer::singleShot(0, dialog, &QDialog::reject);
            },
            dialog);
        // The overwrite question opens and is answered within this call, which is why its answerer
        // is armed first.
        static_cast<QDialog *>(dialog)->accept();
    };

    QPointer<QTimer> watcher;
    bool result;
    if (viaPrompt) {
        watcher = answerNextModal([&](QWidget *modal) {
            auto *box = qobject_cast<QMessageBox *>(modal);
            QVERIFY(box);
            // The answerer for a save dialog is armed before the prompt's button is clicked, since
            // that dialog can only come out of this click. When none comes, the answerer is left
            // over and deleted below.
            answerers << answerNextModal(answerDialog, box);
            for (QAbstractButton *button : box->buttons()) {
                if (button->text() == QStringLiteral("Сохранить"))
                    QTimer::singleShot(0, button, &QAbstractButton::click);
            }
        });
        result = form->close();
    } else {
        watcher = answerNextModal(answerDialog);
        result = form->saveLog();
    }
    // Checked only for a direct save: from the close prompt, the watcher has been used up by the
    // prompt itself. There `asked` alone tells whether a save dialog came.
    if (!viaPrompt && answer.isEmpty())
        QVERIFY(watcher); // nothing came up
    answerers << watcher;
    for (const QPointer<QTimer> &answerer : answerers)
        delete answerer;

    QCOMPARE(result, saved);
    QCOMPARE(asked, !answer.isEmpty());
    if (asked) {
        QCOMPARE(caption, QStringLiteral("Сохранить как"));
        // Both are made canonical, since the dialog gives an absolute path and `name` is relative
        // to the working folder.
        QCOMPARE(QFileInfo(chosen).canonicalFilePath(), QFileInfo(name).canonicalFilePath());
    }
    if (answer == QLatin1String("replace") || answer == QLatin1String("decline"))
        QCOMPARE(question, name + QStringLiteral(" already exists.\nDo you want to replace it?"));
    QCOMPARE(readAll(name), expected);
    // The log is the only file in the folder, so neither a temporary file nor a copy under another
    // name is left.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{name});
    if (viaPrompt && result) {
        QTRY_VERIFY(form.isNull());
        return;
    }
    QVERIFY(form);
    // A save that was declined or cancelled leaves the window modified, so its data can still be
    // saved later.
    QCOMPARE(form->isModified(), !saved);
    delete form;
}

void TestLogFiles::saveMessageNamesPathAsPassed_data()
{
    QTest::addColumn<bool>("viaPrompt");
    QTest::addColumn<bool>("savedBefore");

    QTest::newRow("first save") << false << false;
    QTest::newRow("first save from the close prompt") << true << false;
    QTest::newRow("a later save") << false << true;
}

// The message names the path the save was given, also when that is the window's own path,
// which the save itself changes.
void TestLogFiles::saveMessageNamesPathAsPassed()
{
    QFETCH(bool, viaPrompt);
    QFETCH(bool, savedBefore);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    WorkingFolder folder(dir.path());
    QPointer<PacketsForm> form = new PacketsForm(deadThread());
    feed(form, connection(1));
    if (savedBefore)
        QVERIFY(form->saveLog());
    // Copied before the save, because logPath() changes with it. Before a first save it is the
    // relative host name, after one the absolute path, and the message must show this earlier
    // value.
    const QString passed = form->logPath();
    QCOMPARE(passed, savedBefore ? QFileInfo(QStringLiteral("127.0.0.1.zvb")).canonicalFilePath()
                                 : QStringLiteral("127.0.0.1.zvb"));

    QSignalSpy spy(form.data(), &PacketsForm::messageUp);
    if (viaPrompt) {
        clickInNextBox(QStringLiteral("Сохранить"));
        QVERIFY(form->close());
        QTRY_VERIFY(form.isNull());
    } else {
        QVERIFY(form->saveLog());
    }
    QList<QVariant> message;
    // Closing a window also emits messages about stopping and closing, so the save message is
    // picked out by its ending. The spy keeps what it recorded even after the form is gone.
    for (const QList<QVariant> &signal : spy) {
        if (signal.at(0).toString().endsWith(QStringLiteral("сохранён")))
            message = signal;
    }
    QCOMPARE(message.value(0).toString(),
             QStringLiteral("Файл ") + passed + QStringLiteral("сохранён"));
    QCOMPARE(message.value(1).toString(), QStringLiteral("127.0.0.1.zvb"));
    // After the close prompt the pointer is already null, and deleting a null pointer does
    // nothing.
    delete form;
}

void TestLogFiles::openSpecialFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("writer"); // a FIFO with a writer that never writes
    QTest::addColumn<bool>("throughLink");

    QTest::newRow("FIFO without a writer") << "FIFO" << false << false;
    QTest::newRow("FIFO with an idle writer") << "FIFO" << true << false;
    QTest::newRow("link to a FIFO") << "FIFO" << false << true;
    QTest::newRow("socket") << "socket" << false << false;
    QTest::newRow("device node") << "device node" << false << false;
}

// Only regular files are read; opening anything else must neither wait nor read from it.
void TestLogFiles::openSpecialFile()
{
    QFETCH(QString, kind);
    QFETCH(bool, writer);
    QFETCH(bool, throughLink);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString special = dir.filePath(QStringLiteral("special"));
    if (!makeSpecialFile(kind, special))
        QSKIP("this system does not let the test make one");
    const QString path = throughLink ? dir.filePath(QStringLiteral("link.zvb")) : special;
    // The link has an ordinary log name, so only following it shows that the target is not a
    // regular file.
    if (throughLink)
        QVERIFY(QFile::link(special, path));
    // O_RDWR never waits on a FIFO; it stands for a writer that sends nothing.
    const int held =
        writer ? open(QFile::encodeName(special).constData(), O_RDWR | O_NONBLOCK) : -1;
    QVERIFY(!writer || held >= 0);

    PacketsForm form;
    QSignalSpy spy(&form, &PacketsForm::messageUp);
    QString title, text;
    // Kept in a pointer because a load that shows no box would leave the answerer waiting; it is
    // deleted right after the load.
    QPointer<QTimer> answerer = clickInNextBox(QStringLiteral("OK"), &title, &text);
    bool loaded;
    bool waited;
    {
        // The watchdog owns `held` from here on. The block ends it right after the load, and
        // fired() is read inside, before its destructor stops the thread.
        FifoWatchdog watchdog(special, held);
        loaded = form.loadLogFile(path);
        waited = watchdog.fired();
    }
    delete answerer;
    // Checked first, so that a load which had to be released is reported as such and not as a
    // wrong text or result.
    QVERIFY2(!waited, "the open waited on the file");
    QVERIFY(!loaded);
    QCOMPARE(title, QStringLiteral("MDI"));
    QCOMPARE(text, QStringLiteral("Cannot read file %1:\nNot a regular file.").arg(path));
    QCOMPARE(spy.count(), 0);
    QVERIFY(form.logData().isEmpty());
    QCOMPARE(kindAt(special), kind == QLatin1String("FIFO")     ? mode_t(S_IFIFO)
                              : kind == QLatin1String("socket") ? mode_t(S_IFSOCK)
                                                                : mode_t(S_IFCHR));
}

void TestLogFiles::saveOntoSpecialFile_data()
{
    QTest::addColumn<QString>("kind"); // "regular file": a link to one
    QTest::addColumn<bool>("reader");  // a FIFO that someone reads
    QTest::addColumn<bool>("throughLink");

    QTest::newRow("FIFO") << "FIFO" << false << false;
    QTest::newRow("FIFO with a reader") << "FIFO" << true << false;
    QTest::newRow("link to a FIFO") << "FIFO" << false << true;
    QTest::newRow("socket") << "socket" << false << false;
    QTest::newRow("device node") << "device node" << false << false;
    QTest::newRow("link to a regular file") << "regular file" << false << true;
}

// A save writes a regular file, or a new one; it never replaces anything else. Through a
// link it writes the file the link points to and keeps the link.
void TestLogFiles::saveOntoSpecialFile()
{
    QFETCH(QString, kind);
    QFETCH(bool, reader);
    QFETCH(bool, throughLink);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString special = dir.filePath(QStringLiteral("special"));
    const bool regular = kind == QLatin1String("regular file");
    if (regular)
        QVERIFY(writeAll(special, QByteArray(4000, 'r')));
    else if (!makeSpecialFile(kind, special))
        QSKIP("this system does not let the test make one");
    const QString path = throughLink ? dir.filePath(QStringLiteral("link.zvb")) : special;
    if (throughLink)
        QVERIFY(QFile::link(special, path));
    // A reading end opened with O_NONBLOCK does not wait for a writer. While it is open, a writer
    // could open the FIFO without delay, so the refusal in this row has to come from the kind of
    // file and not from a failed open.
    const int held =
        reader ? open(QFile::encodeName(special).constData(), O_RDONLY | O_NONBLOCK) : -1;
    QVERIFY(!reader || held >= 0);
    const mode_t kindBefore = kindAt(special);
    // QDir lists FIFOs, sockets and device nodes only with the System flag. Without it the
    // comparison of entries would not notice if one had been removed.
    const auto everything = QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot;
    const QStringList entriesBefore = QDir(dir.path()).entryList(everything);

    PacketsForm form(new ZVBCommunicationThread);
    feed(&form, connection(1));
    const QString pathBefore = form.logPath();
    QSignalSpy spy(&form, &PacketsForm::messageUp);
    QString title, text;
    QPointer<QTimer> answerer = clickInNextBox(QStringLiteral("OK"), &title, &text);
    const bool written = form.writeLogFile(path);
    // The answerer and the descriptor are released before the first comparison, since a failed one
    // returns from the test at once.
    delete answerer;
    if (held >= 0)
        close(held);

    QCOMPARE(kindAt(special), kindBefore);
    QCOMPARE(QDir(dir.path()).entryList(everything), entriesBefore);
    // A save that put a new file in place of the link would leave a plain file under this name.
    QCOMPARE(QFileInfo(path).isSymLink(), throughLink);
    QCOMPARE(written, regular);
    if (regular) {
        QCOMPARE(readAll(special), form.logData());
        // The window takes the path of the file behind the link, while the message names the link
        // that was passed.
        QCOMPARE(form.logPath(), QFileInfo(special).canonicalFilePath());
        QCOMPARE(texts(spy), QStringList{QStringLiteral("Файл %1сохранён").arg(path)});
        return;
    }
    QCOMPARE(title, QStringLiteral("PacketsForm"));
    QCOMPARE(text, QStringLiteral("Cannot write file %1:\nNot a regular file.")
                       .arg(QDir::toNativeSeparators(path)));
    // A refused save emits no message. The box is the only notice, and the window keeps its old
    // path and stays modified.
    QCOMPARE(spy.count(), 0);
    QVERIFY(form.isModified());
    QCOMPARE(form.logPath(), pathBefore);
}

int main(int argc, char **argv)
{
    // Decided before a QApplication is made, because writeChild() makes its own and a process may
    // have only one.
    if (qEnvironmentVariableIsSet(childVariable))
        return writeChild(argc, argv);
    QApplication app(argc, argv);
    // The answerers handle file dialogs as Qt widgets, by casting, selecting and accepting them. A
    // dialog drawn by the desktop would not give them such a widget to work with.
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    TestLogFiles test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logfiles.moc"
