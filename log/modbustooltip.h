#pragma once

#include "packetrow.h"

#include <QStyledItemDelegate>

// Tool tip of the description column: the Modbus frame of the row, decoded from the row's own
// class and bytes only when the tip is asked for, so that rows cost nothing more. A line for
// each fault that colours the row comes first; a response that answers a request says how
// long after it it came. Rows without Modbus content have no tip.
class ModbusToolTipDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    explicit ModbusToolTipDelegate(QObject *parent = nullptr);

    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;

    // The tip for a row; empty without Modbus content.
    static QString toolTip(const PacketRow &row);
};
