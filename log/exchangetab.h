#pragma once

#include "exchanges.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

class BasicPacket;
class ExchangeList;
class ExchangeModel;
class FindBar;
class PacketTable;
class QAction;
class QBoxLayout;
class QCheckBox;
class QTabWidget;
class QTableView;

// The "Обмены" tab of a device window: both sides of every Modbus exchange in the window's
// rows, paired as the rows are kept (from the frame the rows decoded, not decoded again), a row
// an exchange. Live windows decide an exchange when its transaction id comes again or 10 s
// after its last part (by the events' clock after each batch, by the wall clock while the
// device is quiet); a file window decides the rest when its log is read.
//
// Enter or a double-click on an exchange selects its packets in "Журнал"; the journal's
// context menu goes from a packet to its exchange and to its answer or request.
class ExchangeTab : public QWidget {
    Q_OBJECT

public:
    // A page of the window's form; attach() gives it its rows.
    explicit ExchangeTab(QWidget *parent = nullptr);
    ~ExchangeTab() override;

    // Pairs the rows `table` keeps from now on. The find bar moves to the tab shown in `tabs`,
    // above its table, and filters both; `follow` is the journal's auto-scroll box.
    void attach(PacketTable *table, bool live, QTabWidget *tabs, QBoxLayout *journalLayout,
                FindBar *bar, QCheckBox *follow);

    ExchangeModel *model() const { return exchangeModel; }
    QTableView *view() const { return tableView; }
    const ExchangeList &exchanges() const;
    // Decided exchanges by status, and those still waiting for a part.
    const std::array<std::uint64_t, exchangeStatusCount> &counts() const;
    std::size_t openCount() const;

    // A file window's log is read: what is still open is decided.
    void logEnded();
    // While a live window's reception is paused the clock decides nothing: the parts missing
    // may be in the replies it has not asked for yet.
    void setReceiving(bool on);

    QAction *exchangeOfRowAction() const { return exchangeAction; }
    QAction *counterpartAction() const { return answerAction; }

    // The benchmarks open a log without pairing, as an anchor.
    static void setPairing(bool on);

public slots:
    // Selects the exchange's packets in the journal and shows them.
    void showPackets(std::uint32_t exchange);
    // Selects the exchange of a journal record in this tab.
    void showExchangeOf(int record);
    // Selects a request's answer (a response's request) in the journal.
    void showCounterpart(int record);

signals:
    // Exchanges [first, last) of the list were decided and shown.
    void exchangesDecided(std::uint32_t first, std::uint32_t last);
    // The counts changed.
    void countsChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void recordAppended(int record, const BasicPacket &packet);
    void rowsAppended();
    void quietTick();
    void showDecided();
    void updateActions();
    int currentRecord() const;
    // The answer of a request, the request of an answer (this side first); -1 for none.
    int counterpartOf(int record) const;
    void selectJournalRecords(std::vector<int> records);
    void fitColumns();

    PacketTable *table = nullptr;
    // The journal's page goes first when the window is destroyed.
    QPointer<PacketTable> tableAlive;
    QWidget *journalPage = nullptr;
    QTabWidget *tabs = nullptr;
    FindBar *findBar = nullptr;
    QCheckBox *followBox = nullptr;
    ExchangeModel *exchangeModel = nullptr;
    QTableView *tableView;
    std::unique_ptr<ExchangeBuilder> builder;
    bool live = false;
    bool receiving = true;
    std::int64_t newestMsecs = 0;
    bool anyEvent = false;
    QElapsedTimer sinceNewest;
    QTimer quietTimer;
    QAction *exchangeAction = nullptr;
    QAction *answerAction = nullptr;
    QAction *packetsAction;
    // What was selected when the filter changed the rows.
    std::uint32_t keptCurrent = UINT32_MAX;
    std::vector<std::uint32_t> keptSelection;
};
