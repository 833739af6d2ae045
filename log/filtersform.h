#pragma once

#include <QDialog>
#include <QString>

class PacketsForm;

namespace Ui {
class filtersform;
}

// The port filter of one device window; a child of that window, deleted on close.
class FiltersForm : public QDialog {
    Q_OBJECT

public:
    explicit FiltersForm(PacketsForm *form);
    ~FiltersForm() override;

signals:
    void messageUp(QString message, QString tilte);

private slots:
    void on_applyButton_clicked();

private:
    Ui::filtersform *ui;
    PacketsForm *packetsForm;
};
