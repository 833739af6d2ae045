/*
 * Presents a growing list of Modbus exchanges as a table that can be sorted, filtered and extended
 * live. Exchanges are handled by their index in the list: per-index arrays hold the sort key,
 * whether there is one and whether the filter passes it, while natural lists them by start time.
 * The passing ones are split into present and absent, with and without a key, and makeView joins
 * these into the rows shown. Appended exchanges appear only after catchUp. A new filter is set by
 * setQuery and reaches the rows once filterStep has been called until it returns true.
 */
#include "exchangemodel.h"

#include "faultcolours.h"
#include "modbus.h"
#include "packetrow.h"
#include "packetrows.h"
#include "radixsort.h"

#include <QPalette>

#include <algorithm>
#include <charconv>
#include <numeric>

namespace {

// Tested this many at a time between looks at the clock.
const std::uint32_t chunk = 4096;

// The result column's texts in the order they sort: a status, or an exception by its code.
std::uint32_t resultRank(ExchangeStatus status, std::uint8_t exceptionCode)
{
    // Built once, at the first call. The statuses fill the first exchangeStatusCount places and
    // the 256 exception codes follow, so exception code 2 is found at exchangeStatusCount + 2.
    static const std::vector<std::uint32_t> ranks = [] {
        std::vector<QString> texts;
        for (int s = 0; s < exchangeStatusCount; ++s)
            texts.push_back(ExchangeModel::statusText(ExchangeStatus(s)));
        for (int code = 0; code < 256; ++code)
            texts.push_back(
                ExchangeModel::statusText(ExchangeStatus::Exception, std::uint8_t(code)));
        return collationRanks(texts);
    }();
    return status == ExchangeStatus::Exception
               ? ranks[std::size_t(exchangeStatusCount) + exceptionCode]
               : ranks[std::size_t(status)];
}

// Both lists must already be sorted by `less`. If nothing in `more` belongs before the end of
// `into`, it is appended without a merge. Equal elements from `into` stay ahead of those from
// `more` either way.
template <typename Less>
void mergeInto(std::vector<std::uint32_t> &into, const std::vector<std::uint32_t> &more, Less less)
{
    if (more.empty())
        return;
    if (into.empty() || !less(more.front(), into.back())) {
        into.insert(into.end(), more.begin(), more.end());
        return;
    }
    std::vector<std::uint32_t> merged(into.size() + more.size());
    std::merge(into.begin(), into.end(), more.begin(), more.end(), merged.begin(), less);
    into.swap(merged);
}

} // namespace

// The find bar's text over the exchanges: in any column as the tab shows it, ignoring case.
class ExchangeModel::Text : public FilterTextTerm {
public:
    // The texts of statuses, exception codes and functions form small fixed sets, so they are
    // searched here once. Testing an exchange is then mostly table lookups, with no strings built
    // for these columns.
    Text(const ExchangeModel &model, const QString &text)
        : model(model), needle(text.toCaseFolded())
    {
        bool isAscii = true;
        // A time is shown in 23 characters, so a longer needle cannot occur in one.
        timeLike = needle.size() <= 23;
        numberLike = true;
        for (QChar c : qAsConst(needle)) {
            isAscii = isAscii && c.unicode() < 0x80;
            const bool digit = c >= QLatin1Char('0') && c <= QLatin1Char('9');
            // One character that no shown time contains rules the time column out, which saves
            // formatting a time for each exchange.
            timeLike = timeLike
                       && (digit || c == QLatin1Char('.') || c == QLatin1Char(':')
                           || c == QLatin1Char(' '));
            numberLike = numberLike && (digit || c == QLatin1Char('-'));
        }
        // Stays empty for a needle with other characters. The number and time tests search for
        // this string, so both flags are cleared in that case below.
        if (isAscii)
            ascii = needle.toLatin1().toStdString();
        timeLike = timeLike && isAscii;
        // Eleven characters is the length of -2147483648, the longest a signed 32-bit number gets
        // in decimal.
        numberLike = numberLike && isAscii && needle.size() <= 11;
        for (int s = 0; s < exchangeStatusCount; ++s)
            results[s] = holds(statusText(ExchangeStatus(s)));
        for (int code = 0; code < 256; ++code)
            exceptions[code] = holds(statusText(ExchangeStatus::Exception, std::uint8_t(code)));
        // Looked up by the low seven bits of the function, so 0x83 uses the entry of 3.
        for (int fc = 0; fc < 128; ++fc)
            functions[fc] = holds(functionText(std::uint8_t(fc)));
    }

    // Results go by position: found[i] is about records[i], not about exchange i.
    void search(const std::uint32_t *records, std::size_t count, std::uint8_t *found) override
    {
        const ExchangeList &list = model.exchanges;
        for (std::size_t i = 0; i < count; ++i) {
            const ExchangeList::Entry e = list.at(records[i]);
            found[i] = matches(list, e);
        }
    }

private:
    bool holds(const QString &text) const
    {
        return !needle.isEmpty() && text.contains(needle, Qt::CaseInsensitive);
    }

    // to_chars writes no terminator, so the length comes from the end it returns. The longest
    // 64-bit value takes 20 characters and fits the buffer.
    bool inNumber(std::int64_t value) const
    {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        return std::string_view(digits, std::size_t(end - digits)).find(ascii)
               != std::string_view::npos;
    }

    // A missing value is an empty cell, so it matches nothing.
    template <typename T>
    bool inNumber(const std::optional<T> &value) const
    {
        return value && inNumber(std::int64_t(*value));
    }

    bool inTime(std::int64_t msecs)
    {
        return timeText.of(msecs).find(ascii) != std::string_view::npos;
    }

    // Each client's text is searched once and the answer kept: -1 is untested, 0 no, 1 yes. The
    // cache grows on demand, as clients may join the list while the query stands. It relies on a
    // client number keeping its text.
    bool inClient(const ExchangeList &list, std::uint32_t client)
    {
        if (client >= clients.size())
            clients.resize(std::size_t(client) + 1, -1);
        if (clients[client] < 0) {
            const std::string_view text = list.clientText(client);
            clients[client] = holds(QString::fromUtf8(text.data(), int(text.size()))) ? 1 : 0;
        }
        return clients[client] != 0;
    }

    // Goes from cheap to costly: table lookups, the cached client answer, numbers written out, and
    // last the formatted time.
    bool matches(const ExchangeList &list, const ExchangeList::Entry &e)
    {
        if (e.status == ExchangeStatus::Exception ? exceptions[e.exceptionCode.value_or(0)]
                                                  : results[int(e.status)])
            return true;
        if (e.function && functions[*e.function & 0x7F])
            return true;
        if (inClient(list, e.client))
            return true;
        if (numberLike
            && (inNumber(std::int64_t(e.tcpPort)) || inNumber(std::int64_t(e.rs485Port))
                || inNumber(e.unit) || inNumber(e.address) || inNumber(e.quantity)
                || inNumber(e.totalMsecs) || inNumber(e.lineMsecs)))
            return true;
        return timeLike && inTime(e.start);
    }

    const ExchangeModel &model;
    QString needle;
    std::string ascii;
    bool timeLike = false;
    bool numberLike = false;
    bool results[exchangeStatusCount] = {};
    bool exceptions[256] = {};
    bool functions[128] = {};
    std::vector<std::int8_t> clients;
    LocalTimeText timeText;
};

// The exchanges for the filter language, their texts as the tab shows them.
class ExchangeModel::Source : public ExchangeFilterSource {
public:
    // The function passed on turns a packet row into its packet's id, or 0 for a row beyond the
    // end. It holds the rows by reference, so packets added later are found too.
    explicit Source(const ExchangeModel &model)
        : ExchangeFilterSource(model.exchanges,
                               [&rows = model.rows](std::uint32_t ref) {
                                   return ref < std::uint32_t(rows.size())
                                              ? rows.fields(int(ref)).id
                                              : 0u;
                               }),
          model(model)
    {}

    // A text inside a filter expression is matched by the same code as the find bar's plain text,
    // so both find the same exchanges.
    std::unique_ptr<FilterTextTerm> textTerm(const std::string &text) override
    {
        return std::make_unique<Text>(model, QString::fromStdString(text));
    }

private:
    const ExchangeModel &model;
};

ExchangeModel::ExchangeModel(const PacketRows &rows, QObject *parent)
    : QAbstractTableModel(parent), rows(rows), exchanges(true)
{}

ExchangeModel::~ExchangeModel() = default;

QString ExchangeModel::header(int column)
{
    switch (column) {
    case TimeColumn:
        return tr("Время");
    case ClientColumn:
        return tr("Клиент");
    case TcpPortColumn:
        return tr("TCP порт");
    case Rs485PortColumn:
        return tr("RS-485 порт");
    case UnitColumn:
        return tr("Устройство");
    case FunctionColumn:
        return tr("Функция");
    case AddressColumn:
        return tr("Адрес");
    case QuantityColumn:
        return tr("Кол-во");
    case ResultColumn:
        return tr("Результат");
    case TotalColumn:
        return tr("Ответ, мс");
    case LineColumn:
        return tr("Линия, мс");
    }
    return QString();
}

QString ExchangeModel::statusText(ExchangeStatus status, std::optional<std::uint8_t> exceptionCode)
{
    switch (status) {
    case ExchangeStatus::Exception: {
        if (!exceptionCode)
            return tr("Исключение");
        // A code without a name is shown by its number.
        const QLatin1String name(modbusExceptionName(*exceptionCode));
        return name.size() ? tr("Исключение: %1").arg(name)
                           : tr("Исключение: код %1").arg(*exceptionCode);
    }
    case ExchangeStatus::BadCrc:
        return tr("Неверная CRC");
    case ExchangeStatus::Malformed:
        return tr("Искажённый кадр");
    case ExchangeStatus::NoLineResponse:
        return tr("Нет ответа линии");
    case ExchangeStatus::NotForwarded:
        return tr("Не передан на линию");
    case ExchangeStatus::NoTcpResponse:
        return tr("Нет ответа клиенту");
    case ExchangeStatus::Mismatch:
        return tr("Ответы различаются");
    case ExchangeStatus::Unmatched:
        return tr("Без запроса");
    case ExchangeStatus::Ok:
        return tr("Успешно");
    }
    return QString();
}

QString ExchangeModel::functionText(std::uint8_t function)
{
    // Padded to two digits, so function 3 starts with "03". Sorting uses the numeric code, not
    // this text.
    const QString code = QStringLiteral("%1").arg(function, 2, 10, QLatin1Char('0'));
    const QLatin1String name(modbusFunctionName(function));
    return name.size() ? code + QLatin1Char(' ') + name : code;
}

QString ExchangeModel::text(std::uint32_t exchange, int column) const
{
    const ExchangeList::Entry e = exchanges.at(exchange);
    // Generic because the optional fields differ in type. An empty one gives an empty cell.
    auto number = [](const auto &v) { return v ? QString::number(*v) : QString(); };
    switch (column) {
    case TimeColumn: {
        // There is no room for a terminator, hence the explicit length below.
        char shown[23];
        formatLocalTime(e.start, shown);
        return QString::fromLatin1(shown, 23);
    }
    case ClientColumn: {
        const std::string_view client = exchanges.clientText(e.client);
        return QString::fromUtf8(client.data(), int(client.size()));
    }
    case TcpPortColumn:
        return QString::number(e.tcpPort);
    case Rs485PortColumn:
        return QString::number(e.rs485Port);
    case UnitColumn:
        return number(e.unit);
    case FunctionColumn:
        return e.function ? functionText(*e.function) : QString();
    case AddressColumn:
        return number(e.address);
    case QuantityColumn:
        return number(e.quantity);
    case ResultColumn:
        return statusText(e.status, e.exceptionCode);
    case TotalColumn:
        return number(e.totalMsecs);
    case LineColumn:
        return number(e.lineMsecs);
    }
    return QString();
}

int ExchangeModel::rowCount(const QModelIndex &parent) const
{
    // Qt asks for the children of cells too. A table has none, and answering with the row count
    // would make each cell look like a branch of a tree.
    return parent.isValid() ? 0 : int(view.size());
}

int ExchangeModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant ExchangeModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || std::size_t(index.row()) >= view.size())
        return QVariant();
    const std::uint32_t exchange = view[std::size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return text(exchange, index.column());
    case Qt::BackgroundRole: {
        // The remainder keeps the index inside the array whatever the status value. Without a
        // brush the empty QVariant leaves the view's own background.
        const QBrush &brush = backgrounds[int(exchanges.status(exchange)) % exchangeStatusCount];
        return brush.style() == Qt::NoBrush ? QVariant() : QVariant(brush);
    }
    case Qt::TextAlignmentRole:
        return int(Qt::AlignLeft | Qt::AlignVCenter);
    }
    return QVariant();
}

QVariant ExchangeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole)
        return header(section);
    return QAbstractTableModel::headerData(section, orientation, role);
}

// The brushes are worked out per status here, so data() only looks them up while painting. It has
// to be called again when the palette changes.
void ExchangeModel::setPalette(const QPalette &palette)
{
    for (int s = 0; s < exchangeStatusCount; ++s) {
        const QColor colour = faultcolours::exchangeBackground(palette, ExchangeStatus(s));
        backgrounds[s] = colour.isValid() ? QBrush(colour) : QBrush();
    }
    // With no rows index(0, 0) would be invalid, so nothing is announced.
    if (!view.empty())
        emit dataChanged(index(0, 0), index(int(view.size()) - 1, ColumnCount - 1),
                         {Qt::BackgroundRole});
}

// Start time decides, and between equal starts the first packet's row. The comparison in catchUp
// that sorts new exchanges must agree with this one, or the merge into natural would get unsorted
// input.
bool ExchangeModel::naturalLess(std::uint32_t a, std::uint32_t b) const
{
    const std::int64_t sa = exchanges.start(a);
    const std::int64_t sb = exchanges.start(b);
    return sa < sb || (sa == sb && exchanges.firstRef(a) < exchanges.firstRef(b));
}

// The order of present: ascending by key, then natural. It does not depend on the sort direction,
// which only makeView applies.
bool ExchangeModel::presentLess(std::uint32_t a, std::uint32_t b) const
{
    return keys[a] < keys[b] || (keys[a] == keys[b] && naturalLess(a, b));
}

// Ranks all clients afresh once there are more than were ranked, since a new name may fall between
// old ones. Keys taken from earlier ranks are then stale, and catchUp renews them.
void ExchangeModel::rankClients() const
{
    const std::uint32_t count = exchanges.clientCount();
    if (count <= clientRanks.size())
        return;
    std::vector<QString> texts;
    for (std::uint32_t client = 0; client < count; ++client) {
        const std::string_view text = exchanges.clientText(client);
        texts.push_back(QString::fromUtf8(text.data(), int(text.size())));
    }
    clientRanks = collationRanks(texts);
}

// Reduces a cell to a number whose unsigned order is the column's order. No value means an empty
// cell, which puts the exchange in absent.
std::optional<std::uint32_t> ExchangeModel::keyOf(std::uint32_t exchange, int column) const
{
    // Equal keys for all leave the order to naturalLess, which already goes by time.
    if (column == TimeColumn)
        return 0u;
    if (column == ClientColumn) {
        const std::uint32_t client = exchanges.client(exchange);
        if (client >= clientRanks.size())
            rankClients();
        return client < clientRanks.size() ? clientRanks[client] : 0u;
    }
    const ExchangeList::Entry e = exchanges.at(exchange);
    auto optional = [](const auto &v) -> std::optional<std::uint32_t> {
        if (!v)
            return std::nullopt;
        return std::uint32_t(*v);
    };
    // Signed times keep their order as unsigned numbers with the sign bit flipped.
    auto signedKey = [](const std::optional<std::int64_t> &v) -> std::optional<std::uint32_t> {
        if (!v)
            return std::nullopt;
        // So -5 becomes 0x7FFFFFFB, 0 becomes 0x80000000 and 7 becomes 0x80000007. The order holds
        // for values that fit in 32 bits.
        return std::uint32_t(std::int32_t(*v)) ^ 0x80000000u;
    };
    switch (column) {
    case TcpPortColumn:
        return e.tcpPort;
    case Rs485PortColumn:
        return e.rs485Port;
    case UnitColumn:
        return optional(e.unit);
    case FunctionColumn:
        return optional(e.function);
    case AddressColumn:
        return optional(e.address);
    case QuantityColumn:
        return optional(e.quantity);
    case ResultColumn:
        return resultRank(e.status, e.exceptionCode.value_or(0));
    case TotalColumn:
        return signedKey(e.totalMsecs);
    case LineColumn:
        return signedKey(e.lineMsecs);
    }
    return std::nullopt;
}

// Rebuilds both lists from natural, using the keys and filter results as they stand. The view is
// untouched: callers build and announce the new one themselves.
void ExchangeModel::reorder()
{
    present.clear();
    absent.clear();
    for (std::uint32_t e : natural) {
        if (passing[e])
            (hasKey[e] ? present : absent).push_back(e);
    }
    // The list is in natural order here, and the sort must keep equal keys in that order to agree
    // with presentLess. By time there is nothing left to sort.
    if (sortedBy != TimeColumn)
        radixSort(present, [this](std::uint32_t e) { return keys[e]; });
}

// Only the part with keys is reversed for descending order, and empty cells stay last. With
// present a, b, c and absent x, the rows are a b c x or c b a x. Reversing also puts the later of
// two equal keys first.
std::vector<std::uint32_t> ExchangeModel::makeView() const
{
    std::vector<std::uint32_t> next;
    next.reserve(present.size() + absent.size());
    if (order == Qt::AscendingOrder)
        next.insert(next.end(), present.begin(), present.end());
    else
        next.insert(next.end(), present.rbegin(), present.rend());
    next.insert(next.end(), absent.begin(), absent.end());
    return next;
}

// Puts the rows in a new order as a layout change, so that selection and current cell follow their
// exchanges. A layout change cannot announce added rows: they must be inserted before the call.
void ExchangeModel::replaceView(std::vector<std::uint32_t> next, bool sortHint)
{
    const auto hint =
        sortHint ? QAbstractItemModel::VerticalSortHint : QAbstractItemModel::NoLayoutChangeHint;
    // Emitted before the persistent indexes are read, because views may create some in response.
    emit layoutAboutToBeChanged({}, hint);
    const QModelIndexList from = persistentIndexList();
    if (!from.isEmpty()) {
        // A table from exchange to new row, so each old index is translated without a search.
        // Entries of next must be below known.
        std::vector<int> rowOfExchange(known, -1);
        for (std::size_t row = 0; row < next.size(); ++row)
            rowOfExchange[next[row]] = int(row);
        QModelIndexList to;
        to.reserve(from.size());
        for (const QModelIndex &old : from) {
            // An old row out of range gives known, which is no exchange, and so ends as an invalid
            // index.
            const std::uint32_t e =
                std::size_t(old.row()) < view.size() ? view[std::size_t(old.row())] : known;
            const int row = e < known ? rowOfExchange[e] : -1;
            // index() still checks the row against the old view, so next needs as many rows as
            // that.
            to << (row < 0 ? QModelIndex() : index(row, old.column()));
        }
        view.swap(next);
        changePersistentIndexList(from, to);
    } else {
        view.swap(next);
    }
    emit layoutChanged({}, hint);
}

// Keys are computed for hidden exchanges too, because a later filter change or reveal uses them
// without computing them again. A column out of range, such as the -1 Qt uses for none, leaves the
// order alone.
void ExchangeModel::sort(int column, Qt::SortOrder newOrder)
{
    if (column < 0 || column >= ColumnCount)
        return;
    sortedBy = column;
    order = newOrder;
    for (std::uint32_t e = 0; e < known; ++e) {
        const std::optional<std::uint32_t> key = keyOf(e, column);
        keys[e] = key.value_or(0);
        hasKey[e] = key.has_value();
    }
    reorder();
    replaceView(makeView(), true);
}

// Writes passing for the exchanges from first up to but not including last. Without a query all of
// them pass.
void ExchangeModel::testRange(std::uint32_t first, std::uint32_t last)
{
    if (first >= last)
        return;
    if (!queried) {
        std::fill(passing.begin() + first, passing.begin() + last, std::uint8_t(1));
        return;
    }
    if (plainText) {
        scratch.resize(last - first);
        std::iota(scratch.begin(), scratch.end(), first);
        // The range is consecutive, so answers by position can go straight into passing from first
        // on.
        plainText->search(scratch.data(), scratch.size(), passing.data() + first);
        return;
    }
    // The matcher reports only the exchanges that pass, so the range is cleared beforehand.
    std::fill(passing.begin() + first, passing.begin() + last, std::uint8_t(0));
    scratch.clear();
    matcher->select(first, last, scratch);
    for (std::uint32_t e : scratch)
        passing[e] = 1;
}

// Takes in the exchanges appended since the last call and returns how many were known before,
// which is also the index of the first new one. The arrays are enlarged first, as the steps below
// write to them by index.
std::uint32_t ExchangeModel::catchUp()
{
    const std::uint32_t first = known;
    const std::uint32_t count = exchanges.size();
    if (count == first)
        return first;
    // keyOf may rank the clients anew in the loop below. A changed size afterwards tells that
    // older client keys no longer hold.
    const std::size_t clientsBefore = clientRanks.size();
    keys.resize(count);
    hasKey.resize(count);
    passing.resize(count);
    known = count;
    for (std::uint32_t e = first; e < count; ++e) {
        const std::optional<std::uint32_t> key = keyOf(e, sortedBy);
        keys[e] = key.value_or(0);
        hasKey[e] = key.has_value();
    }
    testRange(first, count);

    // By start, then first part: the values read once each, not in every comparison.
    struct Start {
        std::int64_t start;
        std::uint32_t ref;
        std::uint32_t exchange;
    };
    std::vector<Start> starts(count - first);
    for (std::uint32_t e = first; e < count; ++e)
        starts[e - first] = {exchanges.start(e), exchanges.firstRef(e), e};
    std::sort(starts.begin(), starts.end(), [](const Start &a, const Start &b) {
        return a.start < b.start || (a.start == b.start && a.ref < b.ref);
    });
    std::vector<std::uint32_t> fresh(count - first);
    for (std::size_t i = 0; i < starts.size(); ++i)
        fresh[i] = starts[i].exchange;
    // Assigning an empty vector gives the memory back before the merge needs its own, which
    // clear() would not do.
    starts = std::vector<Start>();
    mergeInto(natural, fresh,
              [this](std::uint32_t a, std::uint32_t b) { return naturalLess(a, b); });

    if (view.empty() || (sortedBy == ClientColumn && clientRanks.size() != clientsBefore)) {
        // A client new to the list moves the others' ranks: every key again.
        if (sortedBy == ClientColumn) {
            // Safe to dereference, as keyOf gives a value for each client.
            for (std::uint32_t e = 0; e < first; ++e)
                keys[e] = *keyOf(e, ClientColumn);
        }
        reorder();
        if (view.empty()) {
            // With nothing shown before, all rows can be announced as one insertion.
            std::vector<std::uint32_t> next = makeView();
            if (!next.empty()) {
                beginInsertRows(QModelIndex(), 0, int(next.size()) - 1);
                view.swap(next);
                endInsertRows();
            }
        } else {
            std::vector<std::uint32_t> next = makeView();
            std::vector<std::uint32_t> more;
            for (std::uint32_t e : fresh) {
                if (passing[e])
                    more.push_back(e);
            }
            if (!more.empty()) {
                // The new rows go to the end first, so that the row count grows through an
                // insertion. Only then does replaceView move everything to its place by the new
                // ranks.
                beginInsertRows(QModelIndex(), int(view.size()),
                                int(view.size() + more.size()) - 1);
                view.insert(view.end(), more.begin(), more.end());
                endInsertRows();
            }
            replaceView(std::move(next), false);
        }
        return first;
    }

    std::vector<std::uint32_t> more;
    for (std::uint32_t e : fresh) {
        if (passing[e])
            more.push_back(e);
    }
    showMore(std::move(more));
    return first;
}

// Adds passing exchanges that are not yet shown, with as few signals as their places allow. They
// must come in natural order and have their keys set.
void ExchangeModel::showMore(std::vector<std::uint32_t> more)
{
    if (more.empty())
        return;
    std::vector<std::uint32_t> addPresent;
    std::vector<std::uint32_t> addAbsent;
    for (std::uint32_t e : more)
        (hasKey[e] ? addPresent : addAbsent).push_back(e);
    // `more` is in start order: equal keys stay so.
    std::stable_sort(addPresent.begin(), addPresent.end(),
                     [this](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
    // Live and sorted by time, as a window opens: the new rows go after the last.
    if (order == Qt::AscendingOrder && absent.empty() && addAbsent.empty()
        && (present.empty() || !presentLess(addPresent.front(), present.back()))) {
        // With no empty cells the end of present is also the end of the view, so both are extended
        // directly and no new view is built.
        const int before = int(view.size());
        beginInsertRows(QModelIndex(), before, before + int(addPresent.size()) - 1);
        present.insert(present.end(), addPresent.begin(), addPresent.end());
        view.insert(view.end(), addPresent.begin(), addPresent.end());
        endInsertRows();
        return;
    }
    mergeInto(present, addPresent,
              [this](std::uint32_t a, std::uint32_t b) { return presentLess(a, b); });
    mergeInto(absent, addAbsent,
              [this](std::uint32_t a, std::uint32_t b) { return naturalLess(a, b); });

    std::vector<std::uint32_t> next = makeView();
    const std::size_t before = view.size();
    const std::size_t added = next.size() - before;
    // The old rows unchanged at the front mean that the new ones all come after them.
    if (std::equal(view.begin(), view.end(), next.begin())) {
        beginInsertRows(QModelIndex(), int(before), int(next.size()) - 1);
        view.swap(next);
        endInsertRows();
    } else if (std::equal(view.begin(), view.end(), next.begin() + std::ptrdiff_t(added))) {
        // The old rows unchanged at the back mean that the new ones are all on top, as when the
        // newest come first: with rows 5, 4 and a new 6, next is 6, 5, 4 and matches the view from
        // position 1.
        beginInsertRows(QModelIndex(), 0, int(added) - 1);
        view.swap(next);
        endInsertRows();
    } else {
        // Rows in several places: added at the end, then moved where they belong.
        beginInsertRows(QModelIndex(), int(before), int(next.size()) - 1);
        view.insert(view.end(), more.begin(), more.end());
        endInsertRows();
        replaceView(std::move(next), false);
    }
}

std::uint32_t ExchangeModel::exchangeAt(int row) const
{
    return row >= 0 && std::size_t(row) < view.size() ? view[std::size_t(row)] : ExchangeList::npos;
}

// Searches the rows one by one, so the cost grows with their number. Gives -1 for an exchange that
// is filtered out or not yet taken in.
int ExchangeModel::rowOf(std::uint32_t exchange) const
{
    const auto at = std::find(view.begin(), view.end(), exchange);
    return at == view.end() ? -1 : int(at - view.begin());
}

void ExchangeModel::setQuery(const FindQuery *query)
{
    source.reset();
    matcher.reset();
    plainText.reset();
    // A null, empty or invalid query counts as none, so all exchanges pass.
    queried = query && !query->isEmpty() && query->isValid();
    if (queried) {
        if (query->plain) {
            plainText = std::make_unique<Text>(*this, query->text);
        } else {
            source = std::make_unique<Source>(*this);
            matcher = std::make_unique<FilterMatcher>(query->filter, *source);
        }
    }
    // The old rows stay on show until filterStep has finished.
    filtering = true;
    filterAt = 0;
    // Later exchanges need no place in this pass: catchUp tests them with the new query as it
    // takes them in.
    filterEnd = known;
}

// Does part of the filtering and returns true when none is left. At least one chunk is tested per
// call, so it advances even when the time is already up. For 10000 exchanges the chunks end at
// 4096, 8192 and 10000.
bool ExchangeModel::filterStep(const QElapsedTimer &clock, qint64 untilNsecs)
{
    if (!filtering)
        return true;
    do {
        const std::uint32_t next = std::min(filterAt + chunk, filterEnd);
        testRange(filterAt, next);
        filterAt = next;
    } while (filterAt < filterEnd && clock.nsecsElapsed() < untilNsecs);
    if (filterAt < filterEnd)
        return false;
    filtering = false;
    // The rows change once, after the last chunk, and as a reset, since any number of them may
    // come or go.
    reorder();
    beginResetModel();
    view = makeView();
    endResetModel();
    return true;
}

// Shows one exchange although the filter hides it. This lasts until the next filter pass writes
// passing again.
void ExchangeModel::reveal(std::uint32_t exchange)
{
    // Also keeps an exchange that already passes from being added a second time.
    if (exchange >= known || passing[exchange])
        return;
    passing[exchange] = 1;
    showMore({exchange});
}

std::size_t ExchangeModel::heapBytes() const
{
    // Counts reserved capacity, not the elements in use. The flags take one byte each, and the
    // exchange list itself is not included.
    return (natural.capacity() + keys.capacity() + present.capacity() + absent.capacity()
            + view.capacity() + clientRanks.capacity() + scratch.capacity())
               * sizeof(std::uint32_t)
           + hasKey.capacity() + passing.capacity();
}
