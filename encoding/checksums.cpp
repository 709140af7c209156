// SPDX-License-Identifier: MIT
#include "checksums.h"

#include <array>

namespace os350 {

namespace {

// One table entry per byte value: the CRC register after shifting that byte
// through the eight rounds of the bitwise algorithm.
constexpr std::array<std::uint16_t, 256> makeCrcTable() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned n = 0; n < 256; ++n) {
        unsigned crc = n;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? (crc >> 1) ^ 0xA001u : crc >> 1;
        table[n] = static_cast<std::uint16_t>(crc);
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> crcTable = makeCrcTable();

inline unsigned effectiveLength(int length) {
    return static_cast<unsigned>(length) & 0xFFFFu;
}

} // namespace

int byteSum(const std::uint8_t *bytes, int length) {
    const unsigned n = effectiveLength(length);
    int sum = 0;
    for (unsigned i = 0; i < n; ++i)
        sum += bytes[i];
    return sum;
}

int crc16Modbus(const std::uint8_t *bytes, int length) {
    const unsigned n = effectiveLength(length);
    unsigned crc = 0xFFFFu;
    for (unsigned i = 0; i < n; ++i)
        crc = (crc >> 8) ^ crcTable[(crc ^ bytes[i]) & 0xFFu];
    return static_cast<int>(crc);
}

int lrc8(const std::uint8_t *bytes, int length) {
    return 256 - (byteSum(bytes, length) % 256);
}

int xor8(const std::uint8_t *bytes, int length) {
    const unsigned n = effectiveLength(length);
    int x = 0;
    for (unsigned i = 0; i < n; ++i)
        x ^= bytes[i];
    return x;
}

int nibbleToHex(int value) {
    // Unsigned arithmetic: any int in, no overflow.
    const unsigned v = static_cast<unsigned>(value);
    return static_cast<int>(value < 10 ? v + 0x30u : v + 0x37u);
}

int hexToNibble(int code) {
    if (code <= 0x2F)
        return 0;
    if (code <= 0x3F)
        return code - 0x30;
    if (code == 0x40)
        return 0;
    return code - 0x37;
}

} // namespace os350
