#include "connectiondialog.h"
#include "ui_connectiondialog.h"

#include "zvbcommunicationthread.h"

#include <QMessageBox>
#include <QSettings>
#include <QTimer>

ConnectionDialog::ConnectionDialog(ZVBCommunicationThread *thread, QWidget *parent)
    : QDialog(parent), ui(new Ui::ConnectionDialog), thread(thread)
{
    ui->setupUi(this);
    setFixedSize(size());
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    connect(thread, &ZVBCommunicationThread::connected, this, &ConnectionDialog::connected,
            Qt::QueuedConnection);
    connect(thread, &ZVBCommunicationThread::error, this, &ConnectionDialog::errorOccured,
            Qt::QueuedConnection);

    QSettings settings(QCoreApplication::organizationName(), QCoreApplication::applicationName());
    ui->hostNameLineEdit->setText(settings.value("host_name", "").toString());
    ui->portLineEdit->setText(settings.value("port", "50200").toString());
}

ConnectionDialog::~ConnectionDialog()
{
    delete ui;
}

bool ConnectionDialog::isConnectionEstablished() const
{
    return connectionEstablished;
}

void ConnectionDialog::connected()
{
    // The thread may lose and regain the device before the dialog has closed.
    if (connectionEstablished)
        return;

    ui->hostNameLabel->deleteLater();
    ui->hostNameLineEdit->deleteLater();
    ui->portLabel->deleteLater();
    ui->portLineEdit->deleteLater();
    ui->spaceLabel->deleteLater();
    ui->gridLayout->deleteLater();

    ui->statusLabel->setText(tr("Соединение установлено!"));
    connectionEstablished = true;
    QTimer::singleShot(1500, this, &QDialog::close);

    // The line edits are still alive: deleteLater waits for the event loop.
    QSettings settings(QCoreApplication::organizationName(), QCoreApplication::applicationName());
    settings.setValue("host_name", ui->hostNameLineEdit->text());
    settings.setValue("port", ui->portLineEdit->text());
}

void ConnectionDialog::errorOccured(QAbstractSocket::SocketError socketError, QString message)
{
    Q_UNUSED(socketError)
    setCursor(Qt::ArrowCursor);

    QMessageBox box(this);
    box.setWindowTitle(tr("Warning"));
    box.setWindowModality(Qt::NonModal);
    box.setIcon(QMessageBox::Warning);
    box.setText(message);
    box.exec();

    // A connection that came and went while the box was open has already taken the fields
    // away; the button must not come back to a dialog without them.
    if (!connectionEstablished)
        ui->connectionBtn->setEnabled(true);
}

void ConnectionDialog::on_connectionBtn_clicked()
{
    const quint16 port = static_cast<quint16>(ui->portLineEdit->text().toUInt(nullptr, 10));
    thread->startConnection(ui->hostNameLineEdit->text(), port);
    setCursor(Qt::WaitCursor);
    ui->connectionBtn->setEnabled(false);
}

void ConnectionDialog::on_cancelBtn_clicked()
{
    close();
}
