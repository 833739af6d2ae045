/*
 * Pairs the packets kept by the journal's table into exchanges, shows them in a table of their own
 * and links the two tables both ways. Each kept record goes through recordAppended() to the
 * builder; after a batch rowsAppended() lets the builder expire what has waited too long, and
 * showDecided() brings the newly decided exchanges into the model and announces them. The
 * constructor makes only the view and its own action, so attach() must come before any call that
 * needs the model or the builder. An exchange can be in the list before the model shows it, hence
 * the comparisons with shownExchanges().
 */
#include "exchangetab.h"

#include "columnwidths.h"
#include "exchangemodel.h"
#include "findbar.h"
#include "packetrow.h"
#include "packets.h"
#include "packettable.h"

#include <QAction>
#include <QBoxLayout>
#include <QCheckBox>
#include <QEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Shared by all tabs and read only in attach(), so a change reaches just the tabs attached after
// it.
bool pairing = true;

// Live windows look at the clock this often while the device is quiet.
const int quietTickMsecs = 1000;

} // namespace

void ExchangeTab::setPairing(bool on)
{
    pairing = on;
}

ExchangeTab::ExchangeTab(QWidget *parent) : QWidget(parent)
{
    tableView = new QTableView(this);
    tableView->setObjectName(QStringLiteral("exchangeTableView"));
    tableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tableView->setWordWrap(false);
    tableView->verticalHeader()->hide();
    tableView->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    tableView->horizontalHeader()->setStretchLastSection(true);
    // The filter sees Enter before the view does; eventFilter() turns it into showPackets().
    tableView->installEventFilter(this);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(tableView);

    packetsAction = new QAction(tr("Показать пакеты"), this);
    packetsAction->setObjectName(QStringLiteral("showPacketsAction"));
    // Without a current row the index has row -1; exchangeAt() then gives npos, which
    // showPackets() drops.
    connect(packetsAction, &QAction::triggered, this,
            [this] { showPackets(exchangeModel->exchangeAt(tableView->currentIndex().row())); });
    tableView->addAction(packetsAction);
    tableView->setContextMenuPolicy(Qt::ActionsContextMenu);
    connect(tableView, &QTableView::doubleClicked, this, [this](const QModelIndex &index) {
        showPackets(exchangeModel->exchangeAt(index.row()));
    });
}

ExchangeTab::~ExchangeTab()
{
    // A table that outlives the tab no longer calls back.
    if (tableAlive)
        tableAlive->setRecordListener({});
}

// To be called once: it makes the model, the builder, the actions and the connections without
// looking for earlier ones.
void ExchangeTab::attach(PacketTable *packetTable, bool liveWindow, QTabWidget *tabWidget,
                         QBoxLayout *journalLayout, FindBar *bar, QCheckBox *follow)
{
    table = packetTable;
    // Becomes null when the table is destroyed, which is how the destructor knows whether there is
    // still a table to take the listener from.
    tableAlive = packetTable;
    // selectJournalRecords() hands this widget to setCurrentWidget(), so the journal's layout must
    // sit directly on a page of the tab widget.
    journalPage = journalLayout->parentWidget();
    live = liveWindow;
    tabs = tabWidget;
    findBar = bar;
    followBox = follow;

    exchangeModel = new ExchangeModel(table->rows(), this);
    exchangeModel->setPalette(palette());
    // The builder adds to the list inside the model. As a member it is destroyed before the model,
    // a child that goes with the QWidget base, so the list is there as long as the builder.
    builder = std::make_unique<ExchangeBuilder>(exchangeModel->list().adder());
    tableView->setModel(exchangeModel);
    tableView->setSortingEnabled(true);
    // Turning sorting on sorts at once by whatever the header indicates, so the starting order is
    // set after it.
    tableView->sortByColumn(ExchangeModel::TimeColumn, Qt::AscendingOrder);
    fitColumns();

    exchangeAction = new QAction(tr("Перейти к обмену"), this);
    exchangeAction->setObjectName(QStringLiteral("toExchangeAction"));
    connect(exchangeAction, &QAction::triggered, this, [this] { showExchangeOf(currentRecord()); });
    answerAction = new QAction(tr("Перейти к ответу/запросу"), this);
    answerAction->setObjectName(QStringLiteral("toCounterpartAction"));
    connect(answerAction, &QAction::triggered, this, [this] { showCounterpart(currentRecord()); });
    table->addAction(exchangeAction);
    table->addAction(answerAction);
    // This is the selection model the table has now; a model set on the table later would bring a
    // new one without this connection.
    connect(table->selectionModel(), &QItemSelectionModel::currentChanged, this,
            &ExchangeTab::updateActions);
    updateActions();

    // A new filter makes the rows anew: what was selected stays selected.
    connect(exchangeModel, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
        // Kept as exchange indexes, read while the old rows still stand: row numbers mean nothing
        // after the reset.
        keptCurrent = exchangeModel->exchangeAt(tableView->currentIndex().row());
        keptSelection.clear();
        for (const QModelIndex &index : tableView->selectionModel()->selectedRows())
            keptSelection.push_back(exchangeModel->exchangeAt(index.row()));
    });
    // Connected after setModel(), so the view has handled the reset, and dropped its selection,
    // before the selection is put back here.
    connect(exchangeModel, &QAbstractItemModel::modelReset, this, [this] {
        if (keptCurrent == ExchangeList::npos && keptSelection.empty())
            return;
        // The reverse of exchangeAt(), filled in one pass so that each kept exchange needs a
        // single lookup. With 5 exchanges shown or tested and rows for 4 and 2, it holds -1, -1,
        // 1, -1, 0.
        std::vector<int> rowOf(exchangeModel->shownExchanges(), -1);
        for (int row = 0; row < exchangeModel->rowCount(); ++row)
            rowOf[exchangeModel->exchangeAt(row)] = row;
        QItemSelection selection;
        for (std::uint32_t e : keptSelection) {
            // An exchange the new filter leaves out still has -1 here and drops out of the
            // selection.
            if (e < rowOf.size() && rowOf[e] >= 0)
                selection.select(exchangeModel->index(rowOf[e], 0),
                                 exchangeModel->index(rowOf[e], ExchangeModel::ColumnCount - 1));
        }
        tableView->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
        if (keptCurrent < rowOf.size() && rowOf[keptCurrent] >= 0) {
            const QModelIndex current = exchangeModel->index(rowOf[keptCurrent], 0);
            // NoUpdate moves the current cell without touching the selection just restored.
            tableView->selectionModel()->setCurrentIndex(current, QItemSelectionModel::NoUpdate);
            tableView->scrollTo(current);
        }
        keptCurrent = ExchangeList::npos;
        keptSelection.clear();
    });

    // Without pairing nothing feeds the builder: the list stays empty and anyEvent false, so
    // quietTick() returns early.
    if (pairing) {
        table->setRecordListener(
            [this](int record, const BasicPacket &packet) { recordAppended(record, packet); });
        connect(table, &PacketTable::rowsAppended, this, &ExchangeTab::rowsAppended);
    }
    if (live) {
        quietTimer.setInterval(quietTickMsecs);
        connect(&quietTimer, &QTimer::timeout, this, &ExchangeTab::quietTick);
        quietTimer.start();
    }

    bar->setExchanges(this);
    tableView->addAction(bar->findAction());
    // There is one find bar for both tables. Any page other than this tab sends it back to the
    // journal's layout.
    connect(tabs, &QTabWidget::currentChanged, this, [this, journalLayout] {
        const bool here = tabs->currentWidget() == this;
        QBoxLayout *into = here ? static_cast<QBoxLayout *>(layout()) : journalLayout;
        if (findBar->parentWidget() != into->parentWidget()) {
            // A widget given a new parent is hidden; an open bar stays open.
            const bool open = !findBar->isHidden();
            into->insertWidget(0, findBar);
            findBar->setVisible(open);
        }
        findBar->setShowingExchanges(here);
    });
}

const ExchangeList &ExchangeTab::exchanges() const
{
    return exchangeModel->list();
}

const std::array<std::uint64_t, exchangeStatusCount> &ExchangeTab::counts() const
{
    return exchangeModel->list().counts();
}

std::size_t ExchangeTab::openCount() const
{
    return builder->openCount();
}

// Turns a traffic record into an event for the builder, at the moment the row is kept; other
// packet classes are passed over.
void ExchangeTab::recordAppended(int record, const BasicPacket &packet)
{
    // The record has the packet's class and numbers already; the address and the bytes are
    // read from the packet, which lives through the call.
    const PacketRows::Fields f = table->rows().fields(record);
    if (!isTraffic(f.packetClass))
        return;
    // The cast checks nothing at run time: it relies on isTraffic() letting through only packets
    // that are an EventTCPRequest or derive from it.
    const auto &traffic = static_cast<const EventTCPRequest &>(packet);
    ExchangeEvent event;
    event.packetClass = f.packetClass;
    // The record number is the part's reference, which lets showPackets() and counterpartOf() get
    // from an exchange back to journal records.
    event.ref = std::uint32_t(record);
    event.id = f.id;
    event.msecs = eventMsecs(traffic);
    event.client = traffic.clientAddress;
    event.tcpPort = traffic.tcpPort;
    event.rs485Port = traffic.rs485Port;
    // Points into the packet's own buffer, so the event must not be used after this call.
    event.bytes = traffic.buffer.data();
    event.size = traffic.buffer.size();
    // Events may come out of time order: 500, 700, 650 leaves 700. The first one is taken as it
    // is, not compared with the field's initial 0.
    newestMsecs = anyEvent ? std::max(newestMsecs, event.msecs) : event.msecs;
    anyEvent = true;
    // The last frame belongs to this record only until the next one is kept, so pairing cannot be
    // put off to the end of the batch. Without a frame the builder gets the event alone.
    if (const ModbusFrame *frame = table->rows().lastFrame())
        builder->add(event, *frame);
    else
        builder->add(event);
}

void ExchangeTab::rowsAppended()
{
    // Expiry waits for the whole batch, so parts that came together are paired first. A file
    // window skips it and leaves the open exchanges to logEnded().
    if (live && anyEvent) {
        builder->expire(newestMsecs);
        sinceNewest.start();
    }
    showDecided();
}

// Stands in for the events' clock while no batches come, by adding the wall time passed to the
// newest event time. With the newest at 50000 and 12000 ms of quiet it expires as of 62000, so an
// exchange whose last part came at 50000 is past its 10 s.
void ExchangeTab::quietTick()
{
    if (!receiving || !anyEvent || !sinceNewest.isValid() || builder->openCount() == 0)
        return;
    // Less than a tick since the last batch means rowsAppended() is doing the expiring.
    const qint64 quiet = sinceNewest.elapsed();
    if (quiet < quietTickMsecs)
        return;
    builder->expire(newestMsecs + quiet);
    showDecided();
}

// sinceNewest runs on through a pause, so it starts anew on resuming; otherwise a pause of 60 s
// would expire the open exchanges at the next tick. Repeating true does not restart it, which
// would only put expiry off.
void ExchangeTab::setReceiving(bool on)
{
    // Paused, the time that passes is not the device's silence.
    if (on && !receiving && sinceNewest.isValid())
        sinceNewest.start();
    receiving = on;
}

void ExchangeTab::logEnded()
{
    builder->finish();
    showDecided();
}

// The one way decided exchanges reach the rows and the signals. If 40 were shown and the list now
// has 43, catchUp() returns 40 and the signal carries 40 and 43; with nothing gained neither
// signal is sent.
void ExchangeTab::showDecided()
{
    const std::uint32_t last = exchangeModel->list().size();
    const std::uint32_t first = exchangeModel->catchUp();
    if (first == last)
        return;
    // Only by ascending time do new exchanges belong near the bottom; in another order the scroll
    // would just lose the user's place.
    if (followBox && followBox->isChecked()
        && exchangeModel->sortColumn() == ExchangeModel::TimeColumn
        && exchangeModel->sortOrder() == Qt::AscendingOrder)
        tableView->scrollToBottom();
    // The journal's current packet may belong to an exchange that has only now been shown.
    updateActions();
    emit exchangesDecided(first, last);
    emit countsChanged();
}

int ExchangeTab::currentRecord() const
{
    return table->recordAt(table->currentRow());
}

int ExchangeTab::counterpartOf(int record) const
{
    if (record < 0)
        return -1;
    const ExchangeList &list = exchangeModel->list();
    const std::uint32_t exchange = list.exchangeOf(std::uint32_t(record));
    if (exchange == ExchangeList::npos || exchange >= exchangeModel->shownExchanges())
        return -1;
    const ExchangeList::Entry e = list.at(exchange);
    // Where each part looks first, then second.
    static const ExchangePart counterparts[exchangePartCount][2] = {
        {TcpResponsePart, Rs485ResponsePart}, // a TCP request
        {Rs485ResponsePart, TcpResponsePart}, // an RS-485 request
        {Rs485RequestPart, TcpRequestPart},   // an RS-485 response
        {TcpRequestPart, Rs485RequestPart},   // a TCP response
    };
    // Finds which part the record is, then tries the two parts of the other direction. A TCP
    // request without a TCP response leads to the RS-485 response if there is one. The rows of
    // counterparts are indexed by part, so they must keep the order of ExchangePart.
    for (int p = 0; p < exchangePartCount; ++p) {
        // has() goes first, as the reference of a part that never came names no record.
        if (!e.has(ExchangePart(p)) || e.ref[p] != std::uint32_t(record))
            continue;
        for (ExchangePart other : counterparts[p]) {
            if (e.has(other))
                return int(e.ref[other]);
        }
        return -1;
    }
    return -1;
}

void ExchangeTab::updateActions()
{
    const int record = currentRecord();
    const ExchangeList &list = exchangeModel->list();
    const std::uint32_t exchange =
        record < 0 ? ExchangeList::npos : list.exchangeOf(std::uint32_t(record));
    // A lone request enables this action but not the next, which needs a part of the other
    // direction as well.
    exchangeAction->setEnabled(exchange != ExchangeList::npos
                               && exchange < exchangeModel->shownExchanges());
    answerAction->setEnabled(counterpartOf(record) >= 0);
}

void ExchangeTab::selectJournalRecords(std::vector<int> records)
{
    // In ascending order, the first record with a row becomes the current one below.
    std::sort(records.begin(), records.end());
    // Comes before the rows are looked up, since revealing can change which records have one.
    if (findBar)
        findBar->reveal(records);
    if (tabs)
        tabs->setCurrentWidget(journalPage);
    QItemSelection selection;
    QModelIndex first;
    const int lastColumn = table->columnCount() - 1;
    for (int record : records) {
        const int row = table->rowOfRecord(record);
        if (row < 0)
            continue;
        const QModelIndex index = table->model()->index(row, 0);
        selection.select(index, table->model()->index(row, lastColumn));
        if (!first.isValid())
            first = index;
    }
    // When no record has a row, the journal's old selection stays, though its page is already in
    // front.
    if (!first.isValid())
        return;
    table->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    table->selectionModel()->setCurrentIndex(first, QItemSelectionModel::NoUpdate);
    table->scrollTo(first, QAbstractItemView::PositionAtCenter);
    table->setFocus(Qt::OtherFocusReason);
}

void ExchangeTab::showPackets(std::uint32_t exchange)
{
    // One test drops both npos and exchanges not shown yet.
    if (exchange >= exchangeModel->shownExchanges())
        return;
    const ExchangeList::Entry e = exchangeModel->list().at(exchange);
    std::vector<int> records;
    for (int p = 0; p < exchangePartCount; ++p) {
        if (e.has(ExchangePart(p)))
            records.push_back(int(e.ref[p]));
    }
    selectJournalRecords(std::move(records));
}

void ExchangeTab::showExchangeOf(int record)
{
    if (record < 0)
        return;
    const std::uint32_t exchange = exchangeModel->list().exchangeOf(std::uint32_t(record));
    if (exchange == ExchangeList::npos || exchange >= exchangeModel->shownExchanges())
        return;
    // A filtered-out exchange has no row, so it is revealed before rowOf() is asked.
    exchangeModel->reveal(exchange);
    const int row = exchangeModel->rowOf(exchange);
    if (row < 0)
        return;
    if (tabs)
        tabs->setCurrentWidget(this);
    const QModelIndex index = exchangeModel->index(row, 0);
    // The selection model does not know the view's SelectRows behaviour; without Rows only the
    // first cell would be selected.
    tableView->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect
                                                            | QItemSelectionModel::Rows);
    tableView->scrollTo(index, QAbstractItemView::PositionAtCenter);
    tableView->setFocus(Qt::OtherFocusReason);
}

void ExchangeTab::showCounterpart(int record)
{
    const int other = counterpartOf(record);
    if (other >= 0)
        selectJournalRecords({other});
}

bool ExchangeTab::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == tableView && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        // Enter on the keypad carries KeypadModifier, so that one is masked out; with Shift, Ctrl
        // or Alt the key goes on to the view.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
            && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier
            && tableView->currentIndex().isValid()) {
            showPackets(exchangeModel->exchangeAt(tableView->currentIndex().row()));
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ExchangeTab::changeEvent(QEvent *event)
{
    // Before attach() there is no model; attach() then gives it the palette of that moment.
    if (event->type() == QEvent::PaletteChange && exchangeModel)
        exchangeModel->setPalette(palette());
    QWidget::changeEvent(event);
}

void ExchangeTab::fitColumns()
{
    const QFontMetrics metrics = tableView->fontMetrics();
    QHeaderView *header = tableView->horizontalHeader();
    // The widest text a cell shows, as in the journal.
    const QString samples[ExchangeModel::ColumnCount] = {
        columnwidths::sample(PacketRow::TimeColumn, metrics),
        columnwidths::sample(PacketRow::ClientColumn, metrics) + QStringLiteral(":00000"),
        QStringLiteral("00000"),
        QStringLiteral("000"),
        QStringLiteral("000"),
        ExchangeModel::functionText(16),
        QStringLiteral("00000"),
        QStringLiteral("00000"),
        ExchangeModel::statusText(ExchangeStatus::Exception, 2),
        QStringLiteral("000000"),
        QStringLiteral("000000"),
    };
    // The samples follow the order of ExchangeModel::Column, so a column added there needs its
    // sample at the same place.
    for (int column = 0; column < ExchangeModel::ColumnCount; ++column)
        header->resizeSection(column,
                              std::max(columnwidths::headerWidth(header, column),
                                       columnwidths::cellWidth(tableView, samples[column])));
}
