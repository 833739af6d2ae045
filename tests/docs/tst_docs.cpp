/*
 * Checks the project's Markdown pages: relative links must resolve, lines must keep to a width,
 * and README.md must open in a fixed way and link to the pages of docs/. The text comes from
 * readLines(); for links it also passes through proseLines(), so that fenced code is not searched.
 * linkTargets() then yields what a page points to, and anchors() the names its headings offer to a
 * #anchor. links() and lineWidths() run once for each page from pages() and gather the faults of a
 * page before failing, so one run names them all.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

namespace {

const QString sourceDir = QStringLiteral(ZVB_SOURCE_DIR);

// The closing newline is cut off before the split, so "a\nb\n" gives two lines and not a third,
// empty one; the line limit on README.md counts on this. A file that cannot be opened gives an
// empty list.
QStringList readLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QString text = QString::fromUtf8(file.readAll());
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text.split(QLatin1Char('\n'));
}

// Trimming lets an indented fence count, and testing only the start lets an opening fence name a
// language.
bool isFence(const QString &line)
{
    return line.trimmed().startsWith(QLatin1String("```"));
}

// The page's lines with fenced code blocks blanked, so that nothing in them reads as a heading
// or a link.
QStringList proseLines(const QStringList &lines)
{
    QStringList prose;
    bool inFence = false;
    for (const QString &line : lines) {
        // Fence lines are blanked too, and every line read gives one line back. A fence that is
        // never closed blanks the rest of the page.
        if (isFence(line)) {
            inFence = !inFence;
            prose.append(QString());
        } else {
            prose.append(inFence ? QString() : line);
        }
    }
    return prose;
}

// GitHub's anchor for a heading: the text as shown, lower case, without punctuation, each blank
// a hyphen; letters of any script stay. Repeated headings get -1, -2, ...
QString slug(QString heading)
{
    static const QRegularExpression link(QStringLiteral("\\[([^\\]]*)\\]\\([^)]*\\)"));
    // Must run while the brackets are still there: "`run.sh` and [Docs](a.md)" becomes "`run.sh`
    // and Docs" here and "runsh-and-docs" at the end.
    heading.replace(link, QStringLiteral("\\1"));
    heading.remove(QLatin1Char('`'));
    heading.remove(QLatin1Char('*'));
    QString out;
    for (const QChar c : heading.trimmed().toLower()) {
        // Each space gives its own hyphen, even next to dropped punctuation: "A & B" becomes
        // "a--b".
        if (c == QLatin1Char(' '))
            out += QLatin1Char('-');
        else if (c.isLetterOrNumber() || c.isMark() || c == QLatin1Char('-')
                 || c == QLatin1Char('_'))
            out += c;
    }
    return out;
}

QSet<QString> anchors(const QString &path)
{
    // The lazy capture leaves a closing run of hashes outside, so "## Usage ##" yields "Usage".
    static const QRegularExpression atx(QStringLiteral("^#{1,6}\\s+(.*?)\\s*#*\\s*$"));
    QSet<QString> found;
    QHash<QString, int> seen;
    for (const QString &line : proseLines(readLines(path))) {
        const QRegularExpressionMatch m = atx.match(line);
        if (!m.hasMatch())
            continue;
        const QString base = slug(m.captured(1));
        // A heading not met before reads as 0 and keeps the plain slug; three headings "Usage"
        // give usage, usage-1 and usage-2.
        const int n = seen.value(base);
        seen.insert(base, n + 1);
        found.insert(n == 0 ? base : base + QLatin1Char('-') + QString::number(n));
    }
    return found;
}

// Every link and image target of the page's prose, inline code left out.
QStringList linkTargets(const QString &path)
{
    // Excluding the newline keeps a stray backtick from swallowing the lines after it.
    static const QRegularExpression code(QStringLiteral("`[^`\n]*`"));
    static const QRegularExpression link(
        QStringLiteral("!?\\[[^\\]]*\\]\\(\\s*<?([^)\\s>]+)>?(?:\\s+\"[^\"]*\")?\\s*\\)"));
    // The lines are joined again so that a link whose text wraps onto the next line is still
    // found.
    QString prose = proseLines(readLines(path)).join(QLatin1Char('\n'));
    prose.replace(code, QStringLiteral(" "));
    QStringList targets;
    for (auto it = link.globalMatch(prose); it.hasNext();)
        targets.append(it.next().captured(1));
    return targets;
}

QStringList pages()
{
    // README.md has to stay first: readmeIsTheFrontDoor() skips it with mid(1).
    QStringList files{QStringLiteral("README.md")};
    const QDir docs(sourceDir + QStringLiteral("/docs"));
    for (const QString &name : docs.entryList({QStringLiteral("*.md")}, QDir::Files, QDir::Name))
        files.append(QStringLiteral("docs/") + name);
    return files;
}

} // namespace

class TestDocs : public QObject {
    Q_OBJECT

private slots:
    void links_data();
    void links();
    void lineWidths_data();
    void lineWidths();
    void readmeIsTheFrontDoor();
};

void TestDocs::links_data()
{
    QTest::addColumn<QString>("page");
    for (const QString &page : pages())
        QTest::newRow(qPrintable(page)) << page;
}

// A relative link names a file that exists, and its #anchor a heading of that page.
void TestDocs::links()
{
    QFETCH(QString, page);
    const QString path = sourceDir + QLatin1Char('/') + page;
    QVERIFY2(QFileInfo(path).isFile(), qPrintable(path));
    // Links are resolved from the page's own folder, so "../README.md" in docs/ leads to the root.
    const QDir dir = QFileInfo(path).dir();
    QStringList broken;
    for (const QString &target : linkTargets(path)) {
        if (target.contains(QLatin1String("://")) || target.startsWith(QLatin1String("mailto:")))
            continue;
        const int hash = target.indexOf(QLatin1Char('#'));
        // "b.md#x" splits into file "b.md" and anchor "x"; a bare "#x" has no file part and refers
        // to the page itself.
        const QString file = hash < 0 ? target : target.left(hash);
        const QString anchor = hash < 0 ? QString() : target.mid(hash + 1);
        const QString linked = file.isEmpty() ? path : dir.absoluteFilePath(file);
        if (!QFileInfo::exists(linked)) {
            broken.append(target + QStringLiteral(": no such file"));
            continue;
        }
        if (anchor.isEmpty())
            continue;
        if (!linked.endsWith(QLatin1String(".md")))
            broken.append(target + QStringLiteral(": an anchor into a page that is not Markdown"));
        else if (!anchors(linked).contains(anchor))
            broken.append(target + QStringLiteral(": no heading with that anchor"));
    }
    QVERIFY2(broken.isEmpty(),
             qPrintable(page + QStringLiteral(": ") + broken.join(QStringLiteral("; "))));
}

// Qt Test pairs a data function with its test by name, so lineWidths() needs its own, with the
// same rows.
void TestDocs::lineWidths_data()
{
    links_data();
}

// Prose wraps; only a table row that cannot be broken may run long.
void TestDocs::lineWidths()
{
    QFETCH(QString, page);
    const QStringList lines = readLines(sourceDir + QLatin1Char('/') + page);
    QStringList wide;
    for (int i = 0; i < lines.size(); ++i) {
        // Fenced code is measured too, since these are the raw lines. The exemption needs the bar
        // in the first column.
        if (lines[i].size() > 200 && !lines[i].startsWith(QLatin1Char('|')))
            wide.append(QString::number(i + 1));
    }
    QVERIFY2(wide.isEmpty(), qPrintable(page + QStringLiteral(": lines over 200 characters: ")
                                        + wide.join(QStringLiteral(", "))));
}

// Short, opening with the two commands that exist, and leading to every page of docs/.
void TestDocs::readmeIsTheFrontDoor()
{
    const QString readme = sourceDir + QStringLiteral("/README.md");
    const QStringList lines = readLines(readme);
    QVERIFY2(lines.size() <= 150,
             qPrintable(QStringLiteral("README.md has %1 lines, more than 150").arg(lines.size())));

    // Guards the indexing below: a failed QVERIFY returns from the test. It also asks for at least
    // one line after the closing fence.
    QVERIFY(lines.size() > 4);
    QCOMPARE(lines[0], QStringLiteral("```sh"));
    QVERIFY2(lines[1].startsWith(QLatin1String("./run.sh ")), qPrintable(lines[1]));
    QVERIFY2(lines[2].startsWith(QLatin1String("./test.sh ")), qPrintable(lines[2]));
    QCOMPARE(lines[3], QStringLiteral("```"));
    for (const QString &script : {QStringLiteral("run.sh"), QStringLiteral("test.sh")}) {
        const QFileInfo info(sourceDir + QLatin1Char('/') + script);
        QVERIFY2(info.isFile() && info.isExecutable(), qPrintable(script));
    }

    // Anchors are cut off, so "docs/a.md#b" counts as a link to docs/a.md.
    QSet<QString> linked;
    for (const QString &target : linkTargets(readme))
        linked.insert(target.section(QLatin1Char('#'), 0, 0));
    // The comparison is by exact text, so the README has to write the target as pages() does,
    // "docs/a.md" and not "./docs/a.md".
    for (const QString &page : pages().mid(1))
        QVERIFY2(linked.contains(page),
                 qPrintable(page + QStringLiteral(" is not linked from README.md")));
}

QTEST_GUILESS_MAIN(TestDocs)
#include "tst_docs.moc"
