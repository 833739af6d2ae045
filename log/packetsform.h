#pragma once

#include "exchanges.h"
#include "memorybudget.h"
#include "packetintake.h"
#include "packetsformchanges.h"
#include "packetsqueue.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <array>
#include <cstdint>
#include <vector>

class BasicPacket;
class ConnectionState;
class ExchangeTab;
class FindBar;
class ModbusStats;
class PacketRows;
class QCloseEvent;
class ZVBCommunicationThread;
struct RecordingSelection;

namespace Ui {
class PacketsForm;
}

// The device window: live (bound to a polling thread) or showing a log file. The rest of the
// program reads and follows it through the operations and signals below, never its widgets.
class PacketsForm : public QWidget {
    Q_OBJECT

public:
    explicit PacketsForm(ZVBCommunicationThread *thread, QWidget *parent = nullptr);
    explicit PacketsForm(QWidget *parent = nullptr);
    ~PacketsForm() override;

    QString logFileName() const;

    bool loadLogFile(const QString &fileName);
    // The events of a recording's time range, from its files in order, as one log: the rows
    // and the log of a window not yet shown. A progress dialog shows when it takes long;
    // false when the user cancelled it, and the caller then closes the window.
    bool loadRecording(const RecordingSelection &selection);
    // How long an open of a recording runs before its progress dialog shows.
    static void setRecordingProgressDelay(int ms);
    bool saveLog();
    bool saveLogAs();
    bool askToSave();
    bool writeLogFile(const QString &fileName);
    void setLogFilePath(const QString &fileName);

    // Read access for the shell and for tests.
    const QByteArray &logData() const { return rawData; }
    QString logPath() const { return logFilePath; }
    bool isModified() const { return modified; }
    bool isUnnamed() const { return unnamed; }
    // How a live window's link stands; null in a file window.
    ConnectionState *connectionState() const { return linkState; }

    // Reception stopped by the play button (or by the window itself when it outgrows its
    // budget, or while it closes). A file window receives nothing and is not paused.
    bool isPaused() const;
    // The rows of the journal's table, and those of them a find leaves shown (all of them
    // while nothing is being found).
    int rowCount() const;
    bool isFinding() const;
    int shownRowCount() const;
    // The records the journal shows now, in its order: those a find left, or all of them.
    std::vector<int> shownRecords() const;
    // What the rows keep, in arrival order.
    const PacketRows &rows() const;
    // The Modbus statistics of every row so far.
    const ModbusStats &modbusStats() const;
    // The exchanges decided, by status, and those still waiting for a part.
    const std::array<std::uint64_t, exchangeStatusCount> &exchangeCounts() const;
    std::size_t openExchangeCount() const;

    // The TCP ports whose traffic a live window leaves out of its rows and its log from the
    // next reply on, as the filters dialog sets them; empty: nothing is left out.
    QList<quint16> portFilter() const { return excludedPorts; }
    void setPortFilter(const QList<quint16> &ports);

    // Where the window's changes are announced: paused, rows, the find, exchanges, filters.
    PacketsFormChanges *changes() const { return changesObject; }

signals:
    void messageUp(QString message, QString tilte);

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void newData(QByteArray data);
    void errorOccured(QAbstractSocket::SocketError socketError, QString message);
    void placePacketsInTable(std::vector<BasicPacket *> &arrPackets);
    void on_tableWidget_cellDoubleClicked(int row, int column);
    void on_playCheckBox_toggled(bool checked);

private:
    // A value never continues across connections.
    void dropPendingTail();

    void setupTable();
    void filterPackets(PacketList &packets);
    bool fitsInLog(std::size_t bytes) const;
    // Pauses, as the play button does, before the log outgrows a byte array or the rows the
    // memory left.
    void keepWithinBudget();
    // A reply of many events is shown a slice per turn of the event loop, so the window
    // keeps painting and its timers keep time. Pausing, resuming and saving place what is
    // left at once when that fits in one step; a longer backlog goes on in slices, and a
    // paused window is sorted again when its last row is in.
    void placePendingRows(std::size_t most);
    void placeShortBacklog();
    std::size_t pendingCount() const { return pendingRows.size() - pendingHead; }
    // Rows into the table as they come; placePacketsInTable also switches sorting off.
    void appendToTable(PacketList &packets);

    Ui::PacketsForm *ui;
    ZVBCommunicationThread *commThread = nullptr;
    PacketsQueue packetsQueue;
    QByteArray rawData;
    QString logFilePath;
    bool modified = false;
    bool unnamed = true;
    // The canonical path of the file this window last read or wrote: saving over it asks nothing.
    QString ownFilePath;

    QList<quint16> excludedPorts;

public:
    // The longest log a window keeps before it pauses itself; by default what a byte array
    // holds, less room for the replies already on their way. Tests set a small one.
    void setLogBudget(qint64 bytes) { budget.setLogBudget(bytes); }
    static qint64 defaultLogBudget();
    // The most rows that pausing, resuming or saving places at once; tests set a small one.
    void setRowsAtOnce(std::size_t rows) { rowsAtOnce = rows; }

private:
    // The device's replies come in through the one intake the recorder uses too.
    PacketIntake intake;
    MemoryBudget budget;
    std::size_t rowsAtOnce;
    // Rows still to be placed are pendingRows from pendingHead on: taking a slice off the
    // front moves nothing.
    PacketList pendingRows;
    std::size_t pendingHead = 0;
    QTimer pendingTimer;
    // Set while closeEvent pauses and asks to save.
    bool closing = false;
    // While a recording is read into the window, a close cancels the reading instead.
    bool loadingRecording = false;
    bool recordingCancelled = false;
    ConnectionState *linkState = nullptr;
    FindBar *findBar = nullptr;
    ExchangeTab *exchangeTab = nullptr;
    // Made before the constructors run: they already toggle the play button.
    PacketsFormChanges *changesObject = new PacketsFormChanges(this);
};
