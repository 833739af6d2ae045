#pragma once

#include <QDockWidget>
#include <QString>

class QTabWidget;

// The dock along the bottom of the main window: time-stamped notifications, one tab per name.
class NotifDockWidget : public QDockWidget {
    Q_OBJECT

public:
    explicit NotifDockWidget(QWidget *parent);

public slots:
    void appendMessage(QString messasge, QString tab_name);
    void closeMyTab(int index);

private:
    QTabWidget *notifTabWidget;
};
