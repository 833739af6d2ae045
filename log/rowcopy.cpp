#include "rowcopy.h"

#include "modbus.h"
#include "packettable.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace {

// A field from the device may hold a tab or a line break, which would split the line.
void appendField(QString &out, const QString &text)
{
    const int from = out.size();
    out += text;
    QChar *at = out.data() + from;
    QChar *const end = out.data() + out.size();
    for (; at != end; ++at) {
        if (*at == QLatin1Char('\t') || *at == QLatin1Char('\n') || *at == QLatin1Char('\r'))
            *at = QLatin1Char(' ');
    }
}

QString modbusText(const PacketRow &row)
{
    const std::optional<ModbusKind> kind = modbusKind(row.packetClass);
    if (!kind)
        return QString();
    const ModbusFrame frame = decodeModbus(
        *kind, reinterpret_cast<const std::uint8_t *>(row.buffer.data()), row.buffer.size());
    return QString::fromStdString(modbusSummary(frame));
}

} // namespace

RowCopy::RowCopy(PacketTable *table) : QObject(table), table(table)
{
    setObjectName(QStringLiteral("rowCopy"));
    action = new QAction(tr("Копировать строки"), this);
    action->setObjectName(QStringLiteral("copyRowsAction"));
    action->setShortcuts(QKeySequence::Copy);
    // Ctrl+C elsewhere in the window (the find bar's text) copies as usual.
    action->setShortcutContext(Qt::WidgetShortcut);
    table->addAction(action);
    table->setContextMenuPolicy(Qt::ActionsContextMenu);
    connect(action, &QAction::triggered, this, &RowCopy::copy);
}

QString RowCopy::modbusHeader()
{
    return tr("Modbus");
}

void RowCopy::copy()
{
    // The first slice's time counts from the key: finding the rows is part of it.
    sliceClock.start();
    // A copy still being written gives way to the new one.
    records.clear();
    text.clear();
    written = 0;

    const QItemSelectionModel *selection = table->selectionModel();
    if (!selection || !selection->hasSelection())
        return;
    const int rowCount = table->rowCount();
    // From the ranges, not selectedIndexes(): a selection of every row is a single range.
    std::vector<bool> selected(std::size_t(rowCount), false);
    for (const QItemSelectionRange &range : selection->selection()) {
        for (int row = std::max(range.top(), 0); row <= range.bottom() && row < rowCount; ++row)
            selected[std::size_t(row)] = true;
    }
    const QHeaderView *rows = table->verticalHeader();
    const bool moved = rows->sectionsMoved();
    const bool hidden = rows->hiddenSectionCount() > 0;
    for (int visual = 0; visual < rowCount; ++visual) {
        const int row = moved ? rows->logicalIndex(visual) : visual;
        if (row < 0 || !selected[std::size_t(row)] || (hidden && rows->isSectionHidden(row)))
            continue;
        const int record = table->recordAt(row);
        if (record >= 0)
            records.push_back(record);
    }
    if (records.empty())
        return;

    const QHeaderView *header = table->horizontalHeader();
    columns.clear();
    for (int visual = 0; visual < header->count(); ++visual) {
        const int column = header->logicalIndex(visual);
        if (column >= 0 && column < PacketRow::ColumnCount && !table->isColumnHidden(column))
            columns.push_back(column);
    }
    for (int column : columns) {
        appendField(text, PacketRow::header(column));
        text += QLatin1Char('\t');
    }
    text += modbusHeader();
    text += QLatin1Char('\n');
    reserveText();
    writeSlice();
}

void RowCopy::appendRow(int record)
{
    const PacketRow row = table->rows().row(record);
    for (int column : columns) {
        appendField(text, row.text(column));
        text += QLatin1Char('\t');
    }
    appendField(text, modbusText(row));
    text += QLatin1Char('\n');
}

void RowCopy::reserveText()
{
    // A text of hundreds of megabytes that grows step by step is moved now and then in one
    // go, which holds the window up far longer than a slice. Rows taken evenly over the
    // selection tell how long the whole will be: room for a fifth more is made at once, and
    // room never written takes no memory.
    const std::size_t samples = std::min<std::size_t>(records.size(), 512);
    if (samples == 0)
        return;
    const int header = text.size();
    for (std::size_t i = 0; i < samples; ++i)
        appendRow(records[i * records.size() / samples]);
    const double perRow = double(text.size() - header) / double(samples);
    text.truncate(header);
    const double wanted = perRow * double(records.size()) * 1.2 + 65536;
    if (wanted < double(std::numeric_limits<int>::max() / 2))
        text.reserve(int(wanted));
}

void RowCopy::writeSlice()
{
    if (records.empty())
        return;
    while (written < records.size()) {
        appendRow(records[written++]);
        if (written % 64 == 0 && sliceClock.nsecsElapsed() >= sliceNsecs) {
            QTimer::singleShot(0, this, [this] {
                sliceClock.start();
                writeSlice();
            });
            return;
        }
    }
    if (text.capacity() > text.size() + text.size() / 8)
        text.squeeze();
    QApplication::clipboard()->setText(text);
    records = std::vector<int>();
    text = QString();
    written = 0;
    emit copied();
}
