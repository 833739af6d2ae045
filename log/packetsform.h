#pragma once

#include "packetintake.h"
#include "packetsqueue.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <vector>

class BasicPacket;
class ConnectionState;
class FindBar;
class QCloseEvent;
class ZVBCommunicationThread;

namespace Ui {
class PacketsForm;
}

// The device window: live (bound to a polling thread) or showing a log file.
class PacketsForm : public QWidget {
    Q_OBJECT

public:
    explicit PacketsForm(ZVBCommunicationThread *thread, QWidget *parent = nullptr);
    explicit PacketsForm(QWidget *parent = nullptr);
    ~PacketsForm() override;

    QString logFileName() const;

    bool loadLogFile(const QString &fileName);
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
    // keeps painting and its timers keep time; steps that read the rows place the rest first.
    void placePendingRows(std::size_t most);
    void placeAllPendingRows();

    Ui::PacketsForm *ui;
    ZVBCommunicationThread *commThread = nullptr;
    PacketsQueue packetsQueue;
    QByteArray rawData;
    QString logFilePath;
    bool modified = false;
    bool unnamed = true;
    // The canonical path of the file this window last read or wrote: saving over it asks nothing.
    QString ownFilePath;

public:
    QList<quint16> excludedPorts;

    // The longest log a window keeps before it pauses itself; by default what a byte array
    // holds, less room for the replies already on their way. Tests set a small one.
    void setLogBudget(qint64 bytes) { logBudget = bytes; }
    static qint64 defaultLogBudget();

private:
    // The device's replies come in through the one intake the recorder uses too.
    PacketIntake intake;
    qint64 logBudget = defaultLogBudget();
    std::deque<BasicPacket *> pendingRows;
    QTimer pendingTimer;
    // Set while closeEvent pauses and asks to save.
    bool closing = false;
    ConnectionState *linkState = nullptr;
    FindBar *findBar = nullptr;
};
