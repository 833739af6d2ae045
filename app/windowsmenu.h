#pragma once

#include <QHash>
#include <QList>
#include <QMenu>
#include <QRect>
#include <QSize>
#include <QString>

class QAction;
class QActionGroup;
class QMdiArea;
class QMdiSubWindow;

// The main window's menu "Окна": arranging, cycling and closing the sub-windows of the MDI
// area, then the list of them with the current one checked. It also opens them: each new
// sub-window is sized to the area and cascaded from the others, and gets a name of its own
// for the list and the status field ("127.0.0.1:50200 (2)"), since two windows of one host
// share their title and their dock tab.
class WindowsMenu : public QMenu {
    Q_OBJECT

public:
    WindowsMenu(QMdiArea *area, QWidget *parent);

    // Adds `widget` to the area in a new sub-window, placed as above and named after `name`
    // ("host:port" of a live window, the file name of a file window) with the next number
    // for that name.
    QMdiSubWindow *addWindow(QWidget *widget, const QString &name);
    // The name of a sub-window this menu added ("127.0.0.1:50200 (2)"); empty for any other.
    QString windowName(QMdiSubWindow *subWindow) const;

    // Where a new sub-window goes in an area of `area` (its viewport), beside sub-windows at
    // `others`, cascading by `step`: the first at the top left filling the area, each next one
    // a step further down and right and a step smaller, so that it still fits, then again
    // from the top half a step to the right; never smaller than `least` and never on the spot
    // of another, while there is room for that.
    static QRect placement(const QSize &area, int step, const QSize &least,
                           const QList<QRect> &others);

protected:
    // A window left where it was placed keeps filling the area as the area changes (the dock
    // gaining its first tab, the main window maximised) until the user moves or resizes it.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void updateList();
    void refit();

    struct Entry {
        QString base;
        int number;
        // The geometry this menu gave the window; null once anything else moved it.
        QRect placed;
    };

    QMdiArea *area;
    QAction *cascadeAction;
    QAction *tileAction;
    QAction *nextAction;
    QAction *previousAction;
    QAction *closeAction;
    QAction *closeAllAction;
    QActionGroup *listGroup;
    QList<QAction *> listActions;
    QHash<QMdiSubWindow *, Entry> entries;
    // The last number given to each name in this run: a number is never given twice, so a
    // name in the dock's history never points to a later window.
    QHash<QString, int> lastNumbers;
};
