/*
 * Catches a plain Enter or Return before the table sees it and emits the row to show. Other keys
 * go on to the table.
 */
#include "rowdetailskey.h"

#include <QAbstractItemView>
#include <QItemSelectionModel>
#include <QKeyEvent>

RowDetailsKey::RowDetailsKey(QAbstractItemView *table) : QObject(table), table(table)
{
    table->installEventFilter(this);
}

bool RowDetailsKey::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != table || event->type() != QEvent::KeyPress)
        return false;
    auto *key = static_cast<QKeyEvent *>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
        return false;
    // Enter on the number pad carries KeypadModifier, so that one is ignored; with Ctrl, Shift or
    // Alt the key is left to the table.
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    // A held key would open a box with every repeat.
    if (key->isAutoRepeat())
        return true;

    const QModelIndex current = table->currentIndex();
    if (!current.isValid() || !table->selectionModel()
        || !table->selectionModel()->isSelected(current))
        return false;
    emit detailsAsked(current.row());
    return true;
}
