// SPDX-License-Identifier: MIT
// Checksums and hex digits over byte buffers.
//
// Every buffer function reads `length` modulo 65536 bytes from `bytes`; the
// caller guarantees that many are there.
#pragma once

#include <array>
#include <cstdint>

namespace os350 {

namespace detail {

// Slicing tables: crcTables[0][n] is the CRC register after shifting byte n
// through the eight rounds of the bitwise algorithm; crcTables[k][n] the same
// for byte n followed by k zero bytes. Up to eight bytes then cost as many
// independent lookups instead of a chain of dependent ones: the register
// goes into the first two bytes, and byte j of k is looked up in table
// k - 1 - j.
using CrcTables = std::array<std::array<std::uint16_t, 256>, 8>;

constexpr CrcTables makeCrcTables() {
    CrcTables tables{};
    for (unsigned n = 0; n < 256; ++n) {
        unsigned crc = n;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? (crc >> 1) ^ 0xA001u : crc >> 1;
        tables[0][n] = static_cast<std::uint16_t>(crc);
    }
    for (unsigned k = 1; k < 8; ++k)
        for (unsigned n = 0; n < 256; ++n) {
            const unsigned previous = tables[k - 1][n];
            tables[k][n] =
                static_cast<std::uint16_t>((previous >> 8) ^ tables[0][previous & 0xFFu]);
        }
    return tables;
}

inline constexpr CrcTables crcTables = makeCrcTables();

} // namespace detail

// Sum of the bytes as unsigned values, not reduced to 8 bits. Empty: 0.
int byteSum(const std::uint8_t *bytes, int length);

// CRC-16/MODBUS (init 0xFFFF, reflected polynomial 0xA001, no final XOR).
// Sent low byte first. Empty: 0xFFFF.
int crc16Modbus(const std::uint8_t *bytes, int length);

// The same CRC of `count` bytes (0 to 8) held in an integer, the first byte
// in the lowest 8 bits: for frames built in registers, computed without
// reading them back from memory, in one step.
inline int crc16ModbusShort(std::uint64_t bytes, int count) {
    count = count < 0 ? 0 : count > 8 ? 8 : count;
    const std::uint64_t v = bytes ^ 0xFFFFu;
    // What of the initial register is not shifted out by the bytes.
    unsigned crc = count >= 2 ? 0u : 0xFFFFu >> (8 * count);
    for (int j = 0; j < count; ++j)
        crc ^= detail::crcTables[std::size_t(count - 1 - j)][(v >> (8 * j)) & 0xFFu];
    return static_cast<int>(crc);
}

// 256 - (sum modulo 256): 1..256; the low 8 bits are the two's-complement
// LRC. Empty: 256.
int lrc8(const std::uint8_t *bytes, int length);

// XOR of all bytes. Empty: 0.
int xor8(const std::uint8_t *bytes, int length);

// ASCII hex digit of a value: below 10 -> '0' + value, else 'A' + value - 10.
int nibbleToHex(int value);

// Value of an ASCII hex digit: 0x30..0x3F -> 0..15, above 0x40 -> code - 0x37,
// anything else 0. Lower-case letters are not recognised.
int hexToNibble(int code);

} // namespace os350
