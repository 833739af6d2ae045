// The "Обмены" tab of a device window, driven through its widgets: its columns and colours on
// a log with every status, sorting by each column, the find bar's filter and its errors in
// both tabs, the jumps from an exchange to its packets and back, and a live window whose
// exchanges are decided as replies come, by a reused transaction id and by the 10 s rule.
#include "connectedthread.h"
#include "fakedevice.h"
#include "logfixtures.h"
#include "modbuslog.h"
#include "simulator.h"

#include "exchangemodel.h"
#include "exchangetab.h"
#include "faultcolours.h"
#include "findbar.h"
#include "packetsform.h"
#include "packettable.h"
#include "zvbcommunicationthread.h"

#include <QAction>
#include <QCheckBox>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QSet>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <ctime>
#include <memory>

using namespace modbuslog;

namespace {

// The results of modbuslog's exchanges of every status, in the order they start.
const QStringList everyResult = {"Успешно",
                                 "Исключение: Illegal Data Address",
                                 "Неверная CRC",
                                 "Искажённый кадр",
                                 "Нет ответа линии",
                                 "Не передан на линию",
                                 "Нет ответа клиенту",
                                 "Ответы различаются",
                                 "Без запроса",
                                 "Без запроса"};

ExchangeTab *tabOf(PacketsForm *form)
{
    return form->findChild<ExchangeTab *>(QStringLiteral("exchangeTab"));
}

QTabWidget *tabsOf(PacketsForm *form)
{
    return form->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
}

QTableView *viewOf(PacketsForm *form)
{
    return form->findChild<QTableView *>(QStringLiteral("exchangeTableView"));
}

ExchangeModel *modelOf(PacketsForm *form)
{
    return qobject_cast<ExchangeModel *>(viewOf(form)->model());
}

PacketTable *journalOf(PacketsForm *form)
{
    return static_cast<PacketTable *>(fixtures::tableOf(form));
}

FindBar *barOf(PacketsForm *form)
{
    return form->findChild<FindBar *>(QStringLiteral("findBar"));
}

QLineEdit *findEditOf(PacketsForm *form)
{
    return form->findChild<QLineEdit *>(QStringLiteral("findLineEdit"));
}

QString countText(PacketsForm *form)
{
    return form->findChild<QLabel *>(QStringLiteral("findCountLabel"))->text();
}

QStringList columnTexts(QAbstractItemModel *model, int column)
{
    QStringList texts;
    for (int row = 0; row < model->rowCount(); ++row)
        texts << model->index(row, column).data().toString();
    return texts;
}

QStringList rowTexts(QAbstractItemModel *model, int row)
{
    QStringList texts;
    for (int column = 0; column < model->columnCount(); ++column)
        texts << model->index(row, column).data().toString();
    return texts;
}

quint32 idOfRow(QTableWidget *table, int row)
{
    return table->item(row, PacketRow::IdColumn)->data(Qt::DisplayRole).toUInt();
}

int rowOfId(QTableWidget *table, quint32 id)
{
    for (int row = 0; row < table->rowCount(); ++row) {
        if (idOfRow(table, row) == id)
            return row;
    }
    return -1;
}

QList<quint32> selectedIds(QTableWidget *table)
{
    QList<quint32> ids;
    for (const QModelIndex &index : table->selectionModel()->selectedRows())
        ids << idOfRow(table, index.row());
    std::sort(ids.begin(), ids.end());
    return ids;
}

QList<quint32> shownIds(QTableWidget *table)
{
    QList<quint32> ids;
    for (int row = 0; row < table->rowCount(); ++row) {
        if (!table->isRowHidden(row))
            ids << idOfRow(table, row);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Types `text` key by key, also letters that have no key code of their own.
void type(QWidget *widget, const QString &text)
{
    for (QChar c : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

void retype(QLineEdit *edit, const QString &text)
{
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    type(edit, text);
}

void showActive(QWidget *window)
{
    window->resize(1400, 600);
    window->show();
    QApplication::setActiveWindow(window);
    QVERIFY(QTest::qWaitForWindowActive(window));
}

QAction *actionOf(QWidget *widget, const QString &text)
{
    for (QAction *action : widget->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

void clickHeader(QTableView *view, int column)
{
    QHeaderView *header = view->horizontalHeader();
    const int x = header->sectionViewportPosition(column) + header->sectionSize(column) / 2;
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(x, header->height() / 2));
}

// How two exchanges' cells of a column order: as the numbers, times and texts they show.
int compareCells(ExchangeModel *model, int column, std::uint32_t a, std::uint32_t b)
{
    auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
    const QString x = model->text(a, column);
    const QString y = model->text(b, column);
    switch (column) {
    case ExchangeModel::TimeColumn:
        return sign(model->list().start(a), model->list().start(b));
    case ExchangeModel::ClientColumn:
    case ExchangeModel::ResultColumn:
        return sign(x.localeAwareCompare(y), 0);
    case ExchangeModel::FunctionColumn:
        return sign(x.section(QLatin1Char(' '), 0, 0).toInt(),
                    y.section(QLatin1Char(' '), 0, 0).toInt());
    default:
        return sign(x.toLongLong(), y.toLongLong());
    }
}

bool startsBefore(ExchangeModel *model, std::uint32_t a, std::uint32_t b)
{
    const ExchangeList &list = model->list();
    return list.start(a) < list.start(b)
           || (list.start(a) == list.start(b) && list.firstRef(a) < list.firstRef(b));
}

} // namespace

class TestExchangeTab : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void everyStatusShown();
    void sortsByEveryColumn_data();
    void sortsByEveryColumn();
    void findFiltersBothTabs();
    void errorLeavesTheRows();
    void jumpsBothWays();
    void jumpShowsHiddenPackets();
    void liveExchangesAsRepliesCome();
    void liveFromTheSimulator();

private:
    QString writeLog(const QString &name, const QByteArray &bytes);

    QTemporaryDir dir;
    QString statusLog;
};

void TestExchangeTab::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    qputenv("TZ", "XYZ-3");
    tzset();
    QVERIFY(dir.isValid());
    statusLog = writeLog(QStringLiteral("statuses.zvb"), everyStatusLog());
    QVERIFY(!statusLog.isEmpty());
}

QString TestExchangeTab::writeLog(const QString &name, const QByteArray &bytes)
{
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return file.fileName();
}

// A file window's tab fills once the log is read: an exchange a row, its cells as the request
// and the times say, the result in words, the row coloured as its packets are.
void TestExchangeTab::everyStatusShown()
{
    PacketsForm form;
    QVERIFY(form.loadLogFile(statusLog));
    showActive(&form);
    QTabWidget *tabs = tabsOf(&form);
    QCOMPARE(tabs->count(), 2);
    QCOMPARE(tabs->tabText(0), QStringLiteral("Журнал"));
    QCOMPARE(tabs->tabText(1), QStringLiteral("Обмены"));
    QCOMPARE(tabs->currentIndex(), 0);
    tabs->setCurrentIndex(1);
    QTableView *view = viewOf(&form);
    QVERIFY(view->isVisible());
    ExchangeModel *model = modelOf(&form);

    QStringList headers;
    for (int column = 0; column < model->columnCount(); ++column)
        headers << model->headerData(column, Qt::Horizontal).toString();
    QCOMPARE(headers,
             (QStringList{"Время", "Клиент", "TCP порт", "RS-485 порт", "Устройство", "Функция",
                          "Адрес", "Кол-во", "Результат", "Ответ, мс", "Линия, мс"}));
    QCOMPARE(model->rowCount(), 10);
    QCOMPARE(columnTexts(model, ExchangeModel::ResultColumn), everyResult);
    QCOMPARE(rowTexts(model, 0),
             (QStringList{"21.12.2026 13:00:00.000", "192.168.1.10:50312", "502", "1", "1",
                          "03 Read Holding Registers", "0", "2", "Успешно", "35", "25"}));
    // No answer: no times; no TCP answer: no response time; a function without a quantity; a
    // response alone: no request's fields.
    QCOMPARE(rowTexts(model, 4),
             (QStringList{"21.12.2026 13:00:00.400", "192.168.1.10:50312", "504", "4", "2",
                          "03 Read Holding Registers", "0", "1", "Нет ответа линии", "", ""}));
    QCOMPARE(rowTexts(model, 6).mid(8), (QStringList{"Нет ответа клиенту", "", "18"}));
    QCOMPARE(rowTexts(model, 1).mid(4),
             (QStringList{"5", "06 Write Single Register", "16", "", everyResult[1], "25", "16"}));
    QCOMPARE(rowTexts(model, 9).mid(2), (QStringList{"504", "4", "1", "03 Read Holding Registers",
                                                     "", "", "Без запроса", "", ""}));

    // Coloured as the journal colours the packets; failures the journal does not colour get
    // hues of their own, good exchanges none.
    const QPalette &palette = view->palette();
    auto background = [&](int row) {
        return model->index(row, 0).data(Qt::BackgroundRole).value<QBrush>().color();
    };
    QVERIFY(!model->index(0, 0).data(Qt::BackgroundRole).isValid());
    QCOMPARE(background(1), faultcolours::background(palette, ModbusExceptionFault));
    QCOMPARE(background(2), faultcolours::background(palette, BadCrcFault));
    QCOMPARE(background(3), faultcolours::background(palette, MbapLengthFault));
    for (int row : {4, 5, 6, 7, 8, 9}) {
        QVERIFY(background(row).isValid());
        QVERIFY(background(row) != palette.color(QPalette::Base));
    }
    PacketTable *journal = journalOf(&form);
    const QColor exceptionPacket =
        journal->item(rowOfId(journal, 9), 0)->data(Qt::BackgroundRole).value<QBrush>().color();
    QCOMPARE(background(1), exceptionPacket);
}

void TestExchangeTab::sortsByEveryColumn_data()
{
    QTest::addColumn<int>("column");
    for (int column = 0; column < ExchangeModel::ColumnCount; ++column)
        QTest::newRow(qPrintable(ExchangeModel::header(column))) << column;
}

// A header click sorts by the column, a second the other way; cells that are equal keep the
// order the exchanges started in, exchanges without the cell go last.
void TestExchangeTab::sortsByEveryColumn()
{
    QFETCH(int, column);
    const QByteArray simulated = Simulator::once({"--seed", "7", "--max-events", "3000"});
    if (simulated.isEmpty())
        QSKIP("no simulator");
    const QString path = writeLog(QStringLiteral("sorted.zvb"), simulated + everyStatusLog());
    PacketsForm form;
    QVERIFY(form.loadLogFile(path));
    showActive(&form);
    tabsOf(&form)->setCurrentIndex(1);
    QTableView *view = viewOf(&form);
    ExchangeModel *model = modelOf(&form);
    QVERIFY(model->rowCount() > 700);
    const int rows = model->rowCount();

    // What is selected stays with its exchange.
    const int chosen = rows / 3;
    view->selectRow(chosen);
    const std::uint32_t selected = model->exchangeAt(chosen);

    for (Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
        if (column == ExchangeModel::TimeColumn && order == Qt::AscendingOrder)
            clickHeader(view, ExchangeModel::ClientColumn);
        clickHeader(view, column);
        QCOMPARE(view->horizontalHeader()->sortIndicatorSection(), column);
        QCOMPARE(view->horizontalHeader()->sortIndicatorOrder(), order);
        QCOMPARE(model->rowCount(), rows);
        bool inEmpty = false;
        for (int row = 0; row + 1 < rows; ++row) {
            const std::uint32_t a = model->exchangeAt(row);
            const std::uint32_t b = model->exchangeAt(row + 1);
            const bool aEmpty = model->text(a, column).isEmpty();
            const bool bEmpty = model->text(b, column).isEmpty();
            inEmpty = inEmpty || aEmpty;
            if (inEmpty) {
                QVERIFY2(aEmpty && bEmpty, qPrintable(QString::number(row)));
                QVERIFY(startsBefore(model, a, b));
                continue;
            }
            if (bEmpty)
                continue;
            int c = compareCells(model, column, a, b);
            if (order == Qt::DescendingOrder)
                c = -c;
            QVERIFY2(c <= 0, qPrintable(QStringLiteral("row %1: %2 before %3")
                                            .arg(row)
                                            .arg(model->text(a, column), model->text(b, column))));
            if (c == 0)
                QVERIFY(order == Qt::AscendingOrder ? startsBefore(model, a, b)
                                                    : startsBefore(model, b, a));
        }
        const QModelIndexList rowsSelected = view->selectionModel()->selectedRows();
        QCOMPARE(rowsSelected.size(), 1);
        QCOMPARE(model->exchangeAt(rowsSelected.first().row()), selected);
    }
}

// One text filters both tabs: the journal's packets by their exchange, the exchanges as they
// read; the bar follows the tab shown and counts what that tab shows.
void TestExchangeTab::findFiltersBothTabs()
{
    PacketsForm form;
    QVERIFY(form.loadLogFile(statusLog));
    showActive(&form);
    PacketTable *journal = journalOf(&form);
    ExchangeModel *model = modelOf(&form);
    FindBar *bar = barOf(&form);
    QTabWidget *tabs = tabsOf(&form);
    journal->setFocus();
    QTest::keyClick(journal, Qt::Key_F, Qt::ControlModifier);
    QVERIFY(bar->isVisible());
    QLineEdit *edit = findEditOf(&form);
    type(edit, QStringLiteral("status == exception"));
    QCOMPARE(shownIds(journal), (QList<quint32>{6, 7, 8, 9}));
    QCOMPARE(bar->matchCount(), 4);
    QCOMPARE(countText(&form), QStringLiteral("Совпадений: 4"));

    tabs->setCurrentIndex(1);
    QVERIFY(bar->isVisible());
    QCOMPARE(bar->parentWidget(), tabOf(&form));
    QVERIFY(bar->geometry().bottom() < viewOf(&form)->geometry().top());
    QCOMPARE(columnTexts(model, ExchangeModel::ResultColumn), QStringList{everyResult[1]});
    QCOMPARE(countText(&form), QStringLiteral("Совпадений: 1"));

    struct Case {
        const char *text;
        QStringList results;
        QList<quint32> ids;
    };
    const Case cases[] = {
        {"fc=4", {everyResult[3]}, {14, 15, 16, 17}},
        {"Illegal", {everyResult[1]}, {8, 9}},
        {"Ответы различаются", {everyResult[7]}, {}},
        {"rt > 25 or line >= 18",
         {everyResult[0], everyResult[3], everyResult[6], everyResult[7]},
         {2, 3, 4, 5, 14, 15, 16, 17, 21, 22, 23, 24, 25, 26, 27}},
        {"not status in {ok, exception, unmatched} && tcp == 502",
         {everyResult[2], everyResult[6], everyResult[7]},
         {10, 11, 12, 13, 21, 22, 23, 24, 25, 26, 27}},
    };
    for (const Case &c : cases) {
        retype(edit, QString::fromUtf8(c.text));
        QVERIFY2(bar->errorText().isEmpty(), qPrintable(bar->errorText()));
        QCOMPARE(columnTexts(model, ExchangeModel::ResultColumn), c.results);
        QCOMPARE(countText(&form), QStringLiteral("Совпадений: %1").arg(c.results.size()));
        QCOMPARE(shownIds(journal), c.ids);
    }

    // Escape in the exchanges' table clears both.
    viewOf(&form)->setFocus();
    QTest::keyClick(viewOf(&form), Qt::Key_Escape);
    QVERIFY(!bar->isVisible());
    QCOMPARE(model->rowCount(), 10);
    QCOMPARE(shownIds(journal).size(), 29);
    QVERIFY(!bar->isFinding());
}

// An expression that does not parse says where and why, marks nothing else and changes no
// row; the next one that parses takes over.
void TestExchangeTab::errorLeavesTheRows()
{
    PacketsForm form;
    QVERIFY(form.loadLogFile(statusLog));
    showActive(&form);
    PacketTable *journal = journalOf(&form);
    ExchangeModel *model = modelOf(&form);
    FindBar *bar = barOf(&form);
    journal->setFocus();
    QTest::keyClick(journal, Qt::Key_F, Qt::ControlModifier);
    QLineEdit *edit = findEditOf(&form);
    type(edit, QStringLiteral("tcp == 502 && rs485 == 1 && status != ok"));
    const QList<quint32> shown = shownIds(journal);
    const QStringList exchanges = columnTexts(model, ExchangeModel::ResultColumn);
    QCOMPARE(exchanges, (QStringList{everyResult[2], everyResult[6], everyResult[7]}));

    struct Case {
        const char *text;
        QString error;
    };
    const Case cases[] = {
        {"status == nope", "Ошибка в символе 11: поле не принимает «nope»"},
        {"fc ==", "Ошибка в символе 6: выражение не закончено"},
        {"(fc == 3", "Ошибка в символе 9: нет закрывающей скобки"},
        {"fc == 3 & tcp == 502", "Ошибка в символе 9: «&» одно: пишите && или ||"},
        {"foo == 3", "Ошибка в символе 1: нет поля «foo»; текст возьмите в кавычки"},
        {"status < ok", "Ошибка в символе 8: «<» здесь нельзя: только ==, != или in"},
        {"\"Исключение", "Ошибка в символе 1: кавычка не закрыта"},
    };
    for (const Case &c : cases) {
        // Pasted whole: each key typed would be a search of its own.
        edit->setText(QString::fromUtf8(c.text));
        QCOMPARE(bar->errorText(), c.error);
        QCOMPARE(countText(&form), c.error);
        QCOMPARE(edit->toolTip(), c.error);
        QCOMPARE(shownIds(journal), shown);
        QCOMPARE(bar->matchCount(), shown.size());
        QVERIFY(bar->isFinding());
        QCOMPARE(columnTexts(model, ExchangeModel::ResultColumn), exchanges);
    }
    retype(edit, QStringLiteral("status == mismatch"));
    QVERIFY(bar->errorText().isEmpty());
    QVERIFY(edit->toolTip().isEmpty());
    QCOMPARE(shownIds(journal), (QList<quint32>{24, 25, 26, 27}));
    QCOMPARE(columnTexts(model, ExchangeModel::ResultColumn), QStringList{everyResult[7]});
}

// Enter or a double-click on an exchange selects its packets in the journal; from a packet the
// context menu goes to its answer or request and to its exchange.
void TestExchangeTab::jumpsBothWays()
{
    PacketsForm form;
    QVERIFY(form.loadLogFile(statusLog));
    showActive(&form);
    PacketTable *journal = journalOf(&form);
    QTabWidget *tabs = tabsOf(&form);
    QTableView *view = viewOf(&form);
    ExchangeModel *model = modelOf(&form);

    tabs->setCurrentIndex(1);
    view->setFocus();
    view->selectRow(0);
    QTest::keyClick(view, Qt::Key_Return);
    QCOMPARE(tabs->currentIndex(), 0);
    QCOMPARE(selectedIds(journal), (QList<quint32>{2, 3, 4, 5}));
    QCOMPARE(idOfRow(journal, journal->currentRow()), 2u);
    QVERIFY(journal->hasFocus());

    tabs->setCurrentIndex(1);
    const QRect cell = view->visualRect(model->index(1, ExchangeModel::ResultColumn));
    // As a mouse does it: a click, then the second press that makes it double.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QCOMPARE(tabs->currentIndex(), 0);
    QCOMPARE(selectedIds(journal), (QList<quint32>{6, 7, 8, 9}));

    QAction *toExchange = actionOf(journal, QStringLiteral("Перейти к обмену"));
    QAction *toCounterpart = actionOf(journal, QStringLiteral("Перейти к ответу/запросу"));
    QVERIFY(toExchange && toCounterpart);
    QCOMPARE(journal->contextMenuPolicy(), Qt::ActionsContextMenu);

    // Request and answer, on each side, else the other side's.
    const quint32 pairs[][2] = {{2, 5}, {5, 2}, {3, 4}, {4, 3}, {22, 23}, {23, 22}, {21, 23}};
    for (const auto &pair : pairs) {
        journal->setCurrentCell(rowOfId(journal, pair[0]), 1);
        QVERIFY(toCounterpart->isEnabled());
        toCounterpart->trigger();
        QCOMPARE(idOfRow(journal, journal->currentRow()), pair[1]);
        QCOMPARE(selectedIds(journal), QList<quint32>{pair[1]});
    }
    // Nothing answered, nothing asked: no other part to go to; a connection has no exchange.
    for (quint32 id : {18u, 19u, 20u, 28u, 29u}) {
        journal->setCurrentCell(rowOfId(journal, id), 1);
        QVERIFY(!toCounterpart->isEnabled());
        QVERIFY(toExchange->isEnabled());
    }
    journal->setCurrentCell(rowOfId(journal, 1), 1);
    QVERIFY(!toCounterpart->isEnabled());
    QVERIFY(!toExchange->isEnabled());

    // From a packet to its exchange, also while the journal is sorted.
    journal->setRowSorting(true);
    journal->sortRows(PacketRow::IdColumn, Qt::DescendingOrder);
    QCOMPARE(idOfRow(journal, 0), 29u);
    for (quint32 id : {7u, 26u, 29u}) {
        tabs->setCurrentIndex(0);
        journal->setCurrentCell(rowOfId(journal, id), 1);
        toExchange->trigger();
        QCOMPARE(tabs->currentIndex(), 1);
        QVERIFY(view->hasFocus());
        const std::uint32_t exchange = model->exchangeAt(view->currentIndex().row());
        QCOMPARE(model->list().exchangeOf(std::uint32_t(journal->recordAt(rowOfId(journal, id)))),
                 exchange);
        QCOMPARE(view->selectionModel()->selectedRows().size(), 1);
    }
    tabs->setCurrentIndex(0);
    journal->setCurrentCell(rowOfId(journal, 21), 1);
    toCounterpart->trigger();
    QCOMPARE(idOfRow(journal, journal->currentRow()), 23u);
}

// Packets or exchanges the find bar hides are shown when a jump goes to them.
void TestExchangeTab::jumpShowsHiddenPackets()
{
    PacketsForm form;
    QVERIFY(form.loadLogFile(statusLog));
    showActive(&form);
    PacketTable *journal = journalOf(&form);
    QTabWidget *tabs = tabsOf(&form);
    QTableView *view = viewOf(&form);
    ExchangeModel *model = modelOf(&form);
    FindBar *bar = barOf(&form);
    journal->setFocus();
    QTest::keyClick(journal, Qt::Key_F, Qt::ControlModifier);
    type(findEditOf(&form), QStringLiteral("type == tcp.req"));
    QCOMPARE(shownIds(journal).size(), 8);
    QCOMPARE(model->rowCount(), 0);

    journal->setCurrentCell(rowOfId(journal, 10), 1);
    actionOf(journal, QStringLiteral("Перейти к обмену"))->trigger();
    QCOMPARE(tabs->currentIndex(), 1);
    QCOMPARE(model->rowCount(), 1);
    QCOMPARE(model->index(view->currentIndex().row(), ExchangeModel::ResultColumn).data(),
             QVariant(everyResult[2]));
    QTest::keyClick(view, Qt::Key_Enter);
    QCOMPARE(tabs->currentIndex(), 0);
    QCOMPARE(selectedIds(journal), (QList<quint32>{10, 11, 12, 13}));
    QCOMPARE(shownIds(journal).size(), 11);
    QCOMPARE(bar->matchCount(), 11);
    // The next text starts afresh.
    retype(findEditOf(&form), QStringLiteral("type == tcp.req "));
    QCOMPARE(shownIds(journal).size(), 8);
    QCOMPARE(model->rowCount(), 0);
}

// A live window pairs as replies come: an exchange shows once its last part came, a request
// whose transaction id comes again is decided then, one left waiting 10 s later by the
// events' clock, and a last one by the wall clock while the device is quiet. A find on the
// status shows a packet once its exchange is decided.
void TestExchangeTab::liveExchangesAsRepliesCome()
{
    FakeDevice server;
    ZVBCommunicationThread *thread = connectedThread(server.port());
    QVERIFY(thread);
    PacketsForm form(thread);
    showActive(&form);
    ExchangeModel *model = modelOf(&form);
    PacketTable *journal = journalOf(&form);
    ExchangeTab *tab = tabOf(&form);
    tabsOf(&form)->setCurrentIndex(1);
    viewOf(&form)->setFocus();
    QTest::keyClick(viewOf(&form), Qt::Key_F, Qt::ControlModifier);
    QVERIFY(barOf(&form)->isVisible());

    TrafficLog log;
    log.tcpRequest(0, 1, "03 0000 0002").rtuRequest(5, "03 0000 0002");
    server.queueReply(log.bytes);
    QTRY_COMPARE_WITH_TIMEOUT(journal->rowCount(), 2, 10000);
    QCOMPARE(model->rowCount(), 0);
    QCOMPARE(tab->openCount(), std::size_t(1));

    log.bytes.clear();
    log.rtuResponse(25, "03 04 000A 000B").tcpResponse(30, 1, "03 04 000A 000B");
    log.tcpRequest(100, 2, "03 0000 0001").tcpRequest(200, 2, "03 0000 0001");
    server.queueReply(log.bytes);
    QTRY_COMPARE_WITH_TIMEOUT(journal->rowCount(), 6, 10000);
    QCOMPARE(columnTexts(model, ExchangeModel::ResultColumn),
             (QStringList{"Успешно", "Не передан на линию"}));
    QCOMPARE(tab->openCount(), std::size_t(1));
    type(findEditOf(&form), QStringLiteral("status == not-forwarded"));
    QCOMPARE(shownIds(journal), QList<quint32>{5});
    QCOMPARE(model->rowCount(), 1);

    // 10 s after the second request with that id, by the events' clock.
    log.bytes.clear();
    log.tcpRequest(10300, 3, "03 0000 0001");
    server.queueReply(log.bytes);
    QTRY_COMPARE_WITH_TIMEOUT(journal->rowCount(), 7, 10000);
    QCOMPARE(model->rowCount(), 2);
    QCOMPARE(tab->counts()[std::size_t(ExchangeStatus::NotForwarded)], 2u);
    QCOMPARE(shownIds(journal), (QList<quint32>{5, 6}));

    // The device goes quiet: 10 s later by the wall clock the last request is decided too.
    QElapsedTimer quiet;
    quiet.start();
    QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(), 3, 20000);
    QVERIFY(quiet.elapsed() >= 8000);
    QCOMPARE(tab->openCount(), std::size_t(0));
    QCOMPARE(shownIds(journal), (QList<quint32>{5, 6, 7}));
    QTest::keyClick(findEditOf(&form), Qt::Key_Escape);
    QCOMPARE(model->rowCount(), 4);
    // Each exchange's packets are its rows in the journal.
    for (int row = 0; row < model->rowCount(); ++row) {
        const ExchangeList::Entry e = model->list().at(model->exchangeAt(row));
        for (int p = 0; p < exchangePartCount; ++p) {
            if (e.has(ExchangePart(p)))
                QCOMPARE(model->list().exchangeOf(e.ref[p]), model->exchangeAt(row));
        }
    }
    server.dropClients();
}

// Against the simulator with its faults the tab shows the exchanges of many statuses as the
// replies come, each exchange made of the journal's rows.
void TestExchangeTab::liveFromTheSimulator()
{
    Simulator sim({"--quiet", "--seed", "5", "--rate", "400", "--max-events", "800", "--clock",
                   "1700000000000", "--faults", "all", "--fault-every", "2"});
    if (!sim.start())
        QSKIP(qPrintable(sim.errorString()));
    ZVBCommunicationThread *thread = connectedThread(sim.port());
    QVERIFY(thread);
    PacketsForm form(thread);
    showActive(&form);
    ExchangeModel *model = modelOf(&form);
    PacketTable *journal = journalOf(&form);
    QTRY_VERIFY_WITH_TIMEOUT(journal->rowCount() >= 800, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(model->rowCount() >= 150, 5000);
    QSet<QString> results;
    for (int row = 0; row < model->rowCount(); ++row) {
        results << model->index(row, ExchangeModel::ResultColumn)
                       .data()
                       .toString()
                       .section(QLatin1Char(':'), 0, 0);
        const ExchangeList::Entry e = model->list().at(model->exchangeAt(row));
        for (int p = 0; p < exchangePartCount; ++p) {
            if (e.has(ExchangePart(p)))
                QVERIFY(int(e.ref[p]) < journal->rowCount());
        }
    }
    QVERIFY2(results.size() >= 6, qPrintable(QStringList(results.values()).join(", ")));
}

QTEST_MAIN(TestExchangeTab)
#include "tst_exchangetab.moc"
