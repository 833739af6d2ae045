// The Modbus frame decoder on arbitrary bytes: the first byte picks the framing and the
// direction, the rest is the frame. Each input is copied to a buffer of its exact size, so
// that a read past the end is a sanitizer fault.

#include "modbus.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const auto kind = static_cast<ModbusKind>(data[0] % 4);
    const std::size_t length = size - 1;
    std::unique_ptr<std::uint8_t[]> frame(new std::uint8_t[length ? length : 1]);
    std::memcpy(frame.get(), data + 1, length);
    const ModbusFrame decoded = decodeModbus(kind, frame.get(), length);
    const std::string summary = modbusSummary(decoded);
    if (summary.empty())
        __builtin_trap();
    return 0;
}
