/*
 * A dialog for the packets form's port filter: the constructor ticks the boxes of the ports in it,
 * and Apply replaces the filter with the ticked ports, reports that through messageUp() and closes
 * the dialog.
 */
#include "filtersform.h"
#include "ui_filtersform.h"

#include "packetsform.h"

FiltersForm::FiltersForm(PacketsForm *form)
    : QDialog(form), ui(new Ui::filtersform), packetsForm(form)
{
    ui->setupUi(this);
    // close() also deletes the dialog, so it must be made with new and not used after closing.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    // Takes the size setupUi() gave the dialog, so it has to follow that call.
    setFixedSize(size());

    ui->port501_checkBox->setChecked(false);
    ui->port502_checkBox->setChecked(false);
    ui->port503_checkBox->setChecked(false);
    ui->port504_checkBox->setChecked(false);
    for (quint16 port : packetsForm->portFilter()) {
        switch (port) {
        case 501:
            ui->port501_checkBox->setChecked(true);
            break;
        case 502:
            ui->port502_checkBox->setChecked(true);
            break;
        case 503:
            ui->port503_checkBox->setChecked(true);
            break;
        case 504:
            ui->port504_checkBox->setChecked(true);
            break;
        default:
            break;
        }
    }
}

FiltersForm::~FiltersForm()
{
    delete ui;
}

void FiltersForm::on_applyButton_clicked()
{
    QList<quint16> ports;
    if (ui->port501_checkBox->isChecked())
        ports.append(501);
    if (ui->port502_checkBox->isChecked())
        ports.append(502);
    if (ui->port503_checkBox->isChecked())
        ports.append(503);
    if (ui->port504_checkBox->isChecked())
        ports.append(504);
    // An empty list is passed on too: that is how the filter is reset.
    packetsForm->setPortFilter(ports);

    QString text;
    if (ports.isEmpty()) {
        text =
            QCoreApplication::translate("filtersform", "Параметры фильтрации не заданы / сброшены");
    } else {
        // Ports 502 and 504 end the message with "[502] [504] ".
        text = QCoreApplication::translate("filtersform", "Исключены пакеты с портами: ");
        for (quint16 port : ports)
            text += QLatin1Char('[') + QString::number(port) + QLatin1String("] ");
    }
    emit messageUp(text, packetsForm->logFileName());
    close();
}
