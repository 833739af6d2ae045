#pragma once

#include <QDockWidget>
#include <QString>

class QTabWidget;

// The dock along the bottom of the main window: time-stamped notifications, one tab per name.
// A message that repeats the one before it in its tab updates that line with a count, and a
// tab keeps only its last lines, so that a device that stays away all day fills no memory.
class NotifDockWidget : public QDockWidget {
    Q_OBJECT

public:
    explicit NotifDockWidget(QWidget *parent);

    // The lines a tab keeps; older ones go, and the first line says how many went.
    static constexpr int maxLines = 10000;

public slots:
    void appendMessage(QString messasge, QString tab_name);
    void closeMyTab(int index);

private:
    QTabWidget *notifTabWidget;
};
