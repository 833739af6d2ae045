#include "rowdetailskey.h"

#include "packetsform.h"

#include <QAbstractItemView>
#include <QItemSelectionModel>
#include <QKeyEvent>

namespace {

// The description column, the one whose double-click opens the box.
const int descriptionColumn = 6;

} // namespace

RowDetailsKey::RowDetailsKey(PacketsForm *form)
    : QObject(form),
      form(form),
      table(form->findChild<QAbstractItemView *>(QStringLiteral("tableWidget")))
{
    if (table)
        table->installEventFilter(this);
}

bool RowDetailsKey::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != table || event->type() != QEvent::KeyPress)
        return false;
    auto *key = static_cast<QKeyEvent *>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
        return false;
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    // A held key would open a box with every repeat.
    if (key->isAutoRepeat())
        return true;

    const QModelIndex current = table->currentIndex();
    if (!current.isValid() || !table->selectionModel()
        || !table->selectionModel()->isSelected(current))
        return false;
    QMetaObject::invokeMethod(form, "on_tableWidget_cellDoubleClicked", Qt::DirectConnection,
                              Q_ARG(int, current.row()), Q_ARG(int, descriptionColumn));
    return true;
}
