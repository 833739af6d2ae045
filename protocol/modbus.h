#pragma once

#include "packetclass.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class BasicPacket;

// Which framing a traffic event's bytes use, and which way they travel.
enum class ModbusKind {
    TcpRequest,  // MBAP header + PDU, client to device
    TcpResponse, // MBAP header + PDU, device to client
    RtuRequest,  // address + PDU + CRC-16, gateway to the RS-485 line
    RtuResponse, // address + PDU + CRC-16, RS-485 line to gateway
};

// The first thing found wrong with a frame. `expected` and `actual` carry its numbers.
enum class ModbusProblem {
    None,
    Short,            // the frame ends before its fields do: needs `expected` bytes, has `actual`
    Long,             // `actual` bytes where the function's fields take `expected`
    LengthMismatch,   // MBAP length field `expected`, `actual` bytes follow it
    ByteCount,        // byte count field `expected`, `actual` data bytes follow it
    OddByteCount,     // byte count `actual` of 16-bit registers is odd
    QuantityMismatch, // byte count field `actual`, the quantity needs `expected`
    ProtocolId,       // MBAP protocol id `actual` is not 0: not Modbus
    NoFunction,       // function code 0: not Modbus
    CoilValue,        // write single coil value `actual` is neither FF00 nor 0000
};

// One Modbus frame of a traffic event as decoded: its header fields, its values and the first
// problem found with it.
struct ModbusFrame {
    ModbusKind kind = ModbusKind::TcpRequest;
    ModbusProblem problem = ModbusProblem::None;
    std::uint32_t expected = 0;
    std::uint32_t actual = 0;

    // MBAP header (TCP only)
    std::optional<std::uint16_t> transactionId;
    std::optional<std::uint16_t> protocolId;
    std::optional<std::uint16_t> length;
    // MBAP unit id, or the RTU device address
    std::optional<std::uint8_t> unitId;
    // RTU only: the CRC as sent (low byte first on the line) and as computed
    std::optional<std::uint16_t> crc;
    std::optional<std::uint16_t> crcComputed;

    std::optional<std::uint8_t> functionCode; // as sent, exception bit included
    std::optional<std::uint8_t> exceptionCode;
    std::optional<std::uint16_t> address;       // start address; read address for function 23
    std::optional<std::uint16_t> quantity;      // read quantity for function 23
    std::optional<std::uint16_t> writeAddress;  // function 23 only
    std::optional<std::uint16_t> writeQuantity; // function 23 only
    std::optional<std::uint8_t> byteCount;
    std::optional<std::uint16_t> value;   // functions 5 and 6
    std::vector<std::uint16_t> registers; // register values of 3, 4, 16, 23
    std::vector<bool> coils;              // bit values of 1, 2, 15, lowest address first
    std::vector<std::uint8_t> data;       // the PDU after the function code, for other functions

    bool isTcp() const { return kind == ModbusKind::TcpRequest || kind == ModbusKind::TcpResponse; }
    bool isResponse() const
    {
        return kind == ModbusKind::TcpResponse || kind == ModbusKind::RtuResponse;
    }
    bool isException() const { return functionCode && (*functionCode & 0x80) != 0; }
    // The function without the exception bit.
    std::optional<std::uint8_t> function() const
    {
        if (!functionCode)
            return std::nullopt;
        return std::uint8_t(*functionCode & 0x7F);
    }
    bool crcOk() const { return crc && crcComputed && *crc == *crcComputed; }
    bool badCrc() const { return crc && crcComputed && *crc != *crcComputed; }
    // Nothing wrong with it, CRC included.
    bool ok() const { return problem == ModbusProblem::None && !badCrc(); }
};

// The kind of a traffic event, by its class; nothing for connection events and command
// responses.
std::optional<ModbusKind> modbusKind(const BasicPacket &packet);
std::optional<ModbusKind> modbusKind(PacketClass packetClass);

// Decodes a frame. Reads only `size` bytes from `bytes`; any input gives a frame, with its
// problem set when the bytes are not a whole, consistent Modbus frame.
ModbusFrame decodeModbus(ModbusKind kind, const std::uint8_t *bytes, std::size_t size);
// The same into `frame`, whose vectors keep their memory: for callers that decode frame after
// frame.
void decodeModbus(ModbusKind kind, const std::uint8_t *bytes, std::size_t size, ModbusFrame &frame);

// The same without the values (registers, coils, data bytes), problems still found: for
// callers that read the header fields of every frame of a log (pairing, filters).
void decodeModbusHeader(ModbusKind kind, const std::uint8_t *bytes, std::size_t size,
                        ModbusFrame &frame);

// The function code (as sent) and the exception code of a frame, read where they stand without
// decoding the rest: what decodeModbusHeader gives as functionCode and exceptionCode, but
// nothing for bytes of another protocol (a protocol id other than 0, a function code 0),
// which name no function. For searching the names of a million frames.
struct ModbusCodes {
    std::optional<std::uint8_t> functionCode;
    std::optional<std::uint8_t> exceptionCode;
};
ModbusCodes peekModbusCodes(ModbusKind kind, const std::uint8_t *bytes, std::size_t size);

// The buffer of a traffic event; nothing for other packets.
std::optional<ModbusFrame> decodeModbus(const BasicPacket &packet);

// CRC-16 of Modbus RTU (polynomial 0xA001 reflected, start 0xFFFF).
std::uint16_t modbusCrc(const std::uint8_t *bytes, std::size_t size);

// Standard English names; empty for codes without one.
const char *modbusFunctionName(std::uint8_t functionCode); // exception bit ignored
const char *modbusExceptionName(std::uint8_t exceptionCode);

// The problem in plain English ("short frame: 5 bytes, needs 8"); empty for none.
std::string modbusProblemText(const ModbusFrame &frame);

// One line of key=value fields, for logs and the command line:
// "tcp tid=17 pid=0 len=6 unit=1 fc=3 (Read Holding Registers) addr=124 qty=2".
std::string modbusSummary(const ModbusFrame &frame);
