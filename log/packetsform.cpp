#include "packetsform.h"
#include "ui_packetsform.h"

#include "basicevent.h"
#include "columnwidths.h"
#include "connectionstate.h"
#include "dateformatdelegate.h"
#include "eventconnection.h"
#include "eventtcprequest.h"
#include "exchangetab.h"
#include "findbar.h"
#include "logfileio.h"
#include "memorybudget.h"
#include "modbustooltip.h"
#include "packetpool.h"
#include "packetrow.h"
#include "packettable.h"
#include "packettype.h"
#include "recordeddevices.h"
#include "recordingreader.h"
#include "responsegeneric.h"
#include "rowcopy.h"
#include "rowdetailskey.h"
#include "zvbcommunicationthread.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSpacerItem>
#include <QTableWidgetItem>

#include <malloc.h>

#include <algorithm>
#include <exception>
#include <limits>

namespace {
// About 4 ms of placing rows: a reply of 20,000 events takes ten turns.
const std::size_t rowsPerTurn = 2048;
// An open of a recording that takes longer than this shows its progress.
int recordingProgressDelay = 1000;
// What pausing or saving places at once, well within a step a user waits for; a longer
// backlog keeps to its slices.
const std::size_t defaultRowsAtOnce = 16 * rowsPerTurn;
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
    : QWidget(parent),
      ui(new Ui::PacketsForm),
      commThread(thread),
      modified(true),
      unnamed(false),
      rowsAtOnce(defaultRowsAtOnce)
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
    connect(
        new RowDetailsKey(ui->tableWidget), &RowDetailsKey::detailsAsked, this,
        [this](int row) { on_tableWidget_cellDoubleClicked(row, PacketRow::DescriptionColumn); });

    pendingTimer.setSingleShot(true);
    pendingTimer.setInterval(0);
    connect(&pendingTimer, &QTimer::timeout, this, [this] { placePendingRows(rowsPerTurn); });
}

PacketsForm::PacketsForm(QWidget *parent)
    : QWidget(parent), ui(new Ui::PacketsForm), rowsAtOnce(defaultRowsAtOnce)
{
    initLogResources();
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    ui->playCheckBox->setEnabled(false);
    ui->autoScrollCheckBox->setEnabled(false);
    setupTable();
    connect(
        new RowDetailsKey(ui->tableWidget), &RowDetailsKey::detailsAsked, this,
        [this](int row) { on_tableWidget_cellDoubleClicked(row, PacketRow::DescriptionColumn); });
}

PacketsForm::~PacketsForm()
{
    for (std::size_t i = pendingHead; i < pendingRows.size(); ++i)
        delete pendingRows[i];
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
    // The rows' frames are read where the log holds them.
    ui->tableWidget->setLogBytes(&rawData);
    findBar = new FindBar(ui->tableWidget, this);
    ui->verticalLayout->insertWidget(0, findBar);
    new RowCopy(ui->tableWidget);
    table->addAction(findBar->findAction());
    exchangeTab = ui->exchangeTab;
    exchangeTab->attach(ui->tableWidget, commThread != nullptr, ui->tabWidget, ui->verticalLayout,
                        findBar, ui->autoScrollCheckBox);

    PacketsFormChanges *changed = changesObject;
    QAbstractItemModel *model = table->model();
    connect(model, &QAbstractItemModel::rowsInserted, changed,
            &PacketsFormChanges::rowCountChanged);
    connect(model, &QAbstractItemModel::rowsRemoved, changed, &PacketsFormChanges::rowCountChanged);
    connect(model, &QAbstractItemModel::modelReset, changed, &PacketsFormChanges::rowCountChanged);
    connect(ui->tableWidget, &PacketTable::rowsAppended, changed,
            &PacketsFormChanges::rowsAppended);
    connect(findBar, &FindBar::matchesChanged, changed, &PacketsFormChanges::shownRowsChanged);
    connect(exchangeTab, &ExchangeTab::countsChanged, changed,
            &PacketsFormChanges::exchangeCountsChanged);
}

bool PacketsForm::isPaused() const
{
    return commThread && !ui->playCheckBox->isChecked();
}

int PacketsForm::rowCount() const
{
    return ui->tableWidget->rowCount();
}

bool PacketsForm::isFinding() const
{
    return findBar->isFinding();
}

int PacketsForm::shownRowCount() const
{
    return findBar->isFinding() ? findBar->matchCount() : rowCount();
}

std::vector<int> PacketsForm::shownRecords() const
{
    const PacketTable *table = ui->tableWidget;
    // Asking each row whether it is hidden costs a search a row; most often none is.
    const bool anyHidden = table->verticalHeader()->hiddenSectionCount() > 0;
    const int rows = table->rowCount();
    std::vector<int> records;
    records.reserve(std::size_t(rows));
    for (int row = 0; row < rows; ++row) {
        if (anyHidden && table->isRowHidden(row))
            continue;
        const int record = table->recordAt(row);
        if (record >= 0)
            records.push_back(record);
    }
    return records;
}

const PacketRows &PacketsForm::rows() const
{
    return ui->tableWidget->rows();
}

const ModbusStats &PacketsForm::modbusStats() const
{
    return ui->tableWidget->modbusStats();
}

const std::array<std::uint64_t, exchangeStatusCount> &PacketsForm::exchangeCounts() const
{
    return exchangeTab->counts();
}

std::size_t PacketsForm::openExchangeCount() const
{
    return exchangeTab->openCount();
}

void PacketsForm::setPortFilter(const QList<quint16> &ports)
{
    if (ports == excludedPorts)
        return;
    excludedPorts = ports;
    emit changesObject->portFilterChanged(excludedPorts);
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
    const std::size_t count = std::min(most, pendingCount());
    if (count) {
        const auto first = pendingRows.begin() + std::ptrdiff_t(pendingHead);
        PacketList slice(first, first + std::ptrdiff_t(count));
        pendingHead += count;
        if (pendingHead == pendingRows.size()) {
            pendingRows.clear();
            pendingHead = 0;
        } else if (pendingHead >= pendingRows.size() / 2 && pendingHead >= defaultRowsAtOnce) {
            // The placed front goes now and then, never a slice at a time.
            pendingRows.erase(pendingRows.begin(),
                              pendingRows.begin() + std::ptrdiff_t(pendingHead));
            pendingHead = 0;
        }
        // Rows received before a pause are shown as the pause left the table: sorting stays
        // on, and the table is sorted again once the last of them is in.
        const bool paused = commThread && !ui->playCheckBox->isChecked();
        if (paused)
            appendToTable(slice);
        else
            placePacketsInTable(slice);
        deletePackets(slice);
    }
    if (pendingCount()) {
        pendingTimer.start();
        return;
    }
    pendingTimer.stop();
    // What follows the last row of a backlog takes a turn of its own each: sorting a day's
    // rows, and giving a long backlog's packets back to the system rather than keeping them
    // for as many again.
    const bool sort =
        count && commThread && !ui->playCheckBox->isChecked() && ui->tableWidget->rowSorting();
    const bool trim = pendingRows.capacity() > defaultRowsAtOnce;
    if (trim)
        PacketList().swap(pendingRows);
    // The packets' slabs, then what growing the table's arrays row by row left free.
    auto release = [this] {
        packetpool::trim();
        QTimer::singleShot(0, this, [] { malloc_trim(0); });
    };
    if (sort) {
        QTimer::singleShot(0, this, [this, trim, release] {
            if (!pendingCount() && commThread && !ui->playCheckBox->isChecked()
                && ui->tableWidget->rowSorting())
                ui->tableWidget->setRowSorting(true);
            if (trim)
                QTimer::singleShot(0, this, release);
        });
    } else if (trim) {
        QTimer::singleShot(0, this, release);
    }
}

void PacketsForm::placeShortBacklog()
{
    if (pendingCount() <= rowsAtOnce)
        placePendingRows(rowsAtOnce);
}

void PacketsForm::dropPendingTail()
{
    for (const PacketIntake::Message &message : intake.restart().messages)
        emit messageUp(message.text, logFileName());
}

namespace {

QString megabytes(qint64 bytes)
{
    return QString::number(double(bytes) / (1024 * 1024), 'f', 0);
}

} // namespace

qint64 PacketsForm::defaultLogBudget()
{
    return MemoryBudget::defaultLogBudget();
}

bool PacketsForm::fitsInLog(std::size_t bytes) const
{
    return MemoryBudget::fitsInLog(rawData.size(), bytes);
}

void PacketsForm::keepWithinBudget()
{
    if (!commThread || !ui->playCheckBox->isChecked())
        return;
    const MemoryBudget::SystemMemory memory = MemoryBudget::read();
    QString why;
    switch (budget.check(rawData.size(), memory)) {
    case MemoryBudget::Verdict::Keep:
        return;
    case MemoryBudget::Verdict::LogFull:
        why = tr("Приём остановлен: журнал занял %1 МБ из %2 МБ допустимых, сохраните его")
                  .arg(megabytes(rawData.size()), megabytes(budget.logLimit()));
        break;
    case MemoryBudget::Verdict::MemoryLow:
        why =
            tr("Приём остановлен: свободной памяти осталось %1 МБ (журнал %2 МБ), сохраните журнал")
                .arg(megabytes(memory.available), megabytes(rawData.size()));
        break;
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
    appendToTable(arrPackets);
}

void PacketsForm::appendToTable(PacketList &packets)
{
    const int firstRow = ui->tableWidget->rowCount();
    ui->tableWidget->appendRows(packets);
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
    placeShortBacklog();
    exchangeTab->setReceiving(checked);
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
    if (commThread)
        emit changesObject->pausedChanged(!checked);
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
    // Rows already shown keep their frames; those of the file are read in it.
    ui->tableWidget->setLogBytes(nullptr);
    const bool read = logfileio::readLog(path, rawData, reason);
    ui->tableWidget->setLogBytes(&rawData);
    if (!read) {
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
    exchangeTab->logEnded();
    QApplication::restoreOverrideCursor();
    deletePackets(packets);
    // A whole log's packets are gone at once; their memory goes back rather than waiting for
    // packets that a file window never makes again.
    packetpool::trim();

    emit messageUp(tr("Файл %1 открыт").arg(path), logFileName());
    return true;
}

void PacketsForm::setRecordingProgressDelay(int ms)
{
    recordingProgressDelay = ms;
}

bool PacketsForm::loadRecording(const RecordingSelection &selection)
{
    const QString stampFormat = QStringLiteral("yyyyMMdd-HHmmss");
    const QString shownFormat = QStringLiteral("dd.MM.yyyy hh:mm:ss");
    const QDateTime from = QDateTime::fromMSecsSinceEpoch(selection.since);
    const QDateTime to = QDateTime::fromMSecsSinceEpoch(selection.until - 1);
    // A name of its own for the log, which the recorder's names never take, so that a log
    // saved into the recorder's folder is not read as a part of the recording.
    logFilePath = QStringLiteral("%1_%2_%3.zvb")
                      .arg(selection.device, from.toString(stampFormat), to.toString(stampFormat));
    setWindowTitle(logFilePath + QLatin1String("[*]"));
    // The recorder's files hold these events already: the window asks nothing on closing, and
    // "Сохранить" asks where the one log goes.
    unnamed = true;
    modified = false;
    setWindowModified(false);

    RecordingReader reader(selection.files, selection.since, selection.until,
                           MemoryBudget::largestLog());
    const int steps = 1000;
    QProgressDialog progress(tr("Открывается запись %1...").arg(selection.device), tr("Отмена"), 0,
                             steps, window());
    progress.setWindowTitle(tr("Открыть запись"));
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(recordingProgressDelay);
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    progress.setValue(0);

    loadingRecording = true;
    recordingCancelled = false;
    bool cancelled = false;
    PacketList packets;
    auto report = [&] {
        for (const RecordingReader::Notice &notice : reader.takeNotices()) {
            QString text;
            switch (notice.kind) {
            case RecordingReader::Notice::CannotRead:
                text = tr("Не удалось прочитать файл %1: %2").arg(notice.path, notice.text);
                break;
            case RecordingReader::Notice::CutTail:
                text = notice.path + QLatin1String(": ")
                       + tr("Отброшен неполный пакет (%1 байт)").arg(notice.bytes);
                break;
            case RecordingReader::Notice::NotPacket:
                text = notice.path + QLatin1String(": ")
                       + tr("Отброшены данные, не являющиеся пакетами (%1 байт)").arg(notice.bytes);
                break;
            case RecordingReader::Notice::Damaged:
                text = notice.path + QLatin1String(": ")
                       + tr("значение длиннее %1 МБ, файл повреждён; дальше он не читается")
                             .arg(PacketStream::maxFileValue >> 20);
                break;
            case RecordingReader::Notice::DecodeError:
                text = notice.path + QLatin1String(": ") + notice.text;
                break;
            case RecordingReader::Notice::TooLarge:
                text = tr("Запись не помещается в окно (журнал занял %1 МБ); дальше она не "
                          "читается")
                           .arg(megabytes(qint64(notice.bytes)));
                break;
            }
            emit messageUp(text, logFileName());
        }
    };
    while (reader.next(packets, rawData)) {
        placePacketsInTable(packets);
        deletePackets(packets);
        report();
        const qint64 total = reader.totalBytes();
        progress.setValue(total > 0 ? int(reader.doneBytes() * steps / total) : 0);
        // Before the dialog shows, the windows still paint, but what the user does waits; once
        // it shows, it is modal and its "Отмена" is heard.
        QCoreApplication::processEvents(progress.isVisible() ? QEventLoop::AllEvents
                                                             : QEventLoop::ExcludeUserInputEvents);
        if (progress.wasCanceled() || recordingCancelled) {
            cancelled = true;
            break;
        }
    }
    report();
    exchangeTab->logEnded();
    loadingRecording = false;
    progress.hide();
    packetpool::trim();

    if (cancelled) {
        emit messageUp(tr("Открытие записи отменено"), logFileName());
        return false;
    }
    emit messageUp(tr("Запись %1 с %2 по %3 открыта: событий %4, прочитано файлов %5 из %6")
                       .arg(selection.device, from.toString(shownFormat), to.toString(shownFormat))
                       .arg(reader.events())
                       .arg(reader.filesRead())
                       .arg(selection.files.size()),
                   logFileName());
    return true;
}

bool PacketsForm::writeLogFile(const QString &fileName)
{
    // A copy: saveLog passes logFilePath itself, which setLogFilePath changes, and the
    // message names the path as passed in.
    const QString path = fileName;
    // What is saved is what is shown: the log holds every row received, also those still
    // being placed, which follow in a moment.
    placeShortBacklog();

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
    const QString fileName = QFileDialog::getSaveFileName(this, tr("Сохранить как"), logFilePath,
                                                          logfileio::nameFilters());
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
    // The window is not shown before its recording is read; a close of the main window
    // meanwhile cancels the reading, which then closes it.
    if (loadingRecording) {
        recordingCancelled = true;
        event->ignore();
        return;
    }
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
