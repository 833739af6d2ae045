#pragma once

#include <QList>
#include <QObject>

// What a device window announces besides its own signal. The signals live on an object of
// their own so that the window's meta-object keeps its one signal and five slots in their
// order (`messageUp` first, the slots after it).
class PacketsFormChanges : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

signals:
    void pausedChanged(bool paused);
    // Rows were added to the journal (or all of them taken away).
    void rowCountChanged();
    // A find shows other rows, or ended.
    void shownRowsChanged();
    // Rows and their records [firstRow, firstRow + count) were added.
    void rowsAppended(int firstRow, int count);
    void exchangeCountsChanged();
    void portFilterChanged(QList<quint16> ports);
};
