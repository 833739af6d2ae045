#pragma once

// The rows a device window shows, put into a plain QTableWidget by the book: sorting off,
// rows set once, the same display values. The figure a window's table should come near.

#include "packets.h"

#include <QDateTime>
#include <QString>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QVariant>

namespace scale {

inline const QString &typeLabel(std::uint32_t type)
{
    static const QString labels[8] = {
        QStringLiteral("Неопределён"),  QStringLiteral("Подключение"), QStringLiteral("TCP запрос"),
        QString(),                      QStringLiteral("TCP ответ"),   QStringLiteral("RS-485 запрос"),
        QStringLiteral("RS-485 ответ"), QStringLiteral("Неопределён"),
    };
    return labels[type < 7 ? type : 7];
}

inline int fillBareTable(QTableWidget *table, const PacketList &packets)
{
    table->setColumnCount(7);
    table->setSortingEnabled(false);
    int rows = 0;
    for (const BasicPacket *packet : packets)
        rows += packet->type != GenericResponse;
    int row = table->rowCount();
    table->setRowCount(row + rows);
    for (const BasicPacket *packet : packets) {
        if (packet->type == GenericResponse)
            continue;
        auto put = [&](int column, const QVariant &value) {
            auto *item = new QTableWidgetItem;
            item->setData(Qt::DisplayRole, value);
            table->setItem(row, column, item);
        };
        put(3, typeLabel(packet->type));
        if (auto *event = dynamic_cast<const BasicEvent *>(packet)) {
            put(1, QDateTime::fromMSecsSinceEpoch(qint64(quint32(event->timeSec)) * 1000
                                                  + event->timeMsec));
            put(0, uint(event->id));
        }
        QString description;
        if (auto *traffic = dynamic_cast<const EventTCPRequest *>(packet)) {
            put(2, QString::fromStdString(traffic->clientAddress));
            put(4, int(traffic->rs485Port));
            put(5, int(traffic->tcpPort));
            description = QStringLiteral("Буфер: ") + QString::fromStdString(traffic->bufferHex());
        }
        if (auto *connection = dynamic_cast<const EventConnection *>(packet))
            description = QStringLiteral("IP адрес: ") + QString::fromStdString(connection->ipAddress)
                          + QStringLiteral(", IP порт: ") + QString::number(connection->ipPort)
                          + QLatin1Char('.');
        put(6, description);
        ++row;
    }
    return rows;
}

} // namespace scale
