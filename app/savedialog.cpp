/*
 * Runs a modal save dialog whose default suffix is kept in step with the selected name filter.
 */
#include "savedialog.h"

#include <QFileDialog>
#include <QRegularExpression>

namespace {

// "csv" of "CSV (*.csv)"; empty for "Все файлы (*)".
QString suffixOf(const QString &filter)
{
    // Only the first pattern counts: "(*.txt *.log)" gives "txt". No match leaves the capture
    // empty, and then no suffix is added.
    static const QRegularExpression pattern(QStringLiteral("\\*\\.(\\w+)"));
    return pattern.match(filter).captured(1);
}

} // namespace

QString askFileToWrite(QWidget *parent, const QString &caption, const QString &path,
                       const QStringList &filters, QString *chosenFilter)
{
    QFileDialog dialog(parent, caption, path);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilters(filters);
    // filterSelected reports only later choices, so the first filter's suffix is set here.
    dialog.setDefaultSuffix(suffixOf(filters.value(0)));
    QObject::connect(
        &dialog, &QFileDialog::filterSelected, &dialog,
        [&dialog](const QString &filter) { dialog.setDefaultSuffix(suffixOf(filter)); });
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    if (chosenFilter)
        *chosenFilter = dialog.selectedNameFilter();
    return dialog.selectedFiles().first();
}
