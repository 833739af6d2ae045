/*
 * Keeps a row of labels in step with one PacketsForm and, when it has one, its ConnectionState.
 * follow() swaps the watched form: it drops the old connections, makes new ones and refreshes.
 * Signals about rows go through scheduleRefresh(), which merges a burst into one queued refresh(),
 * while pause and link changes and the one-second timer call refresh() directly. refresh() reads
 * the form and state afresh each time, so no counts are stored here that could go stale.
 */
#include "connectionstatuswidget.h"

#include "connectionstate.h"
#include "packetsform.h"
#include "packetsformchanges.h"

#include <QDate>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>

namespace {

QLabel *newLabel(const char *name, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    return label;
}

} // namespace

// The labels are children of this widget, which frees them. The timer is set up but not started
// here: follow() runs it while there is a link state to watch.
ConnectionStatusWidget::ConnectionStatusWidget(QWidget *parent)
    : QWidget(parent),
      nameLabel(newLabel("nameLabel", this)),
      stateLabel(newLabel("stateLabel", this)),
      rowsLabel(newLabel("rowsLabel", this)),
      errorsLabel(newLabel("errorsLabel", this)),
      replyLabel(newLabel("replyLabel", this))
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    for (QLabel *label : {nameLabel, stateLabel, rowsLabel, errorsLabel, replyLabel})
        layout->addWidget(label);
    errorsLabel->setToolTip(tr("Ошибки связи с прибором после его последнего ответа"));
    replyLabel->setToolTip(tr("Время с последнего ответа прибора"));

    ageTimer.setInterval(1000);
    connect(&ageTimer, &QTimer::timeout, this, &ConnectionStatusWidget::refresh);
    hide();
}

// Calling again with the form already followed just updates the name, so callers may repeat it
// after a save.
void ConnectionStatusWidget::follow(PacketsForm *newForm, const QString &name)
{
    nameLabel->setText(name);
    nameLabel->setVisible(!name.isEmpty());
    // The QPointer is null both when nothing was followed and when the followed form has been
    // destroyed. Leftover connections tell the second case apart: follow(nullptr) then goes on to
    // clear the list, the state and the timer.
    if (newForm == form && (newForm || connections.isEmpty()))
        return;
    for (const QMetaObject::Connection &connection : qAsConst(connections))
        disconnect(connection);
    connections.clear();
    form = newForm;
    state = form ? form->connectionState() : nullptr;

    if (form) {
        // The window's children (its link among them) go after its own members: from here
        // on nothing of it is read.
        connections << connect(form, &QObject::destroyed, this,
                               [this] {
                                   // The list is disconnected but not cleared: the queued step in
                                   // scheduleRefresh() takes a null form with a non-empty list as
                                   // its sign to call follow(nullptr).
                                   for (const QMetaObject::Connection &c : qAsConst(connections))
                                       disconnect(c);
                                   ageTimer.stop();
                                   scheduleRefresh();
                               })
                    << connect(form->changes(), &PacketsFormChanges::rowCountChanged, this,
                               &ConnectionStatusWidget::scheduleRefresh)
                    << connect(form->changes(), &PacketsFormChanges::shownRowsChanged, this,
                               &ConnectionStatusWidget::scheduleRefresh)
                    << connect(form->changes(), &PacketsFormChanges::pausedChanged, this,
                               &ConnectionStatusWidget::refresh);
    }
    if (state) {
        connections << connect(state, &ConnectionState::changed, this,
                               &ConnectionStatusWidget::refresh);
        ageTimer.start();
    } else {
        ageTimer.stop();
    }
    refresh();
}

// A batch of rows comes with several model signals; one refresh after it is enough.
void ConnectionStatusWidget::scheduleRefresh()
{
    if (refreshQueued)
        return;
    refreshQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared first, so that a signal raised from here on queues another refresh instead
            // of being dropped.
            refreshQueued = false;
            if (!form && !connections.isEmpty())
                follow(nullptr);
            else
                refresh();
        },
        Qt::QueuedConnection);
}

// Units are cut off, not rounded. 187999 ms is 187 s, so 187 / 60 = 3 and 187 % 60 = 7, padded to
// "3 мин 07 с"; 7500000 ms is 7500 s, giving 7500 / 3600 = 2 hours and 125 % 60 = 5 minutes.
// refresh() keeps negative ages away from here.
QString ConnectionStatusWidget::ageText(qint64 ms)
{
    const qint64 seconds = ms / 1000;
    if (seconds < 60)
        return tr("%1 с").arg(seconds);
    if (seconds < 3600)
        return tr("%1 мин %2 с").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return tr("%1 ч %2 мин").arg(seconds / 3600).arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'));
}

void ConnectionStatusWidget::refresh()
{
    if (!form) {
        hide();
        return;
    }

    const int rows = form->rowCount();
    // The rows shown, of all of them while a find hides some.
    if (form->isFinding())
        rowsLabel->setText(tr("Строк: %1 из %2").arg(form->shownRowCount()).arg(rows));
    else
        rowsLabel->setText(tr("Строк: %1").arg(rows));

    // A form without a link state is a file. The labels hidden here must be shown again at the end
    // of the method, since the same ones serve the next device window.
    if (!state) {
        stateLabel->setText(tr("Файл"));
        errorsLabel->hide();
        replyLabel->hide();
        show();
        return;
    }

    // The pause is tested first, so a paused window reads as paused even while its link is
    // failing; the errors and the reply age are still filled in below.
    if (form->isPaused()) {
        stateLabel->setText(tr("Пауза"));
    } else if (state->isFailing()) {
        const QDateTime since = state->failureStart();
        // An all-day watcher may come back to a failure of the day before.
        const QString time = since.date() == QDate::currentDate()
                                 ? since.toString(QStringLiteral("hh:mm:ss"))
                                 : since.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
        // With the socket still connected the device is merely silent; without it the link itself
        // is being made again.
        stateLabel->setText(state->isSocketConnected() ? tr("Нет ответа с %1").arg(time)
                                                       : tr("Переподключение с %1").arg(time));
    } else {
        stateLabel->setText(tr("Подключено"));
    }
    errorsLabel->setText(tr("Ошибок: %1").arg(state->errorsSinceReply()));
    // A negative age means that no reply has come yet, so it must not reach ageText().
    const qint64 age = state->replyAgeMs();
    replyLabel->setText(age < 0 ? tr("Ответов не было") : tr("Ответ: %1 назад").arg(ageText(age)));
    errorsLabel->show();
    replyLabel->show();
    show();
}
