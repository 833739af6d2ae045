#include "columnwidths.h"

#include "packetrow.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QStyle>
#include <QStyleOptionHeader>
#include <QStyleOptionViewItem>
#include <QTableView>

#include <algorithm>

namespace columnwidths {

namespace {

// Digits are usually all as wide as each other, but not in every font.
QChar widestDigit(const QFontMetrics &metrics)
{
    // Only a strictly wider digit replaces it, so a font with equal digits keeps 0.
    QChar widest = QLatin1Char('0');
    for (char digit = '1'; digit <= '9'; ++digit) {
        if (metrics.horizontalAdvance(QLatin1Char(digit)) > metrics.horizontalAdvance(widest))
            widest = QLatin1Char(digit);
    }
    return widest;
}

QString digits(int count, const QFontMetrics &metrics)
{
    return QString(count, widestDigit(metrics));
}

QString widest(const QStringList &texts, const QFontMetrics &metrics)
{
    QString result;
    for (const QString &text : texts) {
        if (metrics.horizontalAdvance(text) > metrics.horizontalAdvance(result))
            result = text;
    }
    return result;
}

} // namespace

int headerWidth(const QHeaderView *header, int column)
{
    QStyleOptionHeader option;
    option.initFrom(header);
    option.orientation = Qt::Horizontal;
    option.section = column;
    option.text = header->model() ? header->model()->headerData(column, Qt::Horizontal).toString()
                                  : PacketRow::header(column);
    // Bold, as QHeaderView measures: a section of a selected column is shown bold.
    QFont font = header->font();
    font.setBold(true);
    // Must follow initFrom(), which fills in the metrics of the header's normal font.
    option.fontMetrics = QFontMetrics(font);
    QStyle *style = header->style();
    // The option asks for no sort indicator, so its room is added below: a section 60 wide and 24
    // high with a margin of 4 gives 88.
    const QSize size = style->sizeFromContents(QStyle::CT_HeaderSection, &option, QSize(), header);
    // As QHeaderView sizes a section whose sort indicator is shown.
    return size.width() + size.height()
           + style->pixelMetric(QStyle::PM_HeaderMargin, &option, header);
}

int cellWidth(const QTableView *table, const QString &text)
{
    QStyleOptionViewItem option;
    option.initFrom(table);
    option.font = table->font();
    option.fontMetrics = QFontMetrics(option.font);
    option.text = text;
    // Without this flag Qt's common style leaves the text out of the size.
    option.features |= QStyleOptionViewItem::HasDisplay;
    option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
    option.widget = table;
    const int width =
        table->style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), table).width();
    // The grid line takes the last pixel of a cell.
    return table->showGrid() ? width + 1 : width;
}

QString sample(int column, const QFontMetrics &metrics)
{
    switch (column) {
    case PacketRow::IdColumn:
        return digits(10, metrics); // an unsigned 32-bit number
    case PacketRow::TimeColumn: {
        // Each letter becomes one digit and separators stay: hh:mm:ss would give 88:88:88 where 8
        // is widest. A format whose letters stand for longer text, such as a month name, would be
        // measured too narrow.
        QString text = PacketRow::timeFormat();
        const QChar digit = widestDigit(metrics);
        for (QChar &c : text) {
            if (c.isLetter())
                c = digit;
        }
        return text;
    }
    case PacketRow::ClientColumn: {
        const QString octet = digits(3, metrics);
        return QStringList{octet, octet, octet, octet}.join(QLatin1Char('.'));
    }
    case PacketRow::TypeColumn: {
        QStringList labels;
        // A type above 7 is not measured, so a new one with a longer label needs a higher bound.
        for (std::uint32_t type = 0; type <= 7; ++type)
            labels << PacketRow::typeLabel(type);
        return widest(labels, metrics);
    }
    case PacketRow::Rs485PortColumn:
    case PacketRow::TcpPortColumn:
        return digits(5, metrics);
    }
    return QString();
}

int readableWidth(const QTableView *table, int column)
{
    int width = PacketRow::width(column);
    if (column < 0 || column >= PacketRow::DescriptionColumn)
        return width;
    width = std::max(width, headerWidth(table->horizontalHeader(), column));
    // The sample is picked with the same font that cellWidth() measures in, so its widest digit is
    // the right one. With a minimum of 90, a header of 88 and a cell of 101, the result is 101.
    width = std::max(width, cellWidth(table, sample(column, QFontMetrics(table->font()))));
    return width;
}

void fit(QTableView *table)
{
    // The model must be set before this, as a header without sections ignores the new widths.
    for (int column = 0; column < PacketRow::DescriptionColumn; ++column)
        table->setColumnWidth(column, readableWidth(table, column));
}

} // namespace columnwidths
