// The options every command-line tool shares, as a user types them: -V/--version,
// -v/--verbose and --help mean the same in zvb-dump, zvb-sim and zvb-record.

#include "zvbidentity.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The code stays -1 unless the tool ended by itself, so an unset variable, a time-out and a crash
// all fail the comparison with 0 or 2 that the tests make first.
struct Run {
    int code = -1;
    QByteArray out;
    QByteArray err;
};

// Starts the program named by an environment variable: ZVB_DUMP for zvb-dump, ZVB_SIM for zvb-sim
// and ZVB_RECORD for whatever other name is passed. An empty variable gives the default result,
// code -1 and no output.
Run run(const QString &tool, const QStringList &arguments, const QString &folder)
{
    Run result;
    const QString program =
        QProcessEnvironment::systemEnvironment().value(tool == "zvb-dump"  ? "ZVB_DUMP"
                                                       : tool == "zvb-sim" ? "ZVB_SIM"
                                                                           : "ZVB_RECORD");
    if (program.isEmpty())
        return result;
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(program, arguments);
    // A tool that takes an option wrongly may keep running instead of ending. After ten seconds it
    // is killed and waited for again, and the result keeps -1 with empty output. A program that
    // cannot be started comes back this way too.
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(5000);
        return result;
    }
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

} // namespace

class TestToolOptions : public QObject {
    Q_OBJECT

private slots:
    void version_data();
    void version();
    void helpNamesTheShortOptions_data();
    void helpNamesTheShortOptions();
    void verboseIsNoVersion_data();
    void verboseIsNoVersion();

private:
    // Working folder of the tools, so that files they write by relative name land here and go with
    // the test object.
    QTemporaryDir dir;
};

void TestToolOptions::version_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QStringList>("arguments");
    for (const char *tool : {"zvb-dump", "zvb-sim", "zvb-record"}) {
        QTest::addRow("%s -V", tool) << tool << QStringList{"-V"};
        QTest::addRow("%s --version", tool) << tool << QStringList{"--version"};
        // With -v in front, -V must still win and -v must add no line: version() wants standard
        // error empty for this row too.
        QTest::addRow("%s -v -V", tool) << tool << QStringList{"-v", "-V"};
    }
}

// The version alone on standard output, exit 0, whatever else is given.
void TestToolOptions::version()
{
    QFETCH(QString, tool);
    QFETCH(QStringList, arguments);
    const Run result = run(tool, arguments, dir.path());
    QCOMPARE(result.code, 0);
    // The literals join at compile time, which needs ZVB_VERSION to be a string literal. The whole
    // output is compared, so one extra line before or after the version fails.
    QCOMPARE(result.out, (tool + " " ZVB_VERSION "\n").toUtf8());
    QCOMPARE(result.err, QByteArray());
}

void TestToolOptions::helpNamesTheShortOptions_data()
{
    QTest::addColumn<QString>("tool");
    for (const char *tool : {"zvb-dump", "zvb-sim", "zvb-record"})
        QTest::newRow(tool) << tool;
}

void TestToolOptions::helpNamesTheShortOptions()
{
    QFETCH(QString, tool);
    const Run result = run(tool, {"--help"}, dir.path());
    QCOMPARE(result.code, 0);
    QVERIFY2(result.out.contains("-V, --version"), result.out.constData());
    QVERIFY2(result.out.contains("-v, --verbose"), result.out.constData());
}

void TestToolOptions::verboseIsNoVersion_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("err"); // a line standard error holds
    // With nothing to do, -v is taken and the tool says what is missing.
    QTest::newRow("zvb-dump -v") << "zvb-dump" << QStringList{"-v"} << 2
                                 << QByteArray("zvb-dump: give log files or folders");
    QTest::newRow("zvb-record -v")
        << "zvb-record" << QStringList{"-v"} << 2 << QByteArray("zvb-record: ");
    QTest::newRow("zvb-record --verbose")
        << "zvb-record" << QStringList{"--verbose"} << 2 << QByteArray("zvb-record: ");
    // Here -v does not stop the run: the simulator writes its reply of 2 events and ends with 0.
    // Its report holds the version, but on standard error, while the check for the version looks
    // at standard output.
    QTest::newRow("zvb-sim -v --once")
        << "zvb-sim" << QStringList{"-v", "--once", "--max-events", "2"} << 0
        << QByteArray("zvb-sim " ZVB_VERSION " wrote one reply: 2 events");
    QTest::newRow("zvb-sim -v --quiet") << "zvb-sim" << QStringList{"-v", "--quiet"} << 2
                                        << QByteArray("zvb-sim: --quiet and --verbose exclude");
}

void TestToolOptions::verboseIsNoVersion()
{
    QFETCH(QString, tool);
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QFETCH(QByteArray, err);
    const Run result = run(tool, arguments, dir.path());
    QCOMPARE(result.code, code);
    // The expected text may stand anywhere in standard error, since some rows give no more than
    // the beginning of a line.
    QVERIFY2(result.err.contains(err), result.err.constData());
    QVERIFY2(!result.out.contains(ZVB_VERSION), result.out.constData());
    QVERIFY2(!result.err.contains("Unknown option"), result.err.constData());
}

QTEST_GUILESS_MAIN(TestToolOptions)
#include "tst_tooloptions.moc"
