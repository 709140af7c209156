// SPDX-License-Identifier: MIT
#include "encoding/modbus_encoder.h"

#include "driver/areas.h"
#include "driver/int_range.h"
#include "driver/record_copy.h"
#include "encoding/checksums.h"

#include <cstdint>

namespace os350 {

namespace {

inline char byteOf(unsigned value) {
    return static_cast<char>(value & 0xFFu);
}

// Resizes the record's frame to `size` bytes, reusing its storage when the
// frame is not shared, and returns the bytes to write.
inline char *frameOf(RequestRecord &out, int size) {
    if (out.frame.size() != size)
        out.frame.resize(size);
    return out.frame.data();
}

// Writes the CRC of the `at` bytes before `at` (taken modulo 65536 bytes) at
// `at` and `at` + 1, low byte first.
inline void putCrc(char *frame, int at) {
    const int crc = crc16Modbus(reinterpret_cast<const std::uint8_t *>(frame), at);
    frame[at] = byteOf(static_cast<unsigned>(crc));
    frame[at + 1] = byteOf(static_cast<unsigned>(crc) >> 8);
}

// The 8-byte frame shared by every request but function 16: station,
// function, two 16-bit fields, CRC. The bytes are put together in a register
// and stored at once.
void fixedFrame(RequestRecord &out, const VarRecord &item, FunctionCode function, unsigned field1,
                unsigned field2) {
    // Each 16-bit field high byte first: its two low bytes swapped.
    auto bigEndian = [](unsigned field) {
        return std::uint64_t(((field >> 8) & 0xFFu) | (field & 0xFFu) << 8);
    };
    const std::uint64_t head = std::uint64_t(static_cast<unsigned>(item.station) & 0xFFu) |
                               std::uint64_t(static_cast<unsigned>(function) & 0xFFu) << 8 |
                               bigEndian(field1) << 16 | bigEndian(field2) << 32;
    // The CRC, low byte first, in the last two bytes.
    const std::uint64_t crc = static_cast<unsigned>(crc16ModbusShort(head, 6)) & 0xFFFFu;
    const std::uint64_t whole = head | crc << 48;
    char *frame = frameOf(out, 8);
    for (int i = 0; i < 8; ++i)
        frame[i] = byteOf(unsigned(whole >> (8 * i)));
}

// The rest of the record once its frame is built.
void finish(RequestRecord &out, const VarRecord &item, int expected, int header, int data) {
    out.frameLength = int(out.frame.size());
    if (item.station == 0) {
        // Broadcast: the PLC does not answer.
        expected = header = data = 0;
    }
    out.expectedLength = expected;
    out.replyHeaderLength = header;
    out.replyDataLength = data;
    copyItem(out.item, item);
    out.reserved0 = out.reserved1 = out.reserved2 = 0;
}

template <typename Build> RequestRecord made(const VarRecord &item, Build build) {
    RequestRecord request;
    build(item, request);
    return request;
}

} // namespace

int modbusAddress(const VarRecord &item) {
    const AreaInfo *area = areaInfo(item.areaType);
    const std::uint32_t offset = area ? static_cast<std::uint32_t>(area->addressOffset) : 0u;
    return static_cast<int>(static_cast<std::uint32_t>(item.address) + offset);
}

void buildReadBitsInto(const VarRecord &item, RequestRecord &out) {
    const unsigned bits = static_cast<unsigned>(item.count) * 8u;
    fixedFrame(out, item, areaTable[item.areaType].readFunction,
               static_cast<unsigned>(modbusAddress(item)), bits);
    finish(out, item, wrapToInt(std::int64_t(item.count) + 5), 3, item.count);
}

void buildReadWordsInto(const VarRecord &item, RequestRecord &out) {
    fixedFrame(out, item, ReadHoldingRegisters, static_cast<unsigned>(modbusAddress(item)),
               static_cast<unsigned>(item.count));
    finish(out, item, wrapToInt(2 * std::int64_t(item.count) + 5), 3,
           wrapToInt(2 * std::int64_t(item.count)));
}

void buildWriteBitInto(const VarRecord &item, RequestRecord &out) {
    const bool on = !item.data.isEmpty() && item.data.at(0) == 1;
    fixedFrame(out, item, WriteSingleCoil, static_cast<unsigned>(modbusAddress(item)),
               on ? 0xFF00u : 0x0000u);
    finish(out, item, 8, 0, 0);
}

bool buildWriteWordsInto(const VarRecord &item, RequestRecord &out) {
    const unsigned address = static_cast<unsigned>(modbusAddress(item));
    const auto *data = reinterpret_cast<const std::uint8_t *>(item.data.constData());
    const int size = int(item.data.size());
    if (item.count == 1) {
        // Write single register; a missing word is sent as zero.
        const unsigned value = size >= 2 ? unsigned(data[1]) << 8 | data[0] : 0u;
        fixedFrame(out, item, WriteSingleRegister, address, value);
        finish(out, item, 8, 0, 0);
        return true;
    }
    // A quantity of 0 writes nothing and every PLC refuses it; one the
    // quantity field cannot hold would say something else.
    if (item.count < 1 || item.count > 0xFFFF)
        return false;
    // Write multiple registers: each word goes high byte first; a word the
    // data lacks is sent as zero.
    const int count = item.count;
    char *frame = frameOf(out, 2 * count + 9);
    frame[0] = byteOf(static_cast<unsigned>(item.station));
    frame[1] = byteOf(WriteMultipleRegisters);
    frame[2] = byteOf(address >> 8);
    frame[3] = byteOf(address);
    frame[4] = byteOf(static_cast<unsigned>(count) >> 8);
    frame[5] = byteOf(static_cast<unsigned>(count));
    frame[6] = byteOf(2u * static_cast<unsigned>(count));
    for (int i = 0; i < count; ++i) {
        const bool present = 2 * i + 1 < size;
        frame[7 + 2 * i] = present ? char(data[2 * i + 1]) : '\0';
        frame[8 + 2 * i] = present ? char(data[2 * i]) : '\0';
    }
    putCrc(frame, 2 * count + 7);
    finish(out, item, 8, 0, 0);
    return true;
}

bool encodeModbusReadInto(const VarRecord &item, RequestRecord &out) {
    if (isBitArea(item.areaType)) {
        buildReadBitsInto(item, out);
        return true;
    }
    if (isWordArea(item.areaType)) {
        buildReadWordsInto(item, out);
        return true;
    }
    return false;
}

bool encodeModbusWriteInto(const VarRecord &item, RequestRecord &out) {
    if (!isWritableArea(item.areaType))
        return false;
    if (isBitArea(item.areaType)) {
        buildWriteBitInto(item, out);
        return true;
    }
    return buildWriteWordsInto(item, out);
}

RequestRecord buildReadBits(const VarRecord &item) {
    return made(item, buildReadBitsInto);
}

RequestRecord buildReadWords(const VarRecord &item) {
    return made(item, buildReadWordsInto);
}

RequestRecord buildWriteBit(const VarRecord &item) {
    return made(item, buildWriteBitInto);
}

std::optional<RequestRecord> buildWriteWords(const VarRecord &item) {
    RequestRecord request;
    if (!buildWriteWordsInto(item, request))
        return std::nullopt;
    return request;
}

std::optional<RequestRecord> encodeModbusReadFrame(const VarRecord &item) {
    RequestRecord request;
    if (!encodeModbusReadInto(item, request))
        return std::nullopt;
    return request;
}

std::optional<RequestRecord> encodeModbusWriteFrame(const VarRecord &item) {
    RequestRecord request;
    if (!encodeModbusWriteInto(item, request))
        return std::nullopt;
    return request;
}

} // namespace os350
