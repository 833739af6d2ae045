/*
 * Drives the packet window through its replies, its controls and its saved log. Most tests use a
 * window on a thread that is never started and hand it MessagePack replies directly; the live
 * tests near the end connect a real thread to a fake device or a simulator. A reply is parsed into
 * packets, packets that pass the port filter become table rows, and the bytes of the whole values
 * go into the log, which has to reopen with the same rows. The tests compare row ids, the log
 * bytes and the messageUp texts, because a lost, doubled or misplaced value shows in at least one
 * of them. Bytes cut off at the end of a reply are held for the next one, so the order of the feed
 * calls matters.
 */
#include "connectedthread.h"
#include "fakedevice.h"
#include "logfixtures.h"
#include "simulator.h"

#include "dateformatdelegate.h"
#include "modbusstats.h"
#include "packetrows.h"
#include "packetsform.h"
#include "packetsformchanges.h"
#include "packetsqueue.h"
#include "packettable.h"
#include "zvbcommunicationthread.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QPixmap>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpacerItem>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTableWidget>
#include <QtTest>

#include <algorithm>
#include <ctime>
#include <memory>

using namespace fixtures;

namespace {

// The tests of held-back bytes fill in the size and compare the whole text, so a wrong count of
// dropped bytes fails them too.
const QString dropped = QStringLiteral("Отброшен неполный пакет (%1 байт)");

// Looks the box up by its object name and gives null when there is none, so renaming a box in the
// form breaks the callers here.
QCheckBox *checkBoxOf(PacketsForm *form, const char *name)
{
    return form->findChild<QCheckBox *>(QLatin1String(name));
}

// A cell without an item gives an invalid QVariant, which reads as 0 or as empty text. Tests for
// which a missing item matters therefore look at the item itself.
QVariant cell(QTableWidget *table, int row, int column)
{
    QTableWidgetItem *item = table->item(row, column);
    return item ? item->data(Qt::DisplayRole) : QVariant();
}

// A press and a release, then the double click, as a user's two clicks arrive.
void doubleClick(QTableWidget *table, const QPoint &pos)
{
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, pos);
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, pos);
}

// The ids are read from top to bottom as the table now stands, so sorting changes the list; the
// tests of order depend on that.
QList<uint> ids(QTableWidget *table)
{
    QList<uint> result;
    for (int row = 0; row < table->rowCount(); ++row)
        result << cell(table, row, 0).toUInt();
    return result;
}

// A live window on a thread that is never started: replies are fed by hand.
struct Live {
    // The members are initialised in this order: the form needs the thread and the table lookup
    // needs the form. The form takes the thread over, so after form.reset() both thread and table
    // are dangling pointers.
    ZVBCommunicationThread *thread = new ZVBCommunicationThread;
    std::unique_ptr<PacketsForm> form{new PacketsForm(thread)};
    QTableWidget *table = tableOf(form.get());
};

} // namespace

// QtTest runs initTestCase first and then the slots in the order declared. A slot with a _data
// partner runs once for each of its rows, and builds its windows anew each time, so no rows or log
// bytes carry over from one data row to the next.
class TestPacketsForm : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void form();
    void labels_data();
    void labels();
    void trafficColumns_data();
    void trafficColumns();
    void connectionColumns();
    void timeColumn_data();
    void timeColumn();
    void commandResponseOnly();
    void monitoringOff_data();
    void monitoringOff();
    void portFilter_data();
    void portFilter();
    void filteredReplyLoggedWhole();
    void framesReadFromTheLog_data();
    void framesReadFromTheLog();
    void secondFileKeepsFirstFrames();
    void nothingKept_data();
    void nothingKept();
    void notPacketsDropped_data();
    void notPacketsDropped();
    void pausesAtItsLogBudget();
    void bigReplyShownInSlices_data();
    void bigReplyShownInSlices();
    void longBacklogKeepsEveryRow_data();
    void longBacklogKeepsEveryRow();
    void failingReplyShowsNothing_data();
    void failingReplyShowsNothing();

    void splitValueJoined_data();
    void splitValueJoined();
    void tailNotJoined_data();
    void tailNotJoined();
    void tailStillCut();
    void tailDroppedOnNewConnection();
    void oversizedTailDropped();

    void pauseSorts_data();
    void pauseSorts();
    void headerClicksSortWhilePaused();
    void closeSortsOnlyIfItStays_data();
    void closeSortsOnlyIfItStays();
    void autoScroll();

    void detailsBox_data();
    void detailsBox();
    void detailsOnlyOnDescription_data();
    void detailsOnlyOnDescription();
    void detailsNeedIdItem();

    void liveRowsPauseResume();
    void liveSocketError();
    void liveSplitReply();
    void simulatorSplitsEveryReply();
    void destroyLiveWindow();

    void interfaceFollowsTheWindow();
    void ownMethodsInTheirOrder();
};

void TestPacketsForm::initTestCase()
{
    // Keeps paths taken from QStandardPaths in its test locations, away from the user's own files.
    QStandardPaths::setTestModeEnabled(true);
    // A fixed zone east of UTC, so that a time shown in UTC would show.
    qputenv("TZ", "XYZ-3");
    // Makes the C library read TZ again; without it, local times could still follow the zone the
    // program started in. POSIX counts the sign westwards, so XYZ-3 is three hours ahead of UTC.
    tzset();
}

// Compares a window without a thread with a live one: the first has no path, is unnamed and
// unmodified, while the second counts as modified and named from the start.
void TestPacketsForm::form()
{
    PacketsForm file;
    QCOMPARE(file.objectName(), QStringLiteral("PacketsForm"));
    QCOMPARE(file.size(), QSize(759, 482));
    QCOMPARE(file.windowTitle(), QStringLiteral("Прибор"));
    QVERIFY(file.testAttribute(Qt::WA_DeleteOnClose));
    QVERIFY(file.logPath().isEmpty());
    QVERIFY(file.isUnnamed());
    QVERIFY(!file.isModified());
    auto *tabs = file.findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    QVERIFY(tabs);
    QCOMPARE(tabs->tabText(0), QStringLiteral("Журнал"));
    QCheckBox *play = checkBoxOf(&file, "playCheckBox");
    QCheckBox *autoScroll = checkBoxOf(&file, "autoScrollCheckBox");
    QCOMPARE(autoScroll->text(), QStringLiteral("Автопрокрутка"));
    QVERIFY(play->text().isEmpty());
    // Without a thread there is nothing to pause or follow, so both boxes are ticked but disabled.
    for (QCheckBox *box : {play, autoScroll}) {
        QVERIFY(box->isChecked());
        QVERIFY(!box->isEnabled());
    }

    // Every picture of the play button is there, also in a statically linked program.
    const QRegularExpression url(QStringLiteral("url\\((:/images/[a-z0-9]+\\.png)\\)"));
    QStringList images;
    // The iterator is advanced by next() in the body; the for statement has no step of its own.
    for (auto match = url.globalMatch(play->styleSheet()); match.hasNext();)
        images << match.next().captured(1);
    // Without this count a style sheet that the pattern no longer matches would give an empty
    // list, and the loop below would pass without testing a picture.
    QCOMPARE(images.size(), 8);
    for (const QString &image : images)
        QVERIFY2(!QPixmap(image).isNull(), qPrintable(image));

    QTableWidget *table = tableOf(&file);
    const QStringList headers = {"ID",          "Дата/Время", "Адрес клиента",     "Тип сообщения",
                                 "RS-485 порт", "TCP порт",   "Описание сообщения"};
    // Six widths for seven columns: the last column stretches and has no fixed width, hence the
    // bound on the index in the loop.
    const int widths[] = {55, 140, 120, 100, 80, 70};
    QCOMPARE(table->columnCount(), 7);
    for (int column = 0; column < 7; ++column) {
        QCOMPARE(table->horizontalHeaderItem(column)->text(), headers.at(column));
        // At least these; wider where the font needs it for the header and the cells.
        if (column < 6)
            QVERIFY(table->columnWidth(column) >= widths[column]);
    }
    QCOMPARE(table->horizontalHeader()->sectionResizeMode(6), QHeaderView::Stretch);
    QCOMPARE(table->editTriggers(), QAbstractItemView::NoEditTriggers);
    QVERIFY(table->verticalHeader()->isHidden());
    // The table's built-in sorting stays off, even in a paused window. Sorting goes through
    // PacketTable's own row sorting, which other tests here ask for with rowSorting().
    QVERIFY(!table->isSortingEnabled());

    Live live;
    QVERIFY(checkBoxOf(live.form.get(), "playCheckBox")->isEnabled());
    QVERIFY(live.form->isModified());
    QVERIFY(!live.form->isUnnamed());
    // The name is the device address followed by .zvb. This thread was never given an address, so
    // only the ending is left; a connected one gives 127.0.0.1.zvb.
    QCOMPARE(live.form->logPath(), QStringLiteral(".zvb"));
}

void TestPacketsForm::labels_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("label"); // null: no row

    // Only the number inside the body is changed, so the outer type still says TCP request. The
    // label follows the inner number, and an unknown one is shown as undefined instead of hiding
    // the row.
    Traffic seven;
    seven.bodyType = 7;
    QTest::newRow("1") << connection(1) << "Подключение";
    QTest::newRow("2") << traffic(2, 1) << "TCP запрос";
    QTest::newRow("3") << response(0, 0) << QString();
    QTest::newRow("4") << traffic(4, 1) << "TCP ответ";
    QTest::newRow("5") << traffic(5, 1) << "RS-485 запрос";
    QTest::newRow("6") << traffic(6, 1) << "RS-485 ответ";
    QTest::newRow("7 in a TCP request") << traffic(seven) << "Неопределён";
    // The other way round: a connection event whose body is numbered 3, as a command response is,
    // gives no row.
    QTest::newRow("3 in a connection") << connection(1, "1.2.3.4", 1, 0, 0, 3) << QString();
}

void TestPacketsForm::labels()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, label);

    Live live;
    feed(live.form.get(), reply);
    // Null and empty differ here: QString() in the data means that no row is expected, so isNull()
    // is the right question.
    if (label.isNull()) {
        QCOMPARE(live.table->rowCount(), 0);
    } else {
        QCOMPARE(live.table->rowCount(), 1);
        QCOMPARE(cell(live.table, 0, 3).toString(), label);
    }
}

void TestPacketsForm::trafficColumns_data()
{
    QTest::addColumn<quint32>("type");
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<QString>("description");

    for (quint32 type : {2u, 4u, 5u, 6u}) {
        // The length is given because the first data byte is zero and would end the literal at
        // once.
        QTest::addRow("type %u", type)
            << type << QByteArray("\x00\x0a\xff", 3) << "Буфер: 00 0A FF";
    }
    // With no data the label and its trailing blank remain.
    QTest::newRow("no data bytes") << 2u << QByteArray() << "Буфер: ";
}

void TestPacketsForm::trafficColumns()
{
    QFETCH(quint32, type);
    QFETCH(QByteArray, buffer);
    QFETCH(QString, description);

    Traffic t;
    t.type = type;
    // Above 2147483647, so an id passing through a signed int would come out negative. Likewise
    // 65535 is the largest port that 16 bits hold.
    t.id = 4000000000u;
    t.client = "Клиент 7";
    t.tcpPort = 65535;
    t.rs485Port = 3;
    t.buffer = buffer.toStdString();

    Live live;
    feed(live.form.get(), traffic(t));
    QCOMPARE(live.table->rowCount(), 1);
    // The stored type is checked besides the value, because toUInt() and toInt() would also
    // convert text and hide a column filled with strings.
    QCOMPARE(cell(live.table, 0, 0).userType(), int(QMetaType::UInt));
    QCOMPARE(cell(live.table, 0, 0).toUInt(), 4000000000u);
    QCOMPARE(cell(live.table, 0, 2).toString(), QStringLiteral("Клиент 7"));
    QCOMPARE(cell(live.table, 0, 4).userType(), int(QMetaType::Int));
    QCOMPARE(cell(live.table, 0, 4).toInt(), 3);
    QCOMPARE(cell(live.table, 0, 5).userType(), int(QMetaType::Int));
    QCOMPARE(cell(live.table, 0, 5).toInt(), 65535);
    QCOMPARE(cell(live.table, 0, 6).toString(), description);
    for (int column = 0; column < 7; ++column) {
        QTableWidgetItem *item = live.table->item(0, column);
        QVERIFY(item);
        QCOMPARE(item->textAlignment(), int(Qt::AlignLeft | Qt::AlignVCenter));
    }
}

void TestPacketsForm::connectionColumns()
{
    Live live;
    feed(live.form.get(), connection(7, "10.1.2.3", 502));
    QCOMPARE(live.table->rowCount(), 1);
    QCOMPARE(cell(live.table, 0, 0).toUInt(), 7u);
    QCOMPARE(cell(live.table, 0, 1).userType(), int(QMetaType::QDateTime));
    QCOMPARE(cell(live.table, 0, 3).toString(), QStringLiteral("Подключение"));
    QCOMPARE(cell(live.table, 0, 6).toString(),
             QStringLiteral("IP адрес: 10.1.2.3, IP порт: 502."));
    // A connection has no value for these columns, and they get no item at all, not an empty one.
    // Code that reads a cell must expect null here.
    for (int column : {2, 4, 5})
        QVERIFY(!live.table->item(0, column));
}

void TestPacketsForm::timeColumn_data()
{
    QTest::addColumn<qint64>("timeSec");
    QTest::addColumn<quint32>("timeMsec");
    QTest::addColumn<qint64>("epochMsecs");
    QTest::addColumn<QString>("shown"); // local time is UTC+3 here

    // The value is seconds times 1000 plus the milliseconds. 1600000000 is 12:26:40 UTC, shown
    // three hours later.
    QTest::newRow("plain") << qint64(1600000000) << 123u << qint64(1600000000123)
                           << "13.09.2020 15:26:40.123";
    // Milliseconds may exceed 999 and carry over: 1500 adds one second and a half.
    QTest::newRow("milliseconds past a second")
        << qint64(1600000000) << 1500u << qint64(1600000001500) << "13.09.2020 15:26:41.500";
    // Only the low 32 bits of the seconds count: 0x100000005 becomes 5, which is 5000 ms and
    // 03:00:05 in the test's zone.
    QTest::newRow("high bits ignored")
        << qint64(0x100000005) << 0u << qint64(5000) << "01.01.1970 03:00:05.000";
    // All 32 low bits are set, which is 4294967295 when read unsigned. A signed reading would show
    // the last second before 1970 instead.
    QTest::newRow("-1 is the last unsigned second")
        << qint64(-1) << 0u << qint64(4294967295000) << "07.02.2106 09:28:15.000";
}

void TestPacketsForm::timeColumn()
{
    QFETCH(qint64, timeSec);
    QFETCH(quint32, timeMsec);
    QFETCH(qint64, epochMsecs);
    QFETCH(QString, shown);

    Traffic t;
    t.timeSec = timeSec;
    t.timeMsec = timeMsec;
    Live live;
    feed(live.form.get(), traffic(t));
    const QVariant value = cell(live.table, 0, 1);
    QCOMPARE(value.userType(), int(QMetaType::QDateTime));
    QCOMPARE(value.toDateTime().toMSecsSinceEpoch(), epochMsecs);

    auto *delegate = dynamic_cast<DateFormatDelegate *>(live.table->itemDelegateForColumn(1));
    QVERIFY(delegate);
    // The delegate is set for the time column alone, so the other cells are not formatted by it.
    QVERIFY(!live.table->itemDelegateForColumn(0));
    QCOMPARE(delegate->displayText(value, QLocale(QLocale::German)), shown);
    // 45 milliseconds must be padded to 045; unpadded, the text would read as 450.
    const QDateTime local(QDate(2021, 3, 5), QTime(14, 7, 9, 45));
    QCOMPARE(delegate->displayText(local, QLocale(QLocale::German)),
             QStringLiteral("05.03.2021 14:07:09.045"));
}

void TestPacketsForm::commandResponseOnly()
{
    Live live;
    // This flag starts false although isModified() is already true for a live window. The two are
    // different things, and the first logged reply sets this one.
    QVERIFY(!live.form->isWindowModified());
    const QByteArray reply = response(0, 0);
    feed(live.form.get(), reply);
    QCOMPARE(live.table->rowCount(), 0);
    // A command response gives no row, yet it belongs to the log and is kept byte for byte.
    QCOMPARE(live.form->logData(), reply);
    QVERIFY(live.form->isModified());
    QVERIFY(live.form->isWindowModified());
}

void TestPacketsForm::monitoringOff_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("messages");

    // Written out as bytes, so the row does not depend on the response() helper. In MessagePack
    // cd01f5 is 501 and cd01f6 is 502, so the second map holds 2 under 501 and 100 under 502.
    QTest::newRow("2 and 100, as the device writes it")
        << QByteArray::fromHex("92826503660182cd01f502cd01f664") << 1;
    // The first value has to be at least 2 and the second has to be 100; this row and the next
    // miss one condition each.
    QTest::newRow("1 and 100") << response(1, 100) << 0;
    QTest::newRow("2 and 99") << response(2, 99) << 0;
    // Read as signed, this value would be -1 and fail the lower bound, so it has to be compared
    // unsigned.
    QTest::newRow("largest value501") << response(0xFFFFFFFF, 100) << 1;
    // The message comes once for each matching response, not once for each reply, and a packet
    // between them changes nothing.
    QTest::newRow("twice in one reply") << response(2, 100) + connection(1) + response(3, 100) << 2;
}

void TestPacketsForm::monitoringOff()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, messages);

    Live live;
    QSignalSpy spy(live.form.get(), &PacketsForm::messageUp);
    feed(live.form.get(), reply);
    QCOMPARE(texts(spy).count(QStringLiteral("Мониторинг выключен в настройках прибора")),
             messages);
    // The total equals the count of the expected text, so no other message was sent.
    QCOMPARE(spy.count(), messages);
}

void TestPacketsForm::portFilter_data()
{
    QTest::addColumn<QByteArray>("event");
    QTest::addColumn<bool>("shown");

    for (quint32 type : {2u, 4u, 5u, 6u}) {
        QTest::addRow("type %u on 502", type) << traffic(type, 5, 502) << false;
        QTest::addRow("type %u on 501", type) << traffic(type, 5, 501) << true;
    }
    // The filter goes by the kind of event and its port, not by the number in the body; otherwise
    // an undefined number would slip past it.
    Traffic odd;
    odd.bodyType = 7;
    odd.tcpPort = 502;
    QTest::newRow("TCP request class numbered 7") << traffic(odd) << false;
}

void TestPacketsForm::portFilter()
{
    QFETCH(QByteArray, event);
    QFETCH(bool, shown);

    Live live;
    live.form->setPortFilter({502});
    QSignalSpy spy(live.form.get(), &PacketsForm::messageUp);
    // The event stands between a connection and a command response, neither of which is subject to
    // the port filter, so the test also shows that removing it leaves its neighbours alone.
    const QByteArray reply = connection(1) + event + response(2, 100);
    feed(live.form.get(), reply);

    // The command response adds no row, so the count is the connection plus the event if it
    // passed.
    QCOMPARE(live.table->rowCount(), shown ? 2 : 1);
    QCOMPARE(cell(live.table, 0, 3).toString(), QStringLiteral("Подключение"));
    if (shown)
        QCOMPARE(cell(live.table, 1, 0).toUInt(), 5u);
    // The command response passed the filter as well.
    QCOMPARE(texts(spy), QStringList{QStringLiteral("Мониторинг выключен в настройках прибора")});
}

void TestPacketsForm::filteredReplyLoggedWhole()
{
    Live live;
    // The list names the ports to leave out: of 502, 503 and 504 only the event on 503 is shown.
    live.form->setPortFilter({502, 504});
    const QByteArray reply = traffic(2, 1, 502) + traffic(4, 2, 503) + traffic(6, 3, 504);
    feed(live.form.get(), reply);
    QCOMPARE(ids(live.table), QList<uint>{2});
    // The filter affects the rows and not the log: once something of a reply is kept, the filtered
    // values in it are logged as well. A reply of which nothing is kept is not logged at all, see
    // nothingKept().
    QCOMPARE(live.form->logData(), reply);
}

namespace {

// Builds the expected text on its own, without the window's code: two upper-case hex digits for
// each byte. The loop variable is unsigned, since a signed char would turn FF into a negative
// number and then into eight digits.
QString bufferText(const std::string &bytes)
{
    QStringList pairs;
    for (unsigned char b : bytes)
        pairs << QStringLiteral("%1").arg(uint(b), 2, 16, QLatin1Char('0')).toUpper();
    return QStringLiteral("Буфер: ") + pairs.join(QLatin1Char(' '));
}

// Column 6 is the description; the rows are taken in the order now shown, so the list turns round
// with the sorting.
QStringList descriptions(QTableWidget *table)
{
    QStringList result;
    for (int row = 0; row < table->rowCount(); ++row)
        result << cell(table, row, 6).toString();
    return result;
}

} // namespace

void TestPacketsForm::framesReadFromTheLog_data()
{
    QTest::addColumn<QList<QByteArray>>("replies");
    QTest::addColumn<QList<quint16>>("excluded");
    QTest::addColumn<QStringList>("shown");

    // Frames with zero bytes need an explicit length, or the string would stop at the first zero.
    const std::string a("\x01\x03\x00\x00\x00\x02", 6);
    const std::string b("\x0A\x03\x02\x00\x7B\xFF\x10", 7);
    // The bytes of keys and of the header, which the value holds before its frame.
    const std::string keys("\x92\x82\x65", 3);
    // These bytes are the MessagePack form of 501, the very port given to these events. A frame
    // found by searching the value for its bytes would be found too early, at the port.
    const std::string port("\xCD\x01\xF5", 3);
    QTest::newRow("repeated frames")
        << QList<QByteArray>{traffic(2, 1, 501, a) + traffic(4, 2, 501, a), traffic(2, 3, 501, a)}
        << QList<quint16>{} << QStringList{bufferText(a), bufferText(a), bufferText(a)};
    QTest::newRow("frames equal to earlier bytes")
        << QList<QByteArray>{traffic(2, 1, 501, keys) + traffic(2, 2, 501, port)
                             + traffic(2, 3, 501, "10.0.0.2")}
        << QList<quint16>{}
        << QStringList{bufferText(keys), bufferText(port), bufferText("10.0.0.2")};
    // Between the shown rows lie values that give none: events on the excluded port 502 and a
    // command response. Their bytes still move the place of the later frames in the log. The
    // second reply ends with an empty frame, which must not pick up a neighbour's bytes.
    QTest::newRow("filtered rows between")
        << QList<QByteArray>{traffic(2, 1, 502, b) + traffic(2, 2, 501, a) + traffic(4, 3, 502, a)
                                 + response(1, 1) + connection(4) + traffic(4, 5, 503, b),
                             traffic(2, 6, 502, b) + traffic(2, 7, 501, std::string())}
        << QList<quint16>{502}
        << QStringList{bufferText(a), QStringLiteral("IP адрес: 192.168.1.7, IP порт: 49152."),
                       bufferText(b), QStringLiteral("Буфер: ")};
    // The second value is cut three bytes before its end, so its frame reaches the log only after
    // the next reply completes it.
    const QByteArray whole = traffic(2, 1, 501, a) + traffic(2, 2, 501, b);
    QTest::newRow("a value over two replies")
        << QList<QByteArray>{whole.left(whole.size() - 3), whole.right(3)} << QList<quint16>{}
        << QStringList{bufferText(a), bufferText(b)};
}

// A row's frame is read where the window's log holds it: whatever lies between the frames of
// two rows, each row shows its own bytes, also after sorting and in the saved log reopened.
void TestPacketsForm::framesReadFromTheLog()
{
    QFETCH(QList<QByteArray>, replies);
    QFETCH(QList<quint16>, excluded);
    QFETCH(QStringList, shown);

    Live live;
    live.form->setPortFilter(excluded);
    for (const QByteArray &reply : replies)
        feed(live.form.get(), reply);
    QCOMPARE(descriptions(live.table), shown);

    // Rows follow the sort indicator only while the window is paused, so the pause has to come
    // before the change of order.
    checkBoxOf(live.form.get(), "playCheckBox")->setChecked(false);
    live.table->horizontalHeader()->setSortIndicator(0, Qt::DescendingOrder);
    QStringList reversed = shown;
    // The ids in the data grow in the order received, so descending ids are exactly the list
    // turned round.
    std::reverse(reversed.begin(), reversed.end());
    QCOMPARE(descriptions(live.table), reversed);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("frames.zvb"));
    QVERIFY(live.form->writeLogFile(path));
    PacketsForm reopened;
    QVERIFY(reopened.loadLogFile(path));
    // A file window filters nothing.
    if (excluded.isEmpty())
        QCOMPARE(descriptions(tableOf(&reopened)), shown);
}

// A window that reads a second file keeps the rows of the first as they were.
void TestPacketsForm::secondFileKeepsFirstFrames()
{
    const std::string a("\x01\x03\x00\x00\x00\x02", 6);
    const std::string b("\x0A\x03\x02\x00\x7B\xFF\x10", 7);
    QTemporaryDir dir;
    const QString first = dir.filePath(QStringLiteral("first.zvb"));
    const QString second = dir.filePath(QStringLiteral("second.zvb"));
    // The events use ports 501 and 502 and different lengths, so the second file's frames lie at
    // other places than the first file's.
    for (const auto &file :
         {std::make_pair(first, traffic(2, 1, 501, a)),
          std::make_pair(second, traffic(2, 2, 502, b) + traffic(2, 3, 501, a))}) {
        // The file is closed by its destructor at the end of each pass, so both are complete on
        // disk before a window loads them.
        QFile out(file.first);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(file.second);
    }
    PacketsForm form;
    QVERIFY(form.loadLogFile(first));
    // Loading adds to the table instead of replacing it. Rows of the first file must go on reading
    // their own bytes though the window now has a second file's log too.
    QVERIFY(form.loadLogFile(second));
    QCOMPARE(descriptions(tableOf(&form)),
             (QStringList{bufferText(a), bufferText(b), bufferText(a)}));
}

void TestPacketsForm::nothingKept_data()
{
    QTest::addColumn<QByteArray>("reply");

    // A type the parser does not know yields no packet, but it is a well-formed value: it is
    // passed over without a message.
    QTest::newRow("unknown type only") << traffic(9, 1);
    QTest::newRow("every event filtered") << traffic(2, 1, 502) + traffic(5, 2, 502);
}

void TestPacketsForm::nothingKept()
{
    QFETCH(QByteArray, reply);

    Live live;
    live.form->setPortFilter({502});
    QSignalSpy spy(live.form.get(), &PacketsForm::messageUp);
    feed(live.form.get(), reply);
    QCOMPARE(live.table->rowCount(), 0);
    // When no packet of a reply is kept, the reply leaves nothing behind: no row, no log bytes, no
    // modified mark.
    QVERIFY(live.form->logData().isEmpty());
    QVERIFY(!live.form->isWindowModified());
    QCOMPARE(spy.count(), 0);

    // Nothing of it is held back for the next reply either.
    feed(live.form.get(), traffic(2, 8));
    QCOMPARE(ids(live.table), QList<uint>{8});
    QCOMPARE(spy.count(), 0);
}

void TestPacketsForm::notPacketsDropped_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QList<uint>>("shown");
    QTest::addColumn<int>("dropped");

    const QByteArray a = traffic(2, 1);
    const QByteArray b = traffic(4, 2);
    const QByteArray nil("\xc0", 1);
    // The last column counts the bytes dropped, and nil takes one.
    QTest::newRow("nil first") << nil + a << QList<uint>{1} << 1;
    QTest::newRow("integer first") << QByteArray("\x05", 1) + a << QList<uint>{1} << 1;
    QTest::newRow("packets, then nil, then a packet")
        << a + b + nil + connection(3) << QList<uint>{1, 2, 3} << 1;
    QTest::newRow("trailing nil") << a + b + nil << QList<uint>{1, 2} << 1;
    // The status, the integer 5, then 212 events: only the integer is not a packet.
    QByteArray events;
    QList<uint> all;
    // Indexed by id % 4, so neighbouring events differ in type: id 1 is a TCP response, id 4 a TCP
    // request.
    const std::uint32_t types[] = {2, 4, 5, 6};
    for (uint id = 1; id <= 212; ++id) {
        events += traffic(types[id % 4], id);
        all << id;
    }
    // The status holds 0 and not 100, so it does not bring the message about monitoring, and the
    // one about dropped data stays the only one.
    QTest::newRow("integer after the status")
        << response(2, 0) + QByteArray("\x05", 1) + events << all << 1;
    const QByteArray page("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    // In MessagePack each byte below 0x80 is a whole small integer, so plain ASCII text is a run
    // of values that are not packets, and the entire page is counted as dropped.
    QTest::newRow("an HTTP error page") << page << QList<uint>{} << page.size();
    QTest::newRow("the request echoed")
        << QByteArray("Hello server\r\n\r\n") << QList<uint>{} << 16;
    // A cut value that is not an array can never become a packet: it goes at once.
    QTest::newRow("cut text value") << a + QByteArray::fromHex("d9106162") << QList<uint>{1} << 4;
}

// A value that is not a packet is dropped with a message naming its bytes, and the packets
// around it are shown; the log keeps only the bytes of the rows shown, so that the saved log
// reopens with exactly those rows, also with the replies after it.
void TestPacketsForm::notPacketsDropped()
{
    QFETCH(QByteArray, reply);
    QFETCH(QList<uint>, shown);
    QFETCH(int, dropped);

    Live live;
    QSignalSpy spy(live.form.get(), &PacketsForm::messageUp);
    feed(live.form.get(), reply);
    // Several stray values in a reply still make a single message with their bytes added up, as
    // the two text rows show.
    QCOMPARE(
        texts(spy),
        QStringList{
            QStringLiteral("Отброшены данные, не являющиеся пакетами (%1 байт)").arg(dropped)});
    QCOMPARE(ids(live.table), shown);

    feed(live.form.get(), traffic(2, 7) + traffic(5, 8));
    // The dropped bytes are not held back: the next reply is read from its first byte and brings
    // no further message.
    QCOMPARE(spy.count(), 1);
    QCOMPARE(ids(live.table), shown + (QList<uint>{7, 8}));

    PacketsForm reopened;
    PacketList packets;
    PacketsQueue().parse(live.form->logData().constData(), live.form->logData().size(), packets);
    // The slot is called by name with the argument type spelt as the meta-object has it, see
    // ownMethodsInTheirOrder(). If they differed, the call would not happen and the ids below
    // would not match.
    QMetaObject::invokeMethod(&reopened, "placePacketsInTable", Qt::DirectConnection,
                              Q_ARG(std::vector<BasicPacket *> &, packets));
    // Placing the packets does not take them over; the caller deletes them. The ids are read only
    // afterwards, so the rows must not depend on the packet objects.
    deletePackets(packets);
    QCOMPARE(ids(tableOf(&reopened)), shown + (QList<uint>{7, 8}));
}

// A device that never stops: the window pauses itself, as its button does, before the log
// outgrows its budget, says why, and keeps every row shown and logged, also of a reply that
// was already on its way.
void TestPacketsForm::pausesAtItsLogBudget()
{
    Live live;
    QSignalSpy spy(live.form.get(), &PacketsForm::messageUp);
    QByteArray reply;
    for (uint id = 0; id < 100; ++id)
        reply += traffic(2, id);
    // Two replies leave the log one byte under this budget and the third takes it past, so the
    // pause has to come with the third and not earlier.
    live.form->setLogBudget(2 * reply.size() + 1);
    QCheckBox *play = checkBoxOf(live.form.get(), "playCheckBox");

    feed(live.form.get(), reply);
    feed(live.form.get(), reply);
    QVERIFY(play->isChecked());
    QCOMPARE(spy.count(), 0);
    feed(live.form.get(), reply);
    QVERIFY(!play->isChecked());
    const QStringList messages = texts(spy);
    // The usual pause message comes first and the reason second, because the window pauses the way
    // its button does.
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages[0], QStringLiteral("Приём данных остановлен"));
    QVERIFY2(messages[1].startsWith(QStringLiteral("Приём остановлен: журнал занял ")),
             qPrintable(messages[1]));

    // Handed over after the pause, as a reply already on its way would be. Its rows and bytes are
    // kept, and no message is repeated.
    feed(live.form.get(), reply);
    QCOMPARE(live.table->rowCount(), 400);
    QCOMPARE(live.form->logData(), reply.repeated(4));
    QCOMPARE(spy.count(), 2);
}

void TestPacketsForm::failingReplyShowsNothing_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("message");

    // These two packets are whole and valid and come before the bad part, so an empty table shows
    // that the reply is refused as a unit and not up to the error.
    const QByteArray good = traffic(2, 1) + connection(2);
    // MessagePack never uses the byte c1, so this fails while the bytes are parsed. The other two
    // rows are well-formed and fail only when the value is turned into a packet.
    QTest::newRow("undefined byte") << good + QByteArray("\xc1", 1) << "parse error";
    QTest::newRow("array of three") << good + QByteArray::fromHex("93808080") << "bad cast";
    // 65536 is one more than a 16-bit port can hold; it must fail rather than wrap round to 0.
    QTest::newRow("port out of range") << good + traffic(2, 3, 65536) << "bad cast";
}

void TestPacketsForm::failingReplyShowsNothing()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, message);

    Live live;
    QSignalSpy spy(live.form.get(), &PacketsForm::messageUp);
    feed(live.form.get(), reply);
    QCOMPARE(live.table->rowCount(), 0);
    QVERIFY(live.form->logData().isEmpty());
    QVERIFY(!live.form->isWindowModified());
    QCOMPARE(texts(spy), QStringList{message});

    // A good reply right after the failure is read from its start, so the refused bytes were not
    // kept as the beginning of a split value.
    const QByteArray next = traffic(4, 9);
    feed(live.form.get(), next);
    QCOMPARE(ids(live.table), QList<uint>{9});
    QCOMPARE(live.form->logData(), next);
}

namespace {

// Three values of different kinds with ids 1, 2 and 3. The last carries 40 data bytes, so cuts
// fall into headers, keys and numbers and also into the middle of a long buffer.
QByteArray splitStream()
{
    Traffic big;
    big.type = 6;
    big.id = 3;
    big.buffer = std::string(40, '\x5a');
    return traffic(2, 1, 501, "\x01\x02\x03") + connection(2) + traffic(big);
}

} // namespace

void TestPacketsForm::splitValueJoined_data()
{
    QTest::addColumn<int>("at");

    const int size = splitStream().size();
    // Runs through each cut that leaves both pieces non-empty, from after the first byte to before
    // the last.
    for (int at = 1; at < size; ++at)
        QTest::addRow("at %d", at) << at;
}

void TestPacketsForm::splitValueJoined()
{
    QFETCH(int, at);

    const QByteArray stream = splitStream();
    Live live;
    QSignalSpy spy(live.form.get(), &PacketsForm::messageUp);
    feed(live.form.get(), stream.left(at));
    // Only whole values are in the log at any time.
    QVERIFY(stream.startsWith(live.form->logData()));
    // Rows and log advance together: before the first value is complete there are neither, and
    // after it both.
    QCOMPARE(live.form->logData().isEmpty(), live.table->rowCount() == 0);

    feed(live.form.get(), stream.mid(at));
    QCOMPARE(ids(live.table), (QList<uint>{1, 2, 3}));
    // The held-back bytes enter the log once, when their value is complete, so the log equals the
    // uncut stream and nothing is reported.
    QCOMPARE(live.form->logData(), stream);
    QCOMPARE(spy.count(), 0);
}

void TestPacketsForm::tailNotJoined_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<int>("tail");
    QTest::addColumn<QList<uint>>("shown");

    const QByteArray a = traffic(2, 1);
    const QByteArray b = traffic(4, 2);
    const QByteArray c = connection(3);
    // The five bytes announce an array of 4294967295 elements. That could be a value cut short, so
    // they are held, but what follows never completes it.
    QTest::newRow("bogus array32 header")
        << a + QByteArray::fromHex("ddffffffff") << b + c << 5 << QList<uint>{1, 2, 3};
    // 92 announces two elements and the next reply brings one, so the joined bytes still end too
    // early. The new reply read by itself is whole, and it wins over the join.
    QTest::newRow("stray array byte before one packet")
        << a + QByteArray("\x92", 1) << b << 1 << QList<uint>{1, 2};
    // Here the join does parse: the stray byte and two packets make an array of two. Its elements
    // are arrays and not the two maps of a packet, so the byte must be dropped and both packets
    // shown.
    QTest::newRow("stray array byte before two")
        << a + QByteArray("\x92", 1) << b + c << 1 << QList<uint>{1, 2, 3};
}

void TestPacketsForm::tailNotJoined()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(int, tail);
    QFETCH(QList<uint>, shown);

    Live live;
    QSignalSpy spy(live.form.get(), &PacketsForm::messageUp);
    feed(live.form.get(), first);
    QCOMPARE(ids(live.table), QList<uint>{1});
    // Held-back bytes are not reported yet, since the next reply may complete them.
    QCOMPARE(spy.count(), 0);

    feed(live.form.get(), second);
    QCOMPARE(texts(spy), QStringList{dropped.arg(tail)});
    QCOMPARE(ids(live.table), shown);
    // The log goes on straight after the last whole value; the dropped bytes are left out of it,
    // or the saved file could not be read past them.
    QCOMPARE(live.form->logData(), first.left(first.size() - tail) + second);
}

void TestPacketsForm::tailStillCut()
{
    Traffic big;
    big.id = 2;
    big.buffer = std::string(100, '\x11');
    const QByteArray a = traffic(2, 1);
    const QByteArray b = traffic(big);
    Live live;
    QSignalSpy spy(live.form.get(), &PacketsForm::messageUp);
    feed(live.form.get(), a + b.left(10));
    // Bytes 10 to 59 of a value with a 100-byte buffer: neither a start nor an end, so joined with
    // the held part it is still incomplete, and the held ten bytes are given up.
    feed(live.form.get(), b.mid(10, 50));
    // Only the first message is compared; what the middle piece itself may bring is left open.
    QCOMPARE(texts(spy).value(0), dropped.arg(10));
    QCOMPARE(ids(live.table), QList<uint>{1});
    QCOMPARE(live.form->logData(), a);

    // Whatever the middle piece left behind, the next whole packets are shown.
    feed(live.form.get(), connection(3) + connection(4));
    QCOMPARE(ids(live.table), (QList<uint>{1, 3, 4}));
}

void TestPacketsForm::tailDroppedOnNewConnection()
{
    Live live;
    QSignalSpy spy(live.form.get(), &PacketsForm::messageUp);
    const QByteArray a = traffic(2, 1);
    const QByteArray b = traffic(4, 2);
    feed(live.form.get(), a + b.left(6));
    QCOMPARE(spy.count(), 0);

    // Emitted by hand, as the thread was never started. A new connection starts a new stream, so
    // the six bytes held from the old one are dropped at this moment and not with the next reply.
    emit live.thread->connected();
    QCOMPARE(texts(spy), QStringList{dropped.arg(6)});

    // The rest of b on the new connection is no continuation; it fails on its own.
    const QByteArray c = connection(3);
    feed(live.form.get(), c);
    QCOMPARE(ids(live.table), (QList<uint>{1, 3}));
    QCOMPARE(live.form->logData(), a + c);
    QCOMPARE(spy.count(), 1);

    // With nothing held back, a new connection is silent.
    emit live.thread->connected();
    QCOMPARE(spy.count(), 1);
}

// Held-back bytes have an upper limit, so a value that announces more and more data cannot make
// the window collect it without end. A tail above the limit is dropped with the reply that brought
// it.
void TestPacketsForm::oversizedTailDropped()
{
    Live live;
    QSignalSpy spy(live.form.get(), &PacketsForm::messageUp);
    const QByteArray a = traffic(2, 1);
    // An array of two whose first element announces 5 MiB of bytes and brings 4 MiB.
    const QByteArray huge = QByteArray::fromHex("dd00000002c600500000") + QByteArray(4 << 20, '\0');
    feed(live.form.get(), a + huge);
    // The size is the ten header bytes plus 4 MiB, 4194314 in all; the message comes at once
    // although the value is merely incomplete.
    QCOMPARE(texts(spy), QStringList{dropped.arg(huge.size())});
    QCOMPARE(live.form->logData(), a);

    const QByteArray b = traffic(4, 2);
    feed(live.form.get(), b);
    QCOMPARE(ids(live.table), (QList<uint>{1, 2}));
    QCOMPARE(spy.count(), 1);
}

void TestPacketsForm::pauseSorts_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QList<uint>>("order");

    // As text 10 and 100 would come before 9.
    QTest::newRow("id numerically")
        << 0 << traffic(2, 10) + traffic(2, 9) + traffic(2, 100) << QList<uint>{9, 10, 100};

    // As text "01.02.2020" sorts before "02.01.2020".
    Traffic feb1, jan2, dec31;
    feb1.id = 1;
    // The time is given as local noon, in the zone set by initTestCase(), so the days in the cells
    // are the ones written here.
    feb1.timeSec = QDateTime(QDate(2020, 2, 1), QTime(12, 0)).toSecsSinceEpoch();
    jan2.id = 2;
    jan2.timeSec = QDateTime(QDate(2020, 1, 2), QTime(12, 0)).toSecsSinceEpoch();
    dec31.id = 3;
    dec31.timeSec = QDateTime(QDate(2019, 12, 31), QTime(12, 0)).toSecsSinceEpoch();
    QTest::newRow("time chronologically")
        << 1 << traffic(feb1) + traffic(jan2) + traffic(dec31) << QList<uint>{3, 2, 1};

    // The ports are 10, 9 and 100 for the ids 1, 2 and 3, so the order by number is 2, 1, 3.
    QTest::newRow("TCP port numerically")
        << 5 << traffic(2, 1, 10) + traffic(2, 2, 9) + traffic(2, 3, 100) << QList<uint>{2, 1, 3};
}

void TestPacketsForm::pauseSorts()
{
    QFETCH(int, column);
    QFETCH(QByteArray, reply);
    QFETCH(QList<uint>, order);

    Live live;
    QSignalSpy spy(live.form.get(), &PacketsForm::messageUp);
    QCheckBox *play = checkBoxOf(live.form.get(), "playCheckBox");
    QVERIFY(play->isChecked());
    QCOMPARE(live.table->horizontalHeader()->sortIndicatorSection(), 0);
    QCOMPARE(live.table->horizontalHeader()->sortIndicatorOrder(), Qt::AscendingOrder);

    feed(live.form.get(), reply);
    // While receiving, this only sets the column; the rows stay as they came and are sorted by it
    // at the pause.
    live.table->horizontalHeader()->setSortIndicator(column, Qt::AscendingOrder);
    QVERIFY(!live.table->isSortingEnabled());

    play->setChecked(false);
    QCOMPARE(ids(live.table), order);
    // A single message: the sorting that comes with the pause is not announced.
    QCOMPARE(texts(spy), QStringList{QStringLiteral("Приём данных остановлен")});

    play->setChecked(true);
    QCOMPARE(texts(spy).last(), QStringLiteral("Приём данных возобновлён"));
    // An id and a port of 0 would come first in a sorted table. The row goes to the end, so the
    // sorting has stopped, and the older rows keep the order they had at the pause.
    feed(live.form.get(), traffic(2, 0, 0));
    QCOMPARE(ids(live.table), order + QList<uint>{0});
}

// While paused a click on a header sorts by that column, a second click the other way;
// while receiving a click sorts nothing.
void TestPacketsForm::headerClicksSortWhilePaused()
{
    Live live;
    // Every header in sight, whatever the font makes of the columns' widths.
    live.form->resize(2000, 482);
    live.form->show();
    QVERIFY(QTest::qWaitForWindowExposed(live.form.get()));
    // By port the ids run 2, 4, 1, 3, which differs from both the received order and its reverse,
    // so each state of the table can be told apart.
    feed(live.form.get(),
         traffic(2, 1, 503) + traffic(2, 2, 501) + traffic(2, 3, 504) + traffic(2, 4, 502));
    QHeaderView *header = live.table->horizontalHeader();
    // Clicks a little inside the left edge of a section, at half the header's height. The position
    // belongs to the header's viewport, which is why the column has to be in sight.
    auto click = [header](int column) {
        QTest::mouseClick(
            header->viewport(), Qt::LeftButton, Qt::NoModifier,
            QPoint(header->sectionViewportPosition(column) + 5, header->height() / 2));
    };
    // The click moves the indicator to the port column but no row moves; the pause below then
    // sorts by that column.
    click(5);
    QCOMPARE(ids(live.table), (QList<uint>{1, 2, 3, 4}));

    checkBoxOf(live.form.get(), "playCheckBox")->setChecked(false);
    QCOMPARE(ids(live.table), (QList<uint>{2, 4, 1, 3}));
    QVERIFY(header->isSortIndicatorShown());
    // Starts the later check with nothing selected, so a selection found there could only come
    // from the two clicks.
    live.table->clearSelection();
    click(5);
    QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
    QCOMPARE(ids(live.table), (QList<uint>{3, 1, 4, 2}));
    // Another column starts in ascending order again, although the last one was left descending.
    click(0);
    QCOMPARE(ids(live.table), (QList<uint>{1, 2, 3, 4}));
    // A header press selects no column while sorted.
    QVERIFY(live.table->selectionModel()->selectedIndexes().isEmpty());
}

void TestPacketsForm::closeSortsOnlyIfItStays_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("closes");
    QTest::newRow("don't save") << "Не сохранять" << true;
    QTest::newRow("cancel") << "Отмена" << false;
}

// Closing pauses, as before, but sorts a day's rows only for a window that stays open.
void TestPacketsForm::closeSortsOnlyIfItStays()
{
    QFETCH(QString, answer);
    QFETCH(bool, closes);
    // Not a Live, because the window deletes itself when it closes and a unique_ptr would delete
    // it again. The QPointer turns null when that happens.
    QPointer<PacketsForm> form = new PacketsForm(new ZVBCommunicationThread);
    auto *table = static_cast<PacketTable *>(tableOf(form));
    feed(form, traffic(2, 10) + traffic(2, 9) + traffic(2, 100));
    QSignalSpy spy(form.data(), &PacketsForm::messageUp);
    // Counts the sortings themselves, since on the closing path the rows cannot be read
    // afterwards.
    QSignalSpy sorted(table, &PacketTable::rowsSorted);

    // Has to be arranged before close(), which does not return until its save prompt is answered.
    clickInNextBox(answer);
    QCOMPARE(form->close(), closes);
    QCOMPARE(texts(spy).value(0), QStringLiteral("Приём данных остановлен"));
    if (closes) {
        // Deletion on close is put off to the event loop, so it has to be waited for; afterwards
        // neither form nor table may be used.
        QTRY_VERIFY(form.isNull());
        QCOMPARE(sorted.count(), 0);
        return;
    }
    QVERIFY(!checkBoxOf(form, "playCheckBox")->isChecked());
    QVERIFY(table->rowSorting());
    // Exactly one sorting: the cancelled close pauses and sorts once, not again after the prompt.
    QCOMPARE(sorted.count(), 1);
    QCOMPARE(ids(table), (QList<uint>{9, 10, 100}));
    delete form;
}

void TestPacketsForm::autoScroll()
{
    Live live;
    live.form->show();
    QVERIFY(QTest::qWaitForWindowExposed(live.form.get()));
    // Builds count events with consecutive ids from first on, so that the batches do not repeat an
    // id.
    auto batch = [](uint first, int count) {
        QByteArray reply;
        for (int i = 0; i < count; ++i)
            reply += traffic(2, first + uint(i));
        return reply;
    };
    QScrollBar *bar = live.table->verticalScrollBar();

    feed(live.form.get(), batch(0, 200));
    // Leaves enough range for position 10, set below, to lie clearly away from the bottom.
    QVERIFY(bar->maximum() > 20);
    QCOMPARE(bar->value(), bar->maximum());

    checkBoxOf(live.form.get(), "autoScrollCheckBox")->setChecked(false);
    bar->setValue(10);
    const int oldMaximum = bar->maximum();
    feed(live.form.get(), batch(200, 100));
    // The range may grow only after a layout pass. Checking the position earlier could succeed
    // merely because nothing had moved yet.
    QTRY_VERIFY(bar->maximum() > oldMaximum);
    QCOMPARE(bar->value(), 10);
}

void TestPacketsForm::detailsBox_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");

    QTest::newRow("traffic") << traffic(2, 42, 501, "\x01\xab") << "Описание сообщения (id = 42)"
                             << "Буфер: 01 AB";
    // The largest unsigned id; through a signed int the title would say -1.
    QTest::newRow("connection, largest id")
        << connection(4294967295u, "10.0.0.9", 7) << "Описание сообщения (id = 4294967295)"
        << "IP адрес: 10.0.0.9, IP порт: 7.";
    QTest::newRow("no data bytes") << traffic(5, 0) << "Описание сообщения (id = 0)"
                                   << "Буфер: ";
}

void TestPacketsForm::detailsBox()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, title);
    QFETCH(QString, text);

    Live live;
    live.form->show();
    QVERIFY(QTest::qWaitForWindowExposed(live.form.get()));
    feed(live.form.get(), reply);
    // The rectangle is in viewport coordinates, which is what doubleClick() expects.
    const QRect rect = live.table->visualItemRect(live.table->item(0, 6));
    doubleClick(live.table, rect.center());
    // The second double click must reach the table while the first box is open and bring up a box
    // of its own, so the boxes can neither block the window nor be reused.
    doubleClick(live.table, rect.center());

    const QList<QMessageBox *> boxes = live.form->findChildren<QMessageBox *>();
    QCOMPARE(boxes.size(), 2);
    for (QMessageBox *box : boxes) {
        QVERIFY(box->isVisible());
        QCOMPARE(box->windowTitle(), title);
        QCOMPARE(box->text(), text);
        QCOMPARE(box->icon(), QMessageBox::Information);
        QVERIFY(!box->isModal());
        QVERIFY(box->testAttribute(Qt::WA_DeleteOnClose));
        QVERIFY(box->width() >= 300);
    }
    QVERIFY(!QApplication::activeModalWidget());

    // The list keeps plain pointers, and this box deletes itself after closing, so only the
    // QPointer can tell when it is gone.
    QPointer<QMessageBox> first = boxes.first();
    first->close();
    QTRY_VERIFY(first.isNull());
    QPointer<QMessageBox> second = boxes.last();
    // Boxes still open are children of the window and go with it in the same call, so there is no
    // waiting here.
    live.form.reset();
    QVERIFY(second.isNull());
}

void TestPacketsForm::detailsOnlyOnDescription_data()
{
    QTest::addColumn<int>("column");
    for (int column = 0; column < 6; ++column)
        QTest::addRow("column %d", column) << column;
}

void TestPacketsForm::detailsOnlyOnDescription()
{
    QFETCH(int, column);

    Live live;
    live.form->show();
    QVERIFY(QTest::qWaitForWindowExposed(live.form.get()));
    feed(live.form.get(), traffic(2, 1) + connection(2));
    // Row 1 is the connection, which has no items in columns 2, 4 and 5; the rectangle is
    // therefore asked for by index and not by item.
    const QRect rect = live.table->visualRect(live.table->model()->index(1, column));
    QSignalSpy clicks(live.table, &QTableWidget::cellDoubleClicked);
    doubleClick(live.table, rect.center());
    // Proves that the double click reached the cell. Without it, a click that missed would also
    // leave no box, and the test would pass.
    QCOMPARE(clicks.count(), 1);
    QVERIFY(live.form->findChildren<QMessageBox *>().isEmpty());
}

void TestPacketsForm::detailsNeedIdItem()
{
    Live live;
    // Makes a row by hand that has a description but no id item. The slot needs the id for the
    // title and has to give up quietly instead of using a null item.
    live.table->setRowCount(1);
    live.table->setItem(0, 6, new QTableWidgetItem(QStringLiteral("Буфер: 01")));
    emit live.table->cellDoubleClicked(0, 6);
    QVERIFY(live.form->findChildren<QMessageBox *>().isEmpty());
}

void TestPacketsForm::bigReplyShownInSlices_data()
{
    QTest::addColumn<QString>("step");
    QTest::newRow("waits") << "wait";
    QTest::newRow("saved at once") << "save";
    QTest::newRow("paused at once") << "pause";
    QTest::newRow("closed at once") << "close";
}

// A reply of many events is shown over several turns of the event loop; whatever the user
// does next sees every row of it, in the order received.
void TestPacketsForm::bigReplyShownInSlices()
{
    QFETCH(QString, step);
    const int events = 10000;
    QByteArray reply;
    QList<uint> received;
    for (int i = 0; i < events; ++i) {
        // 7919 shares no factor with 10000, so each id from 0 to 9999 comes up exactly once, in a
        // mixed order: 0, 7919, 5838 and so on. The largest product is about 79 million and fits
        // an int.
        const uint id = uint((i * 7919) % events);
        reply += traffic(i % 2 ? 4 : 2, id);
        received << id;
    }
    Live live;
    feed(live.form.get(), reply);
    QVERIFY(live.table->rowCount() > 0);
    // Only part of the rows is there when the reply has been handled; the rest waits for the event
    // loop.
    QVERIFY(live.table->rowCount() < events);
    // The log is ahead of the table: it holds the whole reply before the last rows are placed.
    QCOMPARE(live.form->logData(), reply);

    if (step == "wait") {
        QTRY_COMPARE(live.table->rowCount(), events);
        QCOMPARE(ids(live.table), received);
    } else if (step == "save") {
        QTemporaryDir dir;
        const QString path = dir.filePath("big.zvb");
        QVERIFY(live.form->writeLogFile(path));
        // Saving first places the rows still waiting, in the order received, without a turn of the
        // event loop.
        QCOMPARE(ids(live.table), received);
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), reply);
    } else if (step == "pause") {
        // The pause likewise takes the waiting rows in before it sorts, so none is added behind
        // the sorted ones.
        checkBoxOf(live.form.get(), "playCheckBox")->setChecked(false);
        QList<uint> sorted = received;
        std::sort(sorted.begin(), sorted.end());
        QCOMPARE(ids(live.table), sorted);
    } else {
        // The rows still waiting go with the window (the sanitizer run sees a leak or a
        // late placement).
        live.form.reset();
        // Gives a placement still queued for the destroyed window the time to run, should there be
        // one.
        QTest::qWait(20);
        return;
    }
    // Nothing is placed twice.
    QTest::qWait(50);
    // The count is taken again after more turns, when a slice run a second time would have added
    // rows.
    QCOMPARE(live.table->rowCount(), events);
}

void TestPacketsForm::longBacklogKeepsEveryRow_data()
{
    QTest::addColumn<QString>("step");
    QTest::newRow("paused") << "pause";
    QTest::newRow("paused, then sorted the other way") << "sort";
    QTest::newRow("paused, then another reply") << "reply";
    QTest::newRow("paused and resumed") << "resume";
    QTest::newRow("saved") << "save";
    QTest::newRow("close cancelled") << "cancel";
}

// A backlog longer than a step places goes on in slices after a pause, a save or a cancelled
// close: every row arrives once, a paused window ends up sorted, and the log saved meanwhile
// reopens with exactly the rows received.
void TestPacketsForm::longBacklogKeepsEveryRow()
{
    QFETCH(QString, step);
    const int events = 10000;
    QByteArray reply;
    QList<uint> received;
    for (int i = 0; i < events; ++i) {
        const uint id = uint((i * 7919) % events);
        reply += traffic(i % 2 ? 4 : 2, id);
        received << id;
    }
    Live live;
    // more than the first slice and a step leave
    live.form->setRowsAtOnce(4096);
    auto *table = static_cast<PacketTable *>(live.table);
    QCheckBox *play = checkBoxOf(live.form.get(), "playCheckBox");
    QSignalSpy spy(live.form.get(), &PacketsForm::messageUp);
    feed(live.form.get(), reply);
    // How many rows the first slice placed. The resume step needs it to tell the rows sorted at
    // the pause from those that came after.
    const int shownFirst = table->rowCount();
    QVERIFY(shownFirst > 0);

    QTemporaryDir dir;
    const QString path = dir.filePath("backlog.zvb");
    QList<uint> expected = received;
    QList<uint> more;
    if (step == "save") {
        QVERIFY(live.form->writeLogFile(path));
    } else if (step == "cancel") {
        clickInNextBox(QStringLiteral("Отмена"));
        QVERIFY(!live.form->close());
    } else {
        play->setChecked(false);
    }
    // Not placed at once: the step took a slice at most. (The save prompt of a close runs
    // the event loop, where the slices go on.)
    if (step != "cancel")
        QVERIFY(table->rowCount() < events);
    if (step == "save") {
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), reply);
        // The save counts as complete although rows are still waiting, because the file is written
        // from the log and not from the table.
        QVERIFY(!live.form->isModified());
    } else {
        QCOMPARE(texts(spy).value(0), QStringLiteral("Приём данных остановлен"));
        // Sorting is already switched on while rows are missing; the later slices have to end up
        // in sorted order as well.
        QVERIFY(table->rowSorting());
        QVERIFY(table->horizontalHeader()->isSortIndicatorShown());
    }

    if (step == "sort") {
        // The order is turned round while slices are still to come, so those rows must follow the
        // new order and not the one at the pause.
        table->horizontalHeader()->setSortIndicator(PacketRow::IdColumn, Qt::DescendingOrder);
    } else if (step == "reply") {
        for (uint id = uint(events); id < uint(events) + 5; ++id)
            more << id;
        QByteArray late;
        for (uint id : more)
            late += traffic(2, id);
        // a reply already on its way when the pause came
        feed(live.form.get(), late);
        // The late packets go into both expectations, the log bytes and the rows: ids 10000 to
        // 10004, above the first 10000.
        reply += late;
        expected += more;
    } else if (step == "resume") {
        play->setChecked(true);
    }

    // Waits for the slices; the steps above left the event loop with work to do.
    QTRY_COMPARE(table->rowCount(), expected.size());
    if (step == "resume") {
        // The rows shown at the pause were sorted; the rest follow as received.
        QList<uint> head = received.mid(0, shownFirst);
        std::sort(head.begin(), head.end());
        QCOMPARE(ids(table), head + received.mid(shownFirst));
        // Resuming ends the sorting even though rows from before the pause are still to be placed.
        QVERIFY(!table->rowSorting());
    } else if (step == "save") {
        QCOMPARE(ids(table), received);
    } else {
        QList<uint> sorted = expected;
        std::sort(sorted.begin(), sorted.end());
        if (step == "sort")
            std::reverse(sorted.begin(), sorted.end());
        // sorted a turn after the last row is in
        QTRY_COMPARE(ids(table), sorted);
    }
    // Neither the sorting nor the slices touch the log, which stays in the order received.
    QCOMPARE(live.form->logData(), reply);
    // Nothing is placed twice.
    QTest::qWait(50);
    QCOMPARE(table->rowCount(), expected.size());

    // What was saved, or is saved now, reopens with the rows received, in that order.
    if (step != "save")
        QVERIFY(live.form->writeLogFile(path));
    PacketsForm reopened;
    QVERIFY(reopened.loadLogFile(path));
    // The file follows the log, so a window that was sorted on screen still reopens in the order
    // received.
    QCOMPARE(ids(tableOf(&reopened)), step == "save" ? received : expected);
}

void TestPacketsForm::liveRowsPauseResume()
{
    FakeDevice server;
    // Queued before the thread connects, so that an early request already finds its answer.
    server.queueReply(traffic(2, 3) + traffic(4, 1) + traffic(5, 2));
    ZVBCommunicationThread *thread = connectedThread(server.port());
    QVERIFY(thread);
    PacketsForm form(thread);
    // The window becomes the thread's parent and so destroys it. The server is declared before the
    // form and therefore outlives both.
    QCOMPARE(thread->parent(), &form);
    QCOMPARE(form.logPath(), QStringLiteral("127.0.0.1.zvb"));
    // Qt replaces [*] with the modified mark or with nothing; the placeholder has to be in the
    // title for isWindowModified() to show.
    QCOMPARE(form.windowTitle(), QStringLiteral("127.0.0.1.zvb[*]"));
    QVERIFY(form.isModified());
    QSignalSpy spy(&form, &PacketsForm::messageUp);
    QTableWidget *table = tableOf(&form);

    QTRY_COMPARE_WITH_TIMEOUT(table->rowCount(), 3, 10000);
    QCOMPARE(ids(table), (QList<uint>{3, 1, 2}));

    // The three rows came as 3, 1, 2 and are sorted by id at once, without waiting for the event
    // loop.
    checkBoxOf(&form, "playCheckBox")->setChecked(false);
    QCOMPARE(ids(table), (QList<uint>{1, 2, 3}));
    QCOMPARE(texts(spy), QStringList{QStringLiteral("Приём данных остановлен")});
    // The second argument of messageUp names the window the text comes from, here by its log path.
    for (const QList<QVariant> &signal : spy)
        QCOMPARE(signal.at(1).toString(), QStringLiteral("127.0.0.1.zvb"));

    checkBoxOf(&form, "playCheckBox")->setChecked(true);
    QCOMPARE(texts(spy).last(), QStringLiteral("Приём данных возобновлён"));
    server.queueReply(traffic(2, 0));
    QTRY_COMPARE_WITH_TIMEOUT(table->rowCount(), 4, 10000);
    // The new id 0 stays below the sorted rows, while the log checked next keeps the order
    // received: 3, 1, 2, 0.
    QCOMPARE(ids(table), (QList<uint>{1, 2, 3, 0}));
    QCOMPARE(form.logData(), traffic(2, 3) + traffic(4, 1) + traffic(5, 2) + traffic(2, 0));
    server.dropClients();
}

void TestPacketsForm::liveSocketError()
{
    FakeDevice server;
    ZVBCommunicationThread *thread = connectedThread(server.port());
    QVERIFY(thread);
    PacketsForm form(thread);
    QSignalSpy spy(&form, &PacketsForm::messageUp);
    // The thread keeps polling by itself, so its next request makes the device close the
    // connection; the test only waits.
    server.closeOnNextRequest();
    QTRY_VERIFY_WITH_TIMEOUT(!spy.isEmpty(), 10000);
    // Qt's own text for a connection closed by the other side, behind the window's prefix. Only
    // the first message is compared, since others may follow.
    QCOMPARE(texts(spy).first(), QStringLiteral("Error: The remote host closed the connection"));
    QCOMPARE(tableOf(&form)->rowCount(), 0);
    server.dropClients();
}

void TestPacketsForm::liveSplitReply()
{
    const QByteArray stream = splitStream();
    const int at = stream.size() / 2;
    const QByteArray next = traffic(2, 4);
    FakeDevice server;
    // A stall well beyond the thread's 50 ms of silence splits the reply; the rest comes
    // in front of the next answer.
    server.queuePieces({stream.left(at), stream.mid(at)}, 300);
    server.queueReply(next);
    ZVBCommunicationThread *thread = connectedThread(server.port());
    QVERIFY(thread);
    PacketsForm form(thread);
    QSignalSpy spy(&form, &PacketsForm::messageUp);
    QSignalSpy replies(thread, &ZVBCommunicationThread::newData);

    QTRY_COMPARE_WITH_TIMEOUT(tableOf(&form)->rowCount(), 4, 10000);
    // Proves that the split took place: the first reply ends inside the stream, and the second
    // brings the rest together with the next packet. A single reply would show the same rows
    // without testing the join.
    QCOMPARE(replies.count(), 2);
    QCOMPARE(ids(tableOf(&form)), (QList<uint>{1, 2, 3, 4}));
    QCOMPARE(form.logData(), stream + next);
    QCOMPARE(texts(spy), QStringList());
    server.dropClients();
}

void TestPacketsForm::simulatorSplitsEveryReply()
{
    const int events = 30;
    // Seed and clock are fixed so that runs are alike, and at most 30 events are asked for, which
    // is the number of rows waited for below.
    Simulator sim({"--quiet", "--split", "300", "--seed", "7", "--rate", "100", "--max-events",
                   QString::number(events), "--clock", "1700000000000"});
    // A simulator that cannot be started skips the test instead of failing it.
    if (!sim.start())
        QSKIP(qPrintable(sim.errorString()));
    ZVBCommunicationThread *thread = connectedThread(sim.port());
    QVERIFY(thread);
    PacketsForm form(thread);
    QSignalSpy spy(&form, &PacketsForm::messageUp);
    QSignalSpy replies(thread, &ZVBCommunicationThread::newData);
    QTableWidget *table = tableOf(&form);

    // Every reply after the first starts with the rest of the one before.
    QTRY_VERIFY_WITH_TIMEOUT(table->rowCount() >= events && replies.count() >= 3, 20000);
    checkBoxOf(&form, "playCheckBox")->setChecked(false);
    // The pause is the sole message, so none of the split replies was reported as dropped or
    // unreadable.
    QCOMPARE(texts(spy), QStringList{QStringLiteral("Приём данных остановлен")});
    // Taken together: both change only inside newData.
    QList<uint> shown = ids(table);
    const QByteArray log = form.logData();
    // A set keeps each id once, so equal sizes mean that no packet was shown twice when the pieces
    // were joined.
    QCOMPARE(QSet<uint>(shown.begin(), shown.end()).size(), shown.size());

    // The log holds whole values only, so a file window shows the same rows from it.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("sim.zvb"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(log);
    file.close();
    PacketsForm reopened;
    QSignalSpy reopenedSpy(&reopened, &PacketsForm::messageUp);
    QVERIFY(reopened.loadLogFile(path));
    // The one message says that the file was opened; a cut or foreign value in the log would have
    // added another.
    QCOMPARE(texts(reopenedSpy), QStringList{QStringLiteral("Файл %1 открыт").arg(path)});
    QList<uint> fromFile = ids(tableOf(&reopened));
    // The live rows were sorted by the pause and the file's rows stand as logged, so both lists
    // are sorted before they are compared.
    std::sort(fromFile.begin(), fromFile.end());
    std::sort(shown.begin(), shown.end());
    QCOMPARE(fromFile, shown);
}

// Deleting the window has to end the running thread before it returns: the thread object is its
// child, and destroying a QThread that still runs aborts the program.
void TestPacketsForm::destroyLiveWindow()
{
    FakeDevice server;
    ZVBCommunicationThread *thread = connectedThread(server.port());
    QVERIFY(thread);
    auto *form = new PacketsForm(thread);
    QSignalSpy spy(form, &PacketsForm::messageUp);
    QSignalSpy request(&server, &FakeDevice::requestReceived);
    // Waits until the thread has sent a request, so that the window is deleted in the midst of
    // polling and not before it began.
    QVERIFY(request.wait(5000));
    QPointer<ZVBCommunicationThread> watched(thread);
    QSignalSpy finished(thread, &QThread::finished);

    // Leaves an answer ready, so one may be on its way while the window is being destroyed; no row
    // or message of it may appear afterwards.
    server.queueReply(traffic(2, 1));
    delete form;
    QVERIFY(watched.isNull());
    // The spy keeps its count after the thread is gone, which shows that the thread ended properly
    // and once.
    QCOMPARE(finished.count(), 1);
    // Both texts are sent from within the destructor, the lost connection before the closed
    // window.
    QCOMPARE(texts(spy), (QStringList{QStringLiteral("Соединение с прибором 127.0.0.1 разорвано"),
                                      QStringLiteral("Зыкрыто окно прибора 127.0.0.1.zvb")}));
}

// What the rest of the program reads of a window and the signals it follows it by, against
// the widgets themselves.
void TestPacketsForm::interfaceFollowsTheWindow()
{
    Live live;
    PacketsForm *form = live.form.get();
    // The spies hang on the separate changes() object and not on the window, and have to be there
    // before the first reply to count from zero.
    QSignalSpy paused(form->changes(), &PacketsFormChanges::pausedChanged);
    QSignalSpy rowCount(form->changes(), &PacketsFormChanges::rowCountChanged);
    QSignalSpy appended(form->changes(), &PacketsFormChanges::rowsAppended);
    QSignalSpy filter(form->changes(), &PacketsFormChanges::portFilterChanged);
    QVERIFY(!form->isPaused());
    QCOMPARE(form->rowCount(), 0);

    const QByteArray reply = connection(1) + traffic(2, 3, 502) + traffic(4, 4, 502)
                             + traffic(5, 5, 503) + traffic(6, 6, 503);
    feed(form, reply);
    QCOMPARE(form->rowCount(), live.table->rowCount());
    QCOMPARE(form->rowCount(), 5);
    QVERIFY(!form->isFinding());
    QCOMPARE(form->shownRowCount(), 5);
    QCOMPARE(form->rows().size(), 5);
    QCOMPARE(form->shownRecords(), (std::vector<int>{0, 1, 2, 3, 4}));
    QVERIFY(!rowCount.isEmpty());
    // The five rows are announced together: one signal with 0 and 5, not one for each row.
    QCOMPARE(appended.count(), 1);
    QCOMPARE(appended.at(0).at(0).toInt(), 0);
    QCOMPARE(appended.at(0).at(1).toInt(), 5);

    // The statistics of the rows are those of their packets, counted on their own.
    ModbusStats alone;
    PacketList packets;
    PacketsQueue().parse(reply.constData(), reply.size(), packets);
    for (const BasicPacket *packet : packets)
        alone.add(*packet);
    deletePackets(packets);
    // Keeps the next comparison from passing on two empty reports.
    QVERIFY(!form->modbusStats().tcp().empty());
    QCOMPARE(form->modbusStats().report(DumpFormat::Text), alone.report(DumpFormat::Text));

    checkBoxOf(form, "playCheckBox")->setChecked(false);
    QVERIFY(form->isPaused());
    QCOMPARE(paused.count(), 1);
    QCOMPARE(paused.at(0).at(0).toBool(), true);
    // Sorted by id while paused: the shown records follow the rows.
    static_cast<PacketTable *>(live.table)->sortRows(0, Qt::DescendingOrder);
    QCOMPARE(form->shownRecords(), (std::vector<int>{4, 3, 2, 1, 0}));
    // Row 1 of the descending table is record 3. Hiding it takes 3 out of the list, so hidden rows
    // are left out and the numbers are those of the records and not of the rows.
    live.table->setRowHidden(1, true);
    QCOMPARE(form->shownRecords(), (std::vector<int>{4, 2, 1, 0}));
    checkBoxOf(form, "playCheckBox")->setChecked(true);
    QVERIFY(!form->isPaused());
    QCOMPARE(paused.count(), 2);
    QCOMPARE(paused.at(1).at(0).toBool(), false);

    form->setPortFilter({502});
    QCOMPARE(form->portFilter(), QList<quint16>{502});
    QCOMPARE(filter.count(), 1);
    QCOMPARE(filter.at(0).at(0).value<QList<quint16>>(), QList<quint16>{502});
    // Setting the same ports again is no change and sends nothing, whereas emptying the list below
    // is one.
    form->setPortFilter({502});
    QCOMPARE(filter.count(), 1);
    form->setPortFilter({});
    QCOMPARE(filter.count(), 2);

    // A file window is never paused, also while it closes.
    PacketsForm file;
    QSignalSpy filePaused(file.changes(), &PacketsFormChanges::pausedChanged);
    QVERIFY(!file.isPaused());
    // The box can still be switched by code although it is disabled for the user; without a thread
    // this must neither pause the window nor send a signal.
    checkBoxOf(&file, "playCheckBox")->setChecked(false);
    QVERIFY(!file.isPaused());
    QVERIFY(filePaused.isEmpty());
}

// The window's own signal and slots keep their indexes: the interface's signals are elsewhere.
void TestPacketsForm::ownMethodsInTheirOrder()
{
    // methodOffset() skips the inherited methods, so the list starts with the window's own. Qt's
    // moc puts signals before slots, and each slot keeps its place by declaration; a signal or
    // slot added to the class shifts the list and fails here.
    const QMetaObject &meta = PacketsForm::staticMetaObject;
    QStringList own;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
        own << QString::fromLatin1(meta.method(i).methodSignature());
    QCOMPARE(own, QStringList({"messageUp(QString,QString)", "newData(QByteArray)",
                               "errorOccured(QAbstractSocket::SocketError,QString)",
                               "placePacketsInTable(std::vector<BasicPacket*>&)",
                               "on_tableWidget_cellDoubleClicked(int,int)",
                               "on_playCheckBox_toggled(bool)"}));
}

// Supplies a main() with a QApplication, which the widgets in these tests cannot do without.
QTEST_MAIN(TestPacketsForm)
#include "tst_packetsform.moc"
