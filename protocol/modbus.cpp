/*
 * Turns the bytes of a Modbus TCP or RTU frame into a ModbusFrame, and that into one line of text.
 * decodeModbus and decodeModbusHeader share decodeFrame, which reads what surrounds the PDU and
 * hands the PDU to decodePdu, where a PduReader fills the fields. A malformed frame is no error to
 * the caller: the fields read so far stay, and the first problem found is stored with its two
 * numbers. peekModbusCodes repeats the bounds of decodeFrame without building a frame, so the two
 * must change together. Nothing but constant tables is kept between calls.
 */
#include "modbus.h"

#include "eventtcprequest.h"

#include <charconv>
#include <cstdio>

namespace {

// The PDU after its function code, with the frame bytes around it so that a short frame can
// be told in whole-frame sizes.
struct PduReader {
    ModbusFrame &frame;
    const std::uint8_t *p;
    std::size_t n;
    std::size_t around; // frame bytes before and after the PDU data
    bool values;        // fill registers, coils and data

    // The first problem stays and later ones are dropped, so the order of the checks decides which
    // one is reported.
    void fail(ModbusProblem problem, std::size_t expected, std::size_t actual)
    {
        if (frame.problem != ModbusProblem::None)
            return;
        frame.problem = problem;
        frame.expected = std::uint32_t(expected);
        frame.actual = std::uint32_t(actual);
    }
    // Both sizes are recorded as frame bytes. An RTU read request cut to 6 bytes has n = 2 and
    // around = 4, so need(4) records 8 expected and 6 actual.
    bool need(std::size_t k)
    {
        if (n >= k)
            return true;
        fail(ModbusProblem::Short, around + k, around + n);
        return false;
    }
    // Looks for surplus bytes alone; callers run need() first, which catches missing ones.
    void exact(std::size_t k)
    {
        if (n > k)
            fail(ModbusProblem::Long, around + k, around + n);
    }
    // Big-endian, as Modbus sends its fields. There is no bounds check: the caller must know that
    // at + 1 is below n.
    std::uint16_t u16(std::size_t at) const { return std::uint16_t(p[at] << 8 | p[at + 1]); }

    // A byte count at `at` and the data after it; returns the data bytes present, at most
    // the count.
    std::size_t byteCounted(std::size_t at)
    {
        const std::uint8_t count = p[at];
        frame.byteCount = count;
        // Needs at < n, or the subtraction wraps; callers run need(at + 1) first. A count of 4
        // with 3 bytes left records 4 and 3, and returns 3.
        const std::size_t present = n - at - 1;
        if (present != count)
            fail(ModbusProblem::ByteCount, count, present);
        return present < count ? present : count;
    }
    void readRegisters(std::size_t at, std::size_t bytes)
    {
        if (!values)
            return;
        frame.registers.reserve(bytes / 2);
        // Whole pairs only: 5 bytes give two registers.
        for (std::size_t i = 0; i + 1 < bytes; i += 2)
            frame.registers.push_back(u16(at + i));
    }
    void readCoils(std::size_t at, std::size_t bytes, std::size_t bits)
    {
        if (!values)
            return;
        // The quantity is what the sender claims, so it is capped at the bits present; without
        // this the loop would read past the PDU.
        if (bits > bytes * 8)
            bits = bytes * 8;
        frame.coils.reserve(bits);
        // Lowest bit first within a byte: 0x05 gives 1, 0, 1 and then five zeros.
        for (std::size_t i = 0; i < bits; ++i)
            frame.coils.push_back((p[at + i / 8] >> (i % 8)) & 1);
    }
    void keepData(const std::uint8_t *from, std::size_t count)
    {
        if (values)
            frame.data.assign(from, from + count);
    }
    void addressQuantity()
    {
        if (!need(4))
            return;
        frame.address = u16(0);
        frame.quantity = u16(2);
        exact(4);
    }
    void addressValue()
    {
        if (!need(4))
            return;
        frame.address = u16(0);
        frame.value = u16(2);
        exact(4);
    }
    void registerResponse()
    {
        if (!need(1))
            return;
        const std::size_t bytes = byteCounted(0);
        // byteCounted has set frame.byteCount and may have recorded a mismatch, which then
        // outranks the odd count.
        if (*frame.byteCount % 2)
            fail(ModbusProblem::OddByteCount, 0, *frame.byteCount);
        readRegisters(1, bytes);
    }
};

void decodePdu(ModbusFrame &frame, const std::uint8_t *pdu, std::size_t size, std::size_t around,
               bool values)
{
    PduReader r{frame, pdu, size, around, values};
    // The PDU can be empty here: an MBAP length of 0 or 1 leaves no room for a function code.
    if (!r.need(1))
        return;
    const std::uint8_t fc = pdu[0];
    frame.functionCode = fc;
    r.p = pdu + 1;
    r.n = size - 1;
    // The function code moves from the data to the bytes around it, so around + n keeps its total.
    r.around = around + 1;

    if (fc == 0) {
        r.keepData(r.p, r.n);
        r.fail(ModbusProblem::NoFunction, 0, 0);
        return;
    }
    // The top bit marks an exception, whose data is one byte, the code. This is tested before the
    // switch because the layouts there do not apply to it.
    if (fc & 0x80) {
        if (!r.need(1))
            return;
        frame.exceptionCode = r.p[0];
        r.exact(1);
        return;
    }
    // decodeFrame must have set frame.kind by now: most codes below are laid out differently in a
    // request and a response.
    const bool response = frame.isResponse();
    switch (fc) {
    case 1:
    case 2:
        if (!response) {
            r.addressQuantity();
        } else if (r.need(1)) {
            const std::size_t bytes = r.byteCounted(0);
            // A response carries no quantity, so padding bits are taken too: 10 coils asked for
            // come back as 16.
            r.readCoils(1, bytes, bytes * 8);
        }
        break;
    case 3:
    case 4:
        if (!response)
            r.addressQuantity();
        else
            r.registerResponse();
        break;
    case 5:
        r.addressValue();
        // value is unset when the PDU was too short, hence the test before it is read.
        if (frame.value && *frame.value != 0xFF00 && *frame.value != 0x0000)
            r.fail(ModbusProblem::CoilValue, 0, *frame.value);
        break;
    case 6:
        r.addressValue();
        break;
    case 15:
    case 16:
        if (response) {
            r.addressQuantity();
        } else if (r.need(5)) {
            frame.address = r.u16(0);
            frame.quantity = r.u16(2);
            const std::size_t bytes = r.byteCounted(4);
            const std::size_t qty = *frame.quantity;
            // Ten coils take (10 + 7) / 8 = 2 bytes, ten registers 20. As byteCounted ran first, a
            // count that disagrees with the bytes present is reported rather than this mismatch.
            const std::size_t wanted = fc == 15 ? (qty + 7) / 8 : qty * 2;
            if (wanted != *frame.byteCount)
                r.fail(ModbusProblem::QuantityMismatch, wanted, *frame.byteCount);
            // Here the quantity is known, so coils stop at it and the padding bits are left out.
            if (fc == 15)
                r.readCoils(5, bytes, qty);
            else
                r.readRegisters(5, bytes);
        }
        break;
    case 23:
        if (response) {
            r.registerResponse();
        } else if (r.need(9)) {
            // address and quantity describe the read, the next two fields the write. The byte
            // count is checked against the write alone, and registers holds the values to write;
            // in a response it holds those read.
            frame.address = r.u16(0);
            frame.quantity = r.u16(2);
            frame.writeAddress = r.u16(4);
            frame.writeQuantity = r.u16(6);
            const std::size_t bytes = r.byteCounted(8);
            const std::size_t wanted = std::size_t(*frame.writeQuantity) * 2;
            if (wanted != *frame.byteCount)
                r.fail(ModbusProblem::QuantityMismatch, wanted, *frame.byteCount);
            r.readRegisters(9, bytes);
        }
        break;
    default:
        // A function code without a layout above is not a problem in itself; its data is kept raw.
        r.keepData(r.p, r.n);
        break;
    }
}

std::uint16_t be16(const std::uint8_t *p)
{
    return std::uint16_t(p[0] << 8 | p[1]);
}

void appendNumber(std::string &out, unsigned value)
{
    // Room for the ten digits of a 32-bit unsigned. to_chars writes no terminator, so its end
    // pointer bounds the text.
    char text[12];
    out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// " key=value"
void appendField(std::string &out, const char *key, unsigned value)
{
    out += ' ';
    out += key;
    out += '=';
    appendNumber(out, value);
}

void appendHex(std::string &out, unsigned value, int digits)
{
    static const char hex[] = "0123456789ABCDEF";
    // Highest digit first, leading zeros kept: four digits shift by 12, 8, 4 and 0.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += hex[(value >> shift) & 15];
}

void appendf(std::string &out, const char *format, unsigned a, unsigned b = 0)
{
    char text[96];
    const int n = std::snprintf(text, sizeof text, format, a, b);
    // snprintf returns the length the full text would have, so that is clamped to the 95
    // characters that fit. A negative result, an error, appends nothing.
    if (n > 0)
        out.append(text, std::size_t(n) < sizeof text ? std::size_t(n) : sizeof text - 1);
}

} // namespace

namespace {

// The CRC of each byte value, so that a frame costs a lookup a byte instead of eight shifts:
// every RTU row of a log is checked as it arrives.
struct CrcTable {
    std::uint16_t of[256];
    constexpr CrcTable() : of()
    {
        for (int byte = 0; byte < 256; ++byte) {
            std::uint16_t crc = std::uint16_t(byte);
            // 0xA001 is the CRC-16 polynomial 0x8005 with its bits reversed, to suit the right
            // shift. The entry for byte 1 comes out as 0xC0C1.
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 1) ? std::uint16_t((crc >> 1) ^ 0xA001) : std::uint16_t(crc >> 1);
            of[byte] = crc;
        }
    }
};
constexpr CrcTable crcTable;

} // namespace

std::uint16_t modbusCrc(const std::uint8_t *bytes, std::size_t size)
{
    // The starting value is also the result for no bytes at all.
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i)
        crc = std::uint16_t((crc >> 8) ^ crcTable.of[(crc ^ bytes[i]) & 0xFF]);
    return crc;
}

ModbusFrame decodeModbus(ModbusKind kind, const std::uint8_t *bytes, std::size_t size)
{
    ModbusFrame frame;
    decodeModbus(kind, bytes, size, frame);
    return frame;
}

namespace {

// Both frame kinds come through here. With values false the same checks run and the same single
// fields are set, but registers, coils and data stay empty.
void decodeFrame(ModbusKind kind, const std::uint8_t *bytes, std::size_t size, ModbusFrame &frame,
                 bool values)
{
    {
        // A fresh frame, keeping what the vectors hold.
        std::vector<std::uint16_t> registers = std::move(frame.registers);
        std::vector<bool> coils = std::move(frame.coils);
        std::vector<std::uint8_t> data = std::move(frame.data);
        registers.clear();
        coils.clear();
        data.clear();
        // This would drop the vectors' memory as well; since they were moved out first, a caller
        // reusing one frame avoids new allocations while their capacity suffices.
        frame = ModbusFrame();
        frame.registers = std::move(registers);
        frame.coils = std::move(coils);
        frame.data = std::move(data);
    }
    frame.kind = kind;
    if (frame.isTcp()) {
        // Each header field is read as far as the bytes reach, before the size check, so a cut
        // frame still shows what arrived.
        if (size >= 2)
            frame.transactionId = be16(bytes);
        if (size >= 4)
            frame.protocolId = be16(bytes + 2);
        if (size >= 6)
            frame.length = be16(bytes + 4);
        if (size >= 7)
            frame.unitId = bytes[6];
        // Seven header bytes and a function code are the least. Past this check all four header
        // fields are set and can be dereferenced.
        if (size < 8) {
            frame.problem = ModbusProblem::Short;
            frame.expected = 8;
            frame.actual = std::uint32_t(size);
            return;
        }
        // With another protocol id the bytes after the unit id are not read as a PDU, only kept
        // raw.
        if (*frame.protocolId != 0) {
            frame.problem = ModbusProblem::ProtocolId;
            frame.actual = *frame.protocolId;
            if (values)
                frame.data.assign(bytes + 7, bytes + size);
            return;
        }
        // The length counts the unit id and the PDU.
        const std::size_t after = size - 6;
        // 12 bytes give after = 6 and a PDU of 5. A length of 4 cuts it to 3, a length of 0 to
        // nothing instead of wrapping, and a length of 20 leaves the 5 present.
        std::size_t pdu = after - 1;
        if (*frame.length != after) {
            // Recorded before the PDU is decoded, so it outranks any problem found there, while
            // the fields are still filled.
            frame.problem = ModbusProblem::LengthMismatch;
            frame.expected = *frame.length;
            frame.actual = std::uint32_t(after);
            if (*frame.length < after)
                pdu = *frame.length > 0 ? *frame.length - 1u : 0;
        }
        decodePdu(frame, bytes + 7, pdu, 7, values);
        return;
    }

    if (size >= 1)
        frame.unitId = bytes[0];
    // Unit id, function code and two CRC bytes; anything less would make the sizes below wrap or
    // overlap.
    if (size < 4) {
        frame.problem = ModbusProblem::Short;
        frame.expected = 4;
        frame.actual = std::uint32_t(size);
        return;
    }
    // Low byte first, unlike the other 16-bit fields: a frame ending in 12 34 has the CRC 0x3412.
    frame.crc = std::uint16_t(bytes[size - 2] | bytes[size - 1] << 8);
    frame.crcComputed = modbusCrc(bytes, size - 2);
    // The 3 bytes around the PDU are the unit id and the CRC. A wrong CRC sets no problem and does
    // not stop the decoding; it shows only by comparing the two values.
    decodePdu(frame, bytes + 1, size - 3, 3, values);
}

} // namespace

void decodeModbus(ModbusKind kind, const std::uint8_t *bytes, std::size_t size, ModbusFrame &frame)
{
    decodeFrame(kind, bytes, size, frame, true);
}

void decodeModbusHeader(ModbusKind kind, const std::uint8_t *bytes, std::size_t size,
                        ModbusFrame &frame)
{
    decodeFrame(kind, bytes, size, frame, false);
}

// Reads the codes straight from the bytes. Both stay unset for a frame too short, another protocol
// id, an empty PDU or function code 0. The function code keeps its exception bit.
ModbusCodes peekModbusCodes(ModbusKind kind, const std::uint8_t *bytes, std::size_t size)
{
    ModbusCodes codes;
    const std::uint8_t *pdu;
    std::size_t pduSize;
    if (kind == ModbusKind::TcpRequest || kind == ModbusKind::TcpResponse) {
        if (size < 8 || be16(bytes + 2) != 0)
            return codes;
        // As decodeFrame: a length shorter than the bytes cuts the PDU there.
        const std::size_t after = size - 6;
        const std::size_t length = be16(bytes + 4);
        pduSize = length < after ? (length > 0 ? length - 1 : 0) : after - 1;
        pdu = bytes + 7;
    } else {
        if (size < 4)
            return codes;
        pduSize = size - 3;
        pdu = bytes + 1;
    }
    if (pduSize < 1 || pdu[0] == 0)
        return codes;
    codes.functionCode = pdu[0];
    // The MBAP length may end the PDU after the function code, so the second byte is read only
    // when it belongs to the PDU.
    if ((pdu[0] & 0x80) && pduSize >= 2)
        codes.exceptionCode = pdu[1];
    return codes;
}

std::optional<ModbusKind> modbusKind(PacketClass packetClass)
{
    switch (packetClass) {
    case PacketClass::EventTCPRequest:
        return ModbusKind::TcpRequest;
    case PacketClass::EventTCPResponse:
        return ModbusKind::TcpResponse;
    case PacketClass::EventSerialRequest:
        return ModbusKind::RtuRequest;
    case PacketClass::EventSerialResponse:
        return ModbusKind::RtuResponse;
    default:
        return std::nullopt;
    }
}

std::optional<ModbusKind> modbusKind(const BasicPacket &packet)
{
    return modbusKind(packetClassOf(packet));
}

std::optional<ModbusFrame> decodeModbus(const BasicPacket &packet)
{
    const std::optional<ModbusKind> kind = modbusKind(packet);
    if (!kind)
        return std::nullopt;
    // The cast relies on each class that has a kind being an EventTCPRequest or derived from it; a
    // class added to the switch above must be one too.
    const auto &event = static_cast<const EventTCPRequest &>(packet);
    return decodeModbus(*kind, event.buffer.data(), event.buffer.size());
}

const char *modbusFunctionName(std::uint8_t functionCode)
{
    // Without the exception bit, so 0x83 gets the name of function 3.
    switch (functionCode & 0x7F) {
    case 1:
        return "Read Coils";
    case 2:
        return "Read Discrete Inputs";
    case 3:
        return "Read Holding Registers";
    case 4:
        return "Read Input Registers";
    case 5:
        return "Write Single Coil";
    case 6:
        return "Write Single Register";
    case 7:
        return "Read Exception Status";
    case 8:
        return "Diagnostics";
    case 11:
        return "Get Comm Event Counter";
    case 12:
        return "Get Comm Event Log";
    case 15:
        return "Write Multiple Coils";
    case 16:
        return "Write Multiple Registers";
    case 17:
        return "Report Server ID";
    case 20:
        return "Read File Record";
    case 21:
        return "Write File Record";
    case 22:
        return "Mask Write Register";
    case 23:
        return "Read/Write Multiple Registers";
    case 24:
        return "Read FIFO Queue";
    case 43:
        return "Encapsulated Interface Transport";
    default:
        return "";
    }
}

const char *modbusExceptionName(std::uint8_t exceptionCode)
{
    switch (exceptionCode) {
    case 1:
        return "Illegal Function";
    case 2:
        return "Illegal Data Address";
    case 3:
        return "Illegal Data Value";
    case 4:
        return "Server Device Failure";
    case 5:
        return "Acknowledge";
    case 6:
        return "Server Device Busy";
    case 8:
        return "Memory Parity Error";
    case 10:
        return "Gateway Path Unavailable";
    case 11:
        return "Gateway Target Device Failed to Respond";
    default:
        return "";
    }
}

std::string modbusProblemText(const ModbusFrame &frame)
{
    std::string text;
    // What the two numbers mean depends on the problem, so the formats take them in differing
    // order. The RTU read request cut to 6 bytes gives "short frame: 6 bytes, needs 8".
    const unsigned e = frame.expected;
    const unsigned a = frame.actual;
    switch (frame.problem) {
    case ModbusProblem::None:
        break;
    case ModbusProblem::Short:
        appendf(text, "short frame: %u bytes, needs %u", a, e);
        break;
    case ModbusProblem::Long:
        appendf(text, "frame too long: %u bytes, its fields take %u", a, e);
        break;
    case ModbusProblem::LengthMismatch:
        appendf(text, "MBAP length %u, but %u bytes follow it", e, a);
        break;
    case ModbusProblem::ByteCount:
        appendf(text, "byte count %u, but %u data bytes follow it", e, a);
        break;
    case ModbusProblem::OddByteCount:
        appendf(text, "odd byte count %u for 16-bit registers", a);
        break;
    case ModbusProblem::QuantityMismatch:
        appendf(text, "byte count %u does not match the quantity, which takes %u bytes", a, e);
        break;
    case ModbusProblem::ProtocolId:
        appendf(text, "not Modbus: protocol id %u", a);
        break;
    case ModbusProblem::NoFunction:
        text = "not Modbus: function code 0";
        break;
    case ModbusProblem::CoilValue:
        appendf(text, "coil value 0x%04X is neither 0xFF00 nor 0x0000", a);
        break;
    }
    return text;
}

// Writes the fields that are set, in a fixed order. The RTU request 01 03 00 10 00 02 with a
// matching CRC gives "rtu unit=1 fc=3 (Read Holding Registers) addr=16 qty=2 crc=ok".
std::string modbusSummary(const ModbusFrame &f)
{
    std::string s = f.isTcp() ? "tcp" : "rtu";
    // An estimate to save reallocations: up to five digits and a comma a register, one character a
    // coil, two a data byte. A longer text still grows as needed.
    s.reserve(64 + f.registers.size() * 6 + f.coils.size() + f.data.size() * 2);
    if (f.transactionId)
        appendField(s, "tid", *f.transactionId);
    if (f.protocolId)
        appendField(s, "pid", *f.protocolId);
    if (f.length)
        appendField(s, "len", *f.length);
    if (f.unitId)
        appendField(s, "unit", *f.unitId);
    if (f.functionCode) {
        const std::uint8_t fc = *f.function();
        appendField(s, "fc", fc);
        const char *name = modbusFunctionName(fc);
        if (*name)
            s.append(" (").append(name).append(")");
    }
    if (f.exceptionCode) {
        appendField(s, "exception", *f.exceptionCode);
        const char *name = modbusExceptionName(*f.exceptionCode);
        if (*name)
            s.append(" (").append(name).append(")");
    }
    if (f.address)
        appendField(s, "addr", *f.address);
    if (f.quantity)
        appendField(s, "qty", *f.quantity);
    if (f.writeAddress)
        appendField(s, "waddr", *f.writeAddress);
    if (f.writeQuantity)
        appendField(s, "wqty", *f.writeQuantity);
    if (f.value)
        appendField(s, "value", *f.value);
    if (f.byteCount)
        appendField(s, "bytes", *f.byteCount);
    if (!f.registers.empty()) {
        s += " regs=";
        for (std::size_t i = 0; i < f.registers.size(); ++i) {
            if (i)
                s += ',';
            appendNumber(s, f.registers[i]);
        }
    }
    if (!f.coils.empty()) {
        s += " coils=";
        for (bool bit : f.coils)
            s += bit ? '1' : '0';
    }
    if (!f.data.empty()) {
        s += " data=";
        for (std::uint8_t byte : f.data)
            appendHex(s, byte, 2);
    }
    if (f.crc) {
        // decodeFrame sets crc and crcComputed together, so the computed one can be dereferenced
        // below.
        if (f.crcOk()) {
            s += " crc=ok";
        } else {
            s += " crc=bad(";
            appendHex(s, *f.crc, 4);
            s += ",expected:";
            appendHex(s, *f.crcComputed, 4);
            s += ')';
        }
    }
    // Last and in quotes, as the text contains spaces while the fields before it are separated by
    // them.
    if (f.problem != ModbusProblem::None)
        s.append(" problem=\"").append(modbusProblemText(f)).append("\"");
    return s;
}
