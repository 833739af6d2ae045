#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>

class PacketsForm;
class QLabel;
class QMdiArea;
class QTableWidget;

// The Modbus statistics of one device window, per TCP and RS-485 port, as zvb-dump --stats
// prints them for that window's log at this moment (requests still waiting count as
// unanswered), and its exchanges by how they went. The window's rows keep the counts as they
// arrive; this window only shows them, at most a few times a second while rows come in.
class StatisticsWindow : public QWidget {
    Q_OBJECT

public:
    enum Column {
        PortColumn,
        RequestsColumn,
        ResponsesColumn,
        ExceptionsColumn,
        BadCrcColumn,
        MalformedColumn,
        UnansweredColumn,
        UnmatchedColumn,
        MinColumn,
        MedianColumn,
        MaxColumn,
        ColumnCount
    };

    explicit StatisticsWindow(QWidget *parent = nullptr);

    // Shows the device window that is current in `area`, and the next one whenever another
    // becomes current.
    void followArea(QMdiArea *area);
    void setDeviceWindow(PacketsForm *form);
    PacketsForm *deviceWindow() const;

    // How often the table was filled, for tests.
    int refreshCount() const { return refreshes; }

    // The table as tab-separated text under its header line, for a spreadsheet.
    QString tableText() const;

public slots:
    // Puts tableText() on the clipboard.
    void copyTable();
    // Asks for a file and writes the table there as zvb-dump --stats --format csv writes it
    // for the window's log at this moment.
    void exportTable();

private:
    void refresh();

    // Kept as a widget: once its destruction has begun a window is no longer a PacketsForm.
    QPointer<QWidget> form;
    // The window, until its destruction begins.
    PacketsForm *device = nullptr;
    QLabel *sourceLabel;
    QTableWidget *statisticsTable;
    // One row: the decided exchanges, by status, and those still waiting for a part.
    QTableWidget *exchangeCounts;
    QTimer refreshTimer;
    int refreshes = 0;
};
