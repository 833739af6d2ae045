#include "rowcopy.h"

#include "modbus.h"
#include "packettable.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QItemSelectionModel>

#include <algorithm>
#include <vector>

namespace {

// A field from the device may hold a tab or a line break, which would split the line.
void appendField(QString &out, const QString &text)
{
    const int from = out.size();
    out += text;
    for (int i = from; i < out.size(); ++i) {
        const QChar c = out.at(i);
        if (c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            out[i] = QLatin1Char(' ');
    }
}

QString modbusText(const PacketRow &row)
{
    const std::optional<ModbusKind> kind = modbusKind(row.packetClass);
    if (!kind)
        return QString();
    const ModbusFrame frame = decodeModbus(*kind, reinterpret_cast<const std::uint8_t *>(row.buffer.data()),
                                           row.buffer.size());
    return QString::fromStdString(modbusSummary(frame));
}

} // namespace

RowCopy::RowCopy(PacketTable *table) : QObject(table), table(table)
{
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
    const QString text = selectedRowsText(table);
    if (!text.isEmpty())
        QApplication::clipboard()->setText(text);
}

QString RowCopy::selectedRowsText(const PacketTable *table)
{
    const QItemSelectionModel *selection = table->selectionModel();
    if (!selection || !selection->hasSelection())
        return QString();
    const int rowCount = table->rowCount();
    // From the ranges, not selectedIndexes(): a selection of every row is a single range.
    std::vector<bool> selected(std::size_t(rowCount), false);
    for (const QItemSelectionRange &range : selection->selection()) {
        for (int row = std::max(range.top(), 0); row <= range.bottom() && row < rowCount; ++row)
            selected[std::size_t(row)] = true;
    }

    const QHeaderView *columns = table->horizontalHeader();
    std::vector<int> shownColumns;
    for (int visual = 0; visual < columns->count(); ++visual) {
        const int column = columns->logicalIndex(visual);
        if (column >= 0 && column < PacketRow::ColumnCount && !table->isColumnHidden(column))
            shownColumns.push_back(column);
    }

    QString out;
    for (int column : shownColumns) {
        appendField(out, PacketRow::header(column));
        out += QLatin1Char('\t');
    }
    out += modbusHeader();
    out += QLatin1Char('\n');

    const QHeaderView *rows = table->verticalHeader();
    int copied = 0;
    PacketRow row;
    for (int visual = 0; visual < rowCount; ++visual) {
        const int logical = rows->logicalIndex(visual);
        if (logical < 0 || !selected[std::size_t(logical)] || table->isRowHidden(logical)
            || !table->rowAt(logical, row))
            continue;
        for (int column : shownColumns) {
            appendField(out, row.text(column));
            out += QLatin1Char('\t');
        }
        appendField(out, modbusText(row));
        out += QLatin1Char('\n');
        ++copied;
    }
    return copied ? out : QString();
}
