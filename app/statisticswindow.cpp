/*
 * Shows the per-port Modbus statistics and the exchange counts of one device window, and copies or
 * exports the port table. followArea() passes the MDI area's current window to setDeviceWindow(),
 * which connects its change signals to a single-shot timer; the timer's timeout runs refresh(),
 * which writes the numbers into both tables. A null `device` means there is nothing to show, and
 * code that reads its numbers checks for that first. Copying takes the text from the cells, while
 * exporting asks the device for its statistics again.
 */
#include "statisticswindow.h"

#include "exchangemodel.h"
#include "logfileio.h"
#include "modbusstats.h"
#include "packetsform.h"
#include "packetsformchanges.h"
#include "savedialog.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

// Rows arriving at the device's pace repaint this table no more often than this.
const int refreshMsecs = 250;

// Plain digits without group separators, so that copied cells paste as numbers.
QString count(std::uint64_t n)
{
    return QString::number(n);
}

// The exchange counts' columns: the total, the good ones, the failures as their status says,
// in the order a status is chosen, and those still open.
const ExchangeStatus failures[] = {
    ExchangeStatus::Exception,      ExchangeStatus::BadCrc,       ExchangeStatus::Malformed,
    ExchangeStatus::NoLineResponse, ExchangeStatus::NotForwarded, ExchangeStatus::NoTcpResponse,
    ExchangeStatus::Mismatch,       ExchangeStatus::Unmatched,
};
// Three columns besides the failures: total, good and still open, so 3 + 8 = 11. A status added to
// the list widens the table, its header and the loop in refresh() together.
const int exchangeCountColumns = 3 + int(sizeof failures / sizeof failures[0]);

} // namespace

// Qt::Window gives it a frame of its own even with a parent, which still owns it.
StatisticsWindow::StatisticsWindow(QWidget *parent) : QWidget(parent, Qt::Window)
{
    // Closing the window destroys it, so a pointer kept elsewhere must be guarded or cleared.
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("StatisticsWindow"));
    setWindowTitle(tr("Статистика"));
    // The simulator's eight ports and every column, in the default font.
    resize(1240, 340);

    sourceLabel = new QLabel(this);
    sourceLabel->setObjectName(QStringLiteral("sourceLabel"));
    statisticsTable = new QTableWidget(0, ColumnCount, this);
    statisticsTable->setObjectName(QStringLiteral("statisticsTableWidget"));
    // The same order as the `cells` array in refresh(), which fills the columns by position.
    statisticsTable->setHorizontalHeaderLabels({
        tr("Порт"),
        tr("Запросы"),
        tr("Ответы"),
        tr("Исключения"),
        tr("Неверная CRC"),
        tr("Искажённые"),
        tr("Без ответа"),
        tr("Без запроса"),
        tr("Мин., мс"),
        tr("Медиана, мс"),
        tr("Макс., мс"),
    });
    statisticsTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    statisticsTable->verticalHeader()->hide();
    // A row a port: few rows, so the columns can fit their texts each time.
    statisticsTable->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    statisticsTable->horizontalHeader()->setStretchLastSection(true);
    statisticsTable->setSelectionBehavior(QAbstractItemView::SelectRows);

    exchangeCounts = new QTableWidget(1, exchangeCountColumns, this);
    exchangeCounts->setObjectName(QStringLiteral("exchangeCountsTableWidget"));
    // refresh() fills the cells in this order: total, good, the failures as listed, open.
    QStringList countHeaders{tr("Обменов"), ExchangeModel::statusText(ExchangeStatus::Ok)};
    for (ExchangeStatus status : failures)
        countHeaders << ExchangeModel::statusText(status);
    countHeaders << tr("Не завершены");
    exchangeCounts->setHorizontalHeaderLabels(countHeaders);
    exchangeCounts->setEditTriggers(QAbstractItemView::NoEditTriggers);
    exchangeCounts->verticalHeader()->hide();
    exchangeCounts->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    exchangeCounts->horizontalHeader()->setStretchLastSection(true);
    exchangeCounts->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The one row gets its items here, once; refresh() uses them without a null check.
    for (int column = 0; column < exchangeCountColumns; ++column) {
        auto *item = new QTableWidgetItem;
        item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        exchangeCounts->setItem(0, column, item);
    }
    // Header, one row, frame and room for a horizontal scroll bar: when the columns do not fit,
    // the bar takes that room and does not cover the row.
    exchangeCounts->setFixedHeight(exchangeCounts->horizontalHeader()->sizeHint().height()
                                   + exchangeCounts->verticalHeader()->defaultSectionSize()
                                   + 2 * exchangeCounts->frameWidth()
                                   + exchangeCounts->horizontalScrollBar()->sizeHint().height());
    auto *exchangesLabel = new QLabel(tr("Обмены"), this);

    // Ctrl+C on the table and its context menu copy the whole table, as the button does.
    auto *copyAction = new QAction(tr("Копировать таблицу"), statisticsTable);
    copyAction->setObjectName(QStringLiteral("copyTableAction"));
    copyAction->setShortcuts(QKeySequence::Copy);
    // The shortcut works only while the port table itself has the focus, so it does not take
    // Ctrl+C from other widgets.
    copyAction->setShortcutContext(Qt::WidgetShortcut);
    connect(copyAction, &QAction::triggered, this, &StatisticsWindow::copyTable);
    statisticsTable->addAction(copyAction);
    auto *exportAction = new QAction(tr("Экспорт в CSV..."), statisticsTable);
    connect(exportAction, &QAction::triggered, this, &StatisticsWindow::exportTable);
    statisticsTable->addAction(exportAction);
    // The menu is built from the actions added to the table, in the order they were added.
    statisticsTable->setContextMenuPolicy(Qt::ActionsContextMenu);

    auto *copyButton = new QPushButton(tr("Копировать"), this);
    copyButton->setObjectName(QStringLiteral("copyButton"));
    copyButton->setToolTip(tr("Скопировать таблицу как текст с табуляциями"));
    connect(copyButton, &QPushButton::clicked, this, &StatisticsWindow::copyTable);
    auto *exportButton = new QPushButton(tr("Экспорт..."), this);
    exportButton->setObjectName(QStringLiteral("exportButton"));
    exportButton->setToolTip(tr("Сохранить таблицу в файл CSV"));
    connect(exportButton, &QPushButton::clicked, this, &StatisticsWindow::exportTable);

    auto *top = new QHBoxLayout;
    top->addWidget(sourceLabel, 1);
    top->addWidget(copyButton);
    top->addWidget(exportButton);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(statisticsTable);
    layout->addWidget(exchangesLabel);
    layout->addWidget(exchangeCounts);

    refreshTimer.setSingleShot(true);
    refreshTimer.setInterval(refreshMsecs);
    connect(&refreshTimer, &QTimer::timeout, this, &StatisticsWindow::refresh);
    // Puts the window into its "no device" state until a device window is set.
    refresh();
}

// Call it once for an area: each call adds another connection. The connection ends with either
// object.
void StatisticsWindow::followArea(QMdiArea *area)
{
    // The current sub-window stays current while this window is the active one.
    auto follow = [this, area] {
        // Asked of the area and not taken from the signal, whose argument can be null while a
        // sub-window is still the current one.
        QMdiSubWindow *current = area->currentSubWindow();
        // A sub-window holding some other kind of widget gives null from the cast and empties the
        // tables.
        setDeviceWindow(current ? qobject_cast<PacketsForm *>(current->widget()) : nullptr);
    };
    connect(area, &QMdiArea::subWindowActivated, this, follow);
    // The signal reports only later changes, so the window that is current now is taken at once.
    follow();
}

void StatisticsWindow::setDeviceWindow(PacketsForm *newForm)
{
    // The same window activated again keeps its connections and its pending refresh. Null is not
    // caught here and goes on to clear the tables.
    if (newForm && static_cast<QWidget *>(newForm) == form.data())
        return;
    if (form)
        disconnect(form, nullptr, this, nullptr);
    form = newForm;
    device = newForm;
    if (device) {
        // A running timer is left alone, not restarted. With rows arriving every 50 ms, a restart
        // would push the timeout back each time and the table would never update; this way it does
        // so about every 250 ms.
        auto later = [this] {
            if (!refreshTimer.isActive())
                refreshTimer.start();
        };
        connect(device->changes(), &PacketsFormChanges::rowsAppended, this, later);
        connect(device->changes(), &PacketsFormChanges::exchangeCountsChanged, this, later);
        // A window closed under this one: nothing left to show. Its destroyed() comes before
        // its rows go.
        connect(device, &QObject::destroyed, this, [this] {
            form.clear();
            // Cleared before refresh(), which then takes its "no device" path and does not call
            // into an object being destroyed.
            device = nullptr;
            refreshTimer.stop();
            refresh();
        });
    }
    // The refresh below shows the new window at once, so one still pending would only repeat it.
    refreshTimer.stop();
    refresh();
}

PacketsForm *StatisticsWindow::deviceWindow() const
{
    return device;
}

// Brings both tables up to date at once, without the timer. Cells whose text has not changed are
// left alone, which saves repaints and new column widths.
void StatisticsWindow::refresh()
{
    ++refreshes;
    std::uint64_t exchangeCells[exchangeCountColumns] = {};
    if (device) {
        const auto &counts = device->exchangeCounts();
        // The total sums the whole array, so it also takes in a status that has no column of its
        // own. Open exchanges are not added to it.
        for (std::uint64_t n : counts)
            exchangeCells[0] += n;
        exchangeCells[1] = counts[std::size_t(ExchangeStatus::Ok)];
        int column = 2;
        for (ExchangeStatus status : failures)
            exchangeCells[column++] = counts[std::size_t(status)];
        // After the eight failures `column` stands at 10, the last one.
        exchangeCells[column] = device->openExchangeCount();
    }
    for (int column = 0; column < exchangeCountColumns; ++column) {
        QTableWidgetItem *item = exchangeCounts->item(0, column);
        // Without a device the cells are blank, since zeros would look like a device that had no
        // exchanges.
        const QString text = device ? count(exchangeCells[column]) : QString();
        if (item->text() != text)
            item->setText(text);
    }
    if (!device) {
        sourceLabel->setText(tr("Нет окна прибора"));
        statisticsTable->setRowCount(0);
        // The code below needs a device.
        return;
    }
    sourceLabel->setText(deviceWindow()->logFileName());

    const ModbusStats &stats = device->modbusStats();
    const int rowCount = int(stats.tcp().size() + stats.rs485().size());
    // Rows that remain keep their items and surplus ones are deleted with theirs, so `show`
    // creates items only for new rows.
    statisticsTable->setRowCount(rowCount);
    int row = 0;
    // Fills one row and moves on to the next, so it must run once for each port counted in
    // rowCount. A dash means "does not apply": CRC errors on TCP, and the times of a port with
    // none measured. Requests still waiting are shown as unanswered: 2 unanswered and 1 waiting
    // make 3.
    auto show = [this, &row](const QString &port, const ModbusStats::PortStats &s, bool tcp) {
        const bool timed = s.times.count() > 0;
        const QString none = QStringLiteral("-");
        const QString cells[ColumnCount] = {
            port,
            count(s.requests),
            count(s.responses),
            count(s.exceptions),
            tcp ? none : count(s.badCrc),
            count(s.malformed),
            count(s.unanswered + s.waiting),
            count(s.unmatched),
            timed ? QString::number(s.times.min()) : none,
            timed ? QString::number(s.times.median()) : none,
            timed ? QString::number(s.times.max()) : none,
        };
        for (int column = 0; column < ColumnCount; ++column) {
            QTableWidgetItem *item = statisticsTable->item(row, column);
            if (!item) {
                item = new QTableWidgetItem;
                if (column != PortColumn)
                    item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
                statisticsTable->setItem(row, column, item);
            }
            if (item->text() != cells[column])
                item->setText(cells[column]);
        }
        ++row;
    };
    // TCP ports come first, then the RS-485 ones, each group in its container's order.
    for (const auto &[port, s] : stats.tcp())
        show(QStringLiteral("TCP %1").arg(port), s, true);
    for (const auto &[port, s] : stats.rs485())
        show(QStringLiteral("RS-485 %1").arg(port), s, false);
}

// Tab-separated text, the header line first, with a line break after each line, the last included.
// It reads the cells, so it matches the screen and may lag behind the device by one refresh
// interval.
QString StatisticsWindow::tableText() const
{
    QString text;
    for (int column = 0; column < ColumnCount; ++column) {
        if (column)
            text += QLatin1Char('\t');
        text += statisticsTable->horizontalHeaderItem(column)->text();
    }
    text += QLatin1Char('\n');
    for (int row = 0; row < statisticsTable->rowCount(); ++row) {
        for (int column = 0; column < ColumnCount; ++column) {
            if (column)
                text += QLatin1Char('\t');
            // The tab is already written, so a missing item leaves an empty field and the later
            // columns stay in place.
            if (const QTableWidgetItem *item = statisticsTable->item(row, column))
                text += item->text();
        }
        text += QLatin1Char('\n');
    }
    return text;
}

// Without a device window the table has no rows and only the header line is copied.
void StatisticsWindow::copyTable()
{
    QApplication::clipboard()->setText(tableText());
}

void StatisticsWindow::exportTable()
{
    // What the table shows now, not a refresh behind.
    refreshTimer.stop();
    // This also updates the check that follows: with no device there is nothing to export and no
    // dialog opens.
    refresh();
    if (!device)
        return;
    const QString logPath = deviceWindow()->logPath();
    // A log without a path lends its shown name instead. Only the last suffix is cut:
    // /logs/day.1.txt suggests /logs/day.1-stats.csv.
    const QFileInfo log(logPath.isEmpty() ? deviceWindow()->logFileName() : logPath);
    const QString suggested =
        QDir(log.path()).filePath(log.completeBaseName() + QStringLiteral("-stats.csv"));
    const QString path = askFileToWrite(this, tr("Экспорт статистики"), suggested,
                                        {tr("CSV (*.csv)"), tr("Все файлы (*)")});
    // The window may have gone while the dialog was open.
    if (path.isEmpty() || !device)
        return;
    // Requests still waiting count as unanswered, as in the table and at the end of a log.
    ModbusStats stats = device->modbusStats();
    // finish() works on a copy, so the device window's own requests go on waiting. The copy is
    // made after the dialog, so it can hold rows that arrived while the dialog was open.
    stats.finish();
    const std::string csv = stats.report(DumpFormat::Csv);
    QString reason;
    // Success is silent; a failure shows the reason that writeLog() filled in.
    if (!logfileio::writeLog(path, QByteArray::fromStdString(csv), reason))
        QMessageBox::warning(
            this, tr("Экспорт статистики"),
            tr("Не удалось записать файл %1:\n%2.").arg(QDir::toNativeSeparators(path), reason));
}
