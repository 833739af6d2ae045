/*
 * Builds the tip for a description cell under the cursor. helpEvent() fetches the row from the
 * table, toolTip() decodes its bytes and sets the fault lines above a description, and describe()
 * joins the fields the frame holds into that one line. When toolTip() returns an empty string, no
 * tip is shown.
 */
#include "modbustooltip.h"

#include "modbus.h"
#include "packettable.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QStringList>
#include <QToolTip>

namespace {

const int descriptionColumn = PacketRow::DescriptionColumn;
// A tip is a glance: long register lists are cut.
const int shownValues = 16;

// Pads to four digits, so 255 reads 00FF.
QString hex16(unsigned value)
{
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0')).toUpper();
}

// What the two numbers mean depends on the problem, so their order in the texts differs from case
// to case. None gives an empty string, which describe() leaves out.
QString problemText(const ModbusFrame &f)
{
    const unsigned e = f.expected;
    const unsigned a = f.actual;
    switch (f.problem) {
    case ModbusProblem::None:
        break;
    case ModbusProblem::Short:
        return ModbusToolTipDelegate::tr("короткий кадр: %1 байт, нужно %2").arg(a).arg(e);
    case ModbusProblem::Long:
        return ModbusToolTipDelegate::tr("длинный кадр: %1 байт, поля занимают %2").arg(a).arg(e);
    case ModbusProblem::LengthMismatch:
        return ModbusToolTipDelegate::tr("длина в заголовке MBAP %1, а за ней %2 байт")
            .arg(e)
            .arg(a);
    case ModbusProblem::ByteCount:
        return ModbusToolTipDelegate::tr("счётчик байт %1, а данных %2 байт").arg(e).arg(a);
    case ModbusProblem::OddByteCount:
        return ModbusToolTipDelegate::tr("нечётный счётчик байт %1 для 16-битных регистров").arg(a);
    case ModbusProblem::QuantityMismatch:
        return ModbusToolTipDelegate::tr(
                   "счётчик байт %1 не соответствует количеству (нужно %2 байт)")
            .arg(a)
            .arg(e);
    case ModbusProblem::ProtocolId:
        return ModbusToolTipDelegate::tr("не Modbus: идентификатор протокола %1").arg(a);
    case ModbusProblem::NoFunction:
        return ModbusToolTipDelegate::tr("не Modbus: код функции 0");
    case ModbusProblem::CoilValue:
        return ModbusToolTipDelegate::tr("значение катушки %1 не FF00 и не 0000").arg(hex16(a));
    }
    return QString();
}

// Twenty registers give the first 16 in decimal, then the total of 20.
QString valueList(const std::vector<std::uint16_t> &values)
{
    QStringList shown;
    const int count = int(values.size());
    for (int i = 0; i < count && i < shownValues; ++i)
        shown << QString::number(values[std::size_t(i)]);
    QString text = shown.join(QStringLiteral(", "));
    if (count > shownValues)
        text += ModbusToolTipDelegate::tr(" … (всего %1)").arg(count);
    return text;
}

// Bits take one character each without separators, so 64 are shown before the cut.
QString bitList(const std::vector<bool> &bits)
{
    QString text;
    const int count = int(bits.size());
    for (int i = 0; i < count && i < shownValues * 4; ++i)
        text += bits[std::size_t(i)] ? QLatin1Char('1') : QLatin1Char('0');
    if (count > shownValues * 4)
        text += ModbusToolTipDelegate::tr(" … (всего %1)").arg(count);
    return text;
}

QString describe(const ModbusFrame &f)
{
    using D = ModbusToolTipDelegate;
    // Bytes of another protocol: their fields would mean nothing.
    if (f.problem == ModbusProblem::ProtocolId || f.problem == ModbusProblem::NoFunction)
        return problemText(f);
    // A part is added only for a field that the frame holds, so a frame lacking some is still
    // described by the rest.
    QStringList parts;
    parts << (f.isTcp() ? QStringLiteral("Modbus TCP") : QStringLiteral("Modbus RTU"));
    if (f.transactionId)
        parts << D::tr("транзакция %1").arg(*f.transactionId);
    if (f.unitId)
        parts << D::tr("устройство %1").arg(*f.unitId);
    if (f.functionCode) {
        // The dereference counts on function() holding a value whenever functionCode does.
        const unsigned code = *f.function();
        const QString name = QString::fromLatin1(modbusFunctionName(std::uint8_t(code)));
        const QString number = QStringLiteral("%1").arg(code, 2, 10, QLatin1Char('0'));
        parts << (name.isEmpty() ? D::tr("функция %1").arg(number)
                                 : number + QLatin1Char(' ') + name);
    }
    if (f.exceptionCode) {
        const QString name = QString::fromLatin1(modbusExceptionName(*f.exceptionCode));
        const QString number = QStringLiteral("%1").arg(*f.exceptionCode, 2, 10, QLatin1Char('0'));
        parts << D::tr("исключение %1")
                     .arg(name.isEmpty() ? number : number + QLatin1Char(' ') + name);
    }
    // A frame with a write address both reads and writes. The other three fields are dereferenced
    // unchecked, so a decoder that sets writeAddress must set them too.
    if (f.writeAddress) {
        parts << D::tr("чтение: адрес %1, кол-во %2").arg(*f.address).arg(*f.quantity);
        parts << D::tr("запись: адрес %1, кол-во %2").arg(*f.writeAddress).arg(*f.writeQuantity);
    } else {
        if (f.address)
            parts << D::tr("адрес %1").arg(*f.address);
        if (f.quantity)
            parts << D::tr("кол-во %1").arg(*f.quantity);
    }
    if (f.value) {
        // Function 5 is the Modbus write of a single coil, with FF00 for on and 0000 for off.
        // Another value, such as 0x1234, is shown as the plain number 4660.
        if (f.function() == 5 && (*f.value == 0xFF00 || *f.value == 0))
            parts << (*f.value ? D::tr("значение FF00 (вкл.)") : D::tr("значение 0000 (выкл.)"));
        else
            parts << D::tr("значение %1").arg(*f.value);
    }
    if (f.byteCount)
        parts << D::tr("байт %1").arg(*f.byteCount);
    if (!f.registers.empty())
        parts << D::tr("значения %1").arg(valueList(f.registers));
    if (!f.coils.empty())
        parts << D::tr("состояния %1").arg(bitList(f.coils));
    if (!f.data.empty()) {
        // Only the first 32 bytes are turned into hex. The + binds tighter than <<, so the text
        // and its ellipsis make one part.
        const QByteArray bytes(reinterpret_cast<const char *>(f.data.data()), int(f.data.size()));
        parts << D::tr("данные %1")
                         .arg(QString::fromLatin1(bytes.left(shownValues * 2).toHex(' ').toUpper()))
                     + (bytes.size() > shownValues * 2 ? QStringLiteral(" …") : QString());
    }
    if (f.crc) {
        if (f.crcOk()) {
            parts << D::tr("CRC верна");
        } else {
            // As the bytes stand in the frame: low byte first.
            auto wire = [](std::uint16_t crc) {
                // A crc of 0x0A84 reads 84 0A.
                return QStringLiteral("%1 %2")
                    .arg(crc & 0xFF, 2, 16, QLatin1Char('0'))
                    .arg(crc >> 8, 2, 16, QLatin1Char('0'))
                    .toUpper();
            };
            parts << D::tr("CRC неверна: в кадре %1, должна быть %2")
                         .arg(wire(*f.crc), wire(*f.crcComputed));
        }
    }
    const QString problem = problemText(f);
    if (!problem.isEmpty())
        parts << problem;
    return parts.join(QStringLiteral(" · "));
}

} // namespace

ModbusToolTipDelegate::ModbusToolTipDelegate(QObject *parent) : QStyledItemDelegate(parent) {}

// The row's bytes are decoded afresh on each call. A class that is not Modbus, or a row without
// bytes, gives the empty string that helpEvent() takes as no tip.
QString ModbusToolTipDelegate::toolTip(const PacketRow &row)
{
    const std::optional<ModbusKind> kind = modbusKind(row.packetClass);
    if (!kind || row.buffer.empty())
        return QString();
    const ModbusFrame frame = decodeModbus(
        *kind, reinterpret_cast<const std::uint8_t *>(row.buffer.data()), row.buffer.size());
    QString description = describe(frame);
    if (row.responseMsecs)
        description += QStringLiteral(" · ") + tr("ответ через %1 мс").arg(*row.responseMsecs);
    // Without faults this list is empty, and the join gives the description alone with no line
    // break.
    QStringList lines = rowFaultReasons(rowFaults(frame));
    lines << description;
    return lines.join(QLatin1Char('\n'));
}

bool ModbusToolTipDelegate::helpEvent(QHelpEvent *event, QAbstractItemView *view,
                                      const QStyleOptionViewItem &option, const QModelIndex &index)
{
    // The null tests come first, so that event->type() is not reached through a null pointer.
    if (!event || !view || event->type() != QEvent::ToolTip || index.column() != descriptionColumn)
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    PacketRow row;
    // The cast gives null for a view of another class, and the tip then stays empty.
    auto *table = qobject_cast<PacketTable *>(view);
    const QString tip = table && table->rowAt(index.row(), row) ? toolTip(row) : QString();
    if (tip.isEmpty()) {
        // A tip shown for another cell may still be up, so it is taken down before the event is
        // refused.
        QToolTip::hideText();
        event->ignore();
        return false;
    }
    // The rectangle bounds the tip: it goes away when the cursor leaves this cell, and the next
    // cell asks for its own.
    QToolTip::showText(event->globalPos(), tip, view->viewport(), option.rect);
    return true;
}
