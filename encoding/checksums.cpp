// SPDX-License-Identifier: MIT
#include "encoding/checksums.h"

#include <array>
#include <cstring>

namespace os350 {

namespace {

using detail::crcTables;

// Only the low 16 bits count: 65536 becomes 0 and -1 becomes 65535, so a negative length still
// makes the callers read bytes.
inline unsigned effectiveLength(int length) {
    return static_cast<unsigned>(length) & 0xFFFFu;
}

} // namespace

int byteSum(const std::uint8_t *bytes, int length) {
    const unsigned n = effectiveLength(length);
    // Cannot overflow: at most 65535 bytes of 255 add up to 16711425.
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
#if defined(_WIN32) || (defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
    // Eight bytes in one load; the register goes into the first two.
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v;
        // A copy rather than a cast, since bytes + i need not be aligned for a 64-bit load.
        std::memcpy(&v, bytes + i, 8);
        v ^= crc;
        // The first byte has seven more behind it in this step, hence t[7]; the last has none,
        // hence t[0].
        crc = t[7][v & 0xFFu] ^ t[6][(v >> 8) & 0xFFu] ^ t[5][(v >> 16) & 0xFFu] ^
              t[4][(v >> 24) & 0xFFu] ^ t[3][(v >> 32) & 0xFFu] ^ t[2][(v >> 40) & 0xFFu] ^
              t[1][(v >> 48) & 0xFFu] ^ t[0][v >> 56];
    }
#else
    // Picks bytes by index, so the result does not depend on the host's byte order.
    for (; i + 8 <= n; i += 8) {
        const std::uint8_t *b = bytes + i;
        crc = t[7][(crc ^ b[0]) & 0xFFu] ^ t[6][((crc >> 8) ^ b[1]) & 0xFFu] ^ t[5][b[2]] ^
              t[4][b[3]] ^ t[3][b[4]] ^ t[2][b[5]] ^ t[1][b[6]] ^ t[0][b[7]];
    }
#endif
    // The last 1 to 7 bytes: four in one step, then the last three, two or
    // one in one step of as many lookups, with no loop.
    unsigned r = n - i;
    const std::uint8_t *b = bytes + i;
    // Here r is 0 to 7, and 0 to 3 afterwards: 15 bytes go as 8, then 4, then 3.
    if (r >= 4) {
        const unsigned x = crc ^ (unsigned(b[0]) | unsigned(b[1]) << 8);
        crc = t[3][x & 0xFFu] ^ t[2][x >> 8] ^ t[1][b[2]] ^ t[0][b[3]];
        b += 4;
        r -= 4;
    }
    switch (r) {
    case 3: {
        const unsigned x = crc ^ (unsigned(b[0]) | unsigned(b[1]) << 8);
        crc = t[2][x & 0xFFu] ^ t[1][x >> 8] ^ t[0][b[2]];
        break;
    }
    case 2: {
        const unsigned x = crc ^ (unsigned(b[0]) | unsigned(b[1]) << 8);
        crc = t[1][x & 0xFFu] ^ t[0][x >> 8];
        break;
    }
    case 1:
        // One byte shifts out only half of the 16-bit register, so the high half must be carried
        // down; the longer cases replace it whole.
        crc = (crc >> 8) ^ t[0][(crc ^ b[0]) & 0xFFu];
        break;
    default:
        break;
    }
    return static_cast<int>(crc);
}

int lrc8(const std::uint8_t *bytes, int length) {
    // A sum of 4 gives 252; a sum of 256 gives 256, which no longer fits a byte.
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
    // The signed value picks the branch, so negatives take the digit one; 10 + 0x37 is 0x41, 'A'.
    return static_cast<int>(value < 10 ? v + 0x30u : v + 0x37u);
}

int hexToNibble(int code) {
    if (code <= 0x2F)
        return 0;
    if (code <= 0x3F)
        return code - 0x30;
    if (code == 0x40)
        return 0;
    // 'A' (0x41) gives 10 and 'F' 15; codes above 'F' give more than 15.
    return code - 0x37;
}

} // namespace os350
