#include "findbar.h"

#include "packettable.h"

#include <QAction>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

#include <algorithm>

namespace {

// QHeaderView repaints and recomputes every section's position for each section it hides
// while its updates are on, which is quadratic in the rows; with them off hiding a million
// rows is a single pass.
class HeaderBatch {
public:
    explicit HeaderBatch(QHeaderView *header) : header(header), wasEnabled(header->updatesEnabled())
    {
        header->setUpdatesEnabled(false);
    }
    ~HeaderBatch() { header->setUpdatesEnabled(wasEnabled); }

private:
    QHeaderView *header;
    bool wasEnabled;
};

} // namespace

FindBar::FindBar(PacketTable *table, QWidget *window) : QWidget(window), table(table)
{
    setObjectName(QStringLiteral("findBar"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    auto *label = new QLabel(tr("Найти:"), this);
    lineEdit = new QLineEdit(this);
    lineEdit->setObjectName(QStringLiteral("findLineEdit"));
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
    hide();

    action = new QAction(tr("Найти"), this);
    action->setObjectName(QStringLiteral("findAction"));
    action->setShortcuts(QKeySequence::Find);
    // Each device window has its own: the key finds in the window that has the focus.
    action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    window->addAction(action);
    connect(action, &QAction::triggered, this, &FindBar::open);

    connect(lineEdit, &QLineEdit::textChanged, this, &FindBar::search);
    connect(closeButton, &QToolButton::clicked, this, &FindBar::closeBar);
    connect(table, &PacketTable::rowsSorted, this, &FindBar::applyToAllRows);
    table->installEventFilter(this);
}

FindBar::~FindBar() = default;

QString FindBar::text() const
{
    return lineEdit->text();
}

void FindBar::open()
{
    show();
    lineEdit->setFocus(Qt::ShortcutFocusReason);
    lineEdit->selectAll();
}

void FindBar::closeBar()
{
    lineEdit->clear();
    hide();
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
    if (watched == table && event->type() == QEvent::KeyPress && isVisible()) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
            closeBar();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void FindBar::search(const QString &text)
{
    auto next = std::make_unique<RowMatcher>(text);
    const PacketRows &rows = table->rows();
    const int count = rows.size();
    if (next->isEmpty()) {
        matcher.reset();
        matched = std::vector<std::uint8_t>();
    } else {
        // A longer text is only in rows that held the shorter one, and a shorter one is in
        // every row that held the longer.
        const bool narrower = matcher && next->text().contains(matcher->text());
        const bool wider = matcher && matcher->text().contains(next->text());
        matched.resize(std::size_t(count), 0);
        for (int record = 0; record < count; ++record) {
            std::uint8_t &match = matched[std::size_t(record)];
            if ((narrower && !match) || (wider && match))
                continue;
            match = next->matches(rows.row(record));
        }
        matcher = std::move(next);
    }
    applyToAllRows();
}

int FindBar::matchCount() const
{
    return matcher ? matches : table->rowCount();
}

void FindBar::rowsAppended(int firstRow)
{
    if (!matcher)
        return;
    const PacketRows &rows = table->rows();
    const std::size_t known = matched.size();
    matched.resize(std::size_t(rows.size()), 0);
    for (std::size_t record = known; record < matched.size(); ++record)
        matched[record] = matcher->matches(rows.row(int(record)));
    matches += applyToRows(firstRow);
    showCount();
}

int FindBar::applyToRows(int firstRow)
{
    const int rowCount = table->rowCount();
    int shown = 0;
    HeaderBatch batch(table->verticalHeader());
    for (int row = std::max(firstRow, 0); row < rowCount; ++row) {
        bool hidden = false;
        if (matcher) {
            const int record = table->recordAt(row);
            hidden = record < 0 || std::size_t(record) >= matched.size()
                     || !matched[std::size_t(record)];
        }
        shown += !hidden;
        if (table->isRowHidden(row) != hidden)
            table->setRowHidden(row, hidden);
    }
    return shown;
}

void FindBar::applyToAllRows()
{
    matches = applyToRows(0);
    showCount();
}

void FindBar::showCount()
{
    countLabel->setText(matcher ? tr("Совпадений: %1").arg(matches) : QString());
    emit matchesChanged();
}
