#include "notifdockwidget.h"

#include <QAbstractTextDocumentLayout>
#include <QCoreApplication>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTime>

#include <algorithm>
#include <deque>

namespace {

QString translated(const char *text)
{
    return QCoreApplication::translate("NotifDockWidget", text);
}

// A tab's page, with what the next message needs to know about the lines before it.
class NotifPage : public QTextEdit {
public:
    NotifPage()
    {
        setReadOnly(true);
        // Read-only text is selectable by the mouse alone; keys select and copy it too.
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        // Two lines at least, not the default of about four: on a small screen the rows of
        // the device windows need the room more.
        setMinimumHeight(fontMetrics().lineSpacing() * 2 + 2 * frameWidth());
    }

    void add(const QString &message);

private:
    void appendEntry(const QString &line);
    void removeLastEntry();
    // Drops the oldest line and says so in the first line; returns how much higher the lines
    // below it now stand, in pixels.
    int dropFirstEntry();
    QString notice() const;

    // The blocks each line took, oldest first: a message with line breaks or markup may take
    // several.
    std::deque<int> entryBlocks;
    QString lastMessage;
    QString lastStamp;
    int repeats = 0;
    qint64 dropped = 0;
};

void NotifPage::add(const QString &message)
{
    QScrollBar *bar = verticalScrollBar();
    int position = bar->value();
    const bool atEnd = position == bar->maximum();
    const QTime now = QTime::currentTime();

    if (repeats > 0 && message == lastMessage) {
        // A device that stays away repeats its error every second: one line counts them.
        ++repeats;
        removeLastEntry();
        appendEntry(lastStamp + QLatin1String(":  ") + message
                    + translated(" (×%1, последнее %2)")
                          .arg(repeats)
                          .arg(now.toString(QStringLiteral("hh:mm:ss"))));
    } else {
        lastMessage = message;
        lastStamp = now.toString(QStringLiteral("hh:mm:ss.zzz"));
        repeats = 1;
        appendEntry(lastStamp + QLatin1String(":  ") + message);
        while (entryBlocks.size() > std::size_t(NotifDockWidget::maxLines))
            position -= dropFirstEntry();
    }

    // Someone reading further up keeps their place; at the end the view follows new lines.
    if (!atEnd)
        bar->setValue(std::max(position, 0));
}

void NotifPage::appendEntry(const QString &line)
{
    QTextDocument *doc = document();
    const int before = doc->isEmpty() ? 0 : doc->blockCount();
    append(line);
    entryBlocks.push_back(doc->blockCount() - before);
}

void NotifPage::removeLastEntry()
{
    QTextDocument *doc = document();
    const QTextBlock first = doc->findBlockByNumber(doc->blockCount() - entryBlocks.back());
    entryBlocks.pop_back();
    QTextCursor cursor(doc);
    // With the paragraph break before it, so that the next append starts a fresh one.
    cursor.setPosition(std::max(first.position() - 1, 0));
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
}

int NotifPage::dropFirstEntry()
{
    QTextDocument *doc = document();
    QAbstractTextDocumentLayout *layout = doc->documentLayout();
    const bool haveNotice = dropped > 0;
    const int firstBlock = haveNotice ? 1 : 0;
    const QTextBlock first = doc->findBlockByNumber(firstBlock);
    const QTextBlock next = doc->findBlockByNumber(firstBlock + entryBlocks.front());
    entryBlocks.pop_front();
    const qreal nextTop = layout->blockBoundingRect(next).top();
    ++dropped;

    QTextCursor cursor(doc);
    // The notice is no message: none of a message's markup.
    const QTextCharFormat plain;
    if (haveNotice) {
        cursor.setPosition(first.position());
        cursor.setPosition(next.position(), QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        const QTextBlock top = doc->begin();
        cursor.setPosition(top.position());
        cursor.setPosition(top.position() + top.length() - 1, QTextCursor::KeepAnchor);
    } else {
        // The oldest line makes room for the notice.
        cursor.setPosition(first.position());
        cursor.setPosition(next.position() - 1, QTextCursor::KeepAnchor);
    }
    cursor.insertText(notice(), plain);
    return int(nextTop - layout->blockBoundingRect(doc->findBlockByNumber(1)).top());
}

QString NotifPage::notice() const
{
    return translated("Удалено ранних строк: %1 (вкладка хранит последние %2)")
        .arg(dropped)
        .arg(NotifDockWidget::maxLines);
}

} // namespace

NotifDockWidget::NotifDockWidget(QWidget *parent) : QDockWidget(parent)
{
    setWindowTitle("Уведомления");
    setFeatures(QDockWidget::NoDockWidgetFeatures);
    notifTabWidget = new QTabWidget(this);
    notifTabWidget->setTabsClosable(true);
    setWidget(notifTabWidget);
    setMaximumHeight(150);
    connect(notifTabWidget, &QTabWidget::tabCloseRequested, this, &NotifDockWidget::closeMyTab);
}

void NotifDockWidget::appendMessage(QString messasge, QString tab_name)
{
    // The title is the only key: a tab the user closed is simply not found any more.
    NotifPage *page = nullptr;
    for (int i = 0; i < notifTabWidget->count(); ++i) {
        if (notifTabWidget->tabText(i) == tab_name) {
            page = dynamic_cast<NotifPage *>(notifTabWidget->widget(i));
            break;
        }
    }
    if (!page) {
        page = new NotifPage;
        notifTabWidget->addTab(page, tab_name);
    }
    page->add(messasge);
}

void NotifDockWidget::closeMyTab(int index)
{
    // removeTab() leaves the page alive, hidden, with all its lines, until the program ends.
    QWidget *page = notifTabWidget->widget(index);
    notifTabWidget->removeTab(index);
    if (page)
        page->deleteLater();
}
