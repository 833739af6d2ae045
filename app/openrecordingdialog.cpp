/*
 * Lets the user choose a folder, a device in it and a time span, and packs the choice into a
 * RecordingSelection. A folder enters through setFolder(), which fills `listing` and `devices`;
 * showDevices() then rebuilds the table, and a row's selection resets the range and ends in
 * updateRange(). Row numbers are indexes into `devices`, so the list and the table must change
 * together. updateRange() is where the info text and the state of the Open button are decided, and
 * selection() relies on that button having been enabled.
 */
#include "openrecordingdialog.h"
#include "ui_openrecordingdialog.h"

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QPushButton>
#include <QSettings>
#include <QTableWidgetItem>

namespace {

// The values index the `cells` array in showDevices(), so the order here and there must stay the
// same.
enum Column { DeviceColumn, FilesColumn, SizeColumn, FirstColumn, LastColumn };

const char folderKey[] = "recording_folder";

// An empty optional stands for a device whose files hold no event; a time is shown in the local
// time zone.
QString shownTime(const std::optional<qint64> &msecs)
{
    if (!msecs)
        return OpenRecordingDialog::tr("нет событий");
    return QDateTime::fromMSecsSinceEpoch(*msecs).toString(
        QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz"));
}

// The edits show whole seconds.
QDateTime toSecond(qint64 msecs)
{
    // The double remainder rounds down before 1970 too: for -1 it is 999, which gives -1000, while
    // a plain % would give 0. After 1970 it simply cuts, 5700 to 5000.
    return QDateTime::fromMSecsSinceEpoch(msecs - ((msecs % 1000) + 1000) % 1000);
}

} // namespace

OpenRecordingDialog::OpenRecordingDialog(QWidget *parent)
    : QDialog(parent), ui(new Ui::OpenRecordingDialog)
{
    // setupUi() also connects the on_<object>_<signal> slots by name, so renaming such a slot or
    // its widget drops the connection without a compile error.
    ui->setupUi(this);
    setFixedSize(size());
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    ui->buttonBox->button(QDialogButtonBox::Open)->setText(tr("Открыть"));
    ui->buttonBox->button(QDialogButtonBox::Cancel)->setText(tr("Отмена"));

    QHeaderView *header = ui->deviceTableWidget->horizontalHeader();
    header->setSectionResizeMode(DeviceColumn, QHeaderView::Stretch);
    for (int column : {FilesColumn, SizeColumn, FirstColumn})
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    // Off, so that the last column obeys its own resize mode and the device column alone takes the
    // spare width.
    header->setStretchLastSection(false);
    header->setSectionResizeMode(LastColumn, QHeaderView::ResizeToContents);

    // updateRange() does not follow the naming pattern that setupUi() connects, so both edits are
    // wired by hand.
    connect(ui->sinceDateTimeEdit, &QDateTimeEdit::dateTimeChanged, this,
            &OpenRecordingDialog::updateRange);
    connect(ui->untilDateTimeEdit, &QDateTimeEdit::dateTimeChanged, this,
            &OpenRecordingDialog::updateRange);

    // A stored folder that has since gone is passed over without an error. showDevices() runs in
    // that case too, because it sets the hint text and disables the Open button.
    QSettings settings(QCoreApplication::organizationName(), QCoreApplication::applicationName());
    const QString folder = settings.value(folderKey).toString();
    if (!folder.isEmpty() && QFileInfo(folder).isDir())
        setFolder(folder);
    else
        showDevices();
}

OpenRecordingDialog::~OpenRecordingDialog()
{
    delete ui;
}

void OpenRecordingDialog::keyPressEvent(QKeyEvent *event)
{
    // Enter in the folder's line lists the folder (the line did that already); it does not
    // open the recording at once.
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && ui->folderLineEdit->hasFocus()) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void OpenRecordingDialog::on_browseButton_clicked()
{
    const QString folder =
        QFileDialog::getExistingDirectory(this, tr("Папка записи"), ui->folderLineEdit->text());
    if (!folder.isEmpty())
        setFolder(folder);
}

void OpenRecordingDialog::on_folderLineEdit_editingFinished()
{
    // editingFinished comes on Enter and again when the line loses focus. Without the comparison
    // the second one would list the folder again and throw away the row and range chosen in
    // between.
    if (ui->folderLineEdit->text() != listedFolder)
        setFolder(ui->folderLineEdit->text());
}

void OpenRecordingDialog::setFolder(const QString &folder)
{
    listedFolder = folder;
    ui->folderLineEdit->setText(folder);
    listing = folder.isEmpty() ? FolderListing() : listFolder(folder);
    // This replaces the list that currentDevice() points into, so no pointer from it may be kept
    // across a setFolder() call.
    devices = recordedDevices(listing);
    // A folder is remembered only when it could be listed, so a mistyped path does not replace the
    // last good one. It is stored as an absolute path because a relative one would depend on the
    // directory the program starts in.
    if (!folder.isEmpty() && listing.error.isEmpty()) {
        QSettings settings(QCoreApplication::organizationName(),
                           QCoreApplication::applicationName());
        settings.setValue(folderKey, QDir(folder).absolutePath());
    }
    showDevices();
}

void OpenRecordingDialog::showDevices()
{
    QTableWidget *table = ui->deviceTableWidget;
    {
        // Keeps itemSelectionChanged from running the range code while the rows are half built;
        // the block ends before a row is selected.
        const QSignalBlocker blocker(table);
        table->setRowCount(0);
        table->setRowCount(devices.size());
        for (int row = 0; row < devices.size(); ++row) {
            const RecordedDevice &device = devices[row];
            const QString cells[] = {device.name, QString::number(device.files.size()),
                                     QString::number(double(device.bytes) / (1024 * 1024), 'f', 1),
                                     shownTime(device.first), shownTime(device.last)};
            for (int column = DeviceColumn; column <= LastColumn; ++column) {
                auto *item = new QTableWidgetItem(cells[column]);
                if (column != DeviceColumn)
                    item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
                table->setItem(row, column, item);
            }
        }
    }
    if (!devices.isEmpty())
        table->selectRow(0);
    // Called directly because an empty table selects nothing and so sends no signal, yet the text
    // and buttons must still be updated. After selectRow() it may be a second run, with the same
    // result.
    on_deviceTableWidget_itemSelectionChanged();
}

// Null when no row is selected. The pointer leads into `devices` and holds until the next
// setFolder().
const RecordedDevice *OpenRecordingDialog::currentDevice() const
{
    const QList<QTableWidgetItem *> selected = ui->deviceTableWidget->selectedItems();
    if (selected.isEmpty())
        return nullptr;
    const int row = selected.first()->row();
    return row >= 0 && row < devices.size() ? &devices[row] : nullptr;
}

void OpenRecordingDialog::on_deviceTableWidget_itemSelectionChanged()
{
    on_wholeRangeButton_clicked();
}

void OpenRecordingDialog::on_wholeRangeButton_clicked()
{
    const RecordedDevice *device = currentDevice();
    if (device && device->first && device->last) {
        // Without the blockers the first setDateTime() would run updateRange() on the new start
        // and the old end; the call below runs it once, on both. A device without events leaves
        // the edits as they were, and updateRange() disables them.
        const QSignalBlocker since(ui->sinceDateTimeEdit);
        const QSignalBlocker until(ui->untilDateTimeEdit);
        // Sorted, so a first event stamped later than the last still gives a valid range.
        ui->sinceDateTimeEdit->setDateTime(toSecond(std::min(*device->first, *device->last)));
        ui->untilDateTimeEdit->setDateTime(toSecond(std::max(*device->first, *device->last)));
    }
    updateRange();
}

void OpenRecordingDialog::updateRange()
{
    const RecordedDevice *device = currentDevice();
    const bool haveEvents = device && device->first && device->last;
    ui->sinceDateTimeEdit->setEnabled(haveEvents);
    ui->untilDateTimeEdit->setEnabled(haveEvents);
    ui->wholeRangeButton->setEnabled(haveEvents);

    QStringList lines;
    // The first obstacle found is the one shown. The order matters: the last branch uses
    // device->name and is reached only after `!device` has been ruled out.
    if (listedFolder.isEmpty()) {
        lines << tr("Выберите папку, в которую пишет zvb-record.");
    } else if (!listing.error.isEmpty()) {
        lines << tr("Не удалось прочитать папку %1: %2").arg(listedFolder, listing.error);
    } else if (devices.isEmpty()) {
        lines << tr("В папке %1 нет записей zvb-record (файлов "
                    "<прибор>-<ггггММдд-ччммсс>.zvb)")
                     .arg(listedFolder);
    } else if (!device) {
        lines << tr("Выберите прибор.");
    } else if (!haveEvents) {
        lines << tr("В файлах прибора %1 нет событий.").arg(device->name);
    }
    // Equal ends are allowed: they choose that one second.
    const bool ordered = ui->sinceDateTimeEdit->dateTime() <= ui->untilDateTimeEdit->dateTime();
    if (haveEvents && !ordered)
        lines << tr("Начало промежутка позже его конца.");
    if (haveEvents && ordered)
        lines << tr("Будут прочитаны файлы прибора %1, в которых есть события этого "
                    "промежутка (всего файлов %2, %3 МБ).")
                     .arg(device->name)
                     .arg(device->files.size())
                     .arg(QString::number(double(device->bytes) / (1024 * 1024), 'f', 1));
    // Skipped files are listed whatever the state above, so a folder that seems empty also shows
    // why.
    for (const QString &skipped : listing.skipped)
        lines << tr("Пропущен %1").arg(skipped);
    ui->infoLabel->setText(lines.join(QLatin1Char('\n')));
    // selection() checks neither the order of the ends nor the presence of events, so this button
    // is what keeps such a choice from being accepted.
    ui->buttonBox->button(QDialogButtonBox::Open)->setEnabled(haveEvents && ordered);
}

RecordingSelection OpenRecordingDialog::selection() const
{
    RecordingSelection chosen;
    chosen.folder = listedFolder;
    const RecordedDevice *device = currentDevice();
    // Without a device only the folder is filled in.
    if (!device)
        return chosen;
    chosen.device = device->name;
    // The device's whole file list goes along, not narrowed to the range.
    for (const RecordingFile &file : device->files)
        chosen.files << file.path;
    chosen.since =
        toSecond(ui->sinceDateTimeEdit->dateTime().toMSecsSinceEpoch()).toMSecsSinceEpoch();
    // The end moves one second on, to cover the second shown: with both edits at 10:00:05 the
    // range runs from 10:00:05.000 to 10:00:06.000, so an event at 10:00:05.700 is inside.
    chosen.until =
        toSecond(ui->untilDateTimeEdit->dateTime().toMSecsSinceEpoch()).toMSecsSinceEpoch() + 1000;
    return chosen;
}
