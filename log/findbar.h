#pragma once

#include "findquery.h"
#include "rowmatcher.h"

#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <vector>

class ExchangeTab;
class FilterMatcher;
class PacketRowsFilterSource;
class PacketTable;
class QAbstractItemView;
class QAction;
class QLabel;
class QLineEdit;
class QToolButton;

// The find bar above a device window's table: while it holds a text, the rows that do not
// contain it (ignoring case, in any column or in the name of their Modbus function) are
// hidden, also rows that arrive later, and after a sort. It also takes an expression of the
// filter language ("fc == 3 && status != ok"); one that does not parse is marked where it
// fails and leaves the rows as they were. The same text filters the window's exchanges.
// Ctrl+F opens it, Escape (in the bar or in a table) clears and closes it.
//
// A search runs a slice at a time: a key tests and hides what fits in a slice, the event loop
// runs, the next slice goes on, so that no key holds the window up for long at a million
// rows. A key typed meanwhile starts over, from what the last texts found: a longer text is
// only looked for in the rows that held a text it contains.
class FindBar : public QWidget {
    Q_OBJECT

public:
    // Adds its Ctrl+F action to `window`.
    FindBar(PacketTable *table, QWidget *window);
    ~FindBar() override;

    QAction *findAction() const { return action; }
    QString text() const;
    // Rows that contain the text (those shown while a search still runs); every row while
    // there is no text.
    int matchCount() const;
    // Whether a text hides the rows without it.
    bool isFinding() const { return finding; }
    // Whether rows or exchanges are still being tested, hidden or shown.
    bool isSearching() const;
    // Why the text is not an expression; empty when it is one.
    QString errorText() const { return error; }

    // The exchanges it filters too; Escape in their table closes it as in the journal's.
    void setExchanges(ExchangeTab *tab);
    // Counts the exchanges instead of the rows, while their tab is shown.
    void setShowingExchanges(bool exchanges);
    // Shows the rows of these records whatever the text, until the next search.
    void reveal(const std::vector<int> &records);
    // How long a slice of a search runs before the event loop does; tests set a short one.
    void setSliceTime(int msecs) { sliceNsecs = qint64(msecs) * 1000 * 1000; }

signals:
    // The rows found may have changed: another text, rows that arrived, a sort.
    void matchesChanged();
    // Every row is tested and hidden or shown as the text says.
    void searchDone();

public slots:
    // Shows the bar and puts the cursor into its text.
    void open();
    // Clears the text, shows every row again and hides the bar.
    void closeBar();
    // Hides the new rows from `firstRow` on that do not contain the text.
    void rowsAppended(int firstRow);
    // Exchanges [first, last) were decided: the rows of their packets follow an expression on
    // status, rt or line.
    void exchangesDecided(std::uint32_t first, std::uint32_t last);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    // Escape in a table closes the bar too, while it is open.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // What a record's mark was found for: a plain text (case folded), or nothing to narrow
    // from (an expression, or not tested).
    struct Basis {
        std::size_t begin;
        std::size_t end;
        QString text;
    };
    enum Mark : std::uint8_t { NotFound = 0, Found = 1, Untested = 2 };

    void search(const QString &text);
    void runSlice();
    void matchChunk();
    void applyChunk();
    bool matchRecord(std::uint32_t record);
    void matchRecords(std::uint32_t first, std::uint32_t last);
    // Hides or shows a row as its record's mark says.
    void applyRow(int row);
    void markError(const FilterError &failure);
    void clearError();
    void showCount();

    PacketTable *table;
    ExchangeTab *exchanges = nullptr;
    bool showingExchanges = false;
    QAction *action;
    QLineEdit *lineEdit;
    QLabel *countLabel;
    QToolButton *closeButton;
    std::vector<QAbstractItemView *> views;
    QString error;

    // The query in force.
    bool finding = false;
    QString foldedText; // a plain text, case folded; empty for an expression
    std::unique_ptr<RowMatcher> plainMatcher;
    std::unique_ptr<PacketRowsFilterSource> source;
    std::unique_ptr<FilterMatcher> expression;
    bool readsExchanges = false;
    // By record number.
    std::vector<std::uint8_t> marks;
    std::vector<Basis> basis;
    std::vector<Basis> previous; // what the search under way narrows from
    std::vector<int> revealed;
    std::vector<std::uint32_t> scratch;

    // The search under way: records [matchAt, matchEnd) still to test, then rows from applyAt
    // on to hide or show. Records that arrive meanwhile are tested as they come.
    bool matching = false;
    std::size_t matchAt = 0;
    std::size_t matchEnd = 0;
    bool applying = false;
    int applyAt = 0;
    int shown = 0;    // rows not hidden
    int rowsSeen = 0; // rows the table had when last told
    QTimer sliceTimer;
    qint64 sliceNsecs = 30 * 1000 * 1000;
};
