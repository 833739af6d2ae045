/*
 * Fills the "Окна" menu, opens sub-windows in a cascade and keeps the numbered list of them.
 * addWindow takes a geometry from placement and stores it in `entries` with the name and number;
 * refit then stretches that window at every viewport resize for as long as its geometry still
 * equals the stored one. updateList rebuilds the list entries from the area's sub-windows when the
 * menu is about to show and when a sub-window is activated, added or destroyed. `entries` is keyed
 * by the sub-window's pointer, so a key has to go when its sub-window does.
 */
#include "windowsmenu.h"

#include "packetsform.h"

#include <QAction>
#include <QActionGroup>
#include <QEvent>
#include <QKeySequence>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QStyle>
#include <QStyleOptionTitleBar>

#include <algorithm>

namespace {

// A new window is at most this much smaller than the area, as a fraction of it.
const int shrinkDivisor = 3;

} // namespace

WindowsMenu::WindowsMenu(QMdiArea *area, QWidget *parent) : QMenu(tr("Окна"), parent), area(area)
{
    setObjectName(QStringLiteral("windowsMenu"));

    cascadeAction = addAction(tr("Каскадом"), area, &QMdiArea::cascadeSubWindows);
    cascadeAction->setStatusTip(tr("Расположить окна каскадом"));
    tileAction = addAction(tr("Мозаикой"), area, &QMdiArea::tileSubWindows);
    tileAction->setStatusTip(tr("Расположить окна мозаикой"));
    addSeparator();

    nextAction = addAction(tr("Следующее"), area, &QMdiArea::activateNextSubWindow);
    nextAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Tab));
    nextAction->setStatusTip(tr("Перейти к следующему окну"));
    previousAction = addAction(tr("Предыдущее"), area, &QMdiArea::activatePreviousSubWindow);
    previousAction->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab));
    previousAction->setStatusTip(tr("Перейти к предыдущему окну"));
    addSeparator();

    closeAction = addAction(tr("Закрыть"), area, &QMdiArea::closeActiveSubWindow);
    // addWindow reads these keys back from closeAction and strips them from each new sub-window's
    // own actions, so a key added here is covered there too.
    closeAction->setShortcuts(
        {QKeySequence(Qt::CTRL | Qt::Key_F4), QKeySequence(Qt::CTRL | Qt::Key_W)});
    closeAction->setStatusTip(tr("Закрыть текущее окно"));
    closeAllAction = addAction(tr("Закрыть все"), area, &QMdiArea::closeAllSubWindows);
    closeAllAction->setStatusTip(tr("Закрыть все окна"));
    addSeparator();

    listGroup = new QActionGroup(this);
    listGroup->setExclusive(true);

    area->viewport()->installEventFilter(this);
    connect(this, &QMenu::aboutToShow, this, &WindowsMenu::updateList);
    connect(area, &QMdiArea::subWindowActivated, this, &WindowsMenu::updateList);
    // Comes last, since updateList uses listGroup and the six actions made above. With an empty
    // area it leaves those actions disabled, shortcuts included, until a window is added.
    updateList();
}

QRect WindowsMenu::placement(const QSize &area, int step, const QSize &least,
                             const QList<QRect> &others)
{
    // With a step of 0 the inner loop would never advance.
    step = std::max(step, 1);
    // The cascade stays in the top left third: no window is much smaller than the area.
    const int room = std::min(area.width(), area.height()) / shrinkDivisor;
    // A spot counts as taken when another window has exactly this top left corner; overlapping
    // alone does not matter.
    auto taken = [&others](const QPoint &at) {
        return std::any_of(others.cbegin(), others.cend(),
                           [&at](const QRect &other) { return other.topLeft() == at; });
    };
    // For an area of 900x600 and a step of 30, room is 200: the first pass tries (0,0), (30,30) up
    // to (180,180), the second starts half a step to the right with (15,0), (45,30) and so on.
    for (int shift = 0; shift <= room; shift += std::max(step / 2, 1)) {
        for (int offset = 0; shift + offset <= room; offset += step) {
            const QPoint at(shift + offset, offset);
            const QSize size = area - QSize(at.x(), at.y());
            // The top left corner is exempt from the size check, so an area smaller than `least`
            // still takes a window there. Elsewhere a larger offset would only leave less room, so
            // the break ends this diagonal and the next shift is tried.
            if (at != QPoint(0, 0)
                && (size.width() < least.width() || size.height() < least.height()))
                break;
            if (!taken(at))
                return QRect(at, size.expandedTo(least));
        }
    }
    // No free spot is left: the window goes to the top left although another one starts there.
    return QRect(QPoint(0, 0), area.expandedTo(least));
}

QMdiSubWindow *WindowsMenu::addWindow(QWidget *widget, const QString &name)
{
    // Collected before the new sub-window joins the area, or it would count among its own
    // neighbours. Hidden and minimised windows hold no spot in the cascade.
    QList<QRect> others;
    for (QMdiSubWindow *other : area->subWindowList()) {
        if (other->isVisible() && !other->isMinimized())
            others << other->geometry();
    }
    QMdiSubWindow *subWindow = area->addSubWindow(widget);
    // The sub-window's own close entry takes the platform's close keys too, while the focus
    // is inside it, and the two would block each other: here they belong to "Закрыть" alone,
    // which also acts with the focus in the dock.
    const QList<QKeySequence> closeKeys = closeAction->shortcuts();
    for (QAction *action : subWindow->actions()) {
        QList<QKeySequence> keys = action->shortcuts();
        const auto kept = std::remove_if(keys.begin(), keys.end(), [&](const QKeySequence &key) {
            return closeKeys.contains(key);
        });
        if (kept != keys.end()) {
            keys.erase(kept, keys.end());
            action->setShortcuts(keys);
        }
    }
    // The step is the height of a title bar in the sub-window's own style, so a window one step
    // further down leaves the title of the one beneath uncovered.
    QStyleOptionTitleBar title;
    title.initFrom(subWindow);
    const int step = subWindow->style()->pixelMetric(QStyle::PM_TitleBarHeight, &title, subWindow);
    // An area too small for the window's least size scrolls to the rest.
    const QRect geometry =
        placement(area->viewport()->size(), step, subWindow->minimumSizeHint(), others);
    subWindow->setGeometry(geometry);

    // A name seen for the first time gets a counter of 0 from operator[], so its first window is
    // number 1.
    entries.insert(subWindow, {name, ++lastNumbers[name], geometry});
    connect(subWindow, &QObject::destroyed, this, [this, subWindow] {
        // The sub-window is already being destroyed here: its pointer serves as a key and must not
        // be dereferenced.
        entries.remove(subWindow);
        updateList();
    });
    updateList();
    return subWindow;
}

bool WindowsMenu::eventFilter(QObject *watched, QEvent *event)
{
    // The viewport has its new size by the time the resize event arrives, so refit can read it
    // there. The event is passed on, not consumed.
    if (watched == area->viewport() && event->type() == QEvent::Resize)
        refit();
    return QMenu::eventFilter(watched, event);
}

void WindowsMenu::refit()
{
    const QSize room = area->viewport()->size();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        QMdiSubWindow *subWindow = it.key();
        // A maximised or minimised window keeps its stored geometry, so once restored to it the
        // window follows the area again.
        if (it->placed.isNull() || subWindow->isMaximized() || subWindow->isMinimized())
            continue;
        if (subWindow->geometry() != it->placed) {
            // Final for this window: a null rectangle is skipped above and nothing sets it again,
            // even if the user moves the window back.
            it->placed = QRect();
            continue;
        }
        const QPoint at = it->placed.topLeft();
        // The corner stays and the far edges follow the viewport: a window at (30,30) in a
        // viewport of 800x600 becomes 770x570.
        QRect geometry(at, room - QSize(at.x(), at.y()));
        geometry.setSize(geometry.size().expandedTo(subWindow->minimumSizeHint()));
        subWindow->setGeometry(geometry);
        // Without storing the new geometry the next resize would take this change for the user's
        // own and stop following.
        it->placed = geometry;
    }
}

QString WindowsMenu::windowName(QMdiSubWindow *subWindow) const
{
    const auto found = entries.constFind(subWindow);
    if (found == entries.constEnd())
        return QString();
    QString base = found->base;
    // A file window is known by its file, which "Сохранить как..." may change.
    const auto *form = qobject_cast<PacketsForm *>(subWindow->widget());
    if (form && !form->connectionState() && !form->logFileName().isEmpty())
        base = form->logFileName();
    // The number stays the one given for the opening name, also when the file name shown before it
    // has changed.
    return QStringLiteral("%1 (%2)").arg(base).arg(found->number);
}

void WindowsMenu::updateList()
{
    // Later: the list changes also while one of its entries is being triggered.
    for (QAction *action : qAsConst(listActions)) {
        removeAction(action);
        listGroup->removeAction(action);
        action->deleteLater();
    }
    listActions.clear();
    // In order of creation, the default, so entries do not change places as windows are activated.
    const QList<QMdiSubWindow *> windows = area->subWindowList();
    QMdiSubWindow *current = area->currentSubWindow();
    for (QMdiSubWindow *subWindow : windows) {
        // A sub-window that addWindow did not open has no name here and is listed by its title,
        // without Qt's "[*]" placeholder for the modified mark.
        QString text = windowName(subWindow);
        if (text.isEmpty())
            text = subWindow->windowTitle().remove(QStringLiteral("[*]"));
        // A file name may hold an ampersand, which a menu would take for a mnemonic.
        QAction *action = addAction(text.replace(QLatin1Char('&'), QStringLiteral("&&")));
        action->setCheckable(true);
        action->setChecked(subWindow == current);
        listGroup->addAction(action);
        // Becomes null when the sub-window is deleted, so an entry that outlives its window does
        // nothing.
        QPointer<QMdiSubWindow> target = subWindow;
        connect(action, &QAction::triggered, area, [this, target] {
            if (target)
                area->setActiveSubWindow(target);
        });
        listActions << action;
    }
    const bool any = !windows.isEmpty();
    for (QAction *action :
         {cascadeAction, tileAction, nextAction, previousAction, closeAction, closeAllAction})
        action->setEnabled(any);
}
