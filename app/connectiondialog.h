#pragma once

#include <QAbstractSocket>
#include <QDialog>
#include <QString>

class ZVBCommunicationThread;

namespace Ui {
class ConnectionDialog;
}

// Asks for a device's host and port, starts the polling thread on them and waits, modally,
// for the thread to report a connection or an error.
class ConnectionDialog : public QDialog {
    Q_OBJECT

public:
    ConnectionDialog(ZVBCommunicationThread *thread, QWidget *parent);
    ~ConnectionDialog() override;

    bool isConnectionEstablished() const;

private slots:
    void connected();
    void errorOccured(QAbstractSocket::SocketError socketError, QString message);
    void on_connectionBtn_clicked();
    void on_cancelBtn_clicked();

private:
    Ui::ConnectionDialog *ui;
    ZVBCommunicationThread *thread;
    bool connectionEstablished = false;
};
