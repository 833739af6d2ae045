#include "statisticswindow.h"

#include "modbusstats.h"
#include "packetsform.h"
#include "packettable.h"

#include <QHeaderView>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

// Rows arriving at the device's pace repaint this table no more often than this.
const int refreshMsecs = 250;

QString count(std::uint64_t n)
{
    return QString::number(n);
}

} // namespace

StatisticsWindow::StatisticsWindow(QWidget *parent) : QWidget(parent, Qt::Window)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("StatisticsWindow"));
    setWindowTitle(tr("Статистика"));
    // The simulator's eight ports and every column, in the default font.
    resize(1240, 340);

    sourceLabel = new QLabel(this);
    sourceLabel->setObjectName(QStringLiteral("sourceLabel"));
    statisticsTable = new QTableWidget(0, ColumnCount, this);
    statisticsTable->setObjectName(QStringLiteral("statisticsTableWidget"));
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

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(sourceLabel);
    layout->addWidget(statisticsTable);

    refreshTimer.setSingleShot(true);
    refreshTimer.setInterval(refreshMsecs);
    connect(&refreshTimer, &QTimer::timeout, this, &StatisticsWindow::refresh);
    refresh();
}

void StatisticsWindow::followArea(QMdiArea *area)
{
    // The current sub-window stays current while this window is the active one.
    auto follow = [this, area] {
        QMdiSubWindow *current = area->currentSubWindow();
        setDeviceWindow(current ? qobject_cast<PacketsForm *>(current->widget()) : nullptr);
    };
    connect(area, &QMdiArea::subWindowActivated, this, follow);
    follow();
}

void StatisticsWindow::setDeviceWindow(PacketsForm *newForm)
{
    if (newForm && static_cast<QWidget *>(newForm) == form.data())
        return;
    if (form)
        disconnect(form, nullptr, this, nullptr);
    if (rowsTable)
        disconnect(rowsTable, nullptr, this, nullptr);
    form = newForm;
    rowsTable =
        newForm ? newForm->findChild<PacketTable *>(QStringLiteral("tableWidget")) : nullptr;
    if (rowsTable) {
        connect(rowsTable, &PacketTable::rowsAppended, this, [this] {
            if (!refreshTimer.isActive())
                refreshTimer.start();
        });
        // A window closed under this one: nothing left to show. Its destroyed() comes before
        // its table goes.
        connect(newForm, &QObject::destroyed, this, [this] {
            form.clear();
            rowsTable = nullptr;
            refreshTimer.stop();
            refresh();
        });
    }
    refreshTimer.stop();
    refresh();
}

PacketsForm *StatisticsWindow::deviceWindow() const
{
    return rowsTable ? static_cast<PacketsForm *>(form.data()) : nullptr;
}

void StatisticsWindow::refresh()
{
    ++refreshes;
    if (!rowsTable) {
        sourceLabel->setText(tr("Нет окна прибора"));
        statisticsTable->setRowCount(0);
        return;
    }
    sourceLabel->setText(deviceWindow()->logFileName());

    const ModbusStats &stats = rowsTable->rows().modbusStats();
    const int rowCount = int(stats.tcp().size() + stats.rs485().size());
    statisticsTable->setRowCount(rowCount);
    int row = 0;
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
    for (const auto &[port, s] : stats.tcp())
        show(QStringLiteral("TCP %1").arg(port), s, true);
    for (const auto &[port, s] : stats.rs485())
        show(QStringLiteral("RS-485 %1").arg(port), s, false);
}
