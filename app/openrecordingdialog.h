#pragma once

#include "recordeddevices.h"
#include "recordingfolder.h"

#include <QDialog>
#include <QKeyEvent>
#include <QList>
#include <QString>

namespace Ui {
class OpenRecordingDialog;
}

// Chooses what "Открыть запись..." opens: a recorder's folder, one of the devices its file
// names show, each with the times of its first and last events, and a time range of it.
class OpenRecordingDialog : public QDialog {
    Q_OBJECT

public:
    explicit OpenRecordingDialog(QWidget *parent = nullptr);
    ~OpenRecordingDialog() override;

    // Lists the folder's devices and takes the first one.
    void setFolder(const QString &folder);
    // The chosen device's files and the range: from the start of the "С" second to the end
    // of the "по" second.
    RecordingSelection selection() const;

protected:
    void keyPressEvent(QKeyEvent *event) override;

private slots:
    void on_browseButton_clicked();
    void on_folderLineEdit_editingFinished();
    void on_deviceTableWidget_itemSelectionChanged();
    void on_wholeRangeButton_clicked();
    void updateRange();

private:
    const RecordedDevice *currentDevice() const;
    void showDevices();

    Ui::OpenRecordingDialog *ui;
    FolderListing listing;
    QList<RecordedDevice> devices;
    QString listedFolder;
};
