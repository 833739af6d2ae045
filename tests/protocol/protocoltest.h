#pragma once

#include "diagnostics.h"
#include "packets.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdio>

// Hex text to bytes; blanks between the digits are for the reader.
inline QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// Points the protocol's diagnostic lines at a temporary file for the lifetime of the object.
class DiagnosticCapture {
public:
    DiagnosticCapture() : file(std::tmpfile()) { setDiagnosticOutput(file); }
    ~DiagnosticCapture()
    {
        setDiagnosticOutput(nullptr);
        std::fclose(file);
    }
    DiagnosticCapture(const DiagnosticCapture &) = delete;
    DiagnosticCapture &operator=(const DiagnosticCapture &) = delete;

    QByteArray text() const
    {
        std::fflush(file);
        long size = std::ftell(file);
        QByteArray bytes(int(size), '\0');
        std::rewind(file);
        size_t got = std::fread(bytes.data(), 1, size_t(size), file);
        std::fseek(file, 0, SEEK_END);
        bytes.truncate(int(got));
        return bytes;
    }

private:
    std::FILE *file;
};

// Every field a consumer can reach, reached the way consumers do: through the class.
inline QString describe(const BasicPacket *packet)
{
    QString text = QString("type=%1 v102=%2").arg(packet->type).arg(packet->value102);
    if (auto event = dynamic_cast<const BasicEvent *>(packet))
        text +=
            QString(" id=%1 sec=%2 ms=%3").arg(event->id).arg(event->timeSec).arg(event->timeMsec);
    if (auto connection = dynamic_cast<const EventConnection *>(packet))
        text += QString(" ip=%1:%2")
                    .arg(QString::fromStdString(connection->ipAddress))
                    .arg(connection->ipPort);
    if (auto traffic = dynamic_cast<const EventTCPRequest *>(packet))
        text += QString(" client=%1 tcp=%2 rs485=%3 buf=[%4]")
                    .arg(QString::fromStdString(traffic->clientAddress))
                    .arg(traffic->tcpPort)
                    .arg(traffic->rs485Port)
                    .arg(QString::fromStdString(traffic->bufferHex()));
    if (auto response = dynamic_cast<const ResponseGeneric *>(packet))
        text += QString(" r501=%1 r502=%2").arg(response->value501).arg(response->value502);
    if (dynamic_cast<const EventTCPResponse *>(packet))
        text += " TCPResponse";
    else if (dynamic_cast<const EventSerialRequest *>(packet))
        text += " SerialRequest";
    else if (dynamic_cast<const EventSerialResponse *>(packet))
        text += " SerialResponse";
    return text;
}

inline QStringList describe(const PacketList &packets, std::size_t from = 0)
{
    QStringList list;
    for (std::size_t i = from; i < packets.size(); ++i)
        list << describe(packets[i]);
    return list;
}

// Frees the list's packets on every way out of a test function.
struct PacketListGuard {
    PacketList &packets;
    ~PacketListGuard() { deletePackets(packets); }
};
