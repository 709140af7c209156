#include "checksums.h"

#include <array>

namespace os350 {

namespace {

// Slicing tables: crcTables[0][n] is the CRC register after shifting byte n
// through the eight rounds of the bitwise algorithm; crcTables[k][n] the same
// for byte n followed by k zero bytes. Eight bytes then cost eight
// independent lookups instead of a chain of eight dependent ones.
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

constexpr CrcTables crcTables = makeCrcTables();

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
    const auto &t = crcTables;
    unsigned crc = 0xFFFFu;
    unsigned i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint8_t *b = bytes + i;
        crc = t[7][(crc ^ b[0]) & 0xFFu] ^ t[6][((crc >> 8) ^ b[1]) & 0xFFu] ^ t[5][b[2]] ^
              t[4][b[3]] ^ t[3][b[4]] ^ t[2][b[5]] ^ t[1][b[6]] ^ t[0][b[7]];
    }
    if (i + 4 <= n) {
        const std::uint8_t *b = bytes + i;
        crc = t[3][(crc ^ b[0]) & 0xFFu] ^ t[2][((crc >> 8) ^ b[1]) & 0xFFu] ^ t[1][b[2]] ^
              t[0][b[3]];
        i += 4;
    }
    for (; i < n; ++i)
        crc = (crc >> 8) ^ t[0][(crc ^ bytes[i]) & 0xFFu];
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
