/*
 * Turns a cell's value into text by converting it to local time and applying the format given at
 * construction.
 */
#include "dateformatdelegate.h"

#include <QDateTime>

DateFormatDelegate::DateFormatDelegate(const QString &format, QObject *parent)
    : QStyledItemDelegate(parent), dateFormat(format)
{}

DateFormatDelegate::~DateFormatDelegate() = default;

QString DateFormatDelegate::displayText(const QVariant &value, const QLocale &) const
{
    return value.toDateTime().toLocalTime().toString(dateFormat);
}
