// SPDX-License-Identifier: MIT
// Checksums and hex digits over byte buffers.
//
// Every buffer function reads `length` modulo 65536 bytes from `bytes`; the
// caller guarantees that many are there.
#pragma once

#include <cstdint>

namespace os350 {

// Sum of the bytes as unsigned values, not reduced to 8 bits. Empty: 0.
int byteSum(const std::uint8_t *bytes, int length);

// CRC-16/MODBUS (init 0xFFFF, reflected polynomial 0xA001, no final XOR).
// Sent low byte first. Empty: 0xFFFF.
int crc16Modbus(const std::uint8_t *bytes, int length);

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
