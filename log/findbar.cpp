/*
 * Hides the rows of a packet table that do not match the typed text, and hands the same query to
 * the exchange model when there is one. A change of text goes to search(), which sets up the
 * query, and runSlice() then drives two passes in turn: matchChunk() writes one mark per record,
 * and applyChunk() hides or shows rows by those marks. Marks are kept by record number and not by
 * row, so a sort needs only the second pass again. Records that arrive and exchanges that are
 * decided between slices update the same marks at once. The flags `matching` and `applying` say
 * which pass is under way, and they are not both set.
 */
#include "findbar.h"

#include "exchangemodel.h"
#include "exchangetab.h"
#include "packettable.h"
#include "rowfilter.h"

#include <QAction>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QTableView>
#include <QTextCharFormat>
#include <QToolButton>

#include <algorithm>

namespace {

// Records tested, or rows hidden or shown, between looks at the clock.
const std::size_t chunk = 4096;

// Rows hidden one by one: QHeaderView repaints and recomputes every section's position for
// each while its updates are on, and tells the view with a signal, which the view notes row
// by row. With both off a million rows are a single pass; the view is told once at the end.
class HiddenRows {
public:
    // The old states are saved and not assumed, so a batch opened inside another one leaves the
    // header off until the outer one ends.
    explicit HiddenRows(PacketTable *table)
        : table(table),
          header(table->verticalHeader()),
          wasEnabled(header->updatesEnabled()),
          wasBlocked(header->blockSignals(true))
    {
        header->setUpdatesEnabled(false);
    }
    ~HiddenRows()
    {
        // The header gets its old state back before the table is told, so the table's reaction
        // meets a header that works as it did before the batch.
        header->setUpdatesEnabled(wasEnabled);
        header->blockSignals(wasBlocked);
        if (changed)
            table->hiddenRowsChanged();
    }
    // Set by the code that owns the batch once it has gone through rows; left false, the table is
    // not told of anything.
    bool changed = false;

private:
    PacketTable *table;
    // Must stay declared before the two flags: members are initialized in this order, and both
    // flags are read from the header.
    QHeaderView *header;
    bool wasEnabled;
    bool wasBlocked;
};

// The find bar's words for the filter language's errors.
QString explained(const FilterError &failure, const QString &token)
{
    // A free function has no tr() of its own; the context is the class name, so these strings sit
    // with the rest of the bar's translations.
    auto tr = [](const char *text) { return QCoreApplication::translate("FindBar", text); };
    switch (failure.code) {
    case FilterError::UnexpectedEnd:
        return tr("выражение не закончено");
    case FilterError::UnexpectedToken:
        return tr("здесь не может стоять «%1»").arg(token);
    case FilterError::MissingOperator:
        return tr("между условиями нужно && или ||");
    case FilterError::MissingParenthesis:
        return tr("нет закрывающей скобки");
    case FilterError::UnmatchedParenthesis:
        return tr("лишняя закрывающая скобка");
    case FilterError::UnterminatedQuote:
        return tr("кавычка не закрыта");
    case FilterError::LoneAmpersand:
        return tr("«%1» одно: пишите && или ||").arg(token);
    case FilterError::UnknownField:
        return tr("нет поля «%1»; текст возьмите в кавычки").arg(token);
    case FilterError::BadOperator:
        return tr("«%1» здесь нельзя: только ==, != или in").arg(token);
    case FilterError::BadValue:
        return tr("поле не принимает «%1»").arg(token);
    case FilterError::EmptySet:
        return tr("пустой набор {}");
    case FilterError::TooDeep:
        return tr("слишком много вложенных скобок");
    }
    // The switch has no default, so a compiler can warn about a code without a case; such a code
    // shows the filter's own message.
    return QString::fromStdString(failure.message);
}

} // namespace

FindBar::FindBar(PacketTable *table, QWidget *window) : QWidget(window), table(table)
{
    setObjectName(QStringLiteral("findBar"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    auto *label = new QLabel(tr("Найти:"), this);
    lineEdit = new QLineEdit(this);
    lineEdit->setObjectName(QStringLiteral("findLineEdit"));
    lineEdit->setPlaceholderText(tr("текст или выражение: fc == 3 && status != ok"));
    label->setBuddy(lineEdit);
    countLabel = new QLabel(this);
    countLabel->setObjectName(QStringLiteral("findCountLabel"));
    closeButton = new QToolButton(this);
    closeButton->setObjectName(QStringLiteral("findCloseButton"));
    closeButton->setIcon(QIcon::fromTheme(QStringLiteral("window-close")));
    closeButton->setText(tr("Закрыть"));
    closeButton->setToolTip(tr("Закрыть поиск (Esc)"));
    closeButton->setAutoRaise(true);
    layout->addWidget(label);
    layout->addWidget(lineEdit, 1);
    layout->addWidget(countLabel);
    layout->addWidget(closeButton);
    // Hidden explicitly, so that showing the window does not bring the bar up with it.
    hide();

    action = new QAction(tr("Найти"), this);
    action->setObjectName(QStringLiteral("findAction"));
    action->setShortcuts(QKeySequence::Find);
    // Each device window has its own: the key finds in the window that has the focus.
    action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    // The action belongs to the window and not to the hidden bar: with this shortcut context the
    // key works wherever the focus is inside the window.
    window->addAction(action);
    connect(action, &QAction::triggered, this, &FindBar::open);

    // A single shot of zero length: the next slice runs when the event loop has handled what was
    // waiting, and runSlice() starts the timer again only while work is left.
    sliceTimer.setSingleShot(true);
    sliceTimer.setInterval(0);
    connect(&sliceTimer, &QTimer::timeout, this, &FindBar::runSlice);

    connect(lineEdit, &QLineEdit::textChanged, this, &FindBar::search);
    connect(closeButton, &QToolButton::clicked, this, &FindBar::closeBar);
    connect(table, &PacketTable::rowsSorted, this, [this] {
        // The rows show other records now; a search still testing sets them when it is done.
        if (matching || (!finding && !applying))
            return;
        // Marks belong to records and still hold after a sort, so only the hiding is repeated,
        // from the first row. This also covers a sort that comes while a cleared text is still
        // bringing rows back.
        applying = true;
        applyAt = 0;
        runSlice();
    });
    connect(table, &PacketTable::rowsAppended, this,
            [this](int firstRow) { rowsAppended(firstRow); });
    views.push_back(table);
    table->installEventFilter(this);
}

FindBar::~FindBar() = default;

QString FindBar::text() const
{
    return lineEdit->text();
}

// Meant for one call per bar: a second tab would be added to the first, whose connections and
// event filter stay.
void FindBar::setExchanges(ExchangeTab *tab)
{
    exchanges = tab;
    views.push_back(tab->view());
    tab->view()->installEventFilter(this);
    connect(tab, &ExchangeTab::exchangesDecided, this, &FindBar::exchangesDecided);
    connect(tab->model(), &QAbstractItemModel::rowsInserted, this, [this] {
        if (showingExchanges)
            showCount();
    });
}

void FindBar::setShowingExchanges(bool on)
{
    // Can be true only with a tab set, which lets the other methods use `exchanges` without a
    // check whenever this flag is on.
    showingExchanges = on && exchanges;
    showCount();
}

void FindBar::open()
{
    show();
    lineEdit->setFocus(Qt::ShortcutFocusReason);
    lineEdit->selectAll();
}

void FindBar::closeBar()
{
    // Clearing a text emits textChanged, so search() runs with an empty text and starts to show
    // every row again.
    lineEdit->clear();
    hide();
    if (showingExchanges)
        exchanges->view()->setFocus(Qt::OtherFocusReason);
    else
        table->setFocus(Qt::OtherFocusReason);
}

void FindBar::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        closeBar();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool FindBar::eventFilter(QObject *watched, QEvent *event)
{
    // Only while the bar is visible; otherwise Escape goes on to the table as usual.
    if (event->type() == QEvent::KeyPress && isVisible()
        && std::find(views.begin(), views.end(), watched) != views.end()) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
            closeBar();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool FindBar::isSearching() const
{
    return matching || applying || (exchanges && exchanges->model()->isFiltering());
}

int FindBar::matchCount() const
{
    // After the text is cleared the rows come back slice by slice, but the full count is given at
    // once.
    return finding ? shown : table->rowCount();
}

void FindBar::search(const QString &text)
{
    // Comes first because showCount() puts an error before any count.
    clearError();
    const FindQuery query(text);
    if (!query.isValid()) {
        // The rows stay as the last query that parsed left them.
        markError(*query.filter.error());
        showCount();
        return;
    }

    // What the marks were found for, for the new text to narrow from: the search under way
    // has tested its first records and those that came since; the rest are as before.
    std::vector<Basis> from;
    if (matching) {
        // Example with 10000 records: "a" is done, "ab" has tested 4096 of them, and "abc" is
        // typed. The new search narrows [0, 4096) from "ab" and [4096, 10000) from "a". The ranges
        // are added in ascending order, which matchChunk() relies on.
        from.push_back({0, matchAt, foldedText});
        for (const Basis &b : previous) {
            const std::size_t begin = std::max(b.begin, matchAt);
            const std::size_t end = std::min(b.end, matchEnd);
            if (begin < end)
                from.push_back({begin, end, b.text});
        }
        // Records that came after the search began were tested on arrival with its own query, so
        // their marks belong to its text.
        from.push_back({matchEnd, marks.size(), foldedText});
    } else {
        from = basis;
    }
    // Revealed records are marked Found without holding the text. Left so, a shorter text would
    // keep them without a test.
    for (int record : revealed) {
        if (std::size_t(record) < marks.size())
            marks[std::size_t(record)] = Untested;
    }
    revealed.clear();

    plainMatcher.reset();
    // The expression is built over `source`, so it goes first.
    expression.reset();
    source.reset();
    foldedText.clear();
    readsExchanges = false;
    const PacketRows &rows = table->rows();
    finding = !query.isEmpty();
    if (!finding) {
        // Assigning a new vector gives the memory back, which clear() would not do.
        marks = std::vector<std::uint8_t>();
        basis.clear();
        previous.clear();
        matching = false;
        applying = true;
        applyAt = 0;
    } else {
        if (query.plain) {
            plainMatcher = std::make_unique<RowMatcher>(text);
            foldedText = plainMatcher->text();
        } else {
            source = std::make_unique<PacketRowsFilterSource>(
                rows, exchanges ? &exchanges->exchanges() : nullptr);
            expression = std::make_unique<FilterMatcher>(query.filter, *source);
            readsExchanges = query.filter.usesExchanges();
        }
        marks.resize(std::size_t(rows.size()), Untested);
        previous = std::move(from);
        basis.clear();
        matching = true;
        matchAt = 0;
        // Fixed for the whole search: records that arrive later lie beyond it and are tested by
        // rowsAppended().
        matchEnd = marks.size();
        applying = false;
    }
    if (exchanges)
        exchanges->model()->setQuery(finding ? &query : nullptr);
    // The first slice runs right here, so a search that fits in one slice is finished before the
    // key press returns.
    runSlice();
}

bool FindBar::matchRecord(std::uint32_t record)
{
    if (plainMatcher)
        return plainMatcher->matches(table->rows(), int(record));
    return expression->matches(record);
}

void FindBar::matchRecords(std::uint32_t first, std::uint32_t last)
{
    if (plainMatcher) {
        for (std::uint32_t r = first; r < last; ++r)
            marks[r] = plainMatcher->matches(table->rows(), int(r)) ? Found : NotFound;
        return;
    }
    // select() yields the records that match, so the whole range is first set to NotFound and the
    // matches are then raised to Found.
    std::fill(marks.begin() + first, marks.begin() + last, std::uint8_t(NotFound));
    scratch.clear();
    expression->select(first, last, scratch);
    for (std::uint32_t r : scratch)
        marks[r] = Found;
}

void FindBar::matchChunk()
{
    // With 10000 records the chunks end at 4096, 8192 and 10000.
    const std::size_t end = std::min(matchAt + chunk, matchEnd);
    if (!plainMatcher) {
        matchRecords(std::uint32_t(matchAt), std::uint32_t(end));
    } else {
        const PacketRows &rows = table->rows();
        std::size_t r = matchAt;
        auto test = [&](std::size_t stop) {
            for (; r < stop; ++r)
                marks[r] = plainMatcher->matches(rows, int(r)) ? Found : NotFound;
        };
        for (const Basis &b : previous) {
            if (b.end <= r)
                continue;
            if (b.begin >= end)
                break;
            // Records before this range have no earlier result to use and are tested in full; `r`
            // only moves forward, so no record is tested twice.
            test(std::min(b.begin, end));
            const std::size_t stop = std::min(b.end, end);
            // A longer text is only in rows that held the shorter one, and a shorter one is
            // in every row that held the longer.
            const bool narrower = !b.text.isEmpty() && foldedText.contains(b.text);
            // Going from "ab" to "abc" skips the records marked NotFound; going back to "ab" keeps
            // those marked Found. An Untested mark is neither, so it is tested in both cases. A
            // basis left by an expression has an empty text and saves nothing.
            const bool wider = !b.text.isEmpty() && b.text.contains(foldedText);
            for (; r < stop; ++r) {
                std::uint8_t &mark = marks[r];
                if ((narrower && mark == NotFound) || (wider && mark == Found))
                    continue;
                mark = plainMatcher->matches(rows, int(r)) ? Found : NotFound;
            }
        }
        test(end);
    }
    matchAt = end;
    if (matchAt >= matchEnd) {
        matching = false;
        // Reaches to marks.size() and not to matchEnd, since records that arrived during the
        // search were tested with the same text.
        basis = {{0, marks.size(), foldedText}};
        previous.clear();
        applying = true;
        applyAt = 0;
    }
}

void FindBar::applyRow(int row)
{
    bool hidden = false;
    if (finding) {
        const int record = table->recordAt(row);
        hidden = record < 0 || std::size_t(record) >= marks.size()
                 || marks[std::size_t(record)] != Found;
    }
    // `shown` moves only when the row's state really changes, so going over the same row twice
    // does not count it twice.
    if (table->isRowHidden(row) != hidden) {
        table->setRowHidden(row, hidden);
        shown += hidden ? -1 : 1;
    }
}

void FindBar::applyChunk()
{
    // Read anew for each chunk, since rows may have been added since the last slice.
    const int rowCount = table->rowCount();
    const int end = int(std::min<std::size_t>(std::size_t(applyAt) + chunk, std::size_t(rowCount)));
    for (int row = applyAt; row < end; ++row)
        applyRow(row);
    applyAt = end;
    if (applyAt >= rowCount)
        applying = false;
}

void FindBar::runSlice()
{
    QElapsedTimer clock;
    clock.start();
    {
        // The inner block ends the batch before the count is shown and searchDone() is emitted, so
        // listeners find the table already up to date.
        HiddenRows batch(table);
        auto filterExchanges = [&] {
            if (exchanges && exchanges->model()->isFiltering())
                exchanges->model()->filterStep(clock, sliceNsecs);
        };
        // The tab in front first; the other one gets what is left of the slice.
        if (showingExchanges)
            filterExchanges();
        // At least a chunk a slice, however short the slice.
        for (bool first = true;
             (matching || applying) && (first || clock.nsecsElapsed() < sliceNsecs);
             first = false) {
            if (matching) {
                matchChunk();
            } else {
                applyChunk();
                batch.changed = true;
            }
        }
        // Once the rows are done the exchanges get a step even if the slice is used up, so their
        // filtering always moves on.
        if (!showingExchanges && (!(matching || applying) || clock.nsecsElapsed() < sliceNsecs))
            filterExchanges();
    }
    const bool busy = isSearching();
    if (busy)
        sliceTimer.start();
    else
        sliceTimer.stop();
    // The last slice also stops a timer left from an earlier search, as search() calls this method
    // directly.
    showCount();
    if (!busy)
        emit searchDone();
}

void FindBar::rowsAppended(int)
{
    // Told by the table, and called by the window: the rows not seen yet are the new ones.
    const int rowCount = table->rowCount();
    if (rowCount <= rowsSeen)
        return;
    const int first = rowsSeen;
    // New rows count as shown until applyRow() hides them. With 40 of 100 rows shown and three
    // more arriving, `shown` becomes 43; if one of the three matches, it ends at 41.
    shown += rowCount - rowsSeen;
    rowsSeen = rowCount;
    if (!finding) {
        showCount();
        return;
    }
    const std::size_t known = marks.size();
    const std::size_t count = std::size_t(table->rows().size());
    if (count > known) {
        marks.resize(count, Untested);
        matchRecords(std::uint32_t(known), std::uint32_t(count));
        // While a search is matching, `basis` is empty and is written at its end; otherwise its
        // range has to grow with the marks.
        if (!matching && !basis.empty())
            basis.back().end = count;
    }
    {
        HiddenRows batch(table);
        for (int row = first; row < rowCount; ++row)
            applyRow(row);
        batch.changed = true;
    }
    showCount();
}

void FindBar::exchangesDecided(std::uint32_t first, std::uint32_t last)
{
    // Only an expression can set `readsExchanges`, so `expression` exists below this check.
    if (!finding || !readsExchanges || !exchanges)
        return;
    const ExchangeList &list = exchanges->exchanges();
    HiddenRows batch(table);
    for (std::uint32_t e = first; e < last; ++e) {
        const ExchangeList::Entry entry = list.at(e);
        for (int p = 0; p < exchangePartCount; ++p) {
            const std::uint32_t record = entry.ref[p];
            if (!entry.has(ExchangePart(p)) || record >= marks.size())
                continue;
            // Written during the matching pass too: a record already passed would otherwise keep a
            // result from before its exchange was decided. Its row then waits for the applying
            // pass.
            marks[record] = expression->matches(record) ? Found : NotFound;
            const int row = table->rowOfRecord(int(record));
            if (row >= 0 && !matching) {
                applyRow(row);
                batch.changed = true;
            }
        }
    }
    showCount();
}

void FindBar::reveal(const std::vector<int> &records)
{
    if (!finding)
        return;
    HiddenRows batch(table);
    for (int record : records) {
        if (record < 0 || std::size_t(record) >= marks.size())
            continue;
        // The mark is changed and not just the row, so the record stays shown when a sort applies
        // the marks again.
        marks[std::size_t(record)] = Found;
        revealed.push_back(record);
        const int row = table->rowOfRecord(record);
        if (row >= 0) {
            applyRow(row);
            batch.changed = true;
        }
    }
    showCount();
}

void FindBar::markError(const FilterError &failure)
{
    const QString typed = lineEdit->text();
    const QByteArray utf8 = typed.toUtf8();
    // The filter counts UTF-8 bytes, the line edit counts QString characters. For a failure at
    // byte 3 of "é )", the first three bytes decode to two characters, so `start` is 2 and the
    // message names character 3.
    const int at = int(std::min<std::size_t>(failure.position, std::size_t(utf8.size())));
    int start = QString::fromUtf8(utf8.left(at)).size();
    int length = QString::fromUtf8(utf8.mid(at, int(failure.length))).size();
    const QString token = typed.mid(start, length);
    // Composed before `start` may be moved back for the underline: for "fc ==" failing at its end,
    // the message says character 6 while the mark lies under the fifth.
    error = tr("Ошибка в символе %1: %2").arg(start + 1).arg(explained(failure, token));
    // At the end of the text: its last character is marked.
    if (length == 0 && start > 0) {
        --start;
        length = 1;
    }
    QTextCharFormat mark;
    mark.setUnderlineStyle(QTextCharFormat::WaveUnderline);
    mark.setUnderlineColor(QColor(220, 0, 0));
    // The edit takes formats relative to its cursor, as an input method sends them.
    QList<QInputMethodEvent::Attribute> formats;
    formats << QInputMethodEvent::Attribute(QInputMethodEvent::TextFormat,
                                            start - lineEdit->cursorPosition(), length, mark);
    // Carries formats only, with no text to insert, so what the user typed stays as it is.
    QInputMethodEvent event(QString(), formats);
    QCoreApplication::sendEvent(lineEdit, &event);
    lineEdit->setToolTip(error);
    countLabel->setStyleSheet(QStringLiteral("color: #d00000"));
}

void FindBar::clearError()
{
    if (error.isEmpty())
        return;
    error.clear();
    // An event without formats takes the underline away.
    QInputMethodEvent event(QString(), {});
    QCoreApplication::sendEvent(lineEdit, &event);
    lineEdit->setToolTip(QString());
    countLabel->setStyleSheet(QString());
}

void FindBar::showCount()
{
    QString shownText;
    if (!error.isEmpty()) {
        shownText = error;
    } else if (showingExchanges) {
        ExchangeModel *model = exchanges->model();
        if (model->isFiltering())
            shownText = tr("Поиск...");
        else if (model->hasQuery())
            shownText = tr("Совпадений: %1").arg(model->rowCount());
    } else if (finding) {
        // `shown` is a final number only after both passes; until then the label says that the
        // search is running.
        shownText = matching || applying ? tr("Поиск...") : tr("Совпадений: %1").arg(shown);
    }
    countLabel->setText(shownText);
    emit matchesChanged();
}
