#pragma once

#include "exchangelist.h"
#include "findquery.h"

#include <QAbstractTableModel>
#include <QBrush>
#include <QElapsedTimer>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class FilterTextTerm;
class PacketRows;
class QPalette;

// The exchanges of a device window as a table: a row an exchange of its ExchangeList, each
// cell's text made when the view asks for it. The rows are a permutation of the exchange
// indexes: sorted by any column (equal cells in the order the exchanges started), filtered by
// the find bar's query, and exchanges decided later are merged into their places.
class ExchangeModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column {
        TimeColumn,
        ClientColumn,
        TcpPortColumn,
        Rs485PortColumn,
        UnitColumn,
        FunctionColumn,
        AddressColumn,
        QuantityColumn,
        ResultColumn,
        TotalColumn,
        LineColumn,
        ColumnCount
    };

    // `rows` gives the ids of the exchanges' parts (records) to filters on id.
    explicit ExchangeModel(const PacketRows &rows, QObject *parent = nullptr);
    ~ExchangeModel() override;

    // The list the builder adds to; catchUp() shows what it gained.
    ExchangeList &list() { return exchanges; }
    const ExchangeList &list() const { return exchanges; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;
    int sortColumn() const { return sortedBy; }
    Qt::SortOrder sortOrder() const { return order; }

    // Shows the exchanges the list gained since the last call, each in its place; returns the
    // first of them (their indexes run to list().size()).
    std::uint32_t catchUp();
    std::uint32_t shownExchanges() const { return known; }

    // The exchange a row shows, or ExchangeList::npos.
    std::uint32_t exchangeAt(int row) const;
    // The row showing an exchange; -1 when it is filtered out or not shown yet.
    int rowOf(std::uint32_t exchange) const;

    // Filters by a query (null: none), tested a step at a time: the rows change when the
    // last step is done. Exchanges decided meanwhile are tested as they come.
    void setQuery(const FindQuery *query);
    // Tests exchanges until `clock` passes `untilNsecs`; true when the filter is whole.
    bool filterStep(const QElapsedTimer &clock, qint64 untilNsecs);
    bool isFiltering() const { return filtering; }
    bool hasQuery() const { return queried; }
    // Shows an exchange the query left out, until the next query.
    void reveal(std::uint32_t exchange);

    // Row colours from this palette.
    void setPalette(const QPalette &palette);

    static QString header(int column);
    // The result column: "Успешно", "Исключение: Illegal Data Address", ...
    static QString statusText(ExchangeStatus status,
                              std::optional<std::uint8_t> exceptionCode = std::nullopt);
    // "03 Read Holding Registers", as the tool tip names a function.
    static QString functionText(std::uint8_t function);
    QString text(std::uint32_t exchange, int column) const;

    // Memory held beside the list: the orders, keys and filter marks.
    std::size_t heapBytes() const;

private:
    class Text;
    class Source;

    bool naturalLess(std::uint32_t a, std::uint32_t b) const;
    bool presentLess(std::uint32_t a, std::uint32_t b) const;
    // The sort key of an exchange in the column; nothing when it has no such cell.
    std::optional<std::uint32_t> keyOf(std::uint32_t exchange, int column) const;
    void rankClients() const;
    // Rebuilds the present and absent orders for the passing exchanges.
    void reorder();
    std::vector<std::uint32_t> makeView() const;
    // Shows exchanges that are now to be shown (new ones, revealed ones) in their places.
    void showMore(std::vector<std::uint32_t> more);
    void replaceView(std::vector<std::uint32_t> next, bool sortHint);
    bool passes(std::uint32_t exchange);
    void testRange(std::uint32_t first, std::uint32_t last);

    const PacketRows &rows;
    ExchangeList exchanges;
    std::uint32_t known = 0; // exchanges shown or tested so far
    // Every exchange by start time, then by its first part.
    std::vector<std::uint32_t> natural;
    int sortedBy = TimeColumn;
    Qt::SortOrder order = Qt::AscendingOrder;
    // Sort keys of the column sorted by, and whether an exchange has one.
    std::vector<std::uint32_t> keys;
    std::vector<std::uint8_t> hasKey;
    // Whether each exchange passes the query.
    std::vector<std::uint8_t> passing;
    // The passing exchanges with a cell in the sort column, ascending; those without, by start.
    std::vector<std::uint32_t> present;
    std::vector<std::uint32_t> absent;
    // The rows: present ascending or descending, then absent.
    std::vector<std::uint32_t> view;

    // The query, and its filter's progress.
    bool queried = false;
    bool filtering = false;
    std::uint32_t filterAt = 0;
    std::uint32_t filterEnd = 0;
    std::unique_ptr<Source> source;
    std::unique_ptr<FilterMatcher> matcher;
    std::unique_ptr<FilterTextTerm> plainText;
    std::vector<std::uint32_t> scratch;

    mutable std::vector<std::uint32_t> clientRanks;
    QBrush backgrounds[exchangeStatusCount];
};
