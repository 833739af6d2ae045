#pragma once

#include <QString>

class QFontMetrics;
class QHeaderView;
class QTableView;

// Opening widths of the device window's columns before the description: each at least its
// least width, and wide enough in the table's current font for its header (with room for the
// sort indicator that a pause shows) and for the widest text its cells can hold, so that
// nothing opens elided.
namespace columnwidths {

// The widest text a cell of `column` can show; empty for the description.
QString sample(int column, const QFontMetrics &metrics);

// The width `column` opens at in `table`.
int readableWidth(const QTableView *table, int column);

// Sets every column before the description to its readable width.
void fit(QTableView *table);

// What a header section needs for its text with the sort indicator shown, and a cell for
// `text`, as the style sizes them.
int headerWidth(const QHeaderView *header, int column);
int cellWidth(const QTableView *table, const QString &text);

} // namespace columnwidths
