#pragma once

#include "logfileio.h"
#include "packetstream.h"
#include "pcapwriter.h"
#include "recordformatter.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <string>
#include <vector>

class PacketsForm;

// "Файл → Экспорт...": the rows a device window shows at the command (those the find bar
// leaves, or all of them), in the order they arrived, as zvb-dump writes the same packets:
// csv with its columns, or a pcapng capture through its capture writer.
//
// The table keeps no packet, so the window's log is decoded again, a slice at a time with the
// event loop run in between, and each packet is paired with the row made of it; the packets
// the port filters kept out of the table have none. A day's rows hold the window up no longer
// than a slice. The file is written beside its name and renamed over it when whole, as a log
// is saved, so a failed export leaves nothing half written.
class LogExport : public QObject {
    Q_OBJECT

public:
    enum Format { Csv, Pcapng };

    // Takes the rows `form` shows now; lives as long as the window, or until it is done.
    explicit LogExport(PacketsForm *form);
    ~LogExport() override;

    // The format a file name asks for by its suffix, else the one of the dialog's filter.
    static Format formatOf(const QString &path, const QString &filter);
    // The dialog's filters, the first one for Csv.
    static QStringList nameFilters();

    int rowCount() const { return rows; }
    QString path() const { return filePath; }
    bool isRunning() const { return running; }
    // How long a slice is written before the event loop runs; tests set a short one.
    void setSliceTime(int msecs) { sliceNsecs = qint64(msecs) * 1000 * 1000; }

    // Starts writing the rows to `path`; false with the reason when no file can be made there.
    bool start(const QString &path, Format format, QString &reason);

signals:
    // The file holds the rows.
    void finished(int rows);
    // Nothing was written: the reason, in the system's words.
    void failed(QString reason);
    // The window closed before the rows were written; nothing was.
    void abandoned();

private:
    void writeSlice();
    bool flush(QString &reason);
    void fail(const QString &reason);

    QPointer<PacketsForm> form;
    // By record: whether the row was shown at the command.
    std::vector<bool> wanted;
    int rows = 0;
    int lastWanted = -1;
    // The next record to pair with a packet.
    int cursor = 0;
    // The log as it was at the command; it only grows.
    qint64 logEnd = 0;
    qint64 logPosition = 0;
    PacketStream stream{PacketStream::Joining::File};
    Format format = Csv;
    std::unique_ptr<RecordFormatter> formatter;
    PcapWriter pcap;
    std::string out;
    logfileio::FileReplacement file;
    QString filePath;
    bool running = false;
    qint64 sliceNsecs = 20 * 1000 * 1000;
};
