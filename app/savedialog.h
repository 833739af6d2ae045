#pragma once

#include <QString>
#include <QStringList>

class QWidget;

// Asks for a file to write with the save dialog, offering `filters` ("CSV (*.csv)"); a name
// typed without a suffix gets the one of the filter chosen, so that the dialog asks before
// replacing a file of that name. Returns the name, empty when cancelled; `chosenFilter`
// receives the filter chosen.
QString askFileToWrite(QWidget *parent, const QString &caption, const QString &path,
                       const QStringList &filters, QString *chosenFilter = nullptr);
