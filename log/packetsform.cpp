#include "packetsform.h"
#include "ui_packetsform.h"

#include "basicevent.h"
#include "columnwidths.h"
#include "connectionstate.h"
#include "dateformatdelegate.h"
#include "eventconnection.h"
#include "eventtcprequest.h"
#include "findbar.h"
#include "logfileio.h"
#include "modbustooltip.h"
#include "packetpool.h"
#include "packetrow.h"
#include "packettable.h"
#include "packettype.h"
#include "responsegeneric.h"
#include "rowcopy.h"
#include "rowdetailskey.h"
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

#include <algorithm>
#include <exception>
#include <limits>

namespace {
// About 4 ms of placing rows: a reply of 20,000 events takes ten turns.
const std::size_t rowsPerTurn = 2048;
} // namespace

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
    linkState = new ConnectionState(this, commThread);
    new RowDetailsKey(this);

    pendingTimer.setSingleShot(true);
    pendingTimer.setInterval(0);
    connect(&pendingTimer, &QTimer::timeout, this, [this] { placePendingRows(rowsPerTurn); });
}

PacketsForm::PacketsForm(QWidget *parent) : QWidget(parent), ui(new Ui::PacketsForm)
{
    initLogResources();
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    ui->playCheckBox->setEnabled(false);
    ui->autoScrollCheckBox->setEnabled(false);
    setupTable();
    new RowDetailsKey(this);
}

PacketsForm::~PacketsForm()
{
    for (BasicPacket *packet : pendingRows)
        delete packet;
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
    table->setColumnCount(PacketRow::ColumnCount);
    for (int column = 0; column < PacketRow::ColumnCount; ++column) {
        table->setHorizontalHeaderItem(column, new QTableWidgetItem(PacketRow::header(column)));
        table->setColumnWidth(column, PacketRow::width(column));
    }
    table->horizontalHeader()->setSectionResizeMode(PacketRow::DescriptionColumn,
                                                    QHeaderView::Stretch);
    table->setSortingEnabled(false);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setItemDelegateForColumn(PacketRow::TimeColumn,
                                    new DateFormatDelegate(PacketRow::timeFormat(), this));
    table->setItemDelegateForColumn(PacketRow::DescriptionColumn, new ModbusToolTipDelegate(this));
    table->verticalHeader()->hide();
    table->sortByColumn(PacketRow::IdColumn, Qt::AscendingOrder);

    columnwidths::fit(table);
    findBar = new FindBar(ui->tableWidget, this);
    ui->verticalLayout->insertWidget(0, findBar);
    new RowCopy(ui->tableWidget);
    table->addAction(findBar->findAction());
}

void PacketsForm::newData(QByteArray data)
{
    PacketIntake::Reply reply = intake.take(data);
    for (const PacketIntake::Message &message : reply.messages)
        emit messageUp(message.text, logFileName());
    if (!reply.decoded)
        return;
    if (linkState)
        linkState->replyDecoded();

    PacketList &packets = reply.packets;
    filterPackets(packets);
    if (packets.empty())
        return;

    // Only the bytes that held packets are logged: the saved log reopens with exactly the
    // rows shown.
    if (!fitsInLog(reply.logSize)) {
        emit messageUp(tr("Ответ не помещается в журнал и отброшен (%1 байт)").arg(reply.logSize),
                       logFileName());
        return;
    }
    rawData.append(reply.logData, int(reply.logSize));
    modified = true;
    setWindowModified(true);

    pendingRows.insert(pendingRows.end(), packets.begin(), packets.end());
    packets.clear();
    placePendingRows(rowsPerTurn);
    keepWithinBudget();
}

void PacketsForm::placePendingRows(std::size_t most)
{
    const std::size_t count = std::min(most, pendingRows.size());
    if (count) {
        PacketList slice(pendingRows.begin(), pendingRows.begin() + std::ptrdiff_t(count));
        pendingRows.erase(pendingRows.begin(), pendingRows.begin() + std::ptrdiff_t(count));
        placePacketsInTable(slice);
        deletePackets(slice);
    }
    if (pendingRows.empty())
        pendingTimer.stop();
    else
        pendingTimer.start();
}

void PacketsForm::placeAllPendingRows()
{
    placePendingRows(pendingRows.size());
}

void PacketsForm::dropPendingTail()
{
    for (const PacketIntake::Message &message : intake.restart().messages)
        emit messageUp(message.text, logFileName());
}

namespace {

// A byte array holds a little under 2 GiB.
const qint64 largestLog = std::numeric_limits<int>::max() - 64;
// Two of the longest answers the polling thread gathers may still be on their way when the
// window pauses.
const qint64 logHeadroom = 2 * qint64(ZVBCommunicationThread::maxAnswerBytes);
// A table row costs about ten times its logged bytes; the window stops before the free
// memory falls below this.
qint64 memoryReserve(qint64 total)
{
    return std::max<qint64>(qint64(512) << 20, total / 10);
}

// MemAvailable and MemTotal of /proc/meminfo in bytes; -1 where there is none.
void systemMemory(qint64 &available, qint64 &total)
{
    available = total = -1;
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (!meminfo.open(QIODevice::ReadOnly))
        return;
    const QList<QByteArray> lines = meminfo.read(4096).split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 2)
            continue;
        if (fields[0] == "MemAvailable:")
            available = fields[1].toLongLong() * 1024;
        else if (fields[0] == "MemTotal:")
            total = fields[1].toLongLong() * 1024;
    }
}

QString megabytes(qint64 bytes)
{
    return QString::number(double(bytes) / (1024 * 1024), 'f', 0);
}

} // namespace

qint64 PacketsForm::defaultLogBudget()
{
    return largestLog - logHeadroom;
}

bool PacketsForm::fitsInLog(std::size_t bytes) const
{
    return qint64(rawData.size()) + qint64(bytes) <= largestLog;
}

void PacketsForm::keepWithinBudget()
{
    if (!commThread || !ui->playCheckBox->isChecked())
        return;
    QString why;
    qint64 available, total;
    systemMemory(available, total);
    if (rawData.size() >= logBudget) {
        why = tr("Приём остановлен: журнал занял %1 МБ из %2 МБ допустимых, сохраните его")
                  .arg(megabytes(rawData.size()), megabytes(logBudget));
    } else if (available >= 0 && available < memoryReserve(total)) {
        why =
            tr("Приём остановлен: свободной памяти осталось %1 МБ (журнал %2 МБ), сохраните журнал")
                .arg(megabytes(available), megabytes(rawData.size()));
    } else {
        return;
    }
    ui->playCheckBox->setChecked(false);
    emit messageUp(why, logFileName());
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

void PacketsForm::placePacketsInTable(std::vector<BasicPacket *> &arrPackets)
{
    ui->tableWidget->setRowSorting(false);
    const int firstRow = ui->tableWidget->rowCount();
    ui->tableWidget->appendRows(arrPackets);
    findBar->rowsAppended(firstRow);
    if (ui->autoScrollCheckBox->isChecked())
        ui->tableWidget->scrollToBottom();
}

void PacketsForm::on_tableWidget_cellDoubleClicked(int row, int column)
{
    if (column != PacketRow::DescriptionColumn)
        return;
    QTableWidgetItem *descriptionItem = ui->tableWidget->item(row, PacketRow::DescriptionColumn);
    QTableWidgetItem *idItem = ui->tableWidget->item(row, PacketRow::IdColumn);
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
    placeAllPendingRows();
    if (checked) {
        if (commThread) {
            commThread->enablePolling();
            emit messageUp(tr("Приём данных возобновлён"), logFileName());
        }
        ui->tableWidget->setRowSorting(false);
    } else {
        // A closing window is not sorted: it is usually gone a moment later, and sorting a
        // day's rows would hold the close up. It is sorted if it stays open.
        if (!closing)
            ui->tableWidget->setRowSorting(true);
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

    // Read as zvb-dump reads a log, and nothing dropped without a word.
    PacketList packets;
    PacketStream stream(PacketStream::Joining::File);
    const PacketStream::Result result = stream.feed(rawData.constData(), rawData.size(), packets);
    if (!result.error.empty())
        emit messageUp(QString::fromUtf8(result.error.c_str()), logFileName());
    if (result.droppedNotArray)
        emit messageUp(PacketIntake::notPacketText(result.droppedNotArray), logFileName());
    if (const std::size_t cut = stream.reset() + result.droppedOversized)
        emit messageUp(PacketIntake::cutText(cut), logFileName());
    placePacketsInTable(packets);
    QApplication::restoreOverrideCursor();
    deletePackets(packets);
    // A whole log's packets are gone at once; their memory goes back rather than waiting for
    // packets that a file window never makes again.
    packetpool::trim();

    emit messageUp(tr("Файл %1 открыт").arg(path), logFileName());
    return true;
}

bool PacketsForm::writeLogFile(const QString &fileName)
{
    // A copy: saveLog passes logFilePath itself, which setLogFilePath changes, and the
    // message names the path as passed in.
    const QString path = fileName;
    // What is saved is what is shown.
    placeAllPendingRows();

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
    closing = true;
    ui->playCheckBox->setChecked(false);
    const bool close = askToSave();
    closing = false;
    if (close) {
        event->accept();
    } else {
        // Paused and open: sorted as a pause sorts.
        if (!ui->playCheckBox->isChecked() && !ui->tableWidget->rowSorting())
            ui->tableWidget->setRowSorting(true);
        event->ignore();
    }
}
