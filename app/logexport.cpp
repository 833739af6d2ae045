/*
 * Writes the rows a window showed at construction by decoding its log a second time. The
 * constructor marks the wanted records and fixes the end of the log; start() opens the file and
 * puts any header into `out`. writeSlice() then runs from zero timers, moving `cursor` through the
 * records as decoded packets match them. A started export ends with finished() or failed() and
 * deletes itself, or with abandoned() if it is destroyed first.
 */
#include "logexport.h"

#include "logfileio.h"
#include "packetrow.h"
#include "packetrows.h"
#include "packetsform.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>

namespace {

// The log is decoded this much at a time: a slice ends between two of them.
const qint64 chunkBytes = 64 * 1024;
// What is formatted is written once it reaches this much.
const std::size_t flushBytes = 1 << 20;

// Whether a decoded packet is the one a record of the window was made of. Records keep the
// low 32 bits of the time and nothing of a packet that gets no cell.
bool sameRow(const PacketRow &packet, const PacketRow &record)
{
    // Both times are cut to 32 bits, so a packet time of 0x100000005 still matches a record that
    // holds 5.
    return packet.packetClass == record.packetClass && packet.id == record.id
           && std::uint32_t(packet.timeSec) == std::uint32_t(record.timeSec)
           && packet.timeMsec == record.timeMsec && packet.tcpPort == record.tcpPort
           && packet.rs485Port == record.rs485Port && packet.ipPort == record.ipPort
           && packet.address == record.address && packet.buffer == record.buffer;
}

} // namespace

LogExport::LogExport(PacketsForm *form) : QObject(form), form(form)
{
    setObjectName(QStringLiteral("logExport"));
    logEnd = form->logData().size();
    // Indexed by record, so the order of shownRecords() does not matter: 5, 2, 9 gives rows = 3
    // and lastWanted = 9. With no rows shown lastWanted stays -1 and the decoding loop is never
    // entered.
    wanted.assign(std::size_t(form->rows().size()), false);
    for (const int record : form->shownRecords()) {
        if (std::size_t(record) >= wanted.size())
            continue;
        wanted[std::size_t(record)] = true;
        ++rows;
        lastWanted = std::max(lastWanted, record);
    }
}

LogExport::~LogExport()
{
    // The file that was being written goes with it; what stood under the name stays.
    if (running)
        emit abandoned();
}

// The suffix is compared in lower case, and "pcap" also yields pcapng. For another suffix the
// filter decides, and one that is not the second of nameFilters(), such as an empty one, means
// Csv.
LogExport::Format LogExport::formatOf(const QString &path, const QString &filter)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("pcapng") || suffix == QLatin1String("pcap"))
        return Pcapng;
    if (suffix == QLatin1String("csv"))
        return Csv;
    return filter == nameFilters().value(1) ? Pcapng : Csv;
}

QStringList LogExport::nameFilters()
{
    return {tr("CSV (*.csv)"), tr("Захват pcapng (*.pcapng)")};
}

// On false the object is not deleted and emits nothing: the caller disposes of it. After true,
// writing begins from the event loop, so the caller can still use the object once this returns.
bool LogExport::start(const QString &path, Format exportFormat, QString &reason)
{
    if (!form) {
        reason = tr("окно закрыто");
        return false;
    }
    if (!file.open(path, reason))
        return false;
    filePath = path;
    format = exportFormat;
    if (format == Pcapng) {
        pcap.start(out, "zvb-tool");
    } else {
        formatter =
            std::make_unique<RecordFormatter>(DumpFormat::Csv, TimeDisplay::Absolute, false);
        out = formatter->header();
    }
    running = true;
    QTimer::singleShot(0, this, &LogExport::writeSlice);
    return true;
}

void LogExport::writeSlice()
{
    if (!running || !form)
        return;
    QElapsedTimer clock;
    clock.start();
    // Fetched anew in each slice, since a growing log may have moved its bytes in between.
    const QByteArray &log = form->logData();
    const PacketRows &records = form->rows();
    bool logEnds = false;
    while (cursor <= lastWanted && logPosition < logEnd && !logEnds) {
        // The last chunk may be shorter: 150000 bytes are fed as 65536, 65536 and 18928.
        const qint64 size = std::min(chunkBytes, logEnd - logPosition);
        PacketList packets;
        const PacketStream::Result fed =
            stream.feed(log.constData() + logPosition, std::int32_t(size), packets);
        logPosition += size;
        for (const BasicPacket *packet : packets) {
            if (cursor > lastWanted)
                break;
            const PacketRow row(*packet);
            // On a mismatch the cursor stays. With records A, C and packets A, B, C, packet B is
            // passed over and C is then compared with the same record and matches.
            if (!PacketRow::hasRow(row.type) || !sameRow(row, records.row(cursor)))
                continue;
            if (wanted[std::size_t(cursor)]) {
                if (format == Pcapng)
                    pcap.add(out, *packet);
                else
                    formatter->append(out, *packet);
            }
            // Moves past hidden records too: they must be paired as well, or the following packets
            // would be compared with the wrong record.
            ++cursor;
        }
        // The packets are raw pointers owned here, so they are freed before any of the returns
        // below.
        deletePackets(packets);
        // The window's rows end where its decoding ended.
        logEnds = !fed.error.empty() || fed.droppedNotArray;
        QString reason;
        if (out.size() >= flushBytes && !flush(reason))
            return fail(reason);
        // The clock is read between chunks, so a slice may overrun by the time one chunk takes.
        // The next slice resumes from the members `cursor`, `logPosition` and `stream`.
        if (clock.nsecsElapsed() >= sliceNsecs && cursor <= lastWanted && !logEnds) {
            QTimer::singleShot(0, this, &LogExport::writeSlice);
            return;
        }
    }

    QString reason;
    // The log ended with wanted rows still unpaired: the export fails rather than deliver a file
    // with rows missing.
    if (cursor <= lastWanted)
        return fail(tr("строки окна не найдены в его журнале"));
    if (!flush(reason))
        return fail(reason);
    if (!file.commit(reason))
        return fail(reason);
    // Cleared before the deletion, or the destructor would emit abandoned() after finished();
    // fail() does the same.
    running = false;
    emit finished(rows);
    deleteLater();
}

bool LogExport::flush(QString &reason)
{
    if (!file.write(out.data(), qint64(out.size()), reason))
        return false;
    out.clear();
    return true;
}

void LogExport::fail(const QString &reason)
{
    running = false;
    file.cancel();
    emit failed(reason);
    deleteLater();
}
