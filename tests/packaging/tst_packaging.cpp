/*
 * Installs the built project into a temporary folder, packs it as a Debian package, and checks
 * both results with the tools that desktops, systemd, Prometheus and dpkg provide. initTestCase
 * makes the install tree, the package and the list of its files, which the later tests share. Qt
 * Test runs the slots in the order they are declared, and one pair depends on it:
 * mimeTypeValidates builds the MIME database that mimeTypeByNameOnly reads. External programs
 * mostly go through run, which turns a failed start, a timeout or a crash into exit code -1. Tests
 * whose checker may be absent are skipped, while the tools listed in initTestCase are required.
 */
#include "zvbidentity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

namespace {

// The desktop file, metainfo, icon and MIME package are all named after this id, and the metainfo
// must state it as its own, so a change here has to go along with renamed files.
const QString appId = QStringLiteral("org.ndfalka.zvbtool");
// The version that the package's Version field and the newest release in the metainfo must both
// show.
const QString version = QStringLiteral(ZVB_VERSION);

// exitCode keeps -1 unless the program ended by itself, so a check for 0, or for a particular code
// such as 2, cannot pass by accident.
struct Run {
    int exitCode = -1;
    QString output;
};

// Runs a program to its end and blocks for up to timeoutMs, five minutes by default. It does not
// fail the test itself: callers check exitCode and print output as the reason.
Run run(const QString &program, const QStringList &args, int timeoutMs = 300000,
        const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    // Error messages land in output too. The tests that demand empty output rely on this to notice
    // warnings.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setProcessEnvironment(environment);
    process.start(program, args);
    Run result;
    if (!process.waitForStarted() || !process.waitForFinished(timeoutMs)) {
        // The error text is read before kill, because the forced end would be reported as an error
        // of its own.
        result.output = program + QStringLiteral(": ") + process.errorString();
        process.kill();
        // Waits for the killed program to be gone, so that the QProcess is not destroyed while it
        // still runs.
        process.waitForFinished();
        return result;
    }
    result.output = QString::fromUtf8(process.readAll());
    // The exit code means nothing after a crash, so that case is reported as -1.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

// Key/value pairs of the [Desktop Entry] group, raw (no list splitting, no unescaping).
QMap<QString, QString> readDesktopEntry(const QString &path)
{
    // Stays empty if the file cannot be opened; callers notice by checking for a key or for an
    // empty map.
    QMap<QString, QString> entry;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return entry;
    bool inGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            // Each group header switches reading on or off, so keys of the same name in other
            // groups cannot replace those of the main entry.
            inGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const int eq = line.indexOf(QLatin1Char('='));
        // Splits at the first '=', so a value may contain more of them. A line without one gives
        // -1 and a line that starts with one gives 0; both are passed over.
        if (inGroup && eq > 0)
            entry.insert(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
    }
    return entry;
}

} // namespace

// Functions ending in _data supply the rows for the test of the same name and are not run as
// tests. The temporary folders are members, so they last for the whole run and are removed with
// the object.
class TestPackaging : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void installTree_data();
    void installTree();
    void desktopFileValidates();
    void desktopEntry_data();
    void desktopEntry();
    void desktopEntryOpensLogFiles();
    void windowClassMatchesTheEntry();
    void mimeTypeValidates();
    void mimeTypeByNameOnly_data();
    void mimeTypeByNameOnly();
    void metainfoValidates();
    void metainfoDescribesThisRelease();
    void packageContents_data();
    void packageContents();
    void packageHoldsOnlyThePrograms();
    void packageFields_data();
    void packageFields();
    void recorderServiceVerifies();
    void recorderServiceIsConfined();
    void recorderExampleConfigReads();
    void alertRulesCheck();

private:
    // Turns a path relative to the install prefix into a full one. The data tables use the same
    // relative paths, to which packageContents adds "usr/".
    QString installed(const QString &relative) const { return prefix.filePath(relative); }
    QString desktopPath() const { return installed("share/applications/" + appId + ".desktop"); }
    QString metainfoPath() const { return installed("share/metainfo/" + appId + ".metainfo.xml"); }
    QString mimePath() const { return installed("share/mime/packages/" + appId + ".xml"); }
    QStringList declaredMimeTypes() const;

    QTemporaryDir prefix;
    QTemporaryDir packageDir;
    // A MIME database of the installed type alone, as update-mime-database builds it.
    QTemporaryDir mimeData;
    QString debPath;
    // Paths as in "usr/bin/zvb-tool", without the leading "./" and without directories.
    QStringList debFiles;
};

void TestPackaging::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(prefix.isValid());
    QVERIFY(packageDir.isValid());

    QVERIFY(mimeData.isValid());

    // Tools the tests cannot do without: if one is still absent after the install script has run,
    // the whole test program fails and nothing is skipped.
    const QStringList tools = {"appstreamcli",
                               "desktop-file-validate",
                               "dpkg-deb",
                               "dpkg-shlibdeps",
                               "update-mime-database",
                               "xmllint",
                               "xvfb-run",
                               "xprop"};
    // Searches again at each call, so the call after the install script sees what the script has
    // added.
    auto missing = [&tools] {
        QStringList names;
        for (const QString &tool : tools)
            if (QStandardPaths::findExecutable(tool).isEmpty())
                names << tool;
        return names;
    };
    if (!missing().isEmpty()) {
        // The script's exit code is not checked. The second search decides, and the script's
        // output is shown if something is still missing.
        const Run deps = run(QStringLiteral(ZVB_SOURCE_DIR "/tools/install-deps.sh"), {});
        QVERIFY2(missing().isEmpty(), qPrintable("missing " + missing().join(' ')
                                                 + " after install-deps.sh:\n" + deps.output));
    }

    // Copies what the build directory already holds, so the project has to be built before this
    // test runs.
    const Run install =
        run(QStringLiteral(ZVB_CMAKE), {"--install", ZVB_BINARY_DIR, "--prefix", prefix.path()});
    QVERIFY2(install.exitCode == 0, qPrintable(install.output));

    // The -B option puts the package into the temporary folder, so that packages left in the build
    // directory by earlier runs are not picked up.
    const Run cpack = run(
        QStringLiteral(ZVB_CPACK),
        {"-G", "DEB", "--config", ZVB_BINARY_DIR "/CPackConfig.cmake", "-B", packageDir.path()});
    QVERIFY2(cpack.exitCode == 0, qPrintable(cpack.output));
    const QStringList debs = QDir(packageDir.path()).entryList({"*.deb"}, QDir::Files);
    // Exactly one package, which makes debs.first() below unambiguous.
    QCOMPARE(debs.size(), 1);
    debPath = QDir(packageDir.path()).filePath(debs.first());

    const Run contents = run("dpkg-deb", {"--contents", debPath});
    QVERIFY2(contents.exitCode == 0, qPrintable(contents.output));
    // "-rwxr-xr-x root/root 123 2026-12-21 09:00 ./usr/bin/zvb-tool"
    for (const QString &line : contents.output.split('\n', Qt::SkipEmptyParts)) {
        const int at = line.indexOf(QLatin1String(" ./"));
        // Directory lines start with 'd' and are dropped. The offset 3 skips the space, the dot
        // and the slash, so the sample line above gives "usr/bin/zvb-tool".
        if (at >= 0 && !line.startsWith(QLatin1Char('d')))
            debFiles << line.mid(at + 3);
    }
}

// The files an installation must contain. packageContents_data uses the same table, so a new row
// is checked in the package as well.
void TestPackaging::installTree_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("executable");
    QTest::newRow("monitor") << "bin/zvb-tool" << true;
    QTest::newRow("log dumper") << "bin/zvb-dump" << true;
    QTest::newRow("simulator") << "bin/zvb-sim" << true;
    QTest::newRow("recorder") << "bin/zvb-record" << true;
    QTest::newRow("recorder service") << "lib/systemd/system/zvb-record@.service" << false;
    QTest::newRow("recorder example") << "share/doc/zvb-tool/examples/zvb-record.ini" << false;
    QTest::newRow("recorder alert rules")
        << "share/doc/zvb-tool/examples/zvb-record.rules.yml" << false;
    QTest::newRow("recorder scrape configuration")
        << "share/doc/zvb-tool/examples/prometheus-zvb-record.yml" << false;
    QTest::newRow("desktop file") << "share/applications/" + appId + ".desktop" << false;
    QTest::newRow("metainfo") << "share/metainfo/" + appId + ".metainfo.xml" << false;
    QTest::newRow("icon") << "share/icons/hicolor/scalable/apps/" + appId + ".svg" << false;
    QTest::newRow("MIME type") << "share/mime/packages/" + appId + ".xml" << false;
}

void TestPackaging::installTree()
{
    QFETCH(QString, path);
    QFETCH(bool, executable);
    const QFileInfo info(installed(path));
    QVERIFY2(info.isFile(), qPrintable(info.filePath()));
    // Checked in both directions: a program without the execute bit fails, and so does a data file
    // that has it.
    QCOMPARE(info.isExecutable(), executable);
}

void TestPackaging::desktopFileValidates()
{
    const Run check = run("desktop-file-validate", {desktopPath()});
    QVERIFY2(check.exitCode == 0, qPrintable(check.output));
    // Warnings leave the exit code at 0; they count as failures here.
    QVERIFY2(check.output.trimmed().isEmpty(), qPrintable(check.output));
}

// Values are compared as they stand in the file, including the semicolon that ends a list.
void TestPackaging::desktopEntry_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::newRow("menu name") << "Name"
                               << "ZVB Tool";
    QTest::newRow("files") << "Exec"
                           << "zvb-tool %F";
    QTest::newRow("log files") << "MimeType"
                               << "application/x-zvb-log;";
    // Qt's WM_CLASS for the window: the program's file name, then the application name.
    QTest::newRow("window class") << "StartupWMClass"
                                  << "ZVB Tool";
    QTest::newRow("categories") << "Categories"
                                << "System;Monitor;";
    QTest::newRow("themed icon") << "Icon" << appId;
    QTest::newRow("application") << "Type"
                                 << "Application";
}

void TestPackaging::desktopEntry()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    const auto entry = readDesktopEntry(desktopPath());
    // Tells a missing key apart from a key with an empty value, which entry.value would return
    // alike.
    QVERIFY2(entry.contains(key), qPrintable(key));
    QCOMPARE(entry.value(key), value);
}

// The types defined by the installed MIME package, in file order. An unreadable or malformed file
// gives an empty list, never a partial one.
QStringList TestPackaging::declaredMimeTypes() const
{
    QStringList types;
    QFile file(mimePath());
    if (!file.open(QIODevice::ReadOnly))
        return types;
    QXmlStreamReader xml(&file);
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement
            && xml.name() == QLatin1String("mime-type"))
            types << xml.attributes().value("type").toString();
    }
    return xml.hasError() ? QStringList() : types;
}

void TestPackaging::desktopEntryOpensLogFiles()
{
    const auto entry = readDesktopEntry(desktopPath());
    QVERIFY(!entry.isEmpty());
    // Local files only, any number of them: the program takes nothing else.
    const QString exec = entry.value("Exec");
    // The brackets list the field codes of the desktop entry format. One code in all, together
    // with the " %F" ending, means that %F is the only one.
    QCOMPARE(exec.count(QRegularExpression("%[fFuUdDnNickvm]")), 1);
    QVERIFY2(exec.endsWith(" %F"), qPrintable(exec));
    // The entry offers to open exactly the types the package defines.
    const QStringList offered = entry.value("MimeType").split(';', Qt::SkipEmptyParts);
    // declaredMimeTypes returns an empty list on failure, so without this check two empty lists
    // would compare as equal.
    QVERIFY(!offered.isEmpty());
    // The lists are compared in order, so both files must name the types in the same sequence.
    QCOMPARE(offered, declaredMimeTypes());
}

void TestPackaging::windowClassMatchesTheEntry()
{
    // The installed program on a virtual X server, with a home of its own; the window's class
    // and icon as a window manager reads them.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // An inherited platform setting such as offscreen would keep the program from opening a window
    // on the X server.
    environment.remove("QT_QPA_PLATFORM");
    environment.remove("QT_SCALE_FACTOR");
    // This home and the folders below keep the user's own settings from changing the result, and
    // keep the program from writing to them.
    environment.insert("HOME", home.path());
    environment.insert("XDG_CONFIG_HOME", home.filePath("config"));
    environment.insert("XDG_DATA_HOME", home.filePath("data"));
    environment.insert("XDG_RUNTIME_DIR", home.path());
    // Passed as a variable and quoted in the script, so special characters in the temporary path
    // are not interpreted by the shell.
    environment.insert("ZVB_PROGRAM", installed("bin/zvb-tool"));
    // Starts the program in the background and looks for its window up to 100 times, 0.1 seconds
    // apart, so roughly ten seconds at least before giving up. xprop finds the window by its
    // title, which must match exactly. The script ends with the status of kill, not of grep, so a
    // window that never appeared has to be noticed from the output below.
    const QString script = QStringLiteral(
        "\"$ZVB_PROGRAM\" & pid=$!\n"
        "for i in $(seq 100); do\n"
        "  xprop -notype -name 'ZVB Tool v1.3' WM_CLASS 2>/dev/null | grep -q = && break\n"
        "  sleep 0.1\n"
        "done\n"
        "xprop -notype -name 'ZVB Tool v1.3' WM_CLASS _NET_WM_ICON | grep -E '^WM_CLASS|Icon \\('\n"
        "kill $pid\n");
    // The -a option lets xvfb-run choose a free display number, so other X servers on the machine
    // do not get in the way.
    const Run x = run("xvfb-run", {"-a", "sh", "-c", script}, 60000, environment);
    QVERIFY2(x.exitCode == 0, qPrintable(x.output));

    // WM_CLASS = "zvb-tool", "ZVB Tool"
    const QRegularExpressionMatch wmClass =
        QRegularExpression("WM_CLASS = \"([^\"]*)\", \"([^\"]*)\"").match(x.output);
    QVERIFY2(wmClass.hasMatch(), qPrintable(x.output));
    QCOMPARE(wmClass.captured(1), QString("zvb-tool"));
    // Compared with the installed entry and not with a literal: desktops use this match to assign
    // the window to its launcher.
    QCOMPARE(wmClass.captured(2), readDesktopEntry(desktopPath()).value("StartupWMClass"));
    // xprop prints one "Icon (width x height):" heading for each size the window offers.
    for (const QString size : {"32 x 32", "64 x 64", "128 x 128"})
        QVERIFY2(x.output.contains("Icon (" + size + "):"), qPrintable(x.output));
}

// Also builds the database in mimeData, which mimeTypeByNameOnly needs afterwards.
void TestPackaging::mimeTypeValidates()
{
    const Run wellFormed = run("xmllint", {"--noout", mimePath()});
    // xmllint prints nothing for a well-formed file, so any output counts as a failure.
    QVERIFY2(wellFormed.exitCode == 0 && wellFormed.output.isEmpty(),
             qPrintable(wellFormed.output));

    // update-mime-database reads the XML files from a "packages" folder below the folder it is
    // given and writes its results beside that folder.
    QVERIFY(QDir().mkpath(mimeData.filePath("mime/packages")));
    QVERIFY(QFile::copy(mimePath(), mimeData.filePath("mime/packages/" + appId + ".xml")));
    const Run update = run("update-mime-database", {mimeData.filePath("mime")});
    QVERIFY2(update.exitCode == 0, qPrintable(update.output));
    // It reports what it cannot read and goes on; only its note about the search path is fine.
    QVERIFY2(!update.output.contains(QRegularExpression("error|warning|unknown|invalid",
                                                        QRegularExpression::CaseInsensitiveOption)),
             qPrintable(update.output));

    QFile globs(mimeData.filePath("mime/globs2"));
    QVERIFY(globs.open(QIODevice::ReadOnly | QIODevice::Text));
    // Drops the comment lines. What remains has the form weight:type:pattern, where 50 is the
    // default weight.
    QStringList entries = QString::fromUtf8(globs.readAll())
                              .split('\n', Qt::SkipEmptyParts)
                              .filter(QRegularExpression("^[^#]"));
    // The whole list is compared, so an additional pattern or type in the package fails here.
    QCOMPARE(entries, QStringList{"50:application/x-zvb-log:*.zvb"});
    QVERIFY(QFileInfo(mimeData.filePath("mime/application/x-zvb-log.xml")).isFile());
}

void TestPackaging::mimeTypeByNameOnly_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<bool>("isLog");
    QTest::newRow("a log") << "192.168.1.20.zvb" << true;
    // Glob patterns match without regard to case unless they are marked as case-sensitive, so the
    // one pattern *.zvb covers this name.
    QTest::newRow("upper case") << "DAY.ZVB" << true;
    // No magic: the same bytes under another name are just data.
    QTest::newRow("a log renamed") << "192.168.1.20.bin" << false;
}

void TestPackaging::mimeTypeByNameOnly()
{
    QFETCH(QString, fileName);
    QFETCH(bool, isLog);
    // Gives a clear message if mimeTypeValidates has not run or has failed, for example when this
    // test is started alone.
    QVERIFY2(QFileInfo(mimeData.filePath("mime/mime.cache")).isFile(), "no database built");

    // The database reads its folders once, at its first use.
    static const bool pointed = [this] {
        // Runs once for all data rows, thanks to the static variable, and before the first
        // QMimeDatabase query of the process. The test's folder comes before /usr/share, so the
        // installed type is found along with the system's types.
        qputenv("XDG_DATA_DIRS", QFile::encodeName(mimeData.path() + ":/usr/share"));
        return true;
    }();
    Q_UNUSED(pointed);
    QMimeDatabase database;
    const QMimeType type = database.mimeTypeForName("application/x-zvb-log");
    QVERIFY(type.isValid());
    QCOMPARE(type.globPatterns(), QStringList{"*.zvb"});
    QVERIFY(type.inherits("application/octet-stream"));

    // A log's first bytes: an array of two, then the header map {101: 2, 102: 1}.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(fileName));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // All rows write the same bytes, so any difference in the detected type comes from the file
    // name.
    file.write(QByteArray::fromHex("928265026601"));
    file.close();
    // Covers both outcomes: with isLog false the test fails if the file is recognised as a log.
    QCOMPARE(database.mimeTypeForFile(file.fileName()).name() == type.name(), isLog);
}

void TestPackaging::metainfoValidates()
{
    // The --no-net option keeps the result independent of a network connection: the addresses in
    // the file are not fetched.
    const Run check = run("appstreamcli", {"validate", "--no-net", "--pedantic", metainfoPath()});
    QVERIFY2(check.exitCode == 0, qPrintable(check.output));
}

void TestPackaging::metainfoDescribesThisRelease()
{
    QFile file(metainfoPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&file);
    QString id, launchable, screenshot;
    QStringList releases, binaries, mediaTypes;
    while (!xml.atEnd()) {
        // Attributes and texts are read at start elements. readElementText moves the reader on to
        // the matching end element, and the loop continues from there.
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("id"))
            id = xml.readElementText();
        else if (xml.name() == QLatin1String("launchable"))
            launchable = xml.readElementText();
        else if (xml.name() == QLatin1String("image"))
            screenshot = xml.readElementText();
        else if (xml.name() == QLatin1String("binary"))
            binaries << xml.readElementText();
        else if (xml.name() == QLatin1String("mediatype"))
            mediaTypes << xml.readElementText();
        else if (xml.name() == QLatin1String("release"))
            releases << xml.attributes().value("version").toString();
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QCOMPARE(id, appId);
    QCOMPARE(launchable, appId + ".desktop");
    QVERIFY(screenshot.startsWith("https://"));
    // The first release listed has to be the current one. value(0) gives an empty string for an
    // empty list, so a file without releases fails the comparison and does not crash.
    QCOMPARE(releases.value(0), version);
    // Sorted because the order of the programs in the metainfo does not matter. The media types
    // are not sorted and must follow the order of the MIME package.
    binaries.sort();
    QCOMPARE(binaries, QStringList({"zvb-dump", "zvb-record", "zvb-sim", "zvb-tool"}));
    QCOMPARE(mediaTypes, declaredMimeTypes());
}

void TestPackaging::packageContents_data()
{
    // The executable column comes along but is not fetched by packageContents, which looks at
    // names alone.
    installTree_data();
}

void TestPackaging::packageContents()
{
    QFETCH(QString, path);
    // The package installs below /usr, so "bin/zvb-tool" in the table is "usr/bin/zvb-tool" here.
    QVERIFY2(debFiles.contains("usr/" + path), qPrintable(debFiles.join('\n')));
}

void TestPackaging::packageHoldsOnlyThePrograms()
{
    // packageContents finds what is missing, and this finds what is too much: a test or helper
    // program that gets installed by mistake changes the list.
    QStringList programs = debFiles.filter(QRegularExpression("^usr/bin/"));
    programs.sort();
    QCOMPARE(programs, QStringList({"usr/bin/zvb-dump", "usr/bin/zvb-record", "usr/bin/zvb-sim",
                                    "usr/bin/zvb-tool"}));
}

void TestPackaging::packageFields_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("pattern");
    QTest::newRow("name") << "Package"
                          << "^zvb-tool$";
    // Escaped so that the dots of the version match dots and not any character.
    QTest::newRow("version from the project") << "Version"
                                              << "^" + QRegularExpression::escape(version) + "$";
    // Depends as dpkg-shlibdeps writes it: versioned entries for the libraries linked.
    QTest::newRow("Qt widgets") << "Depends"
                                << "(^|, )libqt5widgets5 \\(>= [^)]+\\)";
    // Each of these patterns begins at the start of the field or after a comma, so a package whose
    // name merely ends the same way does not match.
    QTest::newRow("Qt network") << "Depends"
                                << "(^|, )libqt5network5 \\(>= [^)]+\\)";
    QTest::newRow("Qt core") << "Depends"
                             << "(^|, )libqt5core5a \\(>= [^)]+\\)";
    QTest::newRow("C library") << "Depends"
                               << "(^|, )libc6 \\(>= [^)]+\\)";
    QTest::newRow("C++ library") << "Depends"
                                 << "(^|, )libstdc\\+\\+6 \\(>= [^)]+\\)";
    QTest::newRow("HTTP server of the recorder's metrics")
        << "Depends"
        << "(^|, )libmicrohttpd12 \\(>= [^)]+\\)";
    // Loaded by the monitor, not linked: dpkg-shlibdeps cannot find it.
    QTest::newRow("Qt's translations") << "Depends"
                                       << "(^|, )qttranslations5-l10n(,|$)";
}

void TestPackaging::packageFields()
{
    QFETCH(QString, field);
    QFETCH(QString, pattern);
    const Run value = run("dpkg-deb", {"--field", debPath, field});
    QCOMPARE(value.exitCode, 0);
    // dpkg-deb ends the value with a newline, which trimmed removes. Patterns without anchors may
    // match anywhere in the field.
    QVERIFY2(value.output.trimmed().contains(QRegularExpression(pattern)),
             qPrintable(field + ": " + value.output));
}

// systemd's own check of an instance of the template, with ExecStart pointed at the installed
// program (systemd checks that it exists). Unknown keys are only warned about: any output
// counts as a failure.
void TestPackaging::recorderServiceVerifies()
{
    if (QStandardPaths::findExecutable("systemd-analyze").isEmpty())
        QSKIP("systemd-analyze is not installed");
    QFile file(installed("lib/systemd/system/zvb-record@.service"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QString text = QString::fromUtf8(file.readAll());
    const QString execStart = "ExecStart=/usr/bin/zvb-record --config /etc/zvb-record/%i.ini\n";
    // Makes sure the line is there before the replacement below, which would silently change
    // nothing if the unit used another path.
    QVERIFY(text.contains(execStart));
    text.replace("/usr/bin/zvb-record", installed("bin/zvb-record"));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The part between '@' and ".service" is the instance name, so %i becomes site1.
    QFile unit(dir.filePath("zvb-record@site1.service"));
    QVERIFY(unit.open(QIODevice::WriteOnly));
    unit.write(text.toUtf8());
    unit.close();
    // With --man=no systemd does not look up the manual pages the unit refers to, which need not
    // be installed here.
    const Run check = run("systemd-analyze", {"verify", "--man=no", unit.fileName()});
    QVERIFY2(check.exitCode == 0, qPrintable(check.output));
    QVERIFY2(check.output.trimmed().isEmpty(), qPrintable(check.output));
}

// systemd's own score of what the service may do, from the installed unit: a recorder needs
// TCP, its folder and the journal, nothing more. A wrong configuration (exit status 2) is not
// started again and again.
void TestPackaging::recorderServiceIsConfined()
{
    if (QStandardPaths::findExecutable("systemd-analyze").isEmpty())
        QSKIP("systemd-analyze is not installed");
    QFile file(installed("lib/systemd/system/zvb-record@.service"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QString text = QString::fromUtf8(file.readAll());
    // The newlines on both sides demand the setting as a complete line, not as part of a comment
    // or of a longer value.
    QVERIFY(text.contains("\nRestartPreventExitStatus=2\n"));
    text.replace("/usr/bin/zvb-record", installed("bin/zvb-record"));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile unit(dir.filePath("zvb-record@site1.service"));
    QVERIFY(unit.open(QIODevice::WriteOnly));
    unit.write(text.toUtf8());
    unit.close();
    // With --offline=yes the unit file itself is rated, and no running systemd is asked about
    // loaded units.
    const Run check =
        run("systemd-analyze", {"security", "--offline=yes", "--no-pager", unit.fileName()});
    const auto match =
        QRegularExpression("Overall exposure level for \\S+: (\\d+\\.\\d+)").match(check.output);
    QVERIFY2(match.hasMatch(), qPrintable(check.output));
    // The score runs from 0 to 10 and a lower one means tighter limits. Removing a restriction
    // from the unit raises it and can push it past 2.5.
    QVERIFY2(match.captured(1).toDouble() <= 2.5, qPrintable(check.output));
}

// The example configuration is one the recorder accepts; a misspelt key is refused.
void TestPackaging::recorderExampleConfigReads()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile example(installed("share/doc/zvb-tool/examples/zvb-record.ini"));
    QVERIFY(example.open(QIODevice::ReadOnly));
    QByteArray text = example.readAll();
    // Into a folder of the test, and a device that is not there: the recorder starts, says
    // it cannot connect, and ends on SIGTERM.
    text.replace("/var/lib/zvb-record/site1", QFile::encodeName(dir.filePath("out")));
    text.replace("192.168.1.10, 192.168.1.11:50201", "127.0.0.1:1");
    // Confirms that the commented line is in the example, since the replacement below would
    // otherwise leave the metrics off and the wait for their address would time out.
    QVERIFY(text.contains("\n; metrics = 127.0.0.1:9720\n"));
    // Port 0 lets the system pick a free port, so the test cannot collide with a recorder already
    // running on this machine.
    text.replace("\n; metrics = 127.0.0.1:9720\n", "\nmetrics = 127.0.0.1:0\n");
    QFile config(dir.filePath("site1.ini"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(text);
    config.close();

    QProcess recorder;
    recorder.setProcessChannelMode(QProcess::MergedChannels);
    recorder.start(installed("bin/zvb-record"), {"--config", config.fileName()});
    QVERIFY(recorder.waitForStarted());
    // A file must appear in the output folder within ten seconds although no device ever answers.
    QTRY_VERIFY_WITH_TIMEOUT(!QDir(dir.filePath("out")).entryList(QDir::Files).isEmpty(), 10000);
    // Collects the output, because readAll hands out each piece once and the message may arrive
    // split over several reads.
    QByteArray said;
    QTRY_VERIFY_WITH_TIMEOUT((said += recorder.readAll()).contains("metrics on http://127.0.0.1:"),
                             10000);
    // Sends SIGTERM, as systemd does when it stops a service. The recorder must then end by itself
    // with code 0.
    recorder.terminate();
    QVERIFY(recorder.waitForFinished(20000));
    QCOMPARE(recorder.exitStatus(), QProcess::NormalExit);
    QCOMPARE(recorder.exitCode(), 0);

    QFile broken(dir.filePath("broken.ini"));
    QVERIFY(broken.open(QIODevice::WriteOnly));
    // The text before the added line has just been accepted, so a refusal can only come from the
    // misspelt key.
    broken.write(text + "max_sise = 1M\n");
    broken.close();
    const Run wrong = run(installed("bin/zvb-record"), {"--config", broken.fileName()});
    // The same code that the unit names in RestartPreventExitStatus, so systemd does not restart a
    // recorder with such a configuration.
    QCOMPARE(wrong.exitCode, 2);
    QVERIFY2(wrong.output.contains("max_sise"), qPrintable(wrong.output));
}

// The installed alert rules and scrape configuration as Prometheus's own checker reads them,
// and the rules' unit tests (each alert fires when it should, and only then).
void TestPackaging::alertRulesCheck()
{
    if (QStandardPaths::findExecutable("promtool").isEmpty())
        QSKIP("promtool (Debian's prometheus package) is not installed: the alert rules are not "
              "checked");
    const QString rules = installed("share/doc/zvb-tool/examples/zvb-record.rules.yml");
    const Run check = run("promtool", {"check", "rules", rules});
    QVERIFY2(check.exitCode == 0, qPrintable(check.output));
    // The count is part of the check: adding or removing a rule means changing this number.
    QVERIFY2(check.output.contains("SUCCESS: 6 rules found"), qPrintable(check.output));

    const Run config =
        run("promtool", {"check", "config",
                         installed("share/doc/zvb-tool/examples/prometheus-zvb-record.yml")});
    QVERIFY2(config.exitCode == 0, qPrintable(config.output));
    // Shows that the scrape configuration refers to a rule file and that promtool found it from
    // the installed location.
    QVERIFY2(config.output.contains("SUCCESS: 1 rule files found"), qPrintable(config.output));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The rules and their tests are copied into one folder, since promtool resolves relative rule
    // file names from the folder of the test file.
    QVERIFY(QFile::copy(rules, dir.filePath("zvb-record.rules.yml")));
    QVERIFY(QFile::copy(ZVB_SOURCE_DIR "/tests/packaging/zvb-record.rules.test.yml",
                        dir.filePath("zvb-record.rules.test.yml")));
    const Run tests = run("promtool", {"test", "rules", dir.filePath("zvb-record.rules.test.yml")});
    QVERIFY2(tests.exitCode == 0, qPrintable(tests.output));
    QVERIFY2(tests.output.contains("SUCCESS"), qPrintable(tests.output));
}

// A core application without a GUI is enough and needs no display: the one graphical program is
// started as a separate process under xvfb-run.
QTEST_GUILESS_MAIN(TestPackaging)
#include "tst_packaging.moc"
