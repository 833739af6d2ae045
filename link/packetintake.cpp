/*
 * Turns the device's bytes into packets, user messages and counter steps: take() feeds the stream
 * and sorts its result into a Reply. The stream keeps an unfinished value between calls, so
 * replies must come in order, with restart() between connections. Both end in tell(), so listeners
 * see the Reply the caller gets. Other threads may read the atomic counters, but the stream and
 * the listener list have no lock and need one thread at a time.
 */
#include "packetintake.h"

#include "packettype.h"
#include "responsegeneric.h"

#include <QCoreApplication>
#include <QDateTime>

#include <utility>

PacketIntake::Reply::Reply(Reply &&other) noexcept
    : packets(std::move(other.packets)),
      logData(other.logData),
      logSize(other.logSize),
      decoded(other.decoded),
      messages(std::move(other.messages)),
      monitoring(other.monitoring)
{
    // Leaves the moved-from reply owning nothing, whatever the move left in its list; otherwise
    // both destructors could delete the same packets.
    other.packets.clear();
}

PacketIntake::Reply &PacketIntake::Reply::operator=(Reply &&other) noexcept
{
    if (this != &other) {
        // The packets held so far would leak once the list is overwritten. Without the self check,
        // assigning a reply to itself would delete its own packets here.
        deletePackets(packets);
        packets = std::move(other.packets);
        other.packets.clear();
        logData = other.logData;
        logSize = other.logSize;
        decoded = other.decoded;
        messages = std::move(other.messages);
        monitoring = other.monitoring;
    }
    return *this;
}

PacketIntake::Reply::~Reply()
{
    deletePackets(packets);
}

PacketIntake::PacketIntake()
    : stream(PacketStream::Joining::Replies, PacketStream::NotPackets::Skip)
{}

const char *PacketIntake::dropName(Drop drop)
{
    switch (drop) {
    case Drop::Cut:
        return "cut";
    case Drop::NotPacket:
        return "not_packet";
    case Drop::Decode:
        return "decode";
    }
    return "";
}

QString PacketIntake::cutText(std::size_t bytes)
{
    return QCoreApplication::translate("PacketsForm", "Отброшен неполный пакет (%1 байт)")
        .arg(qulonglong(bytes));
}

QString PacketIntake::notPacketText(std::size_t bytes)
{
    return QCoreApplication::translate("PacketsForm",
                                       "Отброшены данные, не являющиеся пакетами (%1 байт)")
        .arg(qulonglong(bytes));
}

QString PacketIntake::monitoringOffText()
{
    return QCoreApplication::translate("PacketsForm", "Мониторинг выключен в настройках прибора");
}

bool PacketIntake::saysMonitoringOff(const BasicPacket &packet)
{
    const auto *response = dynamic_cast<const ResponseGeneric *>(&packet);
    // Both values must match: 2 and 100 give true, 1 and 100 or 2 and 99 do not.
    return response && response->value501 >= 2 && response->value502 == 100;
}

PacketIntake::Reply PacketIntake::take(const char *data, int size)
{
    Reply reply;
    const PacketStream::Result result = stream.feed(data, size, reply.packets);
    replies.fetch_add(1, std::memory_order_relaxed);

    // Comes before the error check, so a failed reply may carry a Cut message ahead of its
    // DecodeError.
    if (const std::size_t cut = result.droppedTail + result.droppedOversized) {
        drop(Drop::Cut, cut);
        say(reply, Message::Cut, cutText(cut), cut);
    }
    if (!result.error.empty()) {
        // The reply goes whole, also the packets before the failure.
        deletePackets(reply.packets);
        reply.decoded = false;
        // With 200 bytes of decoded packets, 50 dropped at the error and 10 that were no packet,
        // 260 count as Decode; NotPacket does not move, as this branch returns first.
        const std::size_t lost = result.logSize + result.droppedAtError + result.droppedNotArray;
        drop(Drop::Decode, lost);
        say(reply, Message::DecodeError, QString::fromStdString(result.error), lost);
        tell(reply);
        return reply;
    }
    if (result.droppedNotArray) {
        drop(Drop::NotPacket, result.droppedNotArray);
        say(reply, Message::NotPacket, notPacketText(result.droppedNotArray),
            result.droppedNotArray);
    }

    reply.logData = result.logData;
    reply.logSize = result.logSize;
    packets.fetch_add(reply.packets.size(), std::memory_order_relaxed);
    bytes.fetch_add(result.logSize, std::memory_order_relaxed);
    lastReplyMs.store(QDateTime::currentMSecsSinceEpoch(), std::memory_order_relaxed);
    for (const BasicPacket *packet : reply.packets) {
        // A ResponseGeneric keeps its type 3; the number spares a class test of every event.
        if (packet->type != GenericResponse || !dynamic_cast<const ResponseGeneric *>(packet))
            continue;
        // One message for every such packet of every reply.
        if (saysMonitoringOff(*packet)) {
            // The last status wins, but messages add up: Off followed by On leaves On and one
            // MonitoringOff message.
            reply.monitoring = Reply::Monitoring::Off;
            say(reply, Message::MonitoringOff, monitoringOffText(), 0);
        } else {
            reply.monitoring = Reply::Monitoring::On;
        }
    }
    tell(reply);
    return reply;
}

PacketIntake::Reply PacketIntake::restart()
{
    Reply reply;
    // Listeners are told even when there is no tail; replies and lastReplyMs stay as they were.
    if (const std::size_t tail = stream.reset()) {
        drop(Drop::Cut, tail);
        say(reply, Message::Cut, cutText(tail), tail);
    }
    tell(reply);
    return reply;
}

void PacketIntake::addListener(Listener listener)
{
    listeners.push_back(std::move(listener));
}

PacketIntake::Counters PacketIntake::counters() const
{
    // Each counter is loaded on its own, so a snapshot taken during take() may count a reply whose
    // packets are not yet added.
    Counters counted;
    counted.replies = replies.load(std::memory_order_relaxed);
    counted.packets = packets.load(std::memory_order_relaxed);
    counted.bytes = bytes.load(std::memory_order_relaxed);
    for (int i = 0; i < dropKinds; ++i)
        counted.dropped[i] = dropped[i].load(std::memory_order_relaxed);
    counted.lastReplyMs = lastReplyMs.load(std::memory_order_relaxed);
    return counted;
}

void PacketIntake::say(Reply &reply, Message::Kind kind, const QString &text, std::size_t bytes)
{
    reply.messages.push_back({kind, text, bytes});
}

void PacketIntake::drop(Drop why, std::size_t bytes)
{
    // The enum value is the index, so a new kind of drop needs a larger dropKinds.
    dropped[int(why)].fetch_add(bytes, std::memory_order_relaxed);
}

void PacketIntake::tell(const Reply &reply)
{
    // A listener must not call addListener(), which could reallocate the vector under this loop.
    for (const Listener &listener : listeners)
        listener(reply);
}
