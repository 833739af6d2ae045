#pragma once

#include "packetsqueue.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QString>
#include <QWidget>

#include <vector>

class BasicPacket;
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
    struct Texts;
    static const Texts &texts();

    void setupTable();
    void filterPackets(PacketList &packets);
    // Decodes, keeps, logs and shows one block; with a kept tail in front (tailSize > 0) it
    // changes nothing and returns false when the tail's value does not complete as a packet.
    bool takeReply(const QByteArray &block, int tailSize);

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

private:
    // Beginning of a value that the device's answer split across two replies.
    QByteArray pendingTail;
};
