#pragma once

#include <QString>
#include <QStyledItemDelegate>

// Shows a date-time cell in a fixed format, whatever the locale.
class DateFormatDelegate : public QStyledItemDelegate {
public:
    DateFormatDelegate(const QString &format, QObject *parent);
    ~DateFormatDelegate() override;

    QString displayText(const QVariant &value, const QLocale &locale) const override;

private:
    QString dateFormat;
};
