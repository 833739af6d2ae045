#include "notifdockwidget.h"

#include <QScrollBar>
#include <QTabWidget>
#include <QTextEdit>
#include <QTime>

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
    QTextEdit *page = nullptr;
    for (int i = 0; i < notifTabWidget->count(); ++i) {
        if (notifTabWidget->tabText(i) == tab_name) {
            page = qobject_cast<QTextEdit *>(notifTabWidget->widget(i));
            break;
        }
    }
    if (!page) {
        page = new QTextEdit;
        notifTabWidget->addTab(page, tab_name);
    }

    QScrollBar *bar = page->verticalScrollBar();
    const int position = bar->value();
    const bool atEnd = position == bar->maximum();

    page->append(QTime::currentTime().toString("hh:mm:ss.zzz") + ":  " + messasge);

    // Someone reading further up keeps their place; at the end the view follows new lines.
    if (!atEnd)
        bar->setValue(position);
}

void NotifDockWidget::closeMyTab(int index)
{
    // removeTab() leaves the page alive, hidden, with all its lines, until the program ends.
    QWidget *page = notifTabWidget->widget(index);
    notifTabWidget->removeTab(index);
    if (page)
        page->deleteLater();
}
