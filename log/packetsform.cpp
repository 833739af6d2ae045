#include "packetsform.h"
#include "ui_packetsform.h"

#include "basicevent.h"
#include "dateformatdelegate.h"
#include "eventconnection.h"
#include "eventtcprequest.h"
#include "logfileio.h"
#include "modbustooltip.h"
#include "packettype.h"
#include "responsegeneric.h"
#include "zvbcommunicationthread.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSpacerItem>
#include <QTableWidgetItem>

#include <exception>

// A static library's resources are not registered on their own; the images of the play
// button live there. Q_INIT_RESOURCE has to be used outside any namespace.
static void initLogResources()
{
#ifdef ZVB_HAVE_RESOURCES
    static const bool done = [] {
        Q_INIT_RESOURCE(resources);
        return true;
    }();
    Q_UNUSED(done);
#endif
}

namespace {

enum Column {
    IdColumn,
    TimeColumn,
    ClientColumn,
    TypeColumn,
    Rs485PortColumn,
    TcpPortColumn,
    DescriptionColumn,
    ColumnCount
};

const int maxPendingTail = 4 * 1024 * 1024;

bool startsArray(char byte)
{
    const auto b = static_cast<unsigned char>(byte);
    return (b >= 0x90 && b <= 0x9f) || b == 0xdc || b == 0xdd;
}

} // namespace

// Translated once: tr() builds a new string on every call, and a table of many thousands of
// rows would otherwise pay for it in each cell.
struct PacketsForm::Texts {
    QString typeLabels[7];
    QString unknownType;
    QString bufferPrefix;
    QString ipAddressPrefix;
    QString ipPortPrefix;
    QString fullStop;

    Texts()
        : unknownType(PacketsForm::tr("Неопределён")),
          bufferPrefix(PacketsForm::tr("Буфер: ")),
          ipAddressPrefix(PacketsForm::tr("IP адрес: ")),
          ipPortPrefix(PacketsForm::tr(", IP порт: ")),
          fullStop(QStringLiteral("."))
    {
        typeLabels[Connection] = PacketsForm::tr("Подключение");
        typeLabels[TcpRequest] = PacketsForm::tr("TCP запрос");
        typeLabels[TcpResponse] = PacketsForm::tr("TCP ответ");
        typeLabels[SerialRequest] = PacketsForm::tr("RS-485 запрос");
        typeLabels[SerialResponse] = PacketsForm::tr("RS-485 ответ");
    }

    const QString &label(std::uint32_t type) const
    {
        if (type < 7 && !typeLabels[type].isNull())
            return typeLabels[type];
        return unknownType;
    }
};

const PacketsForm::Texts &PacketsForm::texts()
{
    static const Texts t;
    return t;
}

PacketsForm::PacketsForm(ZVBCommunicationThread *thread, QWidget *parent)
    : QWidget(parent), ui(new Ui::PacketsForm), commThread(thread), modified(true), unnamed(false)
{
    initLogResources();
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);

    connect(commThread, &ZVBCommunicationThread::newData, this, &PacketsForm::newData,
            Qt::QueuedConnection);
    connect(commThread, &ZVBCommunicationThread::error, this, &PacketsForm::errorOccured,
            Qt::QueuedConnection);
    // The relayed connected() is emitted in this thread after the old connection's queued
    // replies, so a direct call drops a kept tail exactly between the two connections.
    connect(commThread, &ZVBCommunicationThread::connected, this, &PacketsForm::dropPendingTail);
    commThread->setParent(this);

    commThread->enablePolling();
    ui->playCheckBox->setChecked(true);

    logFilePath = commThread->hostName() + QLatin1String(".zvb");
    setWindowTitle(logFilePath + QLatin1String("[*]"));
    setupTable();
}

PacketsForm::PacketsForm(QWidget *parent)
    : QWidget(parent), ui(new Ui::PacketsForm)
{
    initLogResources();
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    ui->playCheckBox->setEnabled(false);
    ui->autoScrollCheckBox->setEnabled(false);
    setupTable();
}

PacketsForm::~PacketsForm()
{
    delete ui;
    ui = nullptr;
    if (commThread)
        emit messageUp(tr("Соединение с прибором %1 разорвано").arg(commThread->hostName()),
                       logFileName());
    emit messageUp(tr("Зыкрыто окно прибора ") + logFilePath, logFileName());
}

QString PacketsForm::logFileName() const
{
    return QFileInfo(logFilePath).fileName();
}

void PacketsForm::setupTable()
{
    QTableWidget *table = ui->tableWidget;
    const QString headers[ColumnCount] = {
        tr("ID"), tr("Дата/Время"), tr("Адрес клиента"), tr("Тип сообщения"),
        tr("RS-485 порт"), tr("TCP порт"), tr("Описание сообщения"),
    };
    const int widths[ColumnCount] = {55, 140, 120, 100, 80, 70, 100};

    table->setColumnCount(ColumnCount);
    for (int column = 0; column < ColumnCount; ++column) {
        table->setHorizontalHeaderItem(column, new QTableWidgetItem(headers[column]));
        table->setColumnWidth(column, widths[column]);
    }
    table->horizontalHeader()->setSectionResizeMode(DescriptionColumn, QHeaderView::Stretch);
    table->setSortingEnabled(false);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setItemDelegateForColumn(TimeColumn,
                                    new DateFormatDelegate(QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz"), this));
    table->setItemDelegateForColumn(DescriptionColumn, new ModbusToolTipDelegate(this));
    table->verticalHeader()->hide();
    table->sortByColumn(IdColumn, Qt::AscendingOrder);
}

void PacketsForm::newData(QByteArray data)
{
    if (!pendingTail.isEmpty()) {
        const QByteArray tail = pendingTail;
        pendingTail.clear();
        if (takeReply(tail + data, tail.size()))
            return;
        emit messageUp(tr("Отброшен неполный пакет (%1 байт)").arg(tail.size()), logFileName());
    }
    takeReply(data, 0);
}

bool PacketsForm::takeReply(const QByteArray &block, int tailSize)
{
    // A value that is not an array is never a packet: the decoder would stop at it and the
    // whole reply behind it would be lost.
    if (tailSize > 0 && !startsArray(block.at(0)))
        return false;

    PacketList packets;
    std::int32_t consumed = block.size();
    try {
        packetsQueue.parse(block.constData(), block.size(), packets, &consumed);
    } catch (const std::exception &e) {
        deletePackets(packets);
        if (tailSize > 0)
            return false;
        emit messageUp(QString::fromUtf8(e.what()), logFileName());
        return true;
    }
    if (tailSize > 0 && consumed < tailSize) {
        deletePackets(packets);
        return false;
    }

    if (consumed < block.size()) {
        const int size = block.size() - consumed;
        if (size > maxPendingTail)
            emit messageUp(tr("Отброшен неполный пакет (%1 байт)").arg(size), logFileName());
        else
            pendingTail = block.mid(consumed);
    }

    filterPackets(packets);
    if (packets.empty())
        return true;

    rawData.append(block.constData(), consumed);
    modified = true;
    setWindowModified(true);

    placePacketsInTable(packets);

    for (BasicPacket *packet : packets) {
        auto *response = dynamic_cast<ResponseGeneric *>(packet);
        if (response && response->value501 >= 2 && response->value502 == 100)
            emit messageUp(tr("Мониторинг выключен в настройках прибора"), logFileName());
    }
    deletePackets(packets);
    return true;
}

void PacketsForm::dropPendingTail()
{
    if (pendingTail.isEmpty())
        return;
    const int size = pendingTail.size();
    pendingTail.clear();
    emit messageUp(tr("Отброшен неполный пакет (%1 байт)").arg(size), logFileName());
}

void PacketsForm::filterPackets(PacketList &packets)
{
    if (excludedPorts.isEmpty())
        return;
    PacketList kept;
    kept.reserve(packets.size());
    for (BasicPacket *packet : packets) {
        auto *traffic = dynamic_cast<EventTCPRequest *>(packet);
        if (traffic && excludedPorts.contains(traffic->tcpPort))
            delete packet;
        else
            kept.push_back(packet);
    }
    packets.swap(kept);
}

namespace {

// Every cell is aligned left; answering that from the class instead of storing it in each
// item keeps one stored value an item, which is a fifth of a large log's memory.
class LeftAlignedItem : public QTableWidgetItem {
public:
    QVariant data(int role) const override
    {
        QVariant value = QTableWidgetItem::data(role);
        if (role == Qt::TextAlignmentRole && !value.isValid())
            value = int(Qt::AlignLeft | Qt::AlignVCenter);
        return value;
    }
    QTableWidgetItem *clone() const override { return new LeftAlignedItem(*this); }
};

// Data goes in before setItem: once the item is in the table every change is signalled
// to the view.
QTableWidgetItem *newItem(const QVariant &value, int role = Qt::DisplayRole)
{
    auto *item = new LeftAlignedItem;
    item->setData(role, value);
    return item;
}

} // namespace

void PacketsForm::placePacketsInTable(std::vector<BasicPacket *> &arrPackets)
{
    QTableWidget *table = ui->tableWidget;
    table->setSortingEnabled(false);

    int newRows = 0;
    for (const BasicPacket *packet : arrPackets) {
        if (packet->type != GenericResponse)
            ++newRows;
    }
    int row = table->rowCount();
    table->setRowCount(row + newRows);
    const int firstRow = row;

    const Texts &t = texts();
    // The model would signal every cell, and the table turns each signal into two more;
    // the batch is announced once below instead.
    QSignalBlocker blockCellSignals(table->model());
    for (const BasicPacket *packet : arrPackets) {
        if (packet->type == GenericResponse)
            continue;
        table->setItem(row, TypeColumn, newItem(t.label(packet->type)));

        if (auto *event = dynamic_cast<const BasicEvent *>(packet)) {
            // Kept in UTC and shown in local time by the delegate: a local date-time asks the
            // C library for the time zone on every construction (a stat() of /etc/localtime
            // each time), which cost more than the rest of the row.
            const qint64 msecs = qint64(quint32(event->timeSec)) * 1000 + event->timeMsec;
            table->setItem(row, TimeColumn,
                           newItem(QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC)));
            table->setItem(row, IdColumn, newItem(uint(event->id)));
        }

        QString description;
        if (auto *traffic = dynamic_cast<const EventTCPRequest *>(packet)) {
            table->setItem(row, ClientColumn, newItem(QString::fromStdString(traffic->clientAddress)));
            table->setItem(row, Rs485PortColumn, newItem(int(traffic->rs485Port), Qt::EditRole));
            table->setItem(row, TcpPortColumn, newItem(int(traffic->tcpPort), Qt::EditRole));
            const std::string hex = traffic->bufferHex();
            description = t.bufferPrefix + QLatin1String(hex.data(), int(hex.size()));
        }
        if (auto *connection = dynamic_cast<const EventConnection *>(packet)) {
            description = t.ipAddressPrefix + QString::fromStdString(connection->ipAddress)
                          + t.ipPortPrefix + QString::number(connection->ipPort) + t.fullStop;
        }
        table->setItem(row, DescriptionColumn, newItem(description));
        ++row;
    }
    blockCellSignals.unblock();
    if (row > firstRow) {
        QAbstractItemModel *model = table->model();
        emit model->dataChanged(model->index(firstRow, 0), model->index(row - 1, ColumnCount - 1));
    }

    if (ui->autoScrollCheckBox->isChecked())
        table->scrollToBottom();
}

void PacketsForm::on_tableWidget_cellDoubleClicked(int row, int column)
{
    if (column != DescriptionColumn)
        return;
    QTableWidgetItem *descriptionItem = ui->tableWidget->item(row, DescriptionColumn);
    QTableWidgetItem *idItem = ui->tableWidget->item(row, IdColumn);
    if (!descriptionItem || !idItem)
        return;

    const QString title = tr("Описание сообщения") + QLatin1String(" (id = ")
                          + QString::number(idItem->data(Qt::DisplayRole).toUInt())
                          + QLatin1Char(')');
    auto *box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(title);
    box->setWindowModality(Qt::NonModal);
    box->setIcon(QMessageBox::Information);
    box->setText(descriptionItem->data(Qt::DisplayRole).toString());

    // The hex dump is long; a box of the default width wraps it into a narrow column.
    if (auto *grid = qobject_cast<QGridLayout *>(box->layout())) {
        grid->addItem(new QSpacerItem(300, 0, QSizePolicy::Minimum, QSizePolicy::Expanding),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    box->show();
}

void PacketsForm::on_playCheckBox_toggled(bool checked)
{
    if (checked) {
        if (commThread) {
            commThread->enablePolling();
            emit messageUp(tr("Приём данных возобновлён"), logFileName());
        }
        ui->tableWidget->setSortingEnabled(false);
    } else {
        ui->tableWidget->setSortingEnabled(true);
        if (commThread) {
            commThread->disablePolling();
            emit messageUp(tr("Приём данных остановлен"), logFileName());
        }
    }
}

void PacketsForm::errorOccured(QAbstractSocket::SocketError, QString message)
{
    emit messageUp(tr("Error: ") + message, logFileName());
}

void PacketsForm::setLogFilePath(const QString &fileName)
{
    const QFileInfo info(fileName);
    logFilePath = info.canonicalFilePath();
    setWindowTitle(info.fileName() + QLatin1String("[*]"));
    unnamed = false;
}

bool PacketsForm::loadLogFile(const QString &fileName)
{
    // A copy: the caller may pass logFilePath itself, which setLogFilePath changes.
    const QString path = fileName;
    setLogFilePath(path);
    setWindowModified(false);

    QApplication::setOverrideCursor(Qt::WaitCursor);
    QString reason;
    if (!logfileio::readLog(path, rawData, reason)) {
        QApplication::restoreOverrideCursor();
        QMessageBox::warning(this, tr("MDI"), tr("Cannot read file %1:\n%2.").arg(path).arg(reason),
                             QMessageBox::Ok);
        return false;
    }
    ownFilePath = logFilePath;

    PacketList packets;
    try {
        packetsQueue.parse(rawData.constData(), rawData.size(), packets);
    } catch (const std::exception &e) {
        emit messageUp(QString::fromUtf8(e.what()), logFileName());
    }
    placePacketsInTable(packets);
    QApplication::restoreOverrideCursor();
    deletePackets(packets);

    emit messageUp(tr("Файл %1 открыт").arg(path), logFileName());
    return true;
}

bool PacketsForm::writeLogFile(const QString &fileName)
{
    // A copy: saveLog passes logFilePath itself, which setLogFilePath changes, and the
    // message names the path as passed in.
    const QString path = fileName;

    QApplication::setOverrideCursor(Qt::WaitCursor);
    QString reason;
    const bool written = logfileio::writeLog(path, rawData, reason);
    QApplication::restoreOverrideCursor();
    if (!written) {
        QMessageBox::warning(
            this, tr("PacketsForm"),
            tr("Cannot write file %1:\n%2.").arg(QDir::toNativeSeparators(path), reason),
            QMessageBox::Ok);
        return false;
    }

    setLogFilePath(path);
    ownFilePath = logFilePath;
    setWindowModified(false);
    modified = false;
    unnamed = false;
    emit messageUp(tr("Файл ") + path + tr("сохранён"), logFileName());
    return true;
}

bool PacketsForm::saveLogAs()
{
    const QString fileName = QFileDialog::getSaveFileName(this, tr("Сохранить как"), logFilePath);
    if (fileName.isEmpty())
        return false;
    return writeLogFile(fileName);
}

bool PacketsForm::saveLog()
{
    if (unnamed)
        return saveLogAs();
    // The host's name may already be taken by a log this window never wrote (another
    // window's, an earlier run's): the dialog, with that name filled in, asks before
    // replacing it.
    const QFileInfo existing(logFilePath);
    if (existing.isFile() && existing.canonicalFilePath() != ownFilePath)
        return saveLogAs();
    return writeLogFile(logFilePath);
}

bool PacketsForm::askToSave()
{
    if (!modified)
        return true;

    QMessageBox box;
    box.setWindowTitle(tr("Сохранение изменений"));
    box.setText(logFilePath + tr(" был изменён.\nВы хотите сохранить изменения?"));
    box.setIcon(QMessageBox::Question);
    QPushButton *saveButton = box.addButton(tr("Сохранить"), QMessageBox::ActionRole);
    box.addButton(tr("Не сохранять"), QMessageBox::ActionRole);
    QPushButton *cancelButton = box.addButton(tr("Отмена"), QMessageBox::ActionRole);
    box.setDefaultButton(saveButton);
    box.setEscapeButton(cancelButton);
    box.exec();

    if (box.clickedButton() == saveButton)
        return saveLog();
    if (box.clickedButton() == cancelButton)
        return false;
    return true;
}

void PacketsForm::closeEvent(QCloseEvent *event)
{
    ui->playCheckBox->setChecked(false);
    if (askToSave())
        event->accept();
    else
        event->ignore();
}
