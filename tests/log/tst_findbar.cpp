// The find bar of a device window: Ctrl+F opens it above the table, its text hides the rows
// that do not hold it (ignoring case, in any column as shown, in the name of the row's Modbus
// function or exception, or in the reasons its tool tip starts with), in file and live
// windows, for rows that arrive later and after sorting; Escape clears and closes it.
#include "connectedthread.h"
#include "fakedevice.h"
#include "logfixtures.h"
#include "simulator.h"

#include "findbar.h"
#include "modbus.h"
#include "modbustooltip.h"
#include "packetsform.h"
#include "packettable.h"
#include "rowmatcher.h"
#include "zvbcommunicationthread.h"

#include <QAbstractItemDelegate>
#include <QAction>
#include <QCheckBox>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QScrollBar>
#include <QStandardPaths>
#include <QStyledItemDelegate>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>
#include <functional>
#include <memory>

using namespace fixtures;

Q_DECLARE_METATYPE(std::function<bool(const PacketRow &, const ModbusFrame &)>)

namespace {

std::string hexBytes(const char *hex)
{
    return QByteArray::fromHex(hex).toStdString();
}

// Modbus frames of both framings, an exception, bytes of another protocol, and the odd rows a
// device may send: clients that differ in case and script, an unknown type, a connection.
QByteArray findLog()
{
    QByteArray log;
    const char *frames[] = {
        "000100000006010300000002",           // TCP: read holding registers
        "00020000000b011000100002040001ffff", // TCP: write multiple registers
        "000300000003018302",                 // TCP: exception of function 3
        "000400010006010300000002",           // protocol id 1: not Modbus
        "0103000000020a0b",                   // RTU request, CRC wrong
        "010304000a00145a2c",                 // RTU response
        "",
    };
    const std::string clients[] = {"10.0.0.2", "Клиент", "КЛИЕНТ", "a\tb", "10.0.0.10"};
    const std::uint32_t types[] = {2, 4, 5, 6};
    std::uint32_t id = 1;
    for (int i = 0; i < 40; ++i) {
        if (i % 9 == 4) {
            log += connection(id++, i % 2 ? "192.168.1.7" : "Узел", std::uint32_t(49152 + i));
            continue;
        }
        Traffic t;
        t.type = types[i % 4];
        t.bodyType = i == 14 ? 9 : 0;
        t.id = id++ * 37;
        t.timeSec = 1600000000 + (i / 2) * 3671; // pairs in one second
        t.timeMsec = std::uint32_t(i * 97 % 1000);
        t.client = clients[i % 5];
        t.tcpPort = std::uint32_t(501 + i % 4);
        t.rs485Port = std::uint32_t(i % 3);
        t.buffer = hexBytes(frames[i % 7]);
        log += traffic(t);
    }
    return log;
}

// What a row shows, cell by cell, as the user reads it.
QStringList shownTexts(QTableWidget *table, int row)
{
    QStringList texts;
    for (int column = 0; column < table->columnCount(); ++column) {
        const QModelIndex index = table->model()->index(row, column);
        const QVariant value = index.data();
        if (!value.isValid()) {
            texts << QString();
            continue;
        }
        auto *delegate = qobject_cast<QStyledItemDelegate *>(table->itemDelegateForColumn(column));
        texts << (delegate ? delegate->displayText(value, QLocale()) : value.toString());
    }
    return texts;
}

// The names of the Modbus function and exception that the row's tool tip shows, and the
// reasons its first lines give.
QStringList toolTipTexts(PacketTable *table, int row)
{
    PacketRow record;
    QStringList names;
    if (!table->rowAt(row, record))
        return names;
    const QString tip = ModbusToolTipDelegate::toolTip(record);
    for (int code = 0; code < 256; ++code) {
        for (const char *name : {code < 128 ? modbusFunctionName(std::uint8_t(code)) : "",
                                 modbusExceptionName(std::uint8_t(code))}) {
            const QString text = QString::fromLatin1(name);
            if (!text.isEmpty()
                && tip.contains(
                    QStringLiteral("%1 %2").arg(code, 2, 10, QLatin1Char('0')).arg(text)))
                names << text;
        }
    }
    QStringList lines = tip.split(QLatin1Char('\n'));
    lines.removeLast(); // the frame itself
    return names + lines;
}

bool rowHolds(PacketTable *table, int row, const QString &text)
{
    if (text.isEmpty())
        return true;
    for (const QString &shown : shownTexts(table, row) + toolTipTexts(table, row)) {
        if (shown.contains(text, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// Every row is hidden exactly when it does not hold the text; returns the rows shown.
int checkRows(PacketTable *table, const QString &text)
{
    int shown = 0;
    for (int row = 0; row < table->rowCount(); ++row) {
        const bool holds = rowHolds(table, row, text);
        if (table->isRowHidden(row) == holds) {
            qWarning("row %d (%s) hidden %d for \"%s\"", row,
                     qPrintable(shownTexts(table, row).join('|')), table->isRowHidden(row),
                     qPrintable(text));
            return -1;
        }
        shown += holds;
    }
    return shown;
}

PacketTable *packetTableOf(PacketsForm *form)
{
    return static_cast<PacketTable *>(tableOf(form));
}

QLineEdit *findEditOf(PacketsForm *form)
{
    return form->findChild<QLineEdit *>(QStringLiteral("findLineEdit"));
}

QString countText(PacketsForm *form)
{
    return form->findChild<QLabel *>(QStringLiteral("findCountLabel"))->text();
}

// Types `text` key by key, also letters that have no key code of their own.
void type(QWidget *widget, const QString &text)
{
    for (QChar c : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

void showActive(QWidget *window)
{
    window->resize(1400, 600);
    window->show();
    QApplication::setActiveWindow(window);
    QVERIFY(QTest::qWaitForWindowActive(window));
}

} // namespace

class TestFindBar : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void matcherAgreesWithShownText_data();
    void matcherAgreesWithShownText();
    void findHidesRows_data();
    void findHidesRows();
    void typingNarrowsAndWidens();
    void escapeClearsAndCloses();
    void findInTheActiveWindowOnly();
    void sortKeepsTheFilter();
    void liveRowsArrive();
    void liveFromTheSimulator();
    void expressionsHideRows_data();
    void expressionsHideRows();
    void expressionThatFailsKeepsTheRows();
    void searchInSlices();

private:
    QTemporaryDir dir;
    QString logPath;
};

void TestFindBar::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    qputenv("TZ", "XYZ-3");
    tzset();
    QVERIFY(dir.isValid());
    logPath = dir.filePath(QStringLiteral("find.zvb"));
    QFile file(logPath);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(findLog());
}

void TestFindBar::matcherAgreesWithShownText_data()
{
    QTest::addColumn<QString>("text");
    const char *texts[] = {"tcp ответ",
                           "RS-485",
                           "неопределён",
                           "НЕОПРЕДЕЛЁН",
                           "буфер: 00 01",
                           "00 06 01 03",
                           "0a 0B",
                           "ff ff",
                           "Буфер",
                           ": 00",
                           " 00 0",
                           "0 0",
                           "01 03 0",
                           "3 0",
                           "0 ",
                           ": ",
                           "a 0",
                           "р: 0",
                           "фер: 0",
                           "буфер: ",
                           "00 0A ",
                           "a 00 1",
                           "1ff",
                           "02 ",
                           " 0",
                           "Read Holding",
                           "write multiple registers",
                           "registers",
                           "Coils",
                           "Исключение",
                           "неверная crc",
                           "CRC",
                           "Illegal Data",
                           "MBAP",
                           "клиент",
                           "a\tb",
                           "10.0.0.1",
                           "192.168.1.7, IP порт: 4",
                           "узел",
                           "ip адрес",
                           "503",
                           "1",
                           "37",
                           "2",
                           "13.09.2020",
                           "15:",
                           ".2020 1",
                           ":",
                           "6.",
                           ".5",
                           "0.0",
                           "2020 15:2",
                           "0.2",
                           "20 1",
                           "09.",
                           " ",
                           ".",
                           "0",
                           "zzz",
                           "Описание"};
    for (const char *text : texts)
        QTest::newRow(text) << QString::fromUtf8(text);
}

// The matcher, which reads the rows' records, finds what the cells show.
void TestFindBar::matcherAgreesWithShownText()
{
    QFETCH(QString, text);
    PacketsForm form;
    QVERIFY(form.loadLogFile(logPath));
    PacketTable *table = packetTableOf(&form);
    QCOMPARE(table->rowCount(), 40);
    RowMatcher matcher(text);
    RowMatcher inPlace(text);
    for (int row = 0; row < table->rowCount(); ++row) {
        PacketRow record;
        QVERIFY(table->rowAt(row, record));
        const bool holds = rowHolds(table, row, text);
        QCOMPARE(matcher.matches(record), holds);
        // Read where the window keeps the record, as the find bar reads it.
        QCOMPARE(inPlace.matches(table->rows(), table->recordAt(row)), holds);
    }
}

void TestFindBar::findHidesRows_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("matches");
    QTest::newRow("type, other case") << "tcp ОТВЕТ" << 9;
    QTest::newRow("function name") << "read holding" << 14;
    QTest::newRow("hex") << "00 06 01 03" << 11;
    QTest::newRow("connection address") << "192.168.1.7" << 2;
    QTest::newRow("nothing") << "zzz" << 0;
}

void TestFindBar::findHidesRows()
{
    QFETCH(QString, text);
    QFETCH(int, matches);
    PacketsForm form;
    QVERIFY(form.loadLogFile(logPath));
    showActive(&form);
    PacketTable *table = packetTableOf(&form);
    auto *bar = form.findChild<FindBar *>(QStringLiteral("findBar"));
    QVERIFY(bar);
    QVERIFY(!bar->isVisible());

    table->setFocus();
    QTest::keyClick(table, Qt::Key_F, Qt::ControlModifier);
    QVERIFY(bar->isVisible());
    // Above the table.
    QTRY_VERIFY(bar->geometry().bottom() < table->geometry().top());
    QLineEdit *edit = findEditOf(&form);
    QCOMPARE(QApplication::focusWidget(), edit);
    type(edit, text);
    QCOMPARE(checkRows(table, text), matches);
    QCOMPARE(bar->matchCount(), matches);
    QCOMPARE(countText(&form), QStringLiteral("Совпадений: %1").arg(matches));
    QCOMPARE(table->rowCount(), 40);
}

// Each key narrows or widens the rows shown, as a search from scratch would show them.
void TestFindBar::typingNarrowsAndWidens()
{
    PacketsForm form;
    QVERIFY(form.loadLogFile(logPath));
    showActive(&form);
    PacketTable *table = packetTableOf(&form);
    QTest::keyClick(table, Qt::Key_F, Qt::ControlModifier);
    QLineEdit *edit = findEditOf(&form);
    const QString text = QStringLiteral("01 03 00");
    for (int i = 1; i <= text.size(); ++i) {
        type(edit, text.mid(i - 1, 1));
        QCOMPARE(edit->text(), text.left(i));
        QVERIFY(checkRows(table, edit->text()) >= 0);
    }
    for (int i = text.size() - 1; i >= 0; --i) {
        QTest::keyClick(edit, Qt::Key_Backspace);
        QCOMPARE(checkRows(table, edit->text()), i ? checkRows(table, text.left(i)) : 40);
    }
    QVERIFY(countText(&form).isEmpty());
    // A text that is neither longer nor shorter than the one before.
    edit->setText(QStringLiteral("TCP запрос"));
    QCOMPARE(checkRows(table, edit->text()), 9);
    edit->setText(QStringLiteral("RS-485 запрос"));
    QCOMPARE(checkRows(table, edit->text()), 8);
}

void TestFindBar::escapeClearsAndCloses()
{
    PacketsForm form;
    QVERIFY(form.loadLogFile(logPath));
    showActive(&form);
    PacketTable *table = packetTableOf(&form);
    auto *bar = form.findChild<FindBar *>(QStringLiteral("findBar"));
    QTest::keyClick(table, Qt::Key_F, Qt::ControlModifier);
    QLineEdit *edit = findEditOf(&form);
    type(edit, QStringLiteral("Узел"));
    QCOMPARE(checkRows(table, edit->text()), 2);

    QTest::keyClick(edit, Qt::Key_Escape);
    QVERIFY(!bar->isVisible());
    QVERIFY(edit->text().isEmpty());
    QCOMPARE(checkRows(table, QString()), 40);
    QCOMPARE(QApplication::focusWidget(), table);

    // Opened again, it starts empty; the context menu has the same entry.
    QAction *find = nullptr;
    for (QAction *action : table->actions()) {
        if (action->text() == QStringLiteral("Найти"))
            find = action;
    }
    QVERIFY(find);
    QCOMPARE(table->contextMenuPolicy(), Qt::ActionsContextMenu);
    find->trigger();
    QVERIFY(bar->isVisible());
    QVERIFY(edit->text().isEmpty());
    QVERIFY(edit->hasFocus());

    // Escape in the table, with the bar open, does the same.
    type(edit, QStringLiteral("Узел"));
    table->setFocus();
    QTest::keyClick(table, Qt::Key_Escape);
    QVERIFY(!bar->isVisible());
    QVERIFY(edit->text().isEmpty());
    QCOMPARE(checkRows(table, QString()), 40);
}

// Two device windows in an MDI area: the key opens the bar of the window with the focus.
void TestFindBar::findInTheActiveWindowOnly()
{
    QMdiArea area;
    auto *first = new PacketsForm;
    auto *second = new PacketsForm;
    QVERIFY(first->loadLogFile(logPath));
    QVERIFY(second->loadLogFile(logPath));
    area.addSubWindow(first);
    area.addSubWindow(second);
    showActive(&area);
    for (PacketsForm *form : {first, second}) {
        area.setActiveSubWindow(qobject_cast<QMdiSubWindow *>(form->parentWidget()));
        tableOf(form)->setFocus();
        QTest::keyClick(tableOf(form), Qt::Key_F, Qt::ControlModifier);
        PacketsForm *other = form == first ? second : first;
        QVERIFY(form->findChild<FindBar *>()->isVisible());
        QVERIFY(!other->findChild<FindBar *>()->isVisible());
        type(findEditOf(form), QStringLiteral("zzz"));
        QCOMPARE(checkRows(packetTableOf(form), QStringLiteral("zzz")), 0);
        QCOMPARE(checkRows(packetTableOf(other), QString()), 40);
        QTest::keyClick(findEditOf(form), Qt::Key_Escape);
    }
}

// Sorting reorders the records the rows show; the hidden rows follow their records, and a
// sort by another column keeps the rows found.
void TestFindBar::sortKeepsTheFilter()
{
    auto form = std::make_unique<PacketsForm>(new ZVBCommunicationThread);
    showActive(form.get());
    PacketTable *table = packetTableOf(form.get());
    feed(form.get(), findLog());
    QTest::keyClick(table, Qt::Key_F, Qt::ControlModifier);
    const QString text = QStringLiteral("Клиент");
    type(findEditOf(form.get()), text);
    const int found = checkRows(table, text);
    QCOMPARE(found, 14);

    form->findChild<QCheckBox *>(QStringLiteral("playCheckBox"))->setChecked(false);
    for (int column : {int(PacketRow::TcpPortColumn), int(PacketRow::DescriptionColumn),
                       int(PacketRow::IdColumn)}) {
        for (Qt::SortOrder order : {Qt::DescendingOrder, Qt::AscendingOrder}) {
            table->horizontalHeader()->setSortIndicator(column, order);
            QCOMPARE(checkRows(table, text), found);
            QCOMPARE(countText(form.get()), QStringLiteral("Совпадений: %1").arg(found));
        }
    }
    // QTableWidget's own sort moves the items, and the rows with them.
    table->sortItems(PacketRow::ClientColumn, Qt::DescendingOrder);
    QCOMPARE(checkRows(table, text), found);

    // Rows that arrive after resuming land at the end, found or hidden.
    form->findChild<QCheckBox *>(QStringLiteral("playCheckBox"))->setChecked(true);
    Traffic t;
    t.client = "клиент";
    t.id = 5000;
    feed(form.get(), traffic(t) + traffic(2, 5001));
    QCOMPARE(checkRows(table, text), found + 1);
    QVERIFY(!table->isRowHidden(table->rowCount() - 2));
    QVERIFY(table->isRowHidden(table->rowCount() - 1));
}

// Rows that arrive from a device while a text is set: those that hold it show, with
// auto-scroll to them, the others stay hidden.
void TestFindBar::liveRowsArrive()
{
    FakeDevice server;
    ZVBCommunicationThread *thread = connectedThread(server.port());
    QVERIFY(thread);
    PacketsForm form(thread);
    showActive(&form);
    PacketTable *table = packetTableOf(&form);
    QTest::keyClick(table, Qt::Key_F, Qt::ControlModifier);
    const QString text = QStringLiteral("TCP ответ");
    type(findEditOf(&form), text);
    QCOMPARE(countText(&form), QStringLiteral("Совпадений: 0"));

    auto batch = [](std::uint32_t first, int count) {
        QByteArray reply;
        for (int i = 0; i < count; ++i)
            reply += traffic(i % 2 ? 4 : 2, first + std::uint32_t(i));
        return reply;
    };
    QScrollBar *bar = table->verticalScrollBar();
    server.queueReply(batch(0, 200));
    QTRY_COMPARE_WITH_TIMEOUT(table->rowCount(), 200, 10000);
    QCOMPARE(checkRows(table, text), 100);
    QCOMPARE(countText(&form), QStringLiteral("Совпадений: 100"));
    QVERIFY(bar->maximum() > 20);
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(!table->isRowHidden(199));
    // Scrolled to the last row shown, not to the end of the hidden ones.
    QTRY_VERIFY(
        table->viewport()->rect().contains(table->visualRect(table->model()->index(199, 0))));

    // Without auto-scroll the view stays where it is.
    form.findChild<QCheckBox *>(QStringLiteral("autoScrollCheckBox"))->setChecked(false);
    bar->setValue(10);
    const int oldMaximum = bar->maximum();
    server.queueReply(batch(200, 100));
    QTRY_COMPARE_WITH_TIMEOUT(table->rowCount(), 300, 10000);
    QCOMPARE(checkRows(table, text), 150);
    QTRY_VERIFY(bar->maximum() > oldMaximum);
    QCOMPARE(bar->value(), 10);

    // Rows that hold nothing of it add nothing shown.
    server.queueReply(traffic(2, 900) + connection(901));
    QTRY_COMPARE_WITH_TIMEOUT(table->rowCount(), 302, 10000);
    QCOMPARE(checkRows(table, text), 150);
    QCOMPARE(countText(&form), QStringLiteral("Совпадений: 150"));
    server.dropClients();
}

void TestFindBar::liveFromTheSimulator()
{
    Simulator sim({"--quiet", "--seed", "5", "--rate", "400", "--max-events", "300", "--clock",
                   "1700000000000"});
    if (!sim.start())
        QSKIP(qPrintable(sim.errorString()));
    ZVBCommunicationThread *thread = connectedThread(sim.port());
    QVERIFY(thread);
    PacketsForm form(thread);
    showActive(&form);
    PacketTable *table = packetTableOf(&form);
    QSignalSpy replies(thread, &ZVBCommunicationThread::newData);
    QTest::keyClick(table, Qt::Key_F, Qt::ControlModifier);
    const QString text = QStringLiteral("write single");
    type(findEditOf(&form), text);

    QTRY_VERIFY_WITH_TIMEOUT(table->rowCount() >= 300 && replies.count() >= 2, 20000);
    form.findChild<QCheckBox *>(QStringLiteral("playCheckBox"))->setChecked(false);
    const int found = checkRows(table, text);
    QVERIFY(found > 0 && found < table->rowCount());
    QCOMPARE(countText(&form), QStringLiteral("Совпадений: %1").arg(found));
}

void TestFindBar::expressionsHideRows_data()
{
    using Holds = std::function<bool(const PacketRow &, const ModbusFrame &)>;
    QTest::addColumn<QString>("expression");
    QTest::addColumn<Holds>("holds");
    auto modbus = [](const ModbusFrame &f) {
        return f.problem != ModbusProblem::ProtocolId && f.problem != ModbusProblem::NoFunction;
    };
    QTest::newRow("type") << "type == tcp.resp"
                          << Holds([](const PacketRow &r, const ModbusFrame &) {
                                 return r.type == 4;
                             });
    QTest::newRow("ports") << "tcp == 502 || rs485 == 2"
                           << Holds([](const PacketRow &r, const ModbusFrame &) {
                                  return r.isTraffic() && (r.tcpPort == 502 || r.rs485Port == 2);
                              });
    QTest::newRow("function, = for ==")
        << "fc=3" << Holds([modbus](const PacketRow &r, const ModbusFrame &f) {
               return r.isTraffic() && modbus(f) && f.function() == std::uint8_t(3);
           });
    QTest::newRow("exception alone")
        << "exception" << Holds([](const PacketRow &r, const ModbusFrame &f) {
               return r.isTraffic() && f.isResponse() && f.isException() && f.exceptionCode;
           });
    QTest::newRow("bad crc") << "crc == bad" << Holds([](const PacketRow &r, const ModbusFrame &f) {
        return r.isTraffic() && f.badCrc();
    });
    QTest::newRow("not") << "!(type == tcp.resp)"
                         << Holds([](const PacketRow &r, const ModbusFrame &) {
                                return r.type != 4;
                            });
    QTest::newRow("ids") << "id >= 100 and id < 500"
                         << Holds([](const PacketRow &r, const ModbusFrame &) {
                                return r.isEvent() && r.id >= 100 && r.id < 500;
                            });
    QTest::newRow("a text and a port")
        << "Клиент && tcp != 501" << Holds([](const PacketRow &r, const ModbusFrame &) {
               return r.isTraffic() && r.tcpPort != 501
                      && QString::fromUtf8(r.address.data(), int(r.address.size()))
                             .contains(QStringLiteral("клиент"), Qt::CaseInsensitive);
           });
}

// An expression hides the rows it does not hold for, as the fields of each row say.
void TestFindBar::expressionsHideRows()
{
    using Holds = std::function<bool(const PacketRow &, const ModbusFrame &)>;
    QFETCH(QString, expression);
    QFETCH(Holds, holds);
    PacketsForm form;
    QVERIFY(form.loadLogFile(logPath));
    showActive(&form);
    PacketTable *table = packetTableOf(&form);
    auto *bar = form.findChild<FindBar *>(QStringLiteral("findBar"));
    QTest::keyClick(table, Qt::Key_F, Qt::ControlModifier);
    findEditOf(&form)->setText(expression);
    QVERIFY2(bar->errorText().isEmpty(), qPrintable(bar->errorText()));
    int expected = 0;
    ModbusFrame frame;
    for (int row = 0; row < table->rowCount(); ++row) {
        PacketRow record;
        QVERIFY(table->rowAt(row, record));
        frame = ModbusFrame();
        if (const std::optional<ModbusKind> kind = modbusKind(record.packetClass))
            decodeModbusHeader(*kind, reinterpret_cast<const std::uint8_t *>(record.buffer.data()),
                               record.buffer.size(), frame);
        const bool shown = holds(record, frame);
        QCOMPARE(table->isRowHidden(row), !shown);
        expected += shown;
    }
    QVERIFY(expected > 0 && expected < table->rowCount());
    QCOMPARE(bar->matchCount(), expected);
    QCOMPARE(countText(&form), QStringLiteral("Совпадений: %1").arg(expected));
}

// An expression that does not parse is reported where it fails; the rows stay as the text
// before left them, until one parses.
void TestFindBar::expressionThatFailsKeepsTheRows()
{
    PacketsForm form;
    QVERIFY(form.loadLogFile(logPath));
    showActive(&form);
    PacketTable *table = packetTableOf(&form);
    auto *bar = form.findChild<FindBar *>(QStringLiteral("findBar"));
    QTest::keyClick(table, Qt::Key_F, Qt::ControlModifier);
    QLineEdit *edit = findEditOf(&form);
    type(edit, QStringLiteral("Клиент"));
    QCOMPARE(checkRows(table, QStringLiteral("Клиент")), 14);
    for (const char *broken : {"Клиент &&", "Клиент && fc ==", "(Клиент", "Клиент & x"}) {
        edit->setText(QString::fromUtf8(broken));
        QVERIFY(bar->errorText().startsWith(QStringLiteral("Ошибка в символе ")));
        QCOMPARE(countText(&form), bar->errorText());
        QCOMPARE(checkRows(table, QStringLiteral("Клиент")), 14);
        QCOMPARE(bar->matchCount(), 14);
    }
    edit->setText(QStringLiteral("Клиент && fc == 3"));
    QVERIFY(bar->errorText().isEmpty());
    QCOMPARE(countText(&form), QStringLiteral("Совпадений: %1").arg(bar->matchCount()));
    QVERIFY(bar->matchCount() < 14);
}

// With slices shorter than the rows take, a search goes on over turns of the event loop:
// keys typed meanwhile start it over, rows that arrive and a sort meanwhile are heeded, and
// at the end every row is shown exactly when it holds the text.
void TestFindBar::searchInSlices()
{
    const QByteArray first = Simulator::once({"--seed", "3", "--max-events", "9000"});
    const QByteArray more = Simulator::once({"--seed", "4", "--max-events", "3000"});
    if (first.isEmpty() || more.isEmpty())
        QSKIP("no simulator");
    auto form = std::make_unique<PacketsForm>(new ZVBCommunicationThread);
    showActive(form.get());
    PacketTable *table = packetTableOf(form.get());
    auto *bar = form->findChild<FindBar *>(QStringLiteral("findBar"));
    feed(form.get(), first);
    QTRY_COMPARE(table->rowCount(), 9000);
    bar->setSliceTime(0);
    QTest::keyClick(table, Qt::Key_F, Qt::ControlModifier);
    QLineEdit *edit = findEditOf(form.get());
    QSignalSpy done(bar, &FindBar::searchDone);

    type(edit, QStringLiteral("Read"));
    QVERIFY(bar->isSearching());
    QCOMPARE(countText(form.get()), QStringLiteral("Поиск..."));
    // Rows arrive while it runs.
    feed(form.get(), more);
    type(edit, QStringLiteral(" Holding"));
    QVERIFY(done.wait(10000));
    QTRY_COMPARE(table->rowCount(), 12000);
    QTRY_VERIFY(!bar->isSearching());
    const QString text = edit->text();
    const int found = checkRows(table, text);
    QVERIFY(found > 0 && found < 12000);
    QCOMPARE(bar->matchCount(), found);
    QCOMPARE(countText(form.get()), QStringLiteral("Совпадений: %1").arg(found));

    // A wider text, then a sort while it runs.
    for (int i = 0; i < 8; ++i)
        QTest::keyClick(edit, Qt::Key_Backspace);
    QCOMPARE(edit->text(), QStringLiteral("Read"));
    QVERIFY(bar->isSearching());
    form->findChild<QCheckBox *>(QStringLiteral("playCheckBox"))->setChecked(false);
    table->horizontalHeader()->setSortIndicator(PacketRow::DescriptionColumn, Qt::DescendingOrder);
    QTRY_VERIFY(!bar->isSearching());
    QCOMPARE(checkRows(table, edit->text()), bar->matchCount());
    QVERIFY(bar->matchCount() > found);

    // An expression, then Escape while it is still hiding rows.
    edit->setText(QStringLiteral("fc == 3 && tcp == 502"));
    QTest::keyClick(edit, Qt::Key_Escape);
    QTRY_VERIFY(!bar->isSearching());
    QCOMPARE(checkRows(table, QString()), 12000);
}

QTEST_MAIN(TestFindBar)
#include "tst_findbar.moc"
