// SPDX-License-Identifier: MIT
#include "modbus_encoder.h"

#include "../driver/int_range.h"
#include "checksums.h"

#include <cstdint>

namespace os350 {

namespace {

const ModbusArea areas[10] = {
    {2, false, 0},    // 0: discrete inputs
    {1, true, 0},     // 1: coils
    {1, true, 2000},  // 2: coils
    {2, false, 2000}, // 3: discrete inputs
    {1, true, 7000},  // 4: coils
    {3, false, 0},    // 5: holding registers
    {3, true, 8000},  // 6
    {3, true, 0},     // 7
    {3, false, 2000}, // 8
    {3, true, 5000},  // 9
};

inline char byteOf(unsigned value) {
    return static_cast<char>(value & 0xFFu);
}

inline unsigned dataByte(const QByteArray &data, int index) {
    return static_cast<std::uint8_t>(data.at(index));
}

// Writes the CRC of the bytes before `at` (taken modulo 65536 bytes) at `at`
// and `at` + 1, low byte first.
void putCrc(QByteArray &frame, int at) {
    const int crc = crc16Modbus(reinterpret_cast<const std::uint8_t *>(frame.constData()), at);
    frame[at] = byteOf(static_cast<unsigned>(crc));
    frame[at + 1] = byteOf(static_cast<unsigned>(crc) >> 8);
}

// The 8-byte frame shared by every request but function 16: station,
// function, two 16-bit fields, CRC.
QByteArray fixedFrame(const VarRecord &item, int function, unsigned field1, unsigned field2) {
    QByteArray frame(8, '\0');
    frame[0] = byteOf(static_cast<unsigned>(item.station));
    frame[1] = byteOf(static_cast<unsigned>(function));
    frame[2] = byteOf(field1 >> 8);
    frame[3] = byteOf(field1);
    frame[4] = byteOf(field2 >> 8);
    frame[5] = byteOf(field2);
    putCrc(frame, 6);
    return frame;
}

RequestRecord makeRecord(const VarRecord &item, QByteArray frame, int expected, int header,
                         int data) {
    RequestRecord request;
    request.frame = std::move(frame);
    request.frameLength = request.frame.size();
    if (item.station == 0) {
        // Broadcast: the PLC does not answer.
        expected = header = data = 0;
    }
    request.expectedLength = expected;
    request.replyHeaderLength = header;
    request.replyDataLength = data;
    request.item = item;
    return request;
}

} // namespace

const ModbusArea *modbusArea(int areaType) {
    return areaType >= 0 && areaType < 10 ? &areas[areaType] : nullptr;
}

int modbusAddress(const VarRecord &item) {
    const ModbusArea *area = modbusArea(item.areaType);
    const std::uint32_t offset = area ? static_cast<std::uint32_t>(area->addressOffset) : 0u;
    return static_cast<int>(static_cast<std::uint32_t>(item.address) + offset);
}

RequestRecord buildReadBits(const VarRecord &item) {
    const unsigned bits = static_cast<unsigned>(item.count) * 8u;
    QByteArray frame = fixedFrame(item, modbusArea(item.areaType)->readFunction,
                                  static_cast<unsigned>(modbusAddress(item)), bits);
    return makeRecord(item, std::move(frame), wrapToInt(std::int64_t(item.count) + 5), 3,
                      item.count);
}

RequestRecord buildReadWords(const VarRecord &item) {
    QByteArray frame = fixedFrame(item, 3, static_cast<unsigned>(modbusAddress(item)),
                                  static_cast<unsigned>(item.count));
    return makeRecord(item, std::move(frame), wrapToInt(2 * std::int64_t(item.count) + 5), 3,
                      wrapToInt(2 * std::int64_t(item.count)));
}

RequestRecord buildWriteBit(const VarRecord &item) {
    const bool on = !item.data.isEmpty() && item.data.at(0) == 1;
    QByteArray frame =
        fixedFrame(item, 5, static_cast<unsigned>(modbusAddress(item)), on ? 0xFF00u : 0x0000u);
    return makeRecord(item, std::move(frame), 8, 0, 0);
}

std::optional<RequestRecord> buildWriteWords(const VarRecord &item) {
    const unsigned address = static_cast<unsigned>(modbusAddress(item));
    const QByteArray &data = item.data;
    if (item.count == 1) {
        // Write single register; a missing word is sent as zero.
        const unsigned value = data.size() >= 2 ? dataByte(data, 1) << 8 | dataByte(data, 0) : 0u;
        return makeRecord(item, fixedFrame(item, 6, address, value), 8, 0, 0);
    }
    // A quantity of 0 writes nothing and every PLC refuses it; one the
    // quantity field cannot hold would say something else.
    if (item.count < 1 || item.count > 0xFFFF)
        return std::nullopt;
    // Write multiple registers: each word goes high byte first; a word the
    // data lacks is sent as zero.
    const int count = item.count;
    QByteArray frame(2 * count + 9, '\0');
    frame[0] = byteOf(static_cast<unsigned>(item.station));
    frame[1] = byteOf(16);
    frame[2] = byteOf(address >> 8);
    frame[3] = byteOf(address);
    frame[4] = byteOf(static_cast<unsigned>(count) >> 8);
    frame[5] = byteOf(static_cast<unsigned>(count));
    frame[6] = byteOf(2u * static_cast<unsigned>(count));
    for (int i = 0; i < count && 2 * i + 1 < data.size(); ++i) {
        frame[7 + 2 * i] = data.at(2 * i + 1);
        frame[8 + 2 * i] = data.at(2 * i);
    }
    putCrc(frame, 2 * count + 7);
    return makeRecord(item, std::move(frame), 8, 0, 0);
}

std::optional<RequestRecord> encodeModbusReadFrame(const VarRecord &item) {
    if (item.areaType >= 0 && item.areaType <= 4)
        return buildReadBits(item);
    if (item.areaType >= 5 && item.areaType <= 9)
        return buildReadWords(item);
    return std::nullopt;
}

std::optional<RequestRecord> encodeModbusWriteFrame(const VarRecord &item) {
    const ModbusArea *area = modbusArea(item.areaType);
    if (!area || !area->writable)
        return std::nullopt;
    if (item.areaType <= 4)
        return buildWriteBit(item);
    return buildWriteWords(item);
}

} // namespace os350
