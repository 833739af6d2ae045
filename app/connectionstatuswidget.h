#pragma once

#include "connectionstate.h"
#include "packetsform.h"

#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

class QLabel;

// The main window's permanent status field for one device window: its name, how its link
// stands (connected, failing since a time, paused, or a file), the rows it shows (of how many,
// while a find hides some), the errors since its last good reply and how long ago that reply
// came. Hidden while it follows no window.
class ConnectionStatusWidget : public QWidget {
    Q_OBJECT

public:
    explicit ConnectionStatusWidget(QWidget *parent = nullptr);

    // Follows `form` from now on, shown under `name` ("127.0.0.1:50200 (2)"); null hides the
    // field.
    void follow(PacketsForm *form, const QString &name = QString());
    PacketsForm *followed() const { return form; }

    // "5 с", "3 мин 07 с", "2 ч 05 мин".
    static QString ageText(qint64 ms);

private:
    void scheduleRefresh();
    void refresh();

    QPointer<PacketsForm> form;
    QPointer<ConnectionState> state;
    QList<QMetaObject::Connection> connections;
    QLabel *nameLabel;
    QLabel *stateLabel;
    QLabel *rowsLabel;
    QLabel *errorsLabel;
    QLabel *replyLabel;
    // Only the age of the last reply changes without a signal.
    QTimer ageTimer;
    bool refreshQueued = false;
};
